#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::router {

// Every method the proto declares, in its order, from the table generated
// out of core.proto: a method added there is served (by its provider or the
// generated default) without another list to keep.
errors::Result<void> GrpcRouter::Register(service::grpc::server::Registrar& r) {
#define NB_GRPC_SERVICE(pkg, S)                         \
  auto& svc_##S = r.Service(#pkg "." #S);               \
  auto provider_##S = Get<::pkg::S::Service>();
#define NB_GRPC_UNARY(pkg, S, M) svc_##S.Unary(#M, provider_##S, &::pkg::S::Service::M);
#define NB_GRPC_CLIENT_STREAM(pkg, S, M) svc_##S.ClientStream(#M, provider_##S, &::pkg::S::Service::M);
#define NB_GRPC_SERVER_STREAM(pkg, S, M) svc_##S.ServerStream(#M, provider_##S, &::pkg::S::Service::M);
#include "core/core_methods.inc"
#undef NB_GRPC_SERVICE
#undef NB_GRPC_UNARY
#undef NB_GRPC_CLIENT_STREAM
#undef NB_GRPC_SERVER_STREAM
  return {};
}

}  // namespace nb::internal::app::router
