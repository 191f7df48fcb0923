// Row writes of a narrowed caller through the running server on SQLite,
// PostgreSQL and MariaDB: every write road (single and bulk deletes, bulk
// updates, increments, PATCH, PUT, id changes, workbook imports) acts only on
// the rows his "edit" rule admits, and a refused write changes nothing.

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"
#include "tests/support/workbook.h"

namespace {

namespace json = nb::json;
namespace fs = std::filesystem;
using nb::tests::Escape;
using nb::tests::Reply;

using nb::tests::Obj;
using nb::tests::Workbook;
// Gives JSON text, so a string keeps its quotes while the number 1 reads as 1; expected values
// must be written that way.
std::string Text(const json::Value& v) { return json::MarshalValue(v).value_or("?"); }

// Tests define a table with a permission rule, fill it with rows of several creators, write as a
// plain user and compare the stored rows before and after. Seed() bypasses the routes so that a
// row can be given any creator; Rows() and Import() act as the owner of the token.
class NarrowedWritesHttp : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  void SetUp() override {
    Start("tnw");
    if (HasFatalFailure()) return;
    // the root user's row (the definitions' creator), and two plain users
    std::vector<nb::service::entitys::User> users(3);
    // Ids double as names here. The definitions made with rootToken have kRoot as creator, so that
    // user needs a row too.
    users[0].ID = kRoot, users[1].ID = "u1", users[2].ID = "u4";
    for (auto& u : users) u.Name = u.ID, u.Password = "stored-hash";
    auto added = nb::service::reldb::InsertAs(Db(), {}, project, users);
    ASSERT_TRUE(added) << added.error().Error();
    // Makes the token without a call to the server. A user's context is computed at his first
    // call, so tests define their tables before they first use it.
    u1 = Token("u1");
  }
  void Define(const std::string& body) {
    auto r = Do("POST", "/t/schema", body, rootToken);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Writes to the store directly, and so can state a creator; through the row route the creator is
  // whoever makes the call.
  void Seed(const std::string& table, const std::vector<std::string>& docs) {
    nb::service::reldb::Rows rows;
    for (const auto& d : docs) rows.push_back(Obj(d));
    auto r = Db().Insert({}, project, table, rows, {});
    ASSERT_TRUE(r) << r.error().Error();
  }
  // The token has no default, unlike the helper of the bulk tests, so each call states who is
  // writing. An empty query leaves the parameter out.
  Reply Rows(const std::string& table, const std::string& method, const std::string& path, const std::string& query,
             const std::string& body, const std::string& token) {
    std::string q = query.empty() ? "" : "?query=" + Escape(query);
    return Do(method, "/t/" + table + "/d" + path + q, body, token);
  }
  // cells holds the sheet from its first row: the table's title, then the column titles, then
  // data, so the first data row is sheet row 3. The tag names the workbook file on disk, and
  // imports that run at the same time need different tags or they would overwrite each other's
  // file.
  Reply Import(const std::string& table, const std::vector<std::vector<std::string>>& cells,
               const std::string& notSkip, const std::string& replaceAll, const std::string& token,
               const std::string& tag = "upload") {
    std::string bytes = Workbook(cells, dir / (tag + ".xlsx"));
    // The boundary must be the same in the body and in the Content-Type header, and must not occur
    // in the workbook's bytes.
    const std::string b = "nbBoundary7";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"rows.xlsx\"\r\n" +
                       "Content-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
    return Do("POST", "/t/" + table + "/d/import/excel/" + notSkip + "/x?replaceAll=" + replaceAll, body, token,
              {"Content-Type: multipart/form-data; boundary=" + b});
  }
  // The ids of a table's stored rows, sorted, with the value of one column.
  std::string Stored(const std::string& table, const std::string& column) {
    // The set sorts the entries, so the text is the same in whatever order the rows are read and
    // can be compared as a whole, for example "m2=2,m3=2,r1=1,r2=1".
    std::set<std::string> out;
    for (auto& row : store->Rows(table))
      out.insert(json::ToDisplayString(row["id"]) + "=" + json::ToDisplayString(row[column]));
    std::string s;
    for (const auto& e : out) s += (s.empty() ? "" : ",") + e;
    return s;
  }
  // The refusal shows twice, as the HTTP status and as the code in the body; both are 401.
  void ExpectNoPerm(const Reply& r, const std::string& what) {
    EXPECT_EQ(r.status, 401) << what << ": " << r.body;
    EXPECT_EQ(r.code(), 401) << what;
    EXPECT_EQ(r.message(), "无访问权限") << what;
  }
  // The token of user u1, not his id.
  std::string u1;
};

TEST_P(NarrowedWritesHttp, EveryRowRoadActsOnlyOnRowsTheEditRuleAdmits) {
  // With self on both view and edit, u1 reaches only rows whose creator is u1: m1 to m3, but not
  // r1 and r2.
  Define(R"({"id":"P","title":"P","schema":{"properties":{"name":{"type":"string"},"n":{"type":"number"},
      "creator":{"type":"object","relateTo":"User"}}},
      "permission":{"view":{"permissionLimit":["self"]},"edit":{"permissionLimit":["self"]}}})");
  Seed("P", {R"({"id":"m1","name":"a","n":1,"creator":"u1"})", R"({"id":"m2","name":"a","n":1,"creator":"u1"})",
             R"({"id":"m3","name":"a","n":1,"creator":"u1"})", R"({"id":"r1","name":"a","n":1,"creator":"rootadmin"})",
             R"({"id":"r2","name":"a","n":1,"creator":"rootadmin"})"});
  // Holds the ids with both columns that the refused writes try to change, so a renamed id, a new
  // name or a changed n would all show.
  const std::string before = Stored("P", "n") + ";" + Stored("P", "name");

  // single-row roads on root's row: refused, nothing written
  struct Refused {
    // The last entry tries to move the row to a new id, which would show as r9 in the stored ids.
    const char* method;
    const char* path;
    const char* body;
  } refused[] = {
      {"DELETE", "/r1", ""},
      {"PATCH", "/r1", R"({"name":"x"})"},
      {"PUT", "/r1", R"({"name":"x"})"},
      {"PATCH", "/r1", R"({"$inc":{"n":5}})"},
      {"PATCH", "/change/r1", R"({"id":"r9"})"},
  };
  for (const auto& c : refused)
    ExpectNoPerm(Rows("P", c.method, c.path, "", c.body, u1), std::string(c.method) + " " + c.path);
  // bulk roads narrow their filter: root's rows are outside it
  auto incRoot = Rows("P", "PATCH", "/many", R"({"id":"r1"})", R"({"$inc":{"n":5}})", u1);
  // A bulk write outside his rows is not an error: it answers 200 with a count of 0, unlike the
  // 401 of the single-row roads.
  ASSERT_EQ(incRoot.status, 200) << incRoot.body;
  EXPECT_EQ(incRoot.body, R"({"count":0})");
  auto patchRoot = Rows("P", "PATCH", "/many", R"({"id":{"$in":["r1","r2"]}})", R"({"name":"x"})", u1);
  ASSERT_EQ(patchRoot.status, 200) << patchRoot.body;
  EXPECT_EQ(patchRoot.body, R"({"count":0})");
  EXPECT_EQ(Stored("P", "n") + ";" + Stored("P", "name"), before) << "refused writes change nothing";

  // his own rows: each road works
  auto del = Rows("P", "DELETE", "/m1", "", "", u1);
  // From here on m2 and m3 are his remaining rows, hence the counts of 2 below.
  ASSERT_EQ(del.status, 200) << del.body;
  auto patch = Rows("P", "PATCH", "/many", "{}", R"({"name":"mine"})", u1);
  ASSERT_EQ(patch.status, 200) << patch.body;
  EXPECT_EQ(patch.body, R"({"count":2})");
  auto inc = Rows("P", "PATCH", "/many", "{}", R"({"$inc":{"n":1}})", u1);
  ASSERT_EQ(inc.status, 200) << inc.body;
  EXPECT_EQ(inc.body, R"({"count":2})");
  // His rows went from 1 to 1 + 1 = 2, and root's stay at 1 although the filter was "{}".
  EXPECT_EQ(Stored("P", "n"), "m2=2,m3=2,r1=1,r2=1");
  EXPECT_EQ(Stored("P", "name"), "m2=mine,m3=mine,r1=a,r2=a");
  auto many = Rows("P", "DELETE", "/many", "{}", "", u1);
  ASSERT_EQ(many.status, 200) << many.body;
  EXPECT_EQ(many.body, R"({"count":2})");
  EXPECT_EQ(Stored("P", "name"), "r1=a,r2=a");
  // root is not narrowed
  auto root = Rows("P", "DELETE", "/many", R"({"id":"r1"})", "", rootToken);
  EXPECT_EQ(root.body, R"({"count":1})") << root.body;
}

