// The row-event trigger against a gateway answering flows, the work table,
// users and row queries from memory, the test Redis for the read caches,
// and a local flow engine reached through the facade: which flows start,
// with what, and what the row carries between a delete's two phases.

#include "service/flow/record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "json/json.h"
#include "jsvm/jsvm.h"
#include "service/cache/gateway.h"
#include "service/flow/flow_test_support.h"
#include "service/redisdb/redisdb.h"

namespace nb::service::flow {
namespace {

// Table T (columns name, owner relating users, kind a select, day a date
// column), users u1 "Ann" and u2 "Bob"; the rows a data query finds are
// those whose ids stand in `existing` and which the filter names by id.
class Gateway final : public cache::NoopDataAquisitionClient {
 public:
  // A project without flows is the default. The text is decoded anew for every query of the flow
  // table, so a test may replace it between calls.
  std::string flows = "[]";
  std::set<std::string> existing;
  std::vector<std::string> queries;  // the row queries received, as JSON
  // Fills the result for the flow table and leaves it untouched for other tables. The count is 0
  // even when flows are found, so the tests hold only while callers go by the decoded list.
  errors::Result<std::int64_t> Query(const Ctx&, std::string_view table, std::string_view, const json::Value&,
                                     cache::Target result) override {
    if (table == "flow") NB_TRY(result.Decode(flows));
    return std::int64_t{0};
  }
  errors::Result<std::string> Get(const Ctx&, std::string_view table, std::string_view, std::string_view id,
                                  cache::Target result) override {
    // Stays empty for an id not known here and then becomes the not-found error below; the
    // triggering user "nobody" fails this way.
    std::string text;
    if (table == "table" && id == "T")
      text = R"({"id":"T","title":"Pumps","schema":{"properties":{
        "name":{"type":"string"},
        "owner":{"type":"object","relateTo":"User"},
        "kind":{"type":"string","fieldType":"select","enum1":["a","b"],"enum_title1":["Alpha","Beta"]},
        "day":{"type":"string","format":"date"}}}})";
    if (table == "user" && id == "u1") text = R"({"id":"u1","name":"Ann"})";
    if (table == "user" && id == "u2") text = R"({"id":"u2","name":"Bob"})";
    if (text.empty()) return errors::Err(errors::New("record not found"));
    NB_TRY(result.Decode(text));
    return text;
  }
  errors::Result<void> QueryData(const Ctx&, std::string_view, std::string_view, const json::Value& query,
                                 cache::Target result) override {
    std::lock_guard l(mu_);
    // Kept as it arrives, after templates and scripts were replaced, so a test can compare the
    // exact text.
    queries.push_back(json::MarshalValue(query).value_or("?"));
    json::Array rows;
    const json::Value* f = query.find("filter");
    const json::Value* id = f ? f->find("id") : nullptr;
    // Only the filter's id decides: it has to be a text found in existing, and other members such
    // as n or p are ignored. With existing holding r1, a filter on r1 answers one row carrying
    // just its id, and a filter on r9 answers an empty list, which is not a failure.
    if (id && id->if_string() && existing.count(*id->if_string()))
      rows.push_back(json::Value(json::Map{{"id", *id}}));
    return result.Read(json::Value(std::move(rows)));
  }
  errors::Result<void> Update(const Ctx&, std::string_view, std::string_view, std::string_view, const json::Value&,
                              cache::Target) override {
    return {};
  }

 private:
  std::mutex mu_;
};

