// Dashboards through the running server on SQLite, PostgreSQL and MariaDB:
// names and the recycle bin, the per-dashboard rights on every road (a
// refused caller changes nothing), the creator's grants, partial and whole
// writes, the delete's cleanup of home bindings, copies and their logs.
// Users, roles and links are written straight into the store.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/entitys/dashboard.h"
#include "service/entitys/site.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"

namespace {

namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
namespace json = nb::json;
namespace support = nb::tests::support;

// The id that SetUp inserts for the root user; tests compare stored creators with it.
constexpr const char* kRoot = "rootadmin";

// Gives JSON text, so a string keeps its quotes: the value R1 comes out as "R1" with quotes here,
// but as plain R1 from Column.
std::string Text(const json::Value& v) { return json::MarshalValue(v).value_or("?"); }

// Each test drives the server through Do, prepares and inspects rows directly through Db(), and
// follows change announcements through logs. Rows written directly produce no announcement by way
// of a route, so what arrives in logs stems from the requests.
class DashboardHttp : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  void SetUp() override {
    Start("dsh");
    // A failed ASSERT inside Start returns only from Start, so without this check SetUp would go
    // on with a server that is not up.
    if (HasFatalFailure()) return;
    // None of these users gets a role here; a test that needs rights or restrictions adds them
    // with AddRole.
    for (const char* id : {kRoot, "u1", "u2"}) AddUser(id);
    // The scheme is prefixed once, so these strings go into the Authorization header as they are.
    root = "Bearer " + rootToken;
    u1 = "Bearer " + Token("u1");
    u2 = "Bearer " + Token("u2");
  }
  void BeforeStart() override {
    ASSERT_TRUE(Db().CreateDB(project));
    ClearRedis();
  }
  void AfterStop() override { ClearRedis(); }
  // Cached logins, users and roles live under keys named after the project and would otherwise
  // carry over between runs. The result is dropped because deleting absent keys is normal.
  void ClearRedis() {
    (void)Redis().Del({}, project + ":loginInfo", project + ":user", project + ":role");
  }
  // Hides the base class's Do, which takes another parameter list. Calls that need extra headers
  // therefore name the base class explicitly.
  support::Reply Do(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = "") {
    std::vector<std::string> headers;
    // An empty token sends no Authorization header at all, which is how the tests act as an
    // anonymous caller.
    if (!token.empty()) headers.push_back("Authorization: " + token);
    return nb::tests::CoreHttpTest::Do(method, path, body, "", std::move(headers));
  }
  template <class R>
  void Insert(std::vector<R> records) {
    // The ASSERT below ends only this helper; the test that called it runs on with the failure
    // recorded.
    auto r = reldb::InsertAs(Db(), {}, project, records);
    ASSERT_TRUE(r) << r.error().Error();
  }
  // home is the JSON text of the home dashboard, such as {"did":"dsh1"}; when empty, the member is
  // left unset.
  void AddUser(const std::string& id, const std::string& home = "") {
    std::vector<entitys::User> u(1);
    u[0].ID = id;
    u[0].Name = "name-" + id;
    u[0].Password = "$argon2id$not-a-real-hash";
    if (!home.empty()) u[0].Dashboard = home;
    Insert(std::move(u));
  }
  // permission is the JSON text of an array of permission names. Without a member the role belongs
  // to nobody, which suffices for tests that only look at its home binding.
  void AddRole(const std::string& id, const std::string& permission, const std::string& member = "",
               const std::string& home = "") {
    std::vector<entitys::Role> r(1);
    r[0].ID = id;
    r[0].Name = "role-" + id;
    r[0].Permission = permission;
    r[0].Disabled = false;
    if (!home.empty()) r[0].Dashboard = home;
    Insert(std::move(r));
    if (member.empty()) return;
    // The link is a row of its own, written after the role it points to.
    std::vector<entitys::UserRole> l(1);
    l[0].UserId = member;
    l[0].RoleId = id;
    Insert(std::move(l));
  }
  // A dashboard as the root user makes it; its id.
  std::string Make(const std::string& body) {
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. A refused
    // create gives "" and a recorded failure.
    auto r = Do("POST", "/dashboard", root, body);
    EXPECT_EQ(r.status, 200) << body << " " << r.body;
    return r.json()["InsertedID"].get_string().value_or("");
  }
  // The stored row's column as text ("<none>" without the row).
  std::string Column(const std::string& table, const std::string& id, const std::string& column) {
    reldb::Rows rows;
    // GetField writes the column name in the form the dialect needs, while the id is bound as a
    // parameter.
    EXPECT_TRUE(Db().FindWhere({}, project, table, rows, Db().GetField("id") + " = ?", {json::Value(id)}));
    if (rows.empty()) return "<none>";
    const json::Value& v = rows[0][column];
    return v.is_null() ? "<null>" : json::ToDisplayString(v);
  }
  // Returns -1 when the query fails, which no expected count can equal by accident.
  std::int64_t Count(const std::string& table, const std::string& column, const std::string& value) {
    auto n = Db().CountWhere({}, project, table, Db().GetField(column) + " = ?", {json::Value(value)});
    EXPECT_TRUE(n) << n.error().Error();
    return n ? *n : -1;
  }
  // The announcements of the logs so far, decoded.
  std::vector<json::Value> Announced() {
    // Payloads that are not JSON are skipped, so positions here need not match those in
    // logs.Got().
    std::vector<json::Value> out;
    for (const auto& m : logs.Got())
      if (auto v = json::Parse(m.payload)) out.push_back(*v);
    return out;
  }
  // The first announcement of the type about the dashboard, waited for.
  json::Value LogOf(const std::string& type, const std::string& dashboard) {
    // Announcements arrive apart from the HTTP reply, hence the polling. If none matches in time,
    // a default Value is returned and the caller's own expectations fail.
    json::Value found;
    nb::tests::Eventually([&] {
      // The dashboard's id is taken from data.id, and from dashboard.id only where data has no
      // string id. The oldest match wins.
      for (auto& ev : Announced())
        if (ev["type"].get_string().value_or("") == type &&
            ev["data"]["id"].get_string().value_or(ev["dashboard"]["id"].get_string().value_or("")) == dashboard) {
          found = ev;
          return true;
        }
      return false;
    });
    return found;
  }
  // The login context is one field per user in the hash <project>:loginInfo. A missing field or
  // unreadable JSON gives a default Value.
  json::Value Cached(const std::string& user) {
    auto v = Redis().HGet({}, project + ":loginInfo", user);
    if (v.Err()) return {};
    auto m = json::Parse(v.Val());
    return m ? *m : json::Value();
  }

  // Complete Authorization values, scheme included.
  std::string root, u1, u2;
};

