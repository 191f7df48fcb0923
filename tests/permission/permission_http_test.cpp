// Who sees and changes which rows, through the running server: the built
// `core` on SQLite, PostgreSQL and MariaDB with Redis, reached with a real
// HTTP client. Users log in with their passwords; definitions are made
// through the definition routes; rows, links and settings are written
// straight into the store the server reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/utils/password.h"
#include "service/entitys/setting.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"
#include "tests/support/workbook.h"

namespace {

namespace fs = std::filesystem;
namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
namespace json = nb::json;
namespace support = nb::tests::support;
using support::Env;
using support::Escape;

// One test also writes this id out as a creator in its JSON rows, so the two have to change
// together.
constexpr const char* kRoot = "rootadmin";
// AddUser stores the hash of this one password for every user it makes, and Login sends it in
// clear, which is why a test can log in any such user by name alone.
constexpr const char* kPassword = "pw-Secret-1";

using nb::tests::support::Obj;
// Compact JSON text lets whole members be compared as strings. A value that cannot be written
// becomes "?", which fails the comparison instead of ending the test run.
std::string Text(const json::Value& v) { return json::MarshalValue(v).value_or("?"); }

// A test usually prepares definitions, rows, users and links first and logs in afterwards, because
// the login computes the user's context and keeps it in Redis. Changes meant to reach a context
// that is already cached go through the server's routes instead.
class PermissionHttp : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  void SetUp() override {
    Start("prm");
    // A fatal assertion inside Start only leaves Start, so SetUp has to ask for it before it goes
    // on to use the token and the store.
    if (HasFatalFailure()) return;
    rootBearer = "Bearer " + rootToken;
    // the root's own row, so that the project's platform tables exist
    AddUser(kRoot);
  }
  // The Redis keys are built from the project name alone, so entries left under the same name
  // would be taken for current ones. They are dropped before the server runs and again after it
  // stops.
  void BeforeStart() override {
    ASSERT_TRUE(Db().CreateDB(project));
    ClearRedis();
  }
  void AfterStop() override { ClearRedis(); }
  // The result is dropped on purpose: deleting a key that does not exist is no failure in Redis.
  // The project prefix keeps the entries of other projects untouched.
  void ClearRedis() {
    (void)Redis().Del({}, project + ":loginInfo", project + ":loginIPCache", project + ":loginIPCacheAdmin",
                      project + ":user", project + ":role", project + ":dept");
  }

