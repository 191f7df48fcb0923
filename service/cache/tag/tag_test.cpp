// Data points of rows: the overlay of a row's data point on its table's, and
// the in-process entries built from the definition and row caches (real
// Redis, single server and cluster).
#include "service/cache/tag/tag.h"

#include <gtest/gtest.h>

#include "service/cache/table/table.h"
#include "service/cache/table_data/table_data.h"
#include "service/cache/testutil.h"
#include "service/redisdb/redisdb.h"

namespace nb::service::cache::tag {
namespace {

using namespace std::chrono_literals;
const logger::Context ctx;

// A decoding failure is reported but does not stop the test, which goes on with whatever was
// decoded.
entitys::Tag T(std::string_view json) {
  entitys::Tag t;
  EXPECT_TRUE(json::Unmarshal(json, t)) << json;
  return t;
}

// Gives the whole data point as text, so that one comparison covers every field that is
// marshalled.
std::string J(const entitys::Tag& t) { return *json::Marshal(t); }

// The table's data point sets each field that the rows below try to clear or change, so a wrong
// rule in Overlay shows up as a lost or unexpected value.
TEST(TagOverlay, WhatARowMayChange) {
  auto table = T(R"({"id":"t","name":"table","unit":"°C","fixed":2,"notExtend":true,
    "rules":{"llow":1,"low":2,"hhigh":9},"timeoutWarn":{"ruleid":"w"},"logic":{"a":1},"value":5})");
  struct Case {
    const char* row;
    const char* what;
    std::function<void(const entitys::Tag&)> check;
  } cases[] = {
      {R"({"id":"t","fixed":0,"unit":""})", "fixed 0 and an empty unit keep the table's",
       [](const entitys::Tag& r) {
         EXPECT_EQ(r.Unit, "°C");
         EXPECT_EQ(*json::MarshalValue(r.Fixed), "2");
       }},
      {R"({"id":"t","notExtend":false})", "a row cannot turn notExtend off",
       [](const entitys::Tag& r) { EXPECT_TRUE(r.NotExtend); }},
      {R"({"id":"t","rules":{"high":7}})", "one limit replaces all rules",
       [](const entitys::Tag& r) {
         // The table's llow 1 and hhigh 9 must be gone, because a single limit on the row replaces
         // the whole set.
         EXPECT_TRUE(r.Rules.Llow.is_null());
         EXPECT_TRUE(r.Rules.Hhigh.is_null());
         EXPECT_EQ(*json::MarshalValue(r.Rules.High), "7");
       }},
      {R"({"id":"t","logic":{},"value":null,"name":"row","timeoutWarn":{"ruleid":"mine"}})",
       "an empty object and null keep the table's; warnings are always the table's",
       [](const entitys::Tag& r) {
         EXPECT_EQ(*json::MarshalValue(r.Logic), R"({"a":1})");
         EXPECT_EQ(*json::MarshalValue(r.Value), "5");
         EXPECT_EQ(r.Name, "row");
         // Overlay does not copy TimeoutWarn, so the row's "mine" is ignored.
         EXPECT_EQ(r.TimeoutWarn.Ruleid, "w");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(Overlay(table, T(c.row)));
  }
  // Defined on the row only: its fields, and no warnings of a table.
  auto only = Overlay(entitys::Tag{}, T(R"({"id":"r","name":"row","timeoutWarn":{"ruleid":"x"}})"));
  EXPECT_EQ(only.Name, "row");
  // Compares the full text, so the row's warning "x" must have left no trace.
  EXPECT_EQ(J(only), J(T(R"({"id":"r","name":"row"})")));
}

// Serves one definition and one row from the gateway's records, under "table/t1" and "t1/r1".
class DataPoints : public testutil::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    // Between them the two records cover each case: temp is in both, avg only in the table and own
    // only in the row.
    gw.records["table/t1"] = R"({"id":"t1","device":{"tags":[{"id":"temp","name":"from table","unit":"°C"}]},
      "computed":{"tags":[{"id":"avg","name":"average"}]}})";
    gw.records["t1/r1"] = R"({"id":"r1","_settings":{"device":{"tags":[{"id":"temp","name":"from row"}]},
      "computed":{"tags":[{"id":"own","name":"row only"}]}}})";
  }
  void TearDown() override {
    // The caches are process-wide statics, so entries left here would be seen by later tests. This
    // runs before the base TearDown because the deletions still need cli, which may be null if
    // SetUp did not get that far.
    if (cli) {
      (void)table_data::TriggerDelete(ctx, *cli, p, "t1", json::Value("r1"));
      (void)table::TriggerDelete(ctx, *cli, p, "t1");
    }
    RedisTest::TearDown();
  }
};

TEST_P(DataPoints, BuiltFromTheDefinitionAndTheRow) {
  // For temp the name comes from the row, while the unit, which the row does not set, comes from
  // the table.
  struct Case {
    const char* tag;
    const char* name;  // nullptr: not found
    const char* unit;
  } cases[] = {{"temp", "from row", "°C"}, {"avg", "average", ""}, {"own", "row only", ""}, {"none", nullptr, ""}};
  for (const auto& c : cases) {
    auto t = FindLocalCache(ctx, *cli, gw, p, "t1", json::Value("r1"), c.tag);
    if (!c.name) {
      ASSERT_FALSE(t);
      // The text before the comma is added by FindLocalCache, the rest comes from build.
      EXPECT_EQ(t.error().Message, "按类型查询事件错误,工作表:t1 记录:r1 中未找到tag:none");
      continue;
    }
    ASSERT_TRUE(t) << c.tag << ": " << t.error().Error();
    EXPECT_EQ((*t)->Name, c.name);
    EXPECT_EQ((*t)->Unit, c.unit);
  }
  // A row that cannot be read hides the table's data point.
  auto t = FindLocalCache(ctx, *cli, gw, p, "t1", json::Value("r9"), "temp");
  // The definition does hold temp, but there is no record for r9, so build fails before it can
  // fall back to the table.
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message.starts_with("按类型查询事件错误,工作表:t1 记录:r9 中未找到tag:temp 错误详情 查询接口错误,"))
      << t.error().Message;
}

TEST_P(DataPoints, AnEntryLivesSixtySecondsFromItsBuildUnlessItsRowChanges) {
  // Tied to TagCache, whose entries are the ones whose age is tested here.
  testutil::Clock clock(TagCache());
  auto first = FindLocalCache(ctx, *cli, gw, p, "t1", json::Value("r1"), "temp");
  ASSERT_TRUE(first);
  clock.now += 59s;
  auto hit = FindLocalCache(ctx, *cli, gw, p, "t1", json::Value("r1"), "temp");
  ASSERT_TRUE(hit);
  // Both sides are shared pointers, so this checks for the very same object, not just equal
  // content.
  EXPECT_EQ(*hit, *first);
  // Brings the age to 59 + 1 = 60 s from the build; had the hit at 59 s renewed the entry, it
  // would still be served.
  clock.now += 1s;  // hits did not extend it
  auto rebuilt = FindLocalCache(ctx, *cli, gw, p, "t1", json::Value("r1"), "temp");
  ASSERT_TRUE(rebuilt);
  // The content is unchanged, so only the address tells a rebuild from a hit. As first still holds
  // the old object, the new one cannot reuse its address.
  EXPECT_NE(*rebuilt, *first);

  gw.records["t1/r1"] = R"({"id":"r1","_settings":{"device":{"tags":[{"id":"temp","name":"changed"}]}}})";
  // Must drop the row's cached copies as well as the data point, or the rebuild would read the old
  // name again.
  ASSERT_TRUE(table_data::TriggerDelete(ctx, *cli, p, "t1", json::Value("r1")));
  auto afterRow = FindLocalCache(ctx, *cli, gw, p, "t1", json::Value("r1"), "temp");
  ASSERT_TRUE(afterRow);
  EXPECT_EQ((*afterRow)->Name, "changed");

  gw.records["table/t1"] = R"({"id":"t1","device":{"tags":[{"id":"temp","unit":"K"}]}})";
  // Names only the table, yet the entry of row r1 must go too, which is the work of ForgetTable.
  ASSERT_TRUE(table::TriggerDelete(ctx, *cli, p, "t1"));
  auto afterDef = FindLocalCache(ctx, *cli, gw, p, "t1", json::Value("r1"), "temp");
  ASSERT_TRUE(afterDef);
  EXPECT_EQ((*afterDef)->Unit, "K");
}

// Runs each TEST_P of the fixture twice, once per topology.
INSTANTIATE_TEST_SUITE_P(Redis, DataPoints, ::testing::Values(false, true),
                         testutil::TopologyName);

}  // namespace
}  // namespace nb::service::cache::tag
