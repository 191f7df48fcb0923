/*
 * Turns one accepted WebSocket handshake into a running subscription chosen by the path parameter
 * "type". The type "time" is served from a session timer, "lock" gets its own request loop, and
 * the other types compile a filter and register a bounded subscription in the channel map of their
 * type. Token check and filter compilation run on the executor, so a connection can end while its
 * set-up is still queued; a mutex-guarded object shared by the set-up and the session's callbacks
 * settles that race. Once upgraded, errors travel as frames with code 400 instead of HTTP replies.
 */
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

// A map that cannot be marshalled becomes "{}", so callers have a text to send in either case.
std::string Frame(json::Map m) { return json::MarshalValue(json::Value(std::move(m))).value_or("{}"); }

// Sends the error frame, then closes the connection.
void Fail(const std::shared_ptr<web::WebSocketSession>& s, const std::string& name, const std::string& message,
          const logger::Context& ctx) {
  // Held weakly so that a pending send does not keep the session alive. The close sits in the
  // completion callback, because closing right after Send could cut off the error frame.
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
    // The test of ended_ and the store share one lock with End: either End finds the map and
    // removes the entry, or this call sees ended_ and stores nothing. Otherwise a set-up finishing
    // after the close would leave an entry that nobody deletes.
    std::lock_guard l(mu_);
    if (ended_) return false;
    map_ = map, project_ = std::move(project), key_ = std::move(key), sub_ = sub;
    map_->Store(project_, key_, std::move(sub));
    return true;
  }
  // Can be called again without harm: map_ is cleared by the first removal. ended_ is never reset,
  // which is what turns away a late Attach.
  void End() {
    std::lock_guard l(mu_);
    ended_ = true;
    if (map_) map_->Delete(project_, key_);
    map_ = nullptr;
    sub_.reset();
  }
  // Copies the pointer under the lock and ticks outside it, so the subscription's work does not
  // hold up End, and the copy keeps the subscription alive if End runs in between.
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
  // Set by the first client message, so that exactly one message is taken as the filter.
  std::atomic<bool> filterRead{false};

 private:
  std::mutex mu_;
  bool ended_ = false;
  // Borrowed from the handler's ChannelMaps, which must outlive the registration. Null before
  // Attach and after End.
  rt::ChannelMap* map_ = nullptr;
  std::string project_, key_;
  std::shared_ptr<rt::Subscription> sub_;
};

}  // namespace

// A new type needs an entry here as well as a branch in the set-up below. "time" and "lock" give 0
// but never ask, as they leave the handler earlier.
std::size_t ChannelCapacity(const std::string& type) {
  if (type == "data" || type == "logs" || type == "warning" || type == "message") return 2500;
  if (type == "tabledata") return 250;
  if (type == "systemvariable") return 50;
  return 0;
}

