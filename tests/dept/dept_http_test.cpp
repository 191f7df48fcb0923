// The department routes through the running server: the built `core` on
// SQLite, PostgreSQL and MariaDB, reached with a real HTTP client and
// checked in the database it writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "json/json.h"
#include "service/entitys/user.h"
#include "service/reldb/client.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"

namespace {

namespace fs = std::filesystem;
namespace reldb = nb::service::reldb;
namespace support = nb::tests::support;
using V = std::vector<std::string>;

// Tests change departments through the routes with Post and Do, and read the stored rows back with
// Column and Links, so a check does not rest on the server's own answer. AddUser and AddDept write
// to the store directly.
class DeptHttp : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  void SetUp() override {
    Start("dpt");
    root = rootToken;
  }

  // An empty query sends no parameter at all, which is a different request from one with an empty
  // filter.
  support::Reply List(const std::string& query, const std::string& token) {
    return Do("GET", "/department" + (query.empty() ? "" : "?query=" + support::Escape(query)), "", token);
  }
  // The "id" of every listed document, in order.
  static V Ids(const support::Reply& r) {
    V out;
    auto v = r.json();
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(v[i]["id"].get_string().value_or("?"));
    return out;
  }
  // Fatal assertions need a void function. A failure ends only this helper, and the calling test
  // goes on with the failure recorded.
  void Post(const std::string& body) {
    auto r = Do("POST", "/department", body, root);
    ASSERT_EQ(r.status, 200) << body << ": " << r.body;
  }
  // A column of one stored row ("<none>" without the row).
  std::string Column(const std::string& table, const std::string& id, const std::string& column) {
    reldb::Rows rows;
    // The id is bound to the "?" and not written into the condition.
    auto r = Db().FindWhere({}, project, table, rows, Db().GetField("id") + " = ?", {nb::json::Value(id)});
    if (!r || rows.empty()) return "<none>";
    const auto& v = rows[0][column];
    // Keeps a stored null apart from an empty text: a department at the top has the parent "" and
    // not "<null>".
    return v.is_null() ? "<null>" : nb::json::ToDisplayString(v);
  }
  // The ids of the users linked to a department, as stored in user_dept. A failed read gives an
  // empty list as well.
  V Links(const std::string& dept) {
    reldb::Rows rows;
    auto r = Db().FindWhere({}, project, "user_dept", rows, Db().GetField("departmentId") + " = ?",
                              {nb::json::Value(dept)});
    V out;
    if (r)
      for (auto& row : rows) out.push_back(nb::json::ToDisplayString(row["userId"]));
    // The read asks for no order, so the ids are sorted to compare the same way on each dialect.
    std::sort(out.begin(), out.end());
    return out;
  }
  template <class R>
  void Insert(R row) {
    // InsertAs takes a list, so the single row is wrapped in one.
    std::vector<R> rows{std::move(row)};
    auto r = reldb::InsertAs(Db(), {}, project, rows);
    ASSERT_TRUE(r) << r.error().Error();
  }
  void AddUser(const std::string& id) {
    nb::service::entitys::User u;
    u.ID = id;
    // The name differs from the id, so a joined name such as "name-u" cannot be mistaken for the
    // id.
    u.Name = "name-" + id;
    Insert(u);
  }
  // Goes past the checks of the route, so it can store a parent that does not exist yet or one
  // that closes a cycle.
  void AddDept(const std::string& id, const std::string& parent) {
    nb::service::entitys::Dept d;
    d.ID = id;
    d.Name = id;
    d.Parent = parent;
    Insert(d);
  }

  std::string root;
};

