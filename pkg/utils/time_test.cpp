// These suites run in the process's zone; the time-zone entries of the test
// list run them again under TZ=Asia/Shanghai and TZ=UTC.

#include "pkg/utils/time.h"

#include <gtest/gtest.h>

#include <memory>

namespace nb::pkg::utils {
namespace {

namespace timex = service::util::timex;

// Calendar fields without a zone; Local and Utc supply one. The nanosecond defaults to 0, so an
// expected Wall that leaves it out demands that the fraction is gone.
struct Wall {
  std::int64_t year;
  int month, day, hour, minute, second;
  std::int32_t nanosecond = 0;
};

json::Time Local(const Wall& w) {
  return timex::MakeTime(w.year, w.month, w.day, w.hour, w.minute, w.second, w.nanosecond, timex::Zone::Local());
}
json::Time Utc(const Wall& w) {
  return timex::MakeTime(w.year, w.month, w.day, w.hour, w.minute, w.second, w.nanosecond, timex::Zone::UTC());
}

// Reads t in its own offset and compares field by field, so a failure names the wrong field. It
// does not notice a wrong offset; tests that care check offset_sec or the instant themselves.
void ExpectWall(const json::Time& t, const Wall& w) {
  const auto c = timex::CivilOf(t);
  EXPECT_EQ(c.year, w.year);
  EXPECT_EQ(c.month, w.month);
  EXPECT_EQ(c.day, w.day);
  EXPECT_EQ(c.hour, w.hour);
  EXPECT_EQ(c.minute, w.minute);
  EXPECT_EQ(c.second, w.second);
  EXPECT_EQ(c.nanosecond, w.nanosecond);
}

TEST(UtilsTimeFuture, KeepsTheClockTime) {
  // The 0.9 seconds are there to be dropped: each expected Wall below has a zero fraction.
  const json::Time jan31 = Local({2023, 1, 31, 10, 20, 30, 900'000'000});
  // The cases cross a limit where they can: 14 hours after 10:20 on 31 January is 00:20 on 1
  // February, and 25 minutes before it is 09:55. The last case shifts by 0 days, so only the
  // fraction may change.
  struct Case {
    const char* name;
    json::Time got;
    Wall want;
  } cases[] = {
      {"31 January + 1 month", GetFutureMonthTime(jan31, 1), {2023, 3, 3, 10, 20, 30}},
      {"31 January 2024 + 1 month", GetFutureMonthTime(Local({2024, 1, 31, 10, 20, 30}), 1), {2024, 3, 2, 10, 20, 30}},
      {"month -2", GetFutureMonthTime(jan31, -2), {2022, 12, 1, 10, 20, 30}},
      {"day +1", GetFutureDayTime(jan31, 1), {2023, 2, 1, 10, 20, 30}},
      {"hour +14", GetFutureHourTime(jan31, 14), {2023, 2, 1, 0, 20, 30}},
      {"minute -25", GetFutureMinuteTime(jan31, -25), {2023, 1, 31, 9, 55, 30}},
      {"29 February + 1 year", GetFutureYearTime(Local({2024, 2, 29, 8, 0, 0}), 1), {2025, 3, 1, 8, 0, 0}},
      {"day 0 at 23:59:59.9", GetFutureDayTime(Local({2023, 5, 6, 23, 59, 59, 900'000'000}), 0),
       {2023, 5, 6, 23, 59, 59}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure, which would otherwise point only into ExpectWall.
    SCOPED_TRACE(c.name);
    ExpectWall(c.got, c.want);
  }
}

// Both namespaces have functions of these names. The unqualified calls reach the ones in utils,
// which keep the clock time, while the timex ones go to the start of the unit.
TEST(UtilsTimeFuture, DiffersFromTheKitsStartOfUnit) {
  const json::Time jan31 = Local({2023, 1, 31, 10, 20, 30});
  ExpectWall(GetFutureMonthTime(jan31, 1), {2023, 3, 3, 10, 20, 30});
  ExpectWall(timex::GetFutureMonthTime(jan31, 1), {2023, 2, 1, 0, 0, 0});
  const json::Time late = Local({2023, 5, 6, 23, 59, 59, 900'000'000});
  ExpectWall(GetFutureDayTime(late, 0), {2023, 5, 6, 23, 59, 59});
  // Even a shift of 0 shows the difference: the kit's version falls back to midnight of the same
  // day.
  ExpectWall(timex::GetFutureDayTime(late, 0), {2023, 5, 6, 0, 0, 0});
}

TEST(UtilsTimeFuture, ReferenceInAnotherOffsetKeepsItsClockFields) {
  json::Time ref = Utc({2023, 5, 6, 22, 15, 0});
  // Setting the offset leaves the instant as it is and changes only the fields read from it.
  ref.offset_sec = -3 * 3600;  // 19:15 at UTC-03:00
  const json::Time got = GetFutureHourTime(ref, 1);
  // 19:15 plus an hour is 20:15 on the local clock, not an hour after the reference's instant
  // unless the local offset is also -3 hours.
  ExpectWall(got, {2023, 5, 6, 20, 15, 0});
  // The offset is looked up for the result's own instant, so the check holds in whatever zone the
  // suite runs.
  EXPECT_EQ(got.offset_sec, timex::Zone::Local().OffsetAt(got.Unix()));
}

TEST(UtilsTimeFuture, AnchoredAtMidnightOfUTCPlus8) {
  struct Case {
    const char* name;
    json::Time got;
    // 16:00 UTC is midnight of the next day at UTC+8, which is why the expected dates are the last
    // day of the month or year before. The first and last day of May must give the same anchor.
    Wall want_utc;
  } cases[] = {
      {"1 May, month 0", GetFutureMonthTimeUTC(Local({2023, 5, 1, 0, 30, 0}), 0), {2023, 4, 30, 16, 0, 0}},
      {"31 May, month 0", GetFutureMonthTimeUTC(Local({2023, 5, 31, 23, 59, 0}), 0), {2023, 4, 30, 16, 0, 0}},
      {"May, month +1", GetFutureMonthTimeUTC(Local({2023, 5, 15, 12, 0, 0}), 1), {2023, 5, 31, 16, 0, 0}},
      {"January, month -1", GetFutureMonthTimeUTC(Local({2023, 1, 15, 12, 0, 0}), -1), {2022, 11, 30, 16, 0, 0}},
      {"year +1", GetFutureYearTimeUTC(Local({2023, 5, 15, 12, 0, 0}), 1), {2023, 12, 31, 16, 0, 0}},
      {"year 0", GetFutureYearTimeUTC(Local({2023, 5, 15, 12, 0, 0}), 0), {2022, 12, 31, 16, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A zero offset shows that the result is viewed in UTC; the instant is compared separately
    // below.
    EXPECT_EQ(c.got.offset_sec, 0);
    ExpectWall(c.got, c.want_utc);
    EXPECT_EQ(c.got.UnixNano(), Utc(c.want_utc).UnixNano());
  }
}

TEST(UtilsTimeDay, IsSameDay) {
  // 2023-05-06T00:30+08:00 is 2023-05-05T16:30Z: one instant, two days.
  json::Time east = Utc({2023, 5, 5, 16, 30, 0});
  // The same instant now reads as 00:30 on 6 May.
  east.offset_sec = 8 * 3600;
  const json::Time west = Utc({2023, 5, 5, 16, 30, 0});
  json::Time east_late = Utc({2023, 5, 6, 15, 59, 0});
  east_late.offset_sec = 8 * 3600;  // 23:59 of the 6th at +08:00
  EXPECT_FALSE(IsSameDay(east, west));
  // Almost a full day apart, yet both read as 6 May in their own offset.
  EXPECT_TRUE(IsSameDay(east, east_late));
  EXPECT_TRUE(IsSameDay(west, Utc({2023, 5, 5, 0, 0, 0})));
  // Only 40 minutes apart, but midnight lies between them.
  EXPECT_FALSE(IsSameDay(Local({2023, 5, 6, 23, 30, 0}), Local({2023, 5, 7, 0, 10, 0})));
  // The day number agrees in this pair and the next, but the month or the year differs, so all
  // three fields must count.
  EXPECT_FALSE(IsSameDay(Local({2023, 5, 6, 12, 0, 0}), Local({2023, 6, 6, 12, 0, 0})));
  EXPECT_FALSE(IsSameDay(Local({2023, 5, 6, 12, 0, 0}), Local({2024, 5, 6, 12, 0, 0})));
}

TEST(UtilsTimeDay, InfluxOffset) {
  // For an interval of 86400 the result is the seconds since midnight UTC: 1683356889 leaves
  // 25689, which is 07:08:09. The last pair would overflow if it were divided.
  struct Case {
    std::int64_t start, interval, want;
  } cases[] = {{-7, 5, -2}, {7, 5, 2}, {10, 5, 0}, {7, -5, 2}, {-7, -5, -2}, {1683356889, 86400, 25689}, {7, 0, 0},
               {std::numeric_limits<std::int64_t>::min(), -1, 0}};
  for (const auto& c : cases) EXPECT_EQ(GetInfluxOffset(c.start, c.interval), c.want) << c.start << " " << c.interval;
}

json::Value Setting(json::Map m) { return json::Value::Document(std::move(m)); }

TEST(UtilsTimeSchedule, NextAndFirstBoundary) {
  // The 5 nanoseconds must not reach any boundary.
  const json::Time start = Local({2023, 5, 6, 10, 20, 30, 5});  // a Saturday
  // One setting serves every type, since each reads only the members it needs. The members are
  // stored as doubles, integers of two widths and number text to show that each form is accepted.
  // The day 5.9 counts as 5.
  const json::Value setting = Setting({
      {"week", json::Value(3.0)},
      {"month", json::Value(2.0)},
      {"day", json::Value(5.9)},  // truncated toward zero
      {"hour", json::Value(std::int32_t{6})},
      {"minute", json::Value::NumberText("30")},
      {"second", json::Value(std::int64_t{15})},
  });
  // For "week", next is 6 May plus 7 days, whatever the set weekday; first goes from Saturday (6)
  // to Wednesday (3), three days back. Both results of "first" for "month" and "year" lie before
  // start, on day 5 of the month in question.
  struct Case {
    const char* type;
    Wall next;
    Wall first;
  } cases[] = {
      {"minute", {2023, 5, 6, 10, 21, 15}, {2023, 5, 6, 10, 20, 15}},
      {"hour", {2023, 5, 6, 11, 30, 15}, {2023, 5, 6, 10, 30, 15}},
      {"day", {2023, 5, 7, 6, 30, 15}, {2023, 5, 6, 6, 30, 15}},
      {"week", {2023, 5, 13, 6, 30, 15}, {2023, 5, 3, 6, 30, 15}},  // Wednesday of that week
      {"month", {2023, 6, 5, 6, 30, 15}, {2023, 5, 5, 6, 30, 15}},
      {"year", {2024, 2, 5, 6, 30, 15}, {2023, 2, 5, 6, 30, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto next = GetSpecificTime(c.type, setting, start);
    auto first = GetSpecificStartTime(c.type, setting, start);
    // Stops the test before an empty result would be dereferenced, and prints the error text.
    ASSERT_TRUE(next.has_value()) << next.error().Error();
    ASSERT_TRUE(first.has_value()) << first.error().Error();
    ExpectWall(*next, c.next);
    ExpectWall(*first, c.first);
  }
}

TEST(UtilsTimeSchedule, WeekStartsFromTheSettingsWeekday) {
  const json::Value monday_8am = Setting({{"week", json::Value(1.0)},
                                          {"hour", json::Value(8.0)},
                                          {"minute", json::Value(0.0)},
                                          {"second", json::Value(0.0)}});
  // Sunday must count as the last day of its week: 1 - 7 moves six days back to 1 May. Were it day
  // 0, the result would be 8 May.
  auto from_sunday = GetSpecificStartTime("week", monday_8am, Local({2023, 5, 7, 15, 0, 0}));
  // On the set weekday itself the shift is 0, and the boundary at 08:00 lies before the start at
  // 15:00.
  auto from_monday = GetSpecificStartTime("week", monday_8am, Local({2023, 5, 1, 15, 0, 0}));
  ASSERT_TRUE(from_sunday && from_monday);
  ExpectWall(*from_sunday, {2023, 5, 1, 8, 0, 0});
  ExpectWall(*from_monday, {2023, 5, 1, 8, 0, 0});
  // The weekday is the start's own, in its own offset: Sunday 23:00 at +08:00
  // is Sunday even when the local zone says Sunday afternoon or Monday.
  json::Time sunday_east = Utc({2023, 5, 7, 15, 0, 0});
  sunday_east.offset_sec = 8 * 3600;
  ExpectWall(GetSpecificStartTime("week", monday_8am, sunday_east).value(), {2023, 5, 1, 8, 0, 0});
}

TEST(UtilsTimeSchedule, MembersThatAreNotNumbers) {
  const json::Time start = Local({2023, 5, 6, 10, 20, 30});
  // Text such as "5" is not converted, and a 16-bit integer is refused although 32-bit and 64-bit
  // ones pass. Members are read in order and the first failure ends the reading, so "month"
  // reports its unreadable day and not the missing hour; that error has an empty text.
  struct Case {
    const char* type;
    json::Value setting;
    const char* error;
  } cases[] = {
      {"day", Setting({{"minute", json::Value(0.0)}, {"second", json::Value(0.0)}}), "该字段不是数字"},
      {"minute", Setting({{"second", json::Value(std::int16_t{5})}}), "该字段不是数字"},
      {"hour", Setting({{"minute", json::Value("5")}, {"second", json::Value(0.0)}}), "该字段不是数字"},
      {"month", Setting({{"day", json::Value::NumberText("x")}}), ""},
      {"year", Setting({}), "该字段不是数字"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto next = GetSpecificTime(c.type, c.setting, start);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().Error(), c.error);
    // The start boundary must fail with the same text as the next one.
    auto first = GetSpecificStartTime(c.type, c.setting, start);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().Error(), c.error);
  }
  // The week's start also needs "week"; the next week boundary does not.
  const json::Value no_week = Setting({{"hour", json::Value(8.0)}, {"minute", json::Value(0.0)},
                                       {"second", json::Value(0.0)}});
  // Only the clock members are read for the next week, so this setting is enough.
  EXPECT_TRUE(GetSpecificTime("week", no_week, start).has_value());
  EXPECT_FALSE(GetSpecificStartTime("week", no_week, start).has_value());
}

TEST(UtilsTimeSchedule, OtherTypesGiveTheStart) {
  const json::Time start = Local({2023, 5, 6, 10, 20, 30, 7});
  // "Day" is here because type names are matched with case. The empty map and the default Value
  // show that the setting is left unread for these types.
  for (const char* type : {"", "quarter", "Day"}) {
    auto next = GetSpecificTime(type, Setting({}), start);
    auto first = GetSpecificStartTime(type, json::Value(), start);
    ASSERT_TRUE(next && first);
    // Comparing nanoseconds proves that start comes back untouched, with its 7 nanoseconds.
    EXPECT_EQ(next->UnixNano(), start.UnixNano());
    EXPECT_EQ(first->UnixNano(), start.UnixNano());
  }
}

TEST(UtilsTimeLayout, SlashPatterns) {
  // reads tells whether the kit can read the sample with the derived pattern, and wall is checked
  // only if it can. In the sample with "+08:00" the offset's colon splits the time into four
  // parts, so the time adds nothing and only the copied offset follows the date.
  struct Case {
    const char* sample;
    const char* pattern;
    bool reads;
    Wall wall = {0, 1, 1, 0, 0, 0};
  } cases[] = {
      {"2023/05/06", "{YYYY}/{MM}/{DD}", true, {2023, 5, 6, 0, 0, 0}},
      {"2023/5/6", "{YYYY}/{M}/{D} ", true, {2023, 5, 6, 0, 0, 0}},
      {"2023/5/6 7:08:09", "{YYYY}/{M}/{D} {H}:{mm}:{ss}", true, {2023, 5, 6, 7, 8, 9}},
      {"2023/5/6 8:05:03", "{YYYY}/{M}/{D} {H}:{mm}:{ss}", true, {2023, 5, 6, 8, 5, 3}},
      {"2023/5/6 8:5", "{YYYY}/{M}/{D} {H}:{m}", true, {2023, 5, 6, 8, 5, 0}},
      {"2023/5/6 18", "{YYYY}/{M}/{D} {H}", true, {2023, 5, 6, 18, 0, 0}},
      {"5/6/23", "{M}/{D}/{YY} ", true, {2023, 5, 6, 0, 0, 0}},
      {"12/31/2023", "{YYYY}/{MM}/{DD}", false},  // length 10 takes the fixed pattern
      {"5/6/2023", "{M}/{D}/{YYYY} ", true, {2023, 5, 6, 0, 0, 0}},
      {"2023/5", "{YYYY}/{M} ", true, {2023, 5, 1, 0, 0, 0}},
      {"2023", "{YYYY} ", true, {2023, 1, 1, 0, 0, 0}},
      {"23", "{YY} ", true, {2023, 1, 1, 0, 0, 0}},
      {"2023/05/06T07:08:09", "{YYYY}/{MM}/{DD}T{H}:{mm}:{ss}", true, {2023, 5, 6, 7, 8, 9}},
      {"2023/05/06T07:08:09Z", "{YYYY}/{MM}/{DD}T{H}:{mm}:{ss}Z", true, {2023, 5, 6, 7, 8, 9}},
      {"2023/05/06T07:08:09.25Z", "{YYYY}/{MM}/{DD}T{H}:{mm}:{ss}{.2}Z", true, {2023, 5, 6, 7, 8, 9, 250'000'000}},
      {"2023/05/06 07:08:09+08:00", "{YYYY}/{MM}/{DD} +08:00", false},
      {"2023/5/6 1234567890123456", "{YYYY}/{M}/{D} ", false},  // no ":": no suffix
      {"2023/5/6 7:08 extra", " ", false},
      {"2023/123/16", "{YYYY}//{DD} ", false},  // a part of no listed length adds nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    const std::string pattern = FormatTimeFormatSlash(c.sample);
    EXPECT_EQ(pattern, c.pattern);
    // Feeding the pattern back to the reader checks it in use; the patterns with a trailing blank
    // must still read samples that have none.
    auto t = timex::ConvertStringToTime(pattern, c.sample, timex::Zone::Local());
    EXPECT_EQ(t.has_value(), c.reads);
    if (t && c.reads) ExpectWall(*t, c.wall);
  }
}

TEST(UtilsTimeLayout, HyphenPatterns) {
  // The long sample has 25 characters, so the six from position 19 are copied as if they were an
  // offset: "123456". The same text with slashes gets no suffix, as it holds no ":".
  struct Case {
    const char* sample;
    const char* pattern;
  } cases[] = {
      {"2023-05-06", "{YYYY}-{MM}-{DD}"},
      {"2023-5-6", "{YYYY}-{M}-{D} "},
      {"2023-5-6 7:08:09", "{YYYY}-{M}-{D} {H}:{mm}:{ss}"},
      {"5-6-23", "{M}-{D}-{YY} "},
      {"2023-05-06T07:08:09", "{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}"},
      {"2023-05-06T07:08:09Z", "{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}Z"},
      // The hyphen form appends the offset suffix without looking for ":".
      {"2023-5-6 1234567890123456", "{YYYY}-{M}-{D} 123456"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimeFormatMDY(c.sample), c.pattern) << c.sample;
  // One hyphen sample is also read back, to show that the pattern yields the right time and not
  // just the expected text.
  auto t = timex::ConvertStringToTime(FormatTimeFormatMDY("2023-5-6 7:08:09"), "2023-5-6 7:08:09",
                                      timex::Zone::Local());
  ASSERT_TRUE(t.has_value());
  ExpectWall(*t, {2023, 5, 6, 7, 8, 9});
}

}  // namespace
}  // namespace nb::pkg::utils
