// History queries, latest values and the manual send through the running
// server: the built `core` on SQLite, PostgreSQL and MariaDB, Redis, the
// MQTT broker and a real InfluxDB. Definitions go through the definition
// routes; rows and users are written straight into the store.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "service/entitys/user.h"
#include "service/mq/mq.h"
#include "service/mq/test_util.h"
#include "service/reldb/typed.h"
#include "service/tsdb/http_client.h"
#include "tests/support/core_http.h"
#include "tests/support/https_fake.h"

namespace {

namespace fs = std::filesystem;
namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
namespace json = nb::json;
namespace support = nb::tests::support;
using support::Env;
using support::Escape;
using support::Obj;

// Serves as both ID and Name of the user row that Seed writes for the administrator.
constexpr const char* kRoot = "rootadmin";

// Serialises a value so that an expectation checks its type as well as its content: the string on
// comes back with its quotes, the number 3.1 without. A value that cannot be marshalled becomes
// "?", which matches none of the expected texts.
std::string Text(const json::Value& v) { return json::MarshalValue(v).value_or("?"); }

// Gives each test a server with its own project, InfluxDB database and seeded rows. influx has to
// be set before Start and db in BeforeStart, because ExtraConfig builds the server's TSDB section
// from both. Seed runs last, since it sends its table definitions to the running server.
class TsdbHttp : public nb::tests::CoreHttpTest {
 protected:
  void SetUp() override {
    // A fatal assertion leaves SetUp at once and GoogleTest then skips the test body, so a run
    // without the variable ends with this message and not with failed requests.
    ASSERT_TRUE(Env("NB_INFLUX_URL")) << "NB_INFLUX_URL is not set: start the test servers";
    influx = Env("NB_INFLUX_URL");
    Start("tsq");
    // A fatal assertion inside Start returns from Start alone, so its outcome has to be asked for
    // here; otherwise Seed would send requests to a server that is not up.
    if (HasFatalFailure()) return;
    Seed();
  }
  void BeforeStart() override {
    // Derived from the project, so the database dropped here and in AfterStop belongs to this
    // test's project and to no other.
    db = "nbcore_" + project;
    ASSERT_TRUE(Db().CreateDB(project));
    ClearRedis();
    // The drop comes before the create so that points left by an aborted run cannot show up in the
    // exact bodies compared below. InfluxQL accepts the drop of a database that does not exist, so
    // a first run passes too.
    Influx("DROP DATABASE " + db);
    Influx("CREATE DATABASE " + db);
    root = "Bearer " + rootToken;
    // Subscribes before the server starts, so no early message is missed. The two single-level
    // wildcards stand for table and row: data/<project>/T/7 reaches the inbox, a topic with one
    // more level would not.
    ASSERT_TRUE(broker.mq->Consume({}, {"data", project, "+", "+"}, 4, published.Handler()));
  }
  // The two leading spaces are part of the value: they nest TSDB inside the section that the
  // configuration text is added to.
  std::string ExtraConfig() override { return "  TSDB: {DBName: " + db + ", Influx: {Addr: \"" + influx + "\"}}\n"; }
  void AfterStop() override {
    ClearRedis();
    // db is still empty when the set-up broke off before BeforeStart named it; there is then
    // nothing to drop.
    if (!db.empty()) Influx("DROP DATABASE " + db);
  }
  // Runs before the start and after the stop. The last three keys are the latest-value hashes of
  // T's rows R, R2 and R3; a test that writes values for a further row has to add its key here, or
  // they stay behind in Redis. The result is ignored because missing keys are normal.
  void ClearRedis() {
    (void)Redis().Del({}, project + ":loginInfo", project + ":user", project + ":role", project + ":dept",
                      project + ":T:R:data", project + ":T:R2:data",
                      project + ":T:R3:data");
  }
  // Sends one InfluxQL statement as a form field, which is why the text is escaped first. The
  // helper returns void because GoogleTest's fatal assertions require it, and a failure ends just
  // this helper, not its caller.
  void Influx(const std::string& q) {
    nb::service::tsdb::HttpClient http;
    auto r = http.Do("POST", influx + "/query", "q=" + nb::service::tsdb::HttpClient::Escape(q),
                     "application/x-www-form-urlencoded", std::chrono::seconds(10));
    ASSERT_TRUE(r && r->Status == 200) << (r ? r->Body : r.error().Error());
  }
  // Writes points in line protocol. precision=ms makes the server read the trailing number of a
  // line as milliseconds, and a successful write is answered with 204 and no body, unlike the 200
  // of a query.
  void Points(const std::string& lines) {
    nb::service::tsdb::HttpClient http;
    auto r = http.Do("POST", influx + "/write?db=" + db + "&precision=ms", lines, "text/plain",
                     std::chrono::seconds(10));
    ASSERT_TRUE(r && r->Status == 204) << (r ? r->Body : r.error().Error());
  }
  // Hides the base class's Do and puts the token before the body. An empty token sends no
  // Authorization header at all, which is the case the 401 checks need.
  support::Reply Do(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = "") {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: " + token);
    return nb::tests::CoreHttpTest::Do(method, path, body, "", std::move(headers));
  }
  support::Reply Query(const std::string& items, const std::string& token) {
    return Do("POST", "/data/query", token, items);
  }
  // Writes the user straight into the store, so no route checks or completes the row. An empty
  // setting leaves TableDataSetting unset instead of storing an empty text; with OnlyNode true
  // that is the user who sees nothing.
  void AddUser(const std::string& id, const std::string& tableDataSetting) {
    std::vector<entitys::User> u(1);
    u[0].ID = id;
    u[0].Name = id;
    u[0].OnlyNode = true;
    if (!tableDataSetting.empty()) u[0].TableDataSetting = tableDataSetting;
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, u));
  }
  // Table T (t1 fresh for an hour, t2 with one decimal, r a run time shown
  // in hours) with rows R and R2, table T2; u1 sees T's row R, u2 nothing.
  void Seed() {
    // Defines T before rows are inserted into it. The three tags cover the shaping rules tested
    // later: t1 has no "fixed" and comes out with three decimals, t2 is cut to one (2.26 becomes
    // 2.3), and r turns seconds into whole hours (7200 becomes 2).
    auto def = Do("POST", "/t/schema", root,
                  R"j({"id":"T","title":"T","function":["device"],"device":{"tags":[{"id":"t1","Timeout":3600},{"id":"t2","fixed":1},)j"
                  R"j({"id":"r","statsMethod":"runtime","showSetting":{"unit":"h","fixed":0,"policy":"round"}}]},)j"
                  R"j("schema":{"properties":{"name":{"type":"string"}}}})j");
    ASSERT_EQ(def.status, 200) << def.body;
    auto def2 = Do("POST", "/t/schema", root, R"j({"id":"T2","title":"T2","schema":{"properties":{"name":{"type":"string"}}}})j");
    ASSERT_EQ(def2.status, 200) << def2.body;
    reldb::Rows rows{Obj(R"j({"id":"R","name":"one"})j"), Obj(R"j({"id":"R2","name":"two"})j")};
    ASSERT_TRUE(Db().Insert({}, project, "T", rows, {}));
    std::vector<entitys::User> me(1);
    me[0].ID = kRoot;
    me[0].Name = kRoot;
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, me));
    // Scopes u1 to the single row R of T. R2 exists beside it so that a query escaping the scope
    // has something to find, and T2 is a table the setting does not mention.
    AddUser("u1", R"j([{"table":{"id":"T","title":"T"},"selectRecord":[{"id":"R","name":""}]}])j");
    AddUser("u2", "");
    u1 = "Bearer " + tokens.Of("u1", project);
    u2 = "Bearer " + tokens.Of("u2", project);
    // The measurement is named after project and table, and the row's id is a tag of the point.
    // The server's queries have to build the same name to find these points.
    const std::string m = project + "_T";
    // 1682899200000 ms is 2023-05-01T00:00:00Z, and R2's point lies 60000 ms later. R2 carries 9
    // in t1 and t2, values R does not have, so a leaked row changes the answer visibly.
    Points(m + ",id=R t1=1.23456,t2=2.26,r=7200 1682899200000\n" + m + ",id=R2 t1=9,t2=9,r=3600 1682899260000\n");
  }

  std::string influx, db, root, u1, u2;
  nb::service::mq::testing::Inbox published;  // the rows' data topics
};

