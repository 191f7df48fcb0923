// The InfluxQL builder and the shaping against a recording time-series
// client: statement texts to the blank, the order of the answers, the
// refusals that send nothing, period and calendar windows in two zones, and
// the value rule of the shaped cells.

#include "internal/app/bll/tsdb/b_tsdb.h"

#include <gtest/gtest.h>

#include "internal/app/bll/tsdb/detail/b_tsdb_influxql.h"
#include "internal/app/bll/tsdb/b_tsdb_recorder_for_test.h"
#include "service/entitys/zone_for_test.h"

namespace nb::internal::app::bll {
namespace {

namespace tsdb = service::tsdb;
using service::entitys::testing::ScopedZone;
using Recorder = testsupport::TsdbRecorder;

json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The statements and their shaping as the wiring builds them, over the
// recorder; the row's data points come from rowTags, which a test may make
// fail.
struct Fixture {
  std::shared_ptr<Recorder> db = std::make_shared<Recorder>(Recorder::WhenEmpty::EmptyPerStatement);
  Caller c;
  json::Array tags;
  std::function<errors::Result<json::Array>()> rowTags = [this] { return errors::Result<json::Array>(tags); };
  std::shared_ptr<TsdbShape> shape;
  std::shared_ptr<TsdbHistory> t;
  explicit Fixture(bool sharding = false) {
    tags = *J(R"j([{"id":"t1"},{"id":"t2","fixed":1},{"id":"r","statsMethod":"runtime",
                  "showSetting":{"unit":"h","fixed":0,"policy":"round"}}])j")
                .if_list();
    c.ProjectID = "p1";
    auto s = TsdbShape::New(
        {.Tags = {.Row = [this](const logger::Context&, const std::string&, const std::string&,
                                const json::Value&) { return rowTags(); },
                  .Table = [this](const logger::Context&, const std::string&,
                                  const std::string&) { return errors::Result<json::Array>(tags); }}});
    EXPECT_TRUE(s) << s.error().Error();
    shape = *s;
    auto h = TsdbHistory::New(
        {.TSDBClient = db, .Shape = shape, .Clock = service::clock::System(), .Sharding = sharding});
    EXPECT_TRUE(h) << h.error().Error();
    t = *h;
  }
  Fixture(const Fixture&) = delete;
  errors::Result<json::Value> Run(std::string_view items) {
    auto v = J(items);
    return t->influxDBFindFilterV2(c, *v.if_list());
  }
};

