#include "internal/app/app.h"

#include <unistd.h>

#include <algorithm>

#include "internal/app/config/config.h"
#include "internal/app/guard.h"
#include "internal/app/injector.h"
#include "internal/app/router/grpc_router.h"
#include "logger/logger.h"
#include "service/app/registrar.h"
#include "service/app/server.h"
#include "service/grpc/server/server.h"
#include "service/reldb/limits.h"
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

  // Every cleanup of start-up, run newest first on failure and at stop.
  CleanupStack stack;
  auto fail = [&](const errors::ResponseError& e) -> errors::Result<service::app::Cleanup> {
    stack.RunAll();
    return errors::Err(e);
  };
  auto logger_cleanup = logger::NewLogger(config::C.App.Log);
  NB_TRY(logger_cleanup);
  stack.Push(*logger_cleanup);

  if (auto r = config::CheckJWTAuth(config::C.App.JWTAuth); !r) return fail(r.error());

  // Every component; a failure has already released what was built.
  auto built = BuildInjector(config::C);
  if (!built) return fail(built.error());
  auto& [inj, components_cleanup] = *built;
  stack.Push(components_cleanup);

  // One text value of a body must fit one statement of the store, so that a
  // value too large is refused naming its member instead of failing the write.
  std::uint64_t storeBound = 0;
  if (inj.DB) {
    auto largest = service::reldb::LargestValue(*inj.DB);
    if (!largest) return fail(largest.error());
    storeBound = *largest;
  }

  // The HTTP token middleware, then the token requirement of writes.
  namespace mw = service::web::middleware;
  std::vector<service::web::Handler> http_middlewares{
      mw::TokenMiddleware(inj.Auth, config::C.App.Root.UserName,
                          {mw::AllowPathPrefixSkipper(TokenSkipPrefixes(config::C.App.Pprof.Enable)),
                           mw::AllowFileExtensionSkipper(TokenSkipExtensions())}),
      RequireTokenForWrites(inj.Auth)};

  // The gRPC token middleware lets only the token request through untouched.
  namespace gmw = service::grpc::middleware;
  auto grpc_server = service::grpc::server::InitGrpcServer(
      config::C.App.Server.GRPC, *inj.GrpcRouter,
      {gmw::TokenMiddleware(inj.Auth, config::C.App.Root.UserName,
                            {gmw::AllowOperationSkipper({"/core.AppService/GetToken"})})},
      config::C.App.LocaleDir);
  if (!grpc_server) return fail(grpc_server.error());
  std::shared_ptr<service::grpc::server::GrpcServer> grpc(std::move(*grpc_server));
  service::app::GrpcPart grpc_part{[grpc]() -> errors::Result<int> {
                                     NB_TRY(grpc->Start());
                                     return grpc->Port();
                                   },
                                   [grpc] { grpc->Stop(); }};

  // Servers and the registry entry.
  auto registry = std::make_shared<service::app::Registry>(inj.Client);
  stack.Push([registry] { registry->Close(); });
  auto registrar = service::app::NewRegistrar(registry, config::C.App.Endpoints);
  auto servers = service::app::InitApp(registrar, service::app::Http{inj.HttpRouter, std::move(http_middlewares), storeBound},
                                       config::C.App, grpc_part);
  if (!servers) return fail(servers.error());
  stack.Push(*servers);

  // The modules' scheduled jobs, each independent of the others.
  for (const auto& job : inj.Jobs)
    if (auto r = job(); !r) return fail(r.error());

  return stack.Release();
}

}  // namespace nb::internal::app
