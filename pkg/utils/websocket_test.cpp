/*
 * Checks the exact bytes of both reply frames and the error text of both failure paths.
 * RecordingConn stands in for the connection: it either stores frames for comparison or refuses
 * them, so a test can also prove that nothing was written.
 */
#include "pkg/utils/websocket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "json/json.h"

namespace nb::pkg::utils {
namespace {

// A connection that keeps the frames written to it, or fails every write.
class RecordingConn : public WebsocketConn {
 public:
  explicit RecordingConn(bool broken = false) : broken_(broken) {}
  errors::Result<void> WriteText(std::string_view frame) override {
    if (broken_) return errors::Err(errors::Plain("broken pipe"));
    // Copies the frame, because the view points into a string that dies when the reply helper
    // returns.
    frames.emplace_back(frame);
    return {};
  }
  std::vector<std::string> frames;

 private:
  bool broken_;
};

// Runs the encoder alone on a value and returns its message, so the expected error is built from
// the encoder's own text and not from a copy of its wording.
std::string EncoderError(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.Value(v);
  return w.error();
}

TEST(UtilsWebsocket, Frames) {
  RecordingConn ws;
  ASSERT_TRUE(WebsocketResponse(ws, "req-1", 200, json::Value(json::Map{{"a", json::Value(1.0)}})).has_value());
  ASSERT_TRUE(WebsocketErrorResponse(ws, "req-2", 400, "query", json::Value("bad <filter>")).has_value());
  ASSERT_TRUE(WebsocketResponse(ws, "req-3", 200, json::Value()).has_value());
  ASSERT_EQ(ws.frames.size(), 3u);
  EXPECT_EQ(ws.frames[0], R"({"code":200,"data":{"a":1}})");
  EXPECT_EQ(ws.frames[1], R"({"code":400,"error":"query","message":"bad \u003cfilter\u003e"})");
  EXPECT_EQ(ws.frames[2], R"({"code":200,"data":null})");
  for (const auto& f : ws.frames) EXPECT_EQ(f.find("req-"), std::string::npos) << "the request id is not sent";
}

TEST(UtilsWebsocket, EncodingFailureWritesNothing) {
  // JSON has no form for NaN, so encoding this map fails.
  const json::Value bad(json::Map{{"v", json::Value(std::nan(""))}});
  const std::string reason = EncoderError(bad);
  ASSERT_FALSE(reason.empty());
  RecordingConn ws;
  auto r = WebsocketResponse(ws, "", 200, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error(), "序列化要发送的数据失败:" + reason);
  auto e = WebsocketErrorResponse(ws, "", 400, "query", bad);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Error(), "序列化要发送的错误消息失败:" + reason);
  // Both helpers gave up before WriteText, although this connection would have accepted a frame.
  EXPECT_TRUE(ws.frames.empty());
}

TEST(UtilsWebsocket, WriteFailureCarriesTheConnectionsText) {
  RecordingConn ws(true);
  auto r = WebsocketResponse(ws, "", 200, json::Value(1.0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error(), "发送Websocket正常响应消息失败:broken pipe");
  auto e = WebsocketErrorResponse(ws, "", 400, "query", json::Value("x"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Error(), "发送Websocket报错消息失败:broken pipe");
}

}  // namespace
}  // namespace nb::pkg::utils
