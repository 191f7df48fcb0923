/*
 * Compiles filter texts for made-up subscribers and hands the resulting tests single events,
 * checking what comes out. The warning cases check which events pass and that a passing one leaves
 * unchanged. The data cases hold filter and event fixed and vary the caller's scope, then check
 * the rounded fields and the stamped time of the payload. The last test checks texts that are
 * refused while compiling, before there is an event. Cases sit in tables, and their assertions
 * print the case's text, so a failure names its row.
 */
#include "internal/app/bll/realtime/b_realtime_filter.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace nb::internal::app::bll::realtime {
namespace {

// Parses a JSON literal of a case. One that does not parse marks the test as failed but still
// yields a default value, so the remaining cases run.
json::Value J(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// One entry of a row scope: the listed rows of a table, or with all set the whole table, for which
// the cases leave the list empty.
service::entitys::FilterTableAndData Entry(std::string table, std::vector<std::string> rows, bool all = false) {
  service::entitys::FilterTableAndData e;
  e.TableId = std::move(table);
  e.Data = json::Value::StringList(rows);
  e.All = all;
  return e;
}

// Which warnings each subscriber gets: by table and row (narrowed to the
// caller's rows), level, type and department.
TEST(RealtimeFilters, AWarningPassesWhenItsRowLevelTypeAndDepartmentDo) {
  // The administrator gets no scope here. Were it consulted for him, the case without a filter
  // would drop its event instead of passing it.
  Viewer admin{.Project = "p", .UserID = "root", .Key = "k", .Admin = true};
  Viewer narrowed{.Project = "p", .UserID = "u1", .Key = "k"};
  // Row r1 of T and the whole of W: of the rows the filter below names, r2 of T alone lies
  // outside.
  narrowed.Scope = {Entry("T", {"r1"}), Entry("W", {}, true)};

  // Names W as a whole and two rows of T. The braces are added by the cases, so that the same text
  // can serve as the body of a filter.
  const std::string rows = R"("tableSetting":[{"id":"W"}],"tableDataSetting":[{"table":{"id":"T"},"selectRecord":[{"id":"r1"},{"id":"r2"}]}])";
  // A case points at one of the viewers above, so these have to outlive the table.
  struct Case {
    const char* what;
    const Viewer* v;
    std::string filter, event;
    bool passes;
  } cases[] = {
      {"admin, no filter: any row", &admin, "{}", R"({"tableId":"X","uid":"x","level":"1","type":"t"})", true},
      {"admin, no filter, no type", &admin, "{}", R"({"tableId":"X","uid":"x","level":"1"})", false},
      {"admin, no filter, no level", &admin, "{}", R"({"tableId":"X","uid":"x","type":"t"})", false},
      {"admin, named rows: another row", &admin, "{" + rows + "}", R"({"tableId":"T","uid":"r3","level":"1","type":"t"})",
       false},
      {"admin, named rows: a named row", &admin, "{" + rows + "}", R"({"tableId":"T","uid":"r2","level":"1","type":"t"})",
       true},
      {"admin, named whole table", &admin, "{" + rows + "}", R"({"tableId":"W","uid":"any","level":"1","type":"t"})",
       true},
      {"narrowed, named row outside his rows", &narrowed, "{" + rows + "}",
       R"({"tableId":"T","uid":"r2","level":"1","type":"t"})", false},
      {"narrowed, named row of his", &narrowed, "{" + rows + "}", R"({"tableId":"T","uid":"r1","level":"1","type":"t"})",
       true},
      {"narrowed, his whole table", &narrowed, "{" + rows + "}", R"({"tableId":"W","uid":"w9","level":"1","type":"t"})",
       true},
      {"narrowed, no filter: his rows only", &narrowed, "{}", R"({"tableId":"X","uid":"x","level":"1","type":"t"})",
       false},
      {"narrowed, no filter: his row", &narrowed, "{}", R"({"tableId":"T","uid":"r1","level":"1","type":"t"})", true},
      {"level listed", &admin, R"({"level":["1","2"]})", R"({"tableId":"X","uid":"x","level":"2","type":"t"})", true},
      {"level not listed", &admin, R"({"level":["1"]})", R"({"tableId":"X","uid":"x","level":"3","type":"t"})", false},
      {"one of its types listed", &admin, R"({"type":["b"]})", R"({"tableId":"X","uid":"x","level":"1","type":["a","b"]})",
       true},
      {"none of its types listed", &admin, R"({"type":["c"]})",
       R"({"tableId":"X","uid":"x","level":"1","type":["a","b"]})", false},
      {"a type of the wrong kind", &admin, "{}", R"({"tableId":"X","uid":"x","level":"1","type":3})", false},
      {"department of the filter", &admin, R"({"departmentFilter":{"area":["d1"]}})",
       R"({"tableId":"X","uid":"x","level":"1","type":"t","_department":{"dept_area":[{"id":"d0"},{"id":"d1"}]}})",
       true},
      {"department outside the filter", &admin, R"({"departmentFilter":{"area":["d1"]}})",
       R"({"tableId":"X","uid":"x","level":"1","type":"t","_department":{"dept_area":{"id":"d2"}}})", false},
      {"no department though the filter names one", &admin, R"({"departmentFilter":{"area":["d1"]}})",
       R"({"tableId":"X","uid":"x","level":"1","type":"t"})", false},
      {"a uid of the wrong kind", &admin, "{}", R"({"tableId":"X","uid":5,"level":"1","type":"t"})", false},
  };
  for (const auto& c : cases) {
    auto compiled = CompileWarning(c.filter, *c.v);
    // The message is streamed when the assertion fails, which is when Refused holds a value, so an
    // empty one is not dereferenced.
    ASSERT_FALSE(compiled.Refused) << c.what << ": " << compiled.Refused->Message;
    auto event = J(c.event);
    auto out = compiled.Pass(event);
    EXPECT_EQ(out.has_value(), c.passes) << c.what;
    if (out) { EXPECT_EQ(*out, event) << c.what << ": sent unchanged"; }
  }
}

// Which subscribers get a row's data frame: the administrator, a caller
// whose scope holds the row's table whole or names the row; never one whose
// scope names other rows or nothing.
TEST(RealtimeFilters, ADataFrameReachesEveryCallerWhoseScopeHoldsTheRow) {
  // Answers every lookup with a default data point, which sets no decimals of its own; the
  // rounding then falls back to three.
  PointLookup points = [](const logger::Context&, const std::string&, const std::string&, const json::Value&,
                          const std::string&) -> errors::Result<std::shared_ptr<const service::entitys::Tag>> {
    return std::make_shared<const service::entitys::Tag>();
  };
  // A fixed clock, so that the time of the payload can be compared exactly.
  auto now = [] { return std::int64_t{1700000000123}; };
  // Filter and event both name row R of table T, so the scope alone decides whether a case passes.
  const std::string filter = R"([{"tableId":"T","id":"R","allTag":true}])";
  // Two kinds of value: the boolean leaves as 1, and 1.23456 leaves as 1.235.
  const json::Value event = J(R"({"tableId":"T","id":"R","tableDataId":"R","fields":{"t1":1.23456,"b":true},"time":0})");
  struct Case {
    const char* what;
    bool admin;
    std::vector<service::entitys::FilterTableAndData> scope;
    bool passes;
  } cases[] = {
      {"administrator", true, {}, true},
      {"whole table", false, {Entry("T", {}, true)}, true},
      {"whole table beside other rows", false, {Entry("X", {"R"}), Entry("T", {}, true)}, true},
      {"his row", false, {Entry("T", {"R"})}, true},
      {"other rows of the table", false, {Entry("T", {"Q"})}, false},
      {"another table whole", false, {Entry("X", {}, true)}, false},
      {"no scope", false, {}, false},
  };
  for (const auto& c : cases) {
    Viewer v{.Project = "p", .UserID = c.admin ? "root" : "u1", .Key = "k", .Admin = c.admin};
    v.Scope = c.scope;
    auto compiled = CompileData(filter, v, points, now);
    ASSERT_FALSE(compiled.Refused) << c.what;
    auto out = compiled.Pass(event);
    // Ends the test on a mismatch, because the lines below dereference the payload.
    ASSERT_EQ(out.has_value(), c.passes) << c.what;
    if (!out) continue;
    EXPECT_EQ(json::MarshalValue((*out)["fields"]).value_or(""), R"({"b":1,"t1":1.235})") << c.what;
    // The event came with time 0, so this value can only be the clock's.
    EXPECT_EQ((*out)["time"].get_int().value_or(0), 1700000000123) << c.what;
  }
}

TEST(RealtimeFilters, AWarningFilterThatDoesNotDecodeEndsTheSubscription) {
  Viewer admin{.Project = "p", .UserID = "root", .Key = "k", .Admin = true};
  // In turn: text cut short, a list in place of the object, a string for the list of levels, an
  // object for the list of tables, a list for the department object.
  for (const char* filter : {"[", "[1]", R"({"level":"1"})", R"({"tableSetting":{"id":"T"}})",
                             R"({"departmentFilter":[1]})"}) {
    auto compiled = CompileWarning(filter, admin);
    ASSERT_TRUE(compiled.Refused) << filter;
    EXPECT_EQ(compiled.Refused->Name, "query") << filter;
    // Tests the beginning of the message; what the decoder adds after the colon is left open.
    EXPECT_EQ(compiled.Refused->Message.rfind("websocket请求参数解序列化失败:", 0), 0u) << compiled.Refused->Message;
  }
}

}  // namespace
}  // namespace nb::internal::app::bll::realtime