  // Hides the base class's Do, so plain calls in the tests land here and the base version has to
  // be named in full. The token is the whole header value including "Bearer "; an empty one sends
  // no Authorization header, as the login request needs.
  support::Reply Do(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = "") {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: " + token);
    return nb::tests::CoreHttpTest::Do(method, path, body, "", std::move(headers));
  }
  // The query is JSON text and is escaped for the URL here, so callers pass it raw. Without a
  // query the parameter is left out altogether rather than sent empty.
  support::Reply List(const std::string& table, const std::string& token, const std::string& query = "") {
    return Do("GET", "/t/" + table + "/d" + (query.empty() ? "" : "?query=" + Escape(query)), token);
  }
  // The ids of a list reply, sorted.
  std::string Ids(const support::Reply& r) {
    // The set sorts the ids as text and drops repeats, so t2,t1 comes out as "t1,t2". The reply's
    // own order is lost by this; a test about sorting has to walk the body itself.
    std::set<std::string> ids;
    // The parsed body is held in a variable because the list pointer below points into it. A body
    // that is not a list yields the empty string just as an empty list does, so check the status
    // too where the two must be told apart.
    json::Value body = r.json();
    if (const json::Array* a = body.if_list())
      for (const auto& row : *a)
        if (const json::Value* id = row.find("id"); id && id->if_string()) ids.insert(*id->if_string());
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
  }
  // The assertion ends only this helper, not the calling test: after a refused definition the test
  // is marked as failed but carries on with its next line.
  void Define(const std::string& body) {
    auto r = Do("POST", "/t/schema", rootBearer, body);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Each document is one row as JSON text. Since the rows bypass the routes, array fields are
  // given as strings that hold JSON, such as "unit":"[\"d1\"]", whereas bodies sent through the
  // routes carry real arrays.
  void AddRows(const std::string& table, const std::vector<std::string>& docs) {
    reldb::Rows rows;
    for (const auto& d : docs) rows.push_back(Obj(d));
    auto r = Db().Insert({}, project, table, rows, {});
    ASSERT_TRUE(r) << r.error().Error();
  }
  // The name equals the id, so the id also serves as the login name. The callback runs after the
  // defaults are set and may therefore override any of them before the row is stored.
  void AddUser(const std::string& id, const std::function<void(entitys::User&)>& fill = {}) {
    std::vector<entitys::User> u(1);
    u[0].ID = id;
    u[0].Name = id;
    u[0].Password = *nb::pkg::utils::HashPassword(kPassword);
    if (fill) fill(u[0]);
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, u));
  }
  // No table name is passed: the record type R decides which table the rows go to.
  template <class R>
  void Insert(std::vector<R> records) {
    auto r = reldb::InsertAs(Db(), {}, project, records);
    ASSERT_TRUE(r) << r.error().Error();
  }
  // Writes only the link row and leaves any member list on the department row alone. The table id
  // is needed beside the department id because departments live in tables that each test defines
  // for itself.
  void LinkDept(const std::string& user, const std::string& table, const std::string& dept) {
    std::vector<entitys::UserDept> l(1);
    l[0].UserId = user;
    l[0].TableId = table;
    l[0].DepartmentId = dept;
    Insert(std::move(l));
  }
  void LinkRole(const std::string& user, const std::string& role) {
    std::vector<entitys::UserRole> l(1);
    l[0].UserId = user;
    l[0].RoleId = role;
    Insert(std::move(l));
  }
  // The permission argument is text holding a JSON list, with an empty list as the default, so a
  // role made without it grants nothing by itself.
  void AddRole(const std::string& id, const std::string& name, const std::string& permission = "[]") {
    std::vector<entitys::Role> r(1);
    r[0].ID = id;
    r[0].Name = name;
    r[0].Permission = permission;
    r[0].Disabled = false;
    Insert(std::move(r));
  }
  // Logs in with the password; the reply and the token it carries.
  support::Reply Login(const std::string& name, std::string* token = nullptr) {
    json::Value body = json::Value::Object({{"username", json::Value(name)}, {"password", json::Value(kPassword)}});
    auto r = Do("POST", "/auth/login", "", json::MarshalValue(body).value_or(""));
    // The token in the reply already is the full header value and goes into Do unchanged, unlike
    // the root's, which gets its prefix in SetUp. A refused login leaves the string empty, and
    // later requests with it would go out without a token.
    if (token) *token = r.json()["token"].get_string().value_or("");
    return r;
  }
  // Reads the user's entry straight from the Redis hash, without asking the server, so looking at
  // it cannot cause a rebuild. A missing entry, unreadable text and a value that is no object all
  // give an empty map.
  json::Map Cached(const std::string& user) {
    auto v = Redis().HGet({}, project + ":loginInfo", user);
    if (v.Err()) return {};
    auto m = json::Parse(v.Val());
    return m && m->if_map() ? *m->if_map() : json::Map{};
  }

  // D: the department table (d2 below d1; d1 chooses T's rows t1, t2);
  // T: rows with a department field; open: without one.
  void Departments() {
    Define(R"({"id":"D","title":"部门","function":["dataAuth"],"schema":{"properties":{"name":{"type":"string"},
        "parent":{"type":"object","relateTo":"D"},"tableSetting":{"type":"array"},"tableDataSetting":{"type":"array"}}}})");
    Define(R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string"},
        "unit":{"type":"array","relateTo":"D"}}}})");
    Define(R"({"id":"open","title":"open","schema":{"properties":{"name":{"type":"string"}}}})");
    // The setting is JSON inside a JSON string, hence the doubled quoting. d2 has no setting of
    // its own, so it adds no rows to what a member of d1 may see.
    AddRows("D", {R"({"id":"d1","name":"top","tableDataSetting":"[{\"table\":{\"id\":\"T\",\"title\":\"T\"},\"selectRecord\":[{\"id\":\"t1\",\"name\":\"\"},{\"id\":\"t2\",\"name\":\"\"}]}]"})",
                  R"({"id":"d2","name":"below","parent":"d1"})"});
    // Each row stands for one case: t1 and t2 are chosen by d1's setting, t3 names a department
    // but is chosen by nobody, and t4 names no department. A member of d1 therefore sees t1, t2
    // and t4.
    AddRows("T", {R"({"id":"t1","unit":"[\"d1\"]"})", R"({"id":"t2","unit":"[\"d1\"]"})",
                  R"({"id":"t3","unit":"[\"d2\"]"})", R"({"id":"t4"})"});
    AddRows("open", {R"({"id":"o1"})", R"({"id":"o2"})"});
  }

  // A workbook import into table as the holder of token (a "Bearer ..." value).
  support::Reply Import(const std::string& table, const std::vector<std::vector<std::string>>& cells,
                        const std::string& replaceAll, const std::string& token) {
    std::string bytes = nb::tests::Workbook(cells, dir / "import.xlsx");
    const std::string b = "nbBoundary7";
    // The multipart body is put together by hand: the empty line ends the part's headers, and the
    // closing boundary carries two more dashes. The workbook is joined as a std::string, so zero
    // bytes inside it survive.
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"rows.xlsx\"\r\n" +
                       "Content-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
    // Goes to the base class's Do because that one takes extra headers; the boundary named in the
    // content type must be the same text that separates the body.
    return nb::tests::CoreHttpTest::Do("POST", "/t/" + table + "/d/import/excel/false/x?replaceAll=" + replaceAll,
                                       body, "",
                                       {"Authorization: " + token, "Content-Type: multipart/form-data; boundary=" + b});
  }

  std::string rootBearer;  // the root's "Bearer ..." header value
};

