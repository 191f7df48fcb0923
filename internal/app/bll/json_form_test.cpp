#include "internal/app/bll/json_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace nb::internal::app::bll {
namespace {

// What encoding and reading back gives: the form the walk must equal.
std::optional<json::Value> Reference(const json::Value& v) {
  auto text = json::MarshalValue(v);
  if (!text) return std::nullopt;
  auto back = json::Parse(*text);
  if (!back) return std::nullopt;
  return *back;
}

TEST(JSONForm, EqualsTheValueReadBackFromItsText) {
  json::Value deep = json::Value("bottom");
  for (int i = 0; i < 100; ++i) deep = json::Value::List({deep, json::Value(std::int64_t{i})});
  const json::Value time(json::Time::Now());
  struct Case {
    const char* what;
    json::Value v;
  } cases[] = {
      {"plain texts", json::Value::Object({{"a", json::Value("x'y\"z")}, {"b", json::Value(std::string(1 << 20, 'n'))}})},
      {"numbers of every kind", json::Value::List({json::Value(std::int64_t{3}), json::Value(2.5), json::Value(1e300),
                                                   json::Value(-0.0), json::Value::NumberText("12345678901234567890")})},
      {"numbers at the ends of their kinds",
       json::Value::Object({{"u", json::Value(std::uint64_t{18446744073709551615ull})},
                            {"i", json::Value(std::numeric_limits<std::int64_t>::min())},
                            {"odd", json::Value(std::int64_t{9007199254740993})},
                            {"f32", json::Value(0.1f)},
                            {"small", json::Value(std::int8_t{-3})},
                            {"negative zero", json::Value(-0.0f)},
                            {"blank number", json::Value::NumberText("")}})},
      {"a lone time", time},
      {"times and ids inside maps and lists",
       json::Value::Object({{"t", time},
                            {"l", json::Value::List({time, json::Value(json::ObjectID::New())})},
                            {"m", json::Value::Object({{"n", json::Value(nullptr)}, {"b", json::Value(true)}})}})},
      {"text with bytes that are not UTF-8", json::Value::Object({{"bad", json::Value(std::string("a\xff\xfe" "b"))}})},
      {"member name with bytes that are not UTF-8",
       json::Value::Object({{std::string("k\xff"), json::Value(1.0)}, {"k\xef\xbf\xbd", json::Value(2.0)}})},
      {"deeper than the walk", deep},
      {"a lone text", json::Value("solo")},
  };
  for (const auto& c : cases) {
    auto want = Reference(c.v);
    ASSERT_TRUE(want) << c.what;
    auto got = TryJSONForm(c.v);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, *want) << c.what;
    EXPECT_EQ(*json::MarshalValue(*got), *json::MarshalValue(*want)) << c.what;
  }
}

TEST(JSONForm, AValueWithoutATextFormHasNone) {
  json::Value v = json::Value::Object({{"big", json::Value(std::string(1000, 'x'))}, {"nan", json::Value(std::nan(""))}});
  EXPECT_FALSE(TryJSONForm(v));
  // ... and the lenient form is the value as it was
  json::Value same = JSONForm(v);
  ASSERT_TRUE(same.find("nan") && same.find("nan")->if_double());
  EXPECT_TRUE(std::isnan(*same.find("nan")->if_double()));
  EXPECT_EQ(*same.find("big"), *v.find("big"));
  // a number text that does not read has none either, alone or as a member
  EXPECT_FALSE(TryJSONForm(json::Value::NumberText("1 x")));
  EXPECT_FALSE(TryJSONForm(json::Value::Object({{"n", json::Value::NumberText("1 x")}})));
  EXPECT_FALSE(TryJSONForm(json::Value(-INFINITY)));
}

// The text written from the members is the form's own text, or none where
// only the form can tell.
TEST(JSONForm, TheTextFromTheMembersIsTheFormsText) {
  json::Value deep = json::Value("bottom");
  for (int i = 0; i < 70; ++i) deep = json::Value::List({deep});
  const json::Value time(json::Time::Now());
  struct Case {
    const char* what;
    json::Map m;
    bool written;
  } cases[] = {
      {"plain texts", {{"a", json::Value("x'y\"z")}, {"b", json::Value(std::string(4096, 'n'))}}, true},
      {"numbers of every plain kind",
       {{"u", json::Value(std::uint64_t{18446744073709551615ull})},
        {"i", json::Value(std::numeric_limits<std::int64_t>::min())},
        {"odd", json::Value(std::int64_t{9007199254740993})},
        {"f32", json::Value(0.1f)},
        {"small", json::Value(std::int8_t{-3})},
        {"big", json::Value(1e300)},
        {"zero", json::Value(0.0)}},
       true},
      {"times, ids, nulls and booleans in maps and lists",
       {{"t", time},
        {"l", json::Value::List({time, json::Value(json::ObjectID::New())})},
        {"m", json::Value::Object({{"n", json::Value(nullptr)}, {"b", json::Value(true)}})}},
       true},
      {"text with bytes that are not UTF-8", {{"bad", json::Value(std::string("a\xff\xfe" "b"))}}, true},
      {"empty", {}, true},
      {"member name with bytes that are not UTF-8", {{std::string("k\xff"), json::Value(1.0)}}, false},
      {"nested member name with bytes that are not UTF-8",
       {{"o", json::Value::Object({{std::string("k\xff"), json::Value(1.0)}, {"k\xef\xbf\xbd", json::Value(2.0)}})}},
       false},
      {"negative zero", {{"z", json::Value(-0.0)}}, false},
      {"number text", {{"n", json::Value::NumberText("12345678901234567890")}}, false},
      {"no text form", {{"nan", json::Value(std::nan(""))}}, false},
      {"deeper than the walk", {{"d", deep}}, false},
  };
  for (const auto& c : cases) {
    auto text = FormedText(c.m);
    ASSERT_EQ(text.has_value(), c.written) << c.what;
    if (!text) continue;
    auto form = TryJSONForm(c.m);
    ASSERT_TRUE(form) << c.what;
    EXPECT_EQ(*text, *json::MarshalValue(*form)) << c.what;
  }
}

}  // namespace
}  // namespace nb::internal::app::bll
