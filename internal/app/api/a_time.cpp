#include "internal/app/api/a_time.h"

#include <string>

#include "service/web/reply/reply.h"
#include "service/web/websocket.h"

namespace nb::internal::app::api {

namespace reply = service::web::reply;

void Time::GetTime(service::web::Context& c) {
  auto t = TimeBll->GetTime();
  if (!t) return reply::ResError(c, t.error());
  reply::ResJSON(c, 200, *t);
}

void Time::RealTime(service::web::Context& c) {
  auto conn = service::web::Upgrade(c);
  if (!conn) return reply::ResError(c, conn.error(), 400);
  auto& ws = **conn;
  for (;;) {
    auto t = TimeBll->GetTime();
    auto sent = ws.WriteText(std::to_string(t ? *t : 0));
    if (!sent) {
      // The socket owns the connection now: this only reaches the log.
      reply::ResError(c, errors::Errorf("发送时间数据错误,%s", sent.error().Error()));
      break;
    }
    if (!ws.Sleep(interval)) break;
  }
  ws.Close();
}

}  // namespace nb::internal::app::api
