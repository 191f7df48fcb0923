#pragma once
// WebSocket connections for route handlers. A handler calls Upgrade on its
// request; on success the connection belongs to the handler, which may read
// and write from its own thread (one read and one write may be in flight at
// once) until it closes the connection or the server stops.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "service/web/context.h"

namespace nb::service::web {

class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // Sends one text message.
  virtual errors::Result<void> WriteText(std::string_view msg) = 0;
  // Waits for the next message (text or binary) and returns its payload.
  virtual errors::Result<std::string> Read() = 0;
  // Starts the closing handshake; later writes and reads fail.
  virtual void Close() = 0;
  // Waits for d; returns false early when the connection was closed (by the
  // handler, the peer's failure or the server stopping).
  virtual bool Sleep(std::chrono::milliseconds d) = 0;
};

// What the server puts into the context of every request it serves.
class WebSocketUpgrader {
 public:
  virtual ~WebSocketUpgrader() = default;
  virtual errors::Result<std::shared_ptr<WebSocketConn>> Upgrade(Context& c) = 0;
};

inline constexpr std::string_view kUpgraderKey = "nb.web.upgrader";

// The reason a request is no WebSocket handshake, or "" when it is one.
std::string CheckHandshake(const Request& r);

// Upgrades the request. Fails when the request is no valid handshake or the
// server offers no upgrade; the handler then answers with a bad request.
errors::Result<std::shared_ptr<WebSocketConn>> Upgrade(Context& c);

}  // namespace nb::service::web
