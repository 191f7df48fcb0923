// The TDengine builder against a recording client: statements to the
// blank, scopes that cannot be widened, refusals that send nothing, period
// and quarter windows, and the shapes of the answers.

#include <gtest/gtest.h>

#include "internal/app/bll/tsdb/b_tsdb.h"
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

std::string Text(const json::Value& v) {
  auto s = json::Marshal(TsdbAnswer{v});
  return s ? *s : "?";
}

tsdb::Series S(std::vector<std::string> cols, std::string_view rows) {
  tsdb::Series s;
  s.Columns = std::move(cols);
  const json::Value v = J(rows);
  for (const auto& r : *v.if_list()) s.Values.push_back(*r.if_list());
  return s;
}

struct Fixture {
  ScopedZone zone{"Asia/Shanghai"};
  std::shared_ptr<Recorder> db = std::make_shared<Recorder>();
  std::shared_ptr<TsdbHistory> t;
  Caller c;
  Fixture() {
    c.ProjectID = "p";
    auto tags = *J(R"j([{"id":"value"}])j").if_list();
    auto shape = TsdbShape::New(
        {.Tags = {.Row = [tags](const logger::Context&, const std::string&, const std::string&,
                                const json::Value&) { return errors::Result<json::Array>(tags); },
                  .Table = [tags](const logger::Context&, const std::string&,
                                  const std::string&) { return errors::Result<json::Array>(tags); }}});
    EXPECT_TRUE(shape) << shape.error().Error();
    auto h = TsdbHistory::New({.TSDBClient = db, .Shape = *shape, .Clock = service::clock::System()});
    EXPECT_TRUE(h) << h.error().Error();
    t = *h;
  }
  errors::Result<json::Value> Run(std::string_view items) { return t->taosFindFilterV2(c, *J(items).if_list()); }
};

std::string B(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

TEST(TsdbTaos, StatementsToTheBlank) {
  const std::string id24 = "64a7f0c2e4b0a1b2c3d4e5f6";
  struct Case {
    const char* name;
    std::string item;
    std::string want;
  } cases[] = {
      {"one field: ts first, not null", R"j({"tableId":"t1","fields":["value"]})j",
       "select ts, `value` from `p`.`t1`" + B(6) + " where value<> 'null' " + B(6) + " ;"},
      {"aggregate, offset of a local bound", R"j({"tableId":"t1","fields":["mean(value)"],"group":["time(1d)"],
         "where":["time >= '2023-01-01 00:00:00'"]})j",
       "select  avg(`value`) from `p`.`t1`" + B(6) + " where ts >= '2023-01-01 00:00:00' interval(1d,57600s)" + B(5) +
           " ;"},
      {"UTC bound on a whole day: no offset", R"j({"tableId":"t1","fields":["MEAN(value)","max(\"value\")"],
         "group":["time(1d)"],"where":["time >= '2023-01-01T00:00:00Z'"]})j",
       "select  avg(`value`), max(`value`) from `p`.`t1`" + B(6) + " where ts >= '2023-01-01T00:00:00Z' interval(1d)" +
           B(5) + " ;"},
      {"row scope of whole ids", R"j({"tableId":"t1","andDataId":[")j" + id24 + R"j("],"where":["time > now() - 1h"]})j",
       "select * from `p`.`t1`" + B(5) + " where ( id IN ('" + id24 + "') )   and ts > now - 1h" + B(6) + " ;"},
      {"departments: last 18, short whole, escaped", R"j({"tableId":"t1","department":["abcdefghijklmnopqrstuvwxyz","d_1%'"],
         "andDeptId":["x\\y"]})j",
       "select * from `p`.`t1`" + B(3) +
           " where ( department  like '%ijklmnopqrstuvwxyz%'  or department like '%d\\_1\\%\\'%'  ) " +
           "  and ( department like '%x\\\\\\\\y%'  ) " + B(8) + " ;"},
      {"department scope alone adds the empty department", R"j({"tableId":"t1","andDeptId":["",7]})j",
       "select * from `p`.`t1`" + B(4) + " where ( department = ''  or department like '%7%'  or department = '' ) " +
           B(8) + " ;"},
      {"id, group tags, tail", R"j({"tableId":"t1","id":"r'1","group":["time(10m)","tag1","tag2"],"fill":"0",
         "order":"ts desc","limit":10,"offset":2})j",
       "select * from `p`.`t1`   where id  = 'r\\'1' " + B(5) +
           "interval(10m)  group by tag1,tag2 fill(value,0) order by ts desc limit 10 offset 2 ;"},
      {"months, time words, nanoseconds, or bracketed", R"j({"tableId":"t1","group":["time(1mo)"],"fill":"previous",
         "where":["time >= 1672502400000000000","uptime > 3 or time < now()"],"otherCondition":["a = 'time'"]})j",
       "select * from `p`.`t1`" + B(6) +
           " where ts >= 1672502400000 and ( uptime > 3 or ts < now ) and ( a = 'time' )  interval(1n)  fill(previous)" +
           B(3) + " ;"},
  };
  for (const auto& tc : cases) {
    Fixture f;
    auto r = f.Run("[" + tc.item + "]");
    ASSERT_TRUE(r) << tc.name << ": " << r.error().Error();
    ASSERT_EQ(f.db->sent.size(), 1u) << tc.name;
    EXPECT_EQ(f.db->sent[0], tc.want) << tc.name;
  }
}

