// The core's calls to its peers through the running server: service tokens,
// global rules and the table-change flows, against the fake peers registered
// in the test etcd under this test's own metadata.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "service/etcd/etcd.h"
#include "tests/fakepeer/fakepeer.h"
#include "tests/support/core_http.h"
#include "tests/support/eventually.h"

namespace {

namespace json = nb::json;
using nb::tests::fakepeer::Call;

// Triggers work in the core over HTTP and then reads from the fake peers which calls arrived, with
// what fields and metadata. BeforeStart registers the fakes in etcd and calls Seed, then the core
// starts, and at last SetUp creates table T, on which most of the flows and reads rest. Derived
// fixtures replace Seed to offer other flows, or ExtraConfig to change the core's keys, deadline
// or limits. Flows start after the HTTP reply, so tests poll with Eventually before they count.
// The fake's maps are shared with the threads that serve calls and are changed under its mutex.
class PeersHttp : public nb::tests::CoreHttpTest {
 protected:
  void SetUp() override {
    Start("peer");
    // A fatal failure inside Start leaves only Start. Without this check the POST below would go
    // to a core that is not running and hide the real cause.
    if (HasFatalFailure()) return;
    ASSERT_EQ(Post(R"({"id":"T","title":"Pumps","function":["device"],
      "device":{"tags":[{"id":"t1","name":"A"},{"id":"t2","name":"B"}]},
      "schema":{"properties":{"name":{"type":"string"}}}})").status, 200);
  }
  // Runs ahead of the core, so that the peers are in etcd and their answers are in place before
  // the core can ask for either.
  void BeforeStart() override {
    ASSERT_TRUE(fake.Up());
    auto c = nb::service::etcd::Client::Connect({std::string(nb::tests::support::Env("NB_ETCD_ENDPOINT"))}, 5, "", "");
    ASSERT_TRUE(c) << c.error().Error();
    etcd = *c;
    // only this test's core picks these instances (its node filter)
    ASSERT_TRUE(fake.Register(etcd, "fake-" + project, {"spm", "flow", "flow-engine", "warning", "data-service"},
                              {{"suite", project}}));
    Seed();
  }
  // An empty hook, called after the registration and before the core starts. Overrides put the
  // flows of their fixture into the fake here.
  virtual void Seed() {}
  // The two leading blanks make API a child of the mapping that comes before it, and the final
  // newline lets a derived fixture append a top-level key. The access key contains the project, so
  // that a token request can be traced to its test.
  std::string ExtraConfig() override {
    return "  API: {Type: tenant, AK: ak-" + project + ", SK: sk-secret, Timeout: 10, Metadata: {suite: " + project +
           "}}\n";
  }
  // The client is checked first because BeforeStart may have failed before it connected. It is
  // closed last, after the fake that registered through it and the base's TearDown.
  void TearDown() override {
    fake.Stop();
    nb::tests::CoreHttpTest::TearDown();
    if (etcd) { EXPECT_TRUE(etcd->Close()); }
  }
  nb::tests::Reply Post(const std::string& body) { return Do("POST", "/t/schema", body, rootToken); }
  // The calls of method about this test's project.
  std::vector<Call> Mine(const std::string& method) {
    // Keeps the order of the fake's record, so tests may use [0] for the first call and back() for
    // the latest.
    std::vector<Call> out;
    for (auto& c : fake.Calls(method))
      if (c.md["x-request-project"] == project) out.push_back(c);
    return out;
  }

  nb::tests::fakepeer::Peers fake;
  std::shared_ptr<nb::service::etcd::Client> etcd;
};

TEST_P(PeersHttp, OneTokenForParallelReadsAndGlobalRulesInTheDefinition) {
  {
    // The rule names table T and tag t1, so it has to appear at the first tag of the definition.
    // The isGlobal mark expected there is not part of the rule's settings; the core adds it.
    std::lock_guard l(fake.mu);
    fake.rulesByProject[project] = R"([{"id":"r1","type":"同数据报警","settings":{"sameValueWarn":{"level":"9"}},
        "range":{"type":"table","tags":[{"table":{"id":"T"},"id":"t1"}]}}])";
  }
  std::vector<std::future<nb::tests::Reply>> reads;
  // launch::async forces real threads. The default policy may put a call off until get(), and the
  // ten reads would then run one after the other and prove nothing about sharing a token.
  for (int i = 0; i < 10; ++i)
    reads.push_back(std::async(std::launch::async, [&] { return Do("GET", "/t/schema/T", "", rootToken); }));
  for (auto& r : reads) {
    auto got = r.get();
    ASSERT_EQ(got.status, 200) << got.body;
    json::Value tags = got.json()["device"]["tags"];
    EXPECT_EQ(json::MarshalValue(tags[0]["sameValueWarn"]).value_or(""), R"({"isGlobal":true,"level":"9"})")
        << got.body;
  }
  int tokens = 0;
  // Picks the token requests by access key, which holds this test's project. They must come
  // without an authorization entry, since they are the calls that fetch the token in the first
  // place.
  for (auto& c : fake.Calls("/spm.UserService/GetToken"))
    if (c.fields["ak"] == "ak-" + project) {
      ++tokens;
      EXPECT_EQ(c.fields["sk"], "sk-secret");
      EXPECT_EQ(c.md.count("authorization"), 0u);
    }
  EXPECT_EQ(tokens, 1);
  auto queries = Mine("/warning.RuleService/Query");
  // At least ten, one for each read; creating the table in SetUp may have added more.
  ASSERT_GE(queries.size(), 10u);
  for (auto& q : queries) EXPECT_EQ(q.md["authorization"], "svc-token");

  // the warning service gone: the read still answers, without the rule
  fake.Stop();
  auto down = Do("GET", "/t/schema/T", "", rootToken);
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_FALSE(down.json()["device"]["tags"][0].contains("sameValueWarn")) << down.body;
  // and nothing the core logged carries a token or the secret
  const std::string out = core.Output();
  for (const char* secret : {"svc-token", "sk-secret"}) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
}

