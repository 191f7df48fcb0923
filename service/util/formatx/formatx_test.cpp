/*
 * Runs the value helpers over tables of cases, where a row gives an input and the text, value or
 * error expected from it, and one loop checks the rows. Trees are parsed from JSON by J and mostly
 * compared as encoded text through Text; kinds are checked separately where the encoding would
 * hide them. The tests of failing calls also pin what the input looks like afterwards, since some
 * helpers promise to leave it alone and BaseSet may leave part of a path behind. No test depends
 * on another.
 */
#include "service/util/formatx/formatx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.h"

namespace nb::service::util::formatx {
namespace {

using json::Value;

// A text that does not parse marks the test as failed and gives null, so the caller goes on
// without reading an empty result.
Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// The fallback is not valid JSON, so it can't equal an expected encoding and shows up plainly in
// the failure message.
std::string Text(const Value& v) {
  auto s = json::MarshalValue(v);
  return s ? *s : "<unencodable>";
}

TEST(InterfaceTypeToString, TextOfEachKind) {
  struct Case {
    const char* name;
    Value in;
    std::string want;
  };
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
  // fit a signed literal before the minus applies. The float 0.1f widens to a double slightly
  // above 0.1, so its shortest exact text is longer than "0.1".
  const Case cases[] = {
      {"int8 negative", Value(std::int8_t{-5}), "-5"},
      {"int64", Value(-9223372036854775807LL - 1), "-9223372036854775808"},
      {"uint64 max", Value(std::numeric_limits<unsigned long long>::max()), "18446744073709551615"},
      {"uint8", Value(std::uint8_t{200}), "200"},
      {"float 2.5", Value(2.5), "2.5"},
      {"float integral", Value(100.0), "100"},
      {"float large, no exponent", Value(1e21), "1000000000000000000000"},
      {"float small, no exponent", Value(0.000001), "0.000001"},
      {"float32 widened", Value(0.1f), "0.10000000149011612"},
      {"NaN", Value(std::nan("")), "NaN"},
      {"+Inf", Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {"-Inf", Value(-std::numeric_limits<double>::infinity()), "-Inf"},
      {"bool", Value(true), "true"},
      {"text", Value("abc"), "abc"},
      {"null", Value(), ""},
      {"number text", Value::NumberText("12"), ""},
      {"object id", Value(json::ObjectID::New()), ""},
      {"time", Value(json::Time::Now()), ""},
      {"map", J(R"({"a":1})"), ""},
      {"list", J("[1]"), ""},
      {"reference", Value::Ref(std::make_shared<Value>(5)), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(InterfaceTypeToString(c.in), c.want) << c.name;
}

TEST(InterfaceListToStringList, KeepsEmptyTextDropsKindsWithoutText) {
  // Six elements give four texts: the null and the map vanish while the empty text keeps its
  // place. Positions in the result therefore don't match positions in the input.
  json::Array in{Value(1.0), Value(), Value(""), Value("a"), Value(json::Map{}), Value(false)};
  EXPECT_EQ(InterfaceListToStringList(in), (std::vector<std::string>{"1", "", "a", "false"}));
}

TEST(DeepCopy, ContainersAreNewAndKeepKindsReferencesShared) {
  auto target = std::make_shared<Value>(7);
  Value src = Value::Document({{"list", J("[1,2]")},
                               {"docs", Value::DocList({Value::Document({{"x", Value(1)}})})},
                               {"ref", Value::Ref(target)}});
  Value copy = DeepCopy(src);
  // A failed match stops the test here, because the lines below dereference members that a wrong
  // copy might lack.
  ASSERT_EQ(copy, src);
  EXPECT_EQ(copy.kind(), json::Kind::Document);
  EXPECT_EQ(copy.find("docs")->kind(), json::Kind::DocList);
  EXPECT_EQ((*copy.find("docs"))[0].kind(), json::Kind::Document);

  // The copy is changed in a direct list and in a document inside a document list, so a container
  // shared at either depth would show in the source.
  copy["list"].push_back(Value(3));
  (*copy.find("docs"))[0]["x"] = Value(2);
  // The encoding lists the keys in sorted order and writes the reference as its target, 7.
  EXPECT_EQ(Text(src), R"({"docs":[{"x":1}],"list":[1,2],"ref":7})");
  ASSERT_TRUE(copy["ref"].if_ref());
  // Comparing addresses proves that both trees share one target; equal contents would not.
  EXPECT_EQ(copy["ref"].if_ref()->get(), target.get());
}

TEST(NestingUpdateMerge, DottedKeysReachNestedMembers) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A missing parent becomes a map or, before a digit segment, a list; an existing map keeps its
  // other members. The leading separator in ".x" adds no level, so the value lands in a top member
  // "x".
  const Case cases[] = {
      {R"({"a.b":1})", R"({"a":{"b":1},"a.b":1})"},
      {R"({"a.b":1,"a":{"c":2}})", R"({"a":{"b":1,"c":2},"a.b":1})"},
      {R"({".x":3})", R"({".x":3,"x":3})"},
      {R"({"a.0":5})", R"({"a":[5],"a.0":5})"},
      {R"({"plain":1})", R"({"plain":1})"},
  };
  for (const auto& c : cases) {
    Value doc = J(c.in);
    ASSERT_TRUE(NestingUpdateMerge(doc).has_value()) << c.in;
    EXPECT_EQ(Text(doc), c.want) << c.in;
  }
}

TEST(NestingUpdateMerge, ReturnsThePathError) {
  // The member "a" exists but holds null, which the walk refuses to replace with a map; the error
  // of BaseSet comes back with its text unchanged.
  Value doc = J(R"({"a.b":1,"a":null})");
  auto r = NestingUpdateMerge(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error(), "数据为空");
}

TEST(AddNonRep, AppendsOnlyWhatIsMissing) {
  EXPECT_EQ(AddNonRepByLoop({"a", "b"}, "a"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(AddNonRepByLoop({"a"}, "c"), (std::vector<std::string>{"a", "c"}));

  // Integer 1 and float 1.0 are of different kinds.
  auto l = AddNonRepByLoopInterface({Value(1)}, Value(1.0));
  // Stops the test before l[1] is read when the float was not appended.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].kind(), json::Kind::Float64);
  EXPECT_EQ(AddNonRepByLoopInterface({Value(1)}, Value(1)).size(), 1u);
  EXPECT_EQ(AddNonRepByLoopInterface({J(R"({"a":[1,2]})")}, J(R"({"a":[1,2]})")).size(), 1u);
  // Lists are compared in order, so [1,2] and [2,1] are different and the second map is appended.
  EXPECT_EQ(AddNonRepByLoopInterface({J(R"({"a":[1,2]})")}, J(R"({"a":[2,1]})")).size(), 2u);
}

TEST(FormatObjectToIDListMap, NormalisesRelationMembers) {
  auto oid = json::ObjectID::New();
  struct Case {
    const char* name;
    Value member;
    Value want;
  };
  // A generic list becomes a list of texts, while a single object or id collapses to one text.
  // Null becomes the empty text. Empty containers and a typed list of object ids come through as
  // they were.
  const Case cases[] = {
      {"list of maps and texts", J(R"([{"id":"d1"},"d2"])"), Value::StringList({"d1", "d2"})},
      {"list with object id", Value(json::Array{Value(oid)}), Value::StringList({oid.Hex()})},
      {"map", J(R"({"id":"d1","name":"x"})"), Value("d1")},
      {"document with object id", Value::Document({{"id", Value(oid)}}), Value(oid.Hex())},
      {"object id", Value(oid), Value(oid.Hex())},
      {"text", Value("d9"), Value("d9")},
      {"null", Value(), Value("")},
      {"empty list", Value(json::Array{}), Value(json::Array{})},
      {"empty text", Value(""), Value("")},
      {"empty map", Value(json::Map{}), Value(json::Map{})},
      {"list of object ids", Value::TypedList(json::Kind::ObjectID, {Value(oid)}),
       Value::TypedList(json::Kind::ObjectID, {Value(oid)})},
  };
  for (const auto& c : cases) {
    Value doc = Value(json::Map{{"dept", c.member}});
    ASSERT_TRUE(FormatObjectToIDListMap(doc, "dept", "id").has_value()) << c.name;
    EXPECT_EQ(*doc.find("dept"), c.want) << c.name << ": " << Text(*doc.find("dept"));
  }
  // An absent member counts as success and is not created, unlike a null one, which turns into the
  // empty text.
  Value doc = J(R"({"other":1})");
  ASSERT_TRUE(FormatObjectToIDListMap(doc, "dept", "id").has_value());
  EXPECT_EQ(Text(doc), R"({"other":1})");
}

TEST(FormatObjectToIDListMap, ErrorsLeaveTheDocumentUnchanged) {
  struct Case {
    const char* name;
    Value member;
    std::string want;
  };
  // An element of the wrong kind gives the message that names only the id key, while the other
  // errors also name the member. In ["d1",null] the first element is good and the second fails, so
  // ids already gathered must not reach the document. Null is refused here although a null member
  // is accepted.
  const Case cases[] = {
      {"number element", J("[7]"), "需要格式化的Key:id，数值格式错误"},
      {"null element after a good one", J(R"(["d1",null])"), "需要格式化的Key:id，数值格式错误"},
      {"element without id", J(R"([{"name":"x"}])"), "dept需要格式化的Key:id，不存在"},
      {"map without id", J(R"({"name":"x"})"), "dept需要格式化的Key:id，不存在"},
      {"empty document", Value::Document(), "dept需要格式化的Key:id，不存在"},
      {"id of wrong kind", J(R"({"id":5})"), "dept需要格式化的Key:id，数值格式错误"},
      {"number member", Value(3), "dept需要格式化的Key:id，数值格式错误"},
      {"document list", Value::DocList({Value::Document({{"id", Value("d1")}})}),
       "dept需要格式化的Key:id，数值格式错误"},
      {"list of texts", Value::StringList({"d1"}), "dept需要格式化的Key:id，数值格式错误"},
  };
  for (const auto& c : cases) {
    Value doc = Value(json::Map{{"dept", c.member}});
    auto r = FormatObjectToIDListMap(doc, "dept", "id");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Error(), c.want) << c.name;
    // The original member must still be there after the error, whole and not half converted.
    EXPECT_EQ(*doc.find("dept"), c.member) << c.name;
  }
}

TEST(BaseSet, CreatesWhatIsMissing) {
  struct Case {
    const char* start;
    const char* path;
    const char* sep;
    Value value;
    const char* want;
  };
  // A list index that has more path behind it pads with nulls: "a.2.x" on an empty map gives two
  // nulls and then the new map at index 2, and "a.5.x" grows a list of two to six. A separator of
  // one blank falls back to ".", whereas " . " is matched whole. With "/" the path "a.b" holds no
  // separator and stays a single key.
  const Case cases[] = {
      {"{}", "a.b.c", ".", Value("v"), R"({"a":{"b":{"c":"v"}}})"},
      {"{}", "a.2.x", ".", Value("v"), R"({"a":[null,null,{"x":"v"}]})"},
      {R"({"a":[1,2]})", "a.5.x", ".", Value("v"), R"({"a":[1,2,null,null,null,{"x":"v"}]})"},
      {R"({"a":[1,2]})", "a.1", ".", Value("v"), R"({"a":[1,"v"]})"},
      {R"({"a":[[0],2]})", "a.0.0", ".", Value(9), R"({"a":[[9],2]})"},
      {"{}", "a.1.0", ".", Value(9), R"({"a":[null,[9]]})"},
      {R"({"a":{"b":1}})", "a.c", ".", Value(2), R"({"a":{"b":1,"c":2}})"},
      {"{}", "key", ".", Value(1), R"({"key":1})"},
      {"{}", "a.b", " ", Value(1), R"({"a":{"b":1}})"},
      {"{}", "a/b", "/", Value(1), R"({"a":{"b":1}})"},
      {"{}", "a . b", " . ", Value(1), R"({"a":{"b":1}})"},
      {"{}", "a.b", "/", Value(1), R"({"a.b":1})"},
      // Texts holding non-empty JSON arrays or objects are stored decoded.
      {"{}", "a.b", ".", Value("[1,2]"), R"({"a":{"b":[1,2]}})"},
      {"{}", "k", ".", Value(R"({"x":{"y":1}})"), R"({"k":{"x":{"y":1}}})"},
      {R"({"a":[0]})", "a.0", ".", Value(R"({"x":1})"), R"({"a":[{"x":1}]})"},
      {"{}", "a.b", ".", Value("{}"), R"({"a":{"b":"{}"}})"},
      {"{}", "a.b", ".", Value("[]"), R"({"a":{"b":"[]"}})"},
      {"{}", "a.b", ".", Value("12"), R"({"a":{"b":"12"}})"},
      {"{}", "a.b", ".", Value("[1,"), R"({"a":{"b":"[1,"}})"},
  };
  for (const auto& c : cases) {
    Value m = J(c.start);
    auto r = BaseSet(m, c.path, c.sep, c.value);
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().Error();
    EXPECT_EQ(Text(m), c.want) << c.start << " " << c.path;
  }
}

TEST(BaseSet, StoredTextsDecodeToPlainKinds) {
  Value m = Value(json::Map{});
  ASSERT_TRUE(BaseSet(m, "a", ".", Value(R"([1,{"b":2}])")).has_value());
  const Value& a = *m.find("a");
  ASSERT_EQ(a.kind(), json::Kind::List);
  // The integer 1 inside the text comes back as a float, because it passes through the JSON
  // decoder rather than keeping an integer kind.
  EXPECT_EQ(a[0].kind(), json::Kind::Float64);
  EXPECT_EQ(a[1].kind(), json::Kind::Map);
  // A list value (not a text) is stored as it is.
  ASSERT_TRUE(BaseSet(m, "b", ".", Value::StringList({"x"})).has_value());
  EXPECT_EQ(m.find("b")->kind(), json::Kind::TypedList);
}

// A document is accepted as the starting container and keeps its kind; the failure table below
// shows that a document nested under a key is refused.
TEST(BaseSet, DocumentAtTheTopIsWalked) {
  Value m = Value::Document();
  ASSERT_TRUE(BaseSet(m, "a.b", ".", Value(1)).has_value());
  EXPECT_EQ(m.kind(), json::Kind::Document);
  EXPECT_EQ(Text(m), R"({"a":{"b":1}})");
}

TEST(BaseSet, Failures) {
  struct Case {
    const char* name;
    Value start;
    const char* path;
    std::string want;
    const char* after;  // what the walk leaves behind
  };
  // A last index may only replace an element that exists, so "a.2" fails on a list of two. An
  // index above 10000 is found before anything is created, which is why "b" is absent afterwards.
  // An index too long to read is only met during the walk: "x" has been made by then and stays,
  // but "y" has not.
  const Case cases[] = {
      {"null map", Value(), "a", "传入对象为空", "null"},
      {"null map, dotted path", Value(), "a.b", "传入对象为空", "null"},
      {"member holds null", J(R"({"a":null})"), "a.b", "数据为空", R"({"a":null})"},
      {"last index beyond the list", J(R"({"a":[1,2]})"), "a.2", "数组下标越界", R"({"a":[1,2]})"},
      {"index as first segment", J("{}"), "0.a", "数据类型不是数组", "{}"},
      {"index on a map", J(R"({"a":{"b":1}})"), "a.0", "数据类型不是数组", R"({"a":{"b":1}})"},
      {"key on a list", J(R"({"a":[1]})"), "a.b", "数据类型不是对象", R"({"a":[1]})"},
      {"key on a scalar", J(R"({"a":1})"), "a.b", "数据类型不是对象", R"({"a":1})"},
      {"key on a nested document", Value(json::Map{{"a", Value::Document()}}), "a.b", "数据类型不是对象",
       R"({"a":{}})"},
      {"unreadable index, created containers stay", J("{}"), "x.y.99999999999999999999.z",
       R"(parsing "99999999999999999999": value out of range)", R"({"x":{}})"},
      {"index past 10000 refused before any change", J(R"({"a":[]})"), "b.c.10001.x", "数组下标越界",
       R"({"a":[]})"},
      {"index past 10000 on the last segment", J(R"({"a":[]})"), "a.10001", "数组下标越界", R"({"a":[]})"},
  };
  for (const auto& c : cases) {
    // Works on a copy because the table is constant and BaseSet changes its argument.
    Value m = c.start;
    auto r = BaseSet(m, c.path, ".", Value("v"));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Error(), c.want) << c.name;
    EXPECT_EQ(Text(m), c.after) << c.name;
  }
}

TEST(BaseSet, IndexBound) {
  Value m = J("{}");
  ASSERT_TRUE(BaseSet(m, "a.10000", ".", Value(1)).has_value());
  // Index 10000 is still allowed, so the new list has 10001 elements counting index 0.
  EXPECT_EQ(m.find("a")->size(), 10001u);
  EXPECT_EQ((*m.find("a"))[10000], Value(1));
  ASSERT_TRUE(BaseSet(m, "b.10000.x", ".", Value(1)).has_value());
  EXPECT_EQ(m.find("b")->size(), 10001u);
  // Twenty digits overflow a 64-bit integer, so the read error is returned instead of the bound
  // error. The list "c" that would have held the index is not created.
  auto r = BaseSet(m, "c.99999999999999999999.x", ".", Value(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Error(), "数组下标越界");
  EXPECT_FALSE(m.contains("c"));
}

// Being valid JSON is not enough: "[]" and "{}" count as plain strings, which is why BaseSet
// stores those two as text instead of decoding them.
TEST(ValiateDataType, Classifies) {
  EXPECT_EQ(valiateDataType("[1]"), "array");
  EXPECT_EQ(valiateDataType(R"({"a":1})"), "map");
  EXPECT_EQ(valiateDataType("[]"), "string");
  EXPECT_EQ(valiateDataType("{}"), "string");
  EXPECT_EQ(valiateDataType("3"), "string");
  EXPECT_EQ(valiateDataType("abc"), "string");
}

TEST(WeekEnumMap, CodeOneIsSunday) {
  const auto& w = WeekEnumMap();
  // Seven digit codes and seven letter codes share one table. Counting starts at Sunday, so "2" is
  // Monday and "7" is Saturday.
  EXPECT_EQ(w.size(), 14u);
  EXPECT_EQ(w.at("1"), "星期天");
  EXPECT_EQ(w.at("SUN"), "星期天");
  EXPECT_EQ(w.at("2"), "星期一");
  EXPECT_EQ(w.at("7"), "星期六");
  EXPECT_EQ(w.at("SAT"), "星期六");
  EXPECT_EQ(w.at("THU"), "星期四");
}

TEST(HasSpecialCharacter, Alphabet) {
  struct Case {
    std::string in;
    bool want;
  };
  // The dot, blank and colon are not among the permitted marks. "é" is valid UTF-8 but neither
  // ASCII nor Han, while the byte 0xff can never occur in UTF-8; both give true. The empty name
  // holds no character to object to.
  const Case cases[] = {
      {"a+b=c", false}, {"a.b", true},   {"设备_(1)!@#$%^&*-", false}, {"", false},
      {"a b", true},    {"a:b", true},   {std::string("ab\xff"), true}, {"é", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HasSpecialCharacter(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace nb::service::util::formatx
