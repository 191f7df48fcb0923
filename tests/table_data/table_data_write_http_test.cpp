// The row writes through the running server: the built `core` on SQLite,
// PostgreSQL and MariaDB, reached with a real HTTP client, its publications
// received on the broker (every topic, "#") and its writes read back with
// plain SQL.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "service/entitys/user.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/client.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"
#include "tests/support/workbook.h"

namespace {

namespace json = nb::json;
namespace reldb = nb::service::reldb;
namespace mqt = nb::service::mq::testing;
using nb::tests::support::Escape;

// The change notice as the broker must carry it. Tests compare it with the whole payload, so
// member order and spacing count. The two raw literals join into one string with nothing between
// them. Its tableId is empty and its tableDataId null, so only the topic tells which row changed.
constexpr const char* kNotice =
    R"({"tableId":"","tableDataId":null,"fields":{},"time":0,"inputMap":null,"custom":{"isCustom":true},)"
    R"("mapping":null,"source":"","onlineType":"","fieldTypes":null})";

// Runs each test once per dialect against the server and watches a write from three sides: the
// HTTP reply from Write, the broker messages gathered in `all`, and the stored rows read through
// `store`. SetUp must come first, because it subscribes before a test writes. Refuse and Allow
// bracket the writes that have to fail inside the database.
class RowWritesHttp : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  void SetUp() override {
    Start("trw");
    // A fatal assertion only leaves the function it stands in, so a failure inside Start still
    // returns here. Without this check SetUp would go on to use the broker and the database.
    if (HasFatalFailure()) return;
    // Subscribing before the first write keeps that write's messages from being missed. The "#"
    // filter is not limited to this project, which is why On and Logs compare the project
    // themselves.
    ASSERT_TRUE(broker.mq->Consume({}, {"#"}, -1, all.Handler()));
    std::vector<nb::service::entitys::User> users(2);
    users[0].ID = "u1";
    users[0].Name = "Ann";
    users[1].ID = "u2";
    users[1].Name = "Bob";
    // A marker text that can be searched for: the first test looks for it in the received messages
    // and in the log rows.
    for (auto& u : users) u.Password = "stored-hash-secret";
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, users));
  }

  // The ASSERT ends only this helper. After a refused schema the test is marked failed, but the
  // calling test still runs its next lines.
  void Define(const std::string& body) {
    auto r = Do("POST", "/t/schema", body, rootToken);
    ASSERT_EQ(r.status, 200) << body << " " << r.body;
  }
  // The department table dep (settings and members) and pumps, whose rows
  // name dep's rows.
  void DefineDepartments() {
    // The schema links dep to users through its users field, and tests read those memberships back
    // from the user_dept table. The two setting fields are declared as strings, although writes
    // may send them as JSON lists.
    Define(R"({"id":"dep","title":"部门","function":["dataAuth"],"schema":{"properties":{"name":{"type":"string"},
        "tableSetting":{"type":"string"},"tableDataSetting":{"type":"string"},
        "users":{"type":"array","relateTo":"User"}}}})");
    // The dept field relates to dep, so a write to either table can change rows of the other: a
    // pump naming d1 gets listed in d1's tableDataSetting, and a department granting pumps gets
    // added to the pumps' dept.
    Define(R"({"id":"pumps","title":"泵","schema":{"properties":{"name":{"type":"string"},
        "dept":{"type":"array","relate":{"id":"dep"}}}}})");
  }

  // The path goes into the URL as given, so an id with characters that are special there has to be
  // escaped by the caller.
  nb::tests::support::Reply Write(const std::string& method, const std::string& path, const std::string& body) {
    return Do(method, "/t/" + path, body, rootToken);
  }
  // The messages of this project received so far on topic head/<project>/rest.
  std::vector<mqt::Message> On(const std::string& head, const std::string& rest) {
    // Topics are compared whole, so asking for "pumps/r1" does not also collect messages of
    // "pumps/r10".
    std::vector<mqt::Message> out;
    for (auto& m : all.Got())
      if (m.topic == head + "/" + project + "/" + rest) out.push_back(m);
    return out;
  }
  // Waits for at least n messages, counted from the start of the test, for up to ten seconds. A
  // true result does not rule out more than n, so a test that needs an exact number has to count
  // again.
  bool WaitOn(const std::string& head, const std::string& rest, std::size_t n) {
    return mqt::Eventually([&] { return On(head, rest).size() >= n; }, std::chrono::seconds(10));
  }
  // Picks the log announcements of this project by topic first and by payload second. A payload
  // that does not parse, or that lacks one of the two members, is passed over and does not fail
  // the test.
  std::vector<mqt::Message> Logs(const std::string& action) {
    std::vector<mqt::Message> out;
    for (auto& m : all.Got()) {
      // The size is checked first because the next two conditions index into parts, and the inbox
      // also holds topics of other shapes.
      if (m.parts.size() != 3 || m.parts[0] != "logHandle" || m.parts[1] != project) continue;
      auto v = json::Parse(m.payload);
      if (v && (*v)["logHandleType"].get_string().value_or("") == "tableData" &&
          (*v)["logHandleAction"].get_string().value_or("") == action)
        out.push_back(m);
    }
    return out;
  }
  // Gives "?" when no row has the id, which keeps a missing row apart from a stored null, shown as
  // "null". The id is bound as a parameter, so one with a quote such as o'k works unchanged.
  std::string Column(const std::string& table, const std::string& id, const std::string& column) {
    auto rows = store->Rows(table, store->Quote("id") + " = " + store->P(1), {json::Value(id)});
    if (rows.empty()) return "?";
    return json::ToDisplayString(rows[0][column]);
  }

  // The store refuses every statement of kind ("INSERT", "UPDATE", "DELETE")
  // on the row table of a work table, until Allow.
  nb::errors::Result<void> Refuse(const std::string& work, const std::string& kind) {
    // The trigger name is built from the table and the kind alone, so Allow can build it again
    // from the same two arguments. Refusing the same pair twice without an Allow between them
    // would clash on the name.
    std::string table = store->Table(work), name = "no_" + kind + "_" + work;
    if (GetParam() == "sqlite")
      return store->Exec("CREATE TRIGGER " + name + " BEFORE " + kind + " ON " + table +
                         " BEGIN SELECT RAISE(ABORT, 'no'); END");
    // A PostgreSQL trigger can only call a function, so the function has to exist before the
    // trigger is created. If the first step fails, its error is returned and no trigger is
    // attempted.
    if (GetParam() == "postgres") {
      std::string fn = store->Quote(project) + "." + name + "()";
      auto made = store->Exec("CREATE FUNCTION " + fn + " RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'no'; END $$ LANGUAGE plpgsql");
      if (!made) return made;
      return store->Exec("CREATE TRIGGER " + name + " BEFORE " + kind + " ON " + table + " FOR EACH ROW EXECUTE FUNCTION " + fn);
    }
    // MariaDB raises the error with SIGNAL, where 45000 is the general state for user-defined
    // errors. The trigger fires per row, so a statement that matches no row still succeeds.
    return store->Exec("CREATE TRIGGER " + store->Quote(project) + "." + name + " BEFORE " + kind + " ON " + table +
                       " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no'");
  }
  // Takes back a Refuse made with the same work and kind; with other arguments the DROP names a
  // trigger that was not created.
  nb::errors::Result<void> Allow(const std::string& work, const std::string& kind) {
    std::string name = "no_" + kind + "_" + work;
    if (GetParam() == "sqlite") return store->Exec("DROP TRIGGER " + name);
    if (GetParam() == "postgres") {
      // The trigger goes before its function, because PostgreSQL will not drop a function that a
      // trigger still depends on.
      auto dropped = store->Exec("DROP TRIGGER " + name + " ON " + store->Table(work));
      if (!dropped) return dropped;
      return store->Exec("DROP FUNCTION " + store->Quote(project) + "." + name + "()");
    }
    return store->Exec("DROP TRIGGER " + store->Quote(project) + "." + name);
  }

  // Nothing here empties it during a test, so each count taken from it is a total since SetUp.
  mqt::Inbox all;
};