// A JSON member without braces, to be spliced into an item; the caller supplies the commas around
// it. The lower bound equals the time of R's point and includes it, so both seeded points lie
// inside the range.
const std::string kSince = R"j("where":["time >= '2023-05-01T00:00:00Z'","time < now()"])j";

// The reply to the administrator's query for R is kept in one and reused as the yardstick: the GET
// form, u1's query for R2 and u1's query with an "or" must all give the identical body.
TEST_P(TsdbHttp, HistoryIsShapedAndNarrowedToTheCallersRows) {
  auto empty = Query("[]", root);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"j({"results":[]})j");
  // An empty list is a valid query with no results, whereas a GET without the query parameter is
  // refused.
  auto noParam = Do("GET", "/data/query", root);
  EXPECT_EQ(noParam.status, 400);
  EXPECT_EQ(noParam.code(), 400);

  // "andDataId" keeps R2's point out. The stored 1.23456 is answered as 1.235, and the row id used
  // for the selection does not appear among the columns.
  auto one = Query(R"j([{"tableId":"T","fields":["t1"],)j" + kSince + R"j(,"andDataId":["R"]}])j", root);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body,
            R"j({"results":[{"series":[{"name":")j" + project +
                R"j(_T","columns":["time","t1"],"values":[["2023-05-01T00:00:00Z",1.235]]}]}]})j");
  auto get = Do("GET", "/data/query?query=" + Escape(R"j([{"tableId":"T","fields":["t1"],)j" + kSince +
                                                     R"j(,"andDataId":["R"]}])j"),
                root);
  EXPECT_EQ(get.body, one.body);
  // With one point in range the mean of t2 is 2.26, rounded by the tag's one decimal to 2.3.
  // max(r) has no alias and takes the function's name as its column. Its value stays 7200, while
  // the plain field r in the next query is shown in hours: 7200 / 3600 = 2.
  auto shaped = Query(R"j([{"tableId":"T","id":"R","fields":["mean(t2) AS a","max(r)"],)j" + kSince + "}]", root);
  ASSERT_EQ(shaped.status, 200) << shaped.body;
  EXPECT_NE(shaped.body.find(R"j("columns":["time","a","max"],"values":[["2023-05-01T00:00:00Z",2.3,7200]])j"),
            std::string::npos)
      << shaped.body;
  auto runtime = Query(R"j([{"tableId":"T","id":"R","fields":["r"],)j" + kSince + "}]", root);
  EXPECT_NE(runtime.body.find(R"j("values":[["2023-05-01T00:00:00Z",2]])j"), std::string::npos) << runtime.body;

  auto bad = Query(R"j([{"tableId":"T","fields":[1]}])j", root);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.code(), 120170003);
  // The message counts positions from 1, so the first element of "fields" is reported as 1.
  EXPECT_EQ(bad.message(), "fields字段中第 1 个的值为空或者类型错误");

  // u1 sees R only: his own record scope is replaced
  auto mine = Query(R"j([{"tableId":"T","fields":["t1"],)j" + kSince + R"j(,"andDataId":["R2"]}])j", u1);
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(mine.body, one.body);
  // AND binds tighter than OR, so this text joined to the row condition without brackets would let
  // R2's t1 = 9 through. The item has no time range either, yet the body must equal the one for R.
  auto orText = Query(R"j([{"tableId":"T","fields":["t1"],"where":["t1 > 0 or t1 > 0"]}])j", u1);
  ASSERT_EQ(orText.status, 200) << orText.body;
  EXPECT_EQ(orText.body, one.body) << "an or in a client text does not widen the scope";
  // A user with a scope who asks for a table outside it gets an error, while u2 below, who has no
  // scope, gets status 200 and an empty object.
  auto other = Query(R"j([{"tableId":"T2","fields":["t1"]}])j", u1);
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.code(), 120170003);
  EXPECT_EQ(other.message(), "权限范围内没有可以查看的设备");
  auto injected = Query(R"j([{"tableId":"T","where":["time > 0; select * from \"q_T\""]}])j", u1);
  EXPECT_EQ(injected.status, 400);
  EXPECT_EQ(injected.code(), 120170003);
  EXPECT_EQ(injected.message(), "查询参数[where]不合法: 不允许的字符 ;");
  auto nobody = Query(R"j([{"tableId":"T","fields":["t1"]}])j", u2);
  EXPECT_EQ(nobody.status, 200);
  EXPECT_EQ(nobody.body, "{}");
  auto noToken = Query("[]", "");
  EXPECT_EQ(noToken.status, 401);

  auto windows = Query(R"j([{"tableId":"T","type":"fortnight","startTime":{},)j"
                       R"j("where":["time >= '2023-05-01 00:00:00'","time < '2023-05-03 00:00:00'"]}])j",
                       root);
  // A window type that is not known is refused by name, although the time bounds in the item are
  // well formed.
  EXPECT_EQ(windows.code(), 120170003);
  EXPECT_EQ(windows.message(), "统计周期参数不合法: type fortnight");
}

