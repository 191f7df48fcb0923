/*
 * Templates are run through parsing and evaluation, and the outcome is compared as text, so one
 * string comparison covers both the type and the content of a value. Each fixture holds a Context
 * that its tests may alter between evaluations; Eval parses a template and calls the tree with a
 * request context carrying that Context. The first fixture works from variables, scripts and a
 * manual clock, the second from a Redis client and a fake gateway that holds the records to load.
 * The other tests look at the parsed tree's spans, the display form of values, and path reads on
 * plain JSON text.
 */
#include "service/flow/expr/expr.h"

#include <gtest/gtest.h>

#include <ctime>

#include "jsvm/jsvm.h"
#include "json/json.h"
#include "service/cache/testutil.h"
#include "service/flow/expr/jsonpath.h"

namespace nb::service::flow::expr {
namespace {

using namespace std::chrono_literals;

// Several members exist for one edge: "o.k" holds a quote so that escaping shows, the third
// element of "arr" has no "x", "dot.key" is reachable only with an escaped dot, and "v" is large
// enough for exponent form once it is joined to text.
const char* kVars = R"({"#project":"p1","a":5,"v":1500000,"o":{"k":"v\"q","n":[1,2]},"nul":null,"s":"text",
  "n":2,"arr":[{"x":1},{"x":2},{"y":3}],"dot.key":"d","f":{"#$user":{"id":"u1","_tableName":"user","name":"Ann"}}})";

// The result as JSON text, or "error: " and its text.
std::string Text(const errors::Result<json::Value>& r) {
  if (!r) return "error: " + r.error().Error();
  auto t = json::MarshalValue(*r);
  return t ? *t : "unencodable";
}

