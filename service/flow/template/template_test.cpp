/*
 * Pins how settings documents are converted: the result for each JSON shape, the error texts, and
 * the content that table-change flows start with. The fixture builds one expression Context with a
 * script runtime and a manual clock and puts it into ctx, which the direct conversion tests pass
 * on. The hook tests pass an empty logger context instead, because the hook builds its own
 * expression Context. Results are mostly compared as encoded JSON text, except in the last test,
 * which compares values to keep number, object and text apart.
 */
#include "service/flow/template/template.h"

#include <gtest/gtest.h>

#include <cmath>

#include "jsvm/jsvm.h"
#include "service/flow/expr/expr.h"

namespace nb::service::flow::tmpl {
namespace {

// A parse failure is recorded without ending the test, and the default value returned then avoids
// reading an empty result.
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Success and failure both fold into one string, so a single EXPECT_EQ covers either; the "error:
// " prefix keeps a failure from looking like encoded JSON.
std::string Text(const errors::Result<json::Value>& r) {
  if (!r) return "error: " + r.error().Error();
  auto t = json::MarshalValue(*r);
  return t ? *t : "unencodable";
}

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = jsvm::Runtime::New({.Clock = clock});
    // A fatal failure here makes gtest skip the test body, so no test runs with a null script
    // runtime.
    ASSERT_TRUE(rt);
    scripts = *rt;
    c->Scripts = scripts;
    c->Clock = clock;
    ctx = expr::WithContext(logger::Context{}, c);
  }
  // The member initialisers of clock and c have run before SetUp, which uses both; scripts and ctx
  // are filled in there.
  std::shared_ptr<clock::ManualClock> clock =
      std::make_shared<clock::ManualClock>(clock::TimePoint(std::chrono::seconds(1'715'739'630)));
  std::shared_ptr<jsvm::Runtime> scripts;
  std::shared_ptr<expr::Context> c = std::make_shared<expr::Context>();
  logger::Context ctx;
};

TEST_F(ConvertTest, DocumentsTakeTheirEffectiveForm) {
  const std::string vars = R"({"#project":"p1","x":5,"y":"@#$eq","o":{"k":"@#$v"}})";
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"a":"{{x}}"})", R"({"a":5})"},
      {R"({"@#$gt":"{{x}}"})", R"({"$gt":5})"},
      {R"(["{{x}}",1,true])", "[5,1,true]"},
      {R"("@#$in")", R"("$in")"},
      {R"("{{y}}")", R"("$eq")"},
      {R"("a@#$b@#$")", R"("a$b$")"},
      // A value that is not text comes back as it is, nothing inside replaced.
      {R"("{{o}}")", R"({"k":"@#$v"})"},
      {"3.5", "3.5"},
      {"true", "true"},
      {"null", "null"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"filter":{"n":{"@#$gt":"{# 1 + 1 #}"}}})", R"({"filter":{"n":{"$gt":2}}})"},
      {R"([{"k":["{{x}}",{"@#$in":["{{y}}"]}]}])", R"([{"k":[5,{"$in":["$eq"]}]}])"},
  };
  for (const auto& k : cases) {
    const json::Value in = J(k.in);
    // Taken before the call, so that a conversion writing into its input would show up as a
    // difference below.
    const json::Value copy = in;
    EXPECT_EQ(Text(ConvertVariable(ctx, vars, in)), k.want) << k.in;
    EXPECT_EQ(in, copy) << k.in;  // the input is never changed
  }
  EXPECT_EQ(c->Variables, vars);  // stays set after the call
}

TEST_F(ConvertTest, TheFirstFailingTemplateEndsIt) {
  const std::string vars = R"({"x":5})";
  // "{{x}}" evaluates first, then "{{nope}}" fails inside a list inside two maps. The error comes
  // out unwrapped, naming the failing template and not its place in the document, and no partial
  // result is returned.
  EXPECT_EQ(Text(ConvertVariable(ctx, vars, J(R"({"a":{"b":["{{x}}","{{nope}}"]}})"))),
            "error: 处理模版[{{nope}}]变量错误,模版[nope]变量未找到");
  // The unclosed "{{x" fails in parsing, before any variable is looked up. Only the start of the
  // message is compared, so text after the quoted suffix may change freely.
  const std::string parse = Text(ConvertVariable(ctx, vars, J(R"(["{{x"])")));
  EXPECT_EQ(parse.rfind("error: 解析模版[{{x]错误,syntax: not found the suffix '}}'", 0), 0u) << parse;
  // An empty logger context carries no expression Context, so this fails before the template is
  // parsed, although the template and variables would do.
  EXPECT_EQ(Text(ConvertVariable(logger::Context{}, vars, J(R"("{{x}}")"))), "error: 模版上下文不存在");
}

TEST_F(ConvertTest, DoConvertVariableEncodesTheVariables) {
  json::Map vars{{"#project", json::Value("p1")}, {"n", json::Value(2.0)}};
  // The map is encoded to JSON text first, and the script then sees n as 2, giving 2 * 10 = 20, a
  // number and not "20".
  EXPECT_EQ(Text(DoConvertVariable(ctx, vars, J(R"({"v":"{# {{n}} * 10 #}"})"))), R"({"v":20})");
  // JSON has no form for NaN, so the encoding fails and the document, itself plain text, is not
  // reached.
  json::Map bad{{"nan", json::Value(std::nan(""))}};
  EXPECT_FALSE(DoConvertVariable(ctx, bad, J(R"("x")")));
}

TEST_F(ConvertTest, ContentHookRunsScriptsInTheProjectsOwnVMs) {
  // Data and Redis stay null, which is enough because these templates use neither variables from a
  // store nor a cache.
  auto hook = ContentHook({.Scripts = scripts, .Clock = clock});
  const std::string data = R"({"tableTitle":"T1","type":"表修改","n":1.5})";
  // the content as JSON: a lone expression keeps its own type
  auto content = [&](std::string_view project, const std::string& tpl) { return Text(hook(logger::Context{}, project, tpl, data)); };
  EXPECT_EQ(content("p1", "{{tableTitle}}/{{type}}"), R"("T1/表修改")");
  EXPECT_EQ(content("p1", "{{n}}"), "1.5");
  // The script counts its own runs in _state, so the result shows whether two calls met the same
  // state: p1 gives 1 and then 2, while p2 starts again at 1.
  const std::string counter = "{# (_state.n=(_state.n||0)+1) #}";
  EXPECT_EQ(content("p1", counter), "1");
  EXPECT_EQ(content("p1", counter), "2");
  EXPECT_EQ(content("p2", counter), "1");
  // Only the wrapping text is compared; what follows the comma is the script engine's own message.
  EXPECT_EQ(content("p1", "{# nosuch() #}").rfind("error: 处理模版[{# nosuch() #}]变量错误,", 0), 0u);
}

// The content a table-change flow starts with is the template's value: a
// number, an object or a boolean as such; only a mixed template is text.
TEST_F(ConvertTest, TableChangeFlowsStartWithTypedContent) {
  struct Case {
    const char* content;
    json::Value want;
  } cases[] = {
      {"{# 1 #}", json::Value(std::int64_t{1})},
      {"{# ({'@#$gt':1}) #}", json::Value(json::Map{{"@#$gt", json::Value(std::int64_t{1})}})},
      {"{# {# 1 #} + 1 #}", json::Value(std::int64_t{2})},
      {"{# 1 > 0 #}", json::Value(true)},
      {"{# 0.5 #}", json::Value(0.5)},
      {"{# [1, 'a'] #}", json::Value(json::Array{json::Value(std::int64_t{1}), json::Value("a")})},
      {"{{tableTitle}}", json::Value("Pumps")},
      {"{{tableTitle}} {# 1 + 1 #} {# 1 > 0 #}", json::Value("Pumps 2 true")},
      {"n={# 1 #}", json::Value("n=1")},
  };
  for (const auto& k : cases) {
    // A minimal flow for the trigger to start: published, with one empty publish entry, and
    // settings that name the same table "t1" as the data below.
    json::Map settings{{"eventType", json::Value("修改数据表")},
                       {"table", json::Value("t1")},
                       {"content", json::Value(k.content)}};
    std::vector<json::Map> flows{json::Map{{"id", json::Value("f1")},
                                           {"status", json::Value("published")},
                                           {"publishFlow", json::Value(json::Array{json::Value(json::Map{})})},
                                           {"settings", json::Value(std::move(settings))}}};
    std::vector<json::Map> started;
    TableFlowHooks h;
    h.Flows = [&](const logger::Context&, std::string_view) -> errors::Result<std::vector<json::Map>> { return flows; };
    // Records the data instead of running a flow, so the content can be examined as the flow would
    // receive it.
    h.Start = [&](const logger::Context&, std::string_view, const json::Map&, const TriggerType&, const std::string&,
                  const json::Map& d) -> errors::Result<void> {
      started.push_back(d);
      return {};
    };
    h.Content = ContentHook({.Scripts = scripts, .Clock = clock});
    json::Map data{{"table", json::Value("t1")}, {"type", json::Value("表修改")}, {"tableTitle", json::Value("Pumps")}};
    ASSERT_TRUE(TriggerTableModifyFlow(logger::Context{}, h, "p1", "user", "u1", data)) << k.content;
    // Checked with ASSERT because started[0] is read next, which needs an element.
    ASSERT_EQ(started.size(), 1u) << k.content;
    ASSERT_TRUE(started[0].contains("content")) << k.content;
    const json::Value& got = started[0].at("content");
    EXPECT_EQ(got, k.want) << k.content << ": " << Text(got);
    // States the difference between text and typed content by itself, without relying on how
    // json::Value compares two kinds.
    EXPECT_EQ(got.if_string() != nullptr, k.want.if_string() != nullptr) << k.content;
  }
}

}  // namespace
}  // namespace nb::service::flow::tmpl
