/*
 * Talks to an etcd v3 server over gRPC, with one channel and one set of stubs per endpoint.
 * Connect waits until an endpoint is ready and logs in if a user is given; after that the
 * key-value and lease requests go through Impl::Unary, which picks the endpoint, adds the token
 * and retries. KeepAlive and WatchPrefix each start a thread running a State, whose stream is
 * opened again after a failure. These threads share the current endpoint and the token with the
 * requests. A State holds the client strongly while the client holds it weakly, and Close stops
 * and joins the States still alive.
 */
#include "service/etcd/etcd.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "json/text.h"
#include "logger/logger.h"
#include "service/etcd/etcdpb/rpc.grpc.pb.h"
#include "service/threads/threads.h"

namespace nb::service::etcd {

namespace pb = ::etcdserverpb;
using Clock = std::chrono::steady_clock;
// gRPC deadlines are wall-clock times.
using Wall = std::chrono::system_clock;

namespace {

// Channels retry a refused connection at most this far apart, so a dial
// without limit notices a server that comes up late within a few seconds.
constexpr int kMaxReconnectBackoffMs = 2000;
// Pause before a keeper or watcher opens a new stream after a failed one, so a server that is down
// is not called in a tight loop.
constexpr Millis kStreamRetry{500};

struct Endpoint {
  std::string target;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::KV::Stub> kv;
  std::unique_ptr<pb::Lease::Stub> lease;
  std::unique_ptr<pb::Watch::Stub> watch;
  std::unique_ptr<pb::Auth::Stub> auth;
};

std::string TargetOf(const std::string& endpoint) {
  std::string_view e = endpoint;
  if (e.starts_with("http://")) e.remove_prefix(7);
  while (!e.empty() && e.back() == '/') e.remove_suffix(1);
  return std::string(e);
}

errors::ResponseError StatusError(std::string_view op, const grpc::Status& st) {
  return errors::Errorf("etcd %s: %s", op, st.error_message());
}

KeyValue FromPb(const pb::KeyValue& kv) {
  return KeyValue{kv.key(), kv.value(), kv.create_revision(), kv.mod_revision(), kv.version(), kv.lease()};
}


}  // namespace

// Raises the last byte that can still grow and cuts off what follows it: "ab" gives "ac", and
// "a\xff" drops the 0xff and gives "b".
std::string PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    // Read as unsigned, because with a signed char the byte 0xff would be -1, pass the test below
    // and wrap to 0.
    auto& c = reinterpret_cast<unsigned char&>(end.back());
    if (c < 0xff) {
      ++c;
      return end;
    }
    end.pop_back();
  }
  // Every byte was 0xff (or the prefix is empty): read to the end of the key space.
  return std::string(1, '\0');
}

// ---------------------------------------------------------------- client core

struct Client::Impl {
  // Filled by Connect before the client exists and not resized afterwards, so references to an
  // Endpoint stay valid across threads without a lock.
  std::vector<Endpoint> eps;
  std::atomic<std::size_t> cur{0};
  std::string user, password;
  // Guards token, which a new login on one thread may replace while another thread is attaching it
  // to a request.
  std::mutex token_mu;
  std::string token;
  std::atomic<bool> closed{false};
  // Guards both lists below. Close also sets closed under it, so a new child is either listed in
  // time to be stopped or refused.
  std::mutex children_mu;
  // Weak, because each State owns a shared_ptr to the client; strong pointers here would form a
  // cycle that keeps both alive.
  std::vector<std::weak_ptr<LeaseKeeper::State>> keepers;
  std::vector<std::weak_ptr<Watcher::State>> watchers;

  Endpoint& Current() { return eps[cur.load() % eps.size()]; }
  void Rotate() { cur.store((cur.load() + 1) % eps.size()); }

  void AddToken(grpc::ClientContext& ctx) {
    std::lock_guard lk(token_mu);
    if (!token.empty()) ctx.AddMetadata("token", token);
  }