TEST_P(RowWritesHttp, WritesLogAndPublishInTheirForms) {
  // The owner field ties the row to a user who has a password, which gives the leak check at the
  // end something to find. The flow field is marked metricStore, and its value is expected in the
  // message on the data topic.
  Define(R"({"id":"pumps","title":"泵","schema":{"properties":{"name":{"type":"string"},"note":{"type":"string"},
      "owner":{"type":"object","relateTo":"User"},"flow":{"type":"number","metricStore":true}}}})");
  auto made = Write("POST", "pumps/d", R"({"id":"r1","name":"a","flow":3,"owner":"u1"})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, R"({"InsertedID":"r1"})");
  ASSERT_TRUE(WaitOn("tabledata", "pumps/r1", 1));
  ASSERT_TRUE(WaitOn("data", "pumps/r1", 1));
  ASSERT_TRUE(mqt::Eventually([&] { return Logs("add").size() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(Logs("add")[0].parts[2].size(), 24u);
  std::string values = On("data", "pumps/r1")[0].payload;
  // rfind with position 0 is a prefix test. Start and end are checked apart, so the text between
  // the flow value and the closing brace of fields is left open.
  EXPECT_EQ(values.rfind(R"({"tableId":"pumps","tableDataId":"r1","fields":{"flow":3)", 0), 0u) << values;
  EXPECT_NE(values.find(R"(},"id":"r1","time":0,"inputMap":null})"), std::string::npos) << values;

  // an update of a text field drops the row's cache entry and sends the
  // change notice; the same value again sends none
  nb::service::config::RedisConf rc;
  rc.Addrs = {nb::tests::support::Env("NB_REDIS_ADDR")};
  auto redis = nb::service::redisdb::NewRedisDB(rc);
  ASSERT_TRUE(redis) << redis.error().Error();
  std::string cacheKey = project + ":pumps";
  // Plants an entry that cannot be mistaken for the real row. If "{}" is still there after the
  // PATCH, the write did not drop it.
  ASSERT_FALSE(redis->first->HSet({}, cacheKey, "r1", "{}").Err());
  auto patched = Write("PATCH", "pumps/d/r1", R"({"note":"x"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.body, R"({"status":"OK"})");
  // the stale entry is gone; a reader of the row (the core's own consumers
  // of its messages) may have filled it again with the changed row
  auto cached = redis->first->HGet({}, cacheKey, "r1");
  if (!nb::service::redisdb::IsNil(cached.Err())) {
    auto text = cached.Result();
    ASSERT_TRUE(text) << text.error().Error();
    EXPECT_NE(*text, "{}") << "the row's cache entry outlived its change";
  }
  (void)redis->first->Del({}, cacheKey);
  redis->second();
  // The first notice has to arrive before the same value is sent again; otherwise a late first
  // notice could not be told from a wrong second one. Counting by payload leaves out the values
  // message from the create, which shares the topic.
  ASSERT_TRUE(mqt::Eventually(
      [&] {
        auto got = On("data", "pumps/r1");
        return std::count_if(got.begin(), got.end(), [](auto& m) { return m.payload == kNotice; }) == 1;
      },
      std::chrono::seconds(10)));
  ASSERT_EQ(Write("PATCH", "pumps/d/r1", R"({"note":"x"})").status, 200);
  ASSERT_EQ(Write("PATCH", "pumps/d/r1", R"({"note":"y"})").status, 200);
  // Three PATCH requests give three edit logs, so the one that changed nothing is logged as well,
  // although it sends no notice.
  ASSERT_TRUE(mqt::Eventually([&] { return Logs("edit").size() == 3; }, std::chrono::seconds(10)));
  ASSERT_TRUE(mqt::Eventually(
      [&] {
        auto got = On("data", "pumps/r1");
        return std::count_if(got.begin(), got.end(), [](auto& m) { return m.payload == kNotice; }) >= 2;
      },
      std::chrono::seconds(10)));
  // The wait above accepts two or more, so the exact count is taken here. Two is right for three
  // PATCH requests: the first "x" and the "y" changed the row, the repeated "x" did not.
  auto got = On("data", "pumps/r1");
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](auto& m) { return m.payload == kNotice; }), 2);

  // PUT clears a declared field it leaves out and inserts an unknown id
  ASSERT_EQ(Write("PUT", "pumps/d/r1", R"({"name":"whole"})").status, 200);
  // The note held "y" before the PUT. Reading "null" and not "?" shows that the row is still there
  // and only the field was cleared.
  EXPECT_EQ(Column("pumps", "r1", "note"), "null");
  ASSERT_EQ(Write("PUT", "pumps/d/r2", R"({"name":"new"})").status, 200);
  EXPECT_EQ(Column("pumps", "r2", "name"), "new");

  // no log or publication carries a user's password
  ASSERT_TRUE(mqt::Eventually([&] { return Logs("edit").size() == 5; }, std::chrono::seconds(10)));
  for (auto& m : all.Got()) EXPECT_EQ(m.payload.find("stored-hash-secret"), std::string::npos) << m.topic;
  for (auto& row : store->Rows("log"))
    for (auto& [k, v] : row) EXPECT_EQ(json::ToDisplayString(v).find("stored-hash-secret"), std::string::npos) << k;
}

TEST_P(RowWritesHttp, RowIdsAndDeviceNamesAreChecked) {
  Define(R"({"id":"pumps","title":"泵","schema":{"properties":{"name":{"type":"string"}}}})");
  Define(R"({"id":"devs","title":"设备","function":["device"],"schema":{"properties":{"name":{"type":"string"}}}})");
  ASSERT_EQ(Write("POST", "devs/d", R"({"id":"d1","name":"n1"})").status, 200);
  // The id is new and only the name repeats, so the refusal can come from nothing but the name
  // check on the device table.
  auto taken = Write("POST", "devs/d", R"({"id":"d2","name":"n1"})");
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.code(), 120010003) << taken.body;
  EXPECT_EQ(taken.message(), "名称[n1]已被占用");
  // The name is unused here, which leaves the space in the id as the cause. A device table answers
  // with another code than the plain table gives further down for "a/b".
  auto blank = Write("POST", "devs/d", R"({"id":"a b","name":"n2"})");
  EXPECT_EQ(blank.code(), 120210002) << blank.body;

  // ids compare exactly: letter case makes another row
  ASSERT_EQ(Write("POST", "pumps/d", R"({"id":"R1","name":"upper"})").status, 200);
  ASSERT_EQ(Write("POST", "pumps/d", R"({"id":"r1","name":"lower"})").status, 200);
  // Reading both rows over HTTP checks that lookups keep the case apart as well, not just the
  // inserts.
  EXPECT_EQ(Do("GET", "/t/pumps/d/r1", "", rootToken).json()["name"].get_string().value_or(""), "lower");
  EXPECT_EQ(Do("GET", "/t/pumps/d/R1", "", rootToken).json()["name"].get_string().value_or(""), "upper");
  auto same = Write("POST", "pumps/d", R"({"id":"r1"})");
  EXPECT_EQ(same.status, 400);
  EXPECT_EQ(same.code(), 120010005) << same.body;
  EXPECT_EQ(same.message(), "编号[r1]已被占用");
  // This id has 25 characters.
  auto tooLong = Write("POST", "pumps/d", R"({"id":"0123456789012345678901234"})");
  EXPECT_EQ(tooLong.code(), 120010004) << tooLong.body;
  EXPECT_TRUE(tooLong.json()["id"].is_string()) << tooLong.body;  // the field the refusal names
  EXPECT_EQ(Write("POST", "pumps/d", R"({"id":"a/b"})").code(), 120010004);

  // an id is kept as sent: the project id and quotes stay in it
  for (const std::string& id : {project, std::string("o'k")}) {
    // The id is pasted into the JSON text unescaped, which works because a single quote needs no
    // escape inside a JSON string. The later GET does need Escape, since there the id is part of a
    // URL.
    auto own = Write("POST", "pumps/d", R"({"id":")" + id + R"("})");
    ASSERT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(own.json()["InsertedID"].get_string().value_or(""), id);
    EXPECT_EQ(Column("pumps", id, "id"), id);
    EXPECT_EQ(Do("GET", "/t/pumps/d/" + Escape(id), "", rootToken).json()["id"].get_string().value_or(""), id);
  }

  // the id change: a new id of another kind, none, and a valid one
  EXPECT_EQ(Write("PATCH", "pumps/d/change/R1", R"({"id":5})").code(), 120210007);
  EXPECT_EQ(Write("PATCH", "pumps/d/change/R1", "{}").code(), 120210008);
  ASSERT_EQ(Write("PATCH", "pumps/d/change/R1", R"({"id":"R2"})").status, 200);
  EXPECT_EQ(Column("pumps", "R2", "id"), "R2");
  // After the change R1 names no row, and PATCH refuses an unknown id. PUT differs: in the first
  // test it inserted the unknown r2.
  EXPECT_EQ(Write("PATCH", "pumps/d/R1", R"({"name":"x"})").code(), 100030002);
}