TEST_P(NarrowedWritesHttp, ImportsApplyTheAddRuleAndTheEditRule) {
  // u1's context is computed at his first call: both tables exist by then, as at a login
  Define(R"({"id":"PU","title":"PU","schema":{"properties":{"id":{"type":"string","title":"记录"},
      "code":{"type":"string","title":"编码","unique":true},"name":{"type":"string","title":"名称"},
      "creator":{"type":"object","relateTo":"User"}}},
      "permission":{"view":{"permissionLimit":["self"]},"edit":{"permissionLimit":["self"]}}})");
  // P14: only u4 may add rows
  Define(R"({"id":"P14","title":"P14","schema":{"properties":{"name":{"type":"string","title":"名称"}}},
      "permission":{"add":{"permissionLimit":["specificUser"],"users":["u4"]}}})");
  auto refusedCreate = Rows("P14", "POST", "", "", R"({"name":"n"})", u1);
  // Adding a single row and importing one are refused with different codes, 120210003 here and
  // 120210005 below.
  EXPECT_EQ(refusedCreate.code(), 120210003) << refusedCreate.body;
  // The add rule has to hold in both modes; replacing all rows is no way around it.
  for (const char* replaceAll : {"false", "true"}) {
    auto r = Import("P14", {{"P14"}, {"名称"}, {"mine"}}, "false", replaceAll, u1);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.code(), 120210005) << r.body;
    EXPECT_NE(r.body.find("第3行"), std::string::npos) << "names the sheet row: " << r.body;
    EXPECT_NE(r.body.find("当前用户不能进行添加操作"), std::string::npos) << r.body;
  }
  EXPECT_TRUE(store->Rows("P14").empty());
  auto allowed = Import("P14", {{"P14"}, {"名称"}, {"his"}}, "false", "false", Token("u4"));
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  // The sheet gives no id, so the new row's id is not known beforehand and the text is compared
  // from "=" on.
  EXPECT_EQ(Stored("P14", "name").substr(Stored("P14", "name").find('=')), "=his");

  // PU: u1 edits only his own rows; k9 is root's
  Seed("PU", {R"({"id":"k9","code":"K9","name":"root's","creator":"rootadmin"})",
              R"({"id":"k1","code":"K1","name":"his","creator":"u1"})"});
  const std::string before = Stored("PU", "name");
  // Each sheet first changes u1's own row and then root's, once found by unique code and once by
  // id. The second data row is sheet row 4, and the valid row before it shows whether the import
  // is undone as a whole.
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> cells;
  } cases[] = {
      {"unique value of root's row", {{"PU"}, {"编码", "名称"}, {"K1", "fine"}, {"K9", "taken"}}},
      {"id of root's row", {{"PU"}, {"记录", "名称"}, {"k1", "fine"}, {"k9", "taken"}}},
  };
  for (const auto& c : cases) {
    auto r = Import("PU", c.cells, "true", "false", u1);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_EQ(r.code(), 120210005) << c.what;
    EXPECT_NE(r.body.find("第4行"), std::string::npos) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find("无访问权限"), std::string::npos) << c.what << ": " << r.body;
    EXPECT_EQ(Stored("PU", "name"), before) << c.what << ": nothing written, his own row neither";
  }
  // K1 already belongs to k1, so with "true" for notSkip the import renames that row instead of
  // adding one.
  auto own = Import("PU", {{"PU"}, {"编码", "名称"}, {"K1", "renamed"}}, "true", "false", u1);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(Stored("PU", "name"), "k1=renamed,k9=root's");

  // replace-all by u1: only the rows he may edit go
  auto all = Import("PU", {{"PU"}, {"记录", "编码", "名称"}, {"n1", "N1", "new"}}, "false", "true", u1);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(Text(all.json()["successCount"]), "1") << all.body;
  // k1 was his and is gone, n1 is new, and root's k9 outlives the replace-all.
  EXPECT_EQ(Stored("PU", "name"), "k9=root's,n1=new");
}

