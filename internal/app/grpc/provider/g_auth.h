#pragma once
// gRPC application service, the token side: GetToken logs an application in
// with its key and secret for the call's project.

#include <memory>
#include <utility>

#include "internal/app/bll/b_auth.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::provider {

class AppProvider final : public router::AppProvider {
 public:
  explicit AppProvider(std::shared_ptr<bll::Auth> auth) : AuthBll(std::move(auth)) {}

  // The application's short login answer as JSON text in the result.
  ::grpc::Status GetToken(::grpc::ServerContext* sc, const ::api::TokenRequest* req, ::api::Response* resp) override;

  std::shared_ptr<bll::Auth> AuthBll;
};

}  // namespace nb::internal::app::provider
