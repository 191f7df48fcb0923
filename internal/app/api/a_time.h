#pragma once
// Server time over HTTP and over a WebSocket.

#include <chrono>
#include <memory>

#include "internal/app/bll/b_time.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Time {
 public:
  Time(std::shared_ptr<service::pkg::auth::Auther> auth, std::shared_ptr<bll::Time> time)
      : Auth(std::move(auth)), TimeBll(std::move(time)) {}

  // GET /core/time: the milliseconds as a bare JSON number.
  void GetTime(service::web::Context& c);
  // GET /core/time/ws: a session that gets the milliseconds as a text
  // message at once and then every interval, until a send fails or it ends.
  void RealTime(service::web::Context& c);

  std::shared_ptr<service::pkg::auth::Auther> Auth;  // not used by these handlers
  std::shared_ptr<bll::Time> TimeBll;
  std::chrono::milliseconds interval{10000};
};

}  // namespace nb::internal::app::api