TEST_P(TsdbHttp, LatestValuesFromTheRealtimeHash) {
  // Read once, so that the stored time and the time in the expected body are the same number.
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // One hash per row, one field per tag, each holding time and value as JSON. t1 is current, t2 is
  // 86,400,000 ms or 24 hours old, and r holds a text although its tag is a run time.
  ASSERT_FALSE(Redis().HSet({}, project + ":T:R:data", "t1",
                           R"j({"time":)j" + std::to_string(nowMs) + R"j(,"value":21.34567})j", "t2",
                           R"j({"time":)j" + std::to_string(nowMs - 86'400'000) + R"j(,"value":3.14159})j", "r",
                           R"j({"time":)j" + std::to_string(nowMs) + R"j(,"value":"on"})j")
                   .Err());
  // The unknown member x comes back untouched, and 21.34567 is rounded to three decimals. The
  // exact body also shows that a fresh value carries no "off" member.
  auto fresh = Do("POST", "/data/latest", root, R"j([{"tableId":"T","id":"R","tagId":"t1","x":1}])j");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.body, R"j([{"id":"R","tableId":"T","tagId":"t1","time":)j" + std::to_string(nowMs) +
                            R"j(,"value":21.346,"x":1}])j");
  auto old = Do("POST", "/data/latest", root, R"j([{"tableId":"T","id":"R","tagId":"t2"}])j");
  // An outdated value is marked and still delivered, rounded by its tag: 3.14159 with one decimal
  // is 3.1.
  EXPECT_EQ(old.json()[0]["off"].if_bool() && *old.json()[0]["off"].if_bool(), true) << old.body;
  EXPECT_EQ(Text(old.json()[0]["value"]), "3.1");
  auto all = Do("GET", "/data/latest?query=" + Escape(R"j([{"tableId":"T","id":"R","allTag":true}])j"), root);
  ASSERT_EQ(all.status, 200) << all.body;
  // "allTag" expands one item to the three tags of the definition in their order there, so index 2
  // is r. Its text passes through without the conversion to hours.
  ASSERT_EQ(all.json().size(), 3u) << all.body;
  EXPECT_EQ(Text(all.json()[2]["value"]), R"j("on")j");
  // u1 sees R, not R2
  auto scoped = Do("POST", "/data/latest", u1,
                   R"j([{"tableId":"T","id":"R","tagId":"t1"},{"tableId":"T","id":"R2","tagId":"t1"}])j");
  ASSERT_EQ(scoped.status, 200) << scoped.body;
  // Items outside the caller's scope are dropped from the list without an error, so the answer can
  // be shorter than the request; for u2 it is empty.
  ASSERT_EQ(scoped.json().size(), 1u) << scoped.body;
  EXPECT_EQ(Text(scoped.json()[0]["id"]), R"j("R")j");
  EXPECT_EQ(Do("POST", "/data/latest", u2, R"j([{"tableId":"T","id":"R","tagId":"t1"}])j").body, "[]");
}