TEST_P(DeptHttp, CreateChecksAndTheFirstWriteMakesTheTables) {
  auto anon = Do("POST", "/department", R"({"name":"D"})", "");
  EXPECT_EQ(anon.status, 401) << anon.body;
  EXPECT_EQ(anon.code(), 100010002);

  auto r = Do("POST", "/department", R"({"name":"D"})", root);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.json()["InsertedID"].get_string().value_or("");
  // Without an id in the body the server makes one of 24 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{24}$"))) << r.body;
  EXPECT_EQ(Column("dept", id, "parent"), "");

  auto again = Do("POST", "/department", R"({"name":"D"})", root);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.code(), 120010003);
  EXPECT_EQ(again.message(), "名称[D]已被占用");
  // The message is repeated under the key of the field at fault: "name" here and "id" below.
  EXPECT_EQ(again.json()["name"], nb::json::Value("名称[D]已被占用")) << again.body;
  // An id sent by the client is kept, which lets the other tests use short, fixed ids.
  Post(R"({"id":"d1","name":"D1"})");
  auto taken = Do("POST", "/department", R"({"id":"d1","name":"other"})", root);
  EXPECT_EQ(taken.code(), 120010005);
  EXPECT_EQ(taken.message(), "编号[d1]已被占用");
  EXPECT_EQ(taken.json()["id"], nb::json::Value("编号[d1]已被占用")) << taken.body;
  // The department itself is fine, but the member with an empty id refuses the whole request, so
  // no row d2 may remain.
  auto member = Do("POST", "/department", R"({"id":"d2","name":"D2","users":[{"id":""}]})", root);
  EXPECT_EQ(member.code(), 120060001) << member.body;
  EXPECT_EQ(Column("dept", "d2", "name"), "<none>");
}

// Follows one tree, A over A1 over A2 with d0 beside it. A moves below d0, becomes A9 and is
// deleted in favour of d0; then d0 is deleted without an heir and A1 ends at the top. Each step
// builds on the one before, so their order matters.
TEST_P(DeptHttp, MovesRenumbersAndDeletes) {
  AddUser("u1");
  Post(R"({"id":"d0","name":"D0"})");
  Post(R"({"id":"A","name":"A","users":[{"id":"u1"}]})");
  Post(R"({"id":"A1","name":"A1","parent":{"id":"A"}})");
  Post(R"({"id":"A2","name":"A2","parent":{"id":"A1"}})");

  // A2 sits two levels below A, so the check must walk further than the direct children. With A
  // itself the department would be its own parent.
  for (const char* p : {"A2", "A"}) {
    auto cyc = Do("PATCH", "/department/A", std::string(R"({"parent.id":")") + p + "\"}", root);
    EXPECT_EQ(cyc.status, 400) << p << ": " << cyc.body;
    EXPECT_EQ(cyc.code(), 120060002) << p;
    EXPECT_EQ(cyc.message(), "父子部门循环错误");
  }
  auto moved = Do("PATCH", "/department/A", R"({"parent.id":"d0"})", root);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, R"({"status":"OK"})");
  EXPECT_EQ(Column("dept", "A", "parent"), "d0");

  // Changing the id has to reach three places: the row, the links of its users and the parent of
  // its children. The next checks read each of them.
  auto ch = Do("PATCH", "/department/change/A", R"({"id":"A9"})", root);
  ASSERT_EQ(ch.status, 200) << ch.body;
  EXPECT_EQ(Column("dept", "A", "name"), "<none>");
  // Only the id changes, so the name is still "A".
  EXPECT_EQ(Column("dept", "A9", "name"), "A");
  EXPECT_EQ(Links("A9"), V{"u1"});
  EXPECT_EQ(Column("dept", "A1", "parent"), "A9");
  // The new id must be text, and a number is refused and not converted.
  auto notText = Do("PATCH", "/department/change/A9", R"({"id":5})", root);
  EXPECT_EQ(notText.status, 400);
  EXPECT_EQ(notText.code(), 120060003);
  EXPECT_EQ(notText.message(), "传入的新部门编号不是字符串");

  // The header names the department that takes over the children. A2 lies below A9, so handing A1
  // to it would put A1 under its own child.
  auto badHeir = Do("DELETE", "/department/A9", "", root, {"Request-ChangeNode: A2"});
  EXPECT_EQ(badHeir.code(), 120060002) << badHeir.body;
  auto del = Do("DELETE", "/department/A9", "", root, {"Request-ChangeNode: d0"});
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, R"({"status":"OK"})");
  EXPECT_EQ(Column("dept", "A1", "parent"), "d0");
  // Only direct children go to the heir. A2 keeps its place below A1.
  EXPECT_EQ(Column("dept", "A2", "parent"), "A1");
  // The links of the deleted department are removed and not passed on to the heir.
  EXPECT_TRUE(Links("A9").empty());
  // Without the header the children move to the top, with an empty parent.
  ASSERT_EQ(Do("DELETE", "/department/d0", "", root).status, 200);
  EXPECT_EQ(Column("dept", "A1", "parent"), "");
  // An empty parentId asks for the top level. A9 and d0 are gone and A2 hangs below A1, so one id
  // is left.
  EXPECT_EQ(Ids(List(R"({"filter":{"parentId":""}})", root)), V{"A1"});

  for (const char* m : {"PUT", "DELETE", "PATCH"}) {
    auto unknown = Do(m, "/department/ghost", R"({"name":"g","users":[]})", root);
    EXPECT_EQ(unknown.status, 400) << m;
    // The three methods answer alike for an id that does not exist, and none of them creates it.
    EXPECT_EQ(unknown.code(), 100030002) << m;
    EXPECT_EQ(unknown.message(), "资源不存在") << m;
  }
  EXPECT_TRUE(Links("ghost").empty());
  ASSERT_EQ(Do("PATCH", "/department/A1", R"({"users":[{"id":"u1"}]})", root).status, 200);
  EXPECT_EQ(Links("A1"), V{"u1"});
  // An empty list is a value and not a missing key: it removes the links made just before.
  ASSERT_EQ(Do("PATCH", "/department/A1", R"({"users":[]})", root).status, 200);
  EXPECT_TRUE(Links("A1").empty());
}

