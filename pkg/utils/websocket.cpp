/*
 * Builds each reply as one JSON object in a local string and sends it as one text frame, turning
 * either kind of failure into an error result. Encoding finishes before the connection is touched,
 * so a value that cannot be encoded sends nothing.
 */
#include "pkg/utils/websocket.h"

#include "json/json.h"

namespace nb::pkg::utils {

errors::Result<void> WebsocketResponse(WebsocketConn& ws, std::string_view /*requestId*/, std::int64_t statusCode,
                                       const json::Value& data) {
  std::string frame;
  json::Writer w(frame);
  w.BeginObject();
  w.Key("code");
  w.Int(statusCode);
  w.Key("data");
  w.Value(data);
  w.EndObject();
  // The writer's failure is checked once, after the object is closed; w.error() supplies the
  // reason.
  if (w.failed()) return errors::Err(errors::Errorf("序列化要发送的数据失败:%s", w.error()));
  if (auto r = ws.WriteText(frame); !r) {
    return errors::Err(errors::Errorf("发送Websocket正常响应消息失败:%s", r.error().Error()));
  }
  return {};
}

errors::Result<void> WebsocketErrorResponse(WebsocketConn& ws, std::string_view /*requestId*/,
                                            std::int64_t statusCode, std::string_view name,
                                            const json::Value& msg) {
  std::string frame;
  json::Writer w(frame);
  w.BeginObject();
  w.Key("code");
  w.Int(statusCode);
  w.Key("error");
  w.String(name);
  w.Key("message");
  w.Value(msg);
  w.EndObject();
  if (w.failed()) return errors::Err(errors::Errorf("序列化要发送的错误消息失败:%s", w.error()));
  // frame is a local string, so the view passed here is valid only during the call.
  if (auto r = ws.WriteText(frame); !r) {
    return errors::Err(errors::Errorf("发送Websocket报错消息失败:%s", r.error().Error()));
  }
  return {};
}

}  // namespace nb::pkg::utils