// A value counts as off past its row's timeout: the network timeout of the
// row's own device settings, written with the row; else the default.
TEST_P(TsdbHttp, LatestValuesAreOffPastTheTimeoutOfTheirRow) {
  reldb::Rows rows{Obj(R"j({"id":"R3","name":"three"})j")};
  ASSERT_TRUE(Db().Insert({}, project, "T", rows, {}));
  // Creates R3's entry in table_record. The PATCH that follows carries the timeout into this
  // entry, where the loop below reads it back.
  auto made = Do("POST", "/t/record", root, R"j({"tableInfo":"T","tableData":"R3","device":{"tags":[]}})j");
  ASSERT_EQ(made.status, 200) << made.body;
  auto set = Do("PATCH", "/t/T/d/R3", root, R"j({"_settings":{"device":{"settings":{"network":{"timeout":60}}}}})j");
  ASSERT_EQ(set.status, 200) << set.body;
  std::string device;
  // Searches the stored rows directly to see what the PATCH wrote. The device was created with an
  // empty "tags" list; afterwards it holds the sent settings alone.
  for (const auto& rec : store->Rows("table_record"))
    if (rec.count("tableData") && rec.at("tableData") == json::Value("R3") && rec.at("device").if_string())
      device = *rec.at("device").if_string();
  EXPECT_EQ(device, R"j({"settings":{"network":{"timeout":60}}})j") << "the row's settings reach its record";
  auto shown = Do("GET", "/t/T/d/R3", root);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(Text(shown.json()["_settings"]["device"]), R"j({"settings":{"network":{"timeout":60}}})j") << shown.body;

  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Builds a hash entry whose time lies agoSec seconds before nowMs. The conversion to
  // milliseconds has to match the unit of the stored times.
  auto point = [&](std::int64_t agoSec) {
    return R"j({"time":)j" + std::to_string(nowMs - agoSec * 1000) + R"j(,"value":1})j";
  };
  // The ages lie on both sides of each limit: 30 and 90 s around R3's 60 s, 300 and 900 s around
  // the 600 s default. The cases use t2, which has no Timeout in its definition, so the row's
  // limit decides.
  struct Case {
    const char* row;
    std::int64_t ago;
    bool off;
  } cases[] = {
      {"R3", 2, false}, {"R3", 30, false}, {"R3", 90, true},     // the row's 60 s
      {"R", 30, false}, {"R", 300, false}, {"R", 900, true},     // no settings: 600 s
  };
  for (const auto& c : cases) {
    const std::string key = project + ":T:" + c.row + ":data";
    // nowMs was read before the loop, so a point's real age is c.ago plus the time the test has
    // taken. The closest case that must still be on, 30 s against 60 s, leaves half a minute for
    // that.
    ASSERT_FALSE(Redis().HSet({}, key, "t2", point(c.ago)).Err());
    auto got = Do("POST", "/data/latest", root, std::string(R"j([{"tableId":"T","id":")j") + c.row + R"j(","tagId":"t2"}])j");
    ASSERT_EQ(got.status, 200) << got.body;
    ASSERT_EQ(got.json().size(), 1u) << got.body;
    // Checks for the presence of the member, as a value within its timeout has no "off" at all.
    EXPECT_EQ(got.json()[0].contains("off"), c.off) << c.row << " " << c.ago << " s: " << got.body;
  }
}

TEST_P(TsdbHttp, ManualSendPublishesOnTheRowsDataTopic) {
  // The row id is sent as the number 7 under "tableDataId" and has to end up as text in the last
  // level of the topic.
  auto saved = Do("POST", "/data/save", root, R"j({"tableId":"T","tableDataId":7,"fields":{"t1":1}})j");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"j("存储数据点成功")j");
  // The message travels through the broker after the reply was sent, so the test has to wait
  // before it reads the inbox.
  ASSERT_TRUE(published.WaitFor(1));
  auto got = published.Got();
  EXPECT_EQ(got[0].topic, "data/" + project + "/T/7");
  auto payload = json::Parse(got[0].payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(Text((*payload)["id"]), R"j("")j");
  EXPECT_EQ(Text((*payload)["fields"]), R"j({"t1":1})j");

  auto noId = Do("POST", "/data/save", root, R"j({"tableId":"T","fields":{"t1":1}})j");
  EXPECT_EQ(noId.status, 400);
  EXPECT_EQ(noId.code(), 120170006);
  // Four refusals: a row outside u1's scope, a row id with a slash, a table id with a plus, and no
  // token. In an MQTT topic the slash would add a level and the plus is a wildcard, so neither may
  // reach the topic text.
  for (const auto& [token, body, status, code] :
       std::vector<std::tuple<std::string, std::string, long, std::int64_t>>{
           {u1, R"j({"tableId":"T","id":"R2","fields":{"t1":1}})j", 401, 401},
           {root, R"j({"tableId":"T","id":"a/b","fields":{"t1":1}})j", 400, 100020001},
           {root, R"j({"tableId":"T+","id":"R","fields":{"t1":1}})j", 400, 100020001},
           {"", R"j({"tableId":"T","id":"R","fields":{"t1":1}})j", 401, 100010002}}) {
    auto r = Do("POST", "/data/save", token, body);
    EXPECT_EQ(r.status, status) << body << " " << r.body;
    EXPECT_EQ(r.code(), code) << body << " " << r.body;
  }
  auto mine = Do("POST", "/data/save", u1, R"j({"tableId":"T","id":"R","fields":{"t1":2}})j");
  EXPECT_EQ(mine.status, 200) << mine.body;
  ASSERT_TRUE(published.WaitFor(2));
  auto all = published.Got();
  // The accepted save comes after the refused ones, so by the time its message has arrived a
  // message from a refusal would normally be in the inbox too and make the count exceed two.
  EXPECT_EQ(all.size(), 2u) << "a refused save publishes nothing";
  EXPECT_EQ(all[1].topic, "data/" + project + "/T/R");
}

// Runs the suite once per database; the third argument puts the parameter into the test's name in
// place of an index.
INSTANTIATE_TEST_SUITE_P(Dialects, TsdbHttp, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& i) { return i.param; });

