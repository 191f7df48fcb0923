// Server time: GET "/core/time" and its WebSocket.

#include "internal/app/api/a_time.h"
#include "internal/app/bll/b_time.h"
#include "internal/app/module/module.h"
#include "internal/app/router/router.h"

namespace nb::internal::app::module {

errors::Result<void> BuildTime(Deps& d, Offer& o) {
  if (!d.Clock) return errors::Err(errors::Errorf(kMsgMissing, "time", "Clock"));
  NB_ASSIGN_OR_RETURN(auto handler, api::Time::New({.TimeBll = std::make_shared<bll::Time>(d.Clock)}));
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("time");
    // the time is read from the clock: answered on the I/O thread
    g.GET("", service::web::NonBlocking(router::Bind(handler, &api::Time::GetTime)));
    g.GET("ws", router::Bind(handler, &api::Time::RealTime));
  });
  return {};
}

}  // namespace nb::internal::app::module
