/*
 * Decides whether a request is a WebSocket handshake and, if so, takes the session the server
 * offers for it. Upgrade runs CheckHandshake first and asks the context's offer only when that
 * finds no objection. Each refusal comes back as an error with its reason, and no reply is written
 * here.
 */
#include "service/web/websocket.h"

#include "json/text.h"

namespace nb::service::web {

namespace {
// True when the comma-separated header value holds token (letter case ignored).
bool has_token(std::string_view value, std::string_view token) {
  // The header may list several tokens, as in "Connection: keep-alive, Upgrade", so comparing the
  // whole value would turn valid clients away.
  for (auto part : HeaderTokens(value))
    if (text::EqualFold(part, token)) return true;
  return false;
}
}  // namespace

std::string CheckHandshake(const Request& r) {
  if (r.method != "GET") return "websocket: the client is not using the websocket protocol: request method is not GET";
  if (!has_token(r.headers.Get("Connection"), "upgrade"))
    return "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header";
  if (!has_token(r.headers.Get("Upgrade"), "websocket"))
    return "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header";
  if (r.headers.Get("Sec-WebSocket-Version") != "13") return "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  if (r.headers.Get("Sec-WebSocket-Key").empty()) return "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank";
  return {};
}

errors::Result<std::shared_ptr<WebSocketSession>> Upgrade(Context& c) {
  if (auto why = CheckHandshake(c.req); !why.empty()) return errors::Err(errors::New(why));
  // The offer pointer is null when the server cannot take a session.
  if (!c.websocket) return errors::Err(errors::New("websocket: the server offers no upgrade"));
  auto s = c.websocket->Accept();
  if (!s) return errors::Err(errors::New("websocket: the connection is upgraded already"));
  return s;
}

}  // namespace nb::service::web
