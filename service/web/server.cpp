#include "service/web/server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "logger/logger.h"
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
class Session;
class WsConn;
}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<const Engine> engine;
  ServerOptions opts;
  std::vector<std::unique_ptr<net::io_context>> ios;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::thread> io_threads;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::atomic<std::size_t> next_io{0};
  int port = 0;

  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::function<void()>> queue;
  std::atomic<bool> qstop{false};
  std::atomic<std::size_t> queued{0};
  std::atomic<int> spinning{0};
  std::vector<std::thread> workers;

  std::atomic<std::size_t> running{0};
  std::mutex drain_mu;
  std::condition_variable drain_cv;
  std::atomic<bool> stopping{false};
  std::atomic<bool> io_stopped{false};
  bool started = false;
  std::weak_ptr<Impl> self;

  std::mutex track_mu;
  std::unordered_map<const void*, std::weak_ptr<Session>> sessions;
  std::unordered_map<const void*, std::weak_ptr<WsConn>> wsconns;

  void Submit(std::function<void()> job) {
    {
      std::lock_guard lk(qmu);
      queue.push_back(std::move(job));
      queued.fetch_add(1);
    }
    // A spinning worker takes the job without being woken.
    if (spinning.load() == 0) qcv.notify_one();
  }
  void Done() {
    if (running.fetch_sub(1) == 1) {
      std::lock_guard lk(drain_mu);
      drain_cv.notify_all();
    }
  }
  void DoAccept();
};

