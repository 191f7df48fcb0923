// The asset record list through the running server on SQLite, PostgreSQL
// and MariaDB: related objects, the caller's visible rows under every
// filter, relation filters, realtime values and online states written into
// the test Redis, focus flags, grouping and hostile filters.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service/config/config.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/client.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"
#include "tests/support/eventually.h"

namespace {

namespace json = nb::json;
namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
using nb::tests::support::Escape;
using nb::tests::support::Reply;

// Compares values by their JSON text, so the expected strings in the tests depend on the
// marshaller's member order and spacing. A value that can't be marshalled becomes "?", which fails
// the comparison with a readable message.
std::string Text(const json::Value& v) { return json::MarshalValue(v).value_or("?"); }

// The id of a link member, embedded or not.
std::string LinkID(const json::Value& v) {
  // A link member comes as a plain id string or, once embedded, as an object carrying "id". Any
  // other shape gives "?", so that a missing link shows in the compared text instead of passing as
  // empty.
  if (v.if_string()) return *v.if_string();
  if (const json::Value* id = v.find("id"); id && id->if_string()) return *id->if_string();
  return "?";
}

// "table|row" of every listed record, sorted.
std::string Listed(const Reply& r) {
  // The set sorts the records, so a list can be compared whatever order the store returns. It also
  // collapses duplicates: a record listed twice looks like one, and the tests that care check the
  // count header or the list size as well.
  std::set<std::string> out;
  json::Value list = r.json();
  // An error reply becomes text that equals no expected list, so the failing assertion prints the
  // body. An empty list gives the empty string.
  if (!list.if_list()) return "not a list: " + r.body;
  // The order is by character: "T2|S1" comes before "T|R1" because '2' sorts below '|'. Expected
  // strings must be written in this order.
  for (const auto& rec : *list.if_list()) out.insert(LinkID(rec["tableInfo"]) + "|" + LinkID(rec["tableData"]));
  std::string s;
  for (const auto& k : out) s += (s.empty() ? "" : ",") + k;
  return s;
}

std::int64_t NowMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test runs once per dialect against the seeded records T|R1, T|R2 and T2|S1. Requests go
// through the server; store and client reach the same database directly, for the setup and for
// checks that must not depend on the HTTP answers.
class RecordQueryHttp : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  void SetUp() override {
    Start("trq");
    // A failed ASSERT inside Start only leaves Start, so the failure has to be tested here before
    // the store settings are used.
    if (HasFatalFailure()) return;
    auto db = reldb::NewDB(rel);
    ASSERT_TRUE(db) << db.error().Error();
    // The client and its cleanup function arrive as a pair. Both are kept, because TearDown has to
    // drop the client and then call the function.
    client = db->first;
    client_cleanup = db->second;
    nb::service::config::RedisConf rc;
    rc.Addrs = {std::string(nb::tests::support::Env("NB_REDIS_ADDR"))};
    auto r = nb::service::redisdb::NewRedisDB(rc);
    ASSERT_TRUE(r) << r.error().Error();
    redis = r->first;
    redis_cleanup = r->second;
    // Seeding comes last since it writes through both the running server and the client opened
    // above.
    Seed();
  }
  // Runs even when SetUp stopped half way, so each resource is tested before it is released. The
  // base class goes last, after everything this fixture opened on top of it.
  void TearDown() override {
    // Removes the hashes the test wrote, so the next test or dialect doesn't read leftover values.
    // A failed delete is ignored on purpose: it must not turn a passed test into a failed one.
    if (redis)
      for (const auto& k : keys) (void)redis->Del({}, k);
    client.reset();
    if (client_cleanup) client_cleanup();
    if (redis_cleanup) redis_cleanup();
    nb::tests::CoreHttpTest::TearDown();
  }

