// The civil calendar behind every time text: day numbers, leap years,
// weekdays, also before the epoch and before year 1.
#include "json/civil.h"

#include <gtest/gtest.h>

namespace nb::json {
namespace {

// The member types match the reference parameters of CivilFromDays, which writes straight into
// them.
struct Date {
  std::int64_t y;
  unsigned m, d;
};

TEST(Civil, KnownDaysAndWeekdays) {
  struct Case {
    Date date;
    std::int64_t days;
    int weekday;  // 0 = Sunday
  };
  // Year 0 exists here and comes before year 1. March 1 of year 0 is where the conversion's own
  // count starts, hence exactly -719468; January 1 of that year falls into the previous 400-year
  // era and takes the negative branch.
  const Case cases[] = {
      {{1970, 1, 1}, 0, 4},          {{1969, 12, 31}, -1, 3},        {{2000, 2, 29}, 11016, 2},
      {{2000, 3, 1}, 11017, 3},      {{1900, 3, 1}, -25508, 4},      {{1600, 2, 29}, -135081, 2},
      {{2024, 12, 31}, 20088, 2},    {{2262, 4, 11}, 106751, 5},     {{1, 1, 1}, -719162, 1},
      {{0, 3, 1}, -719468, 3},       {{0, 1, 1}, -719528, 6},        {{-1, 12, 31}, -719529, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DaysFromCivil<std::int64_t>(c.date.y, c.date.m, c.date.d), c.days) << c.date.y << "-" << c.date.m;
    // The same dates through a wider type, as the function is a template over the year's type.
    EXPECT_EQ(DaysFromCivil<__int128>(c.date.y, c.date.m, c.date.d), c.days) << c.date.y << "-" << c.date.m;
    Date back{};
    CivilFromDays(c.days, back.y, back.m, back.d);
    EXPECT_EQ(back.y, c.date.y);
    EXPECT_EQ(back.m, c.date.m);
    EXPECT_EQ(back.d, c.date.d);
    EXPECT_EQ(WeekdayOfDays(c.days), c.weekday) << c.days;
  }
}

TEST(Civil, LeapYearsAndMonthLengths) {
  for (std::int64_t y : {2024, 2000, 1600, 0, -4, -400}) {
    EXPECT_TRUE(IsLeapYear(y)) << y;
    EXPECT_EQ(DaysInMonth(y, 2), 29) << y;
  }
  // 1900 and 2100 divide by 100 but not by 400; the negative years show that the remainder tests
  // hold below zero.
  for (std::int64_t y : {2023, 1900, 2100, -1, -100, 1}) {
    EXPECT_FALSE(IsLeapYear(y)) << y;
    EXPECT_EQ(DaysInMonth(y, 2), 28) << y;
  }
  const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int m = 1; m <= 12; ++m) EXPECT_EQ(DaysInMonth(2023, m), lengths[m - 1]) << m;
}

// Every day from 401 BC to AD 2401 follows the one before it, and both
// directions agree.
TEST(Civil, ConsecutiveDaysRoundTrip) {
  const std::int64_t first = DaysFromCivil<std::int64_t>(-401, 1, 1);
  const std::int64_t last = DaysFromCivil<std::int64_t>(2401, 12, 31);
  Date prev{-402, 12, 31};
  // Only the start comes from the function; afterwards the weekday is stepped by hand. The fixed
  // dates above pin its absolute value.
  int weekday = WeekdayOfDays(first - 1);
  for (std::int64_t z = first; z <= last; ++z) {
    Date cur{};
    CivilFromDays(z, cur.y, cur.m, cur.d);
    Date want = prev;
    // The expected date is advanced by plain carrying: February 28, 2023 becomes day 29, which
    // exceeds 28, so it turns into March 1.
    if (++want.d > static_cast<unsigned>(DaysInMonth(want.y, static_cast<int>(want.m)))) {
      want.d = 1;
      if (++want.m > 12) want.m = 1, ++want.y;
    }
    // Stops at the first wrong day, as the loop covers about a million.
    ASSERT_TRUE(cur.y == want.y && cur.m == want.m && cur.d == want.d)
        << z << ": " << cur.y << "-" << cur.m << "-" << cur.d;
    ASSERT_EQ(DaysFromCivil<std::int64_t>(cur.y, cur.m, cur.d), z);
    weekday = (weekday + 1) % 7;
    ASSERT_EQ(WeekdayOfDays(z), weekday) << z;
    prev = cur;
  }
}

}  // namespace
}  // namespace nb::json