TEST_P(PermissionHttp, LoginCachesTheContextAndRowsFollowIt) {
  Departments();
  AddUser("u1");
  // The link has to exist before the login, which works out the departments and rows that are
  // cached for the user.
  LinkDept("u1", "D", "d1");
  std::string u1;
  auto login = Login("u1", &u1);
  ASSERT_EQ(login.status, 200) << login.body;
  json::Map cached = Cached("u1");
  EXPECT_EQ(Text(cached["isSuper"]), "false");
  EXPECT_EQ(Text(cached["isApp"]), "false");
  EXPECT_EQ(Text(cached["department"]), "[]");
  // Only d1 is linked; d2 is in the list because its parent is d1, so membership reaches down to
  // the departments below.
  EXPECT_EQ(Text(cached["departmentIDList"]), R"({"D":["d1","d2"]})");
  EXPECT_TRUE(cached.count("nodeInUser") && cached.count("warnFilter")) << Text(json::Value::Object(cached));

  auto me = Do("GET", "/auth/user", u1);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Text(me.json()["isAdmin"]), "false");
  EXPECT_FALSE(me.json().find("dashboard")) << "no home dashboard without its permission: " << me.body;

  // a table without department field is wholly visible; T shows the chosen
  // rows and those without department
  EXPECT_EQ(Ids(List("open", u1)), "o1,o2");
  auto t = List("T", u1, R"({"withCount":true})");
  ASSERT_EQ(t.status, 200) << t.body;
  // t3 stays hidden although its department d2 is among the user's departments: what counts is the
  // rows the departments' settings choose, not the department a row names.
  EXPECT_EQ(Ids(t), "t1,t2,t4");
  EXPECT_EQ(Ids(List("T", rootBearer)), "t1,t2,t3,t4") << "root is not narrowed";
  EXPECT_EQ(Do("GET", "/t/T/d/t3", u1).body, "{}") << "a row outside the scope reads as nothing";
  EXPECT_EQ(Do("GET", "/t/T/d/t1", u1).json()["id"].get_string().value_or(""), "t1");
  // the department table itself: his departments only
  EXPECT_EQ(Ids(List("D", u1)), "d1,d2");

  // no followed warning group: the row scope
  auto warn = Do("GET", "/t/warningfilter", u1);
  ASSERT_EQ(warn.status, 200) << warn.body;
  // The route's answer is compared with the cached scope itself, so this holds whatever rows the
  // departments choose.
  EXPECT_EQ(Text(warn.json()), Text(cached["nodeInUser"]));
  auto dept = Do("POST", "/t/dept", u1, R"({"table":"D","data":["d1"]})");
  ASSERT_EQ(dept.status, 200) << dept.body;
  // A scope of chosen rows reads as all false with the row ids in data; a whole table reads as all
  // true with null data, as the test of grants below expects.
  EXPECT_EQ(dept.body, R"([{"all":false,"data":["t1","t2"],"tableId":"T"}])");
  auto noData = Do("POST", "/t/dept", u1, R"({"table":"D"})");
  EXPECT_EQ(noData.status, 400);
  EXPECT_EQ(noData.message(), "未传入需要过滤的部门ID");

  // onlyNode: only what his own settings name
  AddUser("solo", [](entitys::User& u) {
    u.OnlyNode = true;
    u.TableSetting = R"([{"id":"T","title":"T"}])";
  });
  std::string solo;
  ASSERT_EQ(Login("solo", &solo).status, 200);
  // A table setting gives the whole table, so even t3 appears. The table without a department
  // field, open to u1 above, is closed here because this user's own settings do not name it.
  EXPECT_EQ(Ids(List("T", solo)), "t1,t2,t3,t4");
  EXPECT_EQ(Ids(List("open", solo)), "");
}

TEST_P(PermissionHttp, WarningGroupsNarrowTheRowScope) {
  Departments();
  std::vector<entitys::Setting> s(1);
  s[0].ID = "s1";
  // The group chooses t2 and t3 while the department chooses t1 and t2, so only t2 is in both. t3
  // shows that following a group cannot widen the scope.
  s[0].Warning = R"({"warningfilter":[{"id":"g","tableDataSetting":[{"table":{"id":"T","title":"T"},
                    "selectRecord":[{"id":"t2","name":""},{"id":"t3","name":""}]}]}]})";
  Insert(std::move(s));
  // The user follows the group by its id; the rows the group stands for are kept in the settings
  // row above.
  AddUser("u1", [](entitys::User& u) { u.WarningFilter = R"([{"id":"g"}])"; });
  LinkDept("u1", "D", "d1");
  std::string u1;
  ASSERT_EQ(Login("u1", &u1).status, 200);
  auto warn = Do("GET", "/t/warningfilter", u1);
  ASSERT_EQ(warn.status, 200) << warn.body;
  EXPECT_EQ(warn.body, R"([{"all":false,"data":["t2"],"tableId":"T"}])");
}

