#pragma once
// gRPC application service: GetToken logs an application in with its key
// and secret for the call's project; Query and Get read users, Query only
// applications.

#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/users/b_auth.h"
#include "internal/app/bll/users/b_user.h"
#include "internal/app/grpc/provider/frame.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::provider {

class AppProvider final : public router::AppProvider, public Rows {
 public:
  struct Deps {
    std::shared_ptr<const Frame> F;
    std::shared_ptr<bll::Auth> AuthBll;
    std::shared_ptr<bll::User> UserBll;
  };
  // Refuses without the frame, AuthBll, UserBll.
  static errors::Result<std::shared_ptr<AppProvider>> New(Deps d);
  std::vector<std::string> Methods() const override { return {"GetToken", "Query", "Get"}; }

  // The application's short login answer as JSON text in the result.
  ::grpc::Status GetToken(::grpc::ServerContext* sc, const ::api::TokenRequest* req, ::api::Response* resp) override;
  ::grpc::Status Query(::grpc::ServerContext*, const ::api::QueryRequest*, ::api::Response*) override;
  ::grpc::Status Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest*, ::api::Response*) override;

 private:
  explicit AppProvider(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::provider
