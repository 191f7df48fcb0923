// Items with a region: the Flux program to the blank, refusals before
// anything is sent, the collection of an answer into one series, and the
// road through the history query with a recording runner.

#include "internal/app/bll/tsdb/b_tsdb_geo.h"

#include <gtest/gtest.h>

#include "service/entitys/zone_for_test.h"

namespace nb::internal::app::bll::geo {
namespace {

using service::entitys::testing::ScopedZone;

// EXPECT_TRUE does not stop the test, so a text that is not a JSON object gives an empty map here
// and the caller runs on to its own check instead of reading a missing value.
json::Map Item(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v && v->if_map()) << text;
  return v && v->if_map() ? *v->if_map() : json::Map{};
}

// Project p1 and table t1 make the measurement p1_t1, or t1 alone when Sharding is set. A refusal
// fails the test with its message and gives an empty text, so the comparison that follows fails as
// well.
std::string Program(std::string_view item, const Options& o = {.DBName = "nbdb"}) {
  auto s = Statement(Item(item), "p1", "t1", o);
  EXPECT_TRUE(s) << item << ": " << s.error().Error();
  return s ? *s : "";
}

// The whole program is compared as one text, which pins the blanks, the decimals (3.5 comes out as
// 3.500000) and the order of the stages: region, fill, sort, limit, yield.
TEST(GeoStatement, StagesToTheBlank) {
  const std::string from = "from(bucket:\"nbdb/autogen\") |> ";
  const std::string range = "range(start: 2023-05-01T00:00:00Z, stop: now()) |> ";
  // Shared by the first two cases. The quoted lower bound has to reach range() without its quotes,
  // while now() passes through as it stands; the cases without "where" expect no range stage at
  // all.
  const std::string where = R"j("where":["time >= '2023-05-01T00:00:00Z'","time < now()"])j";
  // Type "line" gives neither import nor region. The function in mean(t1) is dropped and t1
  // filtered. The polygon point that lacks lon is left out, so three points come out as two. The
  // id may match a part of the value, while the andDataId entries are anchored with ^ and $, so
  // r.1 cannot match r.10.
  struct Case {
    std::string item, want;
  } cases[] = {
      {R"j({"fields":["t1"],)j" + where + R"j(,"geo":{"type":"line"}})j",
       from + range + "filter(fn: (r) => r._measurement == \"p1_t1\"  and  r._field == \"t1\"  ) |> yield()"},
      {R"j({"fields":["mean(t1)","t2","t3"],)j" + where +
           R"j(,"geo":{"type":"box","minLat":30,"maxLat":31.5,"minLon":120,"maxLon":121.25}})j",
       "import \"experimental/geo\"\n" + from + range +
           "filter(fn: (r) => r._measurement == \"p1_t1\"  and (  r._field == \"t1\" or  r._field == \"t2\" or "
           " r._field == \"t3\")  ) |> geo.filterRows(region: {minLat: 30.000000, maxLat: 31.500000, "
           "minLon: 120.000000, maxLon: 121.250000}) |> yield()"},
      {R"j({"fields":["t1"],"where":["time > -1h"],"geo":{"type":"circle","lat":1,"lon":2,"radius":3.5,"strict":false},)j"
       R"j("order":"time","limit":10,"fill":"usePrevious: true"})j",
       "import \"experimental/geo\"\nfrom(bucket:\"nbdb/autogen\") |> range(start: -1h) |> "
       "filter(fn: (r) => r._measurement == \"p1_t1\"  and  r._field == \"t1\"  ) |> "
       "geo.filterRows(region: {lat: 1.000000, lon: 2.000000, radius: 3.500000},strict:false) |> "
       "fill(usePrevious: true) |> sort(columns:[\"time\"]) |> limit (n:10) |> yield()"},
      {R"j({"fields":["t1"],"geo":{"type":"polygon","points":[{"lat":1,"lon":2},{"lat":3},{"lat":4,"lon":5}]}})j",
       "import \"experimental/geo\"\nfrom(bucket:\"nbdb/autogen\") |> "
       "filter(fn: (r) => r._measurement == \"p1_t1\"  and  r._field == \"t1\"  ) |> "
       "geo.filterRows(region: {points: [{lat:1.000000,lon:2.000000},{lat:4.000000,lon:5.000000}]}) |> yield()"},
      // ids are matched literally; the scope's ids whole
      {R"j({"fields":["t1"],"id":"a.b","department":["d/1","d2"],"andDataId":["r.1","r|2"],"geo":{}})j",
       "from(bucket:\"nbdb/autogen\") |> filter(fn: (r) => r._measurement == \"p1_t1\"  and  r._field == \"t1\"  and "
       "r.id =~ /a\\.b/  and r.department =~ /d\\/1|d2/  and r.id =~ /^r\\.1$|^r\\|2$/  ) |> yield()"},
  };
  for (const auto& c : cases) EXPECT_EQ(Program(c.item), c.want) << c.item;
  // one database per project: the bucket is the project, the measurement the table
  EXPECT_EQ(Program(R"j({"fields":["t1"],"geo":{}})j", {.DBName = "nbdb", .Sharding = true}),
            "from(bucket:\"p1/autogen\") |> filter(fn: (r) => r._measurement == \"t1\"  and  r._field == \"t1\"  ) "
            "|> yield()");
}

// Both code and full message are compared, because five of the cases share kCodeTsdbClientText and
// differ only in the parameter or reason they name. An empty andDataId or andDeptId is a scope
// with nothing in it and is refused, not read as "no filter". The 3 in fields stands at index 1
// and is reported as number 2.
TEST(GeoStatement, RefusalsNameTheirCause) {
  struct Case {
    std::string item;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {R"j({"geo":{"type":"box"}})j", kCodeTsdbGeoFields, "没有指定要查询的字段"},
      {R"j({"fields":["t1",3],"geo":{}})j", kCodeTsdbField, "fields字段中第 2 个的值为空或者类型错误"},
      {R"j({"fields":["t1"],"andDataId":[],"geo":{}})j", kCodeTsdbNoScope, "权限范围内没有可以查看的设备"},
      {R"j({"fields":["t1"],"andDeptId":[],"geo":{}})j", kCodeTsdbNoScope, "权限范围内没有可以查看的设备"},
      {R"j({"fields":["t1"],"where":["time < now()"],"geo":{}})j", kCodeTsdbClientText,
       "查询参数[where]不合法: 缺少开始时间"},
      {R"j({"fields":["t1"],"where":["time > yesterday"],"geo":{}})j", kCodeTsdbClientText,
       "查询参数[where]不合法: 时间范围 yesterday"},
      {R"j({"fields":["t1"],"fill":"previous) |> drop(columns: [\"x\"]","geo":{}})j", kCodeTsdbClientText,
       "查询参数[fill]不合法: previous) |> drop(columns: [\"x\"]"},
      {R"j({"fields":["t1"],"order":"time\"]) |> yield() //","geo":{}})j", kCodeTsdbClientText,
       "查询参数[order]不合法: time\"]) |> yield() //"},
      {R"j({"fields":["t1"],"geo":{"type":"box","minLat":1}})j", kCodeTsdbClientText,
       "查询参数[geo]不合法: maxLat 不是数字"},
  };
  // ASSERT_FALSE ends the test at the first item that is let through, since s.error() would then
  // have nothing to read; the program that was written is printed with it.
  for (const auto& c : cases) {
    auto s = Statement(Item(c.item), "p1", "t1", {.DBName = "nbdb"});
    ASSERT_FALSE(s) << c.item << " -> " << *s;
    EXPECT_EQ(s.error().Code, c.code) << c.item;
    EXPECT_EQ(s.error().Error(), c.message) << c.item;
  }
  auto noTable = Statement(Item(R"j({"fields":["t1"],"id":"r1","geo":{}})j"), "p1", "", {.DBName = "nbdb"});
  ASSERT_FALSE(noTable);
  EXPECT_EQ(noTable.error().Code, kCodeTsdbIDNoTable);
  // texts that only look odd inside a string stay inside it
  EXPECT_EQ(Program(R"j({"fields":["a\"b$"],"fill":"value: \"n/a\"","geo":{}})j"),
            "from(bucket:\"nbdb/autogen\") |> filter(fn: (r) => r._measurement == \"p1_t1\"  and  r._field == "
            "\"a\\\"b\\$\"  ) |> fill(value: \"n/a\") |> yield()");
}