// No data or Redis client is set here, so these tests stay with expressions that are answered, or
// refused, before a record has to be loaded.
class ExprTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = jsvm::Runtime::New({.Clock = clock});
    // A fatal failure here keeps GoogleTest from running the test body, so no test starts without
    // its script runtime.
    ASSERT_TRUE(rt);
    c->Scripts = *rt;
    c->Clock = clock;
    c->Variables = kVars;
  }
  // A parse error leaves through NB_TRY as the result, so a test can expect syntax errors and
  // evaluation errors in the same way.
  errors::Result<json::Value> Eval(std::string_view tpl) {
    auto e = Parse(tpl);
    NB_TRY(e);
    return (*e)->Call(WithContext(logger::Context{}, c));
  }
  // The expected text is computed with the process's time zone instead of being written out, so
  // the tests hold in whatever zone they run. strftime returns the number of characters written,
  // which becomes the string's length; the longest layout used here needs 19 of the 32 bytes.
  std::string LocalTime(const char* layout) {
    const std::time_t t = static_cast<std::time_t>(clock::UnixSeconds(*clock));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, layout, &tm));
  }
  std::shared_ptr<clock::ManualClock> clock =
      std::make_shared<clock::ManualClock>(clock::TimePoint(std::chrono::seconds(1'715'739'630)));
  // Shared with the request context that Eval builds, so assigning c->Variables in a test takes
  // effect at the next Eval.
  std::shared_ptr<Context> c = std::make_shared<Context>();
};

// A template that is one expression keeps the value's type: "{{a}}" gives the number 5, while
// "x{{a}}" and "{{a}}{{a}}" are joined to the texts "x5" and "55". Likewise 1500000 stays as it is
// alone but becomes 1.5e+06 after "v=".
TEST_F(ExprTest, TemplatesEvaluate) {
  struct Case {
    const char* tpl;
    std::string want;  // JSON text of the value, or "error: " and a part of the text
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"}} x #}", R"("}} x #}")"},
      {"{{a}}", "5"},
      {"x{{a}}", R"("x5")"},
      {"{{a}}{{a}}", R"("55")"},
      {"{{ a }}", "5"},
      {"{{v}}", "1500000"},
      {"v={{v}}", R"("v=1.5e+06")"},
      {"{{s}}", R"("text")"},
      {"{{nul}}", "null"},
      {"x{{nul}}", R"("x\u003cnil\u003e")"},
      // An object alone keeps its type; at the start or the end it is its
      // JSON text as written in the variables; unquoted in mid-text it is
      // joined in its display form.
      {"{{o}}", R"({"k":"v\"q","n":[1,2]})"},
      {"{{o}} ok", R"("{\"k\":\"v\\\"q\",\"n\":[1,2]} ok")"},
      {"ok {{o.n}}", R"("ok [1,2]")"},
      {"a {{o}} b", R"("a map[k:v\"q n:[1 2]] b")"},
      // Paths.
      {"{{arr.#}}", "3"},
      {"{{arr.1.x}}", "2"},
      {"{{arr.#.x}}", "[1,2]"},
      {"{{arr.5}}", "error: 模版[arr.5]变量未找到"},
      {"{{o.?}}", R"("v\"q")"},
      {"{{o.n*}}", "[1,2]"},
      {"{{dot\\.key}}", R"("d")"},
      {"{{missing}}", "error: 模版[missing]变量未找到"},
      // Reference objects: stored members need no load.
      {"{{f.#$user.name}}", R"("Ann")"},
      {"{{f.#$user}}", R"({"_tableName":"user","id":"u1","name":"Ann"})"},
      {"{{g.#$user}}", "error: 变量[g.#$user]配置格式不正确"},
      // Scripts.
      {"{# {{n}} + 1 #}", "3"},
      {"{# {# 1 #} + 1 #}", "2"},
      {"{# {{s}} + '/' + {{o}}.k #}", R"("text/v\"q")"},
      {"{# [{{n}}, 'x'] #}", R"([2,"x"])"},
      {"n is {# {{n}} * 2 #}!", R"("n is 4!")"},
      {"{# '{{n}}' #}", "error: 脚本 {# '{{n}}' #} 模版表达式错误"},
      {"{# nosuch() #}", "error: ReferenceError"},
      // Syntax.
      {"{{a", "error: syntax: not found the suffix '}}' of previous node variable expression in 'a'"},
      {"{# 1", "error: syntax: not found the suffix '#}' of script expression in ' 1'"},
      {"{{#$time", "error: syntax: not found the suffix '}}' of system variable expression in ''"},
      {"{{a {{b}} }}",
       "error: parse expr '{{a {{b}} }}' failed, syntax: previous node variable expression at position 0 '{{a {{b}} "
       "}}' cannot contains sub-expressions"},
      {"{{#$time {{a}} }}", "error: cannot contains sub-expressions"},
  };
  for (const auto& k : cases) {
    const std::string got = Text(Eval(k.tpl));
    // rfind at position 0 is a prefix test. The seven characters of "error: " are then cut off, so
    // the rest may stand anywhere in the message, as "ReferenceError" does.
    if (k.want.rfind("error: ", 0) == 0)
      EXPECT_NE(got.find(k.want.substr(7)), std::string::npos) << k.tpl << " gave " << got;
    else
      EXPECT_EQ(got, k.want) << k.tpl;
  }
}

TEST_F(ExprTest, JSONBetweenQuotesIsAFullStringBody) {
  // The document stays JSON, and the member holds the object's JSON text.
  auto r = Eval(R"({"x": "{{o}}", "y": 1})");
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_TRUE(r->if_string());
  // Parsing the result back is the real check: if the object's own quotes were not escaped, the
  // first of them would end the member "x" early.
  auto doc = json::Parse(*r->if_string());
  ASSERT_TRUE(doc) << *r->if_string();
  // Text encodes the member once more, so the expected text is escaped one level deeper than the
  // member's value, {"k":"v\"q","n":[1,2]}.
  EXPECT_EQ(Text((*doc)["x"]), R"("{\"k\":\"v\\\"q\",\"n\":[1,2]}")");
}

TEST_F(ExprTest, TimeIsTheLocalTimeOfTheClock) {
  EXPECT_EQ(Text(Eval("{{#$time.date}}")), "\"" + LocalTime("%Y-%m-%d") + "\"");
  EXPECT_EQ(Text(Eval("{{#$time}}")), "\"" + LocalTime("%Y-%m-%d %H:%M:%S") + "\"");
  // The opening matches as a prefix: with "stamp" after it the result is still the full date and
  // time. Blanks around ".date" are accepted too, as the next line shows.
  EXPECT_EQ(Text(Eval("{{#$timestamp}}")), "\"" + LocalTime("%Y-%m-%d %H:%M:%S") + "\"");
  EXPECT_EQ(Text(Eval("on {{#$time .date }}")), "\"on " + LocalTime("%Y-%m-%d") + "\"");
}

// "phone" is not stored in the reference object, so a load would be needed. What the load depends
// on is taken away in turn: the project, the record's id, the table name.
TEST_F(ExprTest, ReferencesAndSystemVariablesNeedTheProject) {
  c->Variables = R"({"f":{"#$user":{"id":"u1","_tableName":"user"}}})";
  EXPECT_EQ(Text(Eval("{{f.#$user.phone}}")), "error: 项目id变量为空");
  EXPECT_EQ(Text(Eval("{{#$systemVariable.sv1}}")), "error: 项目id变量为空");
  c->Variables = R"({"#project":"p1","f":{"#$user":{"_tableName":"user"}},"g":{"#$user":{"id":"u1"}}})";
  EXPECT_EQ(Text(Eval("{{f.#$user.phone}}")), "error: 项目[p1]变量[f.#$user.phone]ID变量为空");
  EXPECT_EQ(Text(Eval("{{g.#$user.phone}}")), "error: 项目[p1]变量[g.#$user.phone]表名变量为空");
}

TEST_F(ExprTest, TheTreeKeepsSpansAndPieces) {
  auto e = Parse("a{{ b }}c{# {{d}}+1 #}");
  ASSERT_TRUE(e);
  const auto& top = (*e)->Children();
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0]->Content(), "a");
  EXPECT_EQ(top[1]->Variable(), "b");
  // Text "a" takes offset 0 and "{{ b }}" the seven bytes after it, hence 1 to 8 with the end
  // exclusive. The path itself is trimmed to "b", whereas text pieces keep their blanks, as the
  // script's parts below show.
  EXPECT_EQ(top[1]->Start(), 1);
  EXPECT_EQ(top[1]->End(), 8);
  EXPECT_EQ(top[2]->Content(), "c");
  EXPECT_EQ(top[3]->Content(), "{# {{d}}+1 #}");
  const auto& parts = top[3]->Children();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]->Content(), " ");
  EXPECT_EQ(parts[1]->Variable(), "d");
  EXPECT_EQ(parts[2]->Content(), "+1 ");
  // The longer opening wins at one offset: no path is read out of these.
  auto sys = Parse("{{#$time.date}}{{#$systemVariable.x}}");
  ASSERT_TRUE(sys);
  ASSERT_EQ((*sys)->Children().size(), 2u);
  // Read with the shorter opening "{{", this would be a path expression with the path
  // "#$time.date"; an empty Variable shows that it is not.
  EXPECT_EQ((*sys)->Children()[0]->Variable(), "");
  EXPECT_EQ((*sys)->Children()[1]->Content(), "{{#$systemVariable.x}}");
  // A script's closing marker is never taken for the nested one's.
  auto nested = Parse("{# {# 1 #} #}");
  ASSERT_TRUE(nested);
  ASSERT_EQ((*nested)->Children().size(), 1u);
  // The inner script ends at offset 10. Were its "#}" taken for the outer one's, the outer script
  // would end there and not at 13.
  EXPECT_EQ((*nested)->Children()[0]->End(), 13);
}