// Follows one create from the reply to the stored row, the focus row, the stored log and its
// announcement, then tries the same name in other scopes.
TEST_P(DashboardHttp, CreateNamesItsScopeAndLogsTheAddition) {
  auto first = Do("POST", "/dashboard", u1, R"({"name":"D1"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string d1 = first.json()["InsertedID"].get_string().value_or("");
  // An id made by the server is 24 lower-case hex digits; bodies that carry an "id" keep their
  // own, as later tests rely on.
  EXPECT_TRUE(std::regex_match(d1, std::regex("[0-9a-f]{24}"))) << d1;
  EXPECT_EQ(Column("dashboard", d1, "user"), "u1") << "the creator is the caller";
  // The request did not send isDelete, yet it reads back as false.
  EXPECT_EQ(Text(Do("GET", "/dashboard/" + d1, u1).json()["isDelete"]), "false");
  EXPECT_EQ(Count("dashboard_focus", "dashboardId", d1), 1) << "the creator's focus row";

  // The announcement may come after the reply, so reading the log list without waiting would race
  // with it.
  ASSERT_TRUE(logs.WaitFor(1)) << "no announcement";
  auto ev = Announced().back();
  EXPECT_EQ(ev["logHandleType"].get_string().value_or(""), "dashboard") << Text(ev);
  EXPECT_EQ(ev["logHandleAction"].get_string().value_or(""), "add");
  // The type is matched as this exact Chinese text ("new dashboard"); LogOf searches by the same
  // strings.
  EXPECT_EQ(ev["type"].get_string().value_or(""), "新增画面");
  EXPECT_EQ(ev["needPermission"].get_string().value_or(""), "dashboard.view");
  const std::string logId = ev["id"].get_string().value_or("");
  // The announced id is the key of the stored log row, so both can be checked as one record.
  EXPECT_EQ(Column("log", logId, "dashboard"), d1) << "the stored log names the dashboard";
  EXPECT_EQ(Column("log", logId, "user"), "u1");
  EXPECT_EQ(ev["dataTmpName"].get_string().value_or(""), "D1");
  EXPECT_EQ(logs.Got().back().topic, "logHandle/" + project + "/" + ev["id"].get_string().value_or("?"))
      << "the topic names the log";

  // code 0 marks an accepted case, for which the body's code is not compared.
  struct Case {
    const char* body;
    long status;
    std::int64_t code;
  };
  // Runs after D1 exists outside any catalog or site. A blank name and a second D1 in that scope
  // are refused; the same name with catalog c2 or site s2 is another scope and passes.
  const Case cases[] = {
      {R"({"name":"   "})", 400, 120010002},
      {R"({"name":"D1"})", 400, 120010003},
      {R"({"name":"D1","catalog":{"id":"c2"}})", 200, 0},
      {R"({"name":"D1","site":{"id":"s2"}})", 200, 0},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/dashboard", u1, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.code) {
      EXPECT_EQ(r.code(), c.code) << c.body;
      // A refusal carries a "name" member, telling the client which field was wrong.
      EXPECT_TRUE(r.json()["name"].is_string()) << "the field is named: " << r.body;
    }
  }
  // The first D1 plus the two accepted cases make 3.
  EXPECT_EQ(Count("dashboard", "name", "D1"), 3) << "refused names wrote nothing";
  EXPECT_EQ(Do("POST", "/dashboard", "", R"({"name":"E"})").status, 401);
}

// Checks that creating a dashboard extends the creator's roles that hold default markers, and also
// his cached login context.
TEST_P(DashboardHttp, TheCreatorsDefaultGrantsReachHisRolesAndContext) {
  // The default markers are matched with exactly this spelling, "deafult"; a changed spelling
  // would be a different permission. R asks for view and delete on new dashboards, but not edit.
  AddRole("R", R"(["dashboard_detailFilter","dashboard_deafultview","dashboard_deafultdelete"])", "u1");
  AddRole("plain", R"(["dashboard_detailFilter"])", "u1");
  std::string a, b;
  // Two creates at once extend the same role. If one wrote back a list read before the other's
  // change, one id would be missing from it.
  std::thread other([&] { a = Do("POST", "/dashboard", u1, R"({"name":"A"})").json()["InsertedID"].get_string().value_or(""); });
  b = Do("POST", "/dashboard", u1, R"({"name":"B"})").json()["InsertedID"].get_string().value_or("");
  // Joined before any ASSERT, because an early return would destroy a joinable thread and
  // terminate the process. It also makes reading a well ordered.
  other.join();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  const std::string held = Column("role", "R", "permission");
  for (const auto& id : {a, b}) {
    // The quotes make this a match of the whole entry, for example "dashboard_<id>.view".
    EXPECT_NE(held.find("\"dashboard_" + id + ".view\""), std::string::npos) << held;
    EXPECT_NE(held.find("\"dashboard_" + id + ".delete\""), std::string::npos) << held;
    // Searched without quotes, so an edit entry in a longer form would be found too.
    EXPECT_EQ(held.find("dashboard_" + id + ".edit"), std::string::npos) << "no default edit grant: " << held;
  }
  EXPECT_EQ(Column("role", "plain", "permission"), R"(["dashboard_detailFilter"])") << "a role without defaults";
  // Had only the role row been updated, requests served from the cached context would not see the
  // new grants.
  const std::string view = Text(Cached("u1")["dashboardFilterViewPermission"]);
  EXPECT_NE(view.find(a), std::string::npos) << view;
  EXPECT_NE(view.find(b), std::string::npos) << view;

  // the creator now sees both: his non-empty view list holds them
  EXPECT_EQ(Do("GET", "/dashboard/" + a, u1).json()["name"].get_string().value_or(""), "A");
  // the root user and callers without per-dashboard checking grant nothing
  AddRole("R2", R"(["dashboard_deafultview"])", "u2");
  Make(R"({"name":"byRoot"})");
  // R2 has a default marker but no dashboard_detailFilter, so u2 is not checked per dashboard and
  // his role needs no extension.
  ASSERT_EQ(Do("POST", "/dashboard", u2, R"({"name":"byU2"})").status, 200);
  EXPECT_EQ(Column("role", "R2", "permission"), R"(["dashboard_deafultview"])");
}

