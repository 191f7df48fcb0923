#pragma once
// gRPC application service: GetToken logs an application in with its key
// and secret for the call's project; Query and Get read users, Query only
// applications.

#include <memory>
#include <utility>

#include "internal/app/bll/b_auth.h"
#include "internal/app/bll/b_user.h"
#include "internal/app/grpc/provider/frame.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::provider {

class AppProvider final : public router::AppProvider, public Rows {
 public:
  AppProvider(std::shared_ptr<const Frame> frame, std::shared_ptr<bll::Auth> auth, std::shared_ptr<bll::User> users)
      : F(std::move(frame)), AuthBll(std::move(auth)), UserBll(std::move(users)) {}
  std::vector<std::string> Methods() const override { return {"GetToken", "Query", "Get"}; }

  // The application's short login answer as JSON text in the result.
  ::grpc::Status GetToken(::grpc::ServerContext* sc, const ::api::TokenRequest* req, ::api::Response* resp) override;
  ::grpc::Status Query(::grpc::ServerContext*, const ::api::QueryRequest*, ::api::Response*) override;
  ::grpc::Status Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest*, ::api::Response*) override;

  std::shared_ptr<const Frame> F;
  std::shared_ptr<bll::Auth> AuthBll;
  std::shared_ptr<bll::User> UserBll;
};

}  // namespace nb::internal::app::provider
