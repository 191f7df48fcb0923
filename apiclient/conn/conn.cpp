/*
 * Keeps the channels to one peer service in step with discovery and sends each call over one of
 * them. CreateConn starts a watch whose callback passes instance lists to State::Update, which
 * turns their endpoints into entries. Unary calls run through call and streams through open; both
 * let pick choose an entry and addMetadata fill the client context before anything is sent. The
 * watch and the calls share the entries and the reported and closed flags under State's mutex, and
 * Close wakes the calls still waiting there.
 */
#include "apiclient/conn/conn.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>

#include "logger/logger.h"

namespace nb::apiclient::conn {

std::string GrpcAddress(const std::string& endpoint) {
  constexpr std::string_view kScheme = "grpc://";
  if (endpoint.compare(0, kScheme.size(), kScheme) != 0) return "";
  std::string rest = endpoint.substr(kScheme.size());
  if (auto cut = rest.find_first_of("/?#"); cut != std::string::npos) rest.resize(cut);
  return rest;
}

namespace {

// Held by shared_ptr so that a call's snapshot outlives an update of the list. Once published,
// node and channel do not change and may be read without the lock; current is touched only under
// State::mu.
struct Entry {
  Node node;
  std::shared_ptr<grpc::Channel> channel;
  int current = 0;  // the smooth weighted rotation's running weight
};

// gRPC channels connect lazily, so Update can call this while holding the mutex without waiting
// for the network.
std::shared_ptr<grpc::Channel> Dial(const std::string& address) {
  grpc::ChannelArguments args;
  // A peer that comes back is reached again within seconds.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

}  // namespace

struct Conn::State {
  std::string service;
  std::mutex mu;
  std::condition_variable cv;
  bool reported = false;  // the discovery answered at least once
  bool closed = false;
  std::vector<std::shared_ptr<Entry>> entries;

  void Update(const std::vector<Instance>& list) {
    std::vector<Node> nodes;
    for (const auto& ins : list)
      for (const auto& ep : ins.Endpoints) {
        std::string addr = GrpcAddress(ep);
        if (addr.empty()) continue;
        // An address listed twice is kept once, with the metadata of the instance that came first.
        // pick depends on this, as it matches nodes to entries by address.
        bool dup = std::any_of(nodes.begin(), nodes.end(), [&](const Node& n) { return n.Address == addr; });
        if (!dup) nodes.push_back(Node{"grpc", addr, ins.Metadata});
      }
    std::lock_guard l(mu);
    // An update that arrives after Close must not dial again or refill the entries.
    if (closed) return;
    if (nodes.empty()) {
      // The first answer of the discovery counts even when empty: calls then
      // fail at once instead of waiting for a peer nobody runs.
      if (!reported) {
        reported = true;
        cv.notify_all();
        return;
      }
      logger::Warnf("grpc discovery: %s lists no grpc instance; the known ones are kept", service);
      return;
    }
    std::vector<std::shared_ptr<Entry>> next;
    for (auto& n : nodes) {
      auto old = std::find_if(entries.begin(), entries.end(),
                              [&](const auto& e) { return e->node.Address == n.Address; });
      // A new Entry is built even for a known address, because running calls may be reading the
      // old one's node without the lock. The channel is carried over to avoid a reconnect; the
      // rotation weight starts again at 0.
      auto e = std::make_shared<Entry>();
      e->channel = old != entries.end() ? (*old)->channel : Dial(n.Address);
      e->node = std::move(n);
      next.push_back(std::move(e));
    }
    entries = std::move(next);
    reported = true;
    cv.notify_all();
  }
};

Conn::Conn(std::string service, MD filter, std::chrono::seconds timeout, DialOptions opts)
    : service_(std::move(service)),
      filter_(Metadata(std::move(filter))),
      timeout_(timeout),
      opts_(std::move(opts)),
      st_(std::make_shared<State>()) {
  st_->service = service_;
}

Conn::~Conn() {
  if (auto r = Close(); !r) logger::Errorf("grpc close error: %s", r.error().Error());
}

std::vector<Node> Conn::Nodes() const {
  std::lock_guard l(st_->mu);
  std::vector<Node> out;
  for (const auto& e : st_->entries) out.push_back(e->node);
  return out;
}

bool Conn::Unlisted() const {
  std::lock_guard l(st_->mu);
  return st_->closed || (st_->reported && st_->entries.empty());
}

// May be called repeatedly, as the destructor does after an explicit Close: the second time sub_
// is empty. Stop runs with neither mutex held, so a watch callback waiting for State's mutex
// cannot block it.
nb::errors::Result<void> Conn::Close() {
  {
    std::lock_guard l(st_->mu);
    st_->closed = true;
    st_->entries.clear();
    st_->cv.notify_all();
  }
  std::shared_ptr<Subscription> sub;
  {
    std::lock_guard l(sub_mu_);
    sub = std::move(sub_);
  }
  if (sub) sub->Stop();
  return {};
}

// Works in three steps: wait for the first listing under the lock, run the filter on copies
// without it, then lock again to rotate. The snapshot keeps its entries alive if an update
// replaces the list in between.
grpc::Status Conn::pick(const std::string& method, std::chrono::system_clock::time_point deadline,
                        std::shared_ptr<grpc::Channel>& channel) {
  std::vector<std::shared_ptr<Entry>> snapshot;
  {
    std::unique_lock l(st_->mu);
    st_->cv.wait_until(l, deadline, [&] { return st_->reported || st_->closed; });
    if (st_->closed) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "grpc: the connection is closing");
    if (!st_->reported)
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                          "context deadline exceeded: no instance of " + service_ + " found");
    snapshot = st_->entries;
  }
  std::vector<Node> candidates;
  candidates.reserve(snapshot.size());
  for (const auto& e : snapshot) candidates.push_back(e->node);
  std::vector<Node> kept = filter_(method, std::move(candidates));
  std::shared_ptr<Entry> picked;
  {
    // Smooth weighted rotation over the kept nodes, each of weight 1.
    std::lock_guard l(st_->mu);
    int total = 0;
    for (const auto& e : snapshot) {
      bool in = std::any_of(kept.begin(), kept.end(), [&](const Node& n) { return n.Address == e->node.Address; });
      if (!in) continue;
      // Two kept nodes A and B at 0: both rise to 1, the tie goes to A as the earlier one, and A
      // drops by 2 to -1. Next time A is 0 and B is 2, so B is picked and both are back at 0.
      e->current += 1;
      total += 1;
      if (!picked || e->current > picked->current) picked = e;
    }
    if (picked) picked->current -= total;
  }
  if (!picked) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no node available for " + service_);
  channel = picked->channel;
  return grpc::Status::OK;
}