// Tries every write road on a dashboard outside the caller's lists, then compares rows, focus
// marks and log count with the state before.
TEST_P(DashboardHttp, ARefusedCallerChangesNothingOnAnyRoad) {
  // dashboard_detailFilter turns on the check per dashboard; the lists name X alone, so D1 is out
  // of reach for u2.
  AddRole("lists", R"(["dashboard_detailFilter","dashboard_X.view","dashboard_X.edit","dashboard_X.delete"])", "u2");
  const std::string d1 = Make(R"({"name":"D1","remark":"kept"})");
  Make(R"({"id":"X","name":"X"})");

  auto get = Do("GET", "/dashboard/" + d1, u2);
  // A refused read is no error: it answers 200 with an empty object, the same as for an id that
  // does not exist.
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "{}");
  EXPECT_EQ(Do("GET", "/dashboard/X", u2).json()["name"].get_string().value_or(""), "X") << "in his lists";
  // a user's "Request-Token: none" is no service call
  auto none = nb::tests::CoreHttpTest::Do("GET", "/dashboard/" + d1, "", "",
                                          {"Authorization: " + u2, "Request-Type: service", "Request-Token: none"});
  EXPECT_EQ(none.body, "{}");

  // message is looked for inside the raw reply body, while code is compared with the body's "code"
  // member.
  struct Road {
    const char* method;
    std::string path;
    const char* body;
    std::int64_t code;
    const char* message;
  };
  const Road roads[] = {
      {"PATCH", "/dashboard/" + d1, R"({"remark":"changed"})", 120050026, "当前用户没有该画面的修改权限"},
      {"PUT", "/dashboard/" + d1, R"({"name":"D1","remark":"changed"})", 120050026, "当前用户没有该画面的修改权限"},
      {"DELETE", "/dashboard/" + d1, "", 400, "用户没有删除该画面的权限"},
      {"POST", "/dashboard/" + d1, R"({"name":"copied"})", 400, "用户没有查看该画面的权限"},
  };
  // the creates announce after their commits: count from when both arrived
  LogOf("新增画面", d1);
  LogOf("新增画面", "X");
  // The baseline for the comparison below. A create announced late would otherwise be counted as
  // the log of a refused write.
  const std::size_t logged = logs.Got().size();
  for (const auto& r : roads) {
    auto got = Do(r.method, r.path, u2, r.body);
    // The HTTP status is 400 on all four roads, while the code in the body differs: 120050026 for
    // the two edits, 400 for delete and copy.
    EXPECT_EQ(got.status, 400) << r.method << " " << got.body;
    EXPECT_EQ(got.code(), r.code) << r.method << " " << got.body;
    EXPECT_NE(got.body.find(r.message), std::string::npos) << r.method << " " << got.body;
  }
  EXPECT_EQ(Column("dashboard", d1, "remark"), "kept");
  EXPECT_EQ(Count("dashboard", "name", "copied"), 0);
  // This is the focus row made for the root user as creator; a delete that ran halfway could have
  // removed it.
  EXPECT_EQ(Count("dashboard_focus", "dashboardId", d1), 1) << "the delete removed nothing";
  EXPECT_EQ(logs.Got().size(), logged) << "a refused write was logged";

  // X is in each of his lists; the root user passes everywhere
  EXPECT_EQ(Do("PATCH", "/dashboard/X", u2, R"({"remark":"u2"})").status, 200);
  EXPECT_EQ(Do("PATCH", "/dashboard/" + d1, root, R"({"remark":"root"})").status, 200);
  EXPECT_EQ(Column("dashboard", d1, "remark"), "root");
  // The same body was refused for u2 above, so the refusal came from the caller's rights and not
  // from the request.
  EXPECT_EQ(Do("POST", "/dashboard/" + d1, root, R"({"name":"copied"})").status, 200);
  EXPECT_EQ(Do("DELETE", "/dashboard/" + d1, root).status, 200);
  EXPECT_EQ(Column("dashboard", d1, "id"), "<none>");
}

// Contrasts PATCH, which leaves unsent members alone, with PUT, which clears them except for the
// name and creation time.
TEST_P(DashboardHttp, PartialAndWholeWrites) {
  const std::string d = Make(R"({"name":"P","remark":"r","catalog":{"id":"c1"},"settings":{"a":1,"b":2}})");
  // Kept to show that neither PATCH nor PUT moves the creation time.
  const std::string created = Column("dashboard", d, "createTime");
  // An explicit null clears the column, whereas the catalog, which is not sent, stays.
  ASSERT_EQ(Do("PATCH", "/dashboard/" + d, root, R"({"remark":null})").status, 200);
  EXPECT_EQ(Column("dashboard", d, "remark"), "<null>");
  EXPECT_EQ(Column("dashboard", d, "catalog"), "c1") << "PATCH without catalog keeps it";
  // The stored object was {"a":1,"b":2}. The dotted key is not merged into it: the result is
  // {"x":1}, and a and b are gone.
  auto dotted = Do("PATCH", "/dashboard/" + d, root, R"({"settings.x":1})");
  ASSERT_EQ(dotted.status, 200) << dotted.body;
  EXPECT_EQ(Column("dashboard", d, "settings"), R"({"x":1})") << "a dotted key replaces the object";
  EXPECT_EQ(Column("dashboard", d, "createTime"), created);

  ASSERT_EQ(Do("PUT", "/dashboard/" + d, root, R"({"remark":"whole"})").status, 200);
  // Either an empty text or null counts as no catalog.
  EXPECT_TRUE(Column("dashboard", d, "catalog") == "" || Column("dashboard", d, "catalog") == "<null>")
      << "PUT without catalog removes it";
  EXPECT_EQ(Column("dashboard", d, "name"), "P") << "an empty name keeps the stored one";
  EXPECT_EQ(Column("dashboard", d, "createTime"), created);

  // PATCH on an unknown id is refused and creates no row; PUT on an unknown id inserts one under
  // the id from the path.
  auto unknown = Do("PATCH", "/dashboard/nosuch", root, R"({"name":"Z"})");
  EXPECT_EQ(unknown.code(), 100030002) << unknown.body;
  EXPECT_EQ(Column("dashboard", "nosuch", "id"), "<none>");
  auto put = Do("PUT", "/dashboard/restored", root, R"({"name":"R"})");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Column("dashboard", "restored", "name"), "R") << "PUT inserts";

  // an edit of a row-bound dashboard logs the state before, narrowed in
  // the announcement to the members the change carries
  const std::string bound = Make(R"({"name":"A","remark":"r","tableData":{"id":"r1"}})");
  ASSERT_EQ(Do("PATCH", "/dashboard/" + bound, root, R"({"name":"B"})").status, 200);
  auto edit = LogOf("编辑画面", bound);
  EXPECT_EQ(edit["logHandleAction"].get_string().value_or(""), "edit") << Text(edit);
  // dataTmpName carries the name after the edit, while oldData below carries the one before it.
  EXPECT_EQ(edit["dataTmpName"].get_string().value_or(""), "B");
  EXPECT_EQ(edit["oldData"]["name"].get_string().value_or(""), "A") << Text(edit);
  // The change sent only name, so the announced oldData leaves remark out although the dashboard
  // had one.
  EXPECT_FALSE(edit["oldData"].find("remark")) << "not a member of the change: " << Text(edit);
  const std::string editLog = edit["id"].get_string().value_or("");
  EXPECT_EQ(Column("log", editLog, "tableData"), "r1");
  // The oldData column holds JSON as text and has to be parsed before its members can be read.
  auto storedOld = json::Parse(Column("log", editLog, "oldData"));
  ASSERT_TRUE(storedOld);
  EXPECT_EQ((*storedOld)["remark"].get_string().value_or(""), "r") << "the stored log keeps the whole state";

  // the recycle bin keeps names apart and renames what would collide there
  const std::string binned = Make(R"({"name":"Plan"})");
  // Moving into the bin is an ordinary PATCH of isDelete; the row and its name stay.
  ASSERT_EQ(Do("PATCH", "/dashboard/" + binned, root, R"({"isDelete":true})").status, 200);
  EXPECT_EQ(Column("dashboard", binned, "name"), "Plan");
  // Allowed because the first Plan is in the bin and no longer holds the live name.
  const std::string second = Make(R"({"name":"Plan"})");
  ASSERT_EQ(Do("PATCH", "/dashboard/" + second, root, R"({"isDelete":true})").status, 200);
  // The bin already has a Plan, so the second one is renamed on its way in instead of being
  // refused.
  EXPECT_EQ(Column("dashboard", second, "name"), "Plan_1");
  Make(R"({"name":"Plan"})");
  // The third Plan now holds the live name. Coming out of the bin is refused in that case, not
  // solved by renaming.
  auto back = Do("PATCH", "/dashboard/" + binned, root, R"({"isDelete":false})");
  EXPECT_EQ(back.code(), 120010003) << "the live name is taken: " << back.body;
}

