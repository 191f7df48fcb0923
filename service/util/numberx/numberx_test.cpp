/*
 * Exercises the numberx readers with tables of inputs and expected answers. Rows for the value
 * readers hold a Want, built by Ok or Fails, and Check compares it with the reader's result,
 * either value or exact error text. The text functions have tables of their own. Results that a
 * comparison in double could not tell apart are checked separately as exact integers.
 */
#include "service/util/numberx/numberx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace nb::service::util::numberx {
namespace {

// Written out again, since the constants in numberx.cpp are local to that file; both copies must
// change together.
constexpr const char* kNotNumber = "该字段不是数字";
constexpr const char* kEmpty = "该字段值为空";
constexpr const char* kNotFloat = "不能转浮点数,数据类型未知或错误";

json::Value RefTo(json::Value v) { return json::Value::Ref(std::make_shared<json::Value>(std::move(v))); }

// One reader's answer: a value, or the error text.
struct Want {
  // Decides which of the next two members Check looks at; the other one is ignored.
  bool ok;
  double value = 0;
  const char* error = "";
};
Want Ok(double v) { return {true, v, ""}; }
Want Fails(const char* e) { return {false, 0, e}; }

// A template, so that integer and float results go through the same comparison.
template <class R>
void Check(const R& got, const Want& want, const std::string& what) {
  SCOPED_TRACE(what);
  // A failed ASSERT leaves only Check, not the calling test, so the remaining rows still run. It
  // also keeps the code below from reading a value or error that is not there.
  ASSERT_EQ(got.has_value(), want.ok) << (got ? "" : got.error().Error());
  if (want.ok) {
    // Both sides are doubles, so integers beyond 2^53 are compared after rounding. The int64
    // maximum, for example, becomes 2^63 on both sides.
    EXPECT_EQ(static_cast<double>(*got), want.value);
  } else {
    EXPECT_EQ(got.error().Error(), want.error);
  }
}

// Each row goes through both readers to pin down where they differ: texts, booleans and unsigned
// integers are numbers only to GetFloat, and references to numbers only to GetFloatNumber. The
// largest uint64 is expected as 18446744073709551616, because the nearest double is 2^64.
TEST(NumberxReaders, ByValueKind) {
  struct Case {
    const char* name;
    json::Value v;
    Want get_float;         // GetFloat
    Want get_float_number;  // GetFloatNumber
  } cases[] = {
      {"absent", json::Value(), Fails(kNotFloat), Fails(kEmpty)},
      {"text", json::Value("12.5"), Ok(12.5), Fails(kNotNumber)},
      {"number text", json::Value::NumberText("7.25"), Fails(kNotFloat), Fails(kNotNumber)},
      {"true", json::Value(true), Ok(1), Fails(kNotNumber)},
      {"false", json::Value(false), Ok(0), Fails(kNotNumber)},
      {"int8", json::Value(std::int8_t{-3}), Ok(-3), Ok(-3)},
      {"int16", json::Value(std::int16_t{300}), Ok(300), Ok(300)},
      {"int32", json::Value(std::int32_t{-70000}), Ok(-70000), Ok(-70000)},
      {"int64", json::Value(std::int64_t{1} << 40), Ok(1099511627776.0), Ok(1099511627776.0)},
      {"uint8", json::Value(std::uint8_t{200}), Ok(200), Fails(kNotNumber)},
      {"uint64", json::Value(std::uint64_t{18446744073709551615ULL}), Ok(18446744073709551616.0),
       Fails(kNotNumber)},
      {"float32", json::Value(0.1f), Ok(static_cast<double>(0.1f)), Ok(static_cast<double>(0.1f))},
      {"float64", json::Value(-2.5), Ok(-2.5), Ok(-2.5)},
      {"ref int32", RefTo(json::Value(std::int32_t{5})), Fails(kNotFloat), Ok(5)},
      {"ref float64", RefTo(json::Value(2.5)), Fails(kNotFloat), Ok(2.5)},
      {"null ref", json::Value::Ref(nullptr), Fails(kNotFloat), Fails(kEmpty)},
      {"ref text", RefTo(json::Value("5")), Fails(kNotFloat), Fails(kNotNumber)},
      {"ref uint", RefTo(json::Value(std::uint32_t{5})), Fails(kNotFloat), Fails(kNotNumber)},
      {"map", json::Value(json::Map{{"a", json::Value(1.0)}}), Fails(kNotFloat), Fails(kNotNumber)},
      {"object id", json::Value(json::ObjectID::New()), Fails(kNotFloat), Fails(kNotNumber)},
  };
  for (const auto& c : cases) {
    Check(GetFloat(c.v), c.get_float, std::string("GetFloat ") + c.name);
    Check(GetFloatNumber(c.v), c.get_float_number, std::string("GetFloatNumber ") + c.name);
  }
}

TEST(NumberxReaders, TextThatIsNotAFloat) {
  auto r = GetFloat(json::Value("abc"));
  ASSERT_FALSE(r.has_value());
  // The reason is taken from ParseFloat itself, so this test fixes the wrapping text without
  // repeating the syntax error's wording. The check that it is not empty keeps the comparison
  // below meaningful.
  const std::string reason = ParseFloat("abc").error().Error();
  ASSERT_FALSE(reason.empty());
  EXPECT_EQ(r.error().Error(), "转换值 abc 到 float 错误," + reason);
  EXPECT_TRUE(r.error().plain);
}

TEST(NumberxReaders, MemberReaders) {
  const json::Map members{
      {"f", json::Value(3.9)},
      {"neg", json::Value(-3.9)},
      {"text", json::Value("3")},
      {"null", json::Value()},
      {"big", json::Value(std::int64_t{9007199254740993})},
      {"i16", json::Value(std::int16_t{-7})},
      {"huge", json::Value(1e300)},
  };
  // The same members are wrapped once as a plain map and once as a document, so any difference in
  // the answers comes from the container kind.
  const json::Value plain(members);
  const json::Value doc = json::Value::Document(members);
  struct Case {
    const char* key;
    Want as_int;
    Want as_float;
  } cases[] = {
      {"f", Ok(3), Ok(3.9)},
      {"neg", Ok(-3), Ok(-3.9)},
      {"text", Fails(kNotNumber), Fails(kNotNumber)},
      {"null", Fails(kEmpty), Fails(kEmpty)},
      {"missing", Fails(kEmpty), Fails(kEmpty)},
      {"i16", Ok(-7), Ok(-7)},
      {"huge", Ok(static_cast<double>(std::numeric_limits<std::int64_t>::max())), Ok(1e300)},
  };
  // "big" has no row in the table: Check compares in double, where 9007199254740993 and
  // 9007199254740992 are the same value.
  for (const auto& c : cases) {
    Check(GetIntNumberFromMap(plain, c.key), c.as_int, std::string("int map ") + c.key);
    Check(GetFloat64NumberFromMap(plain, c.key), c.as_float, std::string("float map ") + c.key);
    Check(GetIntNumberFromMongoDB(doc, c.key), c.as_int, std::string("int doc ") + c.key);
    Check(GetFloat64NumberFromMongoDB(doc, c.key), c.as_float, std::string("float doc ") + c.key);
  }
  // Integers are not routed through a float.
  EXPECT_EQ(GetIntNumberFromMap(plain, "big").value(), 9007199254740993);
  EXPECT_EQ(GetIntNumberFromMongoDB(doc, "big").value(), 9007199254740993);
  // Each reader takes its own map kind.
  Check(GetIntNumberFromMongoDB(plain, "f"), Fails(kEmpty), "document reader on a plain map");
  // "f" exists in the container, so the empty-field error here comes from the container's kind and
  // not from a missing key.
  Check(GetFloat64NumberFromMap(doc, "f"), Fails(kEmpty), "map reader on a document");
}

TEST(NumberxFieldType, PrintedForm) {
  for (const char* known : {"string", "boolean", "integer", "float"}) EXPECT_EQ(FieldType{known}.String(), known);
  EXPECT_EQ(FieldType{"date"}.String(), "UNKNOWN");
  EXPECT_EQ(FieldType{""}.String(), "UNKNOWN");
}

// The two functions are run on the same texts because they disagree by design: IsNumber needs the
// whole text to match, while GetNumberExp takes the first match within it. So "1." is not a number
// but yields "1", and "+1" yields "1" because only a minus belongs to the pattern.
TEST(NumberxText, IsNumberAndNumberExp) {
  struct Case {
    const char* text;
    bool is_number;
    const char* exp;
  } cases[] = {
      {"-0.5", true, "-0.5"},
      {"42", true, "42"},
      {"1.", false, "1"},
      {".5", false, "5"},
      {"+1", false, "1"},
      {"", false, ""},
      {"1e3", false, "1"},
      {"last 7.5 days", false, "7.5"},
      {"abc", false, ""},
      {"x-3y", false, "-3"},
      {"1.2.3", false, "1.2"},
      {"12\n", false, "12"},
      {"\xd9\xa3", false, ""},  // an Arabic-Indic digit is not \d
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNumber(c.text), c.is_number) << c.text;
    EXPECT_EQ(GetNumberExp(c.text), c.exp) << c.text;
  }
}

TEST(NumberxText, FormatStringToNumber) {
  // Failing rows give only the text and false; their kind and value are never compared.
  struct Case {
    const char* text;
    bool ok;
    json::Kind kind = json::Kind::Null;
    double value = 0;
  } cases[] = {
      {" 42 ", true, json::Kind::Int64, 42},
      {"\t-17\n", true, json::Kind::Int64, -17},
      {"+5", true, json::Kind::Int64, 5},
      {"4.0", true, json::Kind::Float64, 4},
      {"-1.25", true, json::Kind::Float64, -1.25},
      {".5", true, json::Kind::Float64, 0.5},
      {"1.5e3", true, json::Kind::Float64, 1500},
      {"1e3", false},
      {"abc.d", false},
      {"abc", false},
      {"", false},
      {"9223372036854775808", false},
      {"1.5e999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = FormatStringToNumber(c.text);
    // ASSERT rather than EXPECT, because the lines below read either the error or the value.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(r.error().Error().empty());
      continue;
    }
    // The kind is compared as well, because "4.0" must stay a float although its value equals the
    // integer 4.
    EXPECT_EQ(r->kind(), c.kind);
    EXPECT_EQ(r->get_number().value(), c.value);
  }
  // The two ends of the int64 range are compared as whole values, since in double the maximum
  // could not be told from 2^63. One step beyond it is a failing row in the table above.
  EXPECT_EQ(*FormatStringToNumber("-9223372036854775808"), json::Value(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(*FormatStringToNumber("9223372036854775807"), json::Value(std::numeric_limits<std::int64_t>::max()));
}

TEST(NumberxText, ParseFloatSpecialsAndRange) {
  EXPECT_TRUE(std::isinf(ParseFloat("-Inf").value()));
  EXPECT_TRUE(std::isinf(ParseFloat("infinity").value()));
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value()));
  EXPECT_FALSE(ParseFloat("-nan").has_value());
  // Only one sign is taken off, so the second one makes this a syntax error.
  EXPECT_FALSE(ParseFloat("+-5").has_value());
  EXPECT_FALSE(ParseFloat("1e").has_value());
  // ParseFloat does not trim; FormatStringToNumber does so before calling it.
  EXPECT_FALSE(ParseFloat(" 1").has_value());
  // Too small a number reads as zero, while too large a one is an error on the next line.
  EXPECT_EQ(ParseFloat("1e-400").value(), 0.0);
  EXPECT_FALSE(ParseFloat("1e400").has_value());
  // Accepted here although IsNumber refuses the same text.
  EXPECT_EQ(ParseFloat("1.").value(), 1.0);
}

}  // namespace
}  // namespace nb::service::util::numberx
