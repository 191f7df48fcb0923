// Row deletes and bulk writes through the running server: the built `core`
// on SQLite, PostgreSQL and MariaDB, reached with a real HTTP client, its
// store read back with plain SQL and its publications taken from the broker.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"

namespace {

namespace json = nb::json;
using nb::tests::Escape;
using nb::tests::Reply;

// Each test gets a pumps table with unique, related and metric columns, plus a plain user u2 whose
// department d1 is granted the single row b1. Rows() drives the server, Count() reads the store
// behind it, and logs and values collect what was published.
class RowsBulkHttp : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  void SetUp() override {
    Start("trb");
    if (HasFatalFailure()) return;
    // Subscribed before any table or row exists, so that no value message of the test is missed.
    ASSERT_TRUE(broker.mq->Consume({}, {"data", project, "#"}, -1, values.Handler()));
    // a plain user, narrowed to what his department sees
    std::vector<nb::service::entitys::User> users(1);
    users[0].ID = "u2";
    users[0].Name = "plain";
    users[0].Password = "stored-hash";
    auto added = nb::service::reldb::InsertAs(Db(), {}, project, users);
    // his department d1, a row of the department table org, sees the
    // pumps row b1
    std::vector<nb::service::entitys::Table> org(1);
    // This definition is written straight to the store and not through the schema route, so the
    // table behind it is created by hand further down.
    org[0].ID = "org";
    org[0].Title = "org";
    org[0].Function = R"(["dataAuth"])";
    org[0].Schema = R"({"properties":{"name":{"type":"string"},"tableDataSetting":{"type":"array"}}})";
    auto defined = nb::service::reldb::InsertAs(Db(), {}, project, org);
    std::vector<nb::service::entitys::UserDept> link(1);
    // Links the user to department d1 of table org; without this row the setting stored for d1
    // would not reach u2.
    link[0].UserId = "u2", link[0].DepartmentId = "d1", link[0].TableId = "org";
    auto linked = nb::service::reldb::InsertAs(Db(), {}, project, link);
    ASSERT_TRUE(added) << added.error().Error();
    ASSERT_TRUE(defined) << defined.error().Error();
    ASSERT_TRUE(linked) << linked.error().Error();
    // The names are quoted because PostgreSQL folds unquoted ones to lower case, which would lose
    // tableDataSetting. The array is kept as JSON text.
    ASSERT_TRUE(store->Exec("CREATE TABLE " + store->Table("org") + " (" + Col("id") + " varchar(24) PRIMARY KEY, " +
                            Col("name") + " text, " + Col("tableDataSetting") + " text)"));
    ASSERT_TRUE(store->Exec("INSERT INTO " + store->Table("org") + " VALUES (" + store->P(1) + ", " + store->P(2) +
                                ", " + store->P(3) + ")",
                            {json::Value("d1"), json::Value("one"),
                             json::Value(R"([{"table":{"id":"pumps"},"selectType":"记录选择","selectRecord":[{"id":"b1"}]}])")}));
    // Goes through the route, so it publishes a log of its own: the tests count one log more than
    // the rows they add.
    Define(R"({"id":"pumps","title":"泵","function":["device"],"schema":{"properties":{
        "name":{"type":"string"},"kind":{"type":"string"},"abc":{"type":"number"},
        "flow":{"type":"number","metricStore":true},"n":{"type":"number","metricStore":true},
        "modifyUser":{"type":"string"},"code":{"type":"string","unique":true,"title":"编码"},
        "up":{"type":"object","relate":{"id":"parents"}},"dept":{"type":"array","relateTo":"org"}}}})");
  }
  // The ASSERT leaves only this helper. It is the last step of SetUp, and GoogleTest skips the
  // test body after a fatal failure there.
  void Define(const std::string& body) {
    auto r = Do("POST", "/t/schema", body, rootToken);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // An empty query drops the parameter altogether, which is not the same as "{}": the bulk routes
  // refuse the first with 400 and take the second as a filter that matches every row the caller
  // may write. An empty token stands for root.
  Reply Rows(const std::string& method, const std::string& path, const std::string& query,
             const std::string& body = "", const std::string& token = "") {
    std::string q = query.empty() ? "" : "?query=" + Escape(query);
    return Do(method, "/t/pumps/d" + path + q, body, token.empty() ? rootToken : token);
  }
  // where is raw SQL, so callers quote columns with Col() and take placeholders from store->P(),
  // both of which depend on the dialect.
  std::size_t Count(const std::string& table, const std::string& where = "", std::vector<json::Value> args = {}) {
    return store->Rows(table, where, std::move(args)).size();
  }
  std::string Col(const std::string& c) { return store->Quote(c); }
  // Filled from the broker while the test runs, so wait for messages before reading it. It keeps
  // the earlier ones as well.
  nb::service::mq::testing::Inbox values;
};