// A dashboard keeps its own name in its own catalog: a dashboard outside
// any catalog and one of the same name inside catalog C are both admitted,
// and each can then be changed, replaced and moved through the bin; a name
// taken in the same scope is refused on every road, one taken in another
// scope is not.
TEST_P(DashboardHttp, ADashboardKeepsItsOwnNameInItsCatalog) {
  // a and f lie outside any catalog, b and e in catalog C; a and b share the name D1 across the
  // two scopes.
  const std::string a = Make(R"({"name":"D1"})");
  const std::string b = Make(R"({"name":"D1","catalog":{"id":"C"}})");
  const std::string e = Make(R"({"name":"E","catalog":{"id":"C"}})");
  const std::string f = Make(R"({"name":"F"})");
  // An empty id would turn the paths below into the collection's own route and test something
  // else.
  ASSERT_FALSE(a.empty() || b.empty() || e.empty() || f.empty());
  struct Case {
    const char* what;
    const char* method;
    std::string id;
    const char* body;
    std::int64_t code;  // 0: accepted
    const char* name;   // the stored name after it
  };
  // The order matters, since each case starts from the state the earlier ones left. f takes the
  // name E outside any catalog while e holds E in C; later e cannot leave C without changing its
  // name, because f now holds E there. a and b can both enter the bin as D1, because their
  // catalogs differ.
  const Case cases[] = {
      {"PATCH without a name", "PATCH", a, R"({"remark":"root"})", 0, "D1"},
      {"PUT without a name", "PUT", a, R"({"remark":"root"})", 0, "D1"},
      {"PATCH with its own name", "PATCH", a, R"({"name":"D1"})", 0, "D1"},
      {"PATCH in the catalog without a name", "PATCH", b, R"({"remark":"x"})", 0, "D1"},
      {"PUT in the catalog with its own name", "PUT", b, R"({"name":"D1","catalog":{"id":"C"}})", 0, "D1"},
      {"PATCH to a name taken outside any catalog", "PATCH", f, R"({"name":"D1"})", 120010003, "F"},
      {"PATCH to a name taken in the same catalog", "PATCH", e, R"({"name":"D1"})", 120010003, "E"},
      {"PUT to a name taken in the same catalog", "PUT", e, R"({"name":"D1","catalog":{"id":"C"}})", 120010003,
       "E"},
      {"PATCH to a name taken only in another catalog", "PATCH", f, R"({"name":"E"})", 0, "E"},
      {"PUT keeping its name in its catalog", "PUT", e, R"({"name":"E","catalog":{"id":"C"}})", 0, "E"},
      {"PUT out of the catalog onto a taken name", "PUT", e, R"({"name":"E"})", 120010003, "E"},
      {"into the bin", "PATCH", a, R"({"isDelete":true})", 0, "D1"},
      {"into the bin in the catalog", "PATCH", b, R"({"isDelete":true})", 0, "D1"},
      {"out of the bin", "PATCH", a, R"({"isDelete":false})", 0, "D1"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, "/dashboard/" + c.id, root, c.body);
    if (c.code == 0) {
      EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 400) << c.what;
      EXPECT_EQ(r.code(), c.code) << c.what << ": " << r.body;
    }
    // Checked after refusals too, where it shows that the stored name did not change.
    EXPECT_EQ(Column("dashboard", c.id, "name"), c.name) << c.what;
  }
  EXPECT_EQ(Column("dashboard", a, "remark"), "root");
  EXPECT_EQ(Column("dashboard", b, "catalog"), "C");
  // The last refused PUT sent no catalog, so a write that had gone through would have cleared this
  // column.
  EXPECT_EQ(Column("dashboard", e, "catalog"), "C") << "a refused PUT changed nothing";
  EXPECT_EQ(Text(Do("GET", "/dashboard/" + a, root).json()["isDelete"]), "false");
  // Only a was taken out of the bin again; b stays in it.
  EXPECT_EQ(Text(Do("GET", "/dashboard/" + b, root).json()["isDelete"]), "true");
}

// A partial write takes the members sent, false, 0 and "" included, on
// every display resource; what it did not send stays.
TEST_P(DashboardHttp, PatchWritesTheEmptyValuesItSends) {
  // want is JSON text as GET returns it, and a member missing from the reply counts as null. kept
  // is compared with the column's display text.
  struct Case {
    const char* group;
    const char* create;
    const char* patch;
    const char* member;  // read back through GET ("" for a column read)
    const char* want;
    const char* column;  // a stored column that must stay as created
    const char* kept;
  };
  // An emptied text disappears from the reply and so reads as null, while false is returned as
  // false. resourceType is the exception: an empty name is accepted with 200 but leaves R1 in
  // place.
  const Case cases[] = {
      {"site", R"({"id":"x1","name":"X1","isDefault":true,"terminal":"web"})", R"({"isDefault":false})",
       "isDefault", "false", "terminal", "web"},
      {"site", R"({"id":"x2","name":"X2","terminal":"web","terminalType":"t"})", R"({"terminal":""})", "terminal",
       "null", "terminalType", "t"},
      {"style", R"({"id":"y1","name":"Y1","isDark":true,"config":{"a":1}})", R"({"isDark":false})", "isDark",
       "false", "name", "Y1"},
      {"theme", R"({"id":"t1","name":"T1","themeType":"dark","config":{"a":1}})", R"({"themeType":""})",
       "themeType", "null", "config", R"({"a":1})"},
      {"scriptSetting", R"({"id":"s1","name":"S1","content":"x","description":"d"})", R"({"description":""})",
       "description", "null", "content", "x"},
      {"resourceType", R"({"id":"r1","name":"R1"})", R"({"name":""})", "name", R"("R1")", "name", "R1"},
      {"dashboard", R"({"id":"b1","name":"B1","notShowCode":true,"autosave":true,"remark":"r"})",
       R"({"notShowCode":false,"remark":""})", "notShowCode", "false", "autosave", "1"},
  };
  for (const auto& c : cases) {
    const std::string base = std::string("/") + c.group;
    auto made = Do("POST", base, root, c.create);
    ASSERT_EQ(made.status, 200) << c.group << " " << made.body;
    const std::string id = made.json()["InsertedID"].get_string().value_or("");
    auto r = Do("PATCH", base + "/" + id, root, c.patch);
    ASSERT_EQ(r.status, 200) << c.group << " " << c.patch << " " << r.body;
    // Held in a named value because find returns a pointer into it.
    auto got = Do("GET", base + "/" + id, root).json();
    const json::Value* m = got.find(c.member);
    EXPECT_EQ(m ? Text(*m) : "null", c.want) << c.group << " " << c.patch << ": " << Text(got);
    // The route's group name is the table name except for these two. The std::string wrappers make
    // this a comparison of text and not of pointers.
    std::string kept = Column(c.group == std::string("scriptSetting")  ? "script_setting"
                              : c.group == std::string("resourceType") ? "resource_type"
                                                                       : c.group,
                              id, c.column);
    if (kept == "true") kept = "1";  // stores with a boolean type
    EXPECT_EQ(kept, c.kept) << c.group << " " << c.patch;
  }
  // A case reads back one member only, so the emptied remark of the dashboard case is checked
  // here.
  EXPECT_TRUE(Column("dashboard", "b1", "remark") == "" || Column("dashboard", "b1", "remark") == "<null>")
      << Column("dashboard", "b1", "remark");
}

