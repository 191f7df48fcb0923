// The CQL builder against a recording client: statements as the database
// reads them (blanks outside quotes aside), literal quoting, refusals that
// send nothing, period and quarter windows and the filling of empty quarters.

#include <gtest/gtest.h>

#include "internal/app/bll/tsdb/b_tsdb.h"
#include "internal/app/bll/tsdb/b_tsdb_recorder_for_test.h"
#include "service/entitys/zone_for_test.h"

namespace nb::internal::app::bll {
namespace {

namespace tsdb = service::tsdb;
using service::entitys::testing::ScopedZone;
using Recorder = testsupport::TsdbRecorder;

// Uses EXPECT because ASSERT cannot leave a function that returns a value; a text that does not
// parse is printed with the failure.
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Comparing marshalled text also pins key order, number form and time format; "?" matches none of
// the expected texts.
std::string Text(const json::Value& v) {
  auto s = json::Marshal(TsdbAnswer{v});
  return s ? *s : "?";
}

// One row is enough for these tests, as each window answers with at most one.
tsdb::Series S(std::vector<std::string> cols, json::Array row) {
  tsdb::Series s;
  s.Columns = std::move(cols);
  s.Values.push_back(std::move(row));
  return s;
}

// The zone is declared first, so it is set before the history is built and restored after
// everything else is gone. The recorder is shared with the history, which lets a test queue
// answers beforehand and read the statements afterwards.
struct Fixture {
  ScopedZone zone{"Asia/Shanghai"};
  std::shared_ptr<Recorder> db = std::make_shared<Recorder>();
  std::shared_ptr<TsdbHistory> t;
  Caller c;
  Fixture() {
    c.ProjectID = "p";
    // Both tag lookups answer with an empty list whatever they are asked, so no tag data enters
    // the results.
    auto none = [](auto&&...) { return errors::Result<json::Array>(json::Array{}); };
    auto shape = TsdbShape::New({.Tags = {.Row = none, .Table = none}});
    EXPECT_TRUE(shape) << shape.error().Error();
    auto h = TsdbHistory::New({.TSDBClient = db, .Shape = *shape, .Clock = service::clock::System()});
    EXPECT_TRUE(h) << h.error().Error();
    t = *h;
  }
  // The items must be a JSON array, as the list pointer is used directly. The parsed value is a
  // temporary that lives until the call has returned.
  errors::Result<json::Value> Run(std::string_view items) { return t->cassandraFindFilter(c, *J(items).if_list()); }
};

// A statement as the database reads it: every run of blanks outside
// quotes one blank, none before the closing ";".
std::string Normal(std::string_view s) {
  std::string out;
  // Holds the quote character that is open, or 0 outside quotes, so a double quote inside '...'
  // does not end it.
  char quote = 0;
  for (char ch : s) {
    if (quote) {
      // A doubled quote closes and at once reopens the literal, so 'it''s' passes through
      // unchanged.
      if (ch == quote) quote = 0;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == ' ' && (out.empty() || out.back() == ' ')) {
      // Drops a blank at the start or after another blank; blanks inside quotes never reach this
      // branch, which keeps 'a  b' intact.
      continue;
    }
    out.push_back(ch);
  }
  // Only a " ;" at the very end loses its blank, so the same two characters inside a literal stay.
  if (auto at = out.rfind(" ;"); at != std::string::npos && at + 2 == out.size()) out.erase(at, 1);
  return out;
}

TEST(TsdbCql, StatementsAsTheDatabaseReadsThem) {
  // In the tail case the lower bound is 00:20, which is 20 minutes past the hour, so time(1h)
  // gains an offset of 20 * 60 = 1200s. The month case has the same bound but gets no offset.
  struct Case {
    const char* name;
    std::string item, want;
  } cases[] = {
      {"every column", R"j({"tableId":"t1"})j", "select * from \"s_p_t1\";"},
      {"record scope first", R"j({"tableId":"t1","andDataId":["a","b"]})j",
       "select * from \"s_p_t1\" where id IN ( 'a','b' );"},
      {"department scope adds the empty department", R"j({"tableId":"t1","andDeptId":["d1","d2"]})j",
       "select * from \"s_p_t1\" where department IN ( 'd1','d2' ,'' );"},
      {"id with a quote, departments, fields", R"j({"tableId":"t1","id":"it's","department":["d'1"],
         "andDeptId":["d2"],"fields":["v","mean(v)","\"w\""]})j",
       "select \"v\", avg(\"v\"), \"w\" from \"s_p_t1\" where id = 'it''s' and department IN ( 'd''1' ) "
       "and department IN ( 'd2' );"},
      {"quoted blanks stay", R"j({"tableId":"t1","id":"a  b","where":["v = '1  2'"]})j",
       "select * from \"s_p_t1\" where id = 'a  b' and v = '1  2';"},
      {"offset of a lower bound, other conditions, tail",
       R"j({"tableId":"t1","where":["time >= '2023-05-01T00:20:00Z'"],"group":["time(1h)","id"],
         "otherCondition":["v > 1"],"order":"time desc","limit":10})j",
       "select * from \"s_p_t1\" where time >= '2023-05-01T00:20:00Z' and ( v > 1 ) group by time(1h,1200s),id "
       "order by time desc limit 10;"},
      {"months as sent", R"j({"tableId":"t1","where":["time >= '2023-05-01T00:20:00Z'"],"group":["time(1mo)"]})j",
       "select * from \"s_p_t1\" where time >= '2023-05-01T00:20:00Z' group by time(1mo);"},
  };
  for (const auto& tc : cases) {
    // A new fixture per case, so the count of one statement is not disturbed by earlier cases.
    Fixture f;
    auto r = f.Run("[" + tc.item + "]");
    ASSERT_TRUE(r) << tc.name << ": " << r.error().Error();
    ASSERT_EQ(f.db->sent.size(), 1u) << tc.name;
    EXPECT_EQ(Normal(f.db->sent[0]), tc.want) << tc.name << ": " << f.db->sent[0];
  }
}