// Rows stand on both sides of the exponent limits: 123456 and 0.0001 stay plain, 1000000 and
// 0.00001 do not. Integers have no such limit, and the last row lists "b" first to show that maps
// are sorted.
TEST(DisplayText, GoesByKind) {
  struct Case {
    json::Value v;
    const char* want;
  } cases[] = {
      {json::Value(1000000.0), "1e+06"},
      {json::Value(1500000.0), "1.5e+06"},
      {json::Value(0.00001), "1e-05"},
      {json::Value(123456.0), "123456"},
      {json::Value(0.0001), "0.0001"},
      {json::Value(3.25), "3.25"},
      {json::Value(-2.0), "-2"},
      {json::Value(123456789.0), "1.23456789e+08"},
      {json::Value(7LL), "7"},
      {json::Value(12345678901LL), "12345678901"},
      {json::Value(true), "true"},
      {json::Value(), "<nil>"},
      {json::Value("t"), "t"},
      {json::Value(json::Array{json::Value(1.0), json::Value("x"), json::Value()}), "[1 x <nil>]"},
      {json::Value(json::Map{{"b", json::Value(json::Array{json::Value(json::Map{{"c", json::Value()}})})},
                             {"a", json::Value(1.0)}}),
       "map[a:1 b:[map[c:<nil>]]]"},
  };
  for (const auto& k : cases) EXPECT_EQ(DisplayText(k.v), k.want) << k.want;
}

TEST(JsonPath, ReadsVerbatim) {
  const char* doc = R"({ "a" : { "b" : [ 1 , {"c": "x\"y"} ] }, "e\u0041": true, "n": null })";
  EXPECT_EQ(GetPath(doc, "a.b"), R"([ 1 , {"c": "x\"y"} ])");
  EXPECT_EQ(GetPath(doc, "a.b.1.c"), R"("x\"y")");
  EXPECT_EQ(GetPath(doc, "eA"), "true");
  EXPECT_EQ(GetPath(doc, "n"), "null");
  EXPECT_EQ(GetPath(doc, "a.b.#"), "2");
  EXPECT_EQ(GetPath(doc, "a.b.2"), std::nullopt);
  EXPECT_EQ(GetPath(doc, "a.c"), std::nullopt);
  // "?" stands for exactly one character, and the key "a" has none left after its "a". Alone, as
  // in the next line, it takes the first one-character key.
  EXPECT_EQ(GetPath(doc, "a?"), std::nullopt);
  EXPECT_EQ(GetPath(doc, "?"), R"({ "b" : [ 1 , {"c": "x\"y"} ] })");
  EXPECT_EQ(GetPath("{\"a*\": 1, \"ab\": 2}", "a\\*"), "1");
  EXPECT_EQ(GetPath("{\"ab\": 2}", "a\\*"), std::nullopt);
  // A value cut off before its closing bracket is not found, rather than returned in part.
  EXPECT_EQ(GetPath("{\"x\": [1, 2", "x"), std::nullopt);
}

