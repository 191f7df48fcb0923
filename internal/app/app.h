#pragma once
// Start-up of the core service: configuration, logger, components, servers.

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/app/app.h"

namespace nb::internal::app {

inline constexpr std::string_view kBuildVersion = "v4.0.24";

struct Options {
  std::string ConfigFile;
  std::string Version;
};

// Builds and starts everything; returns the cleanup that stops it in reverse
// order. On failure the parts built so far are released before it returns.
errors::Result<service::app::Cleanup> Init(const logger::Context& ctx, const Options& opts);

}  // namespace nb::internal::app