TEST(TsdbInfluxQL, PlainStatementsToTheBlank) {
  const std::string eleven(11, ' ');
  struct Case {
    const char* name;
    const char* item;
    bool sharding;
    std::string want;
  } cases[] = {
      {"one field", R"j({"tableId":"t1","fields":["t1"]})j", false, "select  \"t1\" from \"p1_t1\"" + eleven + ";"},
      {"sharding", R"j({"tableId":"t1","fields":["t1"]})j", true, "select  \"t1\" from \"t1\"" + eleven + ";"},
      {"no fields", R"j({"tableId":"t1"})j", false, "select * from \"p1_t1\"" + eleven + ";"},
      {"tablename wins", R"j({"tableId":"t1","tablename":"t2"})j", false, "select * from \"p1_t2\"" + eleven + ";"},
      {"id, group with offset, tail",
       R"j({"tableId":"t1","id":"r1","fields":["t1","mean(t2)"],"where":["time >= '2023-01-01T00:30:00Z'"],
           "group":["time(1h)","id"],"fill":"null","order":"time desc","limit":10,"offset":5})j",
       false,
       "select  \"t1\", mean(\"t2\") from \"p1_t1\"  where id = 'r1'      and time >= '2023-01-01T00:30:00Z'  group by "
       "time(1h,1800s),id fill(null) order by time desc limit 10 offset 5;"},
      {"now: no offset", R"j({"tableId":"t1","where":["time >= now() - 1d"],"group":["time(1h)","id"]})j", false,
       "select * from \"p1_t1\"       where time >= now() - 1d  group by time(1h),id    ;"},
      {"department scope alone", R"j({"tableId":"t1","andDeptId":["d1"]})j", false,
       "select * from \"p1_t1\"     where ( department =~ /d1/ or department = '' )        ;"},
      {"departments and scope", R"j({"tableId":"t1","department":["d2"],"andDeptId":["d1"]})j", false,
       "select * from \"p1_t1\"    where  department =~ /d2/   and ( department =~ /d1/ )        ;"},
      {"record scope", R"j({"tableId":"t1","andDataId":["a","b"]})j", false,
       "select * from \"p1_t1\"      where ( id =~ /^a$|^b$/ )       ;"},
      {"empty department list writes nothing", R"j({"tableId":"t1","department":[],"where":["t1 > 1"]})j", false,
       "select * from \"p1_t1\"       where t1 > 1     ;"},
      {"top-level or is bracketed", R"j({"tableId":"t1","andDataId":["R"],"where":["t1 > 0 or t1 > 0"]})j", false,
       "select * from \"p1_t1\"      where ( id =~ /^R$/ )   and ( t1 > 0 or t1 > 0 )     ;"},
      {"literal escapes", R"j({"tableId":"t\"1","id":"it's\\","andDataId":["a/b.c"]})j", false,
       "select * from \"p1_t\\\"1\"  where id = 'it\\'s\\\\'     and ( id =~ /^a\\/b\\.c$/ )       ;"},
      {"limit rounds", R"j({"tableId":"t1","limit":10.6,"offset":"5"})j", false,
       "select * from \"p1_t1\"          limit 11 ;"},
      // a half goes to the even neighbour, as the whole-number format does
      {"limit half to even", R"j({"tableId":"t1","limit":2.5,"offset":0.5})j", false,
       "select * from \"p1_t1\"          limit 2 offset 0;"},
      {"limit half up to even", R"j({"tableId":"t1","limit":3.5,"offset":1.5})j", false,
       "select * from \"p1_t1\"          limit 4 offset 2;"},
      {"other conditions", R"j({"tableId":"t1","where":["time > now() - 1h"],"otherCondition":["t1 > 1","and t2 < 2"]})j",
       false, "select * from \"p1_t1\"       where time > now() - 1h and ( t1 > 1 and t2 < 2 )      ;"},
  };
  for (const auto& tc : cases) {
    Fixture f(tc.sharding);
    auto r = f.Run(std::string("[") + tc.item + "]");
    ASSERT_TRUE(r) << tc.name << ": " << r.error().Error();
    ASSERT_EQ(f.db->sent.size(), 1u) << tc.name;
    EXPECT_EQ(f.db->sent[0], tc.want) << tc.name;
  }
}

TEST(TsdbInfluxQL, EmptyListAsksNothing) {
  Fixture f;
  auto r = f.Run("[]");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::MarshalValue(*r).value(), R"j({"results":[]})j");
  EXPECT_TRUE(f.db->sent.empty());
}

