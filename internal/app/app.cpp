#include "internal/app/app.h"

#include <unistd.h>

#include "internal/app/config/config.h"
#include "logger/logger.h"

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

  // Components, token middlewares, servers and scheduled jobs are built here,
  // in that order; their cleanups run before the logger's.

  return service::app::Cleanup([logger_cleanup = *logger_cleanup] { logger_cleanup(); });
}

}  // namespace nb::internal::app