TEST_P(RowWritesHttp, ConcurrentCreatesNumberEveryRowOnce) {
  // The rule joins the text "A-" with a number padded to four digits, starting at 1 and stepping
  // by 1, so ten rows should run from A-0001 to A-0010.
  Define(R"({"id":"orders","title":"单","schema":{"properties":{"no":{"type":"string","config":"编号","serialRules":[
      {"type":"text","text":"A-"},{"type":"num","num":{"orderType":"linear","bitNum":4,"startNum":1,"stepNum":1}}]}}}})");
  std::vector<std::thread> runs;
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so no lock is needed. The values are read after the joins.
  std::vector<long> status(10, 0);
  for (int i = 0; i < 10; ++i)
    runs.emplace_back([&, i] { status[i] = Write("POST", "orders/d", "{}").status; });
  for (auto& t : runs) t.join();
  for (long s : status) EXPECT_EQ(s, 200);
  std::set<std::string> numbers;
  for (auto& row : store->Rows("orders")) numbers.insert(json::ToDisplayString(row["no"]));
  // The set folds equal numbers together, so two creates that drew the same serial would leave
  // fewer than ten. Finding the first and last numbers as well shows that none was skipped.
  EXPECT_EQ(numbers.size(), 10u);
  EXPECT_TRUE(numbers.count("A-0001"));
  EXPECT_TRUE(numbers.count("A-0010"));
}

