/*
 * Builds one tree of path segments per HTTP method and matches requests against it. Groups join
 * their prefix and middleware with a route's handler and pass the finished chain to AddRoute,
 * which stores it in the tree. For a request, Route looks up the chain with Find, or picks the
 * no-method or no-route chain, and Serve then runs it. Chains are fixed when they are registered,
 * so middleware has to be added before the routes that need it.
 */
#include "service/web/router.h"

#include "logger/logger.h"

namespace nb::service::web {

// A catch-all ends its path, so its handlers sit in the parent position and need no child node.
// The optionals tell a registered route from a position that is merely passed through. Match
// points into these vectors; they stay valid while the engine lives, because nodes are held by
// pointer and a registered chain is never overwritten.
struct Engine::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::string catch_name;
  std::optional<std::vector<Handler>> catch_handlers;
  std::string catch_full;
  std::optional<std::vector<Handler>> handlers;
  std::string full;
};

namespace {

// Half-open byte offsets are kept instead of views so that match_node can step back to the slash
// before a segment.
struct Seg {
  std::size_t begin, end;
};

// Segments of a path that begins with "/": "/a/b" → a, b; "/a/" → a, "".
std::vector<Seg> split(std::string_view path) {
  std::vector<Seg> out;
  if (path.empty() || path[0] != '/') return out;
  // "/" has no segments and ends at the root node. A path without a leading slash gives the same
  // empty list, which is why Find checks for it separately.
  if (path.size() == 1) return out;
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back({start, path.size()});
      break;
    }
    out.push_back({start, slash});
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base.empty() ? "/" : base);
  std::string out(base);
  // Exactly one slash joins the parts: "/core" + "/time" and "/core/" + "time" both give
  // "/core/time".
  if (out.empty() || out.back() != '/') out += '/';
  if (rel.front() == '/') rel.remove_prefix(1);
  out += rel;
  return out;
}

RouterGroup RouterGroup::Group(std::string_view rel, std::vector<Handler> handlers) const {
  // The parent's middleware is copied, so a later Use on the parent does not reach this group.
  std::vector<Handler> hs = handlers_;
  for (auto& h : handlers) hs.push_back(std::move(h));
  return RouterGroup(engine_, JoinPaths(base_, rel), std::move(hs));
}

void RouterGroup::Handle(std::string_view method, std::string_view rel, Handler h) const {
  std::vector<Handler> chain = handlers_;
  chain.push_back(std::move(h));
  engine_->AddRoute(method, JoinPaths(base_, rel), std::move(chain));
}

Engine::Engine() : root_(this, "/", {}) {}
// Defined here because destroying the trees needs the complete Node type, which the header only
// declares.
Engine::~Engine() = default;

void Engine::Use(Handler h) {
  // The handler is copied into the root group for later routes before it is moved into global_ for
  // the fallback chains.
  root_.Use(h);
  global_.push_back(std::move(h));
  rebuild_fallbacks();
}
void Engine::NoRoute(Handler h) {
  no_route_ = std::move(h);
  rebuild_fallbacks();
}
void Engine::NoMethod(Handler h) {
  no_method_ = std::move(h);
  rebuild_fallbacks();
}
void Engine::rebuild_fallbacks() {
  no_route_chain_ = global_;
  if (no_route_) no_route_chain_.push_back(no_route_);
  no_method_chain_ = global_;
  if (no_method_) no_method_chain_.push_back(no_method_);
}

RouterGroup Engine::Group(std::string_view path, std::vector<Handler> handlers) { return root_.Group(path, std::move(handlers)); }