// Loads of reference segments and system variables go through the read
// caches (in process, then Redis, then the gateway).
class ExprLoadTest : public cache::testutil::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    kinds = {"user", "system_variable", "T1", "dept", "table"};
    // The shared_ptr does not own gw, so its deleter does nothing; the default one would delete an
    // object that belongs to the fixture.
    c->DataClient = std::shared_ptr<cache::DataAquisitionClient>(&gw, [](cache::DataAquisitionClient*) {});
    c->RedisClient = cli;
    // "name" is stored in the user object and "phone" is not, so the same reference can be read
    // both without a load and with one.
    c->Variables = R"({"#project":")" + p + R"(","f":{"#$user":{"id":"u1","_tableName":"user","name":"Ann"}},
      "row":{"#$T1":{"id":"r1","_tableName":"T1"}},"bad":{"#$role":{"id":"x","_tableName":"role"}},
      "tbl":{"#$table":{"id":"T1","_tableName":"table"}}})";
  }
  errors::Result<json::Value> Eval(std::string_view tpl) {
    auto e = Parse(tpl);
    NB_TRY(e);
    return (*e)->Call(WithContext(logger::Context{}, c));
  }
  std::shared_ptr<Context> c = std::make_shared<Context>();
};

TEST_P(ExprLoadTest, ReferenceSegmentsLoadTheLiveRecord) {
  gw.records["user/u1"] = R"({"id":"u1","name":"Ann","phone":"555","password":"hash","password2":"hash"})";
  gw.records["T1/r1"] = R"({"id":"r1","n":5,"owner":{"name":"Bo"},"password":"p"})";
  gw.records["table/T1"] = R"({"id":"T1","title":"Pumps"})";
  gw.records["systemVariable/sv1"] = R"({"id":"sv1","name":"limit","value":42})";
  // This has to stay ahead of the loading lines, because the call count is expected to be zero
  // right after it.
  EXPECT_EQ(Text(Eval("{{f.#$user.name}}")), R"("Ann")");
  EXPECT_EQ(gw.calls, 0);  // stored in the reference object
  EXPECT_EQ(Text(Eval("{{f.#$user.phone}}")), R"("555")");
  EXPECT_EQ(Text(Eval("{{row.#$T1.n}}")), "5");
  // Segments after the reference continue inside the loaded record, here through "owner" to
  // "name".
  EXPECT_EQ(Text(Eval("{{row.#$T1.owner.name}}")), R"("Bo")");
  EXPECT_EQ(Text(Eval("{{tbl.#$table.title}}")), R"("Pumps")");
  EXPECT_EQ(Text(Eval("{{#$systemVariable.sv1}}")), "42");
  EXPECT_EQ(Text(Eval("limit {{#$systemVariable. sv1 }}")), R"("limit 42")");
  // Loaded records carry no passwords; a member the record lacks is not found.
  for (const char* tpl : {"{{f.#$user.password}}", "{{f.#$user.password2}}", "{{row.#$T1.password}}"})
    EXPECT_NE(Text(Eval(tpl)).find("变量不存在"), std::string::npos) << tpl;
  EXPECT_EQ(Text(Eval("{{f.#$user.email}}")), "error: 项目[" + p + "]变量[f.#$user.email]变量不存在");
  // A platform table is never read as a work table.
  EXPECT_NE(Text(Eval("{{bad.#$role.name}}")).find("不是工作表"), std::string::npos);
  // Load failures name what was loaded.
  EXPECT_NE(Text(Eval("{{#$systemVariable.nosuch}}")).find("变量[nosuch]查询系统变量错误"), std::string::npos);
  // The gateway has no record for u9, and as a fresh id it cannot be answered from the u1 record
  // that was loaded above.
  c->Variables = R"({"#project":")" + p + R"(","f":{"#$user":{"id":"u9","_tableName":"user"}}})";
  EXPECT_NE(Text(Eval("{{f.#$user.phone}}")).find("查询用户错误"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Redis, ExprLoadTest, ::testing::Values(false), cache::testutil::TopologyName);

}  // namespace
}  // namespace nb::service::flow::expr