TEST_P(RowWritesHttp, ConcurrentBulkSavesNumberEveryRowOnce) {
  Define(R"({"id":"orders","title":"单","schema":{"properties":{"no":{"type":"string","config":"编号","serialRules":[
      {"type":"num","num":{"orderType":"linear","bitNum":4,"startNum":1,"stepNum":1}}]}}}})");
  std::string batch = "[";
  // Puts a comma before each element but the first, giving a JSON array of fifty empty objects.
  // Ten threads send it once each, which makes 500 rows.
  for (int i = 0; i < 50; ++i) batch += std::string(i ? "," : "") + "{}";
  batch += "]";
  std::vector<std::thread> runs;
  std::vector<long> status(10, 0);
  for (int i = 0; i < 10; ++i)
    runs.emplace_back([&, i] { status[i] = Write("POST", "orders/d/many", batch).status; });
  for (auto& t : runs) t.join();
  for (long s : status) EXPECT_EQ(s, 200);
  std::set<std::string> numbers;
  auto rows = store->Rows("orders");
  for (auto& row : rows) numbers.insert(json::ToDisplayString(row["no"]));
  // The row count shows that no bulk save lost rows, and the set size that no two rows share a
  // number. Either check alone would miss the other failure.
  EXPECT_EQ(rows.size(), 500u);
  EXPECT_EQ(numbers.size(), 500u) << "every row its own serial";
  // a single create counts on after them
  ASSERT_EQ(Write("POST", "orders/d", R"({"id":"last"})").status, 200);
  EXPECT_FALSE(numbers.count(Column("orders", "last", "no"))) << Column("orders", "last", "no");
}

