#pragma once
// The servers of a service: the HTTP server around the engine with the kit's
// middleware chain, its start and its drained stop, and the registry entry
// that lets the platform's other services find the instance.

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "service/app/app.h"
#include "service/app/registrar.h"
#include "service/config/config.h"
#include "service/web/router.h"
#include "service/web/server.h"

namespace nb::service::app {

// The HTTP routes of a service.
class IRouter {
 public:
  virtual ~IRouter() = default;
  // The common path prefix of all routes.
  virtual std::string Prefixes() const = 0;
  // Adds the routes.
  virtual errors::Result<void> Register(web::Engine& engine) = 0;
};

struct Http {
  std::shared_ptr<IRouter> Router;
  std::vector<web::Handler> Middlewares;
  // The bytes one value may hold to fit one statement of the store (0: no
  // bound). A smaller configured value limit is kept; a larger one is lowered
  // to it, so a value too large is refused naming its member.
  std::uint64_t StoreValueBound = 0;
};

// The value limit of a body for the configured megabytes (0: 16) under the
// store's bound on one value (0: none); at least one megabyte.
std::uint64_t ValueLimit(std::int64_t configured_mb, std::uint64_t store_bound);

// The engine mode of RunMode: "" → "debug"; "debug", "release", "test";
// anything else is an error naming the mode.
errors::Result<std::string> EngineMode(const std::string& run_mode);

// Builds the engine with its middleware chain and routes, and the server
// around it (not started).
errors::Result<std::shared_ptr<web::HttpServer>> InitHttpServer(const Http& http, const config::Config& conf);

// Adds the runtime-diagnostics routes under prefix + "/pprof".
void RegisterPprof(web::Engine& engine, const std::string& prefix);

// Builds and starts the servers and registers the instance (when a
// registrar is given). The cleanup removes the instance and stops the
// servers, draining running requests for a bounded time.
// The gRPC server as the application sees it: Start listens and answers the
// port it listens on; Stop drains and stops.
struct GrpcPart {
  std::function<errors::Result<int>()> Start;
  std::function<void()> Stop;
};

errors::Result<Cleanup> InitApp(std::shared_ptr<Registrar> registrar, const Http& http, const config::Config& conf,
                                std::optional<GrpcPart> grpc = std::nullopt);

}  // namespace nb::service::app
