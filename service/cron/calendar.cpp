#include "service/cron/calendar.h"

#include <ctime>

#include "json/civil.h"

namespace nb::service::cron {

namespace {

struct LocalDate {
  std::int64_t y;
  unsigned m, d;
  std::int64_t Days() const { return json::DaysFromCivil<std::int64_t>(y, m, d); }
};

LocalDate DateOf(TimePoint t) {
  std::time_t s = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm lt{};
  localtime_r(&s, &lt);
  return {lt.tm_year + 1900, static_cast<unsigned>(lt.tm_mon + 1), static_cast<unsigned>(lt.tm_mday)};
}

// The instant the local clock shows `at` on the day; a skipped wall time
// moves forward with the clock change.
TimePoint At(std::int64_t days, TimeOfDay at) {
  std::int64_t y;
  unsigned m, d;
  json::CivilFromDays(days, y, m, d);
  std::tm c{};
  c.tm_year = static_cast<int>(y - 1900);
  c.tm_mon = static_cast<int>(m) - 1;
  c.tm_mday = static_cast<int>(d);
  c.tm_hour = at.Hour;
  c.tm_min = at.Minute;
  c.tm_sec = at.Second;
  c.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&c));
}

std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return a <= 0 ? 0 : (a + b - 1) / b; }

// Runs on day first + k * period (k >= 0) at a time of day.
class DaySteps final : public Schedule {
 public:
  DaySteps(std::int64_t first, std::int64_t period, TimeOfDay at) : first_(first), period_(period), at_(at) {}
  TimePoint Next(TimePoint after) const override {
    std::int64_t day = first_ + CeilDiv(DateOf(after).Days() - first_, period_) * period_;
    for (;;) {
      auto t = At(day, at_);
      if (t > after) return t;
      day += period_;
    }
  }

 private:
  std::int64_t first_, period_;
  TimeOfDay at_;
};

// Runs on a day of month first + k * period (months counted from year 0).
class MonthSteps final : public Schedule {
 public:
  MonthSteps(std::int64_t first, std::int64_t period, int day, TimeOfDay at)
      : first_(first), period_(period), day_(day), at_(at) {}
  TimePoint Next(TimePoint after) const override {
    auto d = DateOf(after);
    std::int64_t month = first_ + CeilDiv(d.y * 12 + d.m - 1 - first_, period_) * period_;
    for (;;) {
      auto t = at(month);
      if (t > after) return t;
      month += period_;
    }
  }
  TimePoint at(std::int64_t month) const {
    LocalDate d{month / 12, static_cast<unsigned>(month % 12 + 1), static_cast<unsigned>(day_)};
    return At(d.Days(), at_);
  }

 private:
  std::int64_t first_, period_;
  int day_;
  TimeOfDay at_;
};

errors::Result<void> CheckCount(int n) {
  if (n < 1) return errors::Err(errors::Errorf("the interval must be at least 1, not %d", n));
  return {};
}

}  // namespace

errors::Result<TimeOfDay> ParseTimeOfDay(std::string_view hms) {
  auto two = [&](std::size_t at, int max) -> int {
    if (at + 2 > hms.size()) return -1;
    char a = hms[at], b = hms[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    int v = (a - '0') * 10 + (b - '0');
    return v <= max ? v : -1;
  };
  TimeOfDay t{two(0, 23), two(3, 59), two(6, 59)};
  if (hms.size() != 8 || hms[2] != ':' || hms[5] != ':' || t.Hour < 0 || t.Minute < 0 || t.Second < 0)
    return errors::Err(errors::Errorf("time format error: %q is not hh:mm:ss", hms));
  return t;
}

errors::Result<std::shared_ptr<const Schedule>> EveryDays(int n, TimeOfDay at, TimePoint start) {
  NB_TRY(CheckCount(n));
  std::int64_t first = DateOf(start).Days();
  if (At(first, at) <= start) ++first;
  return std::shared_ptr<const Schedule>(std::make_shared<DaySteps>(first, n, at));
}

errors::Result<std::shared_ptr<const Schedule>> EveryWeeks(int n, int weekday, TimeOfDay at, TimePoint start) {
  NB_TRY(CheckCount(n));
  if (weekday < 0 || weekday > 6) return errors::Err(errors::Errorf("weekday %d out of range", weekday));
  std::int64_t first = DateOf(start).Days();
  while (json::WeekdayOfDays(first) != weekday || At(first, at) <= start) ++first;
  return std::shared_ptr<const Schedule>(std::make_shared<DaySteps>(first, std::int64_t{7} * n, at));
}

errors::Result<std::shared_ptr<const Schedule>> EveryMonths(int n, int day, TimeOfDay at, TimePoint start) {
  NB_TRY(CheckCount(n));
  if (day < 1 || day > 28) return errors::Err(errors::Errorf("day of month %d out of range", day));
  auto d = DateOf(start);
  auto s = std::make_shared<MonthSteps>(0, 1, day, at);
  std::int64_t first = d.y * 12 + d.m - 1;
  if (s->at(first) <= start) ++first;
  return std::shared_ptr<const Schedule>(std::make_shared<MonthSteps>(first, n, day, at));
}

}  // namespace nb::service::cron