// Deleting a dashboard must reset homes in roles, users and the rows of custom tables, and leave
// those of a dashboard with a similar id alone.
TEST_P(DashboardHttp, DeleteBlanksTheHomesNamingExactlyIt) {
  // The definition gives table T a dashboard column, so its rows can have a home as well.
  auto def = Do("POST", "/t/schema", root,
                R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string"},"dashboard":{"type":"object"}}}})");
  ASSERT_EQ(def.status, 200) << def.body;
  // dsh1 is a prefix of dsh1x, so a cleanup matching by part of the text would wrongly hit the
  // second home too.
  const std::string home = R"({"did":"dsh1"})";
  const std::string other = R"({"did":"dsh1x"})";
  // tableData binds the dashboard to row1; the delete's log has to carry that row further down.
  Make(R"({"id":"dsh1","name":"D1","table":{"id":"T"},"tableData":{"id":"row1"}})");
  Make(R"({"id":"dsh1x","name":"D1x"})");
  AddRole("r", "[]", "", home);
  AddRole("rx", "[]", "", other);
  AddUser("u", home);
  reldb::Rows rows{json::Map{{"id", json::Value("row1")}, {"dashboard", json::Value(home)}},
                   json::Map{{"id", json::Value("row2")}, {"dashboard", json::Value(other)}}};
  // Rows of a defined table have no entity type here, so they are inserted as plain maps.
  ASSERT_TRUE(Db().Insert({}, project, "T", rows, {}));
  std::vector<entitys::TableDashboard> link(1);
  link[0].TableId = "T";
  link[0].DashboardId = "dsh1";
  Insert(std::move(link));

  // u1 has no role with dashboard_detailFilter, so no list of deletable dashboards applies to him
  // and the delete is allowed.
  auto del = Do("DELETE", "/dashboard/dsh1", u1);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(Column("dashboard", "dsh1", "id"), "<none>");
  // The home is reset to an empty did, not set to null, in all three kinds of table.
  for (const auto& [table, id] : std::vector<std::pair<std::string, std::string>>{{"role", "r"}, {"user", "u"}, {"T", "row1"}})
    EXPECT_EQ(Column(table, id, "dashboard"), R"({"did":""})") << table;
  for (const auto& [table, id] : std::vector<std::pair<std::string, std::string>>{{"role", "rx"}, {"T", "row2"}})
    EXPECT_EQ(Column(table, id, "dashboard"), other) << table << ": another dashboard's home";
  EXPECT_EQ(Count("table_dashboard", "dashboardId", "dsh1"), 0);
  EXPECT_EQ(Count("dashboard_focus", "dashboardId", "dsh1"), 0);
  // The row is already gone at this point, so the log is found through the id that the
  // announcement carries.
  auto ev = LogOf("删除画面", "dsh1");
  EXPECT_EQ(ev["type"].get_string().value_or(""), "删除画面");
  EXPECT_EQ(ev["logHandleAction"].get_string().value_or(""), "delete");
  const std::string logId = ev["id"].get_string().value_or("");
  EXPECT_EQ(Column("log", logId, "tableData"), "row1") << "the row-bound writer: " << Text(ev);
  EXPECT_EQ(Column("log", logId, "needPermission"), "dashboard.view");

  // Repeating the delete succeeds, so a client may retry it.
  EXPECT_EQ(Do("DELETE", "/dashboard/dsh1", u1).status, 200) << "an unknown dashboard is no error";

  // the definition delete removes its dashboards the same way
  Make(R"({"id":"dsh2","name":"D2","table":{"id":"T"}})");
  AddRole("r2", "[]", "", R"({"did":"dsh2"})");
  // dsh2 is tied to T both by its table member and by this link row.
  std::vector<entitys::TableDashboard> link2(1);
  link2[0].TableId = "T";
  link2[0].DashboardId = "dsh2";
  Insert(std::move(link2));
  // Deleting the definition has to run the same cleanup as the dashboard's own route, including
  // the home of role r2.
  auto gone = Do("DELETE", "/t/schema/T", root);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(Column("dashboard", "dsh2", "id"), "<none>");
  EXPECT_EQ(Column("role", "r2", "dashboard"), R"({"did":""})");
  // dsh1x is not bound to T, so the home naming it survives the delete of the definition.
  EXPECT_EQ(Column("role", "rx", "dashboard"), other);
}