// Offers four flows for changes of table T, of which only f-ok may start. The others each fail for
// one reason: a different event range, the status draft, or an end time in the past. The last of
// these is also written back as invalid.
class TableFlowsHttp : public PeersHttp {
 protected:
  void Seed() override {
    // The extra text comes after "status":"published", so f-draft holds the key twice, and the
    // later value has to win for the flow to be left out.
    auto flow = [](const std::string& id, const std::string& extraSettings, const std::string& extra) {
      return R"({"id":")" + id + R"(","name":")" + id + R"(","type":"表事件","status":"published",)" + extra +
             R"("publishFlow":[{"id":"n1","type":"start"}],)" +
             R"("settings":{"eventType":"修改数据表","table":[{"id":"T"}])" + extraSettings + "}}";
    };
    std::lock_guard l(fake.mu);
    fake.flowsByType[project + "|表事件"] =
        "[" + flow("f-ok", "", "") + "," + flow("f-range", R"(,"eventRange":"other")", "") + "," +
        flow("f-draft", "", R"("status":"draft",)") + "," +
        flow("f-ended", "", R"("endTime":"2001-01-01 00:00:00",)") + "]";
  }
};

TEST_P(TableFlowsHttp, ADefinitionChangeStartsItsFlowsOnTheEngine) {
  // The new definition drops tag t2, so this is a real change of the table and not a repeat of
  // what SetUp wrote.
  auto put = Do("PUT", "/t/schema/T", R"({"title":"Pumps","function":["device"],
      "device":{"tags":[{"id":"t1","name":"A"}]},"schema":{"properties":{"name":{"type":"string"}}}})", rootToken);
  ASSERT_EQ(put.status, 200) << put.body;
  // the ended flow comes last: once it is marked invalid, the list is done
  ASSERT_TRUE(nb::tests::Eventually([&] { return !Mine("/flow.FlowService/Update").empty(); }));
  auto updates = Mine("/flow.FlowService/Update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].fields["id"], "f-ended");
  // The write-back contains the mark alone, so the rest of the flow stays as the flow service has
  // it.
  EXPECT_EQ(updates[0].fields["data"], R"({"invalid":true})");

  auto runs = Mine("/engine.EngineService/Run");
  ASSERT_EQ(runs.size(), 1u);
  auto& run = runs[0];
  EXPECT_EQ(run.fields["projectId"], project);
  // The flow's publishFlow is handed to the engine as it is; the flow's own id and type travel in
  // "element".
  EXPECT_EQ(run.fields["config"], R"([{"id":"n1","type":"start"}])");
  // rfind with position 0 can match only at the very beginning, which makes this a test for the
  // prefix; the rest of _config is left open.
  EXPECT_EQ(run.fields["element"].rfind(R"({"id":"f-ok","type":"worksheet","_config":{)", 0), 0u)
      << run.fields["element"];
  EXPECT_EQ(run.md["authorization"], "svc-token");
  auto vars = json::Parse(run.fields["variables"]);
  ASSERT_TRUE(vars) << run.fields["variables"];
  EXPECT_EQ((*vars)["#project"].get_string(), project);
  EXPECT_TRUE((*vars)["#startTimestamp"].is_string());
  // The trigger's data sits under the id of the flow, beside entries such as #project that belong
  // to the whole run.
  json::Value data = (*vars)["f-ok"];
  EXPECT_EQ(data["type"].get_string(), "表修改") << run.fields["variables"];
  EXPECT_EQ(data["tableTitle"].get_string(), "Pumps");
  EXPECT_TRUE(data["time"].is_string());
  EXPECT_EQ(json::MarshalValue(data["#$table"]).value_or(""), R"({"_tableName":"table","id":"T","title":"Pumps"})");
  EXPECT_EQ(data["__triggerType__"].get_string(), "user");
  EXPECT_EQ(data["__user__"].get_string(), kRoot);
  // A change of the definition has no row, so neither the new nor the old row data may appear.
  EXPECT_FALSE(data.contains("data"));
  EXPECT_FALSE(data.contains("oldData"));

  // a login token that names itself a service call still triggers as its user
  put = Do("PUT", "/t/schema/T", R"({"title":"Pumps","function":["device"],
      "device":{"tags":[{"id":"t1","name":"A"}]},"schema":{"properties":{"name":{"type":"string"}}}})", rootToken,
           {"Request-Type: service"});
  ASSERT_EQ(put.status, 200) << put.body;
  // The fake still holds the run of the first PUT, so two runs mean that the second PUT has been
  // handled, and index 1 is its run.
  ASSERT_TRUE(nb::tests::Eventually([&] { return Mine("/engine.EngineService/Run").size() >= 2; }));
  auto again = json::Parse(Mine("/engine.EngineService/Run")[1].fields["variables"]);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["f-ok"]["__triggerType__"].get_string(), "user");
}

