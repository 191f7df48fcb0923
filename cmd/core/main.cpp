// Entry of the core service: parse the command line and run the service.

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <ctime>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "internal/app/app.h"
#include "logger/logger.h"
#include "service/app/app.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Blocks of a megabyte and more (bodies, row texts, messages) are mapped on
  // their own and unmapped when freed. The allocator's sliding threshold would
  // keep them in its per-thread arenas instead: gigabytes held after a burst
  // of large writes.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  nb::logger::SetVersion(std::string(nb::internal::app::kBuildVersion));
  auto ctx = nb::logger::NewTagContext(nb::logger::Context(), "__main__");

  CLI::App cli("Nimbrel平台核心服务", "core");
  cli.set_version_flag("-v,--version", std::string(nb::internal::app::kBuildVersion));
  cli.allow_extras();  // positional arguments are ignored
  std::string conf = "./configs/config.yaml";
  cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)");

  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    nb::logger::WithContext(ctx).Error(e.what());
    return 0;
  }

  auto err = nb::service::app::Run(ctx, [&]() {
    return nb::internal::app::Init(ctx, nb::internal::app::Options{conf, std::string(nb::internal::app::kBuildVersion)});
  });
  // Run returns only when start-up failed; its cleanups have already run.
  nb::logger::WithContext(ctx).Error(err.Error());
  return 1;
}