// A copy gets new keys for its node cells, and references to those keys must follow without
// harming similar strings.
TEST_P(DashboardHttp, CopyRekeysCellsAndKeepsTheRest) {
  // node_a is the beginning of node_ab and the end of xnode_a. Plain text replacement of node_a
  // would damage both, which is what this data is built to show.
  const std::string data =
      R"({"cells":{"root":{},"node_a":{"parent":"root"},"node_ab":{"parent":"node_a"},"plain":{}},"links":["node_a","node_ab","xnode_a"]})";
  // data is sent as a string that contains JSON, not as a nested object, so the copy has to work
  // within that text.
  json::Value body = json::Value::Object({{"name", json::Value("S")}, {"data", json::Value(data)},
                                          {"catalog", json::Value::Object({{"id", json::Value("c1")}})}});
  const std::string src = Make(json::MarshalValue(body).value_or(""));

  // Copying demands a name in the body and has its own code for a missing one, unlike the blank
  // name of a create.
  auto noName = Do("POST", "/dashboard/" + src, u1, "{}");
  EXPECT_EQ(noName.code(), 120050007) << noName.body;
  // The copy lands in the source's catalog c1, where the source already holds the name S.
  EXPECT_EQ(Do("POST", "/dashboard/" + src, u1, R"({"name":"S"})").code(), 120010003) << "the source's own name";
  EXPECT_EQ(Do("POST", "/dashboard/nosuch", u1, R"({"name":"N"})").code(), 100030002);
  // A copy inherits the catalog, so one written by a refused request would raise this count to 2.
  EXPECT_EQ(Count("dashboard", "catalog", "c1"), 1) << "refused copies wrote nothing";

  // The body's members override the source's; what it leaves out, such as the catalog, is taken
  // from the source.
  auto copy = Do("POST", "/dashboard/" + src, u1, R"({"name":"D2","remark":"mine"})");
  ASSERT_EQ(copy.status, 200) << copy.body;
  // The copy route returns the dashboard itself with its "id", not an "InsertedID" as a create
  // does.
  json::Value got = copy.json();
  const std::string id = got["id"].get_string().value_or("");
  EXPECT_NE(id, src);
  EXPECT_EQ(Column("dashboard", id, "catalog"), "c1") << "kept from the source";
  EXPECT_EQ(Column("dashboard", id, "remark"), "mine") << "the document's members written on it";
  // u1 makes the copy, but the user column is copied along with the rest.
  EXPECT_EQ(Column("dashboard", id, "user"), kRoot) << "the creator is the source's";
  auto parsed = json::Parse(Column("dashboard", id, "data"));
  ASSERT_TRUE(parsed);
  const json::Map* cells = (*parsed)["cells"].if_map();
  ASSERT_TRUE(cells);
  // The new keys are not known beforehand, so the two fixed ones are checked by name and the
  // others by form.
  std::set<std::string> keys;
  for (const auto& [k, v] : *cells) keys.insert(k);
  EXPECT_TRUE(keys.contains("root") && keys.contains("plain")) << Text(*parsed);
  std::vector<std::string> fresh;
  for (const auto& k : keys)
    if (k != "root" && k != "plain") fresh.push_back(k);
  ASSERT_EQ(fresh.size(), 2u) << Text(*parsed);
  // A new key keeps the node_ prefix and gets four hex digits after it.
  for (const auto& k : fresh) EXPECT_TRUE(std::regex_match(k, std::regex("node_[0-9a-f]{4}"))) << k;
  // the mentions follow their keys; a longer key is never touched inside
  const std::string a = (*cells).at(fresh[0])["parent"].get_string().value_or("") == "root" ? fresh[0] : fresh[1];
  // The order of the fresh keys is arbitrary. The one whose parent is root must be the former
  // node_a, so the other is the former node_ab, and its parent has to be the new key of the first.
  const std::string ab = a == fresh[0] ? fresh[1] : fresh[0];
  EXPECT_EQ((*cells).at(ab)["parent"].get_string().value_or(""), a);
  // The first two links now show the new keys in their old order; xnode_a is no cell key and stays
  // as it was.
  EXPECT_EQ(Text((*parsed)["links"]), "[\"" + a + "\",\"" + ab + "\",\"xnode_a\"]");
}

