#pragma once
// WebSocket sessions for route handlers. A handler accepts the handshake with
// Upgrade and gets a session; the server sends the handshake reply once the
// handler has returned, after the route and the token checks have passed.
// Sessions run on the server's I/O threads: their callbacks must not block.
// A session answers pings, ends on the client's Close frame, and refuses
// malformed or oversized frames with the protocol's close code.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "service/web/context.h"

namespace nb::service::web {

class WebSocketSession {
 public:
  // The outcome of one send: empty when the message was written.
  using SendDone = std::function<void(const errors::OptErr& err)>;
  // A message of the client: its payload and whether it was text.
  using MessageFn = std::function<void(WebSocketSession& s, std::string_view msg, bool text)>;
  // The session has ended: empty when it ended in order (a Close frame of
  // either side, the server stopping), else the failure.
  using CloseFn = std::function<void(const errors::OptErr& why)>;

  virtual ~WebSocketSession() = default;
  // Queues one text message (from any thread); done runs on the session's thread.
  virtual void Send(std::string text, SendDone done = {}) = 0;
  // Runs fn every period from the session's start until it ends.
  virtual void Every(std::chrono::milliseconds period, std::function<void(WebSocketSession&)> fn) = 0;
  virtual void OnMessage(MessageFn fn) = 0;
  virtual void OnClose(CloseFn fn) = 0;
  // Starts the closing handshake; the session ends when it is done.
  virtual void Close() = 0;
};

// What the server offers a handshake it can take (the session bound has room).
class WebSocketOffer {
 public:
  virtual ~WebSocketOffer() = default;
  virtual std::shared_ptr<WebSocketSession> Accept() = 0;
};

// The reason a request is no WebSocket handshake, or "" when it is one.
std::string CheckHandshake(const Request& r);

// Accepts the request's handshake. Fails when the request is no valid
// handshake or the server offers no upgrade; the handler then answers with a
// bad request.
errors::Result<std::shared_ptr<WebSocketSession>> Upgrade(Context& c);

}  // namespace nb::service::web