  // Work tables T (rows R1, R2), T2 (S1) and P (p1, the parent of R2); a
  // record for each of R1, R2, S1; users u1 (sees R1), u0 (sees nothing);
  // the department d1 granting T and T2 whole; u1 follows R1, root R2.
  void Seed() {
    // The order of the steps below matters: definitions before rows, rows before the records that
    // link them, and records before the focus rows that are updated at the end.
    for (const char* def : {R"({"id":"T","title":"Tee","function":["device"],"schema":{"properties":{"name":{"type":"string"}}}})",
                            R"({"id":"T2","title":"Two","function":["device","warning"],"schema":{"properties":{"name":{"type":"string"}}}})",
                            R"({"id":"P","title":"Pa","schema":{"properties":{"name":{"type":"string"}}}})"}) {
      auto r = Do("POST", "/t/schema", def, rootToken);
      ASSERT_EQ(r.status, 200) << def << " " << r.body;
    }
    for (const auto& [table, id] : std::vector<std::pair<std::string, std::string>>{
             {"T", "R1"}, {"T", "R2"}, {"T2", "S1"}, {"P", "p1"}}) {
      // The name is always "n" plus the id, R1 being named "nR1". The tests build their expected
      // rows from this rule.
      auto r = Do("POST", "/t/" + table + "/d", R"({"id":")" + id + R"(","name":"n)" + id + "\"}", rootToken);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    // Clears whatever records exist after the row writes, so that the three posted next are the
    // only ones. The expected counts of "3" rest on this.
    ASSERT_TRUE(store->Exec("DELETE FROM " + store->Table("table_record")));
    // The three records differ on purpose: only R1 has a driver and a password, R1 and R2 share
    // the tag t1, and S1 has no tags but a warning that is a list rather than an object.
    for (const char* rec : {R"({"tableInfo":"T","tableData":"R1","device":{"driver":"d","password":"s3","tags":[{"id":"t1","name":"A"}]}})",
                            R"({"tableInfo":"T","tableData":"R2","device":{"tags":[{"id":"t1","name":"A"}]}})",
                            R"({"tableInfo":"T2","tableData":"S1","device":{"tags":[]},"warning":[1]})"}) {
      auto r = Do("POST", "/t/record", rec, rootToken);
      ASSERT_EQ(r.status, 200) << rec << " " << r.body;
    }
    // Both users are limited by OnlyNode. Only u1 gets a row setting, naming R1 of T; u0 has none
    // and so stands for the caller without any visible row.
    std::vector<entitys::User> users(2);
    users[0].ID = users[0].Name = "u1";
    users[0].TableDataSetting = R"([{"table":{"id":"T","title":"T"},"selectRecord":[{"id":"R1","name":""}]}])";
    users[1].ID = users[1].Name = "u0";
    for (auto& u : users) u.OnlyNode = true;
    ASSERT_TRUE(reldb::InsertAs(*client, {}, project, users));
    std::vector<entitys::Dept> depts(1);
    depts[0].ID = "d1";
    depts[0].Name = "d1";
    // Neither entry names single records, so the department covers both tables whole: filtering by
    // d1 reaches R1, R2 and S1, and adding "tableInfo":"T2" leaves S1.
    depts[0].DataSetting = R"([{"table":{"id":"T"},"selectType":"范围定义"},{"table":{"id":"T2"},"selectType":"范围定义"}])";
    ASSERT_TRUE(reldb::InsertAs(*client, {}, project, depts));
    std::vector<entitys::TableDataParent> links(1);
    // The link is stored on the child's side: T|R2 points to its parent P|p1. A parent filter
    // therefore needs the parent's row and the parent's table to find it.
    links[0].TableId = "T";
    links[0].TableDataId = "R2";
    links[0].TableParentId = "P";
    links[0].TableDataParentId = "p1";
    ASSERT_TRUE(reldb::InsertAs(*client, {}, project, links));
    // the records' creator (root) has a focus row of each, not following;
    // he follows R2, u1 follows R1
    const std::string focusTable = entitys::TableDataStatusFocus::TableName();
    // An update is enough here because posting the records as root already made his focus rows; it
    // would change nothing if it ran before those posts. Quote and P supply the identifier quoting
    // and placeholders, so one statement serves all three dialects.
    ASSERT_TRUE(store->Exec("UPDATE " + store->Table(focusTable) + " SET " + store->Quote("focus") + " = " + store->P(1) +
                                " WHERE " + store->Quote("userId") + " = " + store->P(2) + " AND " +
                                store->Quote("tableDataId") + " = " + store->P(3),
                            {json::Value(true), json::Value(kRoot), json::Value("R2")}));
    // u1 created no record and has no focus row to update, so his is inserted.
    reldb::Rows focus{{{"userId", json::Value("u1")}, {"tableId", json::Value("T")}, {"tableDataId", json::Value("R1")},
                       {"focus", json::Value(true)}}};
    auto made = client->Insert({}, project, focusTable, focus, reldb::LayoutOf<entitys::TableDataStatusFocus>());
    ASSERT_TRUE(made) << made.error().Error();
  }

  void Hash(const std::string& key, const std::string& field, const std::string& value) {
    // The key is noted before the write, so TearDown removes it even if the assertion below fails.
    // A key used for two fields is noted twice, which is harmless since deleting an absent key
    // does nothing.
    keys.push_back(key);
    ASSERT_TRUE(redis->HSet({}, key, field, value).Result());
  }

  // The records of the query; a query without projection gets one of the
  // work table and row, so that the answer names them (plain: the query as
  // it is).
  Reply List(const std::string& query, const std::string& token, const std::string& extra = "", bool plain = false) {
    // Only a query that parses as an object without a "project" member is changed; anything else
    // is sent as written. A test passing its own projection must ask for both links itself if it
    // wants Listed to name the records. The extra text follows the escaped query unescaped, so it
    // has to begin with "&".
    std::string q = query;
    if (!plain) {
      auto v = json::Parse(query);
      if (v && v->if_map() && !v->contains("project")) {
        (*v)["project"] = json::Value::Object({{"tableInfo", json::Value(1)}, {"tableData", json::Value(1)}});
        q = json::MarshalValue(*v).value_or(query);
      }
    }
    return Do("GET", "/t/record?query=" + Escape(q) + extra, "", token);
  }

