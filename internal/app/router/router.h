#pragma once
// The HTTP route table of the core: every route lies under "/core". The
// domain modules add their groups with Add; the table itself names no domain.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/app/server.h"
#include "service/web/router.h"

namespace nb::internal::app::router {

inline constexpr std::string_view kPrefix = "/core";

// Adds one domain's groups below "/core".
using RouteFunc = std::function<void(const service::web::RouterGroup& core)>;

// Binds a handler method of one domain object, shared by all its requests.
template <class T>
service::web::Handler Bind(const std::shared_ptr<T>& obj, void (T::*fn)(service::web::Context&)) {
  return [obj, fn](service::web::Context& c) { ((*obj).*fn)(c); };
}

struct Router : service::app::IRouter {
  // The folder behind "/core/fileServer" (`FileServer` of the kit settings).
  std::string FileServerRoot;
  // Middleware of the "/core" group, run for every API route but not for the
  // static files (the concurrent-login check); empty when not installed.
  service::web::Handler LoginLimit;

  // Called by the modules while they are built, before the server starts.
  void Add(RouteFunc domain) { domains_.push_back(std::move(domain)); }

  std::string Prefixes() const override { return std::string(kPrefix); }
  errors::Result<void> Register(service::web::Engine& engine) override;

 private:
  std::vector<RouteFunc> domains_;
};

}  // namespace nb::internal::app::router