TEST_P(RowsBulkHttp, SavesManyRowsAndRefusesBadBatchesWhole) {
  // The first row has a fractional id, stored as "12", and a key "a b#c" that lands in column abc.
  // The second has no id and is given one of 24 characters.
  auto r = Rows("POST", "/many", "", R"([{"id":12.9,"a b#c":1,"name":"a"},{"name":"b"}])");
  ASSERT_EQ(r.status, 200) << r.body;
  auto ids = r.json()["InsertedIDs"];
  ASSERT_EQ(ids.size(), 2u) << r.body;
  EXPECT_EQ(ids[std::size_t{0}], json::Value("12"));
  EXPECT_EQ(ids[std::size_t{1}].get_string().value_or("").size(), 24u) << r.body;
  auto row = store->Rows("pumps", Col("id") + " = " + store->P(1), {json::Value("12")});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(json::ToDisplayString(row[0]["abc"]), "1");
  // Each saved row brings one row in each of these two tables; the delete tests check that they go
  // with it.
  EXPECT_EQ(Count("table_record"), 2u);
  EXPECT_EQ(Count("table_data_focus"), 2u);
  ASSERT_TRUE(logs.WaitFor(3)) << "the definition's log and one per row";

  // Both batches clash within themselves, first on the id, then on the unique code, and each clash
  // has its own code.
  struct Case {
    const char* body;
    std::int64_t code;
  } cases[] = {
      {R"([{"id":"x"},{"id":"x"}])", 120020016},
      {R"([{"id":"y1","code":"c"},{"id":"y2","code":"c"}])", 120010008},
  };
  for (const auto& c : cases) {
    auto bad = Rows("POST", "/many", "", c.body);
    EXPECT_EQ(bad.status, 400) << c.body << ": " << bad.body;
    EXPECT_EQ(bad.code(), c.code) << c.body << ": " << bad.body;
  }
  // Still the two rows of the first batch: the leading row of a refused batch is not kept either.
  EXPECT_EQ(Count("pumps"), 2u);
  auto notList = Rows("POST", "/many", "", R"({"id":"x"})");
  EXPECT_EQ(notList.status, 400) << notList.body;
}

TEST_P(RowsBulkHttp, DeletesOneRowWithWhatRefersToIt) {
  // The p1 that r1 names in up accounts for the one table_record_schema row; r2's dept adds none
  // there.
  ASSERT_EQ(Rows("POST", "/many", "", R"([{"id":"r1","name":"a","up":"p1"},{"id":"r2","name":"b","dept":["d2"]}])").status,
            200);
  ASSERT_EQ(Count("table_record_schema"), 1u);
  // An unknown id is an error, not a delete of zero rows.
  auto missing = Rows("DELETE", "/nosuch", "");
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_EQ(missing.code(), 100030002) << missing.body;
  EXPECT_EQ(missing.message(), "资源不存在");

  // The definition and two rows make 3 logs. Waiting for them first means that the fourth is the
  // one of the delete.
  ASSERT_TRUE(logs.WaitFor(3));
  auto r = Rows("DELETE", "/r1", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"OK"})");
  EXPECT_EQ(Count("pumps"), 1u);
  EXPECT_EQ(Count("table_record_schema"), 0u);
  EXPECT_EQ(Count("table_record", Col("tableData") + " = " + store->P(1), {json::Value("r1")}), 0u);
  EXPECT_EQ(Count("table_data_focus", Col("tableDataId") + " = " + store->P(1), {json::Value("r1")}), 0u);
  ASSERT_TRUE(logs.WaitFor(4));
  // Counts by action, since the inbox also holds the logs of the creations. A payload that does
  // not parse is passed over.
  std::size_t deletes = 0;
  for (const auto& m : logs.Got())
    if (auto ev = json::Parse(m.payload); ev && (*ev)["logHandleAction"] == json::Value("delete")) ++deletes;
  EXPECT_EQ(deletes, 1u);

  // a plain user may not delete a row of a department he is not in
  auto refused = Rows("DELETE", "/r2", "", "", Token("u2"));
  EXPECT_EQ(refused.status, 401) << refused.body;
  // r1 is already gone, so the one row left is r2, which the refused delete did not touch.
  EXPECT_EQ(Count("pumps"), 1u);
}

