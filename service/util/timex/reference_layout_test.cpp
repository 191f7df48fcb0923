// Reference-moment layouts: what each element reads and writes.

#include "service/util/timex/reference_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nb::service::util::timex {
namespace {

TEST(ParseLayout, ReadsTheReferenceElements) {
  Zone utc = Zone::UTC();
  struct Case {
    const char* layout;
    const char* text;
    const char* want;  // RFC 3339 or "" for a failure
  };
  // Rows with a zone element in the layout keep the offset of the text; the others take UTC. A
  // fraction after the seconds is read even where the layout has none, as in "09.5-02:00", whereas
  // ".000" asks for three digits and so refuses ".1".
  const Case cases[] = {
      {"2006-01-02 15:04:05", "2024-03-09 07:08:09", "2024-03-09T07:08:09Z"},
      {"2006/1/2 3:04PM", "2024/3/9 7:08PM", "2024-03-09T19:08:00Z"},
      {"02 Jan 06 15:04 -0700", "09 Mar 24 07:08 +0130", "2024-03-09T07:08:00+01:30"},
      {"Monday, January _2 2006", "Saturday, March  9 2024", "2024-03-09T00:00:00Z"},
      {"2006-01-02T15:04:05.000Z07:00", "2024-03-09T07:08:09.120Z", "2024-03-09T07:08:09.12Z"},
      {"2006-01-02T15:04:05Z07:00", "2024-03-09T07:08:09.5-02:00", "2024-03-09T07:08:09.5-02:00"},
      {"15:04:05", "23:59:58", "1970-01-01T23:59:58Z"},
      {"2006年01月02日", "2024年03月09日", "2024-03-09T00:00:00Z"},
      {"2006-01-02", "2024-02-30", ""},     // no such day
      {"2006-01-02", "2024-3-09", ""},      // fixed-width month
      {"15:04:05", "24:00:00", ""},         // hour out of range
      {"2006-01-02", "2024-03-09 x", ""},   // text left over
      {"2006-01-02 15:04", "2024-03-09", ""},  // text ends early
      {"2006-01-02T15:04:05.000", "2024-03-09T07:08:09.1", ""},  // three digits asked
  };
  for (const auto& c : cases) {
    auto t = ParseLayout(c.layout, c.text, utc);
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(t) << c.layout << " / " << c.text << " gave " << (t ? t->RFC3339Nano() : "");
      continue;
    }
    // Stops the test before a failed result is dereferenced. The comparison that follows covers
    // instant and offset together, and its text drops trailing zeros, so ".120" is expected as
    // ".12".
    ASSERT_TRUE(t) << c.layout << " / " << c.text << ": " << t.error().Error();
    EXPECT_EQ(t->RFC3339Nano(), c.want) << c.layout;
  }
}

TEST(ParseLayout, WithoutZoneReadsTheWallTimeOfTheZone) {
  auto local = Zone::Local();
  auto t = ParseLayout("2006-01-02 15:04", "2024-07-01 12:30", local);
  ASSERT_TRUE(t);
  // The expected value is built in the same zone, so the test holds whatever zone the process runs
  // in.
  EXPECT_EQ(*t, MakeTime(2024, 7, 1, 12, 30, 0, 0, local));
}

TEST(FormatLayout, WritesWhatParseLayoutReads) {
  Zone utc = Zone::UTC();
  // The texts must come back character for character. "_2" pads the 9 with a space, ".000" keeps
  // the zero of ".120" while ".999" writes just ".5", and midnight has to be written as 12 am, not
  // 0.
  for (auto [layout, text] : std::vector<std::pair<const char*, const char*>>{
           {"2006/01/02", "2024/03/04"},
           {"2006-01-02 15:04:05", "2024-03-09 07:08:09"},
           {"2006/1/2 3:04PM", "2024/3/9 7:08PM"},
           {"02 Jan 06 15:04 -0700", "09 Mar 24 07:08 +0130"},
           {"Monday, January _2 2006", "Saturday, March  9 2024"},
           {"2006-01-02T15:04:05.000Z07:00", "2024-03-09T07:08:09.120Z"},
           {"2006-01-02T15:04:05.999-07:00", "2024-03-09T07:08:09.5-02:00"},
           {"3:04:05 pm", "12:00:00 am"},
           {"2006年01月02日", "2024年03月09日"}}) {
    auto t = ParseLayout(layout, text, utc);
    ASSERT_TRUE(t) << layout << ": " << t.error().Error();
    EXPECT_EQ(FormatLayout(layout, *t), text) << layout;
  }
}

}  // namespace
}  // namespace nb::service::util::timex