TEST(TsdbInfluxQL, RefusalsSendNothing) {
  struct Case {
    const char* items;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {R"j([{"tableId":"t1","fields":[1]}])j", kCodeTsdbField, "fields字段中第 1 个的值为空或者类型错误"},
      {R"j([{"id":"r1"}])j", kCodeTsdbIDNoTable, "未指定工作表记录ID r1 对应的工作表"},
      {R"j([{"tableId":"t1","andDataId":[]}])j", kCodeTsdbNoScope, "权限范围内没有可以查看的设备"},
      {R"j([{"tableId":"t1"},{"tableId":"t1","where":["time > 0; select * from \"q_T\""]}])j", kCodeTsdbClientText,
       "查询参数[where]不合法: 不允许的字符 ;"},
      {R"j([{"tableId":"t1","where":["time > 0) or (1 = 1"]}])j", kCodeTsdbClientText, ""},
      {R"j([{"tableId":"t1","where":["t1 =~ 'x'"]}])j", kCodeTsdbClientText, ""},
      {R"j([{"tableId":"t1","otherCondition":["t1 > 1 or"]}])j", kCodeTsdbClientText, ""},
      {R"j([{"tableId":"t1","fields":["t1\" from x; drop"]}])j", kCodeTsdbClientText, ""},
      {R"j([{"tableId":"t1","fields":["mean(t1), max(t2)"]}])j", kCodeTsdbClientText, ""},
      {R"j([{"tableId":"t1","group":["time(1h); drop"]}])j", kCodeTsdbClientText, ""},
      {R"j([{"tableId":"t1","order":"time desc; drop"}])j", kCodeTsdbClientText, ""},
      {R"j([{"tableId":"t1","fill":"0) ; drop"}])j", kCodeTsdbClientText, ""},
      {R"j([{"tableId":"t1","group":["time(xh)"],"where":["time > '2023-01-01T00:00:00Z'"]}])j",
       kCodeTsdbClientText, ""},
      {R"j([{"tableId":"t1","where":["time > '2023-01-01T00:00:00.1234Z'"],"group":["time(1h)"]}])j",
       kCodeTsdbTimeParse, ""},
      {R"j([{"tableId":"t1","type":"fortnight","startTime":{},
            "where":["time >= '2023-01-01 00:00:00'","time < '2023-01-03 00:00:00'"]}])j",
       kCodeTsdbWindows, "统计周期参数不合法: type fortnight"},
      {R"j([{"tableId":"t1","type":"day","startTime":{"hms":"08:00:00"},"where":["time >= now() - 1d"]}])j",
       kCodeTsdbWindows, ""},
      {R"j([{"tableId":"t1","type":"minute","startTime":{"second":0},
            "where":["time >= '2023-01-01 00:00:00'","time < '2024-01-01 00:00:00'"]}])j",
       kCodeTsdbWindows, ""},
      {R"j([{"tableId":"t1","type":"day","startTime":{"hour":"8"},
            "where":["time >= '2023-01-01 00:00:00'","time < '2023-01-03 00:00:00'"]}])j",
       kCodeTsdbPeriodStart, ""},
      {R"j([{"tableId":"t1","group":["time(0mo)"],
            "where":["time >= '2023-01-01 00:00:00'","time < '2023-03-15 00:00:00'"]}])j",
       kCodeTsdbWindows, ""},
      {R"j([{"tableId":"t1","group":["time(1mo)"],"where":["time < now()"]}])j", kCodeTsdbWindows, ""},
      {R"j([{"tableId":"t1","geo":{"type":"box"}}])j", kCodeTsdbQuery, "地理查询尚未提供"},
  };
  for (const auto& tc : cases) {
    Fixture f;
    auto r = f.Run(tc.items);
    ASSERT_FALSE(r) << tc.items;
    EXPECT_EQ(r.error().Code, tc.code) << tc.items << ": " << r.error().Error();
    EXPECT_EQ(r.error().StatusCode, 400) << tc.items;
    if (!tc.message.empty()) {
      EXPECT_EQ(r.error().Message, tc.message) << tc.items;
    }
    EXPECT_TRUE(f.db->sent.empty()) << tc.items << " sent " << f.db->sent[0];
  }
  Fixture f;
  auto r = f.Run(R"j([{"tableId":"t1","fields":["t1",1]}])j");
  ASSERT_FALSE(r);
  EXPECT_EQ(json::MarshalValue(*r.error().Data).value(), R"j({"index":2})j");
}