// A work table whose rows live behind data interfaces of the data service.
TEST_P(PeersHttp, DataInterfaceTablesGoThroughTheProxy) {
  // Creates an ordinary table first. Until the UPDATE below fills dataSource, nothing marks D as a
  // table behind data interfaces.
  ASSERT_EQ(Post(R"({"id":"D","title":"远","schema":{"properties":{"name":{"type":"string"}}}})").status, 200);
  // the binding is the data service's, written beside the definition
  ASSERT_TRUE(store->Exec("UPDATE " + store->Table("table") + " SET " + store->Quote("dataSource") +
                          R"( = '{"create":"k-create","getMany":"k-many","update":"k-upd"}' WHERE )" +
                          store->Quote("id") + " = 'D'"));
  {
    // The answers are keyed by project and interface key, so the reply shows which key the core
    // chose from dataSource: k-create for a POST, k-many for a list.
    std::lock_guard l(fake.mu);
    fake.proxyBody[project + "|k-create"] = R"({"id":"x1","by":"proxy"})";
    fake.proxyBody[project + "|k-many"] = R"([{"id":"x1","name":"a"}])";
  }
  auto made = Do("POST", "/t/D/d", R"({"name":"a"})", rootToken);
  ASSERT_EQ(made.status, 200) << made.body;
  // The word "proxy" occurs only in the answer of the fake, so finding it shows that the reply is
  // the peer's and not a row stored locally.
  EXPECT_NE(made.body.find("proxy"), std::string::npos) << made.body;
  auto creates = Mine("/dataService.DataService/Proxy");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].fields["key"], "k-create");
  EXPECT_NE(creates[0].fields["data"].find(R"("name":"a")"), std::string::npos) << creates[0].fields["data"];
  EXPECT_EQ(creates[0].md["authorization"], "svc-token");

  auto list = Do("GET", "/t/D/d", "", rootToken);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("x1"), std::string::npos) << list.body;
  EXPECT_EQ(Mine("/dataService.DataService/Proxy").back().fields["key"], "k-many");

  {
    std::lock_guard l(fake.mu);
    // The failure applies to the method as a whole, whatever the key. The client gets the core's
    // own code, 120210035, and not the peer's 77, but the peer's detail "d1" is passed on after a
    // fixed text.
    fake.scripts["/dataService.DataService/Proxy"] = {.fail = true, .code = 77, .detail = "d1"};
  }
  auto refused = Do("PATCH", "/t/D/d/x1", R"({"name":"b"})", rootToken);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.code(), 120210035) << refused.body;
  EXPECT_EQ(refused.json()["detail"].get_string().value_or(""), "响应不成功, d1") << refused.body;
  EXPECT_EQ(Mine("/dataService.DataService/Proxy").back().fields["key"], "k-upd");
}

// Offers three login flows that differ in their recipients: everyone, user u2 and user u1. A login
// of u1 should start the first and the last and pass over the one between.
class LoginFlowsHttp : public PeersHttp {
 protected:
  void Seed() override {
    auto flow = [](const std::string& id, const std::string& settings) {
      return R"({"id":")" + id + R"(","name":")" + id + R"(","type":"用户登录","status":"published",)" +
             R"("publishFlow":[{"id":"n1"}],"settings":)" + settings + "}";
    };
    std::lock_guard l(fake.mu);
    fake.flowsByType[project + "|用户登录"] = "[" + flow("to-all", R"({"sendTo":"all"})") + "," +
                                              flow("to-u2", R"({"users":[{"id":"u2"}]})") + "," +
                                              flow("to-u1", R"({"users":[{"id":"u1"}]})") + "]";
  }
};