::nb::pkg::flux::Source Text(std::string s) {
  // The flag sits behind a pointer because the lambda is not mutable: it may write through the
  // pointer but not to a captured bool. Copies of the source share it, so the text is handed out
  // once, as a single chunk, and later calls return false.
  auto done = std::make_shared<bool>(false);
  return [s = std::move(s), done](std::string& into) -> errors::Result<bool> {
    if (*done) return false;
    *done = true;
    into += s;
    return true;
  };
}

std::unique_ptr<::nb::pkg::flux::QueryTableResult> Answer(std::string csv) {
  return std::make_unique<::nb::pkg::flux::QueryTableResult>(Text(std::move(csv)),
                                                             []() -> errors::Result<void> { return {}; });
}

// The second and third tables both feed t2, and 00:02:00 occurs for t1 and t2, so values have to
// be joined by time. The .5 in the first row checks the cut to the second, the empty _value checks
// a null, and the last table carries text where the others carry doubles.
const char* kAnswer =
    "#datatype,string,long,dateTime:RFC3339,string,string,double\n"
    "#group,false,false,false,true,true,false\n"
    "#default,_result,,,,,\n"
    ",result,table,_time,_measurement,_field,_value\n"
    ",,0,2023-05-01T00:00:00.5Z,p1_t1,t1,1.5\n"
    ",,0,2023-05-01T00:01:00Z,p1_t1,t1,\n"
    ",,0,2023-05-01T00:02:00Z,p1_t1,t1,2\n"
    "\n"
    "#datatype,string,long,dateTime:RFC3339,string,string,double\n"
    "#group,false,false,false,true,true,false\n"
    "#default,_result,,,,,\n"
    ",result,table,_time,_measurement,_field,_value\n"
    ",,1,2023-05-01T00:02:00Z,p1_t1,t2,7\n"
    "\n"
    "#datatype,string,long,dateTime:RFC3339,string,string,string\n"
    "#group,false,false,false,true,true,false\n"
    "#default,_result,,,,,\n"
    ",result,table,_time,_measurement,_field,_value\n"
    ",,2,2023-05-01T00:03:00Z,p1_t1,t2,seven\n";