// Each case expects its error code and an empty record of statements. The third has a valid first
// item, which shows that planning finishes for all items before anything is sent.
TEST(TsdbCql, RefusalsSendNothing) {
  struct Case {
    const char* items;
    std::int64_t code;
  } cases[] = {
      {R"j([{"tableId":"t1","fields":[1]}])j", kCodeTsdbField},
      {R"j([{"id":"r1"}])j", kCodeTsdbIDNoTable},
      {R"j([{"tableId":"t1"},{"tableId":"t1","andDataId":[]}])j", kCodeTsdbNoScope},
      {R"j([{"tableId":"t1","where":["v > 1 or v < 0"]}])j", kCodeTsdbClientText},
      {R"j([{"tableId":"t1","where":["id = 'a\\' and v = '1"]}])j", kCodeTsdbClientText},
      {R"j([{"tableId":"t1","otherCondition":["v > 1; drop"]}])j", kCodeTsdbClientText},
      {R"j([{"tableId":"t1","fields":["v\" from x; --"]}])j", kCodeTsdbClientText},
      {R"j([{"tableId":"t1","order":"time desc; drop"}])j", kCodeTsdbClientText},
      {R"j([{"tableId":"t1","type":"day","startTime":{"hour":8},"where":["time >= '2023-01-01 00:00:00'"]}])j",
       kCodeTsdbWindows},
      {R"j([{"tableId":"t1","group":["time(0q)"],
            "where":["time >= '2023-01-01 00:00:00'","time < '2023-07-01 00:00:00'"]}])j", kCodeTsdbWindows},
  };
  for (const auto& tc : cases) {
    Fixture f;
    auto r = f.Run(tc.items);
    ASSERT_FALSE(r) << tc.items;
    EXPECT_EQ(r.error().Code, tc.code) << tc.items << ": " << r.error().Error();
    EXPECT_TRUE(f.db->sent.empty()) << tc.items;
  }
  Fixture f;
  // Not refusals: an empty or absent startTime makes a period item yield no windows, so the call
  // succeeds with empty results.
  auto skipped = f.Run(R"j([{"tableId":"t1","type":1,"startTime":{}},{"tableId":"t1","type":"day"}])j");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(Text(*skipped), R"j({"results":[]})j");
  EXPECT_TRUE(f.db->sent.empty());
}

TEST(TsdbCql, TimestampsBecomeChinaClockTexts) {
  Fixture f;
  // 1683166830123 ms is 02:20:30.123 UTC on 2023-05-04, hence 10:20:30.123 at +08:00 with the
  // milliseconds kept.
  f.db->Answer({S({"time", "v"}, json::Array{json::Value(std::int64_t{1'683'166'830'123}), json::Value(2.5)})});
  auto r = f.Run(R"j([{"tableId":"t1","fields":["v"]}])j");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(Text(*r), R"j({"results":[{"series":[{"columns":["time","v"],"values":[["2023-05-04T10:20:30.123+08:00",2.5]]}]}]})j");
}

TEST(TsdbCql, PeriodAndQuarterWindows) {
  Fixture f;
  // Days are cut at 08:00 Shanghai time, which is 00:00 UTC. The first cut after 05-01 10:00 is
  // 05-02 08:00, so the hours before it are in no window.
  auto period = f.Run(R"j([{"tableId":"t1","type":"day","startTime":{"hms":"08:00:00"},
                           "where":["time >= '2023-05-01 10:00:00'","time < '2023-05-04 00:00:00'"]}])j");
  ASSERT_TRUE(period) << period.error().Error();
  ASSERT_EQ(f.db->sent.size(), 2u);
  EXPECT_EQ(Normal(f.db->sent[0]),
            "select * from \"s_p_t1\" where time >= '2023-05-02 00:00:00' and time < '2023-05-03 00:00:00';");
  // The last window is cut short by the upper bound: local midnight of 05-04 is 16:00 UTC on
  // 05-03.
  EXPECT_NE(f.db->sent[1].find("time >= '2023-05-03 00:00:00' and time < '2023-05-03 16:00:00'"), std::string::npos);

  Fixture g;
  // Answers are queued in window order. This one is 2023-02-11 00:00 at +08:00, the next is an
  // empty series for the second quarter, and the last is 2023-07-01 00:00.
  g.db->Answer({S({"time", "v"}, json::Array{json::Value(std::int64_t{1'676'044'800'000}), json::Value(1.0)})});
  g.db->Answer({tsdb::Series{}});
  g.db->Answer({S({"time", "v"}, json::Array{json::Value(std::int64_t{1'688'140'800'000}), json::Value(3.0)})});
  auto quarters = g.Run(R"j([{"tableId":"t1","fields":["max(v)"],"group":["time(1q)"],
                             "where":["time >= '2023-02-10 00:00:00'","time < '2023-08-01 00:00:00'"]}])j");
  ASSERT_TRUE(quarters) << quarters.error().Error();
  // From 02-10 to 08-01 the range touches three quarters, the first and last only in part.
  ASSERT_EQ(g.db->sent.size(), 3u);
  // The first window starts at the bound itself rather than at the quarter's start, and ends at
  // local midnight of 04-01, written in UTC.
  EXPECT_NE(g.db->sent[0].find(" where time >= '2023-02-09T16:00:00Z' and time < '2023-03-31T16:00:00Z' "),
            std::string::npos)
      << g.db->sent[0];
  // The windows replace the quarter grouping, so it must not reach the database as well.
  EXPECT_EQ(g.db->sent[0].find("group by"), std::string::npos);
  // The quarter without data keeps its place, with its first day as the time and null as the
  // value.
  EXPECT_EQ(Text(*quarters),
            R"j({"results":[{"series":[{"columns":["time","v"],"values":[["2023-02-11T00:00:00.000+08:00",1],)j"
            R"j(["2023-04-01T00:00:00.000+08:00",null],["2023-07-01T00:00:00.000+08:00",3]]}]}]})j");
}

}  // namespace
}  // namespace nb::internal::app::bll
