#include "service/web/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "json/node_stock.h"
#include "json/text.h"
#include "logger/logger.h"
#include "service/threads/threads.h"
#include "service/web/delay.h"
#include "service/web/websocket.h"

namespace nb::service::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string JoinHostPort(std::string_view host, long port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

namespace {
class Conn;
class WsSession;

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  std::shared_ptr<const Engine> engine;
  ServerOptions opts;

  // Declared before the I/O contexts: connections destroyed with the
  // contexts still unregister here.
  std::mutex track_mu;
  std::unordered_map<const void*, std::weak_ptr<Conn>> conns;
  std::unordered_map<const void*, std::weak_ptr<WsSession>> sessions;
  std::atomic<std::size_t> websockets{0};
  std::mutex ws_mu;  // guards the sessions per client address
  std::unordered_map<std::string, std::size_t> ws_per_address;
  std::atomic<std::uint64_t> body_bytes{0};  // bodies held now

  std::vector<std::unique_ptr<net::io_context>> ios;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::thread> io_threads;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> accept_pause;
  std::chrono::milliseconds accept_backoff{0};
  Clock::time_point accept_logged{};
  std::size_t accept_unlogged = 0;
  std::atomic<std::size_t> next_io{0};
  int port = 0;

  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::function<void()>> queue;
  std::deque<std::function<void()>> large;  // handlers of requests with large bodies
  std::size_t large_running = 0;            // under qmu
  std::size_t large_share = 1;              // at most this many of them at once
  std::atomic<bool> qstop{false};
  std::vector<std::thread> workers;
  std::unique_ptr<std::atomic<bool>[]> worker_done;

  std::atomic<std::size_t> running{0};
  std::mutex drain_mu;
  std::condition_variable drain_cv;
  std::atomic<bool> stopping{false};
  bool started = false;

  void Submit(std::function<void()> job, bool large_body = false) {
    {
      std::lock_guard lk(qmu);
      if (qstop) return;  // no worker takes it any more (a parked request resumed late)
      (large_body ? large : queue).push_back(std::move(job));
    }
    qcv.notify_one();
  }
  void Done() {
    if (running.fetch_sub(1) == 1) {
      std::lock_guard lk(drain_mu);
      drain_cv.notify_all();
    }
  }
  // A place for one more session of the client address, within both bounds.
  bool ReserveWebSocket(const std::string& address) {
    std::lock_guard lk(ws_mu);
    if (websockets.load() >= opts.websocket_limit) return false;
    auto& n = ws_per_address[address];
    if (n >= opts.websocket_per_address) {
      if (n == 0) ws_per_address.erase(address);
      return false;
    }
    ++n;
    websockets.fetch_add(1);
    return true;
  }
  void ReleaseWebSocket(const std::string& address) {
    std::lock_guard lk(ws_mu);
    if (auto it = ws_per_address.find(address); it != ws_per_address.end() && --it->second == 0)
      ws_per_address.erase(it);
    websockets.fetch_sub(1);
  }
  // n more bytes of bodies, when they fit beside those held.
  bool ReserveBody(std::uint64_t n) {
    auto held = body_bytes.load();
    while (held + n <= opts.body_memory && held + n >= held)
      if (body_bytes.compare_exchange_weak(held, held + n)) return true;
    return false;
  }
  void ReleaseBody(std::uint64_t n) { body_bytes.fetch_sub(n); }
  void DoAccept();
  void OnAcceptError(const beast::error_code& ec);
};

namespace {

// Messages queued on a session whose client does not read; past it the session ends.
constexpr std::size_t kMaxQueuedMessages = 1024;

void worker_loop(std::shared_ptr<HttpServer::Impl> impl, std::size_t index) {
  auto& im = *impl;
  // A busy worker keeps the map nodes its requests free for the next ones,
  // and gives them back before it sleeps.
  json::KeepFreedNodes(true);
  // Idle workers sleep until a job or the stop arrives; none polls the queue.
  for (;;) {
    std::function<void()> job;
    bool large = false;
    {
      std::unique_lock lk(im.qmu);
      auto large_may_run = [&] { return !im.large.empty() && im.large_running < im.large_share; };
      auto ready = [&] { return !im.queue.empty() || large_may_run() || (im.qstop && im.large.empty()); };
      if (!ready()) {
        lk.unlock();
        json::ReleaseFreedNodes();
        lk.lock();
      }
      im.qcv.wait(lk, ready);
      if (large_may_run()) {
        large = true;
        ++im.large_running;
        job = std::move(im.large.front());
        im.large.pop_front();
      } else if (!im.queue.empty()) {
        job = std::move(im.queue.front());
        im.queue.pop_front();
      } else {
        break;  // stopping and nothing left
      }
    }
    job();
    if (large) {
      {
        std::lock_guard lk(im.qmu);
        --im.large_running;
      }
      im.qcv.notify_all();  // a waiting large request may run now, or the last one ended at a stop
    }
  }
  json::KeepFreedNodes(false);
  im.worker_done[index] = true;
  std::lock_guard lk(im.drain_mu);
  im.drain_cv.notify_all();
}

// A request's framing is sound when it names no transfer coding, or exactly
// "chunked" (HTTP/1.1, no Content-Length beside it). Anything else could be
// read differently by a proxy in front, so it is refused.
bool framing_ok(const http::request_parser<http::string_body>& p) {
  const auto& r = p.get();
  auto [b, e] = r.equal_range(http::field::transfer_encoding);
  if (b == e) return true;
  if (r.version() < 11 || r.count(http::field::content_length)) return false;
  int codings = 0;
  bool chunked = false;
  for (auto it = b; it != e; ++it) {
    for (auto t : HeaderTokens(std::string_view(it->value().data(), it->value().size()))) {
      ++codings;
      chunked = text::EqualFold(t, "chunked");
    }
  }
  return codings == 1 && chunked;
}

// A reply body streamed from a part of a file, 64 KiB at a time.
struct FilePartBody {
  struct value_type {
    beast::file file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  static std::uint64_t size(const value_type& v) { return v.length; }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;
    template <bool isRequest, class Fields>
    writer(http::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(beast::error_code& ec) {
      remain_ = body_.length;
      body_.file.seek(body_.offset, ec);
    }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf_, remain_));
      if (n == 0) {
        ec = {};
        return boost::none;
      }
      std::size_t got = body_.file.read(buf_, n, ec);
      if (ec) return boost::none;
      if (got == 0) {
        ec = http::error::short_read;  // the file shrank while being sent
        return boost::none;
      }
      remain_ -= got;
      return {{net::const_buffer(buf_, got), remain_ > 0}};
    }

   private:
    value_type& body_;
    std::uint64_t remain_ = 0;
    char buf_[64 * 1024];
  };
};