TEST(TsdbInfluxQL, ClientTextsThatAreValidKeepTheirText) {
  for (const char* ok : {"time >= '2023-05-01T00:00:00Z'", "time < now()", "time > now() - 1d",
                         "id = 'R' and (t1 >= -1.5 or t1 <> 2)", "department =~ /^d1$/", "\"t 1\" != 'x'",
                         "time <= 1682899200000ms"}) {
    EXPECT_TRUE(influxql::CheckCondition("where", ok)) << ok;
  }
  bool top = false;
  ASSERT_TRUE(influxql::CheckCondition("where", "(a = 1 or b = 2) and c = 3", &top));
  EXPECT_FALSE(top);
  ASSERT_TRUE(influxql::CheckCondition("where", "a = 1 and b = 2 OR c = 3", &top));
  EXPECT_TRUE(top);
  struct Sel {
    const char* in;
    const char* out;
  } sels[] = {{"t1", "\"t1\""},
              {"mean(t1)", "mean(\"t1\")"},
              {"mean(t2) AS a", "mean(\"t2\") AS a"},
              {"max(\"t1\") AS \"m\"", "max(\"t1\") AS \"m\""}};
  for (const auto& s : sels) {
    auto got = influxql::SelectItem(s.in);
    ASSERT_TRUE(got) << s.in;
    EXPECT_EQ(*got, s.out);
  }
  for (const char* g : {"time(1h)", "time(1mo)", "time(10m,30s)", "id", "\"site\""})
    EXPECT_TRUE(influxql::CheckGroup(g)) << g;
  for (const char* fill : {"null", "none", "previous", "linear", "0", "-1.5"}) EXPECT_TRUE(influxql::CheckFill(fill));
}

TEST(TsdbInfluxQL, PlainItemsShareOneCallAfterPeriodItems) {
  ScopedZone zone("Asia/Shanghai");
  Fixture f;
  auto r = f.Run(R"j([{"tableId":"A"},
    {"tableId":"B","type":"day","startTime":{"hms":"08:00:00"},
     "where":["time >= '2023-01-01 00:00:00'","time < '2023-01-03 00:00:00'"]},
    {"tableId":"C"}])j");
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(f.db->sent.size(), 2u);
  const std::string nine(9, ' ');
  EXPECT_EQ(f.db->sent[0],
            "select * from \"p1_B\"       where time >= '2023-01-01 00:00:00' and time < '2023-01-02 00:00:00' " + std::string(5, ' ') + ";"
            "select * from \"p1_B\"       where time >= '2023-01-02 00:00:00' and time < '2023-01-02 16:00:00' " + std::string(5, ' ') + ";");
  EXPECT_EQ(f.db->sent[1], "select * from \"p1_A\"" + std::string(11, ' ') + ";select * from \"p1_C\"" +
                               std::string(11, ' ') + ";");
  // a calendar item runs the pending plain ones first
  Fixture g;
  ASSERT_TRUE(g.Run(R"j([{"tableId":"A"},{"tableId":"B","group":["time(1mo)"],
    "where":["time >= '2023-01-01 00:00:00'","time < '2023-03-15 00:00:00'"]}])j"));
  ASSERT_EQ(g.db->sent.size(), 2u);
  EXPECT_EQ(g.db->sent[0], "select * from \"p1_A\"" + std::string(11, ' ') + ";");
}

