// Data points of device rows: the counts (pure and over a store), the merge
// of child tables, the merged point list and the commands.
#include <gtest/gtest.h>

#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/rows/b_table_data_tag_test_support.h"
#include "internal/app/model/model/m_keys.h"
#include "json/json.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;
using testsupport::Obj;
using testsupport::Text;

// A decoding error is recorded with the text that caused it, but does not stop the test: the
// caller goes on with whatever was read.
template <class T>
std::vector<T> Decode(const std::string& text) {
  std::vector<T> out;
  auto r = json::Unmarshal(text, out);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().Error());
  return out;
}

// Compares through the JSON text, so the key names of ToJSON are checked along with the numbers. A
// failed count gives an empty text, which matches no expected value.
std::string Counts(const std::string& defs, const std::string& rows) {
  auto c = GenerateTagCount(Decode<entitys::TableFunctionSchemaStruct>(defs),
                            Decode<entitys::TableFunctionDataSchemaStruct>(rows));
  EXPECT_TRUE(c);
  return c ? Text(c->ToJSON()) : "";
}

// dev, com, modelDev, modelCom, nodeDev, nodeCom
std::string Six(int a, int b, int c, int d, int e, int f) {
  // Fills the struct by position, so the arguments depend on the order in which TagPointCount
  // declares its members.
  return Text(TagPointCount{a, b, c, d, e, f}.ToJSON());
}

// Runs without a store: definitions and rows are written as JSON and decoded into the structs that
// GenerateTagCount takes.
TEST(GenerateTagCount, CountsDistinctPointsOfDefinitionsAndRows) {
  struct Case {
    const char* name;
    std::string defs, rows, want;
  };
  // Two device points and one computed point, so cases built on it expect 2 and 1 as the
  // definition totals whatever their rows hold.
  const std::string defT =
      R"([{"id":"T","device":{"tags":[{"id":"a"},{"id":"b"}]},"computed":{"tags":[{"id":"c"}]}}])";
  std::vector<Case> cases = {
      {"nothing", "[]", "[]", Six(0, 0, 0, 0, 0, 0)},
      // a row repeating "a" counts it once as its own; joined with the
      // definition's "a" and "b" it counts two
      {"repeat joins definition", defT,
       R"([{"id":"r1","_table":"T","_settings":{"device":{"tags":[{"id":"a"},{"id":"a"}]}}}])",
       Six(2, 1, 2, 1, 1, 0)},
      {"table not among definitions", defT,
       R"([{"id":"r1","_table":"X","_settings":{"device":{"tags":[{"id":"x"}]},"computed":{"tags":[{"id":"y"}]}}}])",
       Six(1, 1, 2, 1, 1, 1)},
      {"same table and id once", "[]",
       R"([{"id":"r1","_table":"X","_settings":{"device":{"tags":[{"id":"x"}]}}},)"
       R"({"id":"r1","_table":"X","_settings":{"device":{"tags":[{"id":"x"},{"id":"z"}]}}}])",
       Six(2, 0, 0, 0, 2, 0)},
      {"empty table left out", defT, R"([{"id":"r1","_table":"","_settings":{"device":{"tags":[{"id":"x"}]}}}])",
       Six(0, 0, 2, 1, 0, 0)},
      // a row without points still brings its definition's
      {"row without own points", defT, R"([{"id":7,"_table":"T"}])", Six(2, 1, 2, 1, 0, 0)},
      // the later definition of one id replaces the earlier
      {"later definition wins",
       R"([{"id":"T","device":{"tags":[{"id":"a"}]}},{"id":"T","device":{"tags":[{"id":"p"},{"id":"q"},{"id":"p"}]}}])",
       R"([{"id":"r","_table":"T","_settings":{"device":{"tags":[{"id":"a"}]}}}])", Six(3, 0, 2, 0, 1, 0)},
      // one id in both lists counts in both
      {"device and computed both", R"([{"id":"T","device":{"tags":[{"id":"s"}]},"computed":{"tags":[{"id":"s"}]}}])",
       "[]", Six(0, 0, 1, 1, 0, 0)},
  };
  // The case name is printed on a mismatch, and the remaining cases still run.
  for (const auto& c : cases) EXPECT_EQ(Counts(c.defs, c.rows), c.want) << c.name;
}

// Gives the store fixture a name of its own, under which the tests here are grouped and
// instantiated below.
class TagCount : public testsupport::DeviceStore {};

// The same counting over stored tables. The device total is 3 for p1 and 2 for p2, so 5; the
// computed total is 2 and 1, so 3. The row totals come from p1 alone, as p2 has no settings.
TEST_P(TagCount, CountsDeviceTablesAndTheirAssets) {
  Definition(R"({"id":"P","title":"Pump","function":["device","computed"],)"
             R"("device":{"tags":[{"id":"flow"},{"id":"temp"}]},"computed":{"tags":[{"id":"sum"}]},)"
             R"("schema":{"properties":{"name":{"type":"string","title":"名称"}}}})");
  // Has no "function", so the search for device definitions passes over it, and the point of its
  // row o1 below must not show up in any total.
  Definition(R"({"id":"Other","title":"Other","schema":{"properties":{}}})");
  Row("P", R"({"id":"p1","name":"one"})",
      R"({"device":{"tags":[{"id":"flow"},{"id":"extra"}]},"computed":{"tags":[{"id":"avg"}]}})");
  Row("P", R"({"id":"p2","name":"two"})");
  Row("Other", R"({"id":"o1"})", R"({"device":{"tags":[{"id":"never"}]}})");
  auto c = reads->GetTagCountInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project)});
  ASSERT_TRUE(c) << c.error().Error();
  // p1: own dev {flow, extra}, joined {flow, extra, temp}; own com {avg},
  // joined {avg, sum}; p2: joined {flow, temp}, {sum}. Other is no device table.
  EXPECT_EQ(Text(c->ToJSON()), Six(5, 3, 2, 1, 2, 1));
}

// With no definition matching, the list of definitions comes back empty and no row is read; the
// result is zeros and not an error.
TEST_P(TagCount, NoDeviceTablesCountNothing) {
  Definition(R"({"id":"Other","title":"Other","schema":{"properties":{}}})");
  auto c = reads->GetTagCountInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project)});
  ASSERT_TRUE(c) << c.error().Error();
  EXPECT_EQ(Text(c->ToJSON()), Six(0, 0, 0, 0, 0, 0));
}

// Three children show the three ways to a timeout: set outright (30), taken over from the child
// before (30 again), and three times the interval, 7.5 cut to 7.
TEST(ChildTagMerge, TimeoutCarriedFromChildToChildAndStoredFieldsMerged) {
  std::vector<json::Map> children = {
      Obj(R"({"device":{"settings":{"network":{"timeout":30}},"tags":[{"id":"a"},{"id":"known"}]}})"),
      Obj(R"({"device":{"tags":[{"id":"b"}]},"computed":{"tags":[{"id":"c"},{"id":"skipme"}]}})"),
      Obj(R"({"device":{"settings":{"interval":2.5,"network":{}},"tags":[{"id":"d"}]},)"
          R"("schema":{"properties":{"known":{"title":"Known title","metricStore":true},"m":{"metricStore":true},)"
          R"("n":{"title":"N","metricStore":false}}}})"),
  };
  // "known" is listed before the merge. The first child's tag of that id is therefore dropped, and
  // the timeout stays 1, while the third child's schema replaces the name.
  json::Array start = {testsupport::J(R"({"id":"known","name":"old","timeout":1})")};
  // "skipme" is held back by the skip list. "m" has no title and is appended with a null name and
  // no timeout, and "n" is left out because its mark is false.
  auto out = RowPoints::handleChildTagMerge(children, start, {"skipme"});
  EXPECT_EQ(Text(json::Value::List(out)),
            R"([{"id":"known","name":"Known title","timeout":1},{"id":"a","timeout":30},{"id":"b","timeout":30},)"
            R"({"id":"c","timeout":30},{"id":"d","timeout":7},{"id":"m","name":null}])");
}

// The expected lists are written in a short form that shows order and timeouts, the two things the
// merge steps decide.
class DevicePoints : public testsupport::DeviceStore {
 protected:
  // Point ids with their timeouts, "id:timeout" (no timeout: "id").
  static std::string Brief(const json::Array& points) {
    std::string out;
    for (const auto& p : points) {
      out += out.empty() ? "" : ",";
      out += *p["id"].if_string();
      if (const json::Value* t = p.find("timeout")) out += ":" + Text(*t);
    }
    return out;
  }
  // Goes through the public call, so the count beside the list is checked on every use. "<error>"
  // keeps a failure apart from the empty text, which stands for no points.
  std::string PointsOf(const std::string& table, const std::string& row, const std::string& query = "{}") {
    auto q = service::reldb::ParseQueryOption(query);
    EXPECT_TRUE(q);
    auto r = points->FindQueryTagByID(Root(), table, json::Value(row), *q);
    EXPECT_TRUE(r) << r.error().Error();
    if (!r) return "<error>";
    EXPECT_EQ(r->first, static_cast<std::int64_t>(r->second.size()));
    return Brief(r->second);
  }
};

// Each want lists the definition's device point, its computed point and the row's own device
// point. The computed one never has a timeout; the other two share the one chosen.
TEST_P(DevicePoints, TimeoutOfRowThenDefinitionThenDefault) {
  struct Case {
    const char* name;
    std::string rowSettings, defSettings, want;
  };
  std::vector<Case> cases = {
      {"row timeout cut toward zero", R"({"network":{"timeout":12.9}})", R"({"network":{"timeout":99}})",
       "a:12,b,own:12"},
      {"row interval", R"({"interval":5,"network":{}})", "{}", "a:15,b,own:15"},
      {"row interval without network falls through", R"({"interval":5})", R"({"network":{"timeout":40}})",
       "a:40,b,own:40"},
      {"nothing anywhere", "{}", "{}", "a:600,b,own:600"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A table for each case, so that all cases can live in one store without meeting each other's
    // definitions.
    std::string t = "T" + std::to_string(n++);
    // The computed list repeats "a" under another name. It must not appear a second time, since an
    // id already listed as a device point is dropped.
    Definition(R"({"id":")" + t + R"(","title":")" + t + R"(","function":["device","computed"],)" +
               R"("device":{"settings":)" + c.defSettings + R"(,"tags":[{"id":"a","name":"A"}]},)" +
               R"("computed":{"tags":[{"id":"b"},{"id":"a","name":"dup"}]},"schema":{"properties":{}}})");
    Row(t, R"({"id":"r"})",
        R"({"device":{"settings":)" + c.rowSettings + R"(,"tags":[{"id":"own"}]}})");
    EXPECT_EQ(PointsOf(t, "r"), c.want) << c.name;
  }
}

// Brings all sources together: device and computed tags, a stored property, a child table through
// "auto", and the row's settings. The order in the result is the order in which they are added.
TEST_P(DevicePoints, RowPointsOverrideDefinitionPointsInPlace) {
  Definition(R"({"id":"P","title":"P","function":["device","computed"],)"
             R"("device":{"tags":[{"id":"a","name":"A","unit":"m"},{"id":"b"}]},)"
             R"("computed":{"auto":true,"tags":[{"id":"c"}]},)"
             R"("schema":{"properties":{"flow":{"type":"number","title":"Flow","metricStore":true}}}})");
  // a child device table relating to P brings its points
  Definition(R"({"id":"K","title":"K","function":["device"],"device":{"tags":[{"id":"k"}]},)"
             R"("schema":{"properties":{"pump":{"type":"object","title":"Pump","relate":{"id":"P"}}}}})");
  // "a" is already listed and is changed where it stands: the empty name leaves "A" and the unit
  // turns from "m" to "cm". "z" and "y" are new and go to the end, "y" without a timeout because
  // it is computed.
  Row("P", R"({"id":"p1"})",
      R"({"device":{"tags":[{"id":"a","name":"","unit":"cm"},{"id":"z"}]},"computed":{"tags":[{"id":"y"}]}})");
  auto q = service::reldb::QueryOption{};
  // Calls the inner method directly to get the full points, which the short form above would not
  // show.
  auto r = points->FindTagByID(Root(), "P", json::Value("p1"), q);
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(Brief(*r), "a:600,b:600,c,flow,k:600,z:600,y");
  // the row's non-empty members replace the definition's, at its place
  EXPECT_EQ(Text((*r)[0]), R"({"id":"a","name":"A","timeout":600,"unit":"cm"})");
}

// The definition has a point of its own, so an empty result proves that a row must be found before
// any point is listed.
TEST_P(DevicePoints, UnknownOrFilteredRowHasNoPoints) {
  Definition(R"({"id":"P","title":"P","function":["device"],"device":{"tags":[{"id":"a"}]},)"
             R"("schema":{"properties":{"name":{"type":"string","title":"名称"}}}})");
  Row("P", R"({"id":"p1","name":"one"})");
  Row("P", R"({"id":"p2","name":"two"})");
  EXPECT_EQ(PointsOf("P", "nope"), "");
  // The row exists but the caller's filter does not fit it, which has to look the same as an
  // unknown row.
  EXPECT_EQ(PointsOf("P", "p1", R"({"filter":{"name":"two"}})"), "");
  // the caller's "id" condition is replaced by the row id
  EXPECT_EQ(PointsOf("P", "p1", R"({"filter":{"name":"one","id":"p2"}})"), "a:600");

  // The unknown id must still have an entry in the result, with an empty list.
  auto many = points->FindQueryTagByIDs(Root(), "P", json::Array{json::Value("p1"), json::Value("nope")});
  ASSERT_TRUE(many) << many.error().Error();
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ(Brief(many->at("p1")), "a:600");
  EXPECT_TRUE(many->at("nope").empty());
}

// A TEST_P runs only when its suite is instantiated; the dialect becomes part of the test name.
INSTANTIATE_TEST_SUITE_P(Sqlite, DevicePoints, testing::Values(service::reldb::kSqlite), model::testing::DialectName);

// Commands need the name cache, so this fixture rebuilds the logic objects over a Redis client,
// for which a running server is required.
class DeviceCommands : public testsupport::DeviceStore {
 protected:
  void SetUp() override {
    DeviceStore::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be looked
    // for here before going on with a half-built store.
    if (HasFatalFailure()) return;
    const char* addr = std::getenv("NB_REDIS_ADDR");
    ASSERT_TRUE(addr && *addr) << "NB_REDIS_ADDR is not set: start the test servers";
    service::config::RedisConf rc;
    rc.Addrs = {addr};
    auto r = service::redisdb::NewRedisDB(rc);
    ASSERT_TRUE(r) << r.error().Error();
    redis = r->first;
    redisCleanup = r->second;
    auto withRedis = ContextParts();
    withRedis.Keys = std::make_shared<model::Keys>(redis);
    // The order matters: the new context goes into parts before the reads are built from them, and
    // the reads go in before parts is moved into the writes. Otherwise these objects would still
    // use the context without Redis.
    auto parts = Parts();
    parts.Context = *RowContext::New(std::move(withRedis));
    auto readParts = Over<RowReads::Deps>(parts);
    reads = *RowReads::New(std::move(readParts));
    parts.Reads = reads;
    logic = *RowWrites::New(std::move(parts));
    points = *RowPoints::New({.Reads = reads,
                              .TableSchemaModel = defs,
                              .TableDataModel = rows,
                              .Names = std::make_shared<model::Keys>(redis),
                              .RootUserName = "root"});
  }
  void TearDown() override {
    // Keys are deleted while the client is still open, then the connection is closed. TearDown
    // also runs after a failed SetUp; keys is then empty, so a client that was never set is not
    // touched.
    for (const auto& k : keys) (void)redis->Del(ctx, k);
    if (redisCleanup) redisCleanup();
    DeviceStore::TearDown();
  }
  // The name cache of a table or row (keys carry no project prefix, so the
  // ids of a test are made unique by the project).
  void Name(const std::string& id, const std::string& value) {
    // Noted before the write, so the key is removed even if the write fails after reaching the
    // server.
    keys.push_back(id + "_Cache");
    ASSERT_FALSE(redis->Set(ctx, id + "_Cache", value, std::chrono::seconds(0)).Err());
  }
  // Stores the relation between a child row and its parent row directly. The link is what leads
  // from the row asked for to its child rows; the schema relation alone is not enough.
  void Link(const std::string& child, const std::string& childRow, const std::string& parent,
            const std::string& parentRow) {
    std::vector<entitys::TableDataParent> l(1);
    l[0].TableId = child;
    l[0].TableDataId = childRow;
    l[0].TableParentId = parent;
    l[0].TableDataParentId = parentRow;
    auto r = service::reldb::InsertAs(*db, ctx, project, l);
    ASSERT_TRUE(r) << r.error().Error();
  }
  std::shared_ptr<service::redisdb::Client> redis;
  std::function<void()> redisCleanup;
  std::vector<std::string> keys;
};

// Checks the order of the sources, the choice of a single child row, and how ids and titles are
// put together.
TEST_P(DeviceCommands, RowDefinitionAndFirstChildCommandsLabelledFromNameCaches) {
  // The cache keys are shared by all projects on the server, so the table and row ids take part of
  // the project name.
  const std::string p = "P" + project.substr(1, 20);  // unique per test run
  const std::string row = "row" + project.substr(1, 20);
  Definition(R"({"id":")" + p + R"(","title":"Pump","function":["device"],)"
             R"("device":{"commands":[{"name":"stop","type":"write"}]},"schema":{"properties":{}}})");
  Definition(R"({"id":"K","title":"K","function":["device"],"device":{"commands":[{"name":"kdef"}]},)"
             R"("schema":{"properties":{"pump":{"type":"object","title":"Pump","relate":{"id":")" + p + R"("}}}}})");
  // Three entries for three paths: a complete command, one with an empty name and no type, and a
  // text that is no object and has to be dropped.
  Row(p, R"({"id":")" + row + R"("})",
      R"({"device":{"commands":[{"name":"start","tableId":")" + p + R"(","type":"write"},)"
      R"({"name":"","tableId":")" + p + R"("},"not a command"]}})");
  // Each child row has a command of its own name, so the result shows which row was taken. k2 and
  // k3 must leave no trace.
  for (const char* k : {"k1", "k2", "k3"}) {
    Row("K", std::string(R"({"id":")") + k + R"("})", std::string(R"({"device":{"commands":[{"name":"c-)") + k +
                                                          R"("}]}})");
    Link("K", k, p, row);
  }
  Name(p, R"({"name":"Pumps"})");
  Name(row, R"({"name":"Pump 1"})");
  Name("k1", R"({"name":7})");  // not a text: no name

  // The stored names turn table and row ids into "Pumps" and "Pump 1". No name is usable for k1,
  // so its commands have titles without a row part, though their ids keep "k1".
  auto r = points->FindQueryCommandsByID(Root(), p, json::Value(row));
  ASSERT_TRUE(r) << r.error().Error();
  std::vector<std::string> got;
  for (const auto& c : *r) got.push_back(*c["id"].if_string() + " | " + *c["title"].if_string());
  // the first child row only (k1, in link order), then the child definition's
  const std::vector<std::string> want = {
      "start-" + p + "-" + row + "-write | Pumps-Pump 1-write-start",
      "-" + p + "-" + row + " | Pumps-Pump 1",
      "stop-write | write-stop",
      "c-k1-k1 | c-k1",
      "kdef-k1 | kdef",
  };
  // The whole list is compared, so a change in order fails as well as a missing or extra command.
  EXPECT_EQ(got, want);
  ASSERT_EQ(r->size(), want.size());
  // A child's command carries the id of its row, while the command from the parent's definition,
  // third in the list, carries no owner.
  EXPECT_EQ(Text((*r)[3]["tableDataId"]), R"("k1")");
  EXPECT_FALSE((*r)[2].contains("tableDataId"));

  // An unknown row gives an empty list and no error, although its definition has a command.
  auto none = points->FindQueryCommandsByID(Root(), p, json::Value("nope"));
  ASSERT_TRUE(none) << none.error().Error();
  EXPECT_TRUE(none->empty());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, DeviceCommands, testing::Values(service::reldb::kSqlite),
                         model::testing::DialectName);

INSTANTIATE_TEST_SUITE_P(Sqlite, TagCount, testing::Values(service::reldb::kSqlite), model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