TEST_P(RowsBulkHttp, UpdatesManyRowsAndIncrements) {
  // Only a1 gets a value for n; a2 is left without one for the refused increment below.
  ASSERT_EQ(Rows("POST", "/many", "",
                 R"([{"id":"a1","kind":"a","n":3},{"id":"a2","kind":"a"},{"id":"a3","kind":"a"},{"id":"b1","kind":"b"}])")
                .status,
            200);
  auto r = Rows("PATCH", "/many", R"({"kind":"a"})", R"({"flow":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("count"), "3");
  EXPECT_EQ(r.body, R"({"count":3})");
  auto changed = store->Rows("pumps", Col("kind") + " = " + store->P(1), {json::Value("a")});
  ASSERT_EQ(changed.size(), 3u);
  for (auto& row : changed) {
    EXPECT_EQ(json::ToDisplayString(row["flow"]), "1");
    EXPECT_EQ(json::ToDisplayString(row["modifyUser"]), kRoot);
  }
  ASSERT_TRUE(values.WaitFor(3)) << "one value message per changed row";

  // 3 + 2 = 5, read from the store first and then looked for in the published values.
  auto inc = Rows("PATCH", "/many", R"({"id":"a1"})", R"({"$inc":{"n":2}})");
  ASSERT_EQ(inc.status, 200) << inc.body;
  auto a1 = store->Rows("pumps", Col("id") + " = " + store->P(1), {json::Value("a1")});
  ASSERT_EQ(a1.size(), 1u);
  EXPECT_EQ(json::ToDisplayString(a1[0]["n"]), "5");
  // the sum is published once it is written
  EXPECT_TRUE(nb::service::mq::testing::Eventually([&] {
    for (const auto& m : values.Got())
      if (m.payload.find(R"("n":5)") != std::string::npos) return true;
    return false;
  }, std::chrono::seconds(10)));
  // a2 has no n to add to, so the request is refused as a whole: kind must not become z either.
  auto nulls = Rows("PATCH", "/many", R"({"id":"a2"})", R"({"$inc":{"n":2},"kind":"z"})");
  EXPECT_EQ(nulls.status, 400) << nulls.body;
  EXPECT_NE(nulls.body.find("该字段值为空"), std::string::npos) << nulls.body;
  EXPECT_EQ(Count("pumps", Col("kind") + " = " + store->P(1), {json::Value("z")}), 0u);

  auto noQuery = Rows("PATCH", "/many", "", R"({"flow":2})");
  EXPECT_EQ(noQuery.status, 400) << noQuery.body;
}

TEST_P(RowsBulkHttp, DeletesManyRowsByFilter) {
  // b1 is the one row u2 may delete. His "{}" therefore removes one row of three, where root's
  // would remove them all.
  ASSERT_EQ(Rows("POST", "/many", "",
                 R"([{"id":"a1","kind":"a","dept":["d2"]},{"id":"a2","kind":"a","dept":["d2"]},{"id":"b1","kind":"b","dept":["d1"]}])")
                .status,
            200);
  ASSERT_TRUE(logs.WaitFor(4)) << "the definition's log and one per row";
  // The definition and three rows have been logged by now. The wait for logged + 1 below covers
  // the log of b2, which would otherwise arrive after logged2 is taken and look like a log of the
  // last delete.
  const std::size_t logged = logs.Got().size();
  auto plain = Rows("DELETE", "/many", "{}", "", Token("u2"));
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.body, R"({"count":1})") << "a narrowed caller deletes only rows he may edit";
  EXPECT_EQ(Count("pumps"), 2u);
  ASSERT_EQ(Rows("POST", "/many", "", R"([{"id":"b2","kind":"b"}])").status, 200);

  auto r = Rows("DELETE", "/many", R"({"kind":"a"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("count"), "2");
  EXPECT_EQ(r.body, R"({"count":2})");
  // What is left is b2, with its one row in each companion table.
  EXPECT_EQ(Count("pumps"), 1u);
  EXPECT_EQ(Count("table_record"), 1u);
  EXPECT_EQ(Count("table_data_focus"), 1u);
  ASSERT_TRUE(logs.WaitFor(logged + 1));
  const std::size_t logged2 = logs.Got().size();
  // The same "{}" from root is not narrowed and removes the last row.
  auto all = Rows("DELETE", "/many", "{}");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.body, R"({"count":1})");
  EXPECT_EQ(Count("pumps"), 0u);
  EXPECT_EQ(logs.Got().size(), logged2) << "a bulk delete logs nothing";

  auto noQuery = Rows("DELETE", "/many", "");
  EXPECT_EQ(noQuery.status, 400) << noQuery.body;
  auto drop = Do("DELETE", "/t/nosuch/d/drop", "", rootToken);
  EXPECT_EQ(drop.status, 400) << drop.body;
  EXPECT_EQ(drop.code(), 120010007);
  EXPECT_EQ(drop.message(), "表ID[nosuch]不存在");
  auto kept = Rows("DELETE", "/drop", "");
  EXPECT_EQ(kept.body, R"({"status":"OK"})") << kept.body;
}

INSTANTIATE_TEST_SUITE_P(Dialects, RowsBulkHttp, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