// Checks that a caller's own filter can narrow his view list but not widen it, then favourites,
// counts and paging.
TEST_P(DashboardHttp, ListsOnlyWhatTheCallerMayViewAndHisFavourites) {
  AddRole("lists", R"(["dashboard_detailFilter","dashboard_X.view"])", "u2");
  std::vector<entitys::Site> site(1);
  site[0].ID = "S";
  site[0].Name = "site-S";
  Insert(std::move(site));
  Make(R"({"id":"X","name":"X","site":{"id":"S"}})");
  Make(R"({"id":"Y","name":"Y","site":{"id":"S"}})");
  // Ten more dashboards, n0 to n9, bring the total to 12 for the paging check at the end.
  for (int i = 0; i < 10; ++i) Make(R"({"name":"n)" + std::to_string(i) + R"("})");
  // The query is JSON carried in a URL parameter, so its braces and quotes have to be escaped.
  auto list = [&](const std::string& token, const std::string& query) {
    return Do("GET", "/dashboard?query=" + support::Escape(query), token);
  };
  // Joins the ids as "X;Y;", so one comparison covers both content and order; an empty list gives
  // "".
  auto ids = [](const support::Reply& r) {
    std::string out;
    // Kept in a variable because if_list returns a pointer into it, which would not outlive a
    // temporary.
    json::Value body = r.json();
    if (const json::Array* a = body.if_list())
      for (const auto& d : *a) out += d["id"].get_string().value_or("?") + ";";
    return out;
  };
  struct Case {
    const char* what;
    std::string token;
    std::string query;
    std::string want;
  };
  // Asking for Y by id gives u2 an empty list, not an error. With $in on X and Y beside an $and
  // list, his rights are still applied and X alone remains. u1 created nothing here, so he has no
  // favourites yet.
  const Case cases[] = {
      {"his view list", u2, R"({"sort":{"name":1}})", "X;"},
      {"an id outside it", u2, R"({"filter":{"id":"Y"}})", ""},
      {"an id inside it", u2, R"({"filter":{"id":"X"}})", "X;"},
      {"beside a $and list", u2, R"({"filter":{"id":{"$in":["X","Y"]},"$and":[{"name":{"$ne":"Z"}}]}})", "X;"},
      {"the root user", root, R"({"filter":{"siteId":"S"},"sort":{"name":1}})", "X;Y;"},
      {"no favourites", u1, R"({"filter":{"focus":true}})", ""},
  };
  for (const auto& c : cases) {
    auto r = list(c.token, c.query);
    EXPECT_EQ(r.status, 200) << c.what << " " << r.body;
    EXPECT_EQ(ids(r), c.want) << c.what << " " << r.body;
  }
  // withCount puts the number in the "count" header, and an empty result is "[]" rather than null.
  auto none = list(u1, R"({"filter":{"focus":true},"withCount":true})");
  EXPECT_EQ(none.header("count"), "0");
  EXPECT_EQ(none.body, "[]");

  // $and is an object here instead of a list, so the caller's rights cannot be added to it. The
  // request is refused rather than answered without them.
  auto bad = list(u2, R"({"filter":{"id":"X","$and":{"name":"X"}}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.code(), 100020001) << "a narrowing that cannot be merged is refused: " << bad.body;

  // the related site comes with its id and name
  auto bySite = list(root, R"({"filter":{"siteId":"S"},"sort":{"name":1}})");
  // The dashboard was created with the site's id alone; the name comes from the site row.
  EXPECT_EQ(Text(bySite.json()[0]["site"]), R"({"id":"S","name":"site-S"})") << bySite.body;

  // favourites: the filter and the marks of the projection
  std::vector<entitys::DashboardStatusFocus> marks(2);
  // u1 gets two rows, one with focus false, to show that a row by itself does not make a
  // favourite.
  marks[0].DashboardId = "X";
  marks[0].UserId = "u1";
  marks[0].Focus = true;
  marks[1].DashboardId = "Y";
  marks[1].UserId = "u1";
  marks[1].Focus = false;
  Insert(std::move(marks));
  // The projection names only name, yet the reply still carries the focus mark when the filter
  // asks for favourites.
  auto fav = list(u1, R"({"filter":{"focus":true},"project":{"name":1}})");
  EXPECT_EQ(ids(fav), "X;") << fav.body;
  EXPECT_EQ(Text(fav.json()[0]["focus"]), "true");
  // The filter may say site as well as siteId. Sorted by name, X gives true and Y gives false,
  // hence "truefalse".
  auto marked = list(u1, R"({"filter":{"site":"S"},"project":{"focus":1},"sort":{"name":1}})");
  EXPECT_EQ(Text(marked.json()[0]["focus"]) + Text(marked.json()[1]["focus"]), "truefalse") << marked.body;

  auto page = list(root, R"({"limit":10,"withCount":true})");
  // The count covers all matches, X, Y and n0 to n9, while the limit cuts the body to 10.
  EXPECT_EQ(page.header("count"), "12");
  EXPECT_EQ(page.json().if_list() ? page.json().if_list()->size() : 0u, 10u);
  EXPECT_EQ(Do("GET", "/dashboard", "").status, 401) << "the list needs a token";
}

// The site's delete also deletes its dashboards, so the caller needs the delete right on all of
// them or nothing happens.
TEST_P(DashboardHttp, SiteDeleteTakesAllItsDashboardsOrNone) {
  auto made = Do("POST", "/site", root, R"({"name":"S1","settings":{}})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string site = made.json()["InsertedID"].get_string().value_or("");
  // An empty object is stored as "{}" but left out of the reply, as the GET below shows.
  EXPECT_EQ(Column("site", site, "settings"), "{}");
  // Reading a site needs no token; creating one does, as the 401 further down shows.
  auto got = Do("GET", "/site/" + site, "");
  EXPECT_EQ(got.json()["name"].get_string().value_or(""), "S1") << got.body;
  EXPECT_FALSE(got.json().find("settings")) << "an empty object is left out: " << got.body;
  EXPECT_EQ(Do("POST", "/site", root, R"({"name":"S1"})").code(), 120010003);
  EXPECT_EQ(Do("PATCH", "/site/nosuch", root, R"({"name":"Z"})").code(), 100030002);
  EXPECT_EQ(Column("site", "nosuch", "id"), "<none>");
  EXPECT_EQ(Do("POST", "/site", "", R"({"name":"S9"})").status, 401);
  EXPECT_EQ(Count("site", "name", "S9"), 0);

  // u2 may delete D3 but not D4, so the refusal has to come from checking the whole set.
  AddRole("del", R"(["dashboard_detailFilter","dashboard_D3.delete"])", "u2");
  // The raw string is closed and reopened around the id that the server generated for the site.
  Make(R"({"id":"D3","name":"D3","site":{"id":")" + site + R"("}})");
  Make(R"({"id":"D4","name":"D4","site":{"id":")" + site + R"("}})");
  // This home and the link below belong to D4, to prove that the cascade does the same cleanup as
  // a single delete.
  AddRole("home", "[]", "", R"({"did":"D4"})");
  std::vector<entitys::TableDashboard> link(1);
  link[0].TableId = "T";
  link[0].DashboardId = "D4";
  Insert(std::move(link));

  auto refused = Do("DELETE", "/site/" + site, u2);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("用户没有删除该画面的权限"), std::string::npos) << refused.body;
  EXPECT_EQ(Column("site", site, "id"), site) << "nothing deleted";
  // D3 alone would have been allowed; its presence shows that the refusal left no half-done
  // delete.
  EXPECT_EQ(Column("dashboard", "D3", "id"), "D3");
  EXPECT_EQ(Column("dashboard", "D4", "id"), "D4");

  auto done = Do("DELETE", "/site/" + site, root);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Column("site", site, "id"), "<none>");
  EXPECT_EQ(Column("dashboard", "D3", "id"), "<none>");
  EXPECT_EQ(Column("dashboard", "D4", "id"), "<none>");
  EXPECT_EQ(Count("table_dashboard", "dashboardId", "D4"), 0) << "links go as in the dashboard delete";
  EXPECT_EQ(Count("dashboard_focus", "dashboardId", "D4"), 0);
  EXPECT_EQ(Column("role", "home", "dashboard"), R"({"did":""})");
  // A dashboard removed together with its site is still announced under its own id.
  EXPECT_EQ(LogOf("删除画面", "D4")["logHandleAction"].get_string().value_or(""), "delete");
}