namespace {

// Waking a sleeping thread costs more than a short request, so up to two idle
// workers spin for a few tens of microseconds before they sleep.
constexpr int kMaxSpinners = 2;
constexpr int kSpinRounds = 4000;

void worker_loop(std::shared_ptr<HttpServer::Impl> impl) {
  auto& im = *impl;
  auto pop = [&](std::function<void()>& job) {
    if (im.queue.empty()) return false;
    job = std::move(im.queue.front());
    im.queue.pop_front();
    im.queued.fetch_sub(1);
    return true;
  };
  for (;;) {
    std::function<void()> job;
    if (im.spinning.fetch_add(1) < kMaxSpinners) {
      for (int i = 0; i < kSpinRounds && im.queued.load(std::memory_order_relaxed) == 0 && !im.qstop; ++i)
        __builtin_ia32_pause();
    }
    bool got;
    {
      std::unique_lock lk(im.qmu);
      got = pop(job);
      im.spinning.fetch_sub(1);
      if (!got) {
        im.qcv.wait(lk, [&] { return im.qstop || !im.queue.empty(); });
        got = pop(job);
        if (!got) return;  // stopping and nothing left
      }
    }
    job();
  }
}

errors::ResponseError ws_error(const beast::error_code& ec) { return errors::New(ec.message()); }

// A WebSocket connection owned by a handler thread. Operations are started on
// the connection's I/O thread and waited for by the caller.
class WsConn : public WebSocketConn, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(tcp::socket s, std::shared_ptr<HttpServer::Impl> impl) : ws_(std::move(s)), impl_(std::move(impl)) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(5);  // bounds the closing handshake
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
  }

  beast::error_code Accept(const http::request<http::string_body>& req) {
    beast::error_code ec;
    ws_.accept(req, ec);
    return ec;
  }

  errors::Result<void> WriteText(std::string_view msg) override {
    std::lock_guard lk(wmu_);
    if (closed_) return errors::Err(errors::New("websocket: close sent"));
    struct Op {
      std::string data;
      std::promise<beast::error_code> done;
    };
    auto op = std::make_shared<Op>();
    op->data = std::string(msg);
    auto fut = op->done.get_future();
    auto self = shared_from_this();
    net::post(ws_.get_executor(), [self, op] {
      self->ws_.text(true);
      self->ws_.async_write(net::buffer(op->data),
                            [op](beast::error_code ec, std::size_t) { op->done.set_value(ec); });
    });
    auto ec = wait(fut);
    if (ec) {
      MarkClosed();
      return errors::Err(ws_error(ec));
    }
    return {};
  }

  errors::Result<std::string> Read() override {
    std::lock_guard lk(rmu_);
    if (closed_) return errors::Err(errors::New("websocket: connection closed"));
    struct Op {
      beast::flat_buffer buf;
      std::promise<beast::error_code> done;
    };
    auto op = std::make_shared<Op>();
    auto fut = op->done.get_future();
    auto self = shared_from_this();
    net::post(ws_.get_executor(), [self, op] {
      self->ws_.async_read(op->buf, [op](beast::error_code ec, std::size_t) { op->done.set_value(ec); });
    });
    auto ec = wait(fut);
    if (ec) {
      MarkClosed();
      return errors::Err(ws_error(ec));
    }
    return beast::buffers_to_string(op->buf.data());
  }

  void Close() override {
    if (MarkClosed()) return;
    auto self = shared_from_this();
    net::post(ws_.get_executor(), [self] {
      self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {
        beast::error_code ec;
        beast::get_lowest_layer(self->ws_).socket().close(ec);
      });
    });
  }

  // Server stop: wakes sleepers and cancels whatever is in flight.
  void Shutdown() {
    MarkClosed();
    auto self = shared_from_this();
    net::post(ws_.get_executor(), [self] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

  // Closes the socket on the calling thread; only once the I/O threads have ended.
  void CloseNow() {
    MarkClosed();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  bool Sleep(std::chrono::milliseconds d) override {
    std::unique_lock lk(smu_);
    return !scv_.wait_for(lk, d, [&] { return closed_.load(); });
  }

 private:
  // Returns true when the connection was closed already.
  bool MarkClosed() {
    bool was = closed_.exchange(true);
    std::lock_guard lk(smu_);
    scv_.notify_all();
    return was;
  }
  beast::error_code wait(std::future<beast::error_code>& fut) {
    while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (impl_->io_stopped) return net::error::operation_aborted;
    }
    return fut.get();
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<HttpServer::Impl> impl_;
  std::mutex wmu_, rmu_, smu_;
  std::condition_variable scv_;
  std::atomic<bool> closed_{false};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, HttpServer::Impl* impl) : stream_(std::move(s)), impl_(impl) {}

  void Start() {
    {
      std::lock_guard lk(impl_->track_mu);
      std::erase_if(impl_->sessions, [](const auto& kv) { return kv.second.expired(); });
      impl_->sessions[this] = weak_from_this();
    }
    if (impl_->stopping) return;
    DoRead();
  }

  net::any_io_executor Executor() { return stream_.get_executor(); }

  // Runs on the session's I/O thread.
  void CloseIfIdle() {
    if (!busy_) CloseSocket();
  }
  void CloseSocket() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  // Hands the socket to a WebSocket; called on the handler's thread while the
  // session waits for the handler.
  errors::Result<std::shared_ptr<WebSocketConn>> Upgrade(std::shared_ptr<HttpServer::Impl> impl) {
    if (upgraded_) return errors::Err(errors::New("websocket: the connection is upgraded already"));
    upgraded_ = true;
    auto conn = std::make_shared<WsConn>(stream_.release_socket(), impl);
    if (auto ec = conn->Accept(parser_->get()); ec) return errors::Err(errors::New("websocket: " + ec.message()));
    {
      std::lock_guard lk(impl->track_mu);
      std::erase_if(impl->wsconns, [](const auto& kv) { return kv.second.expired(); });
      impl->wsconns[conn.get()] = conn;
    }
    if (impl->stopping) conn->Shutdown();
    return std::shared_ptr<WebSocketConn>(conn);
  }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->body_limit(impl_->opts.body_limit);
    parser_->header_limit(64 * 1024);
    if (impl_->opts.timeout_seconds) {
      deadline_ = Clock::now() + std::chrono::seconds(impl_->opts.timeout_seconds);
      stream_.expires_at(deadline_);
    } else {
      stream_.expires_never();
    }
    http::async_read(stream_, buf_, *parser_, beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return ShutdownSend();
    if (ec == http::error::body_limit) {
      auto res = std::make_shared<http::response<http::string_body>>(http::status::payload_too_large, 11);
      res->body() = "request body too large";
      res->keep_alive(false);
      res->prepare_payload();
      return Send(res, false);
    }
    if (ec) return CloseSocket();
    busy_ = true;
    impl_->running.fetch_add(1);
    auto ctx = std::make_shared<Context>();
    Fill(*ctx);
    auto self = shared_from_this();
    auto up = std::make_shared<Upgrader>(self, impl_);
    ctx->Set(std::string(kUpgraderKey), std::shared_ptr<WebSocketUpgrader>(up));
    auto job = [self, ctx] {
      self->Run(*ctx);
      net::post(self->stream_.get_executor(), [self, ctx] { self->OnHandled(*ctx); });
    };
    if (websocket::is_upgrade(parser_->get())) {
      // Its handler may keep the connection for a long time: give it its own thread.
      std::thread([job, keep = up->impl_ref()] { job(); }).detach();
    } else {
      impl_->Submit(std::move(job));
    }
  }

  void Fill(Context& c) {
    auto& r = parser_->get();
    c.req.method = std::string(r.method_string());
    std::string_view target(r.target().data(), r.target().size());
    auto q = target.find('?');
    c.req.path = PercentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) c.req.raw_query = std::string(target.substr(q + 1));
    for (const auto& f : r) c.req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    c.req.body = std::move(r.body());
    if (remote_.empty()) {
      beast::error_code ec;
      auto ep = stream_.socket().remote_endpoint(ec);
      if (!ec) remote_ = JoinHostPort(ep.address().to_string(), ep.port());
    }
    c.req.remote_addr = remote_;
  }

  void Run(Context& c) {
    try {
      impl_->engine->Serve(c);
    } catch (const std::exception& e) {
      fault_ = true;
      logger::WithContext(c.ctx).Errorf("[panic]: %s", e.what());
    } catch (...) {
      fault_ = true;
      logger::WithContext(c.ctx).Error("[panic]: unknown fault");
    }
  }

  void OnHandled(Context& c) {
    if (upgraded_) {
      busy_ = false;
      impl_->Done();
      return;
    }
    if (fault_ || (impl_->opts.timeout_seconds && Clock::now() > deadline_)) {
      // Past the deadline (or after a fault outside recovery) the reply is dropped.
      CloseSocket();
      busy_ = false;
      impl_->Done();
      return;
    }
    auto& req = parser_->get();
    bool keep = req.keep_alive() && !impl_->stopping;
    unsigned version = req.version();
    auto& out = c.res;
    auto fill = [&](auto& res) {
      res.version(version);
      res.result(static_cast<unsigned>(out.status));
      for (const auto& [k, v] : out.headers.All()) res.insert(k, v);
      res.keep_alive(keep);
    };
    bool gzip = out.headers.Get("Content-Encoding") == "gzip";
    if (req.method() == http::verb::head) {
      auto res = std::make_shared<http::response<http::empty_body>>();
      fill(*res);
      std::uint64_t len = out.body.size();
      if (out.file) {
        std::error_code ec;
        len = std::filesystem::file_size(out.file->path, ec);
        if (ec) len = 0;
      }
      if (!res->has_content_length() && out.status != 204 && out.status != 304 && !gzip) res->content_length(len);
      return Send(res, true);
    }
    if (out.file) {
      http::file_body::value_type body;
      beast::error_code ec;
      body.open(out.file->path.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        auto res = std::make_shared<http::response<http::file_body>>();
        fill(*res);
        res->body() = std::move(body);
        res->prepare_payload();
        return Send(res, true);
      }
      out.status = 404;
      out.body.clear();
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    fill(*res);
    res->body() = std::move(out.body);
    if (gzip)
      res->chunked(true);
    else
      res->prepare_payload();
    Send(res, true);
  }

  template <class Res>
  void Send(std::shared_ptr<Res> res, bool counted) {
    if (impl_->opts.timeout_seconds)
      stream_.expires_at(deadline_);
    else
      stream_.expires_never();
    auto self = shared_from_this();
    http::async_write(stream_, *res, [self, res, counted](beast::error_code ec, std::size_t) {
      if (counted) {
        self->busy_ = false;
        self->impl_->Done();
      }
      if (ec) return self->CloseSocket();
      if (res->need_eof() || self->impl_->stopping) return self->ShutdownSend();
      self->DoRead();
    });
  }

  void ShutdownSend() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  struct Upgrader : WebSocketUpgrader {
    Upgrader(std::shared_ptr<Session> s, HttpServer::Impl* impl) : session(s), impl(impl) {}
    std::weak_ptr<Session> session;
    HttpServer::Impl* impl;
    std::shared_ptr<HttpServer::Impl> impl_ref() const;
    errors::Result<std::shared_ptr<WebSocketConn>> Upgrade(Context&) override {
      auto s = session.lock();
      if (!s) return errors::Err(errors::New("websocket: connection gone"));
      return s->Upgrade(impl_ref());
    }
  };

  beast::tcp_stream stream_;
  HttpServer::Impl* impl_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Clock::time_point deadline_{};
  std::string remote_;  // the peer's address, read once
  bool busy_ = false;
  // Written by the handler thread while the session waits for it.
  bool upgraded_ = false;
  bool fault_ = false;
};

std::shared_ptr<HttpServer::Impl> Session::Upgrader::impl_ref() const { return impl->self.lock(); }

}  // namespace