  // Logs in on ep. A server without authentication enabled is accepted as is.
  errors::Result<void> Authenticate(Endpoint& ep, Wall::time_point deadline) {
    pb::AuthenticateRequest req;
    req.set_name(user);
    req.set_password(password);
    pb::AuthenticateResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    auto st = ep.auth->Authenticate(&ctx, req, &resp);
    if (!st.ok()) {
      // The token stays as it was in this case, so a client given a user name also works against a
      // server without logins.
      if (st.error_code() == grpc::StatusCode::FAILED_PRECONDITION &&
          st.error_message().find("authentication is not enabled") != std::string::npos) {
        return {};
      }
      return errors::Err(StatusError("authenticate", st));
    }
    std::lock_guard lk(token_mu);
    token = resp.token();
    return {};
  }

  // One unary request: moves to the next endpoint when the current one is
  // unreachable, and logs in again once when the token has expired.
  template <class Req, class Resp, class Call>
  errors::Result<Resp> Unary(std::string_view op, const Req& req, Millis timeout, Call call) {
    if (closed.load()) return errors::Err(errors::New("etcd client is closed"));
    // One deadline covers all attempts and the login, so trying more endpoints does not lengthen
    // the caller's wait.
    auto deadline = Wall::now() + timeout;
    const std::size_t n = eps.size();
    // The scan order is fixed from this snapshot, even if another thread changes cur meanwhile:
    // with three endpoints and a start of 1 it tries 1, 2, 0.
    const std::size_t start = cur.load();
    bool relogged = false;
    grpc::Status st;
    for (std::size_t attempt = 0; attempt < n;) {
      std::size_t idx = (start + attempt) % n;
      Endpoint& ep = eps[idx];
      // A ClientContext serves a single call, so each attempt builds a new one; this also picks up
      // the token of a fresh login.
      grpc::ClientContext ctx;
      ctx.set_deadline(deadline);
      AddToken(ctx);
      Resp resp;
      st = call(ep, &ctx, req, &resp);
      if (st.ok()) {
        // Later requests and streams begin at the endpoint that answered.
        cur.store(idx);
        return resp;
      }
      // attempt is not advanced, so the same endpoint is asked again with the new token. relogged
      // limits this to one login per request; a second refusal ends the loop and is returned.
      if (st.error_code() == grpc::StatusCode::UNAUTHENTICATED && !user.empty() && !relogged) {
        relogged = true;
        NB_TRY(Authenticate(ep, deadline));
        continue;
      }
      if (st.error_code() == grpc::StatusCode::UNAVAILABLE && attempt + 1 < n) {
        ++attempt;
        continue;
      }
      break;
    }
    return errors::Err(StatusError(op, st));
  }

  // An empty end reads the single key. With count_only the server sends no key-value pairs, but
  // the response header still carries the current revision, which is what WatchPrefix needs.
  errors::Result<pb::RangeResponse> Range(const std::string& key, const std::string& end, bool count_only,
                                          Millis timeout) {
    pb::RangeRequest req;
    req.set_key(key);
    req.set_range_end(end);
    req.set_count_only(count_only);
    return Unary<pb::RangeRequest, pb::RangeResponse>(
        "get", req, timeout, [](Endpoint& ep, grpc::ClientContext* c, const pb::RangeRequest& r, pb::RangeResponse* o) {
          return ep.kv->Range(c, r, o);
        });
  }

  errors::Result<std::int64_t> DeleteRange(const std::string& key, const std::string& end, Millis timeout) {
    pb::DeleteRangeRequest req;
    req.set_key(key);
    req.set_range_end(end);
    auto r = Unary<pb::DeleteRangeRequest, pb::DeleteRangeResponse>(
        "delete", req, timeout,
        [](Endpoint& ep, grpc::ClientContext* c, const pb::DeleteRangeRequest& q, pb::DeleteRangeResponse* o) {
          return ep.kv->DeleteRange(c, q, o);
        });
    NB_TRY(r);
    return r->deleted();
  }

  // After a stream failed: log in again when the token expired, move on
  // when the endpoint is unreachable.
  void AfterStreamFailure(const grpc::Status& st) {
    if (st.error_code() == grpc::StatusCode::UNAUTHENTICATED && !user.empty()) {
      logger::Dropped(Authenticate(Current(), Wall::now() + kRequestTimeout), "etcd重新认证");
    } else if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
      Rotate();
    }
  }
};

// ------------------------------------------------------------- background threads

// Shared by the keeper and the watcher: a stop flag, the context of the
// stream in flight (so a stop can cancel a blocking read), and the thread.
struct Background {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  grpc::ClientContext* inflight = nullptr;
  std::mutex join_mu;
  std::thread th;

  // Takes the same lock as SetInflight, so either this sees the registered stream and cancels it,
  // or SetInflight sees stop and refuses the stream. No stream can slip in between and block a
  // later Join.
  void RequestStop() {
    std::lock_guard lk(mu);
    stop = true;
    if (inflight) inflight->TryCancel();
    cv.notify_all();
  }
  bool Stopped() {
    std::lock_guard lk(mu);
    return stop;
  }
  // Registers ctx as the stream in flight; false when a stop came first.
  bool SetInflight(grpc::ClientContext* ctx) {
    std::lock_guard lk(mu);
    if (stop) return false;
    inflight = ctx;
    return true;
  }
  // Must run before the registered context is destroyed, otherwise RequestStop could cancel
  // through a dangling pointer.
  void ClearInflight() {
    std::lock_guard lk(mu);
    inflight = nullptr;
  }
  // Waits for d or a stop; true when stopped.
  bool Sleep(Millis d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return stop; });
  }
  // join_mu lets several callers stop the same thread: the first one joins, and the next finds
  // nothing joinable and returns. A thread cannot join itself, so a stop from inside a callback
  // hands the thread object over instead.
  void Join() {
    std::lock_guard lk(join_mu);
    if (!th.joinable()) return;
    if (th.get_id() == std::this_thread::get_id()) {
      threads::Keep(std::move(th));  // stopped from its own callback; the thread holds its state
    } else {
      th.join();
    }
  }
};

struct LeaseKeeper::State : Background {
  std::shared_ptr<Client> client;
  std::int64_t id = 0;
  std::int64_t ttl = 0;
  std::int64_t remaining = 0;
  std::function<void()> on_lost;
  std::atomic<bool> alive{true};

  void Run() {
    auto* impl = client->impl_.get();
    // Renewing at a third of the TTL leaves room for failed attempts: a TTL of 10 s gives 10000 /
    // 3 = 3333 ms between renewals.
    const Millis interval{std::max<std::int64_t>(ttl * 1000 / 3, 200)};
    // Counts from the time left rather than the full TTL, since the lease may have been running
    // for a while before the keeper took it over.
    auto lapse = Clock::now() + std::chrono::seconds(remaining);
    bool lost = false;
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientReaderWriter<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse>> stream;
    // Ends the current stream and returns its status, or an OK status if there is none. The
    // context is unregistered first and destroyed last, because the stream uses it until Finish
    // has returned.
    auto drop_stream = [&]() -> grpc::Status {
      grpc::Status st;
      if (!stream) return st;
      ClearInflight();
      ctx->TryCancel();
      st = stream->Finish();
      stream.reset();
      ctx.reset();
      return st;
    };
    while (!Stopped()) {
      if (!stream) {
        ctx = std::make_unique<grpc::ClientContext>();
        impl->AddToken(*ctx);
        if (!SetInflight(ctx.get())) break;
        stream = impl->Current().lease->LeaseKeepAlive(ctx.get());
      }
      pb::LeaseKeepAliveRequest req;
      req.set_id(id);
      pb::LeaseKeepAliveResponse resp;
      bool ok = stream->Write(req) && stream->Read(&resp);
      Millis wait = interval;
      if (ok) {
        // The server answers a keep-alive for a lease it no longer has with a TTL of 0, so there
        // is no point in retrying.
        if (resp.ttl() <= 0) {
          lost = true;
          break;
        }
        lapse = Clock::now() + std::chrono::seconds(resp.ttl());
      } else {
        // A stop cancels the blocked call and lands here too; it must not be counted as a failed
        // renewal.
        if (Stopped()) break;
        impl->AfterStreamFailure(drop_stream());
        // A broken stream alone does not mean the lease is gone. With an answered TTL of 10 s, the
        // loop retries every 500 ms or so and gives up once 10 s have passed since that answer.
        if (Clock::now() >= lapse) {
          lost = true;
          break;
        }
        wait = kStreamRetry;
      }
      if (Sleep(wait)) break;
    }
    drop_stream();
    // Set before on_lost runs, so Alive already returns false inside the callback.
    alive.store(false);
    // A stop that arrives first suppresses the callback, even when the lease was found lost.
    if (lost && !Stopped()) {
      logger::Errorf("etcd lease %d lost", id);
      if (on_lost) on_lost();
    }
  }
};

LeaseKeeper::~LeaseKeeper() { Stop(); }
bool LeaseKeeper::Alive() const { return st_->alive.load() && !st_->Stopped(); }
void LeaseKeeper::Stop() {
  st_->RequestStop();
  st_->Join();
}

struct Watcher::State : Background {
  std::shared_ptr<Client> client;
  std::string prefix;
  std::int64_t next_rev = 0;
  std::function<void(const std::vector<WatchEvent>&)> on_events;

  // Each pass opens one stream from next_rev and reads it until it breaks. Since next_rev outlives
  // the stream, the following pass resumes where delivery ended, without gaps from the reconnect
  // as long as the server still has those revisions.
  void Run() {
    auto* impl = client->impl_.get();
    while (!Stopped()) {
      grpc::ClientContext ctx;
      impl->AddToken(ctx);
      if (!SetInflight(&ctx)) break;
      auto stream = impl->Current().watch->Watch(&ctx);
      pb::WatchRequest req;
      auto* cr = req.mutable_create_request();
      cr->set_key(prefix);
      cr->set_range_end(PrefixEnd(prefix));
      cr->set_start_revision(next_rev);
      if (stream->Write(req)) {
        pb::WatchResponse resp;
        while (stream->Read(&resp)) {
          // The server has discarded the history before this revision, so asking for the old start
          // again would be cancelled again. Events older than it are not delivered.
          if (resp.compact_revision() > 0) next_rev = resp.compact_revision();
          if (resp.canceled()) break;
          // The confirmation that the watch was created, for one, carries no events, so the
          // callback is not run with an empty batch.
          if (resp.events_size() == 0) continue;
          std::vector<WatchEvent> evs;
          evs.reserve(resp.events_size());
          for (const auto& e : resp.events()) {
            WatchEvent we;
            we.type = e.type() == pb::Event::DELETE ? WatchEvent::Type::Delete : WatchEvent::Type::Put;
            we.kv = FromPb(e.kv());
            // After an event at revision 12 a new stream starts at 13. This moves forward before
            // the callback runs, so a batch whose callback throws is not delivered a second time.
            next_rev = e.kv().mod_revision() + 1;
            evs.push_back(std::move(we));
          }
          try {
            on_events(evs);
          } catch (const std::exception& ex) {
            logger::Errorf("etcd watch callback error: %s", ex.what());
          }
        }
      }
      ClearInflight();
      // The server may cancel the watch yet leave the stream open; without this, Finish could wait
      // on it indefinitely.
      ctx.TryCancel();
      auto st = stream->Finish();
      if (Stopped()) break;
      impl->AfterStreamFailure(st);
      if (Sleep(kStreamRetry)) break;
    }
  }
};

Watcher::~Watcher() { Stop(); }
void Watcher::Stop() {
  st_->RequestStop();
  st_->Join();
}

// ------------------------------------------------------------------ client API

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() { logger::Dropped(Close(), "etcd客户端的关闭"); }

errors::Result<std::shared_ptr<Client>> Client::Connect(const std::vector<std::string>& endpoints,
                                                        std::int64_t dial_timeout, const std::string& user,
                                                        const std::string& password) {
  if (endpoints.empty()) return errors::Err(errors::New("no available endpoints"));
  auto impl = std::make_unique<Impl>();
  impl->user = user;
  impl->password = password;
  grpc::ChannelArguments args;
  // -1 lifts gRPC's default limit of 4 MB on a received message, which a large prefix read could
  // exceed.
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  for (const auto& e : endpoints) {
    Endpoint ep;
    ep.target = TargetOf(e);
    ep.channel = grpc::CreateCustomChannel(ep.target, grpc::InsecureChannelCredentials(), args);
    ep.kv = pb::KV::NewStub(ep.channel);
    ep.lease = pb::Lease::NewStub(ep.channel);
    ep.watch = pb::Watch::NewStub(ep.channel);
    ep.auth = pb::Auth::NewStub(ep.channel);
    impl->eps.push_back(std::move(ep));
  }

  // Blocking dial: return only once one endpoint has a connection.
  const bool limited = dial_timeout > 0;
  const auto deadline = Clock::now() + std::chrono::seconds(limited ? dial_timeout : 0);
  std::optional<std::size_t> ready;
  // Connections only progress while someone waits on the channel, so each
  // endpoint in turn is waited on for a short slice.
  const Millis slice{std::max<std::int64_t>(20, 100 / static_cast<std::int64_t>(impl->eps.size()))};
  for (;;) {
    for (std::size_t i = 0; i < impl->eps.size() && !ready; ++i) {
      auto& ch = *impl->eps[i].channel;
      // Passing true makes an idle channel start connecting; just reading the state would leave it
      // idle.
      auto state = ch.GetState(true);
      if (state != GRPC_CHANNEL_READY) {
        ch.WaitForStateChange(state, Wall::now() + slice);
        state = ch.GetState(true);
      }
      if (state == GRPC_CHANNEL_READY) ready = i;
    }
    if (ready) break;
    // Tested after a full pass, so every endpoint is tried at least once, and the dial may overrun
    // its limit by up to one pass.
    if (limited && Clock::now() >= deadline) {
      return errors::Err(
          errors::Errorf("etcd: no endpoint of [%s] answered within %d s", text::Join(endpoints, ","), dial_timeout));
    }
  }
  // Must come before the login, which goes to the current endpoint.
  impl->cur.store(*ready);
  if (!user.empty()) {
    // The login gets what the dial left over, but at least one second: with a limit of 5 s and a
    // connection after 4.8 s, the remaining 200 ms are raised to 1000 ms.
    Millis left = limited ? std::chrono::duration_cast<Millis>(deadline - Clock::now()) : kRequestTimeout;
    auto login_deadline = Wall::now() + std::max(left, Millis(1000));
    NB_TRY(impl->Authenticate(impl->Current(), login_deadline));
  }
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

errors::Result<std::optional<KeyValue>> Client::Get(const std::string& key, Millis timeout) {
  auto r = impl_->Range(key, "", false, timeout);
  NB_TRY(r);
  // A missing key is a success holding an empty optional; the error branch is kept for failed
  // requests.
  if (r->kvs_size() == 0) return std::optional<KeyValue>{};
  return std::optional<KeyValue>{FromPb(r->kvs(0))};
}

errors::Result<std::vector<KeyValue>> Client::GetPrefix(const std::string& prefix, Millis timeout) {
  auto r = impl_->Range(prefix, PrefixEnd(prefix), false, timeout);
  NB_TRY(r);
  std::vector<KeyValue> out;
  out.reserve(r->kvs_size());
  for (const auto& kv : r->kvs()) out.push_back(FromPb(kv));
  return out;
}

errors::Result<void> Client::Put(const std::string& key, const std::string& value, std::int64_t lease,
                                 Millis timeout) {
  pb::PutRequest req;
  req.set_key(key);
  req.set_value(value);
  req.set_lease(lease);
  auto r = impl_->Unary<pb::PutRequest, pb::PutResponse>(
      "put", req, timeout,
      [](Endpoint& ep, grpc::ClientContext* c, const pb::PutRequest& q, pb::PutResponse* o) {
        return ep.kv->Put(c, q, o);
      });
  NB_TRY(r);
  return {};
}

errors::Result<std::int64_t> Client::Delete(const std::string& key, Millis timeout) {
  return impl_->DeleteRange(key, "", timeout);
}

errors::Result<std::int64_t> Client::DeletePrefix(const std::string& prefix, Millis timeout) {
  return impl_->DeleteRange(prefix, PrefixEnd(prefix), timeout);
}

errors::Result<std::int64_t> Client::Grant(std::int64_t ttl, Millis timeout) {
  pb::LeaseGrantRequest req;
  // The id is left at 0, which asks the server to choose one.
  req.set_ttl(ttl);
  auto r = impl_->Unary<pb::LeaseGrantRequest, pb::LeaseGrantResponse>(
      "grant", req, timeout,
      [](Endpoint& ep, grpc::ClientContext* c, const pb::LeaseGrantRequest& q, pb::LeaseGrantResponse* o) {
        return ep.lease->LeaseGrant(c, q, o);
      });
  NB_TRY(r);
  // The response has an error field of its own, so an OK gRPC status does not yet prove that the
  // lease was granted.
  if (!r->error().empty()) return errors::Err(errors::Errorf("etcd grant: %s", r->error()));
  return r->id();
}

errors::Result<void> Client::Revoke(std::int64_t lease, Millis timeout) {
  pb::LeaseRevokeRequest req;
  req.set_id(lease);
  auto r = impl_->Unary<pb::LeaseRevokeRequest, pb::LeaseRevokeResponse>(
      "revoke", req, timeout,
      [](Endpoint& ep, grpc::ClientContext* c, const pb::LeaseRevokeRequest& q, pb::LeaseRevokeResponse* o) {
        return ep.lease->LeaseRevoke(c, q, o);
      });
  NB_TRY(r);
  return {};
}

errors::Result<std::int64_t> Client::TimeToLive(std::int64_t lease, Millis timeout) {
  pb::LeaseTimeToLiveRequest req;
  req.set_id(lease);
  auto r = impl_->Unary<pb::LeaseTimeToLiveRequest, pb::LeaseTimeToLiveResponse>(
      "lease time-to-live", req, timeout,
      [](Endpoint& ep, grpc::ClientContext* c, const pb::LeaseTimeToLiveRequest& q, pb::LeaseTimeToLiveResponse* o) {
        return ep.lease->LeaseTimeToLive(c, q, o);
      });
  NB_TRY(r);
  return r->ttl();
}

// Asks for the lease's times first, which both proves that it exists and gives Run its figures.
// This request uses the default limit, as the caller cannot set one.
errors::Result<std::shared_ptr<LeaseKeeper>> Client::KeepAlive(std::int64_t lease, std::function<void()> on_lost) {
  pb::LeaseTimeToLiveRequest req;
  req.set_id(lease);
  auto r = impl_->Unary<pb::LeaseTimeToLiveRequest, pb::LeaseTimeToLiveResponse>(
      "keep-alive", req, kRequestTimeout,
      [](Endpoint& ep, grpc::ClientContext* c, const pb::LeaseTimeToLiveRequest& q, pb::LeaseTimeToLiveResponse* o) {
        return ep.lease->LeaseTimeToLive(c, q, o);
      });
  NB_TRY(r);
  if (r->ttl() <= 0) return errors::Err(errors::Errorf("etcd keep-alive: lease %d not found", lease));
  auto st = std::make_shared<LeaseKeeper::State>();
  st->client = shared_from_this();
  st->id = lease;
  // The granted TTL sets the renewal pace and the remaining one the first expiry: a lease of 30 s
  // with 12 s left is renewed every 10 s and counts as lapsed after 12 s.
  st->ttl = r->grantedttl() > 0 ? r->grantedttl() : r->ttl();
  st->remaining = r->ttl();
  st->on_lost = std::move(on_lost);
  {
    std::lock_guard lk(impl_->children_mu);
    if (impl_->closed.load()) return errors::Err(errors::New("etcd client is closed"));
    // Entries of finished keepers are dropped here, so the list does not grow with each keeper
    // started over the client's life.
    std::erase_if(impl_->keepers, [](const auto& w) { return w.expired(); });
    impl_->keepers.push_back(st);
  }
  // The thread's own copy of st keeps the State, and through it the client, alive until Run
  // returns, even if the handle is released first.
  st->th = std::thread([st] { st->Run(); });
  return std::shared_ptr<LeaseKeeper>(new LeaseKeeper(lease, st));
}

errors::Result<std::shared_ptr<Watcher>> Client::WatchPrefix(
    const std::string& prefix, std::function<void(const std::vector<WatchEvent>&)> on_events) {
  // Start right after the current revision, so nothing written once this
  // returns can be missed, however late the stream comes up.
  auto r = impl_->Range(prefix, PrefixEnd(prefix), true, kRequestTimeout);
  NB_TRY(r);
  auto st = std::make_shared<Watcher::State>();
  st->client = shared_from_this();
  st->prefix = prefix;
  // With the store at revision 40 the watch starts at 41: what the count request already saw is
  // left out, and the next write is included.
  st->next_rev = r->header().revision() + 1;
  st->on_events = std::move(on_events);
  {
    std::lock_guard lk(impl_->children_mu);
    if (impl_->closed.load()) return errors::Err(errors::New("etcd client is closed"));
    std::erase_if(impl_->watchers, [](const auto& w) { return w.expired(); });
    impl_->watchers.push_back(st);
  }
  st->th = std::thread([st] { st->Run(); });
  return std::shared_ptr<Watcher>(new Watcher(st));
}

// The first call does the work; a later or concurrent one returns at once, without waiting for the
// children to end.
errors::Result<void> Client::Close() {
  std::vector<std::shared_ptr<Background>> children;
  {
    std::lock_guard lk(impl_->children_mu);
    if (impl_->closed.exchange(true)) return {};
    for (auto& w : impl_->keepers)
      if (auto s = w.lock()) children.push_back(s);
    for (auto& w : impl_->watchers)
      if (auto s = w.lock()) children.push_back(s);
    impl_->keepers.clear();
    impl_->watchers.clear();
  }
  // Joined after children_mu is released, because a callback still running may itself call
  // KeepAlive or WatchPrefix, which take that lock.
  for (auto& c : children) {
    c->RequestStop();
    c->Join();
  }
  return {};
}

errors::Result<std::shared_ptr<Client>> NewConn(const std::vector<std::string>& endpoints, std::int64_t dial_timeout,
                                                const std::string& user, const std::string& password) {
  return Client::Connect(endpoints, dial_timeout, user, password);
}

errors::Result<std::pair<std::shared_ptr<Client>, Cleanup>> New(const std::vector<std::string>& endpoints,
                                                                std::int64_t dial_timeout, const std::string& user,
                                                                const std::string& password) {
  auto c = NewConn(endpoints, dial_timeout, user, password);
  NB_TRY(c);
  std::shared_ptr<Client> client = *c;
  // The cleanup holds its own reference, so the client lives at least as long as the cleanup
  // function does.
  Cleanup cleanup = [client] {
    if (auto r = client->Close(); !r) logger::Errorf("etcd close error: %s", r.error().Error());
  };
  return std::make_pair(client, cleanup);
}

}  // namespace nb::service::etcd