TEST_P(DeptHttp, RecursionWalksEndOnCyclesAndNeedAToken) {
  auto empty = Do("POST", "/department/recursion", "[]", root);
  ASSERT_EQ(empty.status, 200) << empty.body;
  // No start ids is a valid request with an empty result.
  EXPECT_EQ(empty.body, R"({"data":[]})");
  Post(R"({"id":"A","name":"A"})");
  Post(R"({"id":"A1","name":"A1","parent":{"id":"A"}})");
  Post(R"({"id":"A2","name":"A2","parent":{"id":"A"}})");
  // The ids sent come first and are kept as sent, even twice, while each department found below
  // them is added once.
  EXPECT_EQ(Do("POST", "/department/recursion", R"(["A","A"])", root).body, R"({"data":["A","A","A1","A2"]})");
  // A stored cycle (as concurrent moves can leave one).
  AddDept("B", "C");
  AddDept("C", "B");
  // From B the walk finds C, whose child is B again. B is already known, so the walk ends with two
  // ids.
  EXPECT_EQ(Do("POST", "/department/recursion", R"(["B"])", root).body, R"({"data":["B","C"]})");
  auto anon = Do("POST", "/department/recursion", R"(["A"])", "");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.code(), 100010002);
}

TEST_P(DeptHttp, ListsJoinAndNarrow) {
  // u gets a link to d1 below and "plain" gets none, which the narrowed listings at the end depend
  // on.
  AddUser("u");
  AddUser("plain");
  Post(R"({"id":"d0","name":"D0"})");
  Post(R"({"id":"d1","name":"D1","users":[{"id":"u"}]})");
  // Has a parent and a full name, so the default listing below shows that neither is sent unless
  // asked for.
  Post(R"({"id":"d11","name":"D11","parent":{"id":"d1"},"fullName":"full"})");

  auto all = List(R"({"withCount":true})", root);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.header("count"), "3");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(all.json()[i].size(), 2u) << all.body;  // only id and name
  // The projection turns the stored parent id into an object with the parent's id and name, and
  // parentId is still sent beside it.
  auto joined = List(R"({"filter":{"id":"d11"},"project":{"parent":1}})", root);
  EXPECT_EQ(nb::json::Marshal(joined.json()[0]["parent"]).value_or(""), R"({"id":"d1","name":"D1"})") << joined.body;
  EXPECT_EQ(joined.json()[0]["parentId"], nb::json::Value("d1"));
  // Matches through the links of members, and the document comes back with its users and their
  // names joined in.
  auto members = List(R"({"filter":{"usersId":"u"}})", root);
  EXPECT_EQ(Ids(members), V{"d1"});
  EXPECT_EQ(members.json()[0]["users"][0]["name"], nb::json::Value("name-u")) << members.body;
  auto word = List(R"({"filter":{"createTime":{"$gte":"word"}}})", root);
  EXPECT_EQ(word.status, 400);
  EXPECT_EQ(word.code(), 120050006);
  // Departments held by a row of a work table in its Department field.
  auto def = Do("POST", "/t/schema",
                R"({"id":"T","title":"units","schema":{"properties":{"dept":{"type":"object","relateTo":"Department"}}}})",
                root);
  ASSERT_EQ(def.status, 200) << def.body;
  // Row r1 of the work table T holds d11 in its dept field. It is written into the store directly,
  // after the schema request above succeeded.
  reldb::Rows held{{{"id", nb::json::Value("r1")}, {"dept", nb::json::Value("d11")}}};
  ASSERT_TRUE(Db().Insert({}, project, "T", held, {}));
  // The row id and the table id work as a pair and lead to the department that the row holds.
  EXPECT_EQ(Ids(List(R"({"filter":{"tableDataId":"r1","tableId":"T"}})", root)), V{"d11"});
  // The table id stands outside the "$or" and still serves the row id inside it. One branch gives
  // d11 and the other d0, so two come back.
  EXPECT_EQ(Ids(List(R"({"filter":{"tableId":"T","$or":[{"tableDataId":"r1"},{"id":"d0"}]}})", root)).size(), 2u);
  // A row id without its table cannot be looked up, so it narrows nothing and all three are
  // counted.
  auto noTable = List(R"({"filter":{"tableDataId":"r1"},"withCount":true})", root);
  EXPECT_EQ(noTable.header("count"), "3") << noTable.body;

  // Narrowed: without links nothing; with a link the department and below.
  auto nothing = List(R"({"withCount":true})", Token("plain"));
  EXPECT_EQ(nothing.body, "[]");
  // The count is narrowed together with the list, so it does not tell how many departments exist.
  EXPECT_EQ(nothing.header("count"), "0");
  auto u = Token("u");
  auto mine = List("", u);
  V ids = Ids(mine);
  // The listing asks for no order, so the ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (V{"d1", "d11"}));
  // d0 exists but lies outside what u may see, and the answer is an empty object with no error.
  EXPECT_EQ(Do("GET", "/department/d0", "", u).body, "{}");
  auto top = Do("GET", "/department/d1", "", u);
  // d1 stands at the top, so the parent is an empty object and parentId is left out altogether.
  EXPECT_EQ(nb::json::Marshal(top.json()["parent"]).value_or(""), "{}") << top.body;
  EXPECT_FALSE(top.json().contains("parentId"));

  // The decode of "query" comes before the token; then the token is needed.
  EXPECT_EQ(Do("GET", "/department?query=%7B", "", "").code(), 100020001);
  EXPECT_EQ(Do("GET", "/department", "", "").status, 401);
  // A token of another project is refused.
  EXPECT_EQ(Do("GET", "/department", "", Token(kRoot, "elsewhere")).status, 401);
}