TEST(TsdbTimeZones, CalendarBucketsBeginAtMidnightOfUTC8) {
  struct Case {
    const char* zone;
    const char* group;
    std::vector<std::pair<std::string, std::string>> buckets;
  } cases[] = {
      {"Asia/Shanghai", "time(1mo)",
       {{"2023-01-01T00:00:00+08:00", "2023-01-31T16:00:00Z"},
        {"2023-01-31T16:00:00Z", "2023-02-28T16:00:00Z"},
        {"2023-02-28T16:00:00Z", "2023-03-15T00:00:00+08:00"}}},
      {"Asia/Shanghai", "time(2mo)",
       {{"2023-01-01T00:00:00+08:00", "2023-02-28T16:00:00Z"}, {"2023-02-28T16:00:00Z", "2023-03-15T00:00:00+08:00"}}},
      {"UTC", "time(1mo)",
       {{"2023-01-01T00:00:00Z", "2023-01-31T16:00:00Z"},
        {"2023-01-31T16:00:00Z", "2023-02-28T16:00:00Z"},
        {"2023-02-28T16:00:00Z", "2023-03-15T00:00:00Z"}}},
      {"UTC", "time(1q)", {{"2023-01-01T00:00:00Z", "2023-03-15T00:00:00Z"}}},
  };
  for (const auto& tc : cases) {
    ScopedZone zone(tc.zone);
    Fixture f;
    auto r = f.Run(std::string(R"j([{"tableId":"T","group":[")j") + tc.group +
                   R"j("],"where":["time >= '2023-01-01 00:00:00'","time < '2023-03-15 00:00:00'"]}])j");
    ASSERT_TRUE(r) << r.error().Error();
    ASSERT_EQ(f.db->sent.size(), 1u);
    std::string want;
    for (const auto& [a, b] : tc.buckets)
      want += "select * from \"p1_T\"       where time >= '" + a + "' and time < '" + b + "' " + std::string(5, ' ') + ";";
    EXPECT_EQ(f.db->sent[0], want) << tc.zone << " " << tc.group;
  }
}

TEST(TsdbTimeZones, CalendarRowsOnePerBucketWithNullsForEmptyOnes) {
  for (const char* z : {"Asia/Shanghai", "UTC"}) {
    ScopedZone zone(z);
    Fixture f;
    // January and March have data, February none
    std::vector<tsdb::QueryResult> res(3);
    res[0].Series.push_back({"p1_T", {}, {"time", "mean"}, {{json::Value("2022-12-31T16:00:00Z"), json::Value::NumberText("1.23456")}}});
    res[2].Series.push_back({"p1_T", {}, {"time", "mean"}, {{json::Value("2023-02-28T16:00:00Z"), json::Value::NumberText("3")}}});
    f.db->answers.push_back(res);
    auto r = f.Run(R"j([{"tableId":"T","fields":["mean(t1)"],"group":["time(1mo)"],
      "where":["time >= '2023-01-01T00:00:00+08:00'","time < '2023-03-15T00:00:00+08:00'"]}])j");
    ASSERT_TRUE(r) << r.error().Error();
    EXPECT_EQ(json::MarshalValue(*r).value(),
              R"j({"results":[{"series":[{"columns":["time","mean"],"name":"p1_T","values":[["2022-12-31T16:00:00Z",1.23456],["2023-01-31T16:00:00Z",null],["2023-02-28T16:00:00Z",3]]}]}]})j")
        << z;
  }
}

