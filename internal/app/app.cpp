#include "internal/app/app.h"

#include <unistd.h>

#include <fstream>

#include "logger/logger.h"

namespace nb::internal::app {

errors::Result<service::app::Cleanup> Init(const logger::Context& ctx, const Options& opts) {
  auto log = logger::WithContext(ctx);
  // The run mode comes from the configuration once it is loaded; this first
  // record is written with the logger's defaults.
  log.Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d", "", opts.Version, static_cast<int>(::getpid()));
  std::ifstream f(opts.ConfigFile);
  if (!f) return errors::Err(errors::Errorf("配置文件[%s]无法读取", opts.ConfigFile));
  return service::app::Cleanup([] {});
}

}  // namespace nb::internal::app