TEST_P(RowWritesHttp, DepartmentSettingsThatDoNotReadStoreNothing) {
  Define(R"({"id":"dep","title":"部门","function":["dataAuth"],"schema":{"properties":{"name":{"type":"string"},
      "tableSetting":{"type":"string"},"tableDataSetting":{"type":"string"},
      "users":{"type":"array","relateTo":"User"}}}})");
  ASSERT_EQ(Write("POST", "dep/d", R"({"id":"d1","name":"one","users":[{"id":"u1"}]})").status, 200);
  // The create above stored a link for u1. Keeping the count lets the loop notice a refused write
  // that removed links as well as one that added some.
  const std::size_t links = store->Rows("user_dept").size();
  struct Case {
    const char* body;
    const char* field;
  } cases[] = {
      {R"({"users":"not json"})", "users"},
      {R"({"tableSetting":"[{"})", "tableSetting"},
      {R"({"tableDataSetting":"not json"})", "tableDataSetting"},
  };
  for (const auto& c : cases) {
    // Inserting at position 1 puts the id just after the opening brace, so {"users":"not json"}
    // becomes {"id":"r2","users":"not json"}.
    std::string create = std::string(c.body).insert(1, R"("id":"r2",)");
    // Each bad value is tried as a create, a partial update and a replace. The create aims at the
    // new id r2 and the other two at d1, so the checks below look for a stray row and for a
    // changed one.
    for (auto [method, path, body] : {std::tuple{"POST", "dep/d", create}, std::tuple{"PATCH", "dep/d/d1", std::string(c.body)},
                                      std::tuple{"PUT", "dep/d/d1", std::string(c.body)}}) {
      auto r = Write(method, path, body);
      EXPECT_EQ(r.status, 400) << method << " " << body << ": " << r.body;
      EXPECT_NE(r.body.find(c.field), std::string::npos) << "names the member: " << r.body;
    }
    EXPECT_EQ(store->Rows("dep", store->Quote("id") + " = " + store->P(1), {json::Value("r2")}).size(), 0u) << c.body;
    EXPECT_EQ(Column("dep", "d1", "name"), "one") << c.body;
    EXPECT_EQ(store->Rows("user_dept").size(), links) << c.body;
  }
}

TEST_P(RowWritesHttp, DepartmentsFollowTheirRowsAndMembers) {
  DefineDepartments();
  ASSERT_EQ(Write("POST", "dep/d", R"({"id":"d1","name":"one"})").status, 200);
  ASSERT_EQ(Write("POST", "dep/d", R"({"id":"d2","name":"two"})").status, 200);
  ASSERT_EQ(Write("POST", "pumps/d", R"({"id":"p1","name":"pump","dept":[{"id":"d1"}]})").status, 200);
  EXPECT_NE(Column("dep", "d1", "tableDataSetting").find(R"("id":"p1")"), std::string::npos);
  auto moved = Write("PATCH", "pumps/d/p1", R"({"dept":[{"id":"d2"}]})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  // A department whose last row has left holds an empty list, while one that never had a row holds
  // null, as the import test shows.
  EXPECT_EQ(Column("dep", "d1", "tableDataSetting"), "[]");
  EXPECT_NE(Column("dep", "d2", "tableDataSetting").find(R"("id":"p1")"), std::string::npos);

  // Collecting into a set returns the ids sorted, so the comparisons do not depend on the order in
  // which the database returns the links.
  auto members = [&] {
    std::set<std::string> out;
    for (auto& l : store->Rows("user_dept", store->Quote("departmentId") + " = " + store->P(1), {json::Value("d1")}))
      out.insert(json::ToDisplayString(l["userId"]));
    return std::vector<std::string>(out.begin(), out.end());
  };
  ASSERT_EQ(Write("PATCH", "dep/d/d1", R"({"users":[{"id":"u1"},{"id":"u2"},{"id":"u1"}]})").status, 200);
  EXPECT_EQ(members(), (std::vector<std::string>{"u1", "u2"}));
  // The users list replaces the members and does not add to them: u1 is left out here and loses
  // its link.
  ASSERT_EQ(Write("PATCH", "dep/d/d1", R"({"users":[{"id":"u2"}]})").status, 200);
  EXPECT_EQ(members(), (std::vector<std::string>{"u2"}));
  // a department granting the whole table joins every row of it
  ASSERT_EQ(Write("PATCH", "dep/d/d1", R"({"tableSetting":[{"id":"pumps"}]})").status, 200);
  // The pump was already in d2, so d1 is added behind it. The field stores bare ids, although the
  // writes send objects with an id member.
  EXPECT_EQ(Column("pumps", "p1", "dept"), R"(["d2","d1"])");
}

TEST_P(RowWritesHttp, DepartmentBookkeepingCommitsWithItsRowOrNotAtAll) {
  DefineDepartments();
  ASSERT_EQ(Write("POST", "dep/d", R"({"id":"d1","name":"one","users":[{"id":"u1"}]})").status, 200);
  ASSERT_EQ(Write("POST", "dep/d", R"({"id":"d2","name":"two"})").status, 200);
  ASSERT_EQ(Write("POST", "pumps/d", R"({"id":"p1","name":"pump","dept":[{"id":"d1"}]})").status, 200);
  ASSERT_NE(Column("dep", "d1", "tableDataSetting").find(R"("id":"p1")"), std::string::npos);
  ASSERT_EQ(store->Rows("user_dept").size(), 1u);
  // Renders the pumps, dep and user_dept tables as one text, so a single comparison before and
  // after a write catches a change to any row or field in them.
  auto stored = [&] {
    std::string out;
    for (const char* t : {"pumps", "dep", "user_dept"})
      for (auto& row : store->Rows(t)) out += json::ToDisplayString(json::Value::Object(std::move(row))) + "\n";
    return out;
  };

  // Each write's bookkeeping meets a table the store refuses to change: the
  // row write fails with it and nothing of either is stored.
  struct Case {
    const char* refused;  // the table the bookkeeping writes
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      // an ordinary row joins or leaves departments: their lists change
      {"dep", "POST", "pumps/d", R"({"id":"p2","name":"two","dept":[{"id":"d1"}]})"},
      {"dep", "PATCH", "pumps/d/p1", R"({"dept":[{"id":"d2"}]})"},
      {"dep", "PUT", "pumps/d/p1", R"({"name":"renamed","dept":[{"id":"d2"}]})"},
      {"dep", "DELETE", "pumps/d/p1", ""},
      // a department row grants or withdraws rows: their fields change; its
      // members change with them
      {"pumps", "POST", "dep/d", R"({"id":"d3","name":"three","users":[{"id":"u2"}],"tableSetting":[{"id":"pumps"}]})"},
      {"pumps", "PATCH", "dep/d/d2", R"({"users":[{"id":"u2"}],"tableSetting":[{"id":"pumps"}]})"},
      {"pumps", "PUT", "dep/d/d1", R"({"name":"one","users":[{"id":"u2"}],"tableDataSetting":[]})"},
      {"pumps", "DELETE", "dep/d/d1", ""},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.method) + " " + c.path + " " + c.body;
    const std::string before = stored();
    auto refuse = Refuse(c.refused, "UPDATE");
    ASSERT_TRUE(refuse) << refuse.error().Error();
    auto r = Write(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << what << ": " << r.body;
    EXPECT_EQ(r.code(), 120020016) << what << ": " << r.body;
    EXPECT_EQ(stored(), before) << what;
    // The refusal has to be lifted before the next round, which may create a trigger of the same
    // name. The checks above are EXPECTs, so a failed one still lets the loop get here.
    auto allow = Allow(c.refused, "UPDATE");
    ASSERT_TRUE(allow) << allow.error().Error();
  }
  // the same writes go through once the store takes them
  auto moved = Write("PATCH", "pumps/d/p1", R"({"dept":[{"id":"d2"}]})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(Column("dep", "d1", "tableDataSetting"), "[]");
  EXPECT_NE(Column("dep", "d2", "tableDataSetting").find(R"("id":"p1")"), std::string::npos);
}

// The imported rows join the departments they name with the rows, in one
// transaction: a refused department write leaves neither.
TEST_P(RowWritesHttp, AnImportListsItsRowsInTheirDepartmentsOrStoresNothing) {
  DefineDepartments();
  // The titles matter here: the workbook below heads its columns with these texts and not with the
  // field names.
  Define(R"({"id":"tanks","title":"罐","schema":{"properties":{"name":{"type":"string","title":"名称"},
      "dept":{"type":"array","title":"部门","relate":{"id":"dep"}}}}})");
  ASSERT_EQ(Write("POST", "dep/d", R"({"id":"d1","name":"one"})").status, 200);
  // The sheet holds the table id, then the column titles, then two data rows whose department
  // cells are JSON text. It has no id column, so the test has to read the ids of the new rows back
  // from the store.
  const std::string bytes = nb::tests::Workbook({{"tanks"}, {"名称", "部门"}, {"t1", R"([{"id":"d1"}])"}, {"t2", R"([{"id":"d1"}])"}},
                                     dir / "tanks.xlsx");
  auto import = [&] {
    const std::string b = "nbBoundary7";
    // The multipart body is built by hand: the boundary takes two leading dashes at each use and
    // two trailing ones at the end, and a blank line parts the headers from the file. The workbook
    // is a std::string, so zero bytes in it survive the joining.
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"rows.xlsx\"\r\n" +
                       "Content-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
    return Do("POST", "/t/tanks/d/import/excel/false/x?replaceAll=false", body, rootToken,
              {"Content-Type: multipart/form-data; boundary=" + b});
  };
  // Only updates of dep are refused. Inserts into tanks are still allowed, so an empty tanks table
  // afterwards means the rows were rolled back or never written.
  auto refuse = Refuse("dep", "UPDATE");
  ASSERT_TRUE(refuse) << refuse.error().Error();
  auto refused = import();
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_TRUE(store->Rows("tanks").empty());
  EXPECT_EQ(Column("dep", "d1", "tableDataSetting"), "null");
  ASSERT_TRUE(Allow("dep", "UPDATE"));

  auto done = import();
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(store->Rows("tanks").size(), 2u);
  // both rows of the one transaction are listed, the second built on the first
  auto listed = json::Parse(Column("dep", "d1", "tableDataSetting"));
  ASSERT_TRUE(listed) << Column("dep", "d1", "tableDataSetting");
  std::set<std::string> rows, stored;
  // Each entry of the setting keeps its rows in selectRecord, so the ids are gathered across all
  // entries. A member of another type is skipped, and the comparison below then fails for the
  // missing ids.
  if (const json::Array* entries = listed->if_list())
    for (const auto& entry : *entries)
      if (const json::Array* sel = entry["selectRecord"].if_list())
        for (const auto& r : *sel) rows.insert(r["id"].get_string().value_or(""));
  for (auto& row : store->Rows("tanks")) stored.insert(json::ToDisplayString(row["id"]));
  EXPECT_EQ(rows, stored) << Column("dep", "d1", "tableDataSetting");
}