TEST(TsdbShaping, ValueRuleAliasesAndTimes) {
  ScopedZone zone("UTC");
  Fixture f;
  f.tags = *J(R"j([{"id":"t1"},{"id":"temp","fixed":1},{"id":"z","fixed":0},{"id":"w","fixed":2.7},
                  {"id":"r","statsMethod":"runtime","showSetting":{"unit":"h","fixed":0,"policy":"round"}}])j")
                .if_list();
  tsdb::QueryResult res;
  res.Series.push_back({"p1_T",
                        {},
                        {"time", "t1", "TEMP", "z", "w", "r", "a", "other"},
                        {{json::Value(std::int64_t{1682899200123}), json::Value::NumberText("1.23456"),
                          json::Value::NumberText("1.23456"), json::Value::NumberText("1.5"),
                          json::Value::NumberText("1.23456"), json::Value::NumberText("7200"),
                          json::Value::NumberText("2.26"), json::Value::NumberText("1.23456")},
                         {json::Value("2023-05-01T00:00:00Z"), json::Value("abc")}}});
  tsdb::QueryResult failed;
  failed.Err = "partial failure";
  std::vector<tsdb::QueryResult> results{res, failed};
  AliasMap alias;
  formatTagAliasMap({"mean(temp) AS a", "max(t1) as b", "mean(\"z\") AS \"q\""}, alias, "T");
  EXPECT_EQ(alias, (AliasMap{{"T|a", "temp"}, {"T|\"q\"", "z"}}));
  auto out = f.shape->InfluxResultConvertMap(f.c, results, {"R", "R"}, {"T", "T"}, alias);
  ASSERT_TRUE(out) << out.error().Error();
  EXPECT_EQ(json::MarshalValue(json::Value(*out)).value(),
            R"j([{"series":[{"columns":["time","t1","TEMP","z","w","r","a","other"],"name":"p1_T","values":[["2023-05-01T08:00:00.123+08:00",1.235,1.2,2,1.23,2,2.3,1.23456],["2023-05-01T00:00:00Z","abc"]]}]}])j");

  f.tags = *J(R"j([{"id":"t1","fixed":"2"}])j").if_list();
  std::vector<tsdb::QueryResult> again{res};
  auto bad = f.shape->InfluxResultConvertMap(f.c, again, {"R2"}, {"T"}, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Error().starts_with("转换小数字位为数字失败:")) << bad.error().Error();

  // the row's points cannot be read: 120170004 with the row
  f.rowTags = [] { return errors::Result<json::Array>(errors::Err(errors::New("store down"))); };
  std::vector<tsdb::QueryResult> third{res};
  auto unread = f.shape->InfluxResultConvertMap(f.c, third, {"R3"}, {"T"}, {});
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().Code, kCodeTsdbRowTags);
  EXPECT_EQ(json::MarshalValue(*unread.error().Data).value(), R"j({"dataID":"R3"})j");
}

TEST(TsdbShaping, MergeKeepsTheLastSeriesNameAndEveryRow) {
  Fixture f;
  std::vector<tsdb::QueryResult> results(4);
  for (int m = 0; m < 3; ++m)
    results[m].Series.push_back(
        {"m" + std::to_string(m), {}, {"time", "x"}, {{json::Value("t" + std::to_string(m)), json::Value("v")}}});
  auto out = f.shape->InfluxResultConvertMapMoAndY(f.c, results, {"", "", "", ""}, {"", "", "", ""}, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(json::MarshalValue(json::Value(*out)).value(),
            R"j([{"series":[{"columns":["time","x"],"name":"m2","values":[["t0","v"],["t1","v"],["t2","v"]]}]}])j");
  std::vector<tsdb::QueryResult> none(2);
  auto empty = f.shape->InfluxResultConvertMapMoAndY(f.c, none, {"", ""}, {"", ""}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::MarshalValue(json::Value(*empty)).value(), R"j([{"series":[]}])j");
}

// Each object refuses to be built without what it cannot work without,
// naming it.
TEST(TsdbWiring, NewNamesTheMissingCollaborator) {
  Fixture f;
  auto none = [](auto&&...) { return errors::Result<json::Array>(json::Array{}); };
  auto shape = TsdbShape::New({.Tags = {.Row = none}});
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().Error(), "组件[bll::TsdbShape]缺少必需的协作者[TagReaders]");
  struct Case {
    const char* missing;
    TsdbHistory::Deps d;
  } cases[] = {
      {"TSDB", {.Shape = f.shape, .Clock = service::clock::System()}},
      {"bll::TsdbShape", {.TSDBClient = f.db, .Clock = service::clock::System()}},
      {"Clock", {.TSDBClient = f.db, .Shape = f.shape}},
  };
  for (auto& c : cases) {
    auto r = TsdbHistory::New(std::move(c.d));
    ASSERT_FALSE(r) << c.missing;
    EXPECT_EQ(r.error().Error(), std::string("组件[bll::TsdbHistory]缺少必需的协作者[") + c.missing + "]");
  }
  auto logic = Tsdb::New({.Tags = {.Row = none, .Table = none}, .Clock = service::clock::System()});
  ASSERT_FALSE(logic);
  EXPECT_EQ(logic.error().Error(), "组件[bll::Tsdb]缺少必需的协作者[History]");
}

}  // namespace
}  // namespace nb::internal::app::bll