// The values at 00:02:00 come from different tables and have to land in one row, [2,7]; t2 is null
// in the rows before it. The text value at 00:03:00 has no row in the expected answer.
TEST(GeoCollect, OneSeriesAValuePerDataPointAndNoPartialAnswers) {
  auto reader = Answer(kAnswer);
  auto r = Collect(*reader);
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(r->Series.size(), 1u);
  const auto& s = r->Series[0];
  EXPECT_EQ(s.Name, "p1_t1");
  EXPECT_EQ(s.Columns, (std::vector<std::string>{"time", "t1", "t2"}));
  json::Value rows = json::Value::List({});
  for (const auto& row : s.Values) rows.if_list()->push_back(json::Value(row));
  EXPECT_EQ(json::MarshalValue(rows).value(),
            R"j([["2023-05-01T00:00:00Z",1.5,null],["2023-05-01T00:01:00Z",null,null],["2023-05-01T00:02:00Z",2,7]])j");

  // A table with the columns error and reference is the database's own failure report. Collect has
  // to fail on it and keep both cells in the message, joined as "out of memory,5".
  auto failed = Answer("#datatype,string,string\n#group,true,true\n#default,,\n,error,reference\n,out of memory,5\n");
  auto f = Collect(*failed);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Code, kCodeTsdbDatabase);
  EXPECT_NE(f.error().Error().find("out of memory,5"), std::string::npos) << f.error().Error();
}

// The time-series client of a history whose items all take the Flux road:
// any statement sent to it is a fault.
class NoStatements : public service::tsdb::TSDB {
 public:
  errors::Result<std::vector<service::tsdb::QueryResult>> Query(const service::tsdb::Call&, const std::string&,
                                                                const std::string& statement) override {
    // ADD_FAILURE marks the test as failed without leaving the function, so an empty result is
    // still returned and the run can go on to its end.
    ADD_FAILURE() << "a region item reached the client: " << statement;
    return std::vector<service::tsdb::QueryResult>{};
  }
  errors::Result<std::map<std::string, std::vector<std::string>>> QueryField(const service::tsdb::Call&,
                                                                             const std::string&,
                                                                             const std::string&) override {
    ADD_FAILURE() << "QueryField";
    return std::map<std::string, std::vector<std::string>>{};
  }
  errors::Result<std::vector<service::tsdb::QueryResult>> QueryFilter(const service::tsdb::Call&, const std::string&,
                                                                      const std::vector<json::Map>&) override {
    ADD_FAILURE() << "QueryFilter";
    return std::vector<service::tsdb::QueryResult>{};
  }
  errors::Result<void> Write(const service::tsdb::Call&, const std::string&,
                             const std::vector<service::tsdb::Row>&) override {
    ADD_FAILURE() << "Write";
    return {};
  }
};

