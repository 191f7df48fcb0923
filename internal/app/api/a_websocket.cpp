#include "internal/app/api/a_websocket.h"

#include <atomic>
#include <mutex>

#include "json/json.h"
#include "logger/logger.h"
#include "service/app/registrar.h"
#include "service/web/reply/reply.h"
#include "service/web/websocket.h"

namespace nb::internal::app::api {

namespace web = service::web;
namespace rt = bll::realtime;

namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Frame(json::Map m) { return json::MarshalValue(json::Value(std::move(m))).value_or("{}"); }

// Sends the error frame, then closes the connection.
void Fail(const std::shared_ptr<web::WebSocketSession>& s, const std::string& name, const std::string& message,
          const logger::Context& ctx) {
  std::weak_ptr<web::WebSocketSession> weak = s;
  s->Send(Frame({{"code", json::Value(400)}, {"error", json::Value(name)}, {"message", json::Value(message)}}),
          [weak, ctx](const errors::OptErr& err) {
            if (err) logger::WithContext(ctx).Warnf("发送Websocket错误消息失败:%s", err->Error());
            if (auto s = weak.lock()) s->Close();
          });
}

// What one connection owns: its registration in a channel map, removed
// when the connection ends (whichever comes first).
class Conn {
 public:
  // False when the connection has already ended: nothing was registered.
  bool Attach(rt::ChannelMap* map, std::string project, std::string key, std::shared_ptr<rt::Subscription> sub) {
    std::lock_guard l(mu_);
    if (ended_) return false;
    map_ = map, project_ = std::move(project), key_ = std::move(key), sub_ = sub;
    map_->Store(project_, key_, std::move(sub));
    return true;
  }
  void End() {
    std::lock_guard l(mu_);
    ended_ = true;
    if (map_) map_->Delete(project_, key_);
    map_ = nullptr;
    sub_.reset();
  }
  void Tick() {
    std::shared_ptr<rt::Subscription> sub;
    {
      std::lock_guard l(mu_);
      sub = sub_;
    }
    if (sub) sub->Tick(rt::Clock::now());
  }
  bool Ended() {
    std::lock_guard l(mu_);
    return ended_;
  }
  std::atomic<bool> filterRead{false};

 private:
  std::mutex mu_;
  bool ended_ = false;
  rt::ChannelMap* map_ = nullptr;
  std::string project_, key_;
  std::shared_ptr<rt::Subscription> sub_;
};

}  // namespace

std::size_t ChannelCapacity(const std::string& type) {
  if (type == "data" || type == "logs" || type == "warning" || type == "message") return 2500;
  if (type == "tabledata") return 250;
  if (type == "systemvariable") return 50;
  return 0;
}

void Websocket::ReceiveDataWs(web::Context& c) {
  auto upgraded = web::Upgrade(c);
  if (!upgraded) return web::reply::ResError(c, upgraded.error(), 400);
  std::shared_ptr<web::WebSocketSession> session = *upgraded;
  const logger::Context ctx = c.ctx;
  const std::string type = c.Param("type");
  const std::string query = c.req.Query("query");
  std::string project = c.req.Query("x-request-project");
  if (project.empty()) project = "default";

  if (type.empty()) return Fail(session, "subType", "websocket请求未指定订阅类型", ctx);
  if (type == "time") {
    auto send = [ctx](web::WebSocketSession& s) {
      s.Send(Frame({{"time", json::Value(NowMs())}}), [&s, ctx](const errors::OptErr& err) {
        if (!err) return;
        logger::WithContext(ctx).Error(errors::Errorf("发送时间数据错误,%s", err->Error()).Error());
        s.Close();
      });
    };
    send(*session);
    session->Every(d_.TimeEvery, send);
    return;
  }
  if (c.req.Query("token").empty()) {
    logger::WithContext(ctx).Warnf("websocket请求未包含token");
    return Fail(session, "token", "websocket请求未包含token", ctx);
  }
  // The URL's token is the only one (a header sent beside it is not read),
  // with or without its "Bearer " prefix.
  std::string token = c.req.Query("token");
  if (token.rfind("Bearer ", 0) == 0) token.erase(0, 7);

  auto conn = std::make_shared<Conn>();
  session->OnClose([conn](const errors::OptErr&) { conn->End(); });
  session->Every(d_.Tick, [conn](web::WebSocketSession&) { conn->Tick(); });

  auto d = d_;
  std::weak_ptr<web::WebSocketSession> weak = session;
  auto setup = [d, weak, conn, ctx, type, project, token](const std::string& filter) {
    auto s = weak.lock();
    if (!s || conn->Ended()) return;
    rt::Viewer v;
    v.Ctx = ctx;
    v.Project = project;
    v.Key = service::app::NewRandomUUID();
    logger::WithContext(ctx).Debugf("收到订阅消息:{requestId:%s subType:%s unsubscribe:false query:%s token: needLatestData:false}",
                                    v.Key, type, filter);
    const bool scope = type != "systemvariable";
    if (auto refused = d.Gate->Admit(token, scope, v)) return Fail(s, refused->Name, refused->Message, ctx);
    rt::Compiled compiled;
    rt::ChannelMap* map = nullptr;
    if (type == "data") {
      compiled = rt::CompileData(filter, v, d.Points, NowMs);
      map = &d.Maps->Data;
    } else if (type == "tabledata") {
      compiled = rt::CompileTableData(filter, v);
      map = &d.Maps->Node;
    } else if (type == "logs") {
      compiled = rt::CompileLogs(filter, v);
      map = &d.Maps->Log;
    } else if (type == "message") {
      compiled = rt::CompileMessage(filter, v);
      map = &d.Maps->Message;
    } else if (type == "systemvariable") {
      compiled = rt::CompileSystemVariable(v);
      map = &d.Maps->SystemVariable;
    } else {
      logger::WithContext(ctx).Warnf("请求参数中订阅类型的值不正确");
      logger::WithContext(ctx).Debugf("websocket连接断开");
      return Fail(s, "query", "请求参数中订阅类型的值不正确", ctx);
    }
    if (compiled.Refused) return Fail(s, compiled.Refused->Name, compiled.Refused->Message, ctx);
    auto pass = compiled.Pass;
    auto sink = [weak, pass, ctx](const rt::Event& e, std::function<void()> next) -> bool {
      auto payload = pass(*e);
      if (!payload) return false;
      auto s = weak.lock();
      if (!s) return false;
      s->Send(Frame({{"code", json::Value(200)}, {"data", std::move(*payload)}}),
              [next = std::move(next), ctx](const errors::OptErr& err) {
                if (err) logger::WithContext(ctx).Debugf("发送Websocket数据消息失败,连接已断开:%s", err->Error());
                next();
              });
      return true;
    };
    auto sub = std::make_shared<rt::Subscription>(ChannelCapacity(type), d.Ex, std::move(sink));
    if (!conn->Attach(map, v.Project, v.Key, std::move(sub))) return;
  };

  if (type == "systemvariable" || !query.empty()) {
    if (auto r = d_.Ex->Submit([setup, query] { setup(query); }); !r) return Fail(session, "query", r.error().Error(), ctx);
    return;
  }
  // Without "query" the first client message carries the filter; later
  // messages only keep the connection alive.
  session->OnMessage([setup, conn, weak, ex = d_.Ex, ctx](web::WebSocketSession&, std::string_view msg, bool) {
    if (conn->filterRead.exchange(true)) return;
    auto parsed = json::Parse(msg);
    if (!parsed || !parsed->is_map_kind()) {
      std::string why = parsed ? "json: cannot unmarshal into the query message" : parsed.error().Error();
      std::string text = "解序列化发送过来的请求参数失败:" + why;
      logger::WithContext(ctx).Warnf("%s", text);
      if (auto s = weak.lock()) Fail(s, "query", text, ctx);
      return;
    }
    auto text = json::MarshalValue((*parsed)["data"]);
    std::string filter = text ? *text : "null";
    if (auto r = ex->Submit([setup, filter] { setup(filter); }); !r)
      logger::WithContext(ctx).Warnf("%s", r.error().Error());
  });
}

}  // namespace nb::internal::app::api