// A WebSocket session: reads (the stream answers pings and Close frames and
// fails bad frames with their close code), writes one queued message at a
// time, and runs its timers, all on its connection's I/O thread.
class WsSession : public WebSocketSession, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(net::any_io_executor ex, HttpServer::Impl* impl, std::string address)
      : ex_(std::move(ex)), impl_(impl), address_(std::move(address)) {}
  ~WsSession() override {
    std::lock_guard lk(impl_->track_mu);
    impl_->sessions.erase(this);
  }

  void Send(std::string text, SendDone done) override {
    net::dispatch(ex_, [self = shared_from_this(), text = std::move(text), done = std::move(done)]() mutable {
      if (self->ended_) {
        if (done) done(errors::New("websocket: the session has ended"));
        return;
      }
      if (self->out_.size() >= kMaxQueuedMessages) {
        if (done) done(errors::New("websocket: the client does not read"));
        return self->End(errors::New("websocket: the client does not read"));
      }
      self->out_.push_back({std::move(text), std::move(done)});
      self->Flush();
    });
  }

  void Every(std::chrono::milliseconds period, std::function<void(WebSocketSession&)> fn) override {
    net::dispatch(ex_, [self = shared_from_this(), period, fn = std::move(fn)]() mutable {
      if (self->ended_) return;
      auto t = std::make_shared<Timer>(Timer{net::steady_timer(self->ex_), period, std::move(fn)});
      self->timers_.push_back(t);
      if (self->open_) self->Arm(t);
    });
  }

  void OnMessage(MessageFn fn) override {
    net::dispatch(ex_, [self = shared_from_this(), fn = std::move(fn)]() mutable { self->on_message_ = std::move(fn); });
  }
  void OnClose(CloseFn fn) override {
    net::dispatch(ex_, [self = shared_from_this(), fn = std::move(fn)]() mutable { self->on_close_ = std::move(fn); });
  }

  void Close() override {
    net::dispatch(ex_, [self = shared_from_this()] {
      if (self->ended_) return;
      if (!self->open_ || self->closing_) return self->End({});
      self->closing_ = true;
      self->ws_->async_close(websocket::close_code::normal, [self](beast::error_code) { self->End({}); });
    });
  }

  // On the I/O thread: answers the handshake on the connection's stream.
  void Start(beast::tcp_stream stream, http::request<http::string_body> req) {
    if (ended_) return;
    ws_.emplace(std::move(stream));
    beast::get_lowest_layer(*ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(5);  // bounds the opening and closing handshakes
    // A client that sends nothing is pinged half way; one that does not
    // answer either is closed at the end of the idle time.
    t.idle_timeout = impl_->opts.websocket_idle;
    t.keep_alive_pings = true;
    ws_->set_option(t);
    ws_->read_message_max(impl_->opts.websocket_message_limit);
    // The stream names its library in "Server" unless the field is there: it is, empty.
    ws_->set_option(websocket::stream_base::decorator([](websocket::response_type& res) { res.set(http::field::server, ""); }));
    req_ = std::move(req);
    ws_->async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
      self->req_ = {};
      if (ec) return self->End(errors::New("websocket: " + ec.message()));
      self->open_ = true;
      if (self->ended_) return;
      self->Read();
      for (auto& t : self->timers_) self->Arm(t);
      self->Flush();
    });
  }

  // Ends the session at once (server stop, or a handler that never started it).
  void Shutdown() {
    net::dispatch(ex_, [self = shared_from_this()] { self->End({}); });
  }
  void ShutdownHere() { End({}); }

 private:
  struct Timer {
    net::steady_timer timer;
    std::chrono::milliseconds period;
    std::function<void(WebSocketSession&)> fn;
  };
  struct Out {
    std::string text;
    SendDone done;
  };

  void Arm(const std::shared_ptr<Timer>& t) {
    t->timer.expires_after(t->period);
    t->timer.async_wait([self = shared_from_this(), t](beast::error_code ec) {
      if (ec || self->ended_) return;
      t->fn(*self);
      if (!self->ended_) self->Arm(t);
    });
  }

  void Read() {
    ws_->async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == websocket::error::closed) return self->End({});
      if (ec) return self->End(errors::New("websocket: " + ec.message()));
      if (self->on_message_) {
        std::string msg = beast::buffers_to_string(self->in_.data());
        self->on_message_(*self, msg, self->ws_->got_text());
      }
      self->in_.consume(self->in_.size());
      if (!self->ended_) self->Read();
    });
  }

  void Flush() {
    if (!open_ || writing_ || closing_ || out_.empty() || ended_) return;
    writing_ = true;
    ws_->text(true);
    ws_->async_write(net::buffer(out_.front().text), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (self->out_.empty()) return;  // ended meanwhile
      auto done = std::move(self->out_.front().done);
      self->out_.pop_front();
      errors::OptErr err;
      if (ec) err = errors::New(ec.message());
      if (done) done(err);
      if (ec) return self->End(err);
      self->Flush();
    });
  }

  void End(errors::OptErr why) {
    if (ended_) return;
    ended_ = true;
    for (auto& t : timers_) t->timer.cancel();
    timers_.clear();
    if (ws_) {
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).socket().close(ec);
    }
    auto out = std::move(out_);
    out_.clear();
    for (auto& o : out)
      if (o.done) o.done(errors::New("websocket: the session has ended"));
    auto on_close = std::move(on_close_);
    on_message_ = nullptr;
    on_close_ = nullptr;
    impl_->ReleaseWebSocket(address_);
    if (on_close) on_close(why);
  }

  net::any_io_executor ex_;
  HttpServer::Impl* impl_;
  std::string address_;  // the client's, for its share of the session bound
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
  http::request<http::string_body> req_;
  beast::flat_buffer in_;
  std::deque<Out> out_;
  std::vector<std::shared_ptr<Timer>> timers_;
  MessageFn on_message_;
  CloseFn on_close_;
  bool open_ = false, writing_ = false, closing_ = false, ended_ = false;
};

// The offer of one handshake: its reserved place in the session bound goes
// to the session it creates, or back when the handler declines.
class Offer : public WebSocketOffer {
 public:
  Offer(net::any_io_executor ex, HttpServer::Impl* impl, std::string address)
      : ex_(std::move(ex)), impl_(impl), address_(std::move(address)) {}
  ~Offer() override {
    if (!session_) impl_->ReleaseWebSocket(address_);
  }
  std::shared_ptr<WebSocketSession> Accept() override {
    if (session_) return nullptr;
    session_ = std::make_shared<WsSession>(ex_, impl_, address_);
    std::lock_guard lk(impl_->track_mu);
    impl_->sessions[session_.get()] = session_;
    return session_;
  }
  const std::shared_ptr<WsSession>& Session() const { return session_; }

 private:
  net::any_io_executor ex_;
  HttpServer::Impl* impl_;
  std::string address_;
  std::shared_ptr<WsSession> session_;
};

// What a streamed reply's producer (on a worker) and its connection's I/O
// thread share: the pieces written and not yet sent, and whether the
// transfer broke. The head is made before the producer runs.
struct StreamState {
  std::mutex mu;
  std::condition_variable cv;
  std::string pending;     // written, not yet handed to the socket
  std::size_t queued = 0;  // written, not yet sent (pending and in flight)
  bool broken = false;
  bool started = false;
  bool chunked = true;  // an HTTP/1.0 client gets a body ended by the close
  http::response<http::empty_body> head;
  std::unique_ptr<http::response_serializer<http::empty_body>> sr;

  void Break() {
    {
      std::lock_guard lk(mu);
      broken = true;
    }
    cv.notify_all();
  }
};

