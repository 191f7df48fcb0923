#pragma once
// The HTTP server: Boost.Beast connections on a pool of I/O threads, each
// request handed to a worker pool (handlers block on stores and peers) and
// run through the engine. WebSocket handshakes run on a thread of their own,
// since their handlers keep the connection for its whole life.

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
  std::size_t io_threads = 0;        // 0: one per core
  std::size_t workers = 0;           // 0: four per core
  std::uint64_t body_limit = 512ull << 20;
  std::chrono::milliseconds drain{10000};  // bounded wait for running requests at stop
};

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

  // Requests being handled now (WebSocket handlers included).
  std::size_t Running() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nb::service::web