void Engine::AddRoute(std::string_view method, std::string_view path, std::vector<Handler> chain) {
  auto fail = [&](std::string_view why) {
    // Only the first failure is kept. Nodes created before a failure remain, but without handlers
    // they match nothing.
    if (!error_) error_ = errors::Errorf("路由[%s %s]注册失败: %s", method, path, why);
  };
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  auto segs = split(path);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = path.substr(segs[i].begin, segs[i].end - segs[i].begin);
    if (!s.empty() && s[0] == '*') {
      if (i + 1 != segs.size()) return fail("catch-all parameter must end the path");
      if (n->param) return fail("catch-all parameter beside a parameter");
      if (n->catch_handlers) return fail("duplicate route");
      n->catch_name = std::string(s.substr(1));
      n->catch_handlers = std::move(chain);
      n->catch_full = std::string(path);
      routes_.push_back({std::string(method), std::string(path)});
      return;
    }
    if (!s.empty() && s[0] == ':') {
      if (n->catch_handlers) return fail("parameter beside a catch-all parameter");
      std::string name(s.substr(1));
      if (n->param && n->param_name != name) return fail("two parameter names at one position");
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      }
      n = n->param.get();
      continue;
    }
    auto it = n->statics.find(s);
    if (it == n->statics.end()) it = n->statics.emplace(std::string(s), std::make_unique<Node>()).first;
    n = it->second.get();
  }
  if (n->handlers) return fail("duplicate route");
  n->handlers = std::move(chain);
  n->full = std::string(path);
  routes_.push_back({std::string(method), std::string(path)});
}

// Fixed segments first; when nothing below them matches, the parameter, then the catch-all.
static bool match_node(const Engine::Node* n, std::string_view path, const std::vector<Seg>& segs, std::size_t i,
                       Match& m) {
  if (i == segs.size()) {
    if (!n->handlers) return false;
    m.handlers = &*n->handlers;
    m.full_path = n->full;
    return true;
  }
  std::string_view s = path.substr(segs[i].begin, segs[i].end - segs[i].begin);
  if (auto it = n->statics.find(s); it != n->statics.end()) {
    if (match_node(it->second.get(), path, segs, i + 1, m)) return true;
  }
  // An empty segment never fills a parameter, so "/a/" does not match "/a/:id". If the subtree
  // fails, the value is popped again; with "/a/x" and "/:p/y", the path "/a/y" fails under "a" and
  // then matches with p = "a".
  if (n->param && !s.empty()) {
    m.params.emplace_back(n->param_name, std::string(s));
    if (match_node(n->param.get(), path, segs, i + 1, m)) return true;
    m.params.pop_back();
  }
  if (n->catch_handlers) {
    m.params.emplace_back(n->catch_name, std::string(path.substr(segs[i].begin - 1)));
    m.handlers = &*n->catch_handlers;
    m.full_path = n->catch_full;
    return true;
  }
  return false;
}

std::optional<Match> Engine::Find(std::string_view method, std::string_view path) const {
  auto it = trees_.find(method);
  if (it == trees_.end()) return std::nullopt;
  auto segs = split(path);
  if (segs.empty() && path != "/") return std::nullopt;
  Match m;
  if (!match_node(it->second.get(), path, segs, 0, m)) return std::nullopt;
  return m;
}

bool Engine::HasOtherMethod(std::string_view method, std::string_view path) const {
  for (const auto& [name, tree] : trees_) {
    if (name == method) continue;
    if (Find(name, path)) return true;
  }
  return false;
}

void Engine::Route(Context& c) const {
  if (auto m = Find(c.req.method, c.req.path)) {
    c.full_path = std::move(m->full_path);
    c.params = std::move(m->params);
    // Handle puts the route's own handler last, so a chain of three has two checks. The fallback
    // chains below count entirely as checks.
    c.UseHandlers(*m->handlers, m->handlers->size() - 1);
    return;
  }
  const auto& chain = HasOtherMethod(c.req.method, c.req.path) ? no_method_chain_ : no_route_chain_;
  c.UseHandlers(chain, chain.size());
}

void Engine::Serve(Context& c) const {
  Route(c);
  c.RunChecks();
  c.RunRest();
}

}  // namespace nb::service::web
