#include "pkg/utils/analyze.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace nb::pkg::utils {
namespace {

using json::Value;

Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

std::string Text(const Value& v) { return *json::MarshalValue(v); }
std::string Text(const json::Array& a) { return *json::MarshalValue(Value(a)); }

TEST(AnalyzeRealValueByLogicRelation, Conditions) {
  struct Case {
    const char* cond;
    double v;
    bool want;
  };
  const Case cases[] = {
      {R"({"$gte":10,"$lt":20})", 10, true}, {R"({"$gte":10,"$lt":20})", 20, false},
      {R"({"$gt":10})", 10, false},          {R"({"$lte":10})", 10, true},
      {R"({"$eq":3})", 3, true},             {R"({"$eq":3})", 4, false},
      {R"({"$neq":3})", 4, true},            {R"({"$neq":3})", 3, false},
      {R"({"other":5})", -1, true},          {"{}", 0, true},
  };
  for (const auto& c : cases) {
    auto r = AnalyzeRealValueByLogicRelation(J(c.cond), c.v);
    ASSERT_TRUE(r.has_value()) << c.cond;
    EXPECT_EQ(*r, c.want) << c.cond << " v=" << c.v;
  }
}

TEST(AnalyzeRealValueByLogicRelation, MembersMustBeNumbers) {
  struct Case {
    const char* name;
    Value member;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"text", Value("5"), "该字段不是数字"},
      {"null", Value(), "该字段值为空"},
      {"bool", Value(true), "该字段不是数字"},
      {"number text", Value::NumberText("5"), "该字段不是数字"},
      {"unsigned", Value(std::uint32_t{5}), "该字段不是数字"},
      {"null reference", Value::Ref(nullptr), "该字段值为空"},
      {"reference to text", Value::Ref(std::make_shared<Value>("5")), "该字段不是数字"},
      {"int16", Value(std::int16_t{5}), ""},
      {"float32", Value(5.0f), ""},
      {"reference to int", Value::Ref(std::make_shared<Value>(5)), ""},
  };
  for (const auto& c : cases) {
    // The key is no operator: the member is read all the same.
    auto r = AnalyzeRealValueByLogicRelation(Value::Document({{"x", c.member}}), 5);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_TRUE(*r) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Error(), c.want) << c.name;
    }
  }
  auto r = AnalyzeRealValueByLogicRelation(Value(json::Map{{"$eq", Value::Ref(std::make_shared<Value>(7.5))}}), 7);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

TEST(MergeDataMapList, MergesByModelAndNode) {
  Value msg = J(R"({"modelId":"pump","nodeId":"north","fields":{"t":2}})");

  json::Array list{J(R"({"modelId":"pump","nodeId":"north","fields":{"t":1,"h":5}})")};
  MergeDataMapList(msg, list);
  EXPECT_EQ(Text(list), R"([{"fields":{"h":5,"t":2},"modelId":"pump","nodeId":"north"}])");

  // A first entry without a fields map ends the merge, even though a later one matches.
  json::Array blocked{J(R"({"modelId":"x","nodeId":"y"})"),
                      J(R"({"modelId":"pump","nodeId":"north","fields":{"t":1}})")};
  auto before = Text(blocked);
  MergeDataMapList(msg, blocked);
  EXPECT_EQ(Text(blocked), before);

  json::Array other{J(R"({"modelId":"pump","nodeId":"south","fields":{"t":1}})")};
  MergeDataMapList(msg, other);
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[1], msg);

  json::Array empty;
  Value bad = J(R"({"modelId":1,"nodeId":"n"})");
  MergeDataMapList(bad, empty);
  ASSERT_EQ(empty.size(), 1u);
  // A message whose model is not a text matches nothing and appends nothing.
  MergeDataMapList(bad, other);
  EXPECT_EQ(other.size(), 2u);
}

TEST(NonRepTagAppend, AddsNewPointsAsDocuments) {
  json::Array points;
  json::Array tags{J(R"({"id":"a"})"), J(R"({"id":"b"})"), J(R"({"id":"a"})"), J(R"({"id":5})"), Value("c")};
  NonRepTagAppend(points, tags, {"b"});
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].kind(), json::Kind::Document);
  EXPECT_EQ(Text(points), R"([{"id":"a"}])");

  // A plain-map point ends the scan: nothing is added.
  json::Array plain{J(R"({"id":"z"})")};
  NonRepTagAppend(plain, tags, {});
  EXPECT_EQ(plain.size(), 1u);

  json::Array docs{Value::Document({{"id", Value("z")}})};
  NonRepTagAppend(docs, tags, {});
  EXPECT_EQ(Text(docs), R"([{"id":"z"},{"id":"a"},{"id":"b"}])");
}