TEST(TsdbTaos, RefusalsSendNothing) {
  struct Case {
    const char* items;
    std::int64_t code;
  } cases[] = {
      {R"j([{"tableId":"t1","fields":[1]}])j", kCodeTsdbField},
      {R"j([{"id":"r1"}])j", kCodeTsdbIDNoTable},
      {R"j([{"tableId":"t1"},{"tableId":"t1","andDataId":[]}])j", kCodeTsdbNoScope},
      {R"j([{"tableId":"t1","andDeptId":[]}])j", kCodeTsdbNoScope},
      {R"j([{"tableId":"t1","where":["time > 0) or (1 = 1"]}])j", kCodeTsdbClientText},
      {R"j([{"tableId":"t1","where":["value =~ /x/"]}])j", kCodeTsdbClientText},
      {R"j([{"tableId":"t1","where":["id = 'a\\' or 1=1"]}])j", kCodeTsdbClientText},
      {R"j([{"tableId":"t1","otherCondition":["1 = 1) or (1 = 1"]}])j", kCodeTsdbClientText},
      {R"j([{"tableId":"t1","fields":["a`b"]}])j", kCodeTsdbClientText},
      {R"j([{"tableId":"t1","order":"ts; drop"}])j", kCodeTsdbClientText},
      {R"j([{"tableId":"t1","fill":"1) x"}])j", kCodeTsdbClientText},
      {R"j([{"tableId":"t1","group":["time(xd)"],"where":["time > '2023-01-01T00:00:00Z'"]}])j", kCodeTsdbClientText},
      {R"j([{"tableId":"t1","type":"fortnight","startTime":{},
            "where":["time >= '2023-01-01 00:00:00'","time < '2023-01-03 00:00:00'"]}])j", kCodeTsdbWindows},
      {R"j([{"tableId":"t1","type":"day","startTime":{"hms":"08:00:00"},"where":["time >= '2023-01-01 00:00:00'"]}])j",
       kCodeTsdbWindows},
      {R"j([{"tableId":"t1","group":["time(0q)"],
            "where":["time >= '2023-01-01 00:00:00'","time < '2023-07-01 00:00:00'"]}])j", kCodeTsdbWindows},
      {R"j([{"tableId":"t1","group":["time(1q)"],"where":["time < now()"]}])j", kCodeTsdbWindows},
  };
  for (const auto& tc : cases) {
    Fixture f;
    auto r = f.Run(tc.items);
    ASSERT_FALSE(r) << tc.items;
    EXPECT_EQ(r.error().Code, tc.code) << tc.items << ": " << r.error().Error();
    EXPECT_TRUE(f.db->sent.empty()) << tc.items;
  }
}

TEST(TsdbTaos, AnswersArePlainGroupedOrEmpty) {
  Fixture f;
  f.db->Answer({S({"ts", "value"}, R"j([["2023-05-04T10:20:30.123+08:00",1.23456]])j")});
  f.db->Answer({tsdb::Series{}});  // what the client answers for a missing database
  f.db->Answer({S({"value", "site"}, R"j([[10.5,"a"],[11,"b"],[12,"a"],[13,""],[14,null]])j")});
  auto r = f.Run(R"j([{"tableId":"t1","fields":["value"]},{"tableId":"t1"},
                      {"tableId":"t1","group":["site"],"where":["time >= '2023-01-01 00:00:00'"]}])j");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(Text(*r),
            R"j({"results":[{"series":[{"name":"t1","columns":["ts","value"],"values":[["2023-05-04T10:20:30.123+08:00",1.235]]}]},)j"
            R"j({"series":[{"name":"t1","columns":[],"values":[]}]},)j"
            R"j({"series":[{"name":"t1","columns":["time","value"],"values":[["2023-01-01 00:00:00",10.5],["2023-01-01 00:00:00",12]],"point":{"site":"a"}},)j"
            R"j({"name":"t1","columns":["time","value"],"values":[["2023-01-01 00:00:00",11]],"point":{"site":"b"}}]}]})j");
}

TEST(TsdbTaos, PeriodWindowsRunOneStatementEach) {
  Fixture f;
  f.db->Answer({S({"ts", "value"}, R"j([["2023-01-01T08:00:00.000+08:00",1]])j")});
  auto r = f.Run(R"j([{"tableId":"t1","fields":["value"],"type":"day","startTime":{"hms":"08:00:00"},
                      "where":["time >= '2023-01-01 00:00:00'","time < '2023-01-03 00:00:00'"]}])j");
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(f.db->sent.size(), 2u);
  EXPECT_EQ(f.db->sent[0], "select ts, `value` from `p`.`t1`" + B(6) +
                               " where ts >= '2023-01-01 00:00:00' and ts < '2023-01-02 00:00:00' " + B(6) + " ;");
  EXPECT_NE(f.db->sent[1].find(" where ts >= '2023-01-02 00:00:00' and ts < '2023-01-02 16:00:00' "), std::string::npos)
      << f.db->sent[1];
  // each window's entry nests the converter's list
  EXPECT_EQ(Text(*r),
            R"j({"results":[{"series":[{"series":[{"columns":["ts","value"],"values":[["2023-01-01T08:00:00.000+08:00",1]]}]}]},)j"
            R"j({"series":[{"series":[{}]}]}]})j");
}

TEST(TsdbTaos, QuarterWindowsAreCompletedPerLabel) {
  Fixture f;
  f.db->Answer({S({"ts", "value"}, R"j([["2023-01-15T00:00:00.000+08:00",2]])j")});
  f.db->Answer({S({"ts", "value"}, R"j([])j")});
  auto r = f.Run(R"j([{"tableId":"t1","fields":["max(value)"],"group":["time(1q)"],
                      "where":["time >= '2023-01-15 00:00:00'","time < '2023-07-01 00:00:00'"]}])j");
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(f.db->sent.size(), 2u);
  EXPECT_EQ(f.db->sent[0], "select  max(`value`) from `p`.`t1`" + B(6) +
                               " where ts >= '2023-01-14T16:00:00Z' and ts < '2023-03-31T16:00:00Z'  interval(1q)" +
                               B(5) + " ;");
  EXPECT_NE(f.db->sent[1].find("ts >= '2023-03-31T16:00:00Z' and ts < '2023-06-30T16:00:00Z'"), std::string::npos)
      << f.db->sent[1];
  EXPECT_EQ(Text(*r),
            R"j({"results":[{"series":[{"columns":["ts","value"],"values":[["2023-01-15T00:00:00.000+08:00",2],)j"
            R"j(["2023-04-01T00:00:00.000+08:00",null]]}]},)j"
            R"j({"series":[{"columns":["ts","value"],"values":[["2023-01-01T00:00:00.000+08:00",null],)j"
            R"j(["2023-04-01T00:00:00.000+08:00",null]]}]}]})j");
}

TEST(TsdbTaos, TheSQLConditionDialectsKeepTheirQuotes) {
  namespace q = influxql;
  for (const char* ok : {"ts > now - 1h", "`v 1` <> 'x'", "id = 'a\\'b'", "ts < now()"})
    EXPECT_TRUE(q::CheckConditionIn(q::Dialect::Taos, "where", ok)) << ok;
  for (const char* bad : {"v =~ /x/", "id = 'a' ; drop", "`v = 1"})
    EXPECT_FALSE(q::CheckConditionIn(q::Dialect::Taos, "where", bad)) << bad;
  for (const char* ok : {"id = 'it''s'", "\"v\"\"x\" > 1", "id = 'a\\' and v > 1"})
    EXPECT_TRUE(q::CheckConditionIn(q::Dialect::Cql, "where", ok)) << ok;
  for (const char* bad : {"a = 1 or b = 2", "id = 'a\\' or 1=1 '", "v =~ /x/"})
    EXPECT_FALSE(q::CheckConditionIn(q::Dialect::Cql, "where", bad)) << bad;
}

}  // namespace
}  // namespace nb::internal::app::bll