void HttpServer::Impl::DoAccept() {
  auto& io = *ios[next_io.fetch_add(1) % ios.size()];
  acceptor->async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!acceptor->is_open() || stopping) return;
      logger::Errorf("HTTP accept: %s", ec.message());
    } else {
      beast::error_code ignore;
      socket.set_option(tcp::no_delay(true), ignore);
      auto s = std::make_shared<Session>(std::move(socket), this);
      auto ex = s->Executor();
      net::dispatch(ex, [s] { s->Start(); });
    }
    if (!stopping) DoAccept();
  });
}

HttpServer::HttpServer(std::shared_ptr<const Engine> engine, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->engine = std::move(engine);
  impl_->opts = std::move(opts);
  impl_->self = impl_;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (!impl_->opts.io_threads) impl_->opts.io_threads = cores;
  if (!impl_->opts.workers) impl_->opts.workers = 4 * cores;
}

HttpServer::~HttpServer() { Stop(); }

const ServerOptions& HttpServer::Options() const { return impl_->opts; }
int HttpServer::Port() const { return impl_->port; }
std::size_t HttpServer::Running() const { return impl_->running.load(); }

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
  for (std::size_t i = 0; i < im.opts.workers; ++i) im.workers.emplace_back(worker_loop, impl_);
  im.DoAccept();
  for (auto& io : im.ios) im.io_threads.emplace_back([p = io.get()] { p->run(); });
  return {};
}