// Items with a region go to the Flux server of the "influx" settings, here a
// fake answering annotated CSV.
class TsdbFlux : public TsdbHttp {
 protected:
  // The fake must listen and the variables must be set before the server process is started,
  // because the process takes its environment from this one at launch. The port is chosen at run
  // time, so it is read from the fake.
  void BeforeStart() override {
    flux = std::make_unique<support::FakeHttps>(support::FakeHttps::Plain{}, [this](const support::FakeRequest&) {
      // The handler runs while the test thread may be in Answer, so both take mu around answer.
      std::lock_guard l(mu);
      return answer;
    });
    setenv("influx.host", "127.0.0.1", 1);
    setenv("influx.port", std::to_string(flux->Port()).c_str(), 1);
    TsdbHttp::BeforeStart();
  }
  // The variables belong to the whole test process; without removing them, servers started by
  // later tests would inherit the address of a fake that is gone.
  void TearDown() override {
    unsetenv("influx.host");
    unsetenv("influx.port");
    TsdbHttp::TearDown();
  }
  void Answer(int status, std::string body) {
    std::lock_guard l(mu);
    answer = support::FakeAnswer{status, std::move(body), "text/csv"};
  }
  std::unique_ptr<support::FakeHttps> flux;
  std::mutex mu;
  support::FakeAnswer answer;
};

