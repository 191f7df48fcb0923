#include "service/cron/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace nb::service::cron {
namespace {

using namespace std::chrono_literals;

// Each test runs in a process of its own, so setting the zone here stays local to it.
void UseZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// "YYYY-MM-DD hh:mm:ss" read as UTC.
TimePoint Utc(const std::string& text, std::chrono::milliseconds extra = 0ms) {
  std::tm tm{};
  EXPECT_NE(::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << text;
  return Clock::from_time_t(::timegm(&tm)) + extra;
}

std::string Show(TimePoint t) {
  if (t == TimePoint{}) return "none";
  std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

TEST(CronParse, AcceptsSixFieldsAndDescriptors) {
  const char* ok[] = {
      "0 0 0 * * ?",
      "0/1 * * * * ?",
      "@every 7200s",
      "@every 1m30s",
      "@every 1.5h",
      "@yearly",
      "@annually",
      "@monthly",
      "@weekly",
      "@daily",
      "@midnight",
      "@hourly",
      "*/15 5-10 1,2,23 1-31/2 JAN-dec MON-FRI",
      "  0   30  9  ?  *  sun  ",
      "59 59 23 31 12 6",
      "0 0 0 ? * 0,6",
  };
  for (const char* spec : ok) {
    auto s = Parse(spec);
    EXPECT_TRUE(s.has_value()) << spec << ": " << (s ? "" : s.error().Error());
  }
}

TEST(CronParse, RefusesBadExpressions) {
  const char* bad[] = {
      "0 0 * * *",      // five fields: the seconds field is required
      "",               // empty
      "0 0 0 * * * *",  // seven
      "60 * * * * *",   // second out of range
      "* 60 * * * *",   // minute
      "* * 24 * * *",   // hour
      "* * * 0 * *",    // day of month starts at 1
      "* * * 32 * *",
      "* * * * 13 *",
      "* * * * * 7",    // weekdays are 0-6
      "5-1 * * * * *",  // range backwards
      "*/0 * * * * *",  // zero step
      "1/x * * * * *",
      "a * * * * *",
      "-1 * * * * *",
      "1-2-3 * * * * *",
      "*-5 * * * * *",
      "1/2/3 * * * * *",
      "* * * * FOO *",
      "@every",
      "@every 5",        // no unit
      "@every abc",
      "@every -1s",
      "@every 0",
      "@every 1s 2s",
      "@fortnightly",
      "@daily 1",
  };
  for (const char* spec : bad) EXPECT_FALSE(Parse(spec).has_value()) << '"' << spec << '"';
}

TEST(CronParse, Durations) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"7200s", 7200s}, {"1m30s", 90s}, {"1.5h", 90min}, {"250ms", 250ms},  {"2h45m", 165min},
      {"0", 0s},        {"-3s", -3s},   {"1us", 1us},    {"5\xc2\xb5s", 5us}, {"10ns", 10ns},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
  const std::string huge = std::string(400, '9') + "s";  // beyond a double: refused, not thrown
  for (const std::string bad : {"", "s", "5", "1x", "1..2s", "+", "--1s", huge.c_str()}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << '"' << bad << '"';
  }
}

struct NextCase {
  const char* spec;
  const char* after;  // UTC
  const char* want;   // UTC, or "none"
};

void CheckNext(const NextCase& c, std::chrono::milliseconds extra = 0ms) {
  auto s = Parse(c.spec);
  ASSERT_TRUE(s.has_value()) << c.spec;
  EXPECT_EQ(Show((*s)->Next(Utc(c.after, extra))), c.want) << c.spec << " after " << c.after;
}

TEST(CronNext, SixFieldExpressionsInLocalTime) {
  UseZone("Asia/Shanghai");  // UTC+8, no daylight saving
  const NextCase cases[] = {
      // Local midnight is 16:00 UTC, not 00:00 UTC.
      {"0 0 0 * * ?", "2026-03-10 12:00:00", "2026-03-10 16:00:00"},
      {"0 0 0 * * ?", "2026-03-10 16:00:00", "2026-03-11 16:00:00"},  // strictly after
      {"@daily", "2026-03-10 17:00:00", "2026-03-11 16:00:00"},
      {"0/1 * * * * ?", "2026-03-10 12:00:00", "2026-03-10 12:00:01"},
      {"0/20 * * * * ?", "2026-03-10 12:00:41", "2026-03-10 12:01:00"},
      {"30 59 23 31 12 ?", "2026-03-10 12:00:00", "2026-12-31 15:59:30"},
      // Weekdays only: Friday 10:00 local -> Monday 09:30 local.
      {"0 30 9 ? * MON-FRI", "2026-03-13 02:00:00", "2026-03-16 01:30:00"},
      // Day of month with "?" weekday: only the 1st.
      {"0 0 0 1 * ?", "2026-03-02 00:00:00", "2026-03-31 16:00:00"},
      // Both day fields restricted: either matches (Wednesday 1 April before Monday 6 April).
      {"0 0 0 1 * MON", "2026-03-29 16:00:00", "2026-03-31 16:00:00"},
      {"0 0 0 1 * MON", "2026-03-31 16:00:00", "2026-04-05 16:00:00"},
      {"@weekly", "2026-03-10 12:00:00", "2026-03-14 16:00:00"},  // Sunday 15 March local
      {"@hourly", "2026-03-10 12:00:00", "2026-03-10 13:00:00"},
      {"@monthly", "2026-03-10 12:00:00", "2026-03-31 16:00:00"},
      {"@yearly", "2026-03-10 12:00:00", "2026-12-31 16:00:00"},
      {"0 0 0 29 2 ?", "2026-03-10 12:00:00", "2028-02-28 16:00:00"},
      {"0 0 0 30 2 ?", "2026-03-10 12:00:00", "none"},
      {"0 15,45 8-9 * * ?", "2026-03-10 00:50:00", "2026-03-10 01:15:00"},
  };
  for (const auto& c : cases) CheckNext(c);
}

TEST(CronNext, ClockChangesInLocalZone) {
  UseZone("America/New_York");
  const NextCase cases[] = {
      // 2026-03-08 02:30 does not exist locally (clocks jump 02:00 -> 03:00):
      // the run moves to the first instant after the gap's wall time.
      {"0 30 2 * * ?", "2026-03-08 05:00:00", "2026-03-08 07:30:00"},
      {"0 0 0 * * ?", "2026-03-08 05:00:00", "2026-03-09 04:00:00"},  // midnight EDT, the day after
      {"0 0 0 * * ?", "2026-03-07 04:00:00", "2026-03-07 05:00:00"},  // midnight EST
  };
  for (const auto& c : cases) CheckNext(c);
}

TEST(CronNext, EveryCountsFromTheGivenTime) {
  UseZone("Asia/Shanghai");
  // The sub-second part is dropped, so runs fall on whole seconds.
  CheckNext({"@every 7200s", "2026-03-10 12:34:56", "2026-03-10 14:34:56"}, 750ms);
  CheckNext({"@every 1m30s", "2026-03-10 12:34:56", "2026-03-10 12:36:26"});
  CheckNext({"@every 500ms", "2026-03-10 12:34:56", "2026-03-10 12:34:57"});  // at least one second
}

}  // namespace
}  // namespace nb::service::cron
