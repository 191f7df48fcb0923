/*
 * Gives the server time once as a JSON reply or repeatedly over an upgraded WebSocket, with the
 * business object as its clock.
 */
#include "internal/app/api/a_time.h"

#include <string>

#include "internal/app/module/require.h"
#include "logger/logger.h"
#include "service/web/reply/reply.h"
#include "service/web/websocket.h"

namespace nb::internal::app::api {

errors::Result<std::shared_ptr<Time>> Time::New(Deps d) {
  NB_TRY(module::Check("api::Time", {module::Required("TimeBll", d.TimeBll)}));
  return std::shared_ptr<Time>(new Time(std::move(d)));
}

namespace reply = service::web::reply;
namespace web = service::web;

void Time::GetTime(web::Context& c) {
  auto t = d_.TimeBll->GetTime();
  if (!t) return reply::ResError(c, t.error());
  reply::ResJSON(c, 200, *t);
}

void Time::RealTime(web::Context& c) {
  auto session = web::Upgrade(c);
  if (!session) return reply::ResError(c, session.error(), 400);
  // Holds its own copies of the clock pointer and the context, because it runs again on the timer
  // after this handler has returned.
  auto send = [time = d_.TimeBll, log = c.ctx](web::WebSocketSession& s) {
    auto t = time->GetTime();
    // A failed reading is sent as 0 and does not end the session; a failed send closes it.
    s.Send(std::to_string(t ? *t : 0), [&s, log](const errors::OptErr& err) {
      if (!err) return;
      // The socket owns the connection now: this only reaches the log.
      logger::WithContext(log).Error(errors::Errorf("发送时间数据错误,%s", err->Error()).Error());
      s.Close();
    });
  };
  send(**session);
  (*session)->Every(d_.Interval, send);
}

}  // namespace nb::internal::app::api
