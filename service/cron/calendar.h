#pragma once
// Calendar schedules counted from the moment they are made: every n days,
// every n weeks on a weekday, every n months on a day, each at a local time
// of day. The first run is the first such time after the start; later runs
// follow it by whole periods, so "every 2 weeks on Monday" skips the
// Monday between.

#include <memory>
#include <string_view>

#include "errors/errors.h"
#include "service/cron/schedule.h"

namespace nb::service::cron {

// A time of day read from "hh:mm:ss" (two digits each, 00-23, 00-59, 00-59).
struct TimeOfDay {
  int Hour = 0, Minute = 0, Second = 0;
};
errors::Result<TimeOfDay> ParseTimeOfDay(std::string_view hms);

// n >= 1; weekday 0 (Sunday) to 6; day of month 1 to 28.
errors::Result<std::shared_ptr<const Schedule>> EveryDays(int n, TimeOfDay at, TimePoint start);
errors::Result<std::shared_ptr<const Schedule>> EveryWeeks(int n, int weekday, TimeOfDay at, TimePoint start);
errors::Result<std::shared_ptr<const Schedule>> EveryMonths(int n, int day, TimeOfDay at, TimePoint start);

}  // namespace nb::service::cron
