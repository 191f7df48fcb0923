/*
 * Fixes the exact results of the number helpers: which JSON kinds count as numbers, how halves are
 * rounded, and what each display unit and policy makes of a run time. Many rows sit at an edge,
 * such as a half that binary cannot hold or a unit in the wrong case. Changes to the rounding
 * steps in number.cpp will show here first.
 */
#include "pkg/utils/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace nb::pkg::utils {
namespace {

// Only signed 32- and 64-bit integers, floats and number texts are accepted. The small and
// unsigned integers hold numbers too but are refused, and a Ref is not followed to the value it
// points to.
TEST(UtilsNumber, GetFloatNumberByKind) {
  struct Case {
    const char* name;
    json::Value v;
    bool ok;
    double value = 0;
    const char* error = "";
  } cases[] = {
      {"int32", json::Value(std::int32_t{-4}), true, -4},
      {"int64", json::Value(std::int64_t{1} << 50), true, 1125899906842624.0},
      {"float32", json::Value(0.5f), true, 0.5},
      {"float64", json::Value(2.25), true, 2.25},
      {"number text", json::Value::NumberText("7.25"), true, 7.25},
      {"number text that does not read", json::Value::NumberText("7.2.5"), false, 0, ""},
      {"absent", json::Value(), false, 0, "该字段不是数字"},
      {"int8", json::Value(std::int8_t{1}), false, 0, "该字段不是数字"},
      {"int16", json::Value(std::int16_t{1}), false, 0, "该字段不是数字"},
      {"uint32", json::Value(std::uint32_t{1}), false, 0, "该字段不是数字"},
      {"text", json::Value("5"), false, 0, "该字段不是数字"},
      {"bool", json::Value(true), false, 0, "该字段不是数字"},
      {"ref", json::Value::Ref(std::make_shared<json::Value>(1.0)), false, 0, "该字段不是数字"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GetFloatNumber(c.v);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      // Exact comparison is fine: each wanted value, including 2 to the power of 50, has an exact
      // double.
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(r.error().Error(), c.error);
    }
  }
}

// Blanks around the text are ignored, and a dot decides the kind: "42" becomes an integer, "4.0" a
// float although its value is whole. Exponents are not accepted.
TEST(UtilsNumber, FormatStringToNumberAsTheKit) {
  EXPECT_EQ(FormatStringToNumber(" 42 ")->kind(), json::Kind::Int64);
  EXPECT_EQ(*FormatStringToNumber(" 42 "), json::Value(std::int64_t{42}));
  EXPECT_EQ(FormatStringToNumber("4.0")->kind(), json::Kind::Float64);
  EXPECT_EQ(*FormatStringToNumber("4.0"), json::Value(4.0));
  EXPECT_FALSE(FormatStringToNumber("1e3").has_value());
  EXPECT_FALSE(FormatStringToNumber("abc.d").has_value());
}

TEST(UtilsNumber, Rounding) {
  struct Case {
    double in, three, four;
  } cases[] = {
      {2.0004, 2, 2.0004},
      {1.23456, 1.235, 1.2346},
      {-1.23456, -1.235, -1.2346},
      {0.0005, 0.001, 0.0005},  // 0.0005 lies just above the half in binary
      {1e20, 1e20, 1e20},
  };
  for (const auto& c : cases) {
    // Compared exactly, because the result is parsed from decimal text and so equals the literal.
    // RoundFloat divides at the end and gets EXPECT_DOUBLE_EQ further down.
    EXPECT_EQ(FormatFloatThreeDigit(c.in), c.three) << c.in;
    EXPECT_EQ(FormatFloatFourDigit(c.in), c.four) << c.in;
  }
  // In the 1.005 row the stored double lies just below the half, and times 100 it is still under
  // 100.5, so the result is 1 and not 1.01.
  struct Round {
    int digits;
    double in, want;
  } rounds[] = {
      {1, 0.25, 0.3},     // halfway goes away from zero
      {1, -0.25, -0.3},
      {0, 2.5, 3},
      {2, 1.2349, 1.24},  // first rounded at the third decimal to 1.235
      {2, 1.005, 1},
      {3, 5.0, 5},
  };
  for (const auto& r : rounds) EXPECT_DOUBLE_EQ(RoundFloat(r.digits, r.in), r.want) << r.digits << " " << r.in;
}

// Any policy other than the three named ones cuts, as the "other" and empty rows show. For example
// 100000 s are 1.15740... days, printed as "1.1574" and cut to 1.157.
TEST(UtilsNumber, RuntimeInTheDisplayUnit) {
  struct Case {
    const char* name;
    ShowSetting show;
    double v;
    double want;
  } cases[] = {
      {"hours, round to 2", {"h", 2, "round"}, 5400, 1.5},
      {"minutes, cut to 1", {"m", 1, ""}, 100, 1.6},
      {"minutes, cut to 1.9 decimals", {"m", 1.9, ""}, 100, 1.6},
      {"seconds, cut to 2", {"s", 2, "other"}, 3.14159, 3.14},
      {"seconds, cut to 0 after rounding", {"s", 0, ""}, 1.99, 2},
      {"seconds, ceil", {"s", 2, "ceil"}, 1.2, 2},
      {"minutes, floor", {"m", 0, "floor"}, 150, 2},
      {"days, round to 0", {"d", 0, "round"}, 1.5 * 86400, 2},
      {"days, cut to 3", {"d", 3, ""}, 100000, 1.157},
      {"unit of three characters", {"min", 1, "ceil"}, 100, 100},
      {"no unit", {"", 1, "ceil"}, 100.123, 100.123},
      {"unit in capitals", {"H", 1, "ceil"}, 7200, 7200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Units must match exactly: "min" and "H" return the input untouched, without even applying
    // "ceil".
    auto r = FormatRuntimeUnit(c.show, c.v);
    ASSERT_TRUE(r.has_value()) << r.error().Error();
    EXPECT_DOUBLE_EQ(*r, c.want);
  }
  // A value whose text does not read back (NaN) fails.
  EXPECT_FALSE(FormatRuntimeUnit({"s", 1, ""}, std::nan("")).has_value());
}

// The pattern covers the whole text, so a prefix, a trailing blank or a newline fails. "5ms" fails
// because the closing parenthesis must follow directly after one unit.
TEST(UtilsNumber, IsTimeGroup) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"time(5m)", true},  {"time(1mo)", true},  {"time(10s)", true}, {"time(2w)", true},
      {"time(3y)", true},  {"time(7n)", true},   {"time(1h)", true},  {"time(1d)", true},
      {"time(m)", false},  {"Time(5m)", false},  {"time(5)", false},  {"time(5ms)", false},
      {"time(5m) ", false}, {"xtime(5m)", false}, {"time(5m)\n", false}, {"time(-5m)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTimeGroup(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace nb::pkg::utils