// What the callbacks need (context, type, project, query) is copied out of the request, because
// they run after this handler has returned.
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
    // The first frame goes out at once; the timer alone would make the client wait a whole
    // interval, 10 seconds by default.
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
  // "Bearer abc" becomes "abc". The prefix is matched with exact case and only at the start.
  if (token.rfind("Bearer ", 0) == 0) token.erase(0, 7);

  if (type == "lock") return receiveLock(session, ctx, project, token, query);

  // The close handler is installed before the set-up is submitted, so a connection that closes
  // while the set-up waits in the queue is already marked as ended.
  auto conn = std::make_shared<Conn>();
  session->OnClose([conn](const errors::OptErr&) { conn->End(); });
  session->Every(d_.Tick, [conn](web::WebSocketSession&) { conn->Tick(); });

  // The copied Deps keep the maps, gate and executor alive for a queued set-up, while the weak
  // session lets the connection go in the meantime.
  auto d = d_;
  std::weak_ptr<web::WebSocketSession> weak = session;
  auto setup = [d, weak, conn, ctx, type, project, token](const std::string& filter) {
    auto s = weak.lock();
    // Only an early exit that saves work; the deciding check is the one in Attach, made under the
    // lock.
    if (!s || conn->Ended()) return;
    rt::Viewer v;
    v.Ctx = ctx;
    v.Project = project;
    // A fresh key per connection keeps several connections of one project apart in the same map.
    v.Key = service::app::NewRandomUUID();
    logger::WithContext(ctx).Debugf("收到订阅消息:{requestId:%s subType:%s unsubscribe:false query:%s token: needLatestData:false}",
                                    v.Key, type, filter);
    const bool scope = type != "systemvariable";
    // Must come before the filter is compiled: Admit also completes the viewer, which the
    // compilers then use.
    if (auto refused = d.Gate->Admit(token, scope, v)) return Fail(s, refused->Name, refused->Message, ctx);
    rt::Compiled compiled;
    rt::ChannelMap* map = nullptr;
    // Each branch pairs a compiler with the map whose events its Pass can judge; the two must be
    // changed together.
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
    } else if (type == "warning") {
      compiled = rt::CompileWarning(filter, v);
      map = &d.Maps->Warn;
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
    // False means that nothing was sent (the event did not pass, or the session is gone) and next
    // is not called. True means a frame is under way and next follows once its write has ended,
    // which keeps one frame in flight at a time.
    auto sink = [weak, pass, ctx](const rt::Event& e, std::function<void()> next) -> bool {
      auto payload = pass(*e);
      if (!payload) return false;
      auto s = weak.lock();
      if (!s) return false;
      s->Send(Frame({{"code", json::Value(200)}, {"data", std::move(*payload)}}),
              [next = std::move(next), ctx](const errors::OptErr& err) {
                // next runs after a failed write too, otherwise the subscription would wait
                // forever for this frame.
                if (err) logger::WithContext(ctx).Debugf("发送Websocket数据消息失败,连接已断开:%s", err->Error());
                next();
              });
      return true;
    };
    auto sub = std::make_shared<rt::Subscription>(ChannelCapacity(type), d.Ex, std::move(sink));
    if (!conn->Attach(map, v.Project, v.Key, std::move(sub))) return;
  };

  // System variables take no filter, so their set-up starts at once even when "query" is empty.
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
    // Turned back into text because the set-up expects the same form as the URL's "query": the
    // message {"data":{"a":1}} gives the filter {"a":1}.
    auto text = json::MarshalValue((*parsed)["data"]);
    std::string filter = text ? *text : "null";
    if (auto r = ex->Submit([setup, filter] { setup(filter); }); !r)
      logger::WithContext(ctx).Warnf("%s", r.error().Error());
  });
}

namespace {

// A lock connection: messages that arrive before its set-up has ended wait
// for it, so the requests are handled in the order the client sent them.
// Recursive: a send from the connection's own thread may end the session
// at once, and its close handler takes the lock again.
struct LockConn {
  std::recursive_mutex mu;
  // ready: the set-up is done and messages are handled directly. ended: no request is handled any
  // more. opened: Open was called, so the close handler owes an End.
  bool ready = false, ended = false, opened = false;
  std::vector<std::string> early;
  std::string session;
};

}  // namespace

// The set-up runs on the executor while messages arrive on the session; both meet under conn->mu,
// which decides whether a message is queued, handled or dropped.
void Websocket::receiveLock(const std::shared_ptr<web::WebSocketSession>& session, const logger::Context& ctx,
                            std::string project, std::string token, std::string query) {
  if (!d_.Locks) return Fail(session, "query", "请求参数中订阅类型的值不正确", ctx);
  auto conn = std::make_shared<LockConn>();
  auto locks = d_.Locks;
  std::weak_ptr<web::WebSocketSession> weak = session;
  // Sends the error frame of a refused request; one that ends the session closes it.
  auto answer = [weak, ctx](const rt::LockOutcome& o) {
    auto s = weak.lock();
    if (!s || !o.Refused) return;
    // Only an outcome with End closes the connection; after any other refusal the client may send
    // its next request.
    if (o.End) return Fail(s, o.Refused->Name, o.Refused->Message, ctx);
    s->Send(Frame({{"code", json::Value(400)},
                   {"error", json::Value(o.Refused->Name)},
                   {"message", json::Value(o.Refused->Message)}}),
            [ctx](const errors::OptErr& err) {
              if (err) logger::WithContext(ctx).Warnf("发送Websocket错误消息失败:%s", err->Error());
            });
  };
  // Under conn->mu, once the session is open.
  auto handle = [locks, conn, answer, ctx](const std::string& text) {
    if (conn->ended) return;
    auto o = locks->Handle(conn->session, text, ctx);
    // Marked before the answer goes out, since sending it may close the session. Messages left in
    // the early queue are then skipped by the check above.
    if (o.End) conn->ended = true;
    answer(o);
  };
  session->OnClose([conn, locks, ctx](const errors::OptErr&) {
    std::lock_guard l(conn->mu);
    conn->ended = true;
    // Owed even if Open refused or a request ended the session earlier; a connection turned away
    // by the gate never opened and skips it.
    if (conn->opened) locks->End(conn->session, ctx);
  });

  auto gate = d_.Gate;
  auto setup = [gate, locks, conn, weak, ctx, project, token, answer, handle](const std::string& filter) {
    auto s = weak.lock();
    if (!s) return;
    rt::Viewer v;
    v.Ctx = ctx;
    v.Project = project;
    // Admission runs before the lock is taken, so arriving messages are not blocked by it. The
    // connection may end meanwhile, hence the check of ended below.
    if (auto refused = gate->Admit(token, false, v)) return Fail(s, refused->Name, refused->Message, ctx);
    std::lock_guard l(conn->mu);
    if (conn->ended) return;
    conn->session = service::app::NewRandomUUID();
    // Set before Open, because a send from within Open may already close the session, and the
    // close handler must then call End.
    conn->opened = true;
    rt::FrameSink sink = [weak, ctx](std::string frame) {
      auto s = weak.lock();
      if (!s) return;
      s->Send(std::move(frame), [ctx](const errors::OptErr& err) {
        if (err) logger::WithContext(ctx).Debugf("发送Websocket数据消息失败,连接已断开:%s", err->Error());
      });
    };
    auto o = locks->Open(conn->session, v.Project, v.UserID, filter, std::move(sink), ctx);
    if (o.End) conn->ended = true;
    answer(o);
    conn->ready = true;
    // Replayed under the same lock that sets ready, so a new message cannot overtake the queued
    // ones.
    for (const auto& text : conn->early) handle(text);
    conn->early.clear();
  };

  bool fromUrl = !query.empty();
  if (fromUrl) {
    if (auto r = d_.Ex->Submit([setup, query] { setup(query); }); !r)
      return Fail(session, "query", r.error().Error(), ctx);
  }
  auto ex = d_.Ex;
  // Starts as true when the URL carried the filter: then even the first message is a lock request.
  auto first = std::make_shared<std::atomic<bool>>(fromUrl);
  session->OnMessage([setup, conn, handle, first, ex, weak, ctx](web::WebSocketSession&, std::string_view msg, bool) {
    if (!first->exchange(true)) {
      // The filter is the "data" member of the first client message.
      auto parsed = json::Parse(msg);
      if (!parsed || !parsed->is_map_kind()) {
        std::string why = parsed ? "json: cannot unmarshal into the query message" : parsed.error().Error();
        std::string text = "解序列化发送过来的请求参数失败:" + why;
        logger::WithContext(ctx).Warnf("%s", text);
        if (auto s = weak.lock()) Fail(s, "query", text, ctx);
        return;
      }
      const json::Value* data = parsed->find("data");
      std::string filter = data ? json::MarshalValue(*data).value_or("null") : "null";
      if (auto r = ex->Submit([setup, filter] { setup(filter); }); !r)
        if (auto s = weak.lock()) Fail(s, "query", r.error().Error(), ctx);
      return;
    }
    std::lock_guard l(conn->mu);
    if (conn->ended) return;
    // Bounded: a client that floods its set-up loses the connection.
    if (!conn->ready) {
      // With 64 messages waiting, the next one ends the connection. ended is set first, so a
      // set-up still in the queue stops at its own check and opens nothing.
      if (conn->early.size() >= 64) {
        conn->ended = true;
        if (auto s = weak.lock()) Fail(s, "query", "获取发送过来的请求参数失败:too many requests before set-up", ctx);
        return;
      }
      conn->early.emplace_back(msg);
      return;
    }
    handle(std::string(msg));
  });
}

}  // namespace nb::internal::app::api