TEST(NonRepTagAppend, TimeoutOnEveryTagNotSkipped) {
  json::Array points{Value::Document({{"id", Value("a")}})};
  json::Array tags{J(R"({"id":"a"})"), J(R"({"id":"b"})"), J(R"({"id":"x"})")};
  NonRepTagAppendWithTimeout(points, tags, {"x"}, 30);
  EXPECT_EQ(Text(tags), R"([{"id":"a","timeout":30},{"id":"b","timeout":30},{"id":"x"}])");
  EXPECT_EQ(tags[0].find("timeout")->kind(), json::Kind::Int64);
  EXPECT_EQ(Text(points), R"([{"id":"a"},{"id":"b","timeout":30}])");
}

TEST(NonRepTagAppendNode, FillsPlainMapPoints) {
  json::Array points{J(R"({"id":"a","name":"y","unit":"m"})")};
  json::Array tags{Value(json::Map{{"id", Value("a")}, {"name", Value("x")}, {"unit", Value("")}, {"max", Value()}})};
  NonRepTagAppendNode(points, tags);
  EXPECT_EQ(Text(points), R"([{"id":"a","name":"x","unit":"m"}])");

  // Points added earlier are documents: a later tag of the same id neither
  // fills them nor is appended again.
  json::Array fresh;
  json::Array two{J(R"({"id":"n","v":1})"), J(R"({"id":"n","v":2})")};
  NonRepTagAppendWithTimeoutNode(fresh, two, 9);
  EXPECT_EQ(Text(fresh), R"([{"id":"n","timeout":9,"v":1}])");
  EXPECT_EQ(Text(two[1]), R"({"id":"n","timeout":9,"v":2})");

  // A matched tag gets no time-out.
  json::Array matched{J(R"({"id":"m"})")};
  json::Array t{J(R"({"id":"m","k":1})")};
  NonRepTagAppendWithTimeoutNode(matched, t, 9);
  EXPECT_EQ(Text(matched), R"([{"id":"m","k":1}])");
  EXPECT_FALSE(t[0].contains("timeout"));
}

TEST(GenerateTotalMatchOldData, PicksOldValuesAndChanges) {
  auto old1 = GenerateTotalMatchOldData(J(R"({"a":1,"b":2})"), J(R"({"b":3,"c":4})"));
  ASSERT_TRUE(old1.has_value());
  EXPECT_EQ(Text(Value(*old1)), R"({"b":2})");

  auto changed = GenerateTotalMatchOldDataMap(J(R"({"a":[1,2],"b":1})"), J(R"({"a":[1,2],"b":2,"c":null})"));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(Text(Value(*changed)), R"({"b":2,"c":null})");

  // Same number, other kind: a change.
  auto kinds = GenerateTotalMatchOldDataMap(Value(json::Map{{"n", Value(1)}, {"m", Value()}}),
                                            Value(json::Map{{"n", Value(1.0)}, {"m", Value()}}));
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(Text(Value(*kinds)), R"({"n":1})");
}

TEST(GenerateTotalMatchOldData, BothMustBePlainMaps) {
  Value m = J("{}");
  Value doc = Value::Document();
  struct Case {
    Value o, n;
    std::string want;
  };
  const Case cases[] = {
      {doc, doc, "旧数据不是bson.M类型"},
      {Value(), m, "旧数据不是bson.M类型"},
      {m, doc, "新数据不是bson.M类型"},
      {m, J("[1]"), "新数据不是bson.M类型"},
  };
  for (const auto& c : cases) {
    auto a = GenerateTotalMatchOldData(c.o, c.n);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().Error(), c.want);
    auto b = GenerateTotalMatchOldDataMap(c.o, c.n);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().Error(), c.want);
  }
}

TEST(GetDataQueryField, FieldOfSelectItem) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"mean(temp)", "temp"},          {"mean(\"temp\")", "temp"}, {"max(value)", "value"},
      {"temp", "temp"},                {"sum(a) + max(b)", "a"},   {"f(", "f("},
      {"mean(temp) as t", "temp"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDataQueryField(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace nb::pkg::utils