// Eight imports of the same five codes race each other. 8 * 5 = 40 rows are offered, 5 can be
// stored and 35 must be reported as refused, whichever import wins each code.
TEST_P(NarrowedWritesHttp, ConcurrentImportsStoreEachUniqueValueOnce) {
  Define(R"({"id":"U","title":"U","schema":{"properties":{"code":{"type":"string","title":"编码","unique":true},
      "name":{"type":"string","title":"名称"}}}})");
  // Filled completely before the threads start; they share it by reference and only read it.
  std::vector<std::vector<std::string>> cells{{"U"}, {"编码", "名称"}};
  for (int i = 1; i <= 5; ++i) cells.push_back({"c" + std::to_string(i), "n"});
  // Declared after cells, so it is destroyed first. The future of std::async waits for its thread,
  // so an early return from a failed ASSERT still lets the imports finish before cells goes away.
  std::vector<std::future<Reply>> runs;
  for (int i = 0; i < 8; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] {
      // A tag of its own for each run keeps the workbook files apart; i is captured by value
      // because the loop goes on changing it.
      return Import("U", cells, "false", "false", rootToken, "up" + std::to_string(i));
    }));
  std::int64_t stored = 0, refused = 0;
  for (auto& f : runs) {
    Reply r = f.get();
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value body = r.json();
    // A reply without successCount adds -100, which spoils the sum instead of passing as zero.
    stored += body["successCount"].get_int().value_or(-100);
    if (const json::Array* fails = body["failList"].if_list())
      for (const auto& fail : *fails) {
        // A failed row carries its reason under this key. Text() keeps the quotes, so the expected
        // text has them too.
        const json::Value* why = fail.find("importStatus");
        EXPECT_EQ(why ? Text(*why) : "", R"("唯一字段[code]值已存在")") << r.body;
        ++refused;
      }
  }
  // A multiset keeps duplicates: 5 codes here and 5 in the plain set together mean that no code
  // was stored twice.
  std::multiset<std::string> codes;
  for (auto& row : store->Rows("U")) codes.insert(json::ToDisplayString(row["code"]));
  EXPECT_EQ(codes.size(), 5u);
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 5u) << "each value once";
  EXPECT_EQ(stored, 5);
  EXPECT_EQ(refused, 35);
}

TEST_P(NarrowedWritesHttp, AnImportWithACellItsColumnCannotHoldWritesNothing) {
  Define(R"({"id":"N","title":"N","schema":{"properties":{"name":{"type":"string","title":"名称"},
      "count":{"type":"number","title":"个数"}}}})");
  // This row shows whether replaceAll removes anything before the bad cell is found.
  Seed("N", {R"({"id":"keep","name":"kept","count":7})"});
  // the row write's refusal of the same value: its code and words
  auto post = Rows("N", "POST", "", "", R"({"name":"b","count":2.5})", rootToken);
  // The single-row write sets the standard: the import below must give the same code, and the same
  // message behind the number of the sheet row.
  EXPECT_EQ(post.status, 400) << post.body;
  EXPECT_EQ(post.code(), 120210013) << post.body;
  EXPECT_EQ(post.message(), "[count]的值[2.5]不是整数") << post.body;
  for (const char* replaceAll : {"false", "true"}) {
    auto r = Import("N", {{"N"}, {"名称", "个数"}, {"a", "1"}, {"b", "2.5"}}, "false", replaceAll, rootToken);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.code(), post.code()) << r.body;
    // "2.5" is in the second data row, so in sheet row 4 after the title and the column titles.
    EXPECT_EQ(r.message(), "第4行: " + post.message()) << "names the row of the cell: " << r.body;
    // Covers both halves of a replace-all: the old row is still there and the valid row "a" was
    // not added.
    EXPECT_EQ(Stored("N", "name"), "keep=kept") << "replaceAll " << replaceAll << ": the earlier row is not written";
  }
}

TEST_P(NarrowedWritesHttp, ANarrowedReplaceAllRemovesTheRowsHisEditRuleAdmits) {
  // u6 sees every row of R and edits only his own; the rows are made
  // through the row route, so that each row's creator is its writer. His
  // first call comes after R exists (his context is computed then).
  std::vector<nb::service::entitys::User> users(1);
  users[0].ID = users[0].Name = "u6";
  users[0].Password = "stored-hash";
  ASSERT_TRUE(nb::service::reldb::InsertAs(Db(), {}, project, users));
  // There is no view rule here, only an edit rule, so what u6 can see is wider than what he may
  // replace.
  Define(R"({"id":"R","title":"R","schema":{"properties":{"name":{"type":"string","title":"名称"},
      "creator":{"type":"object","relateTo":"User"}}},
      "permission":{"edit":{"permissionLimit":["self"]}}})");
  const std::string u6 = Token("u6");
  for (const char* id : {"k8", "k9"})
    ASSERT_EQ(Rows("R", "POST", "", "", std::string(R"({"id":")") + id + R"(","name":"root"})", rootToken).status, 200);
  auto mine = Rows("R", "POST", "", "", R"({"id":"m1","name":"his"})", u6);
  ASSERT_EQ(mine.status, 200) << mine.body;
  // The rest depends on these creators, so the test stops here if the row route did not record
  // them.
  ASSERT_EQ(Stored("R", "creator"), "k8=rootadmin,k9=rootadmin,m1=u6");
  // The sheet has no id column, so the new row gets an id of its own and is looked for by "=new"
  // below.
  auto r = Import("R", {{"R"}, {"名称"}, {"new"}}, "false", "true", u6);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Text(r.json()["successCount"]), "1") << r.body;
  const std::string left = Stored("R", "name");
  EXPECT_EQ(left.find("m1="), std::string::npos) << left;
  EXPECT_NE(left.find("k8=root,k9=root"), std::string::npos) << left;
  EXPECT_NE(left.find("=new"), std::string::npos) << left;
  // k8, k9 and the new row: m1 was replaced, and root's rows stayed although u6 can see them.
  EXPECT_EQ(store->Rows("R").size(), 3u) << left;
}

// Each test runs once per dialect, so the expectations above must hold for all three alike.
INSTANTIATE_TEST_SUITE_P(Dialects, NarrowedWritesHttp, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
