/*
 * Runs tables of texts through the three ways a text becomes a time: a brace pattern derived from
 * a sample, a text read with such a pattern, and a text read with no pattern at all. In the
 * pattern tests FormatTimeFormat or the table supplies the pattern, ConvertStringToTime applies it
 * in a given Zone, and ExpectWall splits the result into calendar fields. Instants and offsets are
 * compared separately, because one wall time is a different instant in another zone. Expected
 * local offsets are looked up at run time, so no particular machine zone is assumed.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "service/util/timex/timex.h"

namespace nb::service::util::timex {
namespace {

// Expected calendar fields with no zone attached. The rows fill it by position, so the member
// order matters; nanosecond comes last with a default so that rows without a fraction can omit it.
struct Wall {
  std::int64_t year;
  int month, day, hour, minute, second;
  std::int32_t nanosecond = 0;
};

// The zero padding matters: year 100 becomes "0100-01-01 00:00:00", 19 characters, and
// FormatTimeFormat picks its pattern by length. Nanoseconds are not written.
std::string fmt_wall(const Wall& w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(w.year), w.month, w.day,
                w.hour, w.minute, w.second);
  return buf;
}

// Uses EXPECT rather than ASSERT so that one wrong field does not hide the others.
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

// Each row is checked twice: the derived pattern must equal the expected one, and that same
// pattern must then read the sample it came from.
TEST(TimexLayout, PatternOfASampleReadsTheSample) {
  struct Case {
    const char* sample;
    const char* pattern;
    Wall wall;
  } cases[] = {
      {"2023", "{YYYY}", {2023, 1, 1, 0, 0, 0}},
      {"2023-05", "{YYYY}-{MM}", {2023, 5, 1, 0, 0, 0}},
      {"2023-05-06", "{YYYY}-{MM}-{DD}", {2023, 5, 6, 0, 0, 0}},
      {"2023-05-06 07:08:09", "{YYYY}-{MM}-{DD} {H}:{mm}:{ss}", {2023, 5, 6, 7, 8, 9}},
      {"2023-05-06 7:08:09", "{YYYY}-{MM}-{DD} {H}:{mm}:{ss}", {2023, 5, 6, 7, 8, 9}},
      {"2023-05-06T07:08:09", "{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}", {2023, 5, 6, 7, 8, 9}},
      {"2023-05-06T07:08:09Z", "{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}Z", {2023, 5, 6, 7, 8, 9}},
      {"2023-05-06T07:08:09.5Z", "{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}{.1}Z", {2023, 5, 6, 7, 8, 9, 500'000'000}},
      {"2023-05-06T07:08:09.123456789Z", "{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}{.9}Z",
       {2023, 5, 6, 7, 8, 9, 123'456'789}},
      {"2023-05-06T07:08:09+08:00", "{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}+08:00", {2023, 5, 6, 7, 8, 9}},
      {"2023-05-06 07:08:09+01:00", "{YYYY}-{MM}-{DD} {H}:{mm}:{ss}+01:00", {2023, 5, 6, 7, 8, 9}},
      {"2023-05-06T07:08:09.123+08:00", "{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}{.3}+08:00",
       {2023, 5, 6, 7, 8, 9, 123'000'000}},
      {"2023-05-06T07:08:09-07:00", "{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}-07:00", {2023, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    const std::string pattern = FormatTimeFormat(c.sample);
    EXPECT_EQ(pattern, c.pattern);
    auto t = ConvertStringToTime(pattern, c.sample, Zone::Local());
    // Stops the whole test, since the next line dereferences the result and a failed one holds no
    // time.
    ASSERT_TRUE(t.has_value()) << t.error().Error();
    ExpectWall(*t, c.wall);
    // Read as the wall time of the local zone, whatever offset the text shows.
    EXPECT_EQ(t->offset_sec, Zone::Local().OffsetAt(t->Unix()));
  }
}

// The length alone selects the base pattern: four bytes give a year and ten give a date, even when
// the bytes are not digits.
TEST(TimexLayout, LengthTestsComeFirst) {
  EXPECT_EQ(FormatTimeFormat("T12Z"), "{YYYY}");
  EXPECT_EQ(FormatTimeFormat("abcdefghij"), "{YYYY}-{MM}-{DD}");
  // Lengths with no suffix rule keep the base.
  EXPECT_EQ(FormatTimeFormat("2023-05-06 07:08:09+0100"), "{YYYY}-{MM}-{DD} {H}:{mm}:{ss}");
  // At 21 bytes the text ends in Z but has no digit after the dot, so neither a fraction field nor
  // the Z is added to the base.
  EXPECT_EQ(FormatTimeFormat("2023-05-06T07:08:09.Z"), "{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}");
}

TEST(TimexLayout, ZoneInTheTextIsLiteral) {
  // The "Z" is matched as a letter: the time is 07:08:09 of the zone the
  // caller names, not of UTC.
  const std::string text = "2023-05-06T07:08:09Z";
  auto local = ConvertStringToTime(FormatTimeFormat(text), text, Zone::Local());
  auto utc = ConvertStringToTime(FormatTimeFormat(text), text, Zone::UTC());
  ASSERT_TRUE(local && utc);
  // 1683356889 is 2023-05-06T07:08:09 in UTC, so here the letter and the zone happen to agree.
  EXPECT_EQ(utc->UnixNano(), 1683356889LL * 1'000'000'000);
  EXPECT_EQ(utc->offset_sec, 0);
  const std::int64_t offset = json::Time::FromUnixNano(utc->UnixNano(), true).offset_sec;
  // A zone ahead of UTC reaches 07:08:09 earlier, hence the minus: at +08:00 the local instant
  // lies 28800 seconds before the UTC one.
  EXPECT_EQ(local->UnixNano(), utc->UnixNano() - offset * 1'000'000'000);
}

// Covers what single fields accept. Two-digit years turn at 69: "69" is 1969 and "68" is 2068.
// With {.12} twelve digits are read but nine are kept, cut and not rounded, so ...789999 ends in
// 789.
TEST(TimexLayout, FieldRules) {
  struct Case {
    const char* pattern;
    const char* text;
    Wall wall;
  } cases[] = {
      {"{YY}-{MM}", "69-01", {1969, 1, 1, 0, 0, 0}},
      {"{YY}-{MM}", "68-01", {2068, 1, 1, 0, 0, 0}},
      {"{YYYY}/{M}/{D}", "2023/5/16", {2023, 5, 16, 0, 0, 0}},
      {"{YYYY}/{M}/{D}", "2023/12/06", {2023, 12, 6, 0, 0, 0}},
      {"{YYYY}-{MM}-{DD} {H}:{m}:{s}", "2023-05-06 8:5:3", {2023, 5, 6, 8, 5, 3}},
      // A blank matches a run of blanks, and nothing at the end of the text.
      {"{YYYY}-{MM}-{DD} {H}:{mm}", "2023-05-06   7:08", {2023, 5, 6, 7, 8, 0}},
      {"{YYYY}/{M}/{D} ", "2023/5/6", {2023, 5, 6, 0, 0, 0}},
      // A fraction after the seconds is read without a fraction field.
      {"{YYYY}-{MM}-{DD} {H}:{mm}:{ss}", "2023-05-06 07:08:09.25", {2023, 5, 6, 7, 8, 9, 250'000'000}},
      {"{YYYY}-{MM}-{DD} {H}:{mm}:{ss}Z", "2023-05-06 07:08:09,5Z", {2023, 5, 6, 7, 8, 9, 500'000'000}},
      {"{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}{.2}", "2023-05-06T07:08:09,25", {2023, 5, 6, 7, 8, 9, 250'000'000}},
      {"{YYYY}-{MM}-{DD}", "2024-02-29", {2024, 2, 29, 0, 0, 0}},
      {"{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}{.12}", "2023-05-06T07:08:09.123456789999",
       {2023, 5, 6, 7, 8, 9, 123'456'789}},
  };
  for (const auto& c : cases) {
    // Patterns repeat between rows, so the trace names the text as well.
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    auto t = ConvertStringToTime(c.pattern, c.text, Zone::Local());
    ASSERT_TRUE(t.has_value()) << t.error().Error();
    ExpectWall(*t, c.wall);
  }
}

// The third column only labels a failed expectation; it is not compared with the error message.
TEST(TimexLayout, ReadingFailures) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* why;
  } cases[] = {
      {"{YYYY}-{MM}-{DD}", "2023-5-06", "missing digit"},
      {"{YYYY}", "202", "short year"},
      {"{YYYY}", "20234", "surplus digit"},
      {"{YYYY}-{MM}-{DD}", "2023-05-06x", "text left over"},
      {"{YYYY}-{MM}-{DD}", "2023-13-01", "month out of range"},
      {"{YYYY}-{MM}-{DD}", "2023-00-01", "month 0"},
      {"{YYYY}-{MM}-{DD}", "2023-02-29", "day beyond the month"},
      {"{YYYY}-{MM}-{DD}", "2023-04-31", "day 31 of April"},
      {"{YYYY}-{MM}-{DD} {H}:{mm}", "2023-05-06 24:00", "hour out of range"},
      {"{YYYY}-{MM}-{DD} {H}:{mm}", "2023-05-06 23:60", "minute out of range"},
      {"{YYYY}-{MM}-{DD} {H}:{mm}:{ss}", "2023-05-06 23:59:60", "second out of range"},
      {"{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}Z", "2023-05-06T07:08:09+08:00", "literal differs"},
      {"{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}{.3}Z", "2023-05-06T07:08:09.12Z", "fraction too short"},
      {"{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}{.3}Z", "2023-05-06T07:08:09.1234Z", "fraction too long"},
      {"{YYYY}-{MM}-{DD}T{H}:{mm}:{ss}{.3}Z", "2023-05-06T07:08:09Z", "fraction missing"},
      {"{YYYY}-{MM}-{DD} {H}:{mm}", "2023-05-06", "text ended early"},
      {"{YYYY}-{MM}-{DD} {H}", "2023-05-06x7", "blank against another character"},
  };
  for (const auto& c : cases) {
    auto t = ConvertStringToTime(c.pattern, c.text, Zone::Local());
    EXPECT_FALSE(t.has_value()) << c.why << ": " << c.text;
    // A plain check instead of an ASSERT lets the remaining rows run, and error() is read only
    // when there is an error.
    if (!t) {
      EXPECT_NE(t.error().Error().find(c.text), std::string::npos) << t.error().Error();
    }
  }
}

// The years lie on both sides of the nanosecond range, and 1600-02-29 also needs the rule that
// centuries divisible by 400 are leap years.
TEST(TimexLayout, EveryYearOfFourDigitsReads) {
  // past the years 1678 to 2261 of 64-bit nanoseconds: the whole calendar
  for (const Wall& w : {Wall{1, 1, 1, 0, 0, 0}, Wall{100, 1, 1, 0, 0, 0}, Wall{1600, 2, 29, 23, 59, 59},
                        Wall{1677, 1, 1, 0, 0, 0}, Wall{2263, 1, 1, 0, 0, 0}, Wall{2999, 1, 2, 0, 0, 0},
                        Wall{9999, 12, 31, 23, 59, 59}}) {
    const std::string text = fmt_wall(w);
    SCOPED_TRACE(text);
    for (const Zone& zone : {Zone::Local(), Zone::UTC()}) {
      auto t = ConvertStringToTime(FormatTimeFormat(text), text, zone);
      ASSERT_TRUE(t.has_value()) << t.error().Error();
      ExpectWall(*t, w);
      // The offset is looked up by seconds because most of these instants do not fit in 64-bit
      // nanoseconds.
      EXPECT_EQ(t->offset_sec, zone.OffsetAt(t->Unix()));
    }
  }
  // a pattern without a year reads the year 0
  auto t = ConvertStringToTime("{H}:{mm}", "07:08", Zone::UTC());
  ASSERT_TRUE(t.has_value()) << t.error().Error();
  // The other absent fields fall back to January 1 and second 0.
  ExpectWall(*t, {0, 1, 1, 7, 8, 0});
}

// The counterpart of ZoneInTheTextIsLiteral: here an offset in the text moves the instant, so
// 20:00+08:00 and 07:00-05:00 are both noon UTC.
TEST(TimexLayout, ATimeTextNamesTheInstantOfItsOwnZone) {
  const std::int64_t noonZ = 1706788800;  // 2024-02-01T12:00:00Z
  // Taken once at noon UTC and reused for the rows without a zone, including the one at midnight,
  // 43200 seconds earlier.
  const std::int64_t localOffset = Zone::Local().OffsetAt(noonZ);
  struct Case {
    const char* text;
    std::int64_t unix;
    std::int32_t nanos = 0;
  } cases[] = {
      {"2024-02-01T12:00:00Z", noonZ},
      {"2024-02-01T12:00:00.25Z", noonZ, 250'000'000},
      {"2024-02-01T20:00:00+08:00", noonZ},
      {"2024-02-01 07:00:00-05:00", noonZ},
      {"2024-02-01T20:00:00.123+08:00", noonZ, 123'000'000},
      // no zone: the wall time of the zone asked for
      {"2024-02-01 12:00:00", noonZ - localOffset},
      {"2024-02-01", noonZ - 12 * 3600 - localOffset},
      {"2999-01-02T00:00:00Z", 32472230400},
      {"0100-01-01T00:00:00Z", -59011459200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ReadTimeText(c.text, Zone::Local());
    ASSERT_TRUE(t.has_value()) << t.error().Error();
    EXPECT_EQ(t->Unix(), c.unix);
    EXPECT_EQ(t->nsec, c.nanos);
    // The zone in the text fixes the instant but is not kept in the result.
    EXPECT_EQ(t->offset_sec, Zone::Local().OffsetAt(c.unix)) << "viewed in the zone asked for";
  }
  // An impossible month, an impossible day, a five-digit year and a word all yield the same
  // message around the original text.
  for (const char* bad : {"2024-13-01", "2024-02-30T12:00:00Z", "99999-01-01", "yesterday"}) {
    auto t = ReadTimeText(bad, Zone::Local());
    ASSERT_FALSE(t.has_value()) << bad;
    EXPECT_EQ(t.error().Error(), std::string("时间[") + bad + "]格式错误");
  }
}

}  // namespace
}  // namespace nb::service::util::timex