// gtest builds a new fixture for each test, so started flows and recorded queries begin empty. The
// Redis server outlives the tests, which is why each one needs a project name of its own.
class RecordFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(local.Start());
    const char* addr = std::getenv("NB_REDIS_ADDR");
    ASSERT_NE(addr, nullptr) << "NB_REDIS_ADDR is not set: start the test servers";
    config::RedisConf rc;
    rc.Addrs = {addr};
    auto r = redisdb::NewRedisDB(rc);
    ASSERT_TRUE(r) << r.error().Error();
    redisCleanup = r->second;
    auto rt = jsvm::Runtime::New({.Clock = clock::System()});
    ASSERT_TRUE(rt) << rt.error().Error();
    deps = {.Data = gateway, .Redis = r->first, .Peers = local.peers, .Scripts = *rt, .Clock = {}};
    // each test reads flows and definitions through caches of its own
    static int n = 0;
    // The process id keeps test runs on one Redis server apart, the counter the tests within a
    // process: the third test of process 812 uses recordflows_812_3.
    project = "recordflows_" + std::to_string(getpid()) + "_" + std::to_string(++n);
  }
  void TearDown() override {
    // gtest runs TearDown even when an assertion ended SetUp early; deps.Redis is then still null
    // and must not be used.
    if (!deps.Redis) return;
    // The deletes need the client, so redisCleanup comes after them. A failed delete is reported
    // without leaving the loop, so the second key is still tried.
    for (const char* kind : {":user", ":table"})
      if (auto r = deps.Redis->Del({}, project + kind).Result(); !r) ADD_FAILURE() << r.error().Error();
    redisCleanup();
  }
  // A published flow of table T; settings are the trigger settings' JSON
  // members after "table".
  static std::string Flow(const std::string& id, const std::string& event, const std::string& more = "") {
    // The id doubles as the name. The text in more is pasted in unescaped after a comma, so it has
    // to be valid JSON members without a leading comma. publishFlow is a list because StartFlow
    // refuses a null definition.
    return R"({"id":")" + id + R"(","name":")" + id +
           R"(","type":"表事件","status":"published","publishFlow":[{"id":"n"}],"settings":{"table":{"id":"T"},"eventType":")" +
           event + "\"" + (more.empty() ? "" : "," + more) + "}}";
  }
  // List order matters: the tests expect the flows of one change to start in it.
  void SetFlows(const std::vector<std::string>& list) {
    gateway->flows = "[";
    for (std::size_t i = 0; i < list.size(); ++i) gateway->flows += (i ? "," : "") + list[i];
    gateway->flows += "]";
  }
  // Takes the row by value, so what the trigger writes into it is lost to the test. The delete
  // test needs those writes and therefore calls TriggerWorkTableRecordFlow itself.
  errors::Result<void> Fire(json::Map row, const std::string& change, const json::Map& oldRow = {},
                            const std::string& op = "", const std::string& user = "u1") {
    row["extFlowType"] = json::Value(change);
    return TriggerWorkTableRecordFlow(ctx, deps, project, "T", "user", row, oldRow, op, user);
  }
  // Answers JSON text, so a text value comes with its quotes. A missing key gives a marker of its
  // own, which keeps it apart from a key whose value is null.
  std::string Var(const std::string& flow, const std::string& key) {
    const json::Value data = local.DataOf(flow);
    const json::Value* v = data.find(key);
    return v ? json::MarshalValue(*v).value_or("?") : std::string("<none>");
  }

  testsupport::LocalPeers local;
  // Shared with deps.Data, so changes to flows or existing are what the trigger's next query sees.
  std::shared_ptr<Gateway> gateway = std::make_shared<Gateway>();
  RecordFlowDeps deps;
  redisdb::Cleanup redisCleanup;
  std::string project;
  logger::Context ctx;
};

// The creator is u2 while Fire defaults to u1, so mixing up the creator and the triggering user
// would show. The columns owner, kind and day are absent.
json::Map Row(const std::string& id) {
  return json::Map{{"id", json::Value(id)}, {"name", json::Value("p")}, {"creator", json::Value("u2")},
                   {"_table", json::Value("T")}, {"_title", json::Value("Pumps")}};
}

TEST_F(RecordFlows, ACreateStartsTheAddAndTheSaveFlowsOnceEachWithThePreparedRow) {
  SetFlows({Flow("A", "新增记录时"), Flow("B", "添加或更新记录时", R"("field":["name"],"extra":"dropped")"),
            Flow("U", "更新记录时"), Flow("D", "删除记录时"),
            R"({"id":"other","name":"other","type":"表事件","status":"published","publishFlow":[{}],"settings":{"table":{"id":"T9"},"eventType":"新增记录时"}})"});
  // The same create is fired under two change names, and across both calls A and B start once
  // each. U and D wait for other kinds of change and the last flow names table T9, so these three
  // stay out.
  ASSERT_TRUE(Fire(Row("r1"), "工作表记录增加", {}, "add"));
  ASSERT_TRUE(Fire(Row("r1"), "新增或更新记录时", {}, "add"));
  EXPECT_EQ(local.Started(), (std::vector<std::string>{"A", "B"}));

  EXPECT_EQ(Var("A", "__triggerType__"), R"("user")");
  EXPECT_EQ(Var("A", "__user__"), R"("u1")");
  EXPECT_EQ(Var("A", "flowTriggerUser"), R"("u1")");
  // Both user ids are resolved to records through the gateway: u1 is the user passed to Fire, u2
  // the row's creator. Each record names its table in _tableName.
  EXPECT_EQ(Var("A", "flowTriggerUserMap"), R"({"#$user":{"_tableName":"user","id":"u1","name":"Ann"}})");
  EXPECT_EQ(Var("A", "creatorName"), R"("Bob")");
  EXPECT_EQ(Var("A", "extUserMap"), R"({"creator":{"#$user":{"_tableName":"user","id":"u2","name":"Bob"}}})");
  EXPECT_EQ(Var("A", "#$table"), R"({"_tableName":"table","id":"T","title":"Pumps"})");
  // columns the row lacks arrive as null
  EXPECT_EQ(Var("A", "owner"), "null");

  // The element does not carry the settings as stored: all eight keys appear although B set only
  // table, eventType, field and extra, and the unknown extra is gone.
  const json::Value elementB = local.ElementOf("B");
  const json::Value* config = elementB.find("_config");
  ASSERT_TRUE(config && config->if_map());
  std::vector<std::string> keys;
  for (const auto& [k, _] : *config->if_map()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"eventType", "field", "query", "rangeType", "selectRecord", "selectType",
                                            "table", "updateField"}));
  EXPECT_EQ(json::MarshalValue(*elementB.find("type")).value_or(""), R"("worksheetRecord")");
}