// No name function is given, so the instances are numbered in this order: 0 is sqlite, 1 is
// postgres and 2 is mysql.
INSTANTIATE_TEST_SUITE_P(Dialects, DeptHttp, ::testing::Values("sqlite", "postgres", "mysql"));

// Input an attacker would send, on one dialect: refused or harmless, and the
// server keeps serving.
class DeptHostile : public DeptHttp {};

TEST_P(DeptHostile, RefusesOrNeutralises) {
  // This department is the witness: its name is read back after the odd queries and again after
  // the refused tokens.
  Post(R"({"id":"d1","name":"D1"})");
  // The 600 opening brackets are matched by 600 closing ones, so the JSON is well formed and only
  // its depth gives a reason to refuse it.
  std::string deep(600, '[');
  deep += std::string(600, ']');
  struct Case {
    const char* what;
    std::string method, path, body;
  } refused[] = {
      {"nested body", "POST", "/department", "{\"name\":" + deep + "}"},
      {"nested walk", "POST", "/department/recursion", deep},
      {"walk of no list", "POST", "/department/recursion", R"({"a":1})"},
      {"broken body", "PUT", "/department/d1", R"({"name":)"},
      {"huge path index", "PATCH", "/department/d1", R"({"users.20000.id":"u"})"},
  };
  for (const auto& c : refused) {
    auto r = Do(c.method, c.path, c.body, root);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
  }
  // The same nesting inside the query parameter is refused while the query is decoded, with the
  // code that a broken query gets.
  auto nestedQuery = List(R"({"filter":{"$and":)" + deep + "}}", root);
  EXPECT_EQ(nestedQuery.status, 400) << nestedQuery.body.substr(0, 200);
  EXPECT_EQ(nestedQuery.code(), 100020001);
  // Filter and projection keys never become SQL.
  for (const char* q : {R"({"filter":{"name\" OR 1=1 --":"x"}})", R"({"project":{"id\"; DROP TABLE dept; --":1}})",
                        R"({"filter":{"parentId":{"$where":"1=1"}}})", R"({"sort":{"name; DROP TABLE dept":1}})",
                        R"({"filter":{"parent.name":"x"}})", R"({"filter":{"$or":[{"usersId":{"$in":"x"}}]}})",
                        R"({"filter":{"usersId":{"$in":[1,{"a":2},null]}}})"}) {
    auto r = List(q, root);
    // Whether such a key is refused or ignored is left open. Only a server error, as broken SQL
    // would cause, fails the test.
    EXPECT_NE(r.status, 500) << q << ": " << r.body;
  }
  EXPECT_EQ(Column("dept", "d1", "name"), "D1");
  // Tokens that are no tokens of this project.
  auto forged = root.substr(0, root.size() - 4) + "AAAA";
  // The forged token differs from a good one only in its last four characters, and the last one is
  // well made but belongs to another project.
  for (const auto& t : {forged, std::string("not-a-token"), Token(kRoot, "elsewhere")}) {
    EXPECT_EQ(Do("DELETE", "/department/d1", "", t).status, 401);
    EXPECT_EQ(Do("GET", "/department/d1", "", t).status, 401);
  }
  EXPECT_EQ(Column("dept", "d1", "name"), "D1");
  // Asked without a token, to show that the server still answers after all of the above.
  EXPECT_EQ(support::Call("GET", base + "/time", "", {}).status, 200);
}