  std::shared_ptr<reldb::DBClient> client;
  // Both stay empty until SetUp has opened the matching connection; TearDown relies on that to
  // know what there is to close.
  std::function<void()> client_cleanup, redis_cleanup;
  std::shared_ptr<nb::service::redisdb::Client> redis;
  std::vector<std::string> keys;
};

TEST_P(RecordQueryHttp, ListsRecordsWithTheirTableAndRowAndTheCount) {
  auto r = List(R"({"project":{"tableInfo.title":1,"tableData.name":1},"withCount":true})", rootToken);
  ASSERT_EQ(r.status, 200) << r.body;
  // The header is compared as text. It guards against a duplicate record, which Listed would hide.
  EXPECT_EQ(r.header("count"), "3");
  EXPECT_EQ(Listed(r), "T2|S1,T|R1,T|R2");
  // The document is kept in a named value because if_list() hands out a pointer into it, which the
  // loop uses to its end.
  const json::Value rDoc = r.json();
  for (const auto& rec : *rDoc.if_list()) {
    std::string row = LinkID(rec["tableData"]);
    EXPECT_EQ(Text(rec["tableData"]), R"({"id":")" + row + R"(","name":"n)" + row + "\"}");
    std::string table = LinkID(rec["tableInfo"]);
    EXPECT_EQ(Text(rec["tableInfo"]), R"({"id":")" + table + R"(","title":")" + (table == "T" ? "Tee" : "Two") + "\"}");
  }
  // features reach the caller decoded; root sees the secret
  auto all = List(R"({"filter":{"tableData":"R1"},"project":{"device":1,"warning":1}})", rootToken);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(Text(all.json()[0]["device"]["password"]), R"("s3")") << all.body;
  auto s1 = List(R"({"filter":{"tableData":"S1"},"project":{"warning":1}})", rootToken);
  EXPECT_EQ(Text(s1.json()[0]["warning"]), "[1]") << s1.body;

  // ids and times of the filter
  auto byRow = List(R"({"filter":{"tableDataId":"R1"}})", rootToken);
  ASSERT_EQ(byRow.status, 200) << byRow.body;
  EXPECT_EQ(Listed(byRow), "T|R1");
  // The projection added by List asks for the row without its name. The name "nR1" comes from the
  // filter key tableDataId, which embeds the row it names.
  EXPECT_EQ(Text(byRow.json()[0]["tableData"]), R"({"id":"R1","name":"nR1"})") << byRow.body;
  auto badTime = List(R"({"filter":{"createTime":{"$gte":"yesterday"}}})", rootToken);
  // A time that can't be read is refused with its own code rather than treated as a filter that
  // matches nothing.
  EXPECT_EQ(badTime.status, 400);
  EXPECT_EQ(badTime.code(), 120050006) << badTime.body;

  // grouped rows, undecorated, from the live records also with the archive switch
  for (const char* archive : {"", "&archive=true"}) {
    // Sent plain, because the projection List would otherwise add has no place in a grouped query.
    // Summing 1 per record counts them: T has R1 and R2, giving "T=2", and T2 has S1, giving
    // "T2=1".
    auto g = List(R"({"groupBy":{"t":"$tableInfo"},"groupFields":{"n":{"$sum":1}}})", rootToken, archive, true);
    ASSERT_EQ(g.status, 200) << g.body;
    json::Value rows = g.json();
    ASSERT_TRUE(rows.if_list() && rows.if_list()->size() == 2) << g.body;
    std::set<std::string> groups;
    for (const auto& row : *rows.if_list()) {
      groups.insert(json::ToDisplayString(row["t"]) + "=" + json::ToDisplayString(row["n"]));
      // Exactly the two requested members, t and n, may be present; an added online state or label
      // would raise the size.
      EXPECT_EQ(row.if_map()->size(), 2u) << "grouped rows are not decorated: " << g.body;
    }
    EXPECT_EQ(groups, (std::set<std::string>{"T=2", "T2=1"})) << g.body;
  }
}