TEST_F(RecordFlows, AnUpdateStartsWhatItsWatchedFieldsAndSelectionAdmit) {
  SetFlows({Flow("watch-name", "更新记录时", R"("field":["name"])"), Flow("any", "更新记录时"),
            Flow("pick-r1", "更新记录时", R"("selectType":"记录选择","selectRecord":[{"id":"r1"}])")});
  json::Map before = Row("r2");
  json::Map after = Row("r2");
  after["x"] = json::Value(1);
  // Only x differs here. The flow any has no watch list and starts, watch-name finds the name
  // unchanged, and pick-r1 selects another record.
  ASSERT_TRUE(Fire(after, "工作表记录修改", before));
  EXPECT_EQ(local.Started(), (std::vector<std::string>{"any"}));

  after["name"] = json::Value("q");
  // Started keeps its earlier entries, so each expectation repeats them. The name going from p to
  // q adds watch-name and any; r2 is still not the selected record.
  ASSERT_TRUE(Fire(after, "工作表记录修改", before));
  EXPECT_EQ(local.Started(), (std::vector<std::string>{"any", "watch-name", "any"}));

  json::Map r1 = Row("r1");
  r1["name"] = json::Value("q");
  // This row is both renamed and selected, so all three flows start.
  ASSERT_TRUE(Fire(r1, "工作表记录修改", Row("r1")));
  EXPECT_EQ(local.Started(), (std::vector<std::string>{"any", "watch-name", "any", "watch-name", "any", "pick-r1"}));
}

TEST_F(RecordFlows, ADeleteMarksInItsFirstPhaseAndStartsInItsSecond) {
  SetFlows({Flow("matching", "删除记录时", R"("selectType":"触发条件","query":{"filter":{"id":"r1"}})"),
            Flow("unfiltered", "删除记录时"),
            Flow("not-matching", "删除记录时", R"("selectType":"触发条件","query":{"filter":{"id":"r9"}})")});
  gateway->existing = {"r1"};
  json::Map row = Row("r1");
  row["extFlowType"] = json::Value("工作表记录删除");
  row["_deleteTrigger"] = json::Value(true);
  // Copied before the call because the trigger writes its markers into row; the old row stays as
  // it was.
  json::Map before = row;
  // With _deleteTrigger set, the filters are asked while the record can still be found, and a
  // match is kept in the row under _isValid| and the flow's id. r1 exists, so matching gets its
  // marker; r9 does not, so not-matching gets none.
  ASSERT_TRUE(TriggerWorkTableRecordFlow(ctx, deps, project, "T", "user", row, before, "", "u1"));
  EXPECT_TRUE(local.Started().empty()) << "no flow starts while the row still exists";
  EXPECT_TRUE(row.count("_isValid|matching"));
  EXPECT_FALSE(row.count("_isValid|not-matching"));

  gateway->existing.clear();  // the row is gone
  // Removing _deleteTrigger makes the next call the second phase. The gateway finds nothing by
  // now, so matching can start only through its marker, and row has to be the map that went
  // through the first phase.
  row.erase("_deleteTrigger");
  ASSERT_TRUE(TriggerWorkTableRecordFlow(ctx, deps, project, "T", "user", row, row, "", "u1"));
  EXPECT_EQ(local.Started(), (std::vector<std::string>{"matching", "unfiltered"}));
  // A flow's own marker is taken out of the data sent to it.
  EXPECT_EQ(Var("matching", "_isValid|matching"), "<none>");
  EXPECT_EQ(Var("unfiltered", "_isValid|matching"), "true") << "other flows' markers travel along";
}