TEST_P(TsdbFlux, RegionItemsAreAnsweredThroughFluxNarrowedToTheCallersRows) {
  // Annotated CSV: three annotation rows, a header, then data rows whose first column is empty.
  // The table column separates the series, 0 for t1 and 1 for t2, and t2 has no row for 00:00.
  Answer(200,
         "#datatype,string,long,dateTime:RFC3339,string,string,double\r\n"
         "#group,false,false,false,true,true,false\r\n"
         "#default,_result,,,,,\r\n"
         ",result,table,_time,_measurement,_field,_value\r\n"
         ",,0,2023-05-01T00:00:00Z," + project + "_T,t1,1.23456\r\n"
         ",,0,2023-05-01T00:01:00Z," + project + "_T,t1,2\r\n"
         ",,1,2023-05-01T00:01:00Z," + project + "_T,t2,2.26\r\n");
  const std::string item = R"j([{"tableId":"T","fields":["t1","t2"],)j" + kSince +
                           R"j(,"geo":{"type":"box","minLat":30,"maxLat":31,"minLon":120,"maxLon":121.5}}])j";
  auto r = Query(item, root);
  ASSERT_EQ(r.status, 200) << r.body;
  // The two Flux tables are merged by time into one series with a column per requested field. At
  // 00:00 t2 has no value and is null; at 00:01 the row holds 2 and 2.26 rounded to 2.3.
  EXPECT_EQ(r.body, R"j({"results":[{"series":[{"name":")j" + project +
                        R"j(_T","columns":["time","t1","t2"],"values":[["2023-05-01T00:00:00Z",1.235,null],["2023-05-01T00:01:00Z",2,2.3]]}]}]})j");
  auto seen = flux->Seen("/api/v2/query");
  // Seen accumulates the requests of the whole test, so the counts below rise from 1 to 2 to 3,
  // and an unchanged count proves that nothing was sent.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["content-type"], "application/vnd.flux");
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u) << "no credentials are configured";
  // The InfluxQL time conditions have become the range call, the fields a filter, and the box a
  // region with six decimals. The whole text is compared, spaces included, so a change in how the
  // program is assembled shows up here.
  EXPECT_EQ(seen[0].body, "import \"experimental/geo\"\nfrom(bucket:\"" + db +
                              "/autogen\") |> range(start: 2023-05-01T00:00:00Z, stop: now()) |> filter(fn: (r) => "
                              "r._measurement == \"" + project + "_T\"  and (  r._field == \"t1\" or  r._field == "
                              "\"t2\")  ) |> geo.filterRows(region: {minLat: 30.000000, maxLat: 31.000000, minLon: "
                              "120.000000, maxLon: 121.500000}) |> yield()");

  // a narrowed caller's program names his rows only; one who sees none sends nothing
  auto mine = Query(item, u1);
  ASSERT_EQ(mine.status, 200) << mine.body;
  seen = flux->Seen("/api/v2/query");
  ASSERT_EQ(seen.size(), 2u);
  // The expression is anchored at both ends; without that, R would match R2 as well.
  EXPECT_NE(seen[1].body.find(" and r.id =~ /^R$/ "), std::string::npos) << seen[1].body;
  auto nobody = Query(item, u2);
  EXPECT_EQ(nobody.status, 200) << nobody.body;
  EXPECT_EQ(flux->Seen("/api/v2/query").size(), 2u);

  // The upstream failure reaches the client as status 400 with the query error code, and the
  // upstream body is quoted in the message. Its quotes are therefore escaped once more in the JSON
  // reply.
  Answer(500, "{\"error\":\"boom\"}");
  auto failed = Query(item, root);
  EXPECT_EQ(failed.status, 400) << failed.body;
  EXPECT_EQ(failed.code(), 120170003) << failed.body;
  EXPECT_NE(failed.body.find("HTTP 500: {\\\"error\\\":\\\"boom\\\"}"), std::string::npos) << failed.body;
  // The "fill" text closes its string and appends a pipeline step. It has to be refused before a
  // program is sent, so the count stays at the three earlier requests: root's, u1's and the failed
  // one.
  auto refused = Query(R"j([{"tableId":"T","fields":["t1"],"fill":"previous) |> drop()","geo":{}}])j", root);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(flux->Seen("/api/v2/query").size(), 3u) << "a refused text sends nothing";
}

INSTANTIATE_TEST_SUITE_P(Dialects, TsdbFlux, ::testing::Values("sqlite"), [](const auto& i) { return i.param; });

// A closed InfluxDB port ends the start-up with the client's ping error.
TEST(TsdbStartup, ClosedPortEndsTheStartup) {
  ASSERT_TRUE(Env("NB_REDIS_ADDR")) << "start the test servers";
  // The process id keeps parallel runs apart. The directory is removed first in case an earlier
  // process with the same id left one behind.
  fs::path dir = fs::temp_directory_path() / ("nb-tsdb-start-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  support::Core core;
  // Nothing is expected to listen on port 1, so the ping is refused at once and Start has to
  // report failure. The reason is then looked for in the server's own output.
  EXPECT_FALSE(core.Start(dir, "core-tsdb-start", "  TSDB: {Influx: {Addr: \"http://127.0.0.1:1\"}}\n"));
  EXPECT_NE(core.Output().find("Influx客户端Ping错误: "), std::string::npos) << core.Output();
  // Stops the process before its directory is deleted, so nothing is still using the files.
  core.Stop();
  fs::remove_all(dir);
}

}  // namespace