// One HTTP connection: reads a header, runs the checks, reads the body only
// when they pass, runs the handler, writes the reply. What waits on nothing
// runs on the I/O thread; the rest of the request, from its first step that
// may wait, on a worker.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket s, HttpServer::Impl* impl) : stream_(std::move(s)), ex_(stream_.get_executor()), impl_(impl) {}
  ~Conn() {
    DropSpool();  // a connection dropped mid-body leaves no file
    std::lock_guard lk(impl_->track_mu);
    impl_->conns.erase(this);
  }

  void Start() {
    {
      std::lock_guard lk(impl_->track_mu);
      impl_->conns[this] = weak_from_this();
    }
    if (impl_->stopping) return;
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      ip_ = ep.address().to_string();
      remote_ = JoinHostPort(ip_, ep.port());
    }
    DoRead();
  }

  net::any_io_executor Executor() { return ex_; }

  // Runs on the connection's I/O thread.
  void CloseIfIdle() {
    std::lock_guard lk(own_mu_);
    if (!busy_) CloseSocket();
  }
  void CloseSocket() {
    if (auto st = StreamOf()) st->Break();  // a producer waiting to write stops
    if (upgraded_) return;  // the stream belongs to a session
    beast::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  void DoRead() {
    parser_.emplace();
    // The body limit applies once the checks have passed (ReadBody), so that
    // an anonymous write gets its refusal whatever length it announces.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(impl_->opts.header_limit);
    // The header has a deadline of its own, also while the connection
    // waits for it: a client that never ends its header is closed.
    auto now = Clock::now();
    auto header_deadline = now + impl_->opts.header_timeout;
    if (impl_->opts.timeout_seconds) {
      deadline_ = now + std::chrono::seconds(impl_->opts.timeout_seconds);
      stream_.expires_at(std::min(deadline_, header_deadline));
    } else {
      stream_.expires_at(header_deadline);
    }
    http::async_read_header(stream_, buf_, *parser_, beast::bind_front_handler(&Conn::OnHeader, shared_from_this()));
  }

  // A request line ended by a bare LF: a framing error, not an unknown version.
  bool bare_lf_request_line() const {
    std::string_view seen(static_cast<const char*>(buf_.data().data()), buf_.size());
    auto lf = seen.find('\n');
    return lf != std::string_view::npos && (lf == 0 || seen[lf - 1] != '\r');
  }

  // Past the header limit: the request line was the part too long when it
  // was not parsed in full (the parser sets the target once it has read it).
  bool url_too_long() const {
    auto t = parser_->get().target();
    return t.empty() || t.size() > impl_->opts.url_limit;
  }

  void OnHeader(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return ShutdownSend();
    if (ec == http::error::header_limit)
      return Refuse(url_too_long() ? http::status::uri_too_long : http::status::request_header_fields_too_large);
    if (ec == http::error::bad_version)
      return Refuse(bare_lf_request_line() ? http::status::bad_request : http::status::http_version_not_supported);
    if (ec && ec.category() == beast::error_code(http::error::bad_target).category()) return Refuse(http::status::bad_request);
    if (ec) return CloseSocket();
    auto& r = parser_->get();
    if (r.version() != 10 && r.version() != 11) return Refuse(http::status::http_version_not_supported);
    if (r.target().size() > impl_->opts.url_limit) return Refuse(http::status::uri_too_long);
    if (!framing_ok(*parser_)) return Refuse(http::status::bad_request);
    ctx_ = std::make_shared<Context>();
    if (websocket::is_upgrade(r)) {
      if (!impl_->ReserveWebSocket(ip_)) return Refuse(http::status::service_unavailable);
      ctx_->websocket = std::make_shared<Offer>(ex_, impl_, ip_);
    }
    Fill(*ctx_);
    body_unread_ = !parser_->is_done();
    busy_ = true;
    impl_->running.fetch_add(1);
    Begin();
  }

  // On the I/O thread: the route and the checks on the header, as far as
  // they wait on nothing; the first that may wait hands the request to a
  // worker, which runs the rest of them.
  void Begin() {
    auto& c = *ctx_;
    c.SetOnIoThread(true);
    Guarded([&] {
      impl_->engine->Route(c);
      c.RunChecks();
    });
    if (!fault_ && c.HandedOff()) return impl_->Submit([self = shared_from_this()] { self->ChecksOnWorker(); });
    if (!fault_ && !c.IsAborted() && body_unread_) return ReadBody();
    Handlers();
  }

  // On a worker: the checks from the first that may wait. The body, when
  // there is one, is read on the I/O thread once they have passed.
  void ChecksOnWorker() {
    auto& c = *ctx_;
    c.SetOnIoThread(false);
    Guarded([&] { c.RunChecks(); });
    if (!fault_ && !c.IsAborted() && body_unread_)
      return net::post(ex_, [self = shared_from_this()] { self->ReadBody(); });
    if (!fault_) Guarded([&] { c.RunRest(); });
    Handled(false);
  }

  // On the I/O thread: the handlers after the checks, as far as they wait
  // on nothing (the server time, a fixed reply, a refusal); from the first
  // that may wait they run on a worker, which writes the reply.
  void Handlers() {
    auto& c = *ctx_;
    c.SetOnIoThread(true);
    if (!fault_) Guarded([&] { c.RunRest(); });
    if (fault_ || !c.HandedOff()) return Handled(true);
    impl_->Submit(
        [self = shared_from_this()] {
          self->ctx_->SetOnIoThread(false);
          self->Guarded([&] { self->ctx_->RunRest(); });
          self->Handled(false);
        },
        LargeBody());
  }

  bool LargeBody() const { return ctx_->req.body.size() >= impl_->opts.large_body; }

  // The chain ran as far as it could (io: on the I/O thread). A handler that
  // waits on work of other threads leaves the request parked, holding no
  // thread, until that work hands its rest back; the rest runs on a worker.
  void Handled(bool io) {
    auto start = fault_ ? nullptr : ctx_->TakeAwait();
    if (!start) return Reply(io);
    // The work may hand the rest back after the server stopped: what it
    // holds keeps the server's state alive past the connection.
    struct Parked {
      std::shared_ptr<HttpServer::Impl> server;
      std::shared_ptr<Conn> conn;
      std::atomic<bool> taken{false};
    };
    auto parked = std::make_shared<Parked>();
    parked->server = impl_->shared_from_this();
    parked->conn = shared_from_this();
    Resume resume = [parked](Handler rest) {
      if (parked->taken.exchange(true)) return;  // once only, and never after a fault answered
      auto& self = parked->conn;
      parked->server->Submit(
          [parked, rest = std::move(rest)] {
            auto& self = parked->conn;
            self->ctx_->SetOnIoThread(false);
            self->Guarded([&] { self->ctx_->RunResumed(rest); });
            self->Handled(false);
          },
          self->LargeBody());
    };
    // Once start has handed resume on, the rest may run (and end the
    // request) on another thread: only a start that failed before answers
    // from here, and nothing of the request is touched otherwise.
    std::optional<std::string> failed;
    try {
      start(std::move(resume));
    } catch (const std::exception& e) {
      failed = e.what();
    } catch (...) {
      failed = "unknown fault";
    }
    if (!failed) return;
    if (parked->taken.exchange(true)) return logger::Errorf("[panic]: %s", failed->c_str());
    fault_ = true;
    logger::WithContext(ctx_->ctx).Errorf("[panic]: %s", failed->c_str());
    Reply(io);
  }

  void ReadBody() {
    // Only a caller a check has verified may send a large body; all bodies
    // together stay within the server's body memory, except a spooled one,
    // which goes to its file as it arrives.
    const BodySpool* spool = CallerVerified(*ctx_) ? ctx_->Get<BodySpool>(std::string(kBodySpool)) : nullptr;
    const std::uint64_t limit =
        spool ? spool->limit : CallerVerified(*ctx_) ? impl_->opts.body_limit : impl_->opts.open_body_limit;
    auto len = parser_->content_length();
    if (len && *len > limit) {
      Finished();
      return Refuse(http::status::payload_too_large);
    }
    if (spool) {
      std::string path = spool->dir + "/.upload-XXXXXX";
      int fd = ::mkstemp(path.data());  // 0600
      if (fd < 0) {
        Finished();
        return Refuse(http::status::service_unavailable);
      }
      spool_fd_ = fd;
      spool_path_ = path;
    } else if (len && !Hold(*len)) {
      Finished();
      return Refuse(http::status::service_unavailable);
    }
    parser_->body_limit(limit);
    // An open request's body arrives within the header's time; others
    // within the request's deadline, if any.
    if (!CallerVerified(*ctx_))
      stream_.expires_at(impl_->opts.timeout_seconds ? std::min(deadline_, Clock::now() + impl_->opts.header_timeout)
                                                     : Clock::now() + impl_->opts.header_timeout);
    else if (impl_->opts.timeout_seconds)
      stream_.expires_at(deadline_);
    else
      stream_.expires_never();
    const auto& r = parser_->get();
    auto expect = r[http::field::expect];
    if (text::EqualFold(std::string_view(expect.data(), expect.size()), "100-continue") && r.version() >= 11) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      return http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) {
          self->CloseSocket();
          return self->Finished();
        }
        self->ReadRest();
      });
    }
    ReadRest();
  }

  // Reads the body piece by piece; a body of unknown length holds its share
  // of the body memory as it grows.
  void ReadRest() {
    http::async_read_some(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) {
        self->Finished();
        return self->Refuse(http::status::payload_too_large);
      }
      if (ec && ec != http::error::partial_message && ec != http::error::end_of_stream &&
          ec.category() == beast::error_code(http::error::bad_chunk).category()) {
        // Bad chunk syntax and the like: the body cannot be told apart from what follows it.
        self->Finished();
        return self->Refuse(http::status::bad_request);
      }
      if (ec) {
        self->CloseSocket();
        return self->Finished();
      }
      auto& body = self->parser_->get().body();
      if (self->spool_fd_ >= 0) {
        // the piece goes to the file; the parser's body starts empty again
        if (!self->SpoolWrite(body)) {
          self->Finished();
          return self->Refuse(http::status::service_unavailable);
        }
        body.clear();
      } else if (body.capacity() > self->body_held_ && !self->Hold(body.capacity() - self->body_held_)) {
        self->Finished();
        return self->Refuse(http::status::service_unavailable);
      }
      if (!self->parser_->is_done()) return self->ReadRest();
      self->body_unread_ = false;
      if (self->spool_fd_ >= 0) {
        const bool closed = ::close(self->spool_fd_) == 0;
        self->spool_fd_ = -1;
        if (!closed) {
          self->Finished();
          return self->Refuse(http::status::service_unavailable);
        }
        self->ctx_->req.body_file = self->spool_path_;
      } else {
        self->ctx_->req.body = std::move(body);
      }
      self->Handlers();
    });
  }

  // Takes n more bytes of the shared body memory for this request.
  bool Hold(std::uint64_t n) {
    if (!impl_->ReserveBody(n)) return false;
    body_held_ += n;
    return true;
  }
  void ReleaseBody() {
    if (body_held_) impl_->ReleaseBody(body_held_);
    body_held_ = 0;
  }

  void Fill(Context& c) {
    auto& r = parser_->get();
    c.req.method = std::string(r.method_string());
    std::string_view target(r.target().data(), r.target().size());
    auto q = target.find('?');
    c.req.path = PercentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) c.req.raw_query = std::string(target.substr(q + 1));
    for (const auto& f : r) c.req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    c.req.remote_addr = remote_;
    c.req.value_limit = impl_->opts.value_limit;
  }

  template <class F>
  void Guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      fault_ = true;
      logger::WithContext(ctx_->ctx).Errorf("[panic]: %s", e.what());
    } catch (...) {
      fault_ = true;
      logger::WithContext(ctx_->ctx).Error("[panic]: unknown fault");
    }
  }

  // The request is over (its reply written or dropped).
  void Finished() {
    busy_ = false;
    ctx_.reset();
    ReleaseBody();
    DropSpool();
    impl_->Done();
  }
  bool SpoolWrite(const std::string& piece) {
    std::size_t done = 0;
    while (done < piece.size()) {
      ssize_t w = ::write(spool_fd_, piece.data() + done, piece.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    return true;
  }
  void DropSpool() {
    if (spool_fd_ >= 0) ::close(spool_fd_);
    spool_fd_ = -1;
    if (!spool_path_.empty()) ::unlink(spool_path_.c_str());
    spool_path_.clear();
  }

  // On the thread that ran the handler (io: the connection's I/O thread). A
  // plain reply that the socket takes at once is written here and the next
  // request's read started from here, sparing the I/O thread a wake-up per
  // request a worker handled; every other reply goes to the I/O thread.
  void Reply(bool io) {
    auto& c = *ctx_;
    const auto& out = c.res;
    auto& req = parser_->get();
    if (out.stream && !fault_ && !c.websocket && !body_unread_ && req.method() != http::verb::head &&
        (!impl_->opts.timeout_seconds || Clock::now() <= deadline_)) {
      // A producer waits for the socket to take its pieces: never on the I/O thread.
      if (io) return impl_->Submit([self = shared_from_this()] { self->Reply(false); });
      return RunStream();
    }
    bool simple = !fault_ && !c.websocket && !out.file && ReplyDelay(c).count() == 0 && !body_unread_ && !impl_->stopping &&
                  req.method() != http::verb::head && (!impl_->opts.timeout_seconds || Clock::now() <= deadline_) &&
                  req.keep_alive() && out.headers.Get("Content-Encoding").empty();
    if (!simple) {
      if (io) return OnHandled();
      return net::post(ex_, [self = shared_from_this()] { self->OnHandled(); });
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(req.version());
    res->result(static_cast<unsigned>(out.status));
    for (const auto& [k, v] : out.headers.All()) res->insert(k, v);
    res->keep_alive(true);
    res->body() = std::move(c.res.body);
    res->prepare_payload();
    std::string wire;
    http::serializer<false, http::string_body> sr(*res);
    beast::error_code ec;
    while (!ec && !sr.is_done()) {
      sr.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (auto b : beast::buffers_range_ref(buffers)) wire.append(static_cast<const char*>(b.data()), b.size());
        sr.consume(beast::buffer_bytes(buffers));
      });
    }
    if (ec) return net::post(ex_, [self = shared_from_this()] { self->OnHandled(); });
    auto sent = ::send(stream_.socket().native_handle(), wire.data(), wire.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return net::post(ex_, [self = shared_from_this()] {
        self->CloseSocket();
        self->Finished();
      });
    }
    std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    if (done < wire.size()) {
      // The socket is full: the I/O thread writes the rest.
      auto rest = std::make_shared<std::string>(wire.substr(done));
      return net::post(ex_, [self = shared_from_this(), rest] {
        self->ArmReplyDeadline();
        net::async_write(self->stream_, net::buffer(*rest), [self, rest](beast::error_code ec, std::size_t) {
          self->Finished();
          if (ec) return self->CloseSocket();
          if (self->impl_->stopping) return self->ShutdownSend();
          self->DoRead();
        });
      });
    }
    auto* impl = impl_;
    {
      std::lock_guard lk(own_mu_);
      ctx_.reset();
      ReleaseBody();
      busy_ = false;
      DoRead();
    }
    // The read may complete on the I/O thread from here on: nothing of the connection is touched.
    impl->Done();
  }

  void OnHandled() {
    auto& c = *ctx_;
    if (auto delay = ReplyDelay(c); delay.count() > 0 && !fault_) {
      auto timer = std::make_shared<net::steady_timer>(ex_, delay);
      ReplyAfter(c, {});
      return timer->async_wait([self = shared_from_this(), timer](beast::error_code) { self->OnHandled(); });
    }
    std::shared_ptr<WsSession> session;
    if (auto offer = std::dynamic_pointer_cast<Offer>(c.websocket)) session = offer->Session();
    // An offer not taken gives its place back before the reply goes out.
    c.websocket.reset();
    if (fault_ || (impl_->opts.timeout_seconds && Clock::now() > deadline_)) {
      // Past the deadline (or after a fault outside recovery) the reply is dropped.
      if (session) session->ShutdownHere();
      CloseSocket();
      return Finished();
    }
    if (session && c.res.status < 300 && !c.res.written) {
      // The handler took the handshake: the stream belongs to the session now.
      upgraded_ = true;
      session->Start(std::move(stream_), parser_->release());
      return Finished();
    }
    if (session) session->ShutdownHere();  // accepted, then answered otherwise
    auto& req = parser_->get();
    bool keep = req.keep_alive() && !impl_->stopping && !body_unread_;
    unsigned version = req.version();
    auto& out = c.res;
    auto fill = [&](auto& res) {
      res.version(version);
      res.result(static_cast<unsigned>(out.status));
      for (const auto& [k, v] : out.headers.All()) res.insert(k, v);
      res.keep_alive(keep);
    };
    bool gzip = out.headers.Get("Content-Encoding") == "gzip";
    if (out.file) {
      FilePartBody::value_type body;
      beast::error_code ec;
      body.file.open(out.file->path.c_str(), beast::file_mode::scan, ec);
      std::uint64_t size = ec ? 0 : body.file.size(ec);
      if (!ec && out.file->offset <= size) {
        body.offset = out.file->offset;
        body.length = std::min(out.file->length.value_or(size), size - body.offset);
        if (req.method() == http::verb::head) {
          auto res = std::make_shared<http::response<http::empty_body>>();
          fill(*res);
          res->content_length(body.length);
          return Send(res);
        }
        auto res = std::make_shared<http::response<FilePartBody>>();
        fill(*res);
        res->body() = std::move(body);
        res->prepare_payload();
        return Send(res);
      }
      out.status = 404;
      out.body.clear();
    }
    if (req.method() == http::verb::head) {
      auto res = std::make_shared<http::response<http::empty_body>>();
      fill(*res);
      if (!res->has_content_length() && out.status != 204 && out.status != 304 && !gzip && !out.stream)
        res->content_length(out.body.size());
      return Send(res);
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    fill(*res);
    res->body() = std::move(out.body);
    if (gzip)
      res->chunked(true);
    else
      res->prepare_payload();
    Send(res);
  }


  // The producer's side of a streamed reply.
  class StreamSink : public StreamWriter {
   public:
    StreamSink(Conn* conn, std::shared_ptr<StreamState> st) : conn_(conn), st_(std::move(st)) {}
    errors::Result<void> Write(std::string_view piece) override {
      if (piece.empty()) return {};
      const std::size_t window = conn_->impl_->opts.stream_window;
      bool kick;
      {
        std::unique_lock lk(st_->mu);
        st_->cv.wait(lk, [&] { return st_->broken || st_->queued == 0 || st_->queued + piece.size() <= window; });
        if (st_->broken) return errors::Err(errors::New("http: the client is gone, the reply was broken off"));
        kick = st_->pending.empty();
        st_->pending.append(piece);
        st_->queued += piece.size();
        st_->started = true;
      }
      if (kick) net::post(conn_->ex_, [self = conn_->shared_from_this()] { self->Pump(); });
      return {};
    }
    bool Started() const override {
      std::lock_guard lk(st_->mu);
      return st_->started;
    }

   private:
    Conn* conn_;
    std::shared_ptr<StreamState> st_;
  };

  std::shared_ptr<StreamState> StreamOf() {
    std::lock_guard lk(stream_mu_);
    return stream_st_;
  }
  void SetStream(std::shared_ptr<StreamState> st) {
    std::lock_guard lk(stream_mu_);
    stream_st_ = std::move(st);
  }

  // On the worker that ran the handler: runs the producer. Nothing written
  // and a failure: the ordinary reply of fail. Otherwise the I/O thread
  // ends the body, with the last chunk only when the producer succeeded.
  void RunStream() {
    auto& c = *ctx_;
    auto body = std::move(c.res.stream);
    auto& req = parser_->get();
    auto st = std::make_shared<StreamState>();
    st->chunked = req.version() >= 11;
    st->head.version(req.version());
    st->head.result(static_cast<unsigned>(c.res.status));
    for (const auto& [k, v] : c.res.headers.All()) st->head.insert(k, v);
    st->head.erase(http::field::content_length);
    st->head.keep_alive(req.keep_alive() && st->chunked);
    if (st->chunked) st->head.chunked(true);
    st->sr = std::make_unique<http::response_serializer<http::empty_body>>(st->head);
    s_writing_ = s_head_sent_ = s_done_ = s_ok_ = s_ended_ = false;
    SetStream(st);
    StreamSink sink(this, st);
    errors::Result<void> r = errors::Err(errors::New("http: the reply's producer ended in a fault"));
    Guarded([&] { r = body->produce(sink); });
    if (!sink.Started() && !r && !fault_) {
      SetStream(nullptr);
      c.res.headers.Del("Content-Disposition");
      c.res.headers.Del("Content-Transfer-Encoding");
      c.res.headers.Del("Content-Type");
      if (body->fail)
        Guarded([&] { body->fail(c, r.error()); });
      else
        c.res.status = 500;
      return Reply(false);
    }
    if (!r) logger::WithContext(c.ctx).Errorf("streamed reply broken off: %s", r.error().Error());
    net::post(ex_, [self = shared_from_this(), ok = r.has_value() && !fault_] { self->StreamDone(ok); });
  }

  // On the I/O thread from here on.
  void StreamDone(bool ok) {
    s_done_ = true;
    auto st = StreamOf();
    if (!st) return;
    bool broken;
    {
      std::lock_guard lk(st->mu);
      broken = st->broken;
    }
    s_ok_ = ok && !broken;
    if (broken) return StreamBroken();
    Pump();  // what was written goes out first, also after a failure
  }

  // Sends what the producer has written, one write at a time; each must
  // leave within the idle time.
  void Pump() {
    auto st = StreamOf();
    if (!st || s_ended_ || s_writing_) return;
    stream_.expires_after(impl_->opts.stream_idle);
    if (!s_head_sent_) {
      s_writing_ = true;
      return http::async_write_header(stream_, *st->sr, [self = shared_from_this(), st](beast::error_code ec, std::size_t) {
        self->s_writing_ = false;
        if (self->s_ended_) return;
        if (ec) return self->StreamBroken();
        self->s_head_sent_ = true;
        self->Pump();
      });
    }
    auto out = std::make_shared<std::string>();
    {
      std::lock_guard lk(st->mu);
      out->swap(st->pending);
    }
    if (out->empty()) {
      if (!s_done_) return;  // the producer is still at work
      if (!s_ok_) return StreamBroken();  // no last chunk: the client sees a broken body
      if (!st->chunked) {
        s_ended_ = true;
        ShutdownSend();
        SetStream(nullptr);
        return Finished();
      }
      s_writing_ = true;
      return net::async_write(stream_, http::make_chunk_last(), [self = shared_from_this(), st](beast::error_code ec, std::size_t) {
        self->s_writing_ = false;
        if (self->s_ended_) return;
        if (ec) return self->StreamBroken();
        self->StreamEnd();
      });
    }
    s_writing_ = true;
    auto sent = [self = shared_from_this(), st, out](beast::error_code ec, std::size_t) {
      self->s_writing_ = false;
      {
        std::lock_guard lk(st->mu);
        st->queued -= out->size();
      }
      st->cv.notify_all();
      if (self->s_ended_) return;
      if (ec) return self->StreamBroken();
      self->Pump();
    };
    if (st->chunked)
      net::async_write(stream_, http::make_chunk(net::buffer(*out)), std::move(sent));
    else
      net::async_write(stream_, net::buffer(*out), std::move(sent));
  }

  // The transfer cannot go on (client gone, or the producer failed and what
  // it wrote is out): the socket closes without the last chunk. The request
  // ends once the producer has.
  void StreamBroken() {
    CloseSocket();
    if (!s_done_ || s_ended_) return;
    s_ended_ = true;
    SetStream(nullptr);
    Finished();
  }

  void StreamEnd() {
    s_ended_ = true;
    auto st = StreamOf();
    bool keep = st && st->head.keep_alive() && !impl_->stopping;
    SetStream(nullptr);
    Finished();
    if (keep) return DoRead();
    ShutdownSend();
  }

  // A reply has the request's deadline, not the header's: the header's
  // time runs from the request's start and would cut a large reply short.
  void ArmReplyDeadline() {
    if (impl_->opts.timeout_seconds)
      stream_.expires_at(deadline_);
    else
      stream_.expires_never();
  }

  template <class Res>
  void Send(std::shared_ptr<Res> res) {
    ArmReplyDeadline();
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      bool unread = self->body_unread_;
      self->Finished();
      if (ec) return self->CloseSocket();
      if (unread) return self->Linger();
      if (res->need_eof() || self->impl_->stopping) return self->ShutdownSend();
      self->DoRead();
    });
  }

  // A reply without a handler, for a request that cannot be read on; the
  // connection closes after it.
  void Refuse(http::status status) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::string(http::obsolete_reason(status));
    res->keep_alive(false);
    res->prepare_payload();
    stream_.expires_after(std::chrono::seconds(10));
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return self->CloseSocket();
      self->Linger();
    });
  }

  // Closes after a reply that left request bytes unread: the rest of what
  // the client sends is discarded for a short while first, so that its
  // unread bytes do not reset the connection before it has read the reply.
  void Linger() {
    ShutdownSend();
    stream_.expires_after(std::chrono::seconds(2));
    if (!discard_) discard_ = std::make_unique<std::array<char, 16 * 1024>>();
    stream_.async_read_some(net::buffer(*discard_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->CloseSocket();
      self->stream_.async_read_some(net::buffer(*self->discard_), [self](beast::error_code ec, std::size_t n) {
        self->Drain(ec, n);
      });
    });
  }
  void Drain(beast::error_code ec, std::size_t) {
    if (ec) return CloseSocket();
    stream_.async_read_some(net::buffer(*discard_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->Drain(ec, n);
    });
  }

  void ShutdownSend() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  net::any_io_executor ex_;
  HttpServer::Impl* impl_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Context> ctx_;
  std::unique_ptr<std::array<char, 16 * 1024>> discard_;
  Clock::time_point deadline_{};
  std::string remote_;  // the peer's address and port, read once
  std::string ip_;      // the peer's address
  std::uint64_t body_held_ = 0;  // of the shared body memory
  int spool_fd_ = -1;            // the file a spooled body is written to
  std::string spool_path_;
  std::atomic<bool> busy_{false};
  std::mutex own_mu_;  // held while a worker starts the next read
  bool body_unread_ = false;
  bool upgraded_ = false;
  // Written by the worker while the connection waits for it.
  bool fault_ = false;
  // A streamed reply: shared with its producer; the flags are the I/O thread's.
  std::mutex stream_mu_;
  std::shared_ptr<StreamState> stream_st_;
  bool s_writing_ = false, s_head_sent_ = false, s_done_ = false, s_ok_ = false, s_ended_ = false;
};

}  // namespace