TEST_P(PermissionHttp, ViewEditAndAddSettingsOfATable) {
  AddUser("u1");
  AddUser("u2");
  AddUser("boss");
  // The role carries an empty permission list, so its holder is treated as an administrator
  // because of which role it is and not through any grant.
  AddRole("admins", "超级管理员");
  LinkRole("boss", "admins");
  Define(R"({"id":"P","title":"P","schema":{"properties":{"name":{"type":"string"},"creator":{"type":"object","relateTo":"User"}}},
      "permission":{"view":{"permissionLimit":["self","sameRole"]},"edit":{"permissionLimit":["self"]}}})");
  Define(R"({"id":"Q","title":"Q","schema":{"properties":{"name":{"type":"string"},"creator":{"type":"object","relateTo":"User"}}},
      "permission":{"view":{"permissionLimit":["self","public"]}}})");
  AddRows("P", {R"({"id":"p1","name":"a","creator":"u1"})", R"({"id":"p2","name":"b","creator":"u2"})"});
  // Both rows were made by u2, so u1 can see them only through the public entry of the view rule
  // and not through self.
  AddRows("Q", {R"({"id":"q1","creator":"u2"})", R"({"id":"q2","creator":"u2"})"});
  std::string u1, u2, boss;
  ASSERT_EQ(Login("u1", &u1).status, 200);
  ASSERT_EQ(Login("u2", &u2).status, 200);
  ASSERT_EQ(Login("boss", &boss).status, 200);

  auto mine = List("P", u1);
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(Ids(mine), "p1") << "u1 holds no role: sameRole finds nobody";
  EXPECT_EQ(Text(mine.json()[0]["editPermission"]), "true");
  // The definition has rules for view and edit but none for delete, and the creator is still told
  // that he may delete his row.
  EXPECT_EQ(Text(mine.json()[0]["deletePermission"]), "true");
  EXPECT_EQ(Ids(List("Q", u1)), "q1,q2") << "public anywhere shows all";
  EXPECT_EQ(Ids(List("P", boss)), "p1,p2") << "administrators are not narrowed";

  // writes outside the edit settings change nothing
  for (auto [method, path] : {std::pair{"PATCH", "/t/P/d/p2"}, std::pair{"PUT", "/t/P/d/p2"}}) {
    auto r = Do(method, path, u1, R"({"name":"x"})");
    EXPECT_EQ(r.status, 401) << method << " " << r.body;
    EXPECT_EQ(r.code(), 401) << method;
    EXPECT_EQ(r.message(), "无访问权限") << method;
  }
  // Read as root because u1 cannot see this row. It has to come before the permitted changes
  // below, which give p2 new names and would hide an earlier unwanted write.
  EXPECT_EQ(Do("GET", "/t/P/d/p2", rootBearer).json()["name"].get_string().value_or(""), "b");
  EXPECT_EQ(Do("PATCH", "/t/P/d/p1", u1, R"({"name":"mine"})").status, 200);
  EXPECT_EQ(Do("PATCH", "/t/P/d/p2", boss, R"({"name":"boss"})").status, 200);
  EXPECT_EQ(Do("PATCH", "/t/P/d/p2", rootBearer, R"({"name":"root"})").status, 200);

  // add: only the listed user
  Define(R"({"id":"A","title":"A","schema":{"properties":{"name":{"type":"string"}}},
      "permission":{"add":{"permissionLimit":["specificUser"],"users":["u2"]}}})");
  // A refused add answers differently from a refused edit: status 400 with its own code here,
  // against 401 for both above.
  auto refused = Do("POST", "/t/A/d", u1, R"({"name":"n"})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.code(), 120210003);
  EXPECT_EQ(refused.message(), "当前用户不能进行添加操作");
  auto added = Do("POST", "/t/A/d", u2, R"({"name":"n"})");
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_FALSE(added.json()["InsertedID"].get_string().value_or("").empty()) << added.body;
}

// A rule that admits nobody's rows admits none on a table without a creator
// field too: an empty list and count, never the store's unknown column.
TEST_P(PermissionHttp, ARuleAdmittingNoCreatorListsNothingOnATableWithoutCreators) {
  AddUser("u1");
  // The user holds no role and the rule lists none, so neither entry admits a creator. A filter on
  // creators would have to name a column that this table does not have.
  Define(R"({"id":"N","title":"N","schema":{"properties":{"name":{"type":"string"}}},
      "permission":{"view":{"permissionLimit":["sameRole","specificRole"]}}})");
  AddRows("N", {R"({"id":"n1","name":"a"})", R"({"id":"n2","name":"b"})"});
  std::string u1;
  ASSERT_EQ(Login("u1", &u1).status, 200);
  // The plain list, the count and the count with a filter are tried in turn. The filter matches
  // n1, so a rule lost along the way would show as one row and a count of 1.
  for (const std::string query : {"", R"({"withCount":true})", R"({"filter":{"name":"a"},"withCount":true})"}) {
    auto r = List("N", u1, query);
    ASSERT_EQ(r.status, 200) << query << " " << r.body;
    EXPECT_EQ(Ids(r), "") << query;
    if (!query.empty()) { EXPECT_EQ(r.header("count"), "0") << query; }
  }
  // Root still finds both rows, which shows that the empty answers above come from the rule and
  // not from missing data.
  EXPECT_EQ(Ids(List("N", rootBearer)), "n1,n2");
}

