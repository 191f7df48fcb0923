#pragma once
// Server time over HTTP and over a WebSocket.

#include <chrono>
#include <memory>

#include "errors/errors.h"
#include "internal/app/bll/b_time.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Time {
 public:
  struct Deps {
    std::shared_ptr<bll::Time> TimeBll;
    std::chrono::milliseconds Interval{10000};  // between two messages of a session
  };
  // Refuses without TimeBll.
  static errors::Result<std::shared_ptr<Time>> New(Deps d);

  // GET /core/time: the milliseconds as a bare JSON number.
  void GetTime(service::web::Context& c);
  // GET /core/time/ws: a session that gets the milliseconds as a text
  // message at once and then every interval, until a send fails or it ends.
  void RealTime(service::web::Context& c);

 private:
  explicit Time(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