bool HttpServer::Stop() {
  auto& im = *impl_;
  if (!im.started || im.stopping.exchange(true)) return true;
  // Stop accepting.
  {
    std::promise<void> closed;
    net::post(*im.ios[0], [&] {
      beast::error_code ec;
      im.acceptor->close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<WsConn>> conns;
  {
    std::lock_guard lk(im.track_mu);
    for (auto& [k, w] : im.sessions)
      if (auto s = w.lock()) sessions.push_back(s);
    for (auto& [k, w] : im.wsconns)
      if (auto c = w.lock()) conns.push_back(c);
  }
  for (auto& s : sessions) net::post(s->Executor(), [s] { s->CloseIfIdle(); });
  for (auto& c : conns) c->Shutdown();
  bool drained;
  {
    std::unique_lock lk(im.drain_mu);
    drained = im.drain_cv.wait_for(lk, im.opts.drain, [&] { return im.running.load() == 0; });
  }
  if (!drained) logger::Errorf("HTTP server stopped with %d requests still running", im.running.load());
  im.guards.clear();
  for (auto& io : im.ios) io->stop();
  for (auto& t : im.io_threads) t.join();
  im.io_threads.clear();
  im.io_stopped = true;
  // Handlers posted to the stopped contexts never run: close what is still
  // open here, with no I/O thread left to race with, including sockets that
  // were upgraded while the drain went on.
  {
    std::lock_guard lk(im.track_mu);
    for (auto& [k, w] : im.sessions)
      if (auto s = w.lock()) sessions.push_back(s);
    for (auto& [k, w] : im.wsconns)
      if (auto c = w.lock()) conns.push_back(c);
  }
  for (auto& s : sessions) s->CloseSocket();
  for (auto& c : conns) c->CloseNow();
  sessions.clear();
  conns.clear();
  {
    std::lock_guard lk(im.qmu);
    im.qstop = true;
  }
  im.qcv.notify_all();
  for (auto& t : im.workers) {
    if (drained)
      t.join();
    else
      t.detach();  // a handler still blocks there; the shared state outlives it
  }
  im.workers.clear();
  return drained;
}

}  // namespace nb::service::web