TEST_P(LoginFlowsHttp, ALoginStartsTheFlowsWhoseRecipientsHoldTheUser) {
  auto admin = Do("POST", "/register/admin", R"({"password":"abcd1234"})", "");
  ASSERT_EQ(admin.status, 200) << admin.body;
  std::string adminToken = admin.header("token");
  // The header may come with the scheme in front. "Bearer " is 7 characters long, and the rest is
  // the bare token that Do is given.
  if (adminToken.rfind("Bearer ", 0) == 0) adminToken = adminToken.substr(7);
  // The id is chosen here rather than generated, because the recipients in the seeded flows name
  // the user by it.
  auto made = Do("POST", "/user", R"({"id":"u1","name":"Ann","password":"pw-12345"})", adminToken);
  ASSERT_EQ(made.status, 200) << made.body;
  auto login = Do("POST", "/auth/login", R"({"username":"Ann","password":"pw-12345"})", "");
  ASSERT_EQ(login.status, 200) << login.body;
  ASSERT_TRUE(nb::tests::Eventually([&] { return Mine("/engine.EngineService/Run").size() >= 2; }));
  auto runs = Mine("/engine.EngineService/Run");
  // Exactly two: the flow for u2 stays out, and so does any run for the admin's registration, as
  // both runs must name u1 below.
  ASSERT_EQ(runs.size(), 2u);
  std::vector<std::string> started;
  for (auto& run : runs) {
    auto element = json::Parse(run.fields["element"]);
    ASSERT_TRUE(element);
    std::string id = (*element)["id"].get_string().value_or("");
    started.push_back(id);
    EXPECT_EQ((*element)["type"].get_string(), "login");
    auto vars = json::Parse(run.fields["variables"]);
    ASSERT_TRUE(vars);
    json::Value data = (*vars)[id];
    EXPECT_EQ(data["flowTriggerUser"].get_string(), "u1") << run.fields["variables"];
    EXPECT_EQ(data["user"].get_string(), "u1");
    // Compares the whole text, so a password or any other column that slipped into the user's
    // entry would fail the test.
    EXPECT_EQ(json::MarshalValue(data["#$user"]).value_or(""), R"({"_tableName":"user","id":"u1","name":"Ann"})");
    EXPECT_EQ(data["__triggerType__"].get_string(), "user");
    EXPECT_EQ(data["type"].get_string(), "用户登录");
  }
  // Sorted because the check is about which flows started, not about the order of arrival.
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"to-all", "to-u1"}));
  // the user's token never reaches the core's log
  const std::string token = login.json()["token"].get_string().value_or("");
  // Looks for the last twenty characters, which also finds a token that was logged without its
  // beginning. The size check is needed because size() - 20 is unsigned: for a short token it
  // would wrap round and substr would throw.
  if (token.size() > 20) { EXPECT_EQ(core.Output().find(token.substr(token.size() - 20)), std::string::npos); }
}

// Flows of row events on table T.
class RowFlowsHttp : public PeersHttp {
 protected:
  // The flows overlap on purpose. An insert concerns on-add and on-save, an update on-save and, if
  // "name" changed, on-name. The two delete flows differ only in their filter, r1 against r9, so
  // deleting r1 shows whether the filter is applied.
  void Seed() override {
    auto flow = [](const std::string& id, const std::string& settings) {
      return R"({"id":")" + id + R"(","name":")" + id + R"(","type":"表事件","status":"published",)" +
             R"("publishFlow":[{"id":"n1"}],"settings":{"table":{"id":"T"},)" + settings + "}}";
    };
    std::lock_guard l(fake.mu);
    fake.flowsByType[project + "|表事件"] =
        "[" + flow("on-add", R"("eventType":"新增记录时")") + "," + flow("on-save", R"("eventType":"添加或更新记录时")") +
        "," + flow("on-name", R"("eventType":"更新记录时","field":["name"])") + "," +
        flow("on-delete", R"("eventType":"删除记录时","selectType":"触发条件","query":{"filter":{"id":"r1"}})") + "," +
        flow("on-delete-other",
             R"("eventType":"删除记录时","selectType":"触发条件","query":{"filter":{"id":"r9"}})") +
        "]";
  }
  // The started flows, by id, in the order the engine saw them.
  std::vector<std::string> Started() {
    // A run whose element cannot be read is listed as "?", so the number of runs stays right even
    // then.
    std::vector<std::string> out;
    for (auto& run : Mine("/engine.EngineService/Run")) {
      auto element = json::Parse(run.fields["element"]);
      out.push_back(element ? (*element)["id"].get_string().value_or("?") : "?");
    }
    return out;
  }
};

