/*
 * Exercises a memo of derived values by counting how often its derive callback runs: a steady
 * count means the kept value was answered, a growing one means a fresh derivation. The cases cover
 * changed properties, a failed derivation and the capacity limit. Each case has its own memo, and
 * its calls build on one another, so their order fixes the expected counts.
 */
#include "pkg/utils/properties_memo.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace nb::pkg::utils {
namespace {

json::Value MemoProps(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Derives the text of the properties, counting its runs.
struct Counted {
  int runs = 0;
  errors::Result<std::string> operator()(const json::Value& props) {
    ++runs;
    return json::MarshalValue(props).value_or("");
  }
};

TEST(PropertiesMemo, DerivesAgainOnlyWhenTheDefinitionsPropertiesChange) {
  PropertiesMemo<std::string> memo;
  Counted count;
  auto get = [&](const std::string& id, const json::Value& props) {
    // The counter is captured by reference and runs only inside derive, so it grows just when the
    // memo does not answer from its entry.
    auto r = memo.Get(id, props, [&] { return count(props); });
    EXPECT_TRUE(r.has_value());
    return r ? **r : std::string();
  };
  const json::Value a = MemoProps(R"({"name":{"type":"string"}})");
  const json::Value b = MemoProps(R"({"name":{"type":"string"},"flow":{"type":"number"}})");
  // a number and the same digits as text are other properties
  const json::Value a2 = MemoProps(R"({"name":{"type":"string","size":1}})");
  const json::Value a3 = MemoProps(R"({"name":{"type":"string","size":"1"}})");

  EXPECT_EQ(get("t", a), *json::MarshalValue(a));
  // Parsed anew from the same text: equal content, not the same object, is what keeps the count at
  // 1.
  EXPECT_EQ(get("t", MemoProps(R"({"name":{"type":"string"}})")), *json::MarshalValue(a));
  EXPECT_EQ(count.runs, 1);
  EXPECT_EQ(get("t", b), *json::MarshalValue(b));
  EXPECT_EQ(count.runs, 2);
  // back to the first form: the entry holds only the latest
  EXPECT_EQ(get("t", a), *json::MarshalValue(a));
  EXPECT_EQ(count.runs, 3);
  // another table with the same properties keeps its own entry
  EXPECT_EQ(get("u", a), *json::MarshalValue(a));
  EXPECT_EQ(get("t", a), *json::MarshalValue(a));
  EXPECT_EQ(count.runs, 4);
  EXPECT_EQ(get("t", a2), *json::MarshalValue(a2));
  EXPECT_EQ(get("t", a3), *json::MarshalValue(a3));
  EXPECT_EQ(count.runs, 6);
}

TEST(PropertiesMemo, FailuresAreAnsweredAndNotKept) {
  PropertiesMemo<std::string> memo;
  const json::Value props = MemoProps(R"({"name":{"type":"string"}})");
  int runs = 0;
  auto failing = [&]() -> errors::Result<std::string> {
    ++runs;
    return errors::Err(errors::Plain("bad property"));
  };
  auto r = memo.Get("t", props, failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error(), "bad property");
  // Same id and properties as the failed call: had the error been kept, this callback would not
  // run and the count would stay 1.
  auto ok = memo.Get("t", props, [&]() -> errors::Result<std::string> { return ++runs, std::string("made"); });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(**ok, "made");
  EXPECT_EQ(runs, 2);
}

TEST(PropertiesMemo, PastItsCapacityItLetsTheEntriesGo) {
  PropertiesMemo<int> memo(2);
  const json::Value props = MemoProps(R"({"n":{"type":"number"}})");
  int runs = 0;
  auto make = [&]() -> errors::Result<int> { return ++runs; };
  for (const char* id : {"a", "b", "a", "b"}) ASSERT_TRUE(memo.Get(id, props, make).has_value());
  EXPECT_EQ(runs, 2);
  // a third id drops both
  ASSERT_TRUE(memo.Get("c", props, make).has_value());
  // Storing "c" cleared both entries and derived 3, so "a" derives again despite unchanged
  // properties and gets 4.
  auto a = memo.Get("a", props, make);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(**a, 4);
}

}  // namespace
}  // namespace nb::pkg::utils