TEST_P(RecordQueryHttp, ANarrowedCallerSeesOnlyTheRecordsOfHisRowsThroughEveryFilter) {
  const std::string u1 = Token("u1");
  // The expected list is always the filter's own result cut down to T|R1. An $or over T2 and R2
  // matches S1 and R2, neither of them visible to u1, so the answer is empty; d1 covers all three
  // records, of which R1 remains. The case with usersId and T2 is empty for another reason: the
  // two conditions share no record.
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"{}", "T|R1"},
      {R"({"filter":{"$or":[{"tableInfo":"T2"},{"tableData":"R1"}]}})", "T|R1"},
      {R"({"filter":{"$or":[{"tableInfo":"T2"},{"tableData":"R2"},{"off":1}]}})", ""},
      {R"({"filter":{"$and":[{"$or":[{"tableInfo":"T2"},{"tableData":{"$in":["R1","R2"]}}]}]}})", "T|R1"},
      {R"({"filter":{"tableInfo":{"$ne":"x"}}})", "T|R1"},
      {R"({"filter":{"$or":[{"departmentId":"d1"}]}})", "T|R1"},
      {R"({"filter":{"departmentId":"d1","$or":[{"tableData":"S1"},{"tableData":"R2"}]}})", ""},
      {R"({"filter":{"usersId":"u1","$or":[{"tableInfo":"T2"}]}})", ""},
      {R"({"filter":{"parentId":"p1","parentTableId":"P"}})", ""},
      {R"({"filter":{"focus":true}})", "T|R1"},
  };
  for (const auto& c : cases) {
    auto r = List(c.query, u1);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    EXPECT_EQ(Listed(r), c.want) << c.query;
  }
  // his secret is masked in the list
  auto mine = List(R"({"project":{"device":1}})", u1);
  EXPECT_EQ(Text(mine.json()[0]["device"]["password"]), R"("******")") << mine.body;
  // no visible row: nothing, at once
  auto none = List(R"({"withCount":true})", Token("u0"));
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]");
  // The count must be present and zero even for a caller without rows, and must not reveal the
  // three records that exist.
  EXPECT_EQ(none.header("count"), "0");

  // the archive grants nothing
  auto archived = Do("GET", "/tabledataarchive/instantArchive?query=" +
                                Escape(R"({"filter":{"table":"T","id":{"$in":["R1","R2"]}}})"),
                     "", rootToken);
  ASSERT_EQ(archived.status, 200) << archived.body;
  // The archive records may appear only after the request has answered, so the test polls for
  // them. Two are expected, as the request named R1 and R2 but not S1.
  ASSERT_TRUE(nb::tests::Eventually([&] { return store->Rows("table_record_archive").size() == 2; }));
  // S1 is missing here although it is still a live record, which shows that the switch reads the
  // archive and not the live table.
  EXPECT_EQ(Listed(List("{}", rootToken, "&archive=true")), "T|R1,T|R2");
  // Both branches together match R1 and R2 in the archive; only u1's visible rows can reduce that
  // to R1.
  auto his = List(R"({"filter":{"$or":[{"tableData":"R2"},{"tableInfo":"T"}]}})", u1, "&archive=true");
  ASSERT_EQ(his.status, 200) << his.body;
  EXPECT_EQ(Listed(his), "T|R1");
}

TEST_P(RecordQueryHttp, RowsOfTablesWithoutNameAreLabelledAndNoDepartmentsAreRead) {
  // L has no "name" field; its rows are shown by its display field
  auto def = Do("POST", "/t/schema",
                R"({"id":"L","title":"Ell","function":["device"],"showField":"code","schema":{"properties":{"code":{"type":"string"}}}})",
                rootToken);
  ASSERT_EQ(def.status, 200) << def.body;
  // the row road asks every row for a name: the row is stored as another
  // service writes it
  ASSERT_TRUE(store->Exec("INSERT INTO " + store->Table("L") + " (" + store->Quote("id") + ", " + store->Quote("code") +
                              ") VALUES (" + store->P(1) + ", " + store->P(2) + ")",
                          {json::Value("L1"), json::Value("c1")}));
  auto rec = Do("POST", "/t/record", R"({"tableInfo":"L","tableData":"L1","device":{"tags":[]}})", rootToken);
  ASSERT_EQ(rec.status, 200) << rec.body;

  // the record of each row by its row id
  auto byRow = [](const Reply& r) {
    // Looking up an absent row with [] yields a default value instead of failing, so a missing
    // record shows up as a text mismatch in the checks below.
    std::map<std::string, json::Value> out;
    json::Value list = r.json();
    if (list.if_list())
      for (const auto& one : *list.if_list()) out[LinkID(one["tableData"])] = one;
    return out;
  };
  const std::string labelled = R"({"project":{"tableInfo":1,"tableData.name":1,"department.name":1}})";
  auto all = List(labelled, rootToken);
  ASSERT_EQ(all.status, 200) << all.body;
  auto got = byRow(all);
  ASSERT_EQ(got.size(), 4u) << all.body;
  // L1 has no name to give, so its display field "code" takes that place, once as a plain member
  // and once under "_label". R1 has a name and gets no "_label".
  EXPECT_EQ(Text(got["L1"]["tableData"]), R"({"_label":{"code":"c1"},"code":"c1","id":"L1"})") << all.body;
  EXPECT_EQ(Text(got["R1"]["tableData"]), R"({"id":"R1","name":"nR1"})") << all.body;
  EXPECT_EQ(Text(got["L1"]["tableInfo"]), R"({"id":"L"})") << "the display field only when named";
  // The projection does ask for department.name, yet no record may carry a "_department" member.
  for (const auto& [id, one] : got) EXPECT_FALSE(one.contains("_department")) << id << " " << all.body;

  auto shown = byRow(List(R"({"project":{"tableInfo.showField":1,"tableData":1}})", rootToken));
  EXPECT_EQ(Text(shown["L1"]["tableInfo"]), R"({"id":"L","showField":"code"})");
  // The display field is asked for on the table, but no name is asked for on the row, so the row
  // carries its id alone and no label.
  EXPECT_EQ(Text(shown["L1"]["tableData"]), R"({"id":"L1"})");
  // rows are read through their work table only
  auto bare = byRow(List(R"({"project":{"tableData":1}})", rootToken));
  // Without the work table in the projection the row link stays a plain id string; with it, as
  // just above, the same projection of tableData yields an object.
  EXPECT_EQ(Text(bare["R1"]["tableData"]), R"("R1")");
  EXPECT_FALSE(bare["R1"].contains("tableInfo"));
  // a "name" that is no number
  auto bad = List(R"({"project":{"tableInfo":1,"tableData.name":"abc"}})", rootToken);
  EXPECT_EQ(bad.status, 400) << bad.body;

  // the narrowed caller: his row only, labelled alike
  auto his = List(labelled, Token("u1"));
  ASSERT_EQ(his.status, 200) << his.body;
  EXPECT_EQ(Listed(his), "T|R1");
  EXPECT_EQ(Text(his.json()[0]["tableData"]), R"({"id":"R1","name":"nR1"})") << his.body;
}