// The fake is never cleared, so the awaited totals add up: inserting r1 gives 2, inserting r2
// gives 4, a change of "x" gives 5, a change of "name" gives 7 and the delete gives 8. Waiting
// after each write keeps its flows apart from those of the next one.
TEST_P(RowFlowsHttp, RowWritesStartTheFlowsOfTheirEvents) {
  auto admin = Do("POST", "/register/admin", R"({"password":"abcd1234"})", "");
  ASSERT_EQ(admin.status, 200) << admin.body;
  std::string token = admin.header("token");
  if (token.rfind("Bearer ", 0) == 0) token = token.substr(7);

  auto made = Do("POST", "/t/T/d", R"({"id":"r1","name":"p"})", token);
  ASSERT_EQ(made.status, 200) << made.body;
  ASSERT_TRUE(nb::tests::Eventually([&] { return Started().size() >= 2; }));
  auto started = Started();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"on-add", "on-save"}));
  // This may be on-add or on-save, so the id is taken from the element and then used to find the
  // data in the variables.
  auto run = Mine("/engine.EngineService/Run")[0];
  auto element = json::Parse(run.fields["element"]);
  ASSERT_TRUE(element);
  EXPECT_EQ((*element)["type"].get_string(), "worksheetRecord");
  std::string id = (*element)["id"].get_string().value_or("");
  auto vars = json::Parse(run.fields["variables"]);
  ASSERT_TRUE(vars);
  json::Value data = (*vars)[id];
  EXPECT_EQ(data["__triggerType__"].get_string(), "user") << run.fields["variables"];
  EXPECT_EQ(data["name"].get_string(), "p");
  // The user appears under two names in the data, and both must hold the same id.
  EXPECT_EQ(data["flowTriggerUser"].get_string(), data["__user__"].get_string());
  EXPECT_EQ(data["flowTriggerUserMap"]["#$user"]["_tableName"].get_string(), "user");

  // a user's token that names itself a service call is still the user's
  ASSERT_EQ(Do("POST", "/t/T/d", R"({"id":"r2","name":"s"})", token, {"Request-Type: service"}).status, 200);
  ASSERT_TRUE(nb::tests::Eventually([&] { return Started().size() >= 4; }));
  for (auto& r : Mine("/engine.EngineService/Run")) {
    auto e = json::Parse(r.fields["element"]);
    auto v = json::Parse(r.fields["variables"]);
    ASSERT_TRUE(e && v);
    EXPECT_EQ((*v)[(*e)["id"].get_string().value_or("")]["__triggerType__"].get_string(), "user")
        << r.fields["variables"];
  }

  // only a change of the watched column starts the update flow
  ASSERT_EQ(Do("PATCH", "/t/T/d/r1", R"({"x":1})", token).status, 200);
  ASSERT_TRUE(nb::tests::Eventually([&] { return Started().size() >= 5; }));
  ASSERT_EQ(Do("PATCH", "/t/T/d/r1", R"({"name":"q"})", token).status, 200);
  ASSERT_TRUE(nb::tests::Eventually([&] { return Started().size() >= 7; }));
  started = Started();
  // Over the four writes, on-name ran for the one that changed the column, and on-save for both
  // inserts and both updates.
  EXPECT_EQ(std::count(started.begin(), started.end(), "on-name"), 1);
  EXPECT_EQ(std::count(started.begin(), started.end(), "on-save"), 4);

  // the delete flow whose filter held the row starts once the row is gone
  ASSERT_EQ(Do("DELETE", "/t/T/d/r1", "", token).status, 200);
  ASSERT_TRUE(nb::tests::Eventually([&] { return Started().size() >= 8; }));
  EXPECT_EQ(Started().back(), "on-delete");
  started = Started();
  EXPECT_EQ(std::count(started.begin(), started.end(), "on-delete-other"), 0);
  // neither the service token nor the secret it was fetched with is logged
  EXPECT_EQ(run.md["authorization"], "svc-token");
  EXPECT_EQ(core.Output().find("svc-token"), std::string::npos);
  EXPECT_EQ(core.Output().find("sk-secret"), std::string::npos);
}

// Add flows whose filters name relative creation times.
class RowFlowTimesHttp : public RowFlowsHttp {
 protected:
  // A row created during the test lies in today's window and outside yesterday's. The next two
  // windows cannot be read: one has no number in it, and 1.5 is not a whole number. "last" repeats
  // today's window and serves as a marker that the list was worked through.
  void Seed() override {
    auto flow = [](const std::string& id, const std::string& when) {
      return R"({"id":")" + id + R"(","name":")" + id + R"(","type":"表事件","status":"published",)" +
             R"("publishFlow":[{"id":"n1"}],"settings":{"table":{"id":"T"},"eventType":"新增记录时",)" +
             R"("query":{"filter":{"createTime_default":")" + when + R"("}}}})";
    };
    std::lock_guard l(fake.mu);
    fake.flowsByType[project + "|表事件"] = "[" + flow("today", "今天") + "," + flow("yesterday", "昨天") + "," +
                                            flow("no-amount", "前天") + "," + flow("half-days", "now - 1.5d") + "," +
                                            flow("last", "今天") + "]";
  }
};

TEST_P(RowFlowTimesHttp, CreationTimeWindowsDecideWhichAddFlowsStart) {
  auto admin = Do("POST", "/register/admin", R"({"password":"abcd1234"})", "");
  ASSERT_EQ(admin.status, 200) << admin.body;
  std::string token = admin.header("token");
  if (token.rfind("Bearer ", 0) == 0) token = token.substr(7);
  ASSERT_EQ(Do("POST", "/t/T/d", R"({"id":"r1","name":"p"})", token).status, 200);
  // the flows are handled in order: once the last has started, the others were decided
  ASSERT_TRUE(nb::tests::Eventually([&] {
    auto s = Started();
    return std::find(s.begin(), s.end(), "last") != s.end();
  }));
  // The full list is compared: a window that cannot be read starts nothing, and it does not stop
  // the flows after it either.
  EXPECT_EQ(Started(), (std::vector<std::string>{"today", "last"}));
  const std::string out = core.Output();
  EXPECT_NE(out.find("流程(no-amount)时间周期转数字失败:"), std::string::npos);
  // The quotes around 1.5 are themselves escaped in the log line, so the text searched for
  // contains the backslashes.
  EXPECT_NE(out.find("时间周期转数字失败:parsing \\\"1.5\\\""), std::string::npos) << "the now form logs without the flow";
  EXPECT_EQ(out.find("流程(half-days)时间周期转数字失败"), std::string::npos);
}

