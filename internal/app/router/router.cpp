#include "internal/app/router/router.h"

#include "service/web/middleware/middleware.h"
#include "service/web/static_files.h"

namespace nb::internal::app::router {

errors::Result<void> Router::Register(service::web::Engine& engine) {
  auto core = engine.Group(kPrefix);
  auto files = service::web::StaticFileHandler(FileServerRoot, "filepath", service::web::middleware::NoRouteHandler());
  core.GET("fileServer/*filepath", files);
  core.HEAD("fileServer/*filepath", files);
  // Added after the static route, so the files never pass it.
  if (LoginLimit) core.Use(LoginLimit);
  for (const auto& add : domains_) add(core);
  return {};
}

}  // namespace nb::internal::app::router