void HttpServer::Impl::OnAcceptError(const beast::error_code& ec) {
  // Logged at most once a second, with the count of the failures not logged.
  auto now = Clock::now();
  if (now - accept_logged >= std::chrono::seconds(1)) {
    if (accept_unlogged)
      logger::Errorf("HTTP accept: %s (%d more since the last report)", ec.message(), accept_unlogged);
    else
      logger::Errorf("HTTP accept: %s", ec.message());
    accept_logged = now;
    accept_unlogged = 0;
  } else {
    ++accept_unlogged;
  }
}

void HttpServer::Impl::DoAccept() {
  auto& io = *ios[next_io.fetch_add(1) % ios.size()];
  acceptor->async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!acceptor->is_open() || stopping) return;
      OnAcceptError(ec);
      // Out of descriptors (or memory): the open connections go on being
      // served while accepting pauses, longer each time it fails again.
      if (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM) {
        using std::chrono::milliseconds;
        accept_backoff = accept_backoff.count() ? std::min(accept_backoff * 2, milliseconds(500)) : milliseconds(50);
        accept_pause->expires_after(accept_backoff);
        accept_pause->async_wait([this](beast::error_code ec) {
          if (!ec && !stopping) DoAccept();
        });
        return;
      }
    } else {
      accept_backoff = std::chrono::milliseconds(0);
      beast::error_code ignore;
      socket.set_option(tcp::no_delay(true), ignore);
      auto s = std::make_shared<Conn>(std::move(socket), this);
      auto ex = s->Executor();
      net::dispatch(ex, [s] { s->Start(); });
    }
    if (!stopping) DoAccept();
  });
}