// Versions have no rights of their own here: whoever cannot see the dashboard can neither read nor
// change its versions.
TEST_P(DashboardHttp, VersionsOutsideTheCallersDashboardsAreNeitherSeenNorChanged) {
  Make(R"({"id":"DD","name":"DD"})");
  // The body claims u9 as the user; the next check shows that this is ignored in favour of the
  // caller.
  auto made = Do("POST", "/dashboardVersion", root, R"({"versionName":"v1","draft":"d","user":{"id":"u9"},"dashboard":{"id":"DD"}})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string v = made.json()["InsertedID"].get_string().value_or("");
  EXPECT_EQ(Column("dashboard_draft", v, "user"), kRoot) << "the author is the caller";
  EXPECT_EQ(Do("GET", "/dashboardVersion/" + v, root).json()["versionName"].get_string().value_or(""), "v1");

  // u2 sees no row of any table: no dashboard, so no version
  auto get = Do("GET", "/dashboardVersion/" + v, u2);
  EXPECT_EQ(get.body, "{}");
  auto list = Do("GET", "/dashboardVersion?query=" + support::Escape(R"({"withCount":true})"), u2);
  EXPECT_EQ(list.body, "[]");
  // The count has to leave out hidden versions as well, or it would reveal that they exist.
  EXPECT_EQ(list.header("count"), "0");
  struct Road {
    const char* method;
    const char* body;
  };
  // Refusals here answer 401 in both status and body, unlike the 400 of the dashboard routes.
  for (const Road& r : {Road{"PATCH", R"({"versionName":"u2"})"}, Road{"PUT", R"({"versionName":"u2"})"},
                        Road{"DELETE", ""}}) {
    auto got = Do(r.method, "/dashboardVersion/" + v, u2, r.body);
    EXPECT_EQ(got.status, 401) << r.method << " " << got.body;
    EXPECT_EQ(got.code(), 401) << r.method;
  }
  EXPECT_EQ(Column("dashboard_draft", v, "versionName"), "v1") << "a refused write changed it";
  EXPECT_EQ(Column("dashboard_draft", v, "draft"), "d");

  // the root user changes and replaces; an unknown version is refused or made
  ASSERT_EQ(Do("PATCH", "/dashboardVersion/" + v, root, R"({"versionName":"v2"})").status, 200);
  EXPECT_EQ(Column("dashboard_draft", v, "draft"), "d") << "PATCH keeps the rest";
  EXPECT_EQ(Do("PATCH", "/dashboardVersion/nosuch", root, R"({"versionName":"x"})").code(), 100030002);
  EXPECT_EQ(Column("dashboard_draft", "nosuch", "id"), "<none>");
  ASSERT_EQ(Do("PUT", "/dashboardVersion/made", root, R"({"versionName":"m","dashboard":{"id":"DD"}})").status, 200);
  EXPECT_EQ(Column("dashboard_draft", "made", "versionName"), "m") << "PUT inserts";
  // The versions v and made both belong to DD, which makes 2. The list also fills in the
  // dashboard's name, although only its id was sent.
  auto ofDD = Do("GET", "/dashboardVersion?query=" + support::Escape(R"({"filter":{"dashboardId":"DD"},"sort":{"versionName":1},"withCount":true})"), root);
  EXPECT_EQ(ofDD.header("count"), "2") << ofDD.body;
  EXPECT_EQ(ofDD.json()[0]["dashboard"]["name"].get_string().value_or(""), "DD") << ofDD.body;
}

// Runs the common rules over four kinds of resource first, then the points where styles, themes
// and script settings differ from one another.
TEST_P(DashboardHttp, DisplayResourcesNeedATokenToChangeAndKeepTheirRules) {
  struct Kind {
    const char* group;
    const char* body;
  };
  // The same name K serves for all four kinds, since a name has to be unique only within its own
  // kind.
  const Kind kinds[] = {{"style", R"({"name":"K"})"},
                        {"theme", R"({"name":"K"})"},
                        {"resourceType", R"({"name":"K"})"},
                        {"scriptSetting", R"({"name":"K"})"}};
  for (const auto& k : kinds) {
    const std::string base = std::string("/") + k.group;
    auto made = Do("POST", base, root, k.body);
    ASSERT_EQ(made.status, 200) << k.group << " " << made.body;
    const std::string id = made.json()["InsertedID"].get_string().value_or("");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << k.group;
    for (const char* method : {"POST", "PATCH", "PUT", "DELETE"}) {
      // POST goes to the collection, the other methods to the existing row, so the 401 is not
      // caused by an unknown id.
      auto r = Do(method, base + (std::string(method) == "POST" ? "" : "/" + id), "", R"({"name":"changed"})");
      EXPECT_EQ(r.status, 401) << k.group << " " << method;
    }
    // Read without a token, and still K: reading is open, and the four refused writes changed
    // nothing.
    EXPECT_EQ(Do("GET", base + "/" + id, "").json()["name"].get_string().value_or(""), "K") << k.group;
    EXPECT_EQ(Do("POST", base, root, k.body).code(), 120010003) << k.group;
    EXPECT_EQ(Do("POST", base, root, R"({"name":"  "})").code(), 120010002) << k.group;
    EXPECT_EQ(Do("PATCH", base + "/nosuch", root, R"({"name":"N"})").code(), 100030002) << k.group;
    ASSERT_EQ(Do("DELETE", base + "/" + id, root).status, 200) << k.group;
    // Reading a deleted row gives "{}", not an error.
    EXPECT_EQ(Do("GET", base + "/" + id, "").body, "{}") << k.group;
  }

  // styles: empty objects are no value; a replacement needs its name
  auto st = Do("POST", "/style", root, R"({"id":"st","name":"St","code":{},"config":{"a":1},"isDark":false})");
  ASSERT_EQ(st.status, 200) << st.body;
  // For a style, an empty object means no value: it is stored as null on create and skipped on
  // PATCH. A theme below stores "{}" instead.
  EXPECT_EQ(Column("style", "st", "code"), "<null>");
  ASSERT_EQ(Do("PATCH", "/style/st", root, R"({"config":{}})").status, 200);
  EXPECT_NE(Column("style", "st", "config"), "<null>") << "an empty object leaves the stored one";
  // A style's PUT without a name is refused, whereas a dashboard's keeps the stored name and a
  // theme's empties it.
  EXPECT_EQ(Do("PUT", "/style/st", root, R"({"config":{"b":1}})").code(), 120010002);
  EXPECT_EQ(Do("PUT", "/resourceType/rt", root, "{}").code(), 120010002);

  // themes: an empty object is "{}"; dotted keys replace the object; no name is allowed
  ASSERT_EQ(Do("POST", "/theme", root, R"({"id":"th","name":"Th","config":{}})").status, 200);
  EXPECT_EQ(Column("theme", "th", "config"), "{}");
  EXPECT_FALSE(Do("GET", "/theme/th", "").json().find("config"));
  ASSERT_EQ(Do("PATCH", "/theme/th", root, R"({"config":{"a":1,"b":2}})").status, 200);
  // The object was {"a":1,"b":2}. As with dashboard settings, the dotted key replaces it whole,
  // leaving {"color":"red"}.
  ASSERT_EQ(Do("PATCH", "/theme/th", root, R"({"config.color":"red"})").status, 200);
  EXPECT_EQ(Column("theme", "th", "config"), R"({"color":"red"})");
  // An empty body is accepted for a theme, and the name is then stored as an empty text.
  ASSERT_EQ(Do("PUT", "/theme/th", root, "{}").status, 200);
  EXPECT_EQ(Column("theme", "th", "name"), "");

  // script settings: a replacement without content clears it, a change keeps it
  ASSERT_EQ(Do("POST", "/scriptSetting", root, R"({"id":"sc","name":"Sc","content":"x"})").status, 200);
  ASSERT_EQ(Do("PATCH", "/scriptSetting/sc", root, R"({"description":"d"})").status, 200);
  EXPECT_EQ(Column("script_setting", "sc", "content"), "x");
  // PUT sends no content and thereby clears it, whereas the PATCH just before left it alone.
  ASSERT_EQ(Do("PUT", "/scriptSetting/sc", root, R"({"name":"Sc"})").status, 200);
  EXPECT_EQ(Column("script_setting", "sc", "content"), "<null>");
  auto listed = Do("GET", "/scriptSetting?query=" + support::Escape(R"({"project":{"content":1},"withCount":true})"), "");
  // The loop above deleted its own script setting, so sc is the only one left to count.
  EXPECT_EQ(listed.header("count"), "1") << listed.body;
}

// Every test runs once per dialect, and the lambda uses the dialect as the suffix of the test's
// name. GoogleTest allows only letters, digits and underscores there, so a new value must keep to
// that.
INSTANTIATE_TEST_SUITE_P(Dialects, DashboardHttp, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& i) { return i.param; });

}  // namespace