TEST_P(PermissionHttp, GrantsTakeEffectWithoutLoginAndValidityIsTestedOnEveryRead) {
  Define(R"({"id":"T2","title":"T2","schema":{"properties":{"name":{"type":"string"}}}})");
  AddUser("u1");
  std::string u1;
  ASSERT_EQ(Login("u1", &u1).status, 200);
  // Answers the ids of the definitions the user is shown, each followed by a semicolon, so that
  // "T2;" means exactly one table.
  auto tables = [&] {
    auto r = Do("GET", "/t/schema", u1);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string ids;
    json::Value body = r.json();
    if (const json::Array* a = body.if_list())
      for (const auto& t : *a) ids += t["id"].get_string().value_or("") + ";";
    return ids;
  };
  // T2 is already defined at this point; the empty answer shows that a table is not listed for a
  // user without a grant.
  EXPECT_EQ(tables(), "");
  auto role = Do("POST", "/role", rootBearer, R"({"id":"r2","name":"tables","permission":["ext_T2"]})");
  ASSERT_EQ(role.status, 200) << role.body;
  // The membership goes through the route and not through LinkRole, because the point is that the
  // server itself brings the cached context up to date. The token from the first login stays in
  // use throughout.
  auto members = Do("PATCH", "/role/r2", rootBearer, R"({"users":[{"id":"u1"}]})");
  ASSERT_EQ(members.status, 200) << members.body;
  EXPECT_EQ(tables(), "T2;") << "the role's grant reaches the cached context";
  // The grant is written as "ext_T2" in the role and appears in the context as the bare table id.
  EXPECT_EQ(Text(Cached("u1")["tableFilterPermission"]), R"(["T2"])");

  // so do his own data settings
  auto settings = Do("PATCH", "/user/u1", rootBearer, R"({"onlyNode":true,"tableSetting":[{"id":"T2","title":"T2"}]})");
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(Text(Cached("u1")["nodeInUser"]), R"([{"all":true,"data":null,"tableId":"T2"}])");

  // the validity runs out: a context cached earlier no longer serves, on
  // the current-user read as on the narrowed list, which tests it on the
  // row its administrator check read
  EXPECT_EQ(List("T2", u1).status, 200);
  std::vector<entitys::User> late(1);
  // One second in the past, turned into nanoseconds, so the validity has already run out at the
  // next request and the test need not wait.
  late[0].TimeoutTimeUse = json::Time::FromUnixNano((std::time(nullptr) - 1) * 1'000'000'000LL);
  // Written past the server so that the cached context stays as it was and only a look at the
  // user's row can notice the change. The column list matters: the record's other fields hold
  // defaults, which would otherwise overwrite the user's data.
  ASSERT_TRUE(Db().UpdateMany({}, project, "user", reldb::QueryOption{.Filter = {{"id", json::Value("u1")}}},
                                late[0].ToValueRow(), reldb::LayoutOf<entitys::User>(),
                                reldb::Columns::Only({"timeoutTimeUse"})));
  for (const char* path : {"/auth/user", "/t/T2/d"}) {
    auto stale = Do("GET", path, u1);
    EXPECT_EQ(stale.status, 423) << path << " " << stale.body;
    EXPECT_EQ(stale.code(), 120210029) << path;
  }
  auto again = Login("u1");
  EXPECT_EQ(again.status, 423) << again.body;
  EXPECT_EQ(again.code(), 120210029);
}

TEST_P(PermissionHttp, ALostContextIsRebuiltAsAtLoginNeverWider) {
  Departments();
  AddUser("u1");
  LinkDept("u1", "D", "d1");
  std::string u1;
  ASSERT_EQ(Login("u1", &u1).status, 200);
  const json::Map atLogin = Cached("u1");
  // Gathers the three lists and the warning scope into one string, so a single comparison notices
  // a change in any of them.
  auto answers = [&] {
    return "T=" + Ids(List("T", u1)) + " open=" + Ids(List("open", u1)) + " D=" + Ids(List("D", u1)) +
           " warn=" + Do("GET", "/t/warningfilter", u1).body;
  };
  const std::string before = answers();
  // Finding the text at position 0 pins the expected start. Without it, two equally wrong answers
  // before and after the loss would still compare as equal.
  ASSERT_EQ(before.find("T=t1,t2,t4 open=o1,o2 D=d1,d2 warn=[{"), 0u) << before;
  // The first round removes only this user's field from the hash, the second the whole hash.
  for (const char* how : {"deleted", "all entries gone"}) {
    if (std::string(how) == "deleted")
      ASSERT_FALSE(Redis().HDel({}, project + ":loginInfo", "u1").Err());
    else
      ASSERT_FALSE(Redis().Del({}, project + ":loginInfo").Err());
    // The requests have to come before the look into Redis, since they are what makes the server
    // build the context again.
    EXPECT_EQ(answers(), before) << how;
    json::Map again = Cached("u1");
    EXPECT_EQ(Text(again["nodeInUser"]), Text(atLogin.at("nodeInUser"))) << how;
    EXPECT_EQ(Text(again["departmentIDList"]), R"({"D":["d1","d2"]})") << how;
  }
  // a user who never logged in is computed the same way, then kept
  AddUser("u2");
  LinkDept("u2", "D", "d1");
  // The token is made directly, without a login, so the first request finds no context for u2. He
  // is linked to the same department as u1 and must end up with the same scope.
  EXPECT_EQ(Ids(List("T", "Bearer " + tokens.Of("u2", project))), "t1,t2,t4");
  EXPECT_EQ(Text(Cached("u2")["nodeInUser"]), Text(atLogin.at("nodeInUser")));
}

// Tables made after a user logged in: his cached context is made again at
// his next request after each definition write, so a new table is narrowed
// by what his settings give for it (here the whole table, edit rule "self"),
// and a table deleted and made again, or given another id, as it is now.
TEST_P(PermissionHttp, TablesDefinedAfterTheLoginAreNarrowedAsTheirRulesSay) {
  AddUser("u1");
  std::string u1;
  auto login = Login("u1", &u1);
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_FALSE(login.json().find("definitionStamp")) << "the cache's own member is not answered";
  // This request is served while T does not exist yet, so the context in use knows nothing of the
  // table defined next.
  ASSERT_EQ(Do("GET", "/auth/user", u1).status, 200);

  // The titles matter here: the import further down names its columns by them and not by the field
  // names.
  Define(R"({"id":"T","title":"T","schema":{"properties":{"id":{"type":"string","title":"记录"},
      "name":{"type":"string","title":"名称"},"creator":{"type":"object","relateTo":"User"}}},
      "permission":{"edit":{"permissionLimit":["self"]}}})");
  AddRows("T", {R"({"id":"k8","name":"root's","creator":"rootadmin"})",
                R"({"id":"k9","name":"root's","creator":"rootadmin"})", R"({"id":"m1","name":"his","creator":"u1"})"});
  EXPECT_EQ(Ids(List("T", u1)), "k8,k9,m1");
  auto own = Do("PATCH", "/t/T/d/m1", u1, R"({"name":"his own"})");
  EXPECT_EQ(own.status, 200) << own.body;
  auto roots = Do("PATCH", "/t/T/d/k8", u1, R"({"name":"x"})");
  EXPECT_EQ(roots.status, 401) << roots.body;
  EXPECT_EQ(roots.message(), "无访问权限");
  // a replace-all import deletes the rows he may edit and writes the sheet
  auto all = Import("T", {{"T"}, {"记录", "名称"}, {"n1", "new"}}, "true", u1);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(Text(all.json()["successCount"]), "1") << all.body;
  // m1 was the user's own and is replaced by n1. k8 and k9 belong to root, are not his to edit and
  // so outlive the import.
  EXPECT_EQ(Ids(List("T", rootBearer)), "k8,k9,n1");
  EXPECT_FALSE(Do("GET", "/auth/user", u1).json().find("definitionStamp"));

  // deleted and made again with a department field (the rows stored before
  // stay): only the rows without department are his, not the whole table
  // he saw before
  ASSERT_EQ(Do("DELETE", "/t/schema/T", rootBearer).status, 200);
  Define(R"({"id":"D","title":"部门","function":["dataAuth"],"schema":{"properties":{"name":{"type":"string"},
      "tableSetting":{"type":"array"},"tableDataSetting":{"type":"array"}}}})");
  Define(R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string"},
      "unit":{"type":"array","relateTo":"D"}}}})");
  AddRows("D", {R"({"id":"d1","name":"top"})"});
  AddRows("T", {R"({"id":"t1","unit":"[\"d1\"]"})", R"({"id":"t2"})"});
  EXPECT_EQ(Ids(List("T", rootBearer)), "k8,k9,n1,t1,t2");
  // t1 names department d1, to which this user does not belong, so it is hidden. The other four
  // rows have no department and stay visible.
  EXPECT_EQ(Ids(List("T", u1)), "k8,k9,n1,t2");
  // another id: the table under its new id
  auto renamed = Do("PATCH", "/t/schema/change/T", rootBearer, R"({"id":"T9"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // The same rows as under the old id, with t1 still hidden: the change of id neither loses rows
  // nor widens the scope.
  EXPECT_EQ(Ids(List("T9", u1)), "k8,k9,n1,t2");
}

// A scope of many rows: the narrowed list answers the rows his scope and
// view rule admit, in the sort's order, with their count, page and edit
// flags, as the rule says row by row.
TEST_P(PermissionHttp, AScopeOfManyRowsListsItsRowsWithCountPagesAndEditFlags) {
  Define(R"({"id":"D","title":"部门","function":["dataAuth"],"schema":{"properties":{"name":{"type":"string"},
      "tableSetting":{"type":"array"},"tableDataSetting":{"type":"array"}}}})");
  Define(R"({"id":"W","title":"W","schema":{"properties":{"flow":{"type":"number"},
      "unit":{"type":"array","relateTo":"D"},"creator":{"type":"object","relateTo":"User"}}},
      "permission":{"view":{"permissionLimit":["self","sameRole"]},"edit":{"permissionLimit":["self"]}}})");
  const char* creators[] = {"u1", "u2", "u3"};
  // Padding to three digits makes the text order of the ids equal to their number order; w119, the
  // last one, fits the buffer with room to spare.
  auto id = [](int i) {
    char b[8];
    std::snprintf(b, sizeof b, "w%03d", i);
    return std::string(b);
  };
  // d1 chooses the first 80 rows, named last to first
  std::string chosen;
  // Naming the rows backwards keeps the order of the setting different from any order the test
  // expects, so a list that merely followed the setting would be noticed.
  for (int i = 79; i >= 0; --i) chosen += (chosen.empty() ? "" : ",") + std::string(R"({"id":")") + id(i) + R"(","name":""})";
  AddRows("D", {R"({"id":"d1","name":"one","tableDataSetting":)" +
                    Text(json::Value(R"([{"table":{"id":"W","title":"W"},"selectRecord":[)" + chosen + "]}]")) + "}",
                R"({"id":"d2","name":"two"})"});
  std::vector<std::string> rows;
  // 37 and 120 share no factor, so the flows are the numbers 0 to 119, each exactly once. Without
  // ties the sorted order is fixed and can be compared row by row.
  for (int i = 0; i < 120; ++i)
    rows.push_back(R"({"id":")" + id(i) + R"(","flow":)" + std::to_string(i * 37 % 120) + R"(,"unit":"[\")" +
                   (i < 80 ? "d1" : "d2") + R"(\"]","creator":")" + creators[i % 3] + R"("})");
  AddRows("W", rows);
  for (const char* u : creators) AddUser(u);
  // The shared role lets sameRole admit rows made by u2 as well as the user's own; u3 holds no
  // role, so every third row drops out.
  AddRole("shared", "shared");
  LinkRole("u1", "shared");
  LinkRole("u2", "shared");
  LinkDept("u1", "D", "d1");
  std::string u1;
  ASSERT_EQ(Login("u1", &u1).status, 200);

  // what the rules admit: chosen rows made by u1 or u2, flow above 10, by flow downwards
  std::vector<std::pair<int, int>> admitted;  // flow, row
  // The expectation is worked out here from the rules alone. Row 0 has flow 0 and fails the
  // filter, row 1 has flow 37 and was made by u2, so it counts, and row 2 was made by u3 and does
  // not.
  for (int i = 0; i < 80; ++i)
    if (i % 3 != 2 && i * 37 % 120 > 10) admitted.emplace_back(i * 37 % 120, i);
  // Sorting through reverse iterators puts the largest flow first, matching the -1 in the query.
  std::sort(admitted.rbegin(), admitted.rend());
  auto r = List("W", u1, R"({"filter":{"flow":{"$gt":10}},"sort":{"flow":-1},"skip":5,"limit":20,"withCount":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The count covers all admitted rows and not just the page of 20. Of the 80 chosen rows 54 were
  // made by u1 or u2, and 6 of those have a flow of 10 or less, which leaves 48.
  EXPECT_EQ(r.header("count"), std::to_string(admitted.size()));
  std::string want, got, edits, wantEdits;
  // Skipping 5 and taking 20 gives positions 5 to 24. Rows whose number divides by 3 were made by
  // u1 himself and are the editable ones among them.
  for (std::size_t k = 5; k < 25; ++k) {
    want += id(admitted[k].second) + ";";
    wantEdits += admitted[k].second % 3 == 0 ? "t" : "f";
  }
  json::Value page = r.json();
  for (const auto& row : *page.if_list()) {
    got += row["id"].get_string().value_or("?") + ";";
    // A missing flag gives a null pointer and counts as not editable.
    const bool* may = row["editPermission"].if_bool();
    edits += may && *may ? "t" : "f";
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(edits, wantEdits) << "only his own rows are editable";
  auto all = List("W", rootBearer, R"({"filter":{"flow":{"$gt":10}},"withCount":true,"limit":1})");
  // Eleven of the 120 flows, 0 to 10, fail the filter, which leaves 109; the limit of 1 shortens
  // the page but not the count.
  EXPECT_EQ(all.header("count"), "109") << "root is not narrowed";
}

TEST_P(PermissionHttp, DepartmentMembershipChangesReachTheMembersAtOnce) {
  Define(R"({"id":"DI","title":"部门","function":["dataAuth"],"schema":{"properties":{"name":{"type":"string"},
      "tableSetting":{"type":"array"},"tableDataSetting":{"type":"array"},"users":{"type":"array"}}}})");
  Define(R"({"id":"TI","title":"TI","schema":{"properties":{"name":{"type":"string"},
      "unit":{"type":"array","relateTo":"DI"}}}})");
  // Builds a department's setting that chooses the given rows of TI. The stored rows need it
  // quoted once more as a string, which the next helper does, while the bulk change below sends it
  // as a plain array.
  auto chooses = [](const std::vector<std::string>& rows) {
    std::string records;
    for (const auto& r : rows) records += (records.empty() ? "" : ",") + std::string(R"({"id":")") + r + R"(","name":""})";
    return R"([{"table":{"id":"TI","title":"TI"},"selectRecord":[)" + records + "]}]";
  };
  auto text = [](const std::string& s) { return Text(json::Value(s)); };
  AddRows("DI", {R"({"id":"d1","name":"one","users":"[\"u1\"]","tableDataSetting":)" + text(chooses({"x1", "x2"})) + "}",
                 R"({"id":"d2","name":"two","users":"[\"u2\"]","tableDataSetting":)" + text(chooses({"x3"})) + "}"});
  AddRows("TI", {R"({"id":"x1","unit":"[\"d1\"]"})", R"({"id":"x2","unit":"[\"d1\"]"})",
                 R"({"id":"x3","unit":"[\"d2\"]"})"});
  AddUser("u1");
  AddUser("u2");
  // The membership is written twice, in the department's users field and as link rows, because
  // rows stored directly do not pass through the route that takes users.
  LinkDept("u1", "DI", "d1");
  LinkDept("u2", "DI", "d2");
  std::string u1, u2;
  ASSERT_EQ(Login("u1", &u1).status, 200);
  ASSERT_EQ(Login("u2", &u2).status, 200);
  ASSERT_EQ(Ids(List("TI", u1)), "x1,x2");
  ASSERT_EQ(Ids(List("TI", u2)), "x3");
  // Checks that writing is closed along with reading, so that a row which left the user's scope
  // cannot be changed by naming its id.
  auto refusedPatch = [&](const std::string& token, const std::string& row) {
    auto r = Do("PATCH", "/t/TI/d/" + row, token, R"({"name":"mine"})");
    EXPECT_EQ(r.status, 401) << row << ": " << r.body;
    EXPECT_EQ(r.code(), 401) << row;
  };
  auto root = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = Do(method, path, rootBearer, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
  };

  // leaving: the member's next request no longer sees the department's rows
  root("PATCH", "/t/DI/d/d1", R"({"users":[]})");
  EXPECT_EQ(Ids(List("TI", u1)), "");
  refusedPatch(u1, "x1");
  // joining again, then a bulk change of the department's settings
  root("PATCH", "/t/DI/d/d1", R"({"users":[{"id":"u1"}]})");
  EXPECT_EQ(Ids(List("TI", u1)), "x1,x2");
  // The query of the bulk routes is the bare filter itself, unlike the list route, where the
  // filter is one member of the query.
  root("PATCH", "/t/DI/d/many?query=" + Escape(R"({"id":"d1"})"), "{\"tableDataSetting\":" + chooses({"x2"}) + "}");
  EXPECT_EQ(Ids(List("TI", u1)), "x2");
  // deleted departments, one by one and in bulk
  root("DELETE", "/t/DI/d/d1");
  // x2 still names the deleted department, so it does not become one of the rows without
  // department that everybody may see.
  EXPECT_EQ(Ids(List("TI", u1)), "");
  refusedPatch(u1, "x2");
  root("DELETE", "/t/DI/d/many?query=" + Escape(R"({"id":"d2"})"));
  EXPECT_EQ(Ids(List("TI", u2)), "");
  refusedPatch(u2, "x3");
  // a deleted user's context goes with him (with his role links)
  AddRole("r0", "plain");
  LinkRole("u2", "r0");
  // The lists read above have put a context for u2 in place; without this check, finding none
  // after the deletion would prove nothing.
  ASSERT_FALSE(Cached("u2").empty());
  root("DELETE", "/user/u2");
  EXPECT_TRUE(Cached("u2").empty());
}

