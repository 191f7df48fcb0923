/*
 * Pins down the identifier checks, the password strength count and the JSON object comparison of
 * check.h with tables of inputs and wanted results. Each table row is printed on failure, by name
 * or by input, so one bad case does not hide the others unless an ASSERT stops the loop. Besides
 * plain wrong input, the rows cover empty text, broken UTF-8 and values that have no JSON form.
 */
#include "pkg/utils/check.h"

#include <gtest/gtest.h>

#include <cmath>

#include "json/json.h"

namespace nb::pkg::utils {
namespace {

using json::Value;

// True means that a character outside the allowed set was found, so empty text gives false. The
// "\xc3" row is a lead byte with its second byte cut off and the "\xed\xa0\x80" row encodes a
// surrogate; both count as special instead of being skipped.
TEST(IdentifierChecks, Alphabets) {
  struct Case {
    const char* name;
    bool (*check)(std::string_view);
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"uid han and digits", HasSpecialCharacterUid, "设备_01", false},
      {"uid blank", HasSpecialCharacterUid, "dev 01", true},
      {"uid parentheses", HasSpecialCharacterUid, "dev(1)", false},
      {"uid marks", HasSpecialCharacterUid, "a!@$:-_b", false},
      {"uid hash", HasSpecialCharacterUid, "a#b", true},
      {"uid dot", HasSpecialCharacterUid, "a.b", true},
      {"uid empty", HasSpecialCharacterUid, "", false},
      {"uid invalid utf-8", HasSpecialCharacterUid, std::string("ab\xc3"), true},
      {"uid encoded surrogate", HasSpecialCharacterUid, std::string("\xed\xa0\x80"), true},
      {"uid non-han letter", HasSpecialCharacterUid, "ü", true},
      {"system var parentheses", HasSpecialCharacterUidSystemVar, "dev(1)", true},
      {"system var han", HasSpecialCharacterUidSystemVar, "变量:a-1", false},
      {"tag han", HasSpecialCharacterTagID, "温度", true},
      {"tag marks", HasSpecialCharacterTagID, "$t:a-1_b", false},
      {"tag at", HasSpecialCharacterTagID, "t@1", true},
      {"tag empty", HasSpecialCharacterTagID, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.in), c.want) << c.name;
}

// A numeric name needs a leading digit and may hold one dot, even at its end: "12." passes, ".5"
// and "1.2.3" do not. For the reserved names only the first character counts, so "a_b" and "a$"
// are accepted.
TEST(IdentifierChecks, NumericAndReservedNames) {
  for (const char* s : {"123", "12.5", "12.", "0"}) EXPECT_TRUE(HasOnlyNumTagID(s)) << s;
  for (const char* s : {".5", "1a", "", "1.2.3", "-1", "1 "}) EXPECT_FALSE(HasOnlyNumTagID(s)) << s;
  for (const char* s : {"_id", "$x"}) EXPECT_TRUE(HasIllegealSchema(s)) << s;
  for (const char* s : {"a_b", "", "a$"}) EXPECT_FALSE(HasIllegealSchema(s)) << s;
}

TEST(CheckPasswordStrength, CountsClasses) {
  struct Case {
    std::string in;
    int want;
  };
  // The classes are digits, lower case, upper case and marks, each counted once however often it
  // occurs. Blanks and Han characters add nothing, hence 0 for four blanks.
  const Case cases[] = {
      {"abcd", 1}, {"Ab1c", 3},  {"Ab1c.", 4}, {"Ab1c\\", 4}, {"1234", 1},
      {"    ", 0}, {"密码", 0}, {"~~~~", 1},  {"a-b-", 1},   {"aB_9", 4},
  };
  for (const auto& c : cases) {
    auto r = CheckPasswordStrength(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // The minimum of 4 is measured in bytes: "abc" fails, while the two Han characters above take
  // six bytes in UTF-8 and pass.
  for (const char* s : {"abc", "", "A1!"}) {
    auto r = CheckPasswordStrength(s);
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_EQ(r.error().Error(), "密码长度小于4");
  }
}

TEST(IsEqualObject, ComparesEncodings) {
  // Dereferences the parse result without a check, so only valid JSON literals may be passed.
  auto J = [](const char* t) { return *json::Parse(t); };
  Value a(json::Map{{"a", Value(1)}, {"b", Value(json::Array{Value(1), Value(2)})}});
  struct Case {
    const char* name;
    Value x, y;
    bool want;
  };
  const Case cases[] = {
      {"integer equals float, key order free", a, J(R"({"b":[1,2],"a":1.0})"), true},
      {"list order matters", J("[1,2]"), J("[2,1]"), false},
      {"text is not a number", Value("1"), Value(1), false},
      {"document equals plain map", Value::Document({{"k", Value("v")}}), J(R"({"k":"v"})"), true},
      {"unsigned and float", Value(std::uint8_t{3}), Value(3.0), true},
      {"different values", Value(1), Value(2), false},
  };
  for (const auto& c : cases) {
    auto r = IsEqualObject(c.x, c.y);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // NaN and infinity cannot be written as JSON, so the comparison reports an error instead of "not
  // equal".
  EXPECT_FALSE(IsEqualObject(Value(std::nan("")), Value(1)).has_value());
  // The second value is encoded too, even when the first is fine.
  EXPECT_FALSE(IsEqualObject(Value(1), Value(json::Map{{"x", Value(HUGE_VAL)}})).has_value());
}

}  // namespace
}  // namespace nb::pkg::utils