// The item's script has to reach the recording lambda, which answers with kAnswer, and the series
// has to come back shaped by the tags. The second half repeats the same call with a runner that
// fails.
TEST(GeoRoad, TheHistoryQueryAnswersRegionsThroughFlux) {
  ScopedZone zone("UTC");
  // The fixed 0 of t1 turns 1.5 into 2 in the shaped answer, while t2 has no such setting and
  // keeps its 7. The lambdas below capture this list by reference, so it has to outlive the shape.
  json::Array tags{json::Value(json::Map{{"id", json::Value("t1")}, {"fixed", json::Value(std::int64_t{0})}}),
                   json::Value(json::Map{{"id", json::Value("t2")}})};
  auto shape = TsdbShape::New(
      {.Tags = {.Row = [&](const logger::Context&, const std::string&, const std::string&,
                           const json::Value&) { return errors::Result<json::Array>(tags); },
                .Table = [&](const logger::Context&, const std::string&,
                             const std::string&) { return errors::Result<json::Array>(tags); }}});
  ASSERT_TRUE(shape) << shape.error().Error();
  // The runner writes to these three through references, so they are declared before the history
  // object that holds it and are destroyed after it.
  std::vector<std::string> sent;
  std::optional<std::chrono::milliseconds> limit;
  bool refuse = false;
  // the history road as the wiring builds it, over a recording Flux runner
  auto t = TsdbHistory::New(
      {.TSDBClient = std::make_shared<NoStatements>(),
       .Shape = *shape,
       .Clock = service::clock::System(),
       .Geo = Road(*shape, {.DBName = "nbdb"},
                   [&](std::string_view script, std::optional<std::chrono::milliseconds> l)
                       -> errors::Result<std::unique_ptr<::nb::pkg::flux::QueryTableResult>> {
                     sent.emplace_back(script);
                     limit = l;
                     if (refuse) return errors::Err(errors::New("Influx 查询flux数据错误: HTTP 500: boom"));
                     return Answer(kAnswer);
                   })});
  ASSERT_TRUE(t) << t.error().Error();
  Caller c;
  c.ProjectID = "p1";
  // The deadline is a point in time but the runner gets a span, so the limit is whatever is left
  // when the call is made. That is why it is checked below as a range, above 0 and at most 30000
  // ms, and not as an exact number.
  c.Deadline = Caller::Clock::now() + std::chrono::seconds(30);
  auto items = json::Parse(R"j([{"tableId":"t1","fields":["t1","t2"],"geo":{"type":"box","minLat":1,"maxLat":2,
                                 "minLon":3,"maxLon":4}}])j");
  auto r = (*t)->influxDBFindFilterV2(c, *items->if_list());
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("import \"experimental/geo\"\nfrom(bucket:\"nbdb/autogen\")")) << sent[0];
  ASSERT_TRUE(limit);
  EXPECT_GT(limit->count(), 0);
  EXPECT_LE(limit->count(), 30'000) << "the request's deadline bounds the exchange";
  EXPECT_EQ(json::MarshalValue(*r).value(),
            R"j({"results":[{"series":[{"columns":["time","t1","t2"],"name":"p1_t1","values":[["2023-05-01T00:00:00Z",2,null],["2023-05-01T00:01:00Z",null,null],["2023-05-01T00:02:00Z",2,7]]}]}]})j");

  refuse = true;
  auto failed = (*t)->influxDBFindFilterV2(c, *items->if_list());
  ASSERT_FALSE(failed);
  // The runner's error has to come back under the database code with its own text kept, so the
  // HTTP status stays visible to the caller.
  EXPECT_EQ(failed.error().Code, kCodeTsdbDatabase);
  EXPECT_NE(failed.error().Error().find("HTTP 500: boom"), std::string::npos) << failed.error().Error();
}

}  // namespace
}  // namespace nb::internal::app::bll::geo