TEST_P(RowWritesHttp, AReplaceJoinsNoDepartmentForAFieldStoredEmpty) {
  Define(R"({"id":"dep","title":"部门","function":["dataAuth"],"schema":{"properties":{"name":{"type":"string"},
      "tableSetting":{"type":"string"},"tableDataSetting":{"type":"string"}}}})");
  Define(R"({"id":"pumps","title":"泵","schema":{"properties":{"name":{"type":"string"},
      "dept":{"type":"array","relate":{"id":"dep"}}}}})");
  ASSERT_EQ(Write("POST", "dep/d", R"({"id":"d1","name":"one"})").status, 200);
  ASSERT_EQ(Write("POST", "pumps/d", R"({"id":"p1","name":"a"})").status, 200);
  ASSERT_EQ(Write("POST", "pumps/d", R"({"id":"p2","name":"b","dept":[]})").status, 200);
  // Leaving dept out of the create stores null, while p2 sent an empty list. The two replaces
  // below differ in this starting value.
  ASSERT_EQ(Column("pumps", "p1", "dept"), "null");
  // p1's field is stored null: the replace writes the field and leaves the
  // department as it was
  auto put = Write("PUT", "pumps/d/p1", R"({"name":"a","dept":[{"id":"d1"}]})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Column("pumps", "p1", "dept"), R"(["d1"])");
  EXPECT_EQ(Column("dep", "d1", "tableDataSetting").find(R"("id":"p1")"), std::string::npos)
      << Column("dep", "d1", "tableDataSetting");
  // a field stored as an empty list names no department yet: it joins
  ASSERT_EQ(Write("PUT", "pumps/d/p2", R"({"name":"b","dept":[{"id":"d1"}]})").status, 200);
  EXPECT_NE(Column("dep", "d1", "tableDataSetting").find(R"("id":"p2")"), std::string::npos);
}