HttpServer::HttpServer(std::shared_ptr<const Engine> engine, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->engine = std::move(engine);
  impl_->opts = std::move(opts);
  const unsigned cores = threads::UsableCPUs();
  if (!impl_->opts.io_threads) impl_->opts.io_threads = cores;
  if (!impl_->opts.workers) impl_->opts.workers = 4 * cores;
  impl_->large_share = std::max<std::size_t>(1, impl_->opts.workers / 2);
}

HttpServer::~HttpServer() { Stop(); }

const ServerOptions& HttpServer::Options() const { return impl_->opts; }
int HttpServer::Port() const { return impl_->port; }
std::size_t HttpServer::Running() const { return impl_->running.load(); }
std::size_t HttpServer::WebSockets() const { return impl_->websockets.load(); }
std::uint64_t HttpServer::BodyMemory() const { return impl_->body_bytes.load(); }

errors::Result<void> HttpServer::Start() {
  auto& im = *impl_;
  if (im.started) return errors::Err(errors::New("HTTP server started already"));
  for (std::size_t i = 0; i < im.opts.io_threads; ++i) {
    im.ios.push_back(std::make_unique<net::io_context>(1));
    im.guards.push_back(net::make_work_guard(*im.ios.back()));
  }
  std::string addr = JoinHostPort(im.opts.host, im.opts.port);
  beast::error_code ec;
  net::ip::address ip;
  if (im.opts.host.empty()) {
    ip = net::ip::address_v4::any();
  } else {
    ip = net::ip::make_address(im.opts.host, ec);
    if (ec) {
      tcp::resolver res(*im.ios[0]);
      auto found = res.resolve(im.opts.host, std::to_string(im.opts.port), ec);
      if (ec || found.empty()) return errors::Err(errors::Errorf("listen tcp %s: %s", addr, ec.message()));
      ip = found.begin()->endpoint().address();
    }
  }
  tcp::endpoint ep(ip, static_cast<unsigned short>(im.opts.port));
  im.acceptor = std::make_unique<tcp::acceptor>(*im.ios[0]);
  im.accept_pause = std::make_unique<net::steady_timer>(*im.ios[0]);
  auto fail = [&](const beast::error_code& e) { return errors::Err(errors::Errorf("listen tcp %s: %s", addr, e.message())); };
  im.acceptor->open(ep.protocol(), ec);
  if (ec) return fail(ec);
  im.acceptor->set_option(net::socket_base::reuse_address(true), ec);
  im.acceptor->bind(ep, ec);
  if (ec) return fail(ec);
  im.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  im.port = im.acceptor->local_endpoint().port();
  im.started = true;
  im.worker_done = std::make_unique<std::atomic<bool>[]>(im.opts.workers);
  for (std::size_t i = 0; i < im.opts.workers; ++i) im.workers.emplace_back(worker_loop, impl_, i);
  im.DoAccept();
  for (auto& io : im.ios) im.io_threads.emplace_back([p = io.get()] { p->run(); });
  return {};
}