// A feature emptied by a write (stored as the empty text), one never
// written (NULL) and a list hold no members: every feature filter passes
// over them, on every store, and the others still match.
TEST_P(RecordQueryHttp, FeatureFiltersReadAnEmptiedOrMissingFeatureAsNoObject) {
  auto def = Do("POST", "/t/schema",
                R"({"id":"C","title":"Cee","function":["computed","warning"],"schema":{"properties":{"name":{"type":"string"}}}})",
                rootToken);
  ASSERT_EQ(def.status, 200) << def.body;
  ASSERT_EQ(Do("POST", "/t/C/d", R"({"id":"C1","name":"nC1"})", rootToken).status, 200);
  // Drops any record that exists for C1 already, so the one posted next is C's only record and the
  // expected lists name it once.
  ASSERT_TRUE(store->Exec("DELETE FROM " + store->Table("table_record") + " WHERE " + store->Quote("tableInfo") + " = " +
                              store->P(1),
                          {json::Value("C")}));
  auto c1 = Do("POST", "/t/record",
               R"({"tableInfo":"C","tableData":"C1","computed":{"mode":"m"},"warning":{"level":"high"}})", rootToken);
  ASSERT_EQ(c1.status, 200) << c1.body;

  // R2's device emptied through the record write, S1's removed in the store
  std::string rec2;
  // The record's own id isn't known from the post, so it is looked up by its row. The count() test
  // comes first because at() throws on an absent column.
  for (const auto& row : store->Rows("table_record"))
    if (row.count("tableData") && row.at("tableData") == json::Value("R2")) rec2 = *row.at("id").if_string();
  // With an empty id the request below would go to another path and the failure would be hard to
  // read.
  ASSERT_FALSE(rec2.empty());
  auto emptied = Do("PUT", "/t/record/" + rec2, R"({"tableInfo":"T","tableData":"R2","device":null})", rootToken);
  ASSERT_EQ(emptied.status, 200) << emptied.body;
  for (const auto& row : store->Rows("table_record"))
    if (row.at("id") == json::Value(rec2)) { EXPECT_EQ(row.at("device"), json::Value("")) << "stored as the empty text"; }
  // This completes the kinds of absence for "device": R2 holds the empty text, S1 holds NULL, and
  // C1 was posted without one. Only R1 still has an object there.
  ASSERT_TRUE(store->Exec("UPDATE " + store->Table("table_record") + " SET " + store->Quote("device") + " = NULL WHERE " +
                              store->Quote("tableData") + " = " + store->P(1),
                          {json::Value("S1")}));

  // The filters with "$exists":false must return exactly the records their "$exists":true twins
  // leave out: for device.driver R1 on one side, and C1, R2 and S1 on the other. A bare list such
  // as ["x","d"] behaves like $in. The warning filters must pass over S1, whose warning is the
  // list [1], and find only C1's object.
  struct Case {
    const char* filter;
    const char* want;
  } cases[] = {
      {R"({"device.driver":"d"})", "T|R1"},
      {R"({"device.driver":"m"})", ""},
      {R"({"device.driver":["x","d"]})", "T|R1"},
      {R"({"device.driver":{"$eq":"d"}})", "T|R1"},
      {R"({"device.driver":{"$in":["d","x"]}})", "T|R1"},
      {R"({"device.driver":{"$regex":"^d"}})", "T|R1"},
      {R"({"device.driver":{"$exists":true}})", "T|R1"},
      {R"({"device.tags":{"$exists":true}})", "T|R1"},
      {R"({"device.driver":{"$exists":false}})", "C|C1,T2|S1,T|R2"},
      {R"({"computed.mode":"m"})", "C|C1"},
      {R"({"computed.mode":{"$in":["m"]}})", "C|C1"},
      {R"({"computed.mode":{"$exists":false}})", "T2|S1,T|R1,T|R2"},
      {R"({"warning.level":"high"})", "C|C1"},
      {R"({"warning.level":{"$regex":"ig"}})", "C|C1"},
      {R"({"warning.level":{"$exists":true}})", "C|C1"},
      {R"({"$or":[{"device.driver":"d"},{"computed.mode":"m"}]})", "C|C1,T|R1"},
  };
  for (const auto& c : cases) {
    auto r = List(std::string(R"({"withCount":true,"filter":)") + c.filter + "}", rootToken);
    ASSERT_EQ(r.status, 200) << c.filter << " " << r.body;
    EXPECT_EQ(Listed(r), c.want) << c.filter;
    // The count comes from the server while the size comes from the list; they differ if the
    // filter is applied to one and not the other, or if a record is repeated.
    EXPECT_EQ(r.header("count"), std::to_string(r.json().if_list()->size())) << c.filter;
  }
  // a narrowed caller's feature filter, inside his rows
  auto his = List(R"({"filter":{"device.driver":{"$exists":true}}})", Token("u1"));
  ASSERT_EQ(his.status, 200) << his.body;
  EXPECT_EQ(Listed(his), "T|R1");
}

// An id key of the filter names its object: the record answers it embedded
// with its id and name, without asking for the work table.
TEST_P(RecordQueryHttp, AnIdKeyOfTheFilterEmbedsTheObjectItNames) {
  // Sent plain here and below, so that the embedded object can only come from the filter key and
  // not from a projection added by List.
  auto byRow = List(R"({"filter":{"tableDataId":"R1"}})", rootToken, "", true);
  ASSERT_EQ(byRow.status, 200) << byRow.body;
  ASSERT_EQ(byRow.json().size(), 1u) << byRow.body;
  EXPECT_EQ(Text(byRow.json()[0]["tableData"]), R"({"id":"R1","name":"nR1"})") << byRow.body;
  // Only the object named by the key is embedded; the other link isn't added along with it.
  EXPECT_FALSE(byRow.json()[0].contains("tableInfo")) << byRow.body;
  auto ops = List(R"({"filter":{"tableDataId":{"$in":["R2","S1"]}}})", rootToken, "", true);
  ASSERT_EQ(ops.status, 200) << ops.body;
  std::set<std::string> rows;
  const json::Value opsDoc = ops.json();
  for (const auto& rec : *opsDoc.if_list()) rows.insert(Text(rec["tableData"]));
  // Both rows are embedded although the key holds an operator and not a plain id. A set is used
  // because the query asks for no order.
  EXPECT_EQ(rows, (std::set<std::string>{R"({"id":"R2","name":"nR2"})", R"({"id":"S1","name":"nS1"})"})) << ops.body;

  auto byTable = List(R"({"filter":{"tableInfoId":"T2"}})", rootToken, "", true);
  ASSERT_EQ(byTable.status, 200) << byTable.body;
  ASSERT_EQ(byTable.json().size(), 1u) << byTable.body;
  // Only the id is expected: the definition of T2 was posted with a title and no name.
  EXPECT_EQ(Text(byTable.json()[0]["tableInfo"]), R"({"id":"T2"})") << byTable.body;
  EXPECT_FALSE(byTable.json()[0].contains("tableData")) << byTable.body;
}

TEST_P(RecordQueryHttp, HostileFiltersAnswerNothingForeignAndChangeNothing) {
  const std::string u1 = Token("u1");
  std::string deep = R"({"tableData":"R2"})";
  // Each round wraps the filter in an $or and an $and, so sixty rounds put 120 operators around
  // the condition on R2.
  for (int i = 0; i < 60; ++i) deep = R"({"$or":[{"$and":[)" + deep + "]}]}";
  // A status of 0 means that the exact answer isn't fixed: the server may refuse the query or
  // answer it, as long as the status stays below 500. A status of 200 also demands an empty list
  // and a count of "0".
  struct Case {
    std::string query;
    long status;
  } cases[] = {
      {R"({"filter":{"nosuch":1},"withCount":true})", 200},
      {R"({"filter":{"online":"true"},"withCount":true})", 200},
      {R"({"filter":{"tableData\" = tableData OR 1=1; DROP TABLE table_record; --":1}})", 200},
      {R"({"project":{"tableInfo":1,"tableData":1,"id\", (SELECT 1) AS \"x":1}})", 0},
      {R"({"sort":{"tableData\"; DELETE FROM table_record; --":1}})", 0},
      {R"({"filter":{"tableData":{"$where":"1=1"}}})", 0},
      {R"({"filter":)" + deep + "}", 0},
      {R"({"filter":{"usersId":{"$nin":["u1"]}}})", 400},
  };
  for (const auto& c : cases) {
    // Both callers are tried because they show different things: u1 that no foreign row gets out,
    // root that the query is handled the same without a limit on rows.
    for (const std::string& token : {u1, rootToken}) {
      auto r = List(c.query, token);
      if (c.status) {
        EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
      }
      EXPECT_LT(r.status, 500) << c.query << " " << r.body;
      if (r.status == 200 && token == u1) {
        // A successful answer to u1 may hold nothing or his own R1. This applies to the cases
        // without a fixed status too.
        EXPECT_TRUE(Listed(r).empty() || Listed(r) == "T|R1") << c.query << r.body;
      }
      if (c.status == 200) {
        EXPECT_EQ(r.body, "[]") << c.query;
        EXPECT_EQ(r.header("count"), "0") << c.query;
      }
    }
  }
  EXPECT_EQ(List(R"({"filter":{"usersId":{"$nin":["u1"]}}})", rootToken).code(), 100020001);
  // The names containing DROP and DELETE must not have run as statements: the three seeded records
  // are still there.
  EXPECT_EQ(store->Rows("table_record").size(), 3u);
}

TEST_P(RecordQueryHttp, RelationFiltersResolveToRows) {
  // A relation is resolved to rows first and then combined with its neighbours in the same object.
  // In the branch with d1 and T2 the department gives R1, R2 and S1 and the table keeps S1; the
  // other branch of the $or adds R1. A user without rows, u0, must give an empty list and not drop
  // the condition.
  struct Case {
    const char* filter;
    const char* want;
  } cases[] = {
      {R"({"usersId":"u0"})", ""},
      {R"({"usersId":"u1"})", "T|R1"},
      {R"({"usersId":{"$in":["u1"]}})", "T|R1"},
      {R"({"$or":[{"departmentId":"d1","tableInfo":"T2"}]})", "T2|S1"},
      {R"({"$or":[{"departmentId":"d1","tableInfo":"T2"},{"tableData":"R1"}]})", "T2|S1,T|R1"},
      {R"({"$and":[{"departmentId":{"$eq":"d1"}},{"tableInfo":"T"}]})", "T|R1,T|R2"},
      {R"({"parentId":"p1","parentTableId":"P"})", "T|R2"},
      {R"({"$or":[{"parentId":"p1","parentTableId":"P"}]})", "T|R2"},
  };
  for (const auto& c : cases) {
    auto r = List(std::string(R"({"withCount":true,"filter":)") + c.filter + "}", rootToken);
    ASSERT_EQ(r.status, 200) << c.filter << " " << r.body;
    EXPECT_EQ(Listed(r), c.want) << c.filter;
    EXPECT_EQ(r.header("count"), std::to_string(r.json().if_list()->size())) << c.filter;
  }
  // parentTableId has to stand in the same object as parentId. The second filter has it one level
  // higher, outside the $and, and is refused just like the first, which lacks it.
  for (const char* f : {R"({"parentId":"p1"})", R"({"$and":[{"parentId":"p1"}],"parentTableId":"P"})"}) {
    auto r = List(std::string(R"({"filter":)") + f + "}", rootToken);
    EXPECT_EQ(r.status, 400) << f;
    EXPECT_EQ(r.code(), 120220004) << r.body;
  }
  auto nin = List(R"({"filter":{"usersId":{"$nin":["u1"]}}})", rootToken);
  EXPECT_EQ(nin.status, 400);
  EXPECT_EQ(nin.code(), 100020001) << nin.body;
}

TEST_P(RecordQueryHttp, RealtimeAndOnlineFiltersAndThePageAfterThem) {
  // The key names project, table and row; the field is the tag id and the value a JSON text. R1
  // gets 12 and R2 gets 8, so a bound of 10 separates them and a bound of 1 lets both through. S1
  // has no value and matches neither.
  Hash(project + ":T:R1:data", "t1", R"({"time":1,"value":12})");
  Hash(project + ":T:R2:data", "t1", R"({"time":1,"value":8})");
  // One day ahead in milliseconds, so R1 remains online for the whole test; R2 gets a timeout of 0
  // and is offline.
  const std::int64_t tomorrow = NowMilli() + 86'400'000;
  Hash(project + ":T:dataOnline", "R1",
       R"({"id":"R1","tableId":"T","connectTime":0,"timeoutTime":)" + std::to_string(tomorrow) + "}");
  Hash(project + ":T:dataOnline", "R2", R"({"id":"R2","tableId":"T","connectTime":0,"timeoutTime":0})");

  // The loop variable hides the fixture's member of the same name, so Redis keys can't be built
  // from it inside this loop. Sent plain, neither query asks for both links, yet the answer must
  // name table and row.
  for (const char* project : {R"(,"project":{"tableInfo.title":1})", ""}) {
    auto r = List(std::string(R"({"filter":{"param-t1":{"$gt":10}},"limit":10,"withCount":true)") + project + "}",
                  rootToken, "", true);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Listed(r), "T|R1") << project;
    EXPECT_EQ(r.header("count"), "1") << project;
  }
  // the count after the filters, the page cut after them
  auto page = List(R"({"filter":{"param-t1":{"$gt":1}},"limit":1,"skip":1,"withCount":true,"sort":{"tableData":1}})",
                   rootToken);
  ASSERT_EQ(page.status, 200) << page.body;
  // Both values exceed 1, so the count is 2 before paging. Sorted by row, skipping one and taking
  // one leaves R2.
  EXPECT_EQ(page.header("count"), "2");
  EXPECT_EQ(Listed(page), "T|R2");
  auto onlyOnline = List(R"({"filter":{"param-t1":{"$gt":1},"online":true},"withCount":true})", rootToken);
  // R2 passes the value filter with 8 but is offline, so the two conditions together leave R1, and
  // the count follows.
  EXPECT_EQ(Listed(onlyOnline), "T|R1");
  EXPECT_EQ(onlyOnline.header("count"), "1");
  // Only R1 exceeds 10, so the total is 1 and both skips lie beyond it. The refusal must not
  // depend on whether a limit is given.
  for (const char* q : {R"({"filter":{"param-t1":{"$gt":10}},"skip":2})",
                        R"({"filter":{"param-t1":{"$gt":10}},"skip":5,"limit":1})"}) {
    auto r = List(q, rootToken);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.code(), 120220007) << q << " " << r.body;
  }
  auto beyond = List(R"({"filter":{"param-t1":{"$gt":10}},"skip":5,"limit":1})", rootToken);
  EXPECT_NE(beyond.body.find("分页时skip字段超过返回结果总量"), std::string::npos) << beyond.body;

  // online states decorate the records
  auto shown = List(R"({"project":{"tableInfo":1,"tableData":1}})", rootToken);
  ASSERT_EQ(shown.status, 200) << shown.body;
  const json::Value shownDoc = shown.json();
  for (const auto& rec : *shownDoc.if_list()) {
    std::string row = LinkID(rec["tableData"]);
    SCOPED_TRACE(row);
    if (row == "R1") {
      EXPECT_EQ(Text(rec["online"]), "true");
      EXPECT_TRUE(rec.contains("timeoutTime"));
      // The timeout was written as a number of milliseconds but is answered as text; the 'T'
      // stands between date and time.
      EXPECT_NE(rec["timeoutTime"].get_string().value_or("").find('T'), std::string::npos) << Text(rec["timeoutTime"]);
      EXPECT_FALSE(rec.contains("connectTime"));
    } else if (row == "R2") {
      EXPECT_EQ(Text(rec["online"]), "false");
      // A stored time of 0 is left out of the answer, here the timeout and in both rows the
      // connect time.
      EXPECT_FALSE(rec.contains("timeoutTime"));
      EXPECT_FALSE(rec.contains("connectTime"));
    } else {
      // S1 has no entry in the online hash. The member is then absent, which is different from
      // false.
      EXPECT_FALSE(rec.contains("online"));
    }
  }
  auto offline = List(R"({"filter":{"online":false},"withCount":true})", rootToken);
  // S1 has no online state and so doesn't count as offline: the filter on false finds only R2.
  EXPECT_EQ(Listed(offline), "T|R2") << offline.body;
  EXPECT_EQ(offline.header("count"), "3") << "the online filter alone keeps the store's count";
  // a narrowed caller's realtime filter stays inside his rows
  auto his = List(R"({"filter":{"param-t1":{"$gt":1}}})", Token("u1"));
  // The values of R1 and R2 both pass this filter, so only the caller's limit keeps R2 out.
  EXPECT_EQ(Listed(his), "T|R1") << his.body;
}

TEST_P(RecordQueryHttp, FocusFlagsAndTheFocusFilterForEveryCaller) {
  const std::string u1 = Token("u1");
  auto flagged = List(R"({"project":{"focus":1,"tableInfo":1,"tableData":1}})", u1);
  ASSERT_EQ(flagged.status, 200) << flagged.body;
  ASSERT_EQ(flagged.json().if_list()->size(), 1u) << flagged.body;
  EXPECT_EQ(Text(flagged.json()[0]["focus"]), "true");
  EXPECT_EQ(Listed(List(R"({"filter":{"focus":true}})", u1)), "T|R1");

  auto rootFlags = List(R"({"project":{"focus":1,"tableInfo":1,"tableData":1}})", rootToken);
  ASSERT_EQ(rootFlags.status, 200) << rootFlags.body;
  const json::Value rootFlagsDoc = rootFlags.json();
  // A record root doesn't follow answers false and not an absent member, S1 included.
  for (const auto& rec : *rootFlagsDoc.if_list())
    EXPECT_EQ(Text(rec["focus"]), LinkID(rec["tableData"]) == "R2" ? "true" : "false") << rootFlags.body;
  EXPECT_EQ(Listed(List(R"({"filter":{"focus":true}})", rootToken)), "T|R2");
  auto nothing = List(R"({"filter":{"focus":true}})", Token("u0"));
  EXPECT_EQ(nothing.body, "[]");
}

// The dialect name becomes the suffix of each test name. GoogleTest accepts only letters, digits
// and underscores there, so a new value must keep to them or be converted in the lambda.
INSTANTIATE_TEST_SUITE_P(Dialects, RecordQueryHttp, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace
