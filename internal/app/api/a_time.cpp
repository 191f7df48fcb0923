#include "internal/app/api/a_time.h"

#include <string>

#include "logger/logger.h"
#include "service/web/reply/reply.h"
#include "service/web/websocket.h"

namespace nb::internal::app::api {

namespace reply = service::web::reply;
namespace web = service::web;

void Time::GetTime(web::Context& c) {
  auto t = TimeBll->GetTime();
  if (!t) return reply::ResError(c, t.error());
  reply::ResJSON(c, 200, *t);
}

void Time::RealTime(web::Context& c) {
  auto session = web::Upgrade(c);
  if (!session) return reply::ResError(c, session.error(), 400);
  auto send = [time = TimeBll, log = c.ctx](web::WebSocketSession& s) {
    auto t = time->GetTime();
    s.Send(std::to_string(t ? *t : 0), [&s, log](const errors::OptErr& err) {
      if (!err) return;
      // The socket owns the connection now: this only reaches the log.
      logger::WithContext(log).Error(errors::Errorf("发送时间数据错误,%s", err->Error()).Error());
      s.Close();
    });
  };
  send(**session);
  (*session)->Every(interval, send);
}

}  // namespace nb::internal::app::api