bool HttpServer::Stop() {
  auto& im = *impl_;
  if (!im.started || im.stopping.exchange(true)) return true;
  auto deadline = Clock::now() + im.opts.drain;
  // Stop accepting.
  {
    std::promise<void> closed;
    net::post(*im.ios[0], [&] {
      beast::error_code ec;
      im.acceptor->close(ec);
      im.accept_pause->cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  auto tracked = [&] {
    std::vector<std::shared_ptr<Conn>> conns;
    std::vector<std::shared_ptr<WsSession>> sessions;
    std::lock_guard lk(im.track_mu);
    for (auto& [k, w] : im.conns)
      if (auto s = w.lock()) conns.push_back(s);
    for (auto& [k, w] : im.sessions)
      if (auto s = w.lock()) sessions.push_back(s);
    return std::pair(std::move(conns), std::move(sessions));
  };
  {
    auto [conns, sessions] = tracked();
    for (auto& s : conns) net::post(s->Executor(), [s] { s->CloseIfIdle(); });
    for (auto& s : sessions) s->Shutdown();
  }
  bool drained;
  {
    std::unique_lock lk(im.drain_mu);
    drained = im.drain_cv.wait_until(lk, deadline, [&] { return im.running.load() == 0; });
  }
  if (!drained) logger::Errorf("HTTP server stopped with %d requests still running", im.running.load());
  im.guards.clear();
  for (auto& io : im.ios) io->stop();
  for (auto& t : im.io_threads) t.join();
  im.io_threads.clear();
  // Handlers posted to the stopped contexts never run: end what is still
  // open here, with no I/O thread left to race with, including sessions
  // accepted while the drain went on.
  {
    auto [conns, sessions] = tracked();
    for (auto& s : conns) s->CloseSocket();
    for (auto& s : sessions) s->ShutdownHere();
  }
  {
    std::lock_guard lk(im.qmu);
    im.qstop = true;
  }
  im.qcv.notify_all();
  {
    // Idle workers end at once; one still inside a handler ends when it returns.
    std::unique_lock lk(im.drain_mu);
    im.drain_cv.wait_until(lk, std::max(deadline, Clock::now() + std::chrono::milliseconds(100)), [&] {
      for (std::size_t i = 0; i < im.workers.size(); ++i)
        if (!im.worker_done[i]) return false;
      return true;
    });
  }
  for (std::size_t i = 0; i < im.workers.size(); ++i) {
    if (im.worker_done[i]) {
      im.workers[i].join();
    } else {
      // Still blocked in a handler: its shared state outlives it, and the
      // thread is joined once it returns.
      threads::Keep(std::move(im.workers[i]));
    }
  }
  im.workers.clear();
  return drained;
}

}  // namespace nb::service::web