// Row flows of table T whose first flow's filter script never ends by itself,
// under a script limit of one second.
class RunawayRowFlowsHttp : public RowFlowsHttp {
 protected:
  // "spin" comes before "after", so a handler that hung on the script would keep "after" from
  // starting. Each round of the script keeps another string of 100000 characters, as joining
  // 100001 empty elements needs 100000 separators; it uses up memory as well as time.
  void Seed() override {
    auto flow = [](const std::string& id, const std::string& settings) {
      return R"({"id":")" + id + R"(","name":")" + id + R"(","type":"表事件","status":"published",)" +
             R"("publishFlow":[{"id":"n1"}],"settings":{"table":{"id":"T"},"eventType":"新增记录时")" + settings +
             "}}";
    };
    std::lock_guard l(fake.mu);
    fake.flowsByType[project + "|表事件"] =
        "[" +
        flow("spin", R"(,"selectType":"触发条件","query":{"filter":{"name":)"
                     R"("{# (function(){var a=[];for(;;){a.push(new Array(100001).join('x'))}})() #}"}})") +
        "," + flow("after", "") + "]";
  }
  // The inherited text ends with a newline, so Script starts in the first column and becomes a
  // top-level key beside the block that holds API.
  std::string ExtraConfig() override { return PeersHttp::ExtraConfig() + "Script: {Timeout: 1}\n"; }
  long Count(const std::string& id) {
    auto s = Started();
    return std::count(s.begin(), s.end(), id);
  }
};

TEST_P(RunawayRowFlowsHttp, AScriptThatNeverEndsIsStoppedAndTheNextFlowsStart) {
  auto admin = Do("POST", "/register/admin", R"({"password":"abcd1234"})", "");
  ASSERT_EQ(admin.status, 200) << admin.body;
  std::string token = admin.header("token");
  if (token.rfind("Bearer ", 0) == 0) token = token.substr(7);
  // Taken before the insert, so that the measured time contains the whole run of the script.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Do("POST", "/t/T/d", R"({"id":"r1","name":"p"})", token).status, 200);
  // the server answers while the script runs
  auto read = Do("GET", "/t/T/d/r1", "", token);
  EXPECT_EQ(read.status, 200) << read.body;
  // the flows of a row are handled in order: "after" starts once "spin" was stopped
  ASSERT_TRUE(nb::tests::Eventually([&] { return Count("after") == 1; }));
  const auto took = std::chrono::steady_clock::now() - start;
  // At least one second shows that the script ran up to its limit and did not fail early. The
  // upper bound leaves two seconds for the rest of the work.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(3));
  // The filter could not be worked out, and a flow whose filter fails is not started.
  EXPECT_EQ(Count("spin"), 0);
  // Two messages are expected, one from the script limit with the project and one from the flow
  // handling with the flow's id. They are polled, as the output may arrive later than the engine's
  // call.
  ASSERT_TRUE(nb::tests::Eventually([&] {
    const std::string out = core.Output();
    return out.find("脚本运行超时: 项目[" + project + "]") != std::string::npos &&
           out.find("流程(spin)中替换模板变量失败") != std::string::npos;
  })) << core.Output();
  // the next row of the table starts its flow the same way
  ASSERT_EQ(Do("POST", "/t/T/d", R"({"id":"r2","name":"q"})", token).status, 200);
  ASSERT_TRUE(nb::tests::Eventually([&] { return Count("after") == 2; }));
  EXPECT_EQ(Count("spin"), 0);
}

// The last argument names the cases after the dialect instead of a running number. Googletest
// allows only letters, digits and underscores in such names, so a new value has to keep to these.
INSTANTIATE_TEST_SUITE_P(Dialects, RunawayRowFlowsHttp, ::testing::Values("sqlite"),
                         [](const auto& i) { return std::string(i.param); });

// Table-change flows whose contents are templates of each kind of value, and
// one whose content script never ends by itself.
class ContentFlowsHttp : public PeersHttp {
 protected:
  // A content that is a single script keeps the type of its result: 1 stays a number, 1 > 0
  // becomes true. The brackets around the object make it an expression and not a block. In
  // c-nested the inner script is replaced first, giving 1 + 1 = 2. Text around a script, as in
  // c-mixed, makes the result a string.
  void Seed() override {
    auto flow = [](const std::string& id, const std::string& content) {
      return R"({"id":")" + id + R"(","name":")" + id + R"(","type":"表事件","status":"published",)" +
             R"("publishFlow":[{"id":"n1"}],"settings":{"eventType":"修改数据表","table":[{"id":"T"}],"content":)" +
             content + "}}";
    };
    std::lock_guard l(fake.mu);
    fake.flowsByType[project + "|表事件"] =
        "[" + flow("c-number", R"("{# 1 #}")") + "," + flow("c-object", R"("{# ({'@#$gt':1}) #}")") + "," +
        flow("c-nested", R"("{# {# 1 #} + 1 #}")") + "," + flow("c-bool", R"("{# 1 > 0 #}")") + "," +
        flow("c-spin", R"("{# (function(){var a=[];for(;;){a.push(new Array(100001).join('x'))}})() #}")") + "," +
        flow("c-mixed", R"("{{tableTitle}}: {# 1 #}")") + "]";
  }
  // The limit of one second ends c-spin soon enough for c-mixed, which stands behind it, to be
  // reached while the test polls.
  std::string ExtraConfig() override { return PeersHttp::ExtraConfig() + "Script: {Timeout: 1}\n"; }
};

TEST_P(ContentFlowsHttp, FlowsStartWithTheContentsOwnValue) {
  auto put = Do("PUT", "/t/schema/T", R"({"title":"Pumps","function":["device"],
      "device":{"tags":[{"id":"t1","name":"A"}]},"schema":{"properties":{"name":{"type":"string"}}}})", rootToken);
  ASSERT_EQ(put.status, 200) << put.body;
  // the mixed one comes last, after the runaway script was stopped
  std::map<std::string, std::string> contents;
  // Each poll builds the map anew from the runs recorded so far, so a failed attempt leaves no old
  // entries behind.
  ASSERT_TRUE(nb::tests::Eventually([&] {
    contents.clear();
    for (auto& run : Mine("/engine.EngineService/Run")) {
      auto element = json::Parse(run.fields["element"]);
      auto vars = json::Parse(run.fields["variables"]);
      if (!element || !vars) continue;
      const std::string id = (*element)["id"].get_string().value_or("?");
      // Marshalling keeps the types apart: the number is 1, whereas a string would come out as "1"
      // with its quotes.
      contents[id] = json::MarshalValue((*vars)[id]["content"]).value_or("?");
    }
    return contents.count("c-mixed") == 1;
  }));
  // Compares the whole map, so the absence of c-spin is checked too: a flow whose content fails is
  // not started.
  EXPECT_EQ(contents, (std::map<std::string, std::string>{{"c-number", "1"},
                                                          {"c-object", R"({"@#$gt":1})"},
                                                          {"c-nested", "2"},
                                                          {"c-bool", "true"},
                                                          {"c-mixed", R"("Pumps: 1")"}}));
  EXPECT_NE(core.Output().find("工作表修改触发事件的内容模板替换失败"), std::string::npos);
  EXPECT_NE(core.Output().find("脚本运行超时: 项目[" + project + "]"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ContentFlowsHttp, ::testing::Values("sqlite"),
                         [](const auto& i) { return std::string(i.param); });

// A core whose keys are of no known kind.
class OddPeersHttp : public PeersHttp {
 protected:
  // Only the Type differs in kind from the usual settings. SetUp runs under it as well, so
  // creating table T has to succeed with these keys.
  std::string ExtraConfig() override {
    return "  API: {Type: x, AK: ak-" + project + ", SK: sk-secret, Timeout: 1, Metadata: {suite: " + project + "}}\n";
  }
};

TEST_P(OddPeersHttp, UnknownKeysSendNothingAndTheReadAnswers) {
  auto got = Do("GET", "/t/schema/T", "", rootToken);
  ASSERT_EQ(got.status, 200) << got.body;
  // The core gives up before it sends the rule query, logs the reason and answers the read without
  // global rules, much as it does when the warning service is gone.
  EXPECT_TRUE(Mine("/warning.RuleService/Query").empty());
  EXPECT_NE(core.Output().find("未知ak、sk类型"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Dialects, OddPeersHttp, ::testing::Values("sqlite"),
                         [](const auto& i) { return std::string(i.param); });

// A data-interface read whose peer never answers: the one-second deadline
// ends it.
class SlowPeersHttp : public PeersHttp {
 protected:
  // Shortens the deadline from 10 seconds to 1, so that a call the peer holds ends quickly.
  std::string ExtraConfig() override {
    return "  API: {Type: tenant, AK: ak-" + project + ", SK: sk-secret, Timeout: 1, Metadata: {suite: " + project +
           "}}\n";
  }
};

TEST_P(SlowPeersHttp, ASlowDataInterfaceEndsAtTheDeadline) {
  ASSERT_EQ(Post(R"({"id":"D","title":"远","schema":{"properties":{"name":{"type":"string"}}}})").status, 200);
  // Only the two operations that the test uses are bound, a list and an update.
  ASSERT_TRUE(store->Exec("UPDATE " + store->Table("table") + " SET " + store->Quote("dataSource") +
                          R"( = '{"getMany":"k-many","update":"k-upd"}' WHERE )" + store->Quote("id") + " = 'D'"));
  {
    std::lock_guard l(fake.mu);
    // With hold set, the fake takes the call and keeps it without an answer, so only the caller's
    // deadline can end it.
    fake.scripts["/dataService.DataService/Proxy"] = {.hold = true};
  }
  // the peer still holds each call when its answer comes: the deadline ended it
  const auto holding = [&](int n) {
    std::lock_guard l(fake.mu);
    return fake.Held() == n;
  };
  auto list = Do("GET", "/t/D/d", "", rootToken);
  EXPECT_TRUE(holding(1));
  EXPECT_EQ(list.status, 200) << list.body;
  // A list that runs into the deadline is answered as empty with status 200, while the write below
  // reports an error, so a client learns of a change that was not confirmed.
  EXPECT_EQ(list.body, "[]");
  auto write = Do("PATCH", "/t/D/d/x1", R"({"name":"b"})", rootToken);
  // The first call is still held, so the write makes it two.
  EXPECT_TRUE(holding(2));
  EXPECT_EQ(write.status, 400) << write.body;
  EXPECT_EQ(write.code(), 120210035) << write.body;
  // Tests the prefix only, as the rest depends on the transport. The text differs from the one for
  // a peer that did answer, but with a failure.
  EXPECT_EQ(write.json()["detail"].get_string().value_or("").rfind("请求错误, ", 0), 0u) << write.body;
}

INSTANTIATE_TEST_SUITE_P(Dialects, SlowPeersHttp, ::testing::Values("sqlite"),
                         [](const auto& i) { return std::string(i.param); });

// Node filters: the warning service has a filter of its own (zone a), every
// other service the global one (zone b); an instance without metadata never
// passes either.
class ZonesHttp : public PeersHttp {
 protected:
  // Replaces the parent's registration. Both zones and the bare instance offer warning and flow,
  // so a wrong filter would find a willing peer and show up in the counts. The token service is
  // only in zone b, which the global filter selects.
  void BeforeStart() override {
    auto c = nb::service::etcd::Client::Connect({std::string(nb::tests::support::Env("NB_ETCD_ENDPOINT"))}, 5, "", "");
    ASSERT_TRUE(c) << c.error().Error();
    etcd = *c;
    ASSERT_TRUE(fake.Register(etcd, "a-" + project, {"warning", "flow"}, {{"suite", project}, {"zone", "a"}}));
    ASSERT_TRUE(zoneB.Register(etcd, "b-" + project, {"spm", "warning", "flow", "flow-engine"},
                               {{"suite", project}, {"zone", "b"}}));
    ASSERT_TRUE(bare.Register(etcd, "n-" + project, {"warning", "flow"}, {}));
  }
  // The suite is part of both filters, so instances that other runs have put into the same etcd
  // are not picked.
  std::string ExtraConfig() override {
    return "  API: {Type: tenant, AK: ak, SK: sk, Timeout: 10, Metadata: {suite: " + project +
           ", zone: b}, Services: {warning: {Metadata: {suite: " + project + ", zone: a}}}}\n";
  }
  // Also stops "later", which is registered only towards the end of the test and may not have been
  // reached.
  void TearDown() override {
    for (auto* p : {&zoneB, &bare, &later}) p->Stop();
    PeersHttp::TearDown();
  }
  // Counts for one given fake, which Mine cannot do as it looks only at the inherited one. The
  // comparison adds 1 for each call of the project and 0 for others.
  static std::size_t Count(nb::tests::fakepeer::Peers& p, const std::string& method, const std::string& project) {
    std::size_t n = 0;
    for (auto& c : p.Calls(method)) n += c.md["x-request-project"] == project;
    return n;
  }
  nb::tests::fakepeer::Peers zoneB, bare, later;
};

TEST_P(ZonesHttp, EachServiceReachesOnlyTheNodesOfItsFilter) {
  // Several reads, so that a core that spread its calls over both zones would most likely reach
  // zone b at least once.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Do("GET", "/t/schema/T", "", rootToken).status, 200);
  const std::string rules = "/warning.RuleService/Query";
  EXPECT_GE(Count(fake, rules, project), 4u);
  EXPECT_EQ(Count(zoneB, rules, project), 0u);
  EXPECT_EQ(Count(bare, rules, project), 0u);

  // a definition change reads the flows: from zone b only
  ASSERT_EQ(Do("PUT", "/t/schema/T", R"({"title":"Pumps","schema":{"properties":{"name":{"type":"string"}}}})",
               rootToken).status, 200);
  const std::string flows = "/flow.FlowService/Query";
  ASSERT_TRUE(nb::tests::Eventually([&] { return Count(zoneB, flows, project) == 1; }));
  // The flows are read after the reply to the PUT, so the zeros are checked only once zone b has
  // been asked; before that they would mean nothing.
  EXPECT_EQ(Count(fake, flows, project), 0u);
  EXPECT_EQ(Count(bare, flows, project), 0u);

  // a new zone-a instance takes its share without a restart
  ASSERT_TRUE(later.Register(etcd, "a2-" + project, {"warning"}, {{"suite", project}, {"zone", "a"}}));
  // Each poll sends a read of its own, because the new instance gets a call only when the core has
  // noticed it in etcd and picks it for a request.
  ASSERT_TRUE(nb::tests::Eventually([&] {
    EXPECT_EQ(Do("GET", "/t/schema/T", "", rootToken).status, 200);
    return Count(later, rules, project) > 0;
  }));
  EXPECT_EQ(Count(bare, rules, project), 0u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ZonesHttp, ::testing::Values("sqlite"),
                         [](const auto& i) { return std::string(i.param); });

// Tests written for PeersHttp run only through this line: googletest ties a suite to its own
// fixture class, so the derived fixtures neither inherit these values nor repeat these tests. Each
// needs its own instantiation, and by default a suite without one is reported as a failure.
INSTANTIATE_TEST_SUITE_P(Dialects, PeersHttp, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& i) { return std::string(i.param); });
INSTANTIATE_TEST_SUITE_P(Dialects, LoginFlowsHttp, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& i) { return std::string(i.param); });
INSTANTIATE_TEST_SUITE_P(Dialects, RowFlowsHttp, ::testing::Values("sqlite", "postgres"),
                         [](const auto& i) { return std::string(i.param); });
INSTANTIATE_TEST_SUITE_P(Dialects, RowFlowTimesHttp, ::testing::Values("sqlite", "mariadb"),
                         [](const auto& i) { return std::string(i.param); });
INSTANTIATE_TEST_SUITE_P(Dialects, TableFlowsHttp, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace
