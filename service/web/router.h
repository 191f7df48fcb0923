#pragma once
// The route table of the HTTP engine: route groups, per-method trees with
// fixed segments, ":name" parameters and "*name" catch-all parameters, the
// engine-wide middleware and the replies for unknown paths and methods.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "service/web/context.h"

namespace nb::service::web {

class Engine;

// A path prefix with the middleware that its routes run first.
class RouterGroup {
 public:
  RouterGroup(Engine* engine, std::string base, std::vector<Handler> handlers)
      : engine_(engine), base_(std::move(base)), handlers_(std::move(handlers)) {}

  // Adds middleware to this group; it runs for routes registered after the call.
  void Use(Handler h) { handlers_.push_back(std::move(h)); }
  RouterGroup Group(std::string_view rel, std::vector<Handler> handlers = {}) const;

  void Handle(std::string_view method, std::string_view rel, Handler h) const;
  void GET(std::string_view rel, Handler h) const { Handle("GET", rel, std::move(h)); }
  void HEAD(std::string_view rel, Handler h) const { Handle("HEAD", rel, std::move(h)); }
  void POST(std::string_view rel, Handler h) const { Handle("POST", rel, std::move(h)); }
  void PUT(std::string_view rel, Handler h) const { Handle("PUT", rel, std::move(h)); }
  void PATCH(std::string_view rel, Handler h) const { Handle("PATCH", rel, std::move(h)); }
  void DELETE(std::string_view rel, Handler h) const { Handle("DELETE", rel, std::move(h)); }
  void OPTIONS(std::string_view rel, Handler h) const { Handle("OPTIONS", rel, std::move(h)); }

  const std::string& BasePath() const { return base_; }

 private:
  Engine* engine_;
  std::string base_;
  std::vector<Handler> handlers_;
};

// "/core" + "time" → "/core/time"; an empty relative path gives the base itself.
std::string JoinPaths(std::string_view base, std::string_view rel);

struct RouteInfo {
  std::string method;
  std::string path;
};

// The result of matching one request path under one method.
struct Match {
  const std::vector<Handler>* handlers = nullptr;
  std::string full_path;
  std::vector<std::pair<std::string, std::string>> params;
};

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Engine-wide middleware; also runs ahead of the no-route and no-method replies.
  void Use(Handler h);
  RouterGroup Group(std::string_view path, std::vector<Handler> handlers = {});
  RouterGroup& Root() { return root_; }

  void NoRoute(Handler h);
  void NoMethod(Handler h);

  // Adds a route with its complete handler chain. A conflict (same method and
  // path twice, a parameter beside a catch-all, two parameter names at one
  // position) is kept as the engine's error and the route is not added.
  void AddRoute(std::string_view method, std::string_view path, std::vector<Handler> chain);
  // The first registration error, if any.
  const errors::OptErr& Error() const { return error_; }
  const std::vector<RouteInfo>& Routes() const { return routes_; }

  // Finds the route of method and path (path as in the request, percent-decoded).
  std::optional<Match> Find(std::string_view method, std::string_view path) const;
  // True when path has a route under some other method.
  bool HasOtherMethod(std::string_view method, std::string_view path) const;

  // Gives the context its chain: the matching route's, whose checks are every
  // handler before the route's own, or the no-route / no-method chain.
  void Route(Context& c) const;
  // Runs the request through the chain that Route gives it.
  void Serve(Context& c) const;

  struct Node;  // one position of a route tree

 private:
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
  RouterGroup root_;
  std::vector<Handler> global_;
  Handler no_route_;
  Handler no_method_;
  std::vector<Handler> no_route_chain_, no_method_chain_;  // global_ then the reply
  void rebuild_fallbacks();
  errors::OptErr error_;
  std::vector<RouteInfo> routes_;
  friend class RouterGroup;
};

}  // namespace nb::service::web
