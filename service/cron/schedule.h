#pragma once
// Job schedules: six-field expressions with a leading seconds field
// ("0 0 0 * * ?"), the named descriptors ("@daily", ...) and "@every <duration>".
// Expressions are matched against the local time of the process.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "errors/errors.h"

namespace nb::service::cron {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after `after`; TimePoint{} when there is
  // none within five years (e.g. "0 0 0 30 2 *").
  virtual TimePoint Next(TimePoint after) const = 0;
};

// Parses a schedule. Five-field expressions are refused: the seconds field is required.
errors::Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec);

// Parses a duration such as "7200s", "1m30s", "1.5h" or "250ms"
// (units ns, us, µs, ms, s, m, h; an optional sign; "0" alone).
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace nb::service::cron
