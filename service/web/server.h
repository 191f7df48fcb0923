#pragma once
// The HTTP server: Boost.Beast connections on a pool of I/O threads running
// requests through the engine. Handlers marked NonBlocking run on the I/O
// thread; from the first that may wait (on stores, Redis, peers, the disk) a
// request is handed to the worker pool. The checks before the route's own
// handler run on the request header, before the body is read. WebSocket
// sessions run on the I/O threads, bounded in number.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "errors/errors.h"
#include "service/web/router.h"

namespace nb::service::web {

struct ServerOptions {
  std::string host;                  // "" listens on every address
  int port = 0;                      // 0: a free port chosen by the system
  std::uint64_t timeout_seconds = 0;  // per-request deadline; 0: none
  std::size_t io_threads = 0;        // 0: one per core it may run on (threads::UsableCPUs)
  std::size_t workers = 0;           // 0: four per core it may run on
  std::uint64_t body_limit = 32ull << 20;    // larger bodies get 413
  // A single text value of a JSON body larger than this is refused (400,
  // naming its member) before it is decoded: every store takes it whole.
  std::uint64_t value_limit = 16ull << 20;
  // Bodies of requests whose caller no check verified (CallerVerified); larger get 413.
  std::uint64_t open_body_limit = 64 << 10;
  // The bodies being read and handled at once, together; a request whose
  // body does not fit beside them gets 503 before it is read.
  std::uint64_t body_memory = 512ull << 20;
  // Requests whose body holds at least this many bytes run on at most half
  // of the workers (at least one), so that large writes never take every
  // worker from the small requests behind them.
  std::uint64_t large_body = 1ull << 20;
  std::size_t url_limit = 8 << 10;           // longer request targets get 414
  std::uint32_t header_limit = 64 << 10;     // larger headers get 431
  // Reading a request header, and waiting for the next one on a kept
  // connection; past it the connection is closed. Applies whatever the
  // per-request deadline.
  std::chrono::milliseconds header_timeout{10000};
  std::size_t websocket_limit = 4096;        // open sessions; handshakes past it get 503
  std::size_t websocket_per_address = 64;    // open sessions of one client address; past it 503
  // A session that receives nothing for half of it is pinged; with nothing
  // received for all of it (no pong either), it is closed.
  std::chrono::milliseconds websocket_idle{30000};
  std::size_t websocket_message_limit = 64 << 10;  // larger messages close the session with 1009
  // A piece of a streamed reply that the client does not take within it
  // ends the transfer; streamed replies have no overall deadline.
  std::chrono::milliseconds stream_idle{60000};
  // Bytes a streamed reply's producer may have queued ahead of the socket.
  std::size_t stream_window = 256 << 10;
  std::chrono::milliseconds drain{10000};  // bounded wait for running requests at stop
};

// Set (to true) by a check once the request's token has verified: its body
// may reach the server's full limit. Requests no check vouched for (login,
// captcha, registration, ...) are held to the small limit of open requests.
inline constexpr std::string_view kCallerVerified = "callerVerified";
inline void MarkCallerVerified(Context& c) { c.Set(std::string(kCallerVerified), true); }
inline bool CallerVerified(const Context& c) {
  const bool* v = c.Get<bool>(std::string(kCallerVerified));
  return v && *v;
}

// Set by a check of a route whose body may be larger than memory should
// hold (backup archives): the body is written, as it arrives, into a new
// file (mode 0600) in dir, at most limit bytes (larger get 413), and the
// handler finds its path in Request::body_file instead of a body. The
// file is removed when the request ends. Only for verified callers.
struct BodySpool {
  std::string dir;
  std::uint64_t limit = 0;
};
inline constexpr std::string_view kBodySpool = "bodySpool";
inline void SpoolBody(Context& c, BodySpool s) { c.Set(std::string(kBodySpool), std::move(s)); }

// "host:port", a host holding ":" put in square brackets.
std::string JoinHostPort(std::string_view host, long port);

class HttpServer {
 public:
  HttpServer(std::shared_ptr<const Engine> engine, ServerOptions opts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, listens and starts the threads. Fails when the address cannot be used.
  errors::Result<void> Start();
  // The bound port (after Start).
  int Port() const;
  const ServerOptions& Options() const;

  // Stops accepting, closes idle connections and WebSockets, waits (bounded
  // by the drain setting) for running requests, then closes what is left.
  // Returns false when requests were still running at the end of the wait.
  bool Stop();

  // Requests being handled now.
  std::size_t Running() const;
  // WebSocket sessions open now (handshakes being answered included).
  std::size_t WebSockets() const;
  // Bytes of request bodies held now (being read or handled).
  std::uint64_t BodyMemory() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nb::service::web