TEST_F(RecordFlows, TheQueryIsRewrittenAndAnEmptyFilterAsksNothing) {
  SetFlows({Flow("gt", "新增记录时", R"("query":{"filter":{"id":"r1","n":{"@#$gt":"{# 1 + 1 #}"}}})"),
            Flow("empty", "新增记录时", R"("query":{"filter":{}})"),
            Flow("project", "新增记录时", R"("query":{"filter":{"id":"r1","p":"{{#project}}"}})")});
  // The gateway looks at the id alone, so r1 has to exist for gt and project to be confirmed.
  gateway->existing = {"r1"};
  ASSERT_TRUE(Fire(Row("r1"), "工作表记录增加", {}, "add"));
  EXPECT_EQ(local.Started(), (std::vector<std::string>{"gt", "empty", "project"}));
  ASSERT_EQ(gateway->queries.size(), 2u) << "an empty filter is no filter";
  // The stored operator @#$gt reaches the query as $gt, and the script 1 + 1 yields the number 2,
  // not a text.
  EXPECT_EQ(gateway->queries[0], R"({"filter":{"id":"r1","n":{"$gt":2}}})");
  EXPECT_EQ(gateway->queries[1], R"({"filter":{"id":"r1","p":")" + project + R"("}})");
  const json::Value gt = local.ElementOf("gt");
  // The engine receives the rewritten query too, not the stored template.
  EXPECT_EQ(json::MarshalValue(*gt.find("_config")->find("query")).value_or(""), gateway->queries[0]);
}

TEST_F(RecordFlows, TheRowReachesTheFlowWithDisplayValues) {
  SetFlows({Flow("A", "新增记录时")});
  json::Map row = Row("r1");
  // The relation object is split on its way to the flow: the name stays under owner, the id goes
  // to ownerId, and extUserMap gets the user's record. The value b becomes Beta by its position in
  // enum1 and enum_title1, and day loses its time because the column's format is date.
  row["owner"] = json::Value(json::Map{{"id", json::Value("u1")}, {"name", json::Value("Ann")}});
  row["kind"] = json::Value("b");
  row["day"] = json::Value("2024-05-15 10:20:30");
  ASSERT_TRUE(Fire(row, "工作表记录增加", {}, "add"));
  ASSERT_EQ(local.Started().size(), 1u);
  EXPECT_EQ(Var("A", "owner"), R"("Ann")");
  EXPECT_EQ(Var("A", "ownerId"), R"("u1")");
  EXPECT_EQ(Var("A", "kind"), R"("Beta")");
  EXPECT_EQ(Var("A", "day"), R"("2024-05-15")");
  const json::Value a = local.DataOf("A");
  const json::Value* ext = a.find("extUserMap");
  ASSERT_TRUE(ext);
  EXPECT_EQ(json::MarshalValue(*ext->find("owner")).value_or(""),
            R"({"#$user":{"_tableName":"user","id":"u1","name":"Ann"}})");
}

TEST_F(RecordFlows, BrokenFlowsAreSkippedAndTheOthersStart) {
  // The first flow has a number where the settings take a list, the second calls a script function
  // that is not defined. Neither failure keeps good from starting.
  SetFlows({Flow("numeric-field", "新增记录时", R"("field":5)"),
            Flow("bad-template", "新增记录时", R"("query":{"filter":{"id":"{# nosuch() #}"}})"),
            Flow("good", "新增记录时")});
  ASSERT_TRUE(Fire(Row("r1"), "工作表记录增加", {}, "add"));
  EXPECT_EQ(local.Started(), (std::vector<std::string>{"good"}));

  // no change name, or not a text: nothing is looked at
  json::Map plain = Row("r1");
  ASSERT_TRUE(TriggerWorkTableRecordFlow(ctx, deps, project, "T", "user", plain, {}, "add", "u1"));
  plain["extFlowType"] = json::Value(3);
  ASSERT_TRUE(TriggerWorkTableRecordFlow(ctx, deps, project, "T", "user", plain, {}, "add", "u1"));
  EXPECT_EQ(local.Started().size(), 1u);

  // an unknown triggering user fails the one flow that got that far: every
  // flow of the change failed, and the caller hears of it
  auto none = Fire(Row("r1"), "工作表记录增加", {}, "add", "nobody");
  // The count of 2 covers bad-template, whose script fails again, and good, which now fails on the
  // missing user; numeric-field is listed but not counted.
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Error().find("2个流程全部触发失败"), std::string::npos) << none.error().Error();
  EXPECT_EQ(local.Started().size(), 1u);
}

// Flows that fail are skipped one by one; only when no flow of the change
// did anything but fail does the trigger answer an error.
TEST_F(RecordFlows, TheCallerHearsWhenEveryFlowFailed) {
  const std::string broken = Flow("broken", "新增记录时", R"("query":{"filter":{"id":"{# nosuch() #}"}})");
  struct Case {
    const char* name;
    std::vector<std::string> flows;
    bool fails;
  } cases[] = {
      {"no flow", {}, false},
      {"one broken", {broken}, true},
      {"two broken", {broken, Flow("broken2", "新增记录时", R"("query":{"filter":{"id":"{# nosuch2() #}"}})")}, true},
      {"broken beside a started one", {broken, Flow("good", "新增记录时")}, false},
      {"broken beside one whose filter declines", {broken, Flow("declines", "新增记录时", R"("query":{"filter":{"id":"r9"}})")}, false},
      {"broken beside one of another event", {broken, Flow("update", "更新记录时")}, true},
  };
  // A filter that finds no row declines, which is not a failure, so the fifth case answers no
  // error. A flow of another event takes no part, so in the last case the broken flow is the only
  // one of the change.
  for (const auto& c : cases) {
    SetFlows(c.flows);
    // each case reads the flow list anew, under a project of its own
    for (const char* kind : {":user", ":table"})
      if (auto d = deps.Redis->Del({}, project + kind).Result(); !d) ADD_FAILURE() << d.error().Error();
    // Renamed only after the deletes, which go by the current name; the last name is left to
    // TearDown.
    project += "x";
    auto r = Fire(Row("r1"), "工作表记录增加", {}, "add");
    EXPECT_EQ(!r, c.fails) << c.name;
    if (!r) {
      EXPECT_NE(r.error().Error().find("全部触发失败"), std::string::npos) << c.name << ": " << r.error().Error();
    }
  }
}

TEST(WatchedFields, RelationColumnsCompareByIds) {
  ColumnMap cols;
  cols["rel"].RelateTo = "user";
  cols["rel"].RelateName = "name";
  entitys::ExtFlowSettings s;
  s.Field = {"rel", "plain"};
  auto obj = [](const char* id) { return json::Value(json::Map{{"id", json::Value(id)}, {"name", json::Value("x")}}); };
  auto list = [&](std::vector<const char*> ids) {
    json::Array a;
    for (auto* id : ids) a.push_back(obj(id));
    return json::Value(std::move(a));
  };
  struct Case {
    const char* what;
    json::Value oldV, newV;
    bool changed;
  } cases[] = {
      {"old object, new text of its id", obj("a"), json::Value("a"), false},
      {"old text, new object", json::Value("a"), obj("b"), true},
      {"lists in the same order", list({"a", "b"}), list({"a", "b"}), false},
      {"lists reordered", list({"a", "b"}), list({"b", "a"}), true},
      {"a number against a text", json::Value(1), json::Value("1"), false},
  };
  // Ids compare as text and in order: an object with id a equals the text a and the number 1
  // equals the text 1, but a, b against b, a is a change.
  for (const auto& c : cases) {
    json::Map oldRow{{"rel", c.oldV}}, row{{"rel", c.newV}};
    EXPECT_EQ(WatchedFieldChanged(s, cols, row, oldRow, ""), c.changed) << c.what;
  }
  // other columns by deep equality, a missing old value as null
  EXPECT_TRUE(WatchedFieldChanged(s, cols, {{"plain", json::Value(1)}}, {}, ""));
  EXPECT_FALSE(WatchedFieldChanged(s, cols, {{"plain", json::Value()}}, {}, ""));
  // A watched field the new row does not carry counts as unchanged, so an update writing only
  // other columns does not pass.
  EXPECT_FALSE(WatchedFieldChanged(s, cols, {{"other", json::Value(1)}}, {}, "")) << "an unwatched key";
  // An add passes without any comparison, even with both rows empty.
  EXPECT_TRUE(WatchedFieldChanged(s, cols, {}, {}, "add"));
}

}  // namespace
}  // namespace nb::service::flow