TEST_P(RowWritesHttp, AFailedWriteLeavesNoRowLogOrPublication) {
  Define(R"({"id":"pumps","title":"泵","schema":{"properties":{"name":{"type":"string"},
      "flow":{"type":"number","metricStore":true}}}})");
  Define(R"({"id":"other","title":"其他","schema":{"properties":{"name":{"type":"string"}}}})");
  // the store refuses every new row of the table
  auto refuse = Refuse("pumps", "INSERT");
  // The refusal stays in force to the end of the test. It covers only pumps, so the later write to
  // the other table goes through.
  ASSERT_TRUE(refuse) << refuse.error().Error();
  // The row carries a flow value, so a successful create would have published on the data topic as
  // well as on tabledata. Both are checked below.
  auto failed = Write("POST", "pumps/d", R"({"id":"r9","name":"z","flow":1})");
  EXPECT_EQ(failed.status, 400) << failed.body;
  EXPECT_EQ(failed.code(), 120020016) << failed.body;

  // a later write's publications arrive; none of the failed one came before
  ASSERT_EQ(Write("POST", "other/d", R"({"id":"o1","name":"later"})").status, 200);
  ASSERT_TRUE(WaitOn("tabledata", "other/o1", 1));
  EXPECT_TRUE(On("data", "pumps/r9").empty());
  EXPECT_TRUE(On("tabledata", "pumps/r9").empty());
  // the log announcement travels apart from the row's: wait for the later
  // write's, then no other may have come
  ASSERT_TRUE(mqt::Eventually([&] { return !Logs("add").empty(); }, std::chrono::seconds(10)));
  auto logs = Logs("add");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].payload.find("r9"), std::string::npos) << logs[0].payload;
  EXPECT_TRUE(store->Rows("pumps").empty());
  for (auto& row : store->Rows("log"))
    EXPECT_EQ(json::ToDisplayString(row["tableData"]).find("r9"), std::string::npos);
}

// These strings are what GetParam returns. Refuse and Allow test for the first two and treat any
// other value as MariaDB, so a further dialect needs its own branch in both.
INSTANTIATE_TEST_SUITE_P(Dialects, RowWritesHttp, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
