// These suites run in the process's zone; the time-zone entries of the test
// list run them again under TZ=Asia/Shanghai and TZ=UTC.

#include "service/util/timex/timex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace nb::service::util::timex {
namespace {

// Expected clock fields, with no offset. Rows that stop at the seconds expect a nanosecond of 0.
struct Wall {
  std::int64_t year;
  int month, day, hour, minute, second;
  std::int32_t nanosecond = 0;
};

// Going through the local zone lets the same expectations hold under each zone the suites run in.
json::Time Local(const Wall& w) {
  return MakeTime(w.year, w.month, w.day, w.hour, w.minute, w.second, w.nanosecond, Zone::Local());
}

// Compares the fields shown in the time's own offset, not the instant, so a wrong offset can show
// up here as a wrong hour. The fraction is compared too, which makes a Wall without one also a
// check that it was cleared.
void ExpectWall(const json::Time& t, const Wall& w) {
  const Civil c = CivilOf(t);
  EXPECT_EQ(c.year, w.year);
  EXPECT_EQ(c.month, w.month);
  EXPECT_EQ(c.day, w.day);
  EXPECT_EQ(c.hour, w.hour);
  EXPECT_EQ(c.minute, w.minute);
  EXPECT_EQ(c.second, w.second);
  EXPECT_EQ(c.nanosecond, w.nanosecond);
}

// The offset the C library gives for the instant: an independent reading of
// the process's zone.
std::int32_t LibcOffset(std::int64_t unix_sec) {
  // The product must fit 64 bits, so unix_sec has to stay within about 9'223'372'036 either side
  // of 0.
  return json::Time::FromUnixNano(unix_sec * 1'000'000'000, true).offset_sec;
}

TEST(TimexZone, LocalZoneIsTheProcessZone) {
  const std::int64_t instants[] = {0, 1683356889, 1700000000, 1720000000};
  for (auto sec : instants) EXPECT_EQ(Zone::Local().OffsetAt(sec), LibcOffset(sec)) << sec;
  // The per-zone runs name the zone they set; make sure it took effect.
  if (const char* expect = std::getenv("NB_EXPECT_ZONE")) {
    const std::string zone = expect;
    // The name is checked first because the next comparison takes anything other than "UTC" to be
    // eight hours east.
    ASSERT_TRUE(zone == "Asia/Shanghai" || zone == "UTC") << zone;
    EXPECT_EQ(Zone::Local().OffsetAt(1683356889), zone == "UTC" ? 0 : 8 * 3600);
  }
  EXPECT_EQ(Zone::UTC().OffsetAt(1683356889), 0);
  EXPECT_EQ(Zone::UTC().Name(), "UTC");
}

TEST(TimexMakeTime, FieldsCarryIntoLargerUnits) {
  // The inputs are 64-bit numbers outside their usual ranges on purpose. Month 14 of 2023 is
  // February 2024, and its 31st day, counted from day 1 in a month of 29 days, is 2 March. Month 0
  // is December 2022, so month -11 is January 2022.
  struct Case {
    std::int64_t y, mo, d, h, mi, s;
    Wall want;
  } cases[] = {
      {2023, 13, 1, 0, 0, 0, {2024, 1, 1, 0, 0, 0}},       // month 13: January of the next year
      {2023, 0, 1, 0, 0, 0, {2022, 12, 1, 0, 0, 0}},       // month 0: December before
      {2023, 10, 32, 0, 0, 0, {2023, 11, 1, 0, 0, 0}},     // 32 October
      {2023, 4, 31, 0, 0, 0, {2023, 5, 1, 0, 0, 0}},       // 31 of a 30-day month
      {2023, 5, 6, -8, 0, 0, {2023, 5, 5, 16, 0, 0}},      // hour -8
      {2023, 5, 6, 10, -5, 0, {2023, 5, 6, 9, 55, 0}},     // minute -5 of 10:00
      {2023, 14, 31, 0, 0, 0, {2024, 3, 2, 0, 0, 0}},      // months first, then days from day 1
      {2024, 2, 29, 23, 59, 60, {2024, 3, 1, 0, 0, 0}},    // seconds carry through the leap day
      {2023, -11, 1, 0, 0, 0, {2022, 1, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // ExpectWall reports its own lines on failure, so the trace is what tells which row was being
    // checked.
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi);
    ExpectWall(MakeTime(c.y, c.mo, c.d, c.h, c.mi, c.s, 0, Zone::Local()), c.want);
  }
}

TEST(TimexMakeTime, BuildsTheWallTimeOfTheZone) {
  const json::Time local = MakeTime(2023, 5, 6, 7, 8, 9, 0, Zone::Local());
  const json::Time utc = MakeTime(2023, 5, 6, 7, 8, 9, 0, Zone::UTC());
  EXPECT_EQ(utc.UnixNano(), 1683356889LL * 1'000'000'000);
  EXPECT_EQ(utc.offset_sec, 0);
  // Subtracting the offset from the UTC reading gives the instant at which local clocks show
  // 07:08:09, and the C library must report the same offset there. East of UTC that instant comes
  // earlier, hence the subtraction in the next check too.
  EXPECT_EQ(local.offset_sec, LibcOffset(1683356889 - local.offset_sec));
  EXPECT_EQ(local.UnixNano(), utc.UnixNano() - std::int64_t{local.offset_sec} * 1'000'000'000);
}

TEST(TimexMakeTime, BeyondTheRangeOfATimeValueSaturates) {
  // Both years lie outside the 1678 to 2262 span of 64-bit nanoseconds, so the result must stick
  // to the nearer end instead of wrapping round.
  const json::Time far = MakeTime(9999999, 1, 1, 0, 0, 0, 0, Zone::UTC());
  EXPECT_EQ(far.UnixNano(), std::numeric_limits<std::int64_t>::max());
  const json::Time early = MakeTime(0, 1, 1, 0, 0, 0, 0, Zone::UTC());
  EXPECT_EQ(early.UnixNano(), std::numeric_limits<std::int64_t>::min());
}

TEST(TimexAddSeconds, StaysInsideTheRangeOfATimeValue) {
  // The base carries a fraction, so the row adding 0 shows it being cut. The largest addend
  // already overflows in the sum; the smallest one still fits there and is refused at the
  // conversion to nanoseconds. At the lower end, -10'923'372'037 leads to -9'223'372'037 seconds,
  // just past the limit.
  const json::Time now = json::Time::FromUnixNano(1'700'000'000'123'456'789);
  struct Case {
    std::int64_t seconds;
    std::optional<std::int64_t> unix;  // nullopt: refused
  } cases[] = {
      {86400, 1'700'086'400},
      {-1'700'000'000, 0},
      {0, 1'700'000'000},  // the fraction is dropped
      {7'523'372'036, 9'223'372'036},  // the last whole second a stored time holds
      {7'523'372'037, std::nullopt},
      {9'000'000'000, std::nullopt},
      {99'999'999'999, std::nullopt},
      {-10'923'372'037, std::nullopt},  // before 1678
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = AddSeconds(now, c.seconds);
    // Once presence agrees, a value in t means that c.unix holds one as well, so it can be
    // dereferenced below.
    ASSERT_EQ(t.has_value(), c.unix.has_value()) << c.seconds;
    if (t) {
      EXPECT_EQ(t->UnixNano(), *c.unix * 1'000'000'000) << c.seconds;
    }
  }
}

TEST(TimexCivil, WeekdayIsMondayOneToSundaySeven) {
  EXPECT_EQ(CivilOf(Local({2023, 5, 1, 12, 0, 0})).weekday, 1);  // Monday
  EXPECT_EQ(CivilOf(Local({2023, 5, 6, 12, 0, 0})).weekday, 6);
  EXPECT_EQ(CivilOf(Local({2023, 5, 7, 12, 0, 0})).weekday, 7);  // Sunday
  // This is day -1, where a plain remainder and a floored one could part; (-1 + 3) mod 7 + 1 gives
  // Wednesday.
  EXPECT_EQ(CivilOf(Local({1969, 12, 31, 23, 0, 0})).weekday, 3);
}

TEST(TimexCivil, FieldsAreReadInTheTimesOwnOffset) {
  json::Time t(1683356889LL * 1'000'000'000 + 5, -5 * 3600);  // 2023-05-06T07:08:09Z
  ExpectWall(t, {2023, 5, 6, 2, 8, 9, 5});
  // Only the view changes: 07:08:09 plus 20 hours is 03:08:09 on the next day, while the instant
  // stays put.
  t.offset_sec = 20 * 3600;
  ExpectWall(t, {2023, 5, 7, 3, 8, 9, 5});
}

TEST(TimexSpan, TextOfASpan) {
  // The rows cover units left out at the end, as in 3600, and in the middle, as in 86460, where no
  // hour is written between the day and the minute.
  struct Case {
    std::int64_t span;
    const char* want;
  } cases[] = {
      {0, ""},
      {59, "59秒"},
      {60, "1分"},
      {3600, "1小时"},
      {3725, "1小时2分5秒"},
      {86400, "1天"},
      {86460, "1天1分"},
      {86520, "1天2分"},
      {90061, "1天1小时1分1秒"},
      {3599, "59分59秒"},
      {7 * 86400 + 23 * 3600, "7天23小时"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFormatTimeSpanString(c.span), c.want) << c.span;
}

TEST(TimexClock, UTCViewKeepsTheInstant) {
  const json::Time t = Local({2023, 5, 6, 7, 8, 9, 120});
  const json::Time u = GetUTCTimeNow(t);
  EXPECT_EQ(u.UnixNano(), t.UnixNano());
  EXPECT_EQ(u.offset_sec, 0);
  // At offset 0 the text closes with "Z" instead of a numeric offset.
  EXPECT_EQ(u.RFC3339().back(), 'Z');
}

TEST(TimexClock, TimesRelativeToNow) {
  // Early on 1 March, small steps back cross both a day and a month: hour 2 - 5 = -3 is 21:00 on
  // 28 February, as 2023 is no leap year, and minute 30 - 40 = -10 is 01:50. The seconds and
  // nanoseconds set here must be gone from each result.
  const json::Time now = Local({2023, 3, 1, 2, 30, 45, 500});
  ExpectWall(GetLastServeralHoursFromZero(5, now), {2023, 2, 28, 21, 0, 0});
  ExpectWall(GetLastServeralHoursFromZero(0, now), {2023, 3, 1, 2, 0, 0});
  ExpectWall(GetLastServeralHoursFromZero(-3, now), {2023, 3, 1, 5, 0, 0});
  ExpectWall(GetLastServeralMinuteFromZero(40, now), {2023, 3, 1, 1, 50, 0});
  ExpectWall(GetUnixToOldTimeDay(1, now), {2023, 2, 28, 0, 0, 0});
  ExpectWall(GetUnixToOldTimeDay(0, now), {2023, 3, 1, 0, 0, 0});
  ExpectWall(GetUnixToNewTimeDay(31, now), {2023, 4, 1, 0, 0, 0});
  ExpectWall(GetUnixToOldYearTime(1, 3, now), {2021, 12, 1, 0, 0, 0});
  ExpectWall(GetUnixToOldYearTime(0, 0, now), {2023, 3, 1, 0, 0, 0});
}

TEST(TimexClock, NowIsViewedInTheLocalZone) {
  // The same instant viewed at another offset gives the local answer.
  json::Time now = Local({2023, 3, 1, 2, 30, 0});
  // In its own offset the time now reads 14:30. Taking the hour from that would give 09:00 on 1
  // March instead of 21:00 the day before.
  now.offset_sec += 12 * 3600;
  ExpectWall(GetLastServeralHoursFromZero(5, now), {2023, 2, 28, 21, 0, 0});
}

TEST(TimexClock, ReadsTheClock) {
  const json::Time before = json::Time::Now();
  const json::Time midnight = GetUnixToOldTimeDay(0);
  const json::Time after = json::Time::Now();
  const Civil c = CivilOf(midnight);
  EXPECT_EQ(c.hour, 0);
  EXPECT_EQ(c.minute, 0);
  EXPECT_LE(midnight.UnixNano(), after.UnixNano());
  // Local midnight lies at most one day back, and the extra hour allows for a day of 25 hours when
  // clocks are set back.
  EXPECT_GT(midnight.UnixNano(), before.UnixNano() - 86400LL * 1'000'000'000 - 3600LL * 1'000'000'000);
}

TEST(TimexFuture, StartOfTheUnit) {
  // From the 31st, a month step that kept the day would overshoot February. Hour 10 - 11 = -1 goes
  // to 23:00 the day before, and minute 20 - 25 = -5 to 09:55.
  const json::Time ref = Local({2023, 1, 31, 10, 20, 30, 900'000'000});
  struct Case {
    const char* name;
    json::Time got;
    Wall want;
  } cases[] = {
      {"month +1 from 31 January", GetFutureMonthTime(ref, 1), {2023, 2, 1, 0, 0, 0}},
      {"month -1", GetFutureMonthTime(ref, -1), {2022, 12, 1, 0, 0, 0}},
      {"month +12", GetFutureMonthTime(ref, 12), {2024, 1, 1, 0, 0, 0}},
      {"day 0", GetFutureDayTime(ref, 0), {2023, 1, 31, 0, 0, 0}},
      {"day +1", GetFutureDayTime(ref, 1), {2023, 2, 1, 0, 0, 0}},
      {"hour +14", GetFutureHourTime(ref, 14), {2023, 2, 1, 0, 0, 0}},
      {"hour -11", GetFutureHourTime(ref, -11), {2023, 1, 30, 23, 0, 0}},
      {"minute -25", GetFutureMinuteTime(ref, -25), {2023, 1, 31, 9, 55, 0}},
      {"year -1", GetFutureYearTime(ref, -1), {2022, 1, 1, 0, 0, 0}},
      {"year 0", GetFutureYearTime(ref, 0), {2023, 1, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectWall(c.got, c.want);
  }
  // Just before midnight, day 0 is the start of that same day.
  ExpectWall(GetFutureDayTime(Local({2023, 5, 6, 23, 59, 59, 900'000'000}), 0), {2023, 5, 6, 0, 0, 0});
}

TEST(TimexFuture, GivenClockTime) {
  // The month rows keep the day they are given: month 11 with day 31 runs on to 1 December, and
  // month 14 with day 31 to 2 March 2024. Month 13 of 2024 becomes January 2025.
  const json::Time ref = Local({2023, 10, 31, 10, 20, 30, 5});
  struct Case {
    const char* name;
    json::Time got;
    Wall want;
  } cases[] = {
      {"day +1 at 08:00", GetFutureDayTimeSpecific(ref, 1, 8, 0, 0), {2023, 11, 1, 8, 0, 0}},
      {"day 0 at hour -8", GetFutureDayTimeSpecific(ref, 0, -8, 0, 0), {2023, 10, 30, 16, 0, 0}},
      {"hour +1 at :30:00", GetFutureHourTimeSpecific(ref, 1, 30, 0), {2023, 10, 31, 11, 30, 0}},
      {"minute +1 at :05", GetFutureMinuteTimeSpecific(ref, 1, 5), {2023, 10, 31, 10, 21, 5}},
      {"month +1 day 31", GetFutureMonthTimeSpecific(ref, 1, 31, 6, 30, 0), {2023, 12, 1, 6, 30, 0}},
      {"month +4 day 31", GetFutureMonthTimeSpecific(ref, 4, 31, 6, 30, 0), {2024, 3, 2, 6, 30, 0}},
      {"year +1 month 13", GetFutureYearTimeSpecific(ref, 1, 13, 1, 0, 0, 0), {2025, 1, 1, 0, 0, 0}},
      {"year 0 5 March", GetFutureYearTimeSpecific(ref, 0, 3, 5, 1, 2, 3), {2023, 3, 5, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectWall(c.got, c.want);
  }
}

TEST(TimexFuture, ReferenceFieldsOfItsOwnOffsetBuildLocalTimes) {
  // 10:20:30 at UTC+05:00 gives a local result at 10:20:30, not the same
  // instant shifted.
  json::Time ref((1683356889LL - 7 * 3600 + 3 * 60 * 60) * 1'000'000'000, 5 * 3600);
  const Civil c = CivilOf(ref);
  const json::Time got = GetFutureDayTimeSpecific(ref, 1, c.hour, c.minute, c.second);
  // ExpectWall doesn't carry fields, so c.day + 1 works here because the 6th is not the end of a
  // month.
  ExpectWall(got, {c.year, c.month, c.day + 1, c.hour, c.minute, c.second});
  // The result has to carry the local zone's offset at its own instant, not the five hours of the
  // reference.
  EXPECT_EQ(got.offset_sec, Zone::Local().OffsetAt(got.UnixNano() / 1'000'000'000));
}

}  // namespace
}  // namespace nb::service::util::timex
