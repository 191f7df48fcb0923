// Calendar schedules: the first run after the start, then whole periods.
#include "service/cron/calendar.h"

#include <gtest/gtest.h>

#include <ctime>

namespace nb::service::cron {
namespace {

TimePoint Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm c{};
  c.tm_year = y - 1900;
  c.tm_mon = mo - 1;
  c.tm_mday = d;
  c.tm_hour = h;
  c.tm_min = mi;
  c.tm_sec = s;
  c.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&c));
}

TEST(CalendarSchedules, RunsFollowTheFirstByWholePeriods) {
  const TimeOfDay three{3, 0, 0};
  // 2026-01-07 is a Wednesday
  const TimePoint start = Local(2026, 1, 7, 12);
  struct Case {
    const char* what;
    errors::Result<std::shared_ptr<const Schedule>> schedule;
    std::vector<TimePoint> runs;
  } cases[] = {
      {"every 3 days", EveryDays(3, three, start),
       {Local(2026, 1, 8, 3), Local(2026, 1, 11, 3), Local(2026, 1, 14, 3)}},
      {"every day, the time still ahead today", EveryDays(1, {13, 30, 5}, start),
       {Local(2026, 1, 7, 13, 30, 5), Local(2026, 1, 8, 13, 30, 5)}},
      {"every 2 weeks on Monday", EveryWeeks(2, 1, three, start),
       {Local(2026, 1, 12, 3), Local(2026, 1, 26, 3), Local(2026, 2, 9, 3)}},
      {"every week on Wednesday, the time gone today", EveryWeeks(1, 3, three, start),
       {Local(2026, 1, 14, 3), Local(2026, 1, 21, 3)}},
      {"every 2 months on the 28th", EveryMonths(2, 28, three, start),
       {Local(2026, 1, 28, 3), Local(2026, 3, 28, 3), Local(2026, 5, 28, 3)}},
      {"every 5 months on the 7th, the time gone", EveryMonths(5, 7, three, start),
       {Local(2026, 2, 7, 3), Local(2026, 7, 7, 3), Local(2026, 12, 7, 3), Local(2027, 5, 7, 3)}},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.schedule) << c.what << ": " << c.schedule.error().Error();
    TimePoint at = start;
    for (auto want : c.runs) {
      at = (*c.schedule)->Next(at);
      EXPECT_EQ(at, want) << c.what;
    }
    // asked from between two runs, the next one is still on the grid
    EXPECT_EQ((*c.schedule)->Next(c.runs[0] + std::chrono::hours(1)), c.runs[1]) << c.what;
    EXPECT_EQ((*c.schedule)->Next(c.runs[1] - std::chrono::seconds(1)), c.runs[1]) << c.what;
  }
}

TEST(CalendarSchedules, ATimeOfDayIsTwoDigitsEachInRange) {
  for (const char* bad : {"3:00:00", "24:00:00", "03:60:00", "03:00:60", "03:00", "03-00-00", "", "03:00:00 "})
    EXPECT_FALSE(ParseTimeOfDay(bad)) << bad;
  auto t = ParseTimeOfDay("23:05:09");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Hour * 3600 + t->Minute * 60 + t->Second, 23 * 3600 + 5 * 60 + 9);
  EXPECT_FALSE(EveryDays(0, *t, Local(2026, 1, 1)));
  EXPECT_FALSE(EveryWeeks(1, 7, *t, Local(2026, 1, 1)));
  EXPECT_FALSE(EveryMonths(1, 29, *t, Local(2026, 1, 1)));
}

}  // namespace
}  // namespace nb::service::cron