// Checks that the walk ends and stays complete on a very deep chain that also closes on itself.
TEST_P(DeptHostile, AChainOfAHundredThousandEnds) {
  // Written straight into the store: one chain d0 <- d1 <- ... and back to d0.
  constexpr int kDepth = 100000;
  std::vector<nb::service::entitys::Dept> rows;
  for (int i = 0; i < kDepth; ++i) {
    nb::service::entitys::Dept d;
    d.ID = "d" + std::to_string(i);
    d.Name = d.ID;
    // Adding kDepth before the remainder keeps the number from going negative: i = 0 gives 99999,
    // which closes the cycle, and i = 1 gives 0.
    d.Parent = "d" + std::to_string((i + kDepth - 1) % kDepth);
    rows.push_back(std::move(d));
    // Rows go in by batches of 2000. 100000 is a multiple of that, so the last batch is written
    // inside the loop; another depth must stay a multiple or its last rows are never stored.
    if (rows.size() == 2000) {
      ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, rows));
      rows.clear();
    }
  }
  auto r = Do("POST", "/department/recursion", R"(["d0"])", root);
  // The body lists 100000 ids, so only its start is printed on a failure.
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  auto data = r.json()["data"];
  // Exactly one entry per department: the walk reaches the end of the chain and does not take d0 a
  // second time.
  ASSERT_EQ(data.size(), static_cast<std::size_t>(kDepth));
  EXPECT_EQ(data[1], nb::json::Value("d1"));
  // The last id stands in the last place, so the result follows the chain level by level.
  EXPECT_EQ(data[kDepth - 1], nb::json::Value("d" + std::to_string(kDepth - 1)));
}

// DeptHostile takes over the helpers of DeptHttp but not its TEST_P cases, so only the two above
// run here.
INSTANTIATE_TEST_SUITE_P(Sqlite, DeptHostile, ::testing::Values("sqlite"));

}  // namespace
