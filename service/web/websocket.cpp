#include "service/web/websocket.h"

#include "json/text.h"

namespace nb::service::web {

namespace {
// True when the comma-separated header value holds token (letter case ignored).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (text::EqualFold(part, token)) return true;
  }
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

errors::Result<std::shared_ptr<WebSocketConn>> Upgrade(Context& c) {
  if (auto why = CheckHandshake(c.req); !why.empty()) return errors::Err(errors::New(why));
  auto up = c.Get<std::shared_ptr<WebSocketUpgrader>>(std::string(kUpgraderKey));
  if (!up || !*up) return errors::Err(errors::New("websocket: the server offers no upgrade"));
  return (*up)->Upgrade(c);
}

}  // namespace nb::service::web
