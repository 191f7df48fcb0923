#pragma once
// The two JSON reply frames of the WebSocket endpoint.

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/value.h"

namespace nb::pkg::utils {

// One WebSocket connection as the reply helpers see it: it writes one text
// frame. The server's session implements it; a connection is written by one
// task at a time (callers sharing one serialise their writes).
class WebsocketConn {
 public:
  virtual ~WebsocketConn() = default;
  // The error's text is the connection's own description of the failure.
  virtual errors::Result<void> WriteText(std::string_view frame) = 0;
};

// Writes {"code":statusCode,"data":data}. requestId is not written.
errors::Result<void> WebsocketResponse(WebsocketConn& ws, std::string_view requestId, std::int64_t statusCode,
                                       const json::Value& data);

// Writes {"code":statusCode,"error":name,"message":msg}.
errors::Result<void> WebsocketErrorResponse(WebsocketConn& ws, std::string_view requestId,
                                            std::int64_t statusCode, std::string_view name,
                                            const json::Value& msg);

}  // namespace nb::pkg::utils