grpc::Status Conn::addMetadata(const std::string& method, const MD& md, grpc::ClientContext& ctx) {
  MD sent = md;
  if (opts_.PerCall) {
    auto extra = opts_.PerCall(method, md);
    if (!extra) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, extra.error().Error());
    // What the credential adds replaces an empty entry of the same key.
    for (const auto& [k, v] : *extra) {
      std::string key = k;
      // gRPC requires lower-case metadata keys, and the same spelling is needed to hit an entry
      // already in the map. The assignment below replaces any value there, so a credential that
      // should respect the caller's value has to check the metadata it is given.
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      sent[key] = v;
    }
  }
  // AddMetadata appends and would send a repeated key twice, which is why the entries are merged
  // in a map first.
  for (const auto& [k, v] : sent) ctx.AddMetadata(k, v);
  return grpc::Status::OK;
}

grpc::Status Conn::call(const std::string& method, const MD& md,
                        std::optional<std::chrono::system_clock::time_point> at,
                        const std::function<grpc::Status(grpc::ChannelInterface*, grpc::ClientContext*)>& send) {
  // One deadline covers both the wait in pick and the call itself: with a 5 s timeout, 3 s spent
  // waiting leaves 2 s. The caller's own time can only shorten it.
  auto deadline = std::chrono::system_clock::now() + timeout_;
  if (at && *at < deadline) deadline = *at;
  std::shared_ptr<grpc::Channel> channel;
  if (auto s = pick(method, deadline, channel); !s.ok()) return s;
  try {
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    if (auto s = addMetadata(method, md, ctx); !s.ok()) return s;
    return send(channel.get(), &ctx);
  } catch (const std::exception& e) {
    logger::Errorf("grpc call %s recovered: %s", method, e.what());
  } catch (...) {
    logger::Errorf("grpc call %s recovered: unknown failure", method);
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
}

grpc::Status Conn::open(const std::string& method, const MD& md, grpc::ClientContext& ctx,
                        std::shared_ptr<grpc::Channel>& channel) {
  if (auto s = pick(method, std::chrono::system_clock::now() + timeout_, channel); !s.ok()) return s;
  return addMetadata(method, md, ctx);
}

nb::errors::Result<std::shared_ptr<Conn>> CreateConn(const std::string& service, const config::Config& cfg,
                                                 std::shared_ptr<Discovery> registry, DialOptions opts) {
  if (!registry) return nb::errors::Err(nb::errors::New("grpc: no discovery"));
  const auto timeout = cfg.Timeout == 0 ? kDefaultTimeout : std::chrono::seconds(cfg.Timeout);
  logger::Infof("grpc create conn,serviceName: %s config: %s", service, cfg.String());
  // The constructor is private and open to this function as a friend, so make_shared could not
  // reach it.
  std::shared_ptr<Conn> c(new Conn(service, cfg.FilterOf(service), timeout, std::move(opts)));
  // The callback holds the state weakly: the watch does not keep it alive, and an update that
  // comes after the connection is gone does nothing.
  std::weak_ptr<Conn::State> st = c->st_;
  auto sub = registry->Watch(service, kWatchTimeout, [st](const std::vector<Instance>& list) {
    if (auto s = st.lock()) s->Update(list);
  });
  NB_TRY(sub);
  std::lock_guard l(c->sub_mu_);
  c->sub_ = *sub;
  return c;
}

}  // namespace nb::apiclient::conn