TEST_P(PermissionHttp, RowSubResourcesFollowTheRowsVisibility) {
  Define(R"({"id":"DT","title":"DT","function":["device"],"device":{"tags":[{"id":"a","name":"A"}],
      "commands":[{"name":"open"}]},"schema":{"properties":{"name":{"type":"string"}}}})");
  AddRows("DT", {R"({"id":"r1","name":"one"})", R"({"id":"r2","name":"two"})"});
  AddUser("u4", [](entitys::User& u) {
    // Only r2 is named in the user's own settings, so r1 exists but is invisible to him, which is
    // what the comparisons below build on.
    u.OnlyNode = true;
    u.TableDataSetting = R"([{"table":{"id":"DT","title":"DT"},"selectRecord":[{"id":"r2","name":""}]}])";
  });
  std::string u4;
  ASSERT_EQ(Login("u4", &u4).status, 200);
  ASSERT_EQ(Do("GET", "/t/DT/d/r1", u4).body, "{}");
  ASSERT_EQ(Ids(List("DT", u4)), "r2");

  // Takes the answer for an id that does not exist as the yardstick, so the test does not depend
  // on the exact form of that answer.
  auto unknown = Do("GET", "/t/DT/d/tag/nosuch", rootBearer);
  ASSERT_EQ(unknown.status, 200) << unknown.body;
  auto rootPoints = Do("GET", "/t/DT/d/tag/r1", rootBearer);
  ASSERT_EQ(rootPoints.status, 200) << rootPoints.body;
  // The points of r1 must differ from that yardstick; otherwise the next comparison would hold
  // even if the user could read them.
  EXPECT_NE(rootPoints.body, unknown.body) << "root reads the points";
  EXPECT_EQ(Do("GET", "/t/DT/d/tag/r1", u4).body, unknown.body) << "an invisible row is an unknown one";
  EXPECT_EQ(Do("GET", "/t/DT/d/tag/r2", u4).body, Do("GET", "/t/DT/d/tag/r2", rootBearer).body);

  auto many = Do("POST", "/t/DT/d/tags", u4, R"(["r1","r2"])");
  ASSERT_EQ(many.status, 200) << many.body;
  // In the bulk answer an invisible row keeps its key but has an empty list of points, while the
  // visible one gets the same points as for root.
  EXPECT_EQ(Text(many.json()["r1"]), "[]") << many.body;
  auto rootMany = Do("POST", "/t/DT/d/tags", rootBearer, R"(["r1","r2"])");
  EXPECT_EQ(Text(many.json()["r2"]), Text(rootMany.json()["r2"]));
  EXPECT_NE(Text(rootMany.json()["r1"]), "[]") << rootMany.body;

  EXPECT_EQ(Do("GET", "/t/DT/d/command/r1", u4).body, "[]");
  EXPECT_EQ(Do("GET", "/t/DT/d/command/r1", rootBearer).json()[0]["name"].get_string().value_or(""), "open");
  EXPECT_EQ(Do("GET", "/t/DT/d/command/r2", u4).body, Do("GET", "/t/DT/d/command/r2", rootBearer).body);
}

// Every test runs once per store. The name function puts the dialect into the test's name, where a
// plain index would otherwise stand, so a failure tells at once which store it concerns.
INSTANTIATE_TEST_SUITE_P(Dialects, PermissionHttp, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace
