#include "internal/app/app.h"

#include <unistd.h>

#include "internal/app/config/config.h"
#include "internal/app/guard.h"
#include "internal/app/injector.h"
#include "logger/logger.h"
#include "service/app/registrar.h"
#include "service/app/server.h"
#include "internal/app/router/grpc_router.h"
#include "service/grpc/server/server.h"
#include "service/web/middleware/middleware.h"
#include "service/web/middleware/skipper.h"

namespace nb::internal::app {

errors::Result<service::app::Cleanup> Init(const logger::Context& ctx, const Options& opts) {
  // A configuration that cannot be loaded ends the process here.
  config::MustLoad(opts.ConfigFile);
  config::C.App.Version = "4.0";
  config::PrintWithJSON();

  // Written with the logger's defaults: the configured logger comes next.
  logger::WithContext(ctx).Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d", config::C.App.RunMode, opts.Version,
                                 static_cast<int>(::getpid()));

  auto logger_cleanup = logger::NewLogger(config::C.App.Log);
  if (!logger_cleanup) return errors::Err(logger_cleanup.error());

  if (auto r = config::CheckJWTAuth(config::C.App.JWTAuth); !r) {
    (*logger_cleanup)();
    return errors::Err(r.error());
  }

  // Every component; a failure has already released what was built.
  auto built = BuildInjector(config::C);
  if (!built) {
    (*logger_cleanup)();
    return errors::Err(built.error());
  }
  auto& [inj, components_cleanup] = *built;

  // The HTTP token middleware, then the token requirement of writes.
  namespace mw = service::web::middleware;
  std::vector<service::web::Handler> http_middlewares{
      mw::TokenMiddleware(inj.Auth, config::C.App.Root.UserName,
                          {mw::AllowPathPrefixSkipper(TokenSkipPrefixes()),
                           mw::AllowMatchRegexpSkipper(TokenSkipPatterns()),
                           mw::AllowFileExtensionSkipper(TokenSkipExtensions())}),
      RequireTokenForWrites(inj.Auth)};

  // The gRPC token middleware lets only the token request through untouched.
  namespace gmw = service::grpc::middleware;
  auto grpc_server = service::grpc::server::InitGrpcServer(
      config::C.App.Server.GRPC, *inj.GrpcRouter,
      {gmw::TokenMiddleware(inj.Auth, config::C.App.Root.UserName,
                            {gmw::AllowOperationSkipper({"/core.AppService/GetToken"})})},
      config::C.App.LocaleDir);
  if (!grpc_server) {
    components_cleanup();
    (*logger_cleanup)();
    return errors::Err(grpc_server.error());
  }
  std::shared_ptr<service::grpc::server::GrpcServer> grpc(std::move(*grpc_server));
  service::app::GrpcPart grpc_part{[grpc]() -> errors::Result<int> {
                                     if (auto r = grpc->Start(); !r) return errors::Err(r.error());
                                     return grpc->Port();
                                   },
                                   [grpc] { grpc->Stop(); }};

  // Servers and the registry entry.
  auto registry = std::make_shared<service::app::Registry>(inj.Client);
  auto registrar = service::app::NewRegistrar(registry, config::C.App.Endpoints);
  auto servers = service::app::InitApp(registrar, service::app::Http{inj.HttpRouter, std::move(http_middlewares)},
                                       config::C.App, grpc_part);
  if (!servers) {
    registry->Close();
    components_cleanup();
    (*logger_cleanup)();
    return errors::Err(servers.error());
  }

  // The scheduled jobs of the domains (backup plans, service token, log
  // retention, daily archive and clean, data-point freshness) are added to
  // inj.Cron here by their domains, each independent of the others.

  return service::app::Cleanup([servers = *servers, registry, components = components_cleanup,
                                logger_cleanup = *logger_cleanup] {
    servers();
    registry->Close();
    components();
    logger_cleanup();
  });
}

}  // namespace nb::internal::app
