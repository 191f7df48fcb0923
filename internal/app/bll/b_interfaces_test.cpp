// The local data gateway against a real store on every dialect: reads and
// queries by table name, the row reads, the definition create and delete,
// and the peer roads while no peer client is built.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "internal/app/bll/b_interfaces.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/model/model/logs/m_log.h"
#include "internal/app/bll/rows/b_table_data_write_test_support.h"
#include "internal/app/model/model/depts/m_dept.h"
#include "json/json.h"
#include "service/cache/user/user.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
using testsupport::J;
using testsupport::Obj;
using testsupport::Text;

// Each test gets a gateway over the store that RowWriteStore opened for the dialect of its
// parameter. The helpers below write rows straight through db, so a test can set up states without
// relying on the gateway calls it checks.
class Gateway : public testsupport::RowWriteStore {
 protected:
  void SetUp() override {
    RowWriteStore::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the set-up would go on with a store that was never opened.
    if (HasFatalFailure()) return;
    auto roleModel = *model::Role::New(db);
    // The department lookup over table data is stubbed to succeed with an empty list, so no
    // department of these tests comes from a work table.
    auto dept = Dept::New({.DeptModel = *model::Dept::New(db),
                           .RoleModel = roleModel,
                           .QueryTableDataDept = [](auto&&...) { return errors::Result<std::vector<std::string>>{}; },
                           .RootUserName = "root"});
    ASSERT_TRUE(dept) << dept.error().Error();
    auto role = Role::New({.RoleModel = roleModel, .Logs = *LogWriter::New({.LogModel = *model::Log::New(db), .MQ = mq}), .RootUserName = "root"});
    ASSERT_TRUE(role) << role.error().Error();
    auto vars = SystemVariable::New({.SystemVariableModel = *model::SystemVariable::New(db)});
    // The parts are kept in a member so that a test can copy them, swap one and build a second
    // gateway. The peer client is default-built with no connection set up, which is why each peer
    // call tried below ends in 获取客户端错误.
    gwParts = DataLocalAcquire::Deps{.DeptBll = *dept,
                                       .TableModel = defs,
                                       .TableDataModel = rows,
                                       .TableRecordModel = *model::TableRecord::New(defs, db),
                                       .SettingBll = *Setting::New({.SettingModel = *model::Setting::New(db)}),
                                       .SystemVariableBll = *vars,
                                       .UserModel = *model::User::New(db),
                                       .DashboardModel = *model::Dashboard::New(db),
                                       .APIClient = std::make_shared<apiclient::Client>(),
                                       .RoleBll = *role,
                                       .CatalogModel = *model::Catalog::New(db),
                                       .Context = context,
                                       .RootUserName = "root"};
    // Passed as an lvalue, not moved, because gwParts must stay usable after this gateway is made.
    auto made = DataLocalAcquire::New(gwParts);
    ASSERT_TRUE(made) << made.error().Error();
    gw = *made;
  }

  template <class R>
  void Insert(std::vector<R> rows) {
    // The row type picks the table, so one helper serves departments, links, roles and the other
    // entity rows. The assertion ends only this helper, not the test that called it.
    auto r = reldb::InsertAs(*db, ctx, project, rows);
    ASSERT_TRUE(r) << r.error().Error();
  }
  void InDept(const std::string& user, const std::string& dept) {
    std::vector<entitys::UserDept> l(1);
    l[0].UserId = user;
    l[0].DepartmentId = dept;
    Insert(l);
  }
  void Depts(const std::vector<std::string>& ids) {
    std::vector<entitys::Dept> d(ids.size());
    // The name is derived from the id, so "d1" is stored as "name-d1", the text that the
    // department reads look for.
    for (std::size_t i = 0; i < ids.size(); ++i) d[i].ID = ids[i], d[i].Name = "name-" + ids[i];
    Insert(d);
  }

  DataLocalAcquire::Deps gwParts;
  std::shared_ptr<DataLocalAcquire> gw;
};

// Reads one record per table name, then walks the names and operations that have no road. Those
// must report success and leave the target as it was, so a caller can't take success as proof that
// something was read.
TEST_P(Gateway, GetByTableNameReadsAsRootAndNeverCarriesAPassword) {
  AddUser("u1");
  AddRole("r1", "viewer");
  Depts({"d1"});
  InDept("u1", "d1");

  entitys::UserSchema u;
  // The record arrives twice, decoded into the target and as the returned bytes. Both are checked
  // for the password, since clearing one would not clear the other.
  auto bytes = gw->Get(ctx, "user", project, "u1", &u);
  ASSERT_TRUE(bytes) << bytes.error().Error();
  EXPECT_EQ(u.ID, "u1");
  EXPECT_TRUE(u.Password.empty());
  EXPECT_EQ(bytes->find("argon2"), std::string::npos) << *bytes;
  // The second search looks for a password value that begins with "$", so a stored hash is caught
  // even if it doesn't name argon2.
  EXPECT_EQ(bytes->find("\"password\":\"$"), std::string::npos) << *bytes;

  // a role no user holds is read: the caller is the root user
  json::Map role;
  ASSERT_TRUE(gw->Get(ctx, "role", project, "r1", &role));
  EXPECT_EQ(Text(role["name"]), R"("viewer")");
  auto dept = gw->Get(ctx, "dept", project, "d1", {});
  ASSERT_TRUE(dept) << dept.error().Error();
  EXPECT_NE(dept->find("\"name-d1\""), std::string::npos) << *dept;

  // For these kinds an absent id is an error with status 400 and the gateway code, unlike an
  // unknown table name, which succeeds with nothing.
  for (const char* kind : {"role", "dept", "catalog", "systemVariable"}) {
    auto missing = gw->Get(ctx, kind, project, "nope", {});
    ASSERT_FALSE(missing) << kind;
    EXPECT_EQ(missing.error().StatusCode, 400) << kind;
    EXPECT_EQ(missing.error().Code, kCodeGateway) << kind;
  }
  // names without a road: nothing read, the target untouched
  for (const char* kind : {"setting", "rule", "Role", ""}) {
    // "Role" differs from "role" only in case and still finds no road, so names are matched
    // exactly. The target starts with a member of its own because an empty map could not show
    // whether it had been cleared.
    json::Map untouched{{"keep", json::Value(true)}};
    auto none = gw->Get(ctx, kind, project, "u1", &untouched);
    ASSERT_TRUE(none) << kind;
    EXPECT_TRUE(none->empty()) << kind;
    EXPECT_EQ(Text(untouched), R"({"keep":true})") << kind;
  }
  // the operations without a road succeed and touch nothing
  json::Map kept{{"keep", json::Value(true)}};
  const json::Value any = J(R"({"a":1})");
  // One map goes through the whole run of calls and is compared once at the end, so a write by any
  // of them shows up there.
  EXPECT_TRUE(gw->BatchCommand(ctx, project, any, &kept));
  EXPECT_TRUE(gw->ChangeCommand(ctx, project, "i", any, &kept));
  EXPECT_TRUE(gw->DeleteData(ctx, project, "t", "i", &kept));
  EXPECT_TRUE(gw->DeleteManyData(ctx, project, "t", any, &kept));
  EXPECT_TRUE(gw->GetPermissionFilter(ctx, "view", project, "i", &kept));
  EXPECT_TRUE(gw->PostData(ctx, project, "t", any, &kept));
  EXPECT_TRUE(gw->Replace(ctx, "table", project, "i", any, &kept));
  EXPECT_TRUE(gw->ReplaceData(ctx, project, "t", "i", any, &kept));
  EXPECT_TRUE(gw->SaveManyData(ctx, project, "t", any, &kept));
  EXPECT_TRUE(gw->UpdateData(ctx, project, "t", "i", any, &kept));
  EXPECT_TRUE(gw->UpdateManyData(ctx, project, "t", any, any, &kept));
  auto warn = gw->GetWarn(ctx, project, "false", "w1", &kept);
  ASSERT_TRUE(warn);
  EXPECT_TRUE(warn->empty());
  auto proxy = gw->DataSourceProxy(ctx, project, "op", {});
  ASSERT_TRUE(proxy);
  // Success here carries an empty optional, so a caller must test for a value before using the
  // reply.
  EXPECT_FALSE(proxy->has_value());
  EXPECT_EQ(Text(kept), R"({"keep":true})");
  // the flow service has no client yet
  auto flow = gw->Get(ctx, "flow", project, "f1", {});
  ASSERT_FALSE(flow);
  EXPECT_EQ(flow.error().Code, kCodeGateway);
  EXPECT_NE(flow.error().Error().find("获取客户端错误,"), std::string::npos) << flow.error().Error();
}

// Department and role conditions are not plain fields of a user, so the gateway has to turn them
// into member ids before it queries. The cases cover them alone, beside other fields and inside
// $and and $or.
TEST_P(Gateway, UserQueriesResolveMemberConditionsAndLeaveTheCallersOptionAlone) {
  for (const char* u : {"u1", "u2", "u3"}) AddUser(u);
  Depts({"d1", "d2"});
  InDept("u1", "d1");
  InDept("u2", "d1");
  InDept("u3", "d2");
  AddRole("r1", "a");
  AddRole("r2", "b");
  Link("u1", "r1");
  Link("u3", "r2");

  // The data gives u1 department d1 and role r1, u2 department d1 and no role, u3 department d2
  // and role r2. So "$nin" over both roles leaves only u2, and d2 or the name of u2 gives u2 and
  // u3. The last case shows that a condition no user meets must give no users, not drop out and
  // give all three. The ids must be listed in sorted order.
  struct Case {
    const char* what;
    const char* query;
    std::vector<std::string> ids;
  } cases[] = {
      {"department", R"({"filter":{"departmentId":"d1"}})", {"u1", "u2"}},
      {"role outside", R"({"filter":{"rolesId":{"$nin":["r1","r2"]}}})", {"u2"}},
      {"id beside a role", R"({"filter":{"id":"u1","rolesId":"r1"}})", {"u1"}},
      {"in $and", R"({"filter":{"$and":[{"rolesId":"r2"},{"name":"name-u3"}]}})", {"u3"}},
      {"in $or", R"({"filter":{"$or":[{"departmentId":"d2"},{"name":"name-u2"}]}})", {"u2", "u3"}},
      {"$or inside $and", R"({"filter":{"$and":[{"$or":[{"rolesId":"r1"}]}]}})", {"u1"}},
      {"role without members", R"({"filter":{"departmentId":"nobody"}})", {}},
  };
  for (const auto& c : cases) {
    json::Value query = J(c.query);
    // The text is taken before the call to show that the member conditions are resolved without
    // rewriting the caller's query, which may be used again.
    const std::string before = Text(query);
    std::vector<entitys::UserSchema> got;
    auto n = gw->Query(ctx, "user", project, query, &got);
    ASSERT_TRUE(n) << c.what << ": " << n.error().Error();
    // The count is 0 even when users were found, so for such queries the target has to be read and
    // not the number.
    EXPECT_EQ(*n, 0) << c.what;
    std::vector<std::string> ids;
    for (const auto& u : got) {
      ids.push_back(u.ID);
      EXPECT_TRUE(u.Password.empty()) << c.what;
    }
    // The queries name no sort, so the row order is up to the database, and only sorted ids can be
    // compared across dialects.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.what;
    EXPECT_EQ(Text(query), before) << c.what;
  }
  // a department condition joins the departments' records
  std::vector<entitys::UserSchema> got;
  // u1 and u2 both match, and whichever comes first has d1 as its only department.
  ASSERT_TRUE(gw->Query(ctx, "user", project, J(R"({"filter":{"departmentId":"d1"}})"), &got));
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.front().Department.size(), 1u);
  EXPECT_EQ(got.front().Department.front().Name, "name-d1");

  // A time that can't be parsed fails the query with a code of its own instead of being sent on as
  // a plain text comparison.
  auto badTime = gw->Query(ctx, "user", project, J(R"({"filter":{"createTime":{"$gte":"not a time"}}})"), {});
  ASSERT_FALSE(badTime);
  EXPECT_EQ(badTime.error().Code, kCodeTimeCondition);

  // peers without a client: plain texts of their own
  auto rules = gw->Query(ctx, "report", project, J("{}"), {});
  ASSERT_FALSE(rules);
  // rfind with position 0 matches only at the start of the text, so this checks the prefix. What
  // follows depends on the client error and is left open.
  EXPECT_EQ(rules.error().Error().rfind("调用报表grpc错误,获取客户端错误,", 0), 0u) << rules.error().Error();
  // Creating a report words its failure differently from querying one, 报表存储 against 报表, because
  // the create text comes from the table of peer creates.
  auto report = gw->Post(ctx, "report", project, J(R"({"name":"r"})"), {});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().Error().rfind("调用报表存储grpc错误,获取客户端错误,", 0), 0u) << report.error().Error();
  auto record = gw->Post(ctx, "flowTriggerRecord", project, J("{}"), {});
  ASSERT_FALSE(record);
  // This peer create has no text of its own, so its failure is known by the gateway code instead
  // of a message.
  EXPECT_EQ(record.error().Code, kCodeGateway);
  auto flow = gw->Update(ctx, "flow", project, "f1", J("{}"), {});
  ASSERT_FALSE(flow);
  EXPECT_EQ(flow.error().Code, kCodeGateway);
  // Update has a road for "flow" only, and Post knows "ruleBatch" but not "rule", so both calls
  // succeed without doing anything.
  EXPECT_TRUE(gw->Update(ctx, "table", project, "f1", J("{}"), {}));
  EXPECT_TRUE(gw->Post(ctx, "rule", project, J("{}"), {}));
  auto warn = gw->QueryWarn(ctx, project, "token", "false", J("{}"), {});
  ASSERT_FALSE(warn);
  EXPECT_EQ(warn.error().Code, kCodeGateway);
  json::Map untouched{{"keep", json::Value(true)}};
  EXPECT_EQ(*gw->Query(ctx, "nothing", project, J("{}"), &untouched), 0);
  EXPECT_EQ(Text(untouched), R"({"keep":true})");
}

// Single and list reads add different members to a row. With no user behind the call there are no
// grants to weigh, so the list marks each row as editable and deletable while the single read adds
// no editPermission at all.
TEST_P(Gateway, RowReadsDecorateForNoUser) {
  Define("parent", R"({"properties":{"name":{"type":"string"}}})");
  // The relation "up" points to the table parent, and showField names the field that the label is
  // made from.
  Define("pumps",
         R"({"properties":{"name":{"type":"string"},"up":{"type":"object","relate":{"id":"parent","fields":[{"key":"name"}]}}}})",
         {"device"}, R"({"showField":"name"})");
  AddRows("parent", {R"({"id":"p1","name":"top"})"});
  AddRows("pumps", {R"({"id":"a1","name":"A","up":"p1"})", R"({"id":"a2","name":"B"})"});

  json::Map one;
  auto bytes = gw->GetData(ctx, project, "pumps", "a1", &one);
  ASSERT_TRUE(bytes) << bytes.error().Error();
  EXPECT_EQ(Text(one["_settings"]), "{}");  // no table record
  EXPECT_EQ(Text(one["_table"]), R"("pumps")");
  // The label is an object keyed by the shown field, here name with the value "A", not the bare
  // text.
  EXPECT_EQ(Text(one["_label"]), R"({"name":"A"})");
  EXPECT_FALSE(one.contains("editPermission"));
  auto again = json::Parse(*bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(Text(*again), Text(one));  // the bytes are what the target got

  // An empty table name and an unknown one are told apart by their codes. The first tuple spells
  // out its types because the loop variables take theirs from it.
  for (auto [table, id, code] : {std::tuple{"", "a1", std::int64_t{120010006}}, {"ghost", "a1", 120010007}}) {
    auto bad = gw->GetData(ctx, project, table, id, {});
    ASSERT_FALSE(bad) << table;
    EXPECT_EQ(bad.error().Code, code) << table;
  }
  // A missing row in a known table is an error, not an empty result.
  EXPECT_FALSE(gw->GetData(ctx, project, "pumps", "none", {}));

  // Sorting by id lets list[0] stand for a1 below. The projection leaves out _settings, which is
  // why the rows must not carry it.
  json::Value query = J(R"({"sort":{"id":1},"project":{"name":1,"up":1}})");
  json::Value got;
  ASSERT_TRUE(gw->QueryData(ctx, project, "pumps", query, &got));
  ASSERT_TRUE(got.if_list());
  std::vector<json::Map> list;
  // Copied out as maps because operator[] is used on the rows below.
  for (auto& e : *got.if_list()) list.push_back(*e.if_map());
  ASSERT_EQ(list.size(), 2u);
  for (auto& r : list) {
    EXPECT_EQ(Text(r["editPermission"]), "true");
    EXPECT_EQ(Text(r["deletePermission"]), "true");
    EXPECT_FALSE(r.contains("_settings"));  // not asked for
  }
  // A parent is written as table and id joined by a bar, so the stored relation value "p1" in a
  // table related to parent gives "parent|p1".
  EXPECT_EQ(Text(list[0]["_parent"]), R"(["parent|p1"])") << Text(list[0]);
  // The text lists project before sort although the query was written the other way round, because
  // members print in key order. The content is what must be unchanged.
  EXPECT_EQ(Text(query), R"({"project":{"name":1,"up":1},"sort":{"id":1}})");

  // filters: a relation id key moves to its field, a bad built-in time fails
  json::Value byParent;
  // "upId" is no property of pumps. It stands for the id of the relation "up", and a1 is the only
  // row with p1 there.
  ASSERT_TRUE(gw->QueryData(ctx, project, "pumps", J(R"({"filter":{"upId":"p1"}})"), &byParent));
  ASSERT_TRUE(byParent.if_list());
  ASSERT_EQ(byParent.if_list()->size(), 1u);
  EXPECT_EQ(Text(*byParent.if_list()->front().find("id")), R"("a1")");
  auto badTime = gw->QueryData(ctx, project, "pumps", J(R"({"filter":{"createTime":{"$gte":"xx"}}})"), {});
  ASSERT_FALSE(badTime);
  EXPECT_EQ(badTime.error().Code, kCodeTimeCondition);
  // grouped rows come undecorated
  json::Value grouped;
  // A group is not a single stored row, so there is nothing an edit or delete permission could
  // apply to.
  ASSERT_TRUE(gw->QueryData(ctx, project, "pumps",
                            J(R"({"groupBy":{"name":"name"},"groupFields":{"n":{"$sum":1}}})"), &grouped));
  ASSERT_TRUE(grouped.if_list());
  ASSERT_FALSE(grouped.if_list()->empty());
  EXPECT_FALSE(grouped.if_list()->front().find("editPermission")) << Text(grouped);
}

// Follows a definition through its whole life: created with its row table, refused for bad or
// taken ids, rolled back on a failing dashboard, and deleted with its links, records, dashboards
// and grants.
TEST_P(Gateway, DefinitionCreateAndDeleteTakeWhatHangsOnIt) {
  // the platform tables exist as the project set-up makes them
  Define("T", R"({"properties":{"n":{"type":"string"},"dashboard":{"type":"string"}}})");
  AddUser("u1");

  // create: a new id, the root user as creator, the row table made
  json::Value doc = J(R"({"title":"made","creator":{"id":"someone"},"function":[],
    "schema":{"properties":{"n":{"type":"string"}}}})");
  // The creator sent here is "someone", and the stored row must name root all the same.
  ASSERT_TRUE(gw->Post(ctx, "table", project, doc, {}));
  auto made = Stored("table", R"({"title":"made"})");
  ASSERT_EQ(made.size(), 1u);
  const std::string newId = *made[0]["id"].if_string();
  // An ObjectID is 12 bytes, and two hex digits for each give 24 characters.
  EXPECT_EQ(newId.size(), 24u);
  EXPECT_EQ(Text(made[0]["creator"]), R"("root")");
  // Storing a row under the new id shows that the create also made the row table.
  AddRows(newId, {R"({"id":"x1","n":"v"})"});
  // Ids become part of Redis keys. A project's login cache is kept under the project and
  // ":loginInfo", so a table of that name would meet it, and a colon inside an id would split into
  // further key parts.
  for (const char* reserved : {"loginInfo", "t:dataOnline"}) {
    auto refused = gw->Post(ctx, "table", project, J(std::string(R"({"id":")") + reserved + R"(","title":"r"})"), {});
    ASSERT_FALSE(refused) << reserved;
    EXPECT_EQ(refused.error().Code, model::kCodeTableIDChars) << reserved;
  }
  // "t" and "T" count as the same id, since some databases don't tell table names apart by case.
  auto taken = gw->Post(ctx, "table", project, J(R"({"id":"t","title":"x"})"), {});  // "T" exists
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Code, model::kCodeTableIDTaken);
  // a dashboard entry without id fails the transaction after the layouts were migrated
  auto noDash = gw->Post(ctx, "table", project,
                         J(R"({"id":"withdash","title":"w","schema":{"properties":{"k":{"type":"string"}}},
                              "dashboard":[{"id":"dd1"},{"name":"no id"}]})"),
                         {});
  // The first dashboard is valid and the second has no id, so the failure comes inside the
  // transaction. The definition is rolled back, but the row table made before it began stays.
  ASSERT_FALSE(noDash);
  EXPECT_EQ(noDash.error().Code, kCodeGatewayTransaction) << noDash.error().Error();
  EXPECT_TRUE(Stored("table", R"({"id":"withdash"})").empty());
  EXPECT_TRUE(Stored("withdash").empty());  // the row table exists, empty
  EXPECT_TRUE(gw->Post(ctx, "Table", project, doc, {}));  // no road: nothing written
  EXPECT_EQ(Stored("table", R"({"title":"made"})").size(), 1u);

  // delete with two dashboards
  AddRows("T", {R"({"id":"row1","dashboard":"{\"did\":\"dash1\"}"})"});
  // "da%h" read as a LIKE pattern would also match "daXh". The third dashboard is linked to
  // nothing and must survive, which shows that ids are matched as literal text.
  std::vector<entitys::Dashboard> dash(3);
  dash[0].ID = "dash1", dash[0].Name = "one", dash[0].TableID = "T";
  dash[1].ID = "da%h", dash[1].Name = "two";
  dash[2].ID = "daXh", dash[2].Name = "other";
  Insert(dash);
  // Only these two links tie dashboards to T. "da%h" names no table of its own, so it covers the
  // case without rows to blank.
  std::vector<entitys::TableDashboard> links(2);
  links[0].TableId = links[1].TableId = "T";
  links[0].DashboardId = "dash1";
  links[1].DashboardId = "da%h";
  Insert(links);
  std::vector<entitys::TableRelations> rel(1);
  rel[0].TableId = "T", rel[0].RelateKey = "up", rel[0].ParentTableId = "P";
  Insert(rel);
  std::vector<entitys::TableRecord> rec(1);
  rec[0].ID = "rec1", rec[0].TableInfoID = "T", rec[0].TableDataID = "row1";
  Insert(rec);
  std::vector<entitys::Role> roles(3);
  // Of these four grants "T" and "T.view" must go. "Tx" only shares the first letter and "U.view"
  // belongs to another table, so both stay.
  roles[0].ID = "granted", roles[0].Name = "g", roles[0].Permission = R"(["T","T.view","Tx","U.view"])";
  roles[0].Dashboard = R"({"did":"dash1"})";
  roles[1].ID = "dotted", roles[1].Name = "d", roles[1].Permission = R"(["T.view"])";
  roles[2].ID = "bystander", roles[2].Name = "b", roles[2].Permission = "[]";
  roles[2].Dashboard = R"({"did":"daXh"})";
  Insert(roles);

  // Each kind of dependent row was stored above, so the empty results below are the work of the
  // delete and not of a bare store.
  auto del = gw->Delete(ctx, "table", project, "T", {});
  ASSERT_TRUE(del) << del.error().Error();
  EXPECT_TRUE(Stored("table", R"({"id":"T"})").empty());
  EXPECT_TRUE(Stored("table_dashboard", R"({"tableId":"T"})").empty());
  EXPECT_TRUE(Stored("table_relations", R"({"tableId":"T"})").empty());
  EXPECT_TRUE(Stored("table_record", R"({"tableInfo":"T"})").empty());
  EXPECT_TRUE(Stored("dashboard", R"({"id":{"$in":["dash1","da%h"]}})").empty());
  EXPECT_EQ(Stored("dashboard", R"({"id":"daXh"})").size(), 1u);
  // The at(0) throws when the role is gone, so a role deleted by mistake fails the test instead of
  // reading past the end.
  auto stored = [&](const std::string& id) { return Stored("role", R"({"id":")" + id + R"("})").at(0); };
  EXPECT_EQ(Text(stored("granted")["permission"]), R"("[\"Tx\",\"U.view\"]")");
  // The dashboard member is kept and only its id emptied. It is stored as JSON text, hence the
  // escaped quotes in the expected value.
  EXPECT_EQ(Text(stored("granted")["dashboard"]), R"("{\"did\":\"\"}")");
  // every grant form naming the deleted table goes, a dotted one too
  EXPECT_EQ(Text(stored("dotted")["permission"]).find("T.view"), std::string::npos) << Text(stored("dotted")["permission"]);
  EXPECT_EQ(Text(stored("bystander")["dashboard"]), R"("{\"did\":\"daXh\"}")");  // "%" matched only itself
  auto row = Stored("T", R"({"id":"row1"})");  // the row table stays, its dashboard blanked
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(Text(row[0]["dashboard"]), R"("{\"did\":\"\"}")");

  // A second delete fails because the definition is gone, while a name without a road succeeds
  // even though nothing has that id.
  auto again = gw->Delete(ctx, "table", project, "T", {});
  EXPECT_FALSE(again);
  EXPECT_TRUE(gw->Delete(ctx, "flow", project, "T", {}));
}

// Checks the last step of a delete: users whose login context is already cached must lose the
// grants without logging in again.
TEST_P(Gateway, DefinitionDeleteRefreshesTheContextsOfTheGrantsItTook) {
  const char* addr = std::getenv("NB_REDIS_ADDR");
  // A missing address fails the test instead of skipping it, so a run without Redis can't pass
  // unnoticed.
  ASSERT_TRUE(addr && *addr) << "NB_REDIS_ADDR is not set: start the test servers";
  service::config::RedisConf rc;
  rc.Addrs = {addr};
  auto opened = service::redisdb::NewRedisDB(rc);
  ASSERT_TRUE(opened) << opened.error().Error();
  auto redis = opened->first;
  // The key is cleared at once, as entries left by an earlier run could pass for ones filled here.
  const std::string key = project + ":loginInfo";
  (void)redis->Del(ctx, key);
  // the gateway over a context with the login cache
  auto withRedis = ContextParts();
  withRedis.Keys = std::make_shared<model::Keys>(redis);
  auto cached = RowContext::New(std::move(withRedis));
  ASSERT_TRUE(cached) << cached.error().Error();
  // Only the context is replaced, so this gateway works on the same store and models as the one
  // from SetUp.
  auto parts = gwParts;
  parts.Context = *cached;
  auto made = DataLocalAcquire::New(std::move(parts));
  ASSERT_TRUE(made) << made.error().Error();
  gw = *made;
  // The destructor also runs when an assertion returns early. The cached key is deleted while the
  // client is still open, and closing the client comes last.
  struct Close {
    std::function<void()> f;
    ~Close() { f(); }
  } close{[&] {
    (void)redis->Del(ctx, key);
    gw.reset();
    cached->reset();
    opened->second();
  }};

  Define("T", R"({"properties":{"n":{"type":"string"}}})");
  // u1 holds a grant through this role and u2 through his own record, since the delete has to
  // follow both ways. Each also has a grant on U that must remain.
  AddRole("granted", "g", R"(["T.view","U.view"])");
  AddUser("u1");
  Link("u1", "granted");
  AddUser("u2", std::nullopt, R"(["T.edit","U.edit"])");
  // Logging in fills the cache. Without it there would be no entry for the delete to refresh.
  for (const char* u : {"u1", "u2"}) ASSERT_TRUE((*cached)->LoginContext(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = u})) << u;
  // A missing entry gives "none", so an entry that was merely dropped can't be mistaken for one
  // that was refreshed.
  auto permissions = [&](const std::string& u) {
    auto m = service::cache::user::GetLogin(ctx, *redis, project, u);
    EXPECT_TRUE(m) << m.error().Error();
    return m && m->count("permissions") ? Text(m->at("permissions")) : std::string("none");
  };
  // These reads fix the starting state, so a shorter list after the delete can only come from the
  // delete.
  ASSERT_EQ(permissions("u1"), R"(["T.view","U.view"])");
  ASSERT_EQ(permissions("u2"), R"(["T.edit","U.edit"])");

  ASSERT_TRUE(gw->Delete(ctx, "table", project, "T", {}));
  // the role's member and the user holding a grant of his own lose it at once
  EXPECT_EQ(permissions("u1"), R"(["U.view"])");
  EXPECT_EQ(permissions("u2"), R"(["U.edit"])");
}

// Definitions are stored in parts and put together on reading, so this checks which members come
// back, which are left out, and what a projection still lets through.
TEST_P(Gateway, DefinitionsAreReadWithTheirFeatureSettings) {
  Define("seed", R"({"properties":{}})");  // the platform tables, as the project set-up makes them
  // The gateway makes root the creator, and the read below expects the creator as an object with
  // an id, so root needs a user record.
  AddUser("root");
  ASSERT_TRUE(gw->Post(ctx, "table", project, J(R"({"id":"dev","title":"d","function":["device"],
    "device":{"tags":[{"id":"t1"}]},"schema":{"properties":{"n":{"type":"string"}}}})"), {}));
  ASSERT_TRUE(gw->Post(ctx, "table", project, J(R"({"id":"plain","title":"p","function":[],
    "schema":{"properties":{}}})"), {}));

  json::Map dev;
  auto bytes = gw->Get(ctx, "table", project, "dev", &dev);
  ASSERT_TRUE(bytes) << bytes.error().Error();
  EXPECT_EQ(Text(dev["function"]), R"(["device"])");
  EXPECT_EQ(Text(dev["device"]), R"({"tags":[{"id":"t1"}]})");
  EXPECT_EQ(Text(dev["creator"]["id"]), R"("root")");  // whatever creator the document named
  EXPECT_FALSE(dev.contains("modifyTime"));
  // the stored creation time is kept
  const std::string* created = dev.contains("createTime") ? dev["createTime"].if_string() : nullptr;
  ASSERT_TRUE(created) << Text(json::Value::Object(dev));
  // A date and time down to the second, such as 2024-01-02 03:04:05, takes 19 characters. A time
  // that was never set would begin with 0001-01-01.
  EXPECT_GE(created->size(), 19u);
  EXPECT_NE(created->rfind("0001-01-01", 0), 0u);
  json::Map plain;
  ASSERT_TRUE(gw->Get(ctx, "table", project, "plain", &plain));
  // An empty feature list is stored and read back as an empty list, which differs from the NULL
  // list tried below.
  EXPECT_EQ(Text(plain["function"]), "[]");
  EXPECT_FALSE(plain.contains("device"));
  EXPECT_FALSE(gw->Get(ctx, "table", project, "ghost", {}));
  // a NULL feature list is no key at all
  reldb::Row nulled{{"function", json::Value()}};
  // The NULL is written straight to the store, and the column choice keeps the update to that one
  // field.
  ASSERT_TRUE(db->UpdateByID(ctx, project, "table", json::Value("plain"), nulled, {},
                             reldb::Columns::Only({"function"})));
  json::Map none;
  ASSERT_TRUE(gw->Get(ctx, "table", project, "plain", &none));
  EXPECT_FALSE(none.contains("function")) << Text(json::Value::Object(none));
  EXPECT_EQ(Text(none["title"]), R"("p")");

  json::Value list;
  // The title comes back although the projection doesn't name it, while function and schema stay
  // out, so a projection here narrows the row but isn't an exact list of its members.
  auto n = gw->Query(ctx, "table", project, J(R"({"project":{"id":1,"device":1},"filter":{"id":"dev"}})"), &list);
  ASSERT_TRUE(n) << n.error().Error();
  ASSERT_TRUE(list.if_list());
  ASSERT_EQ(list.if_list()->size(), 1u);
  const json::Map& row = *list.if_list()->front().if_map();
  EXPECT_EQ(Text(row.at("device")), R"({"tags":[{"id":"t1"}]})");
  EXPECT_EQ(Text(row.at("title")), R"("d")");
  EXPECT_FALSE(row.contains("function"));
  EXPECT_FALSE(row.contains("schema"));
}

// Each property stands for one rule by which a schema becomes a column description, and the checks
// follow in nearly the same order.
TEST_P(Gateway, ColumnDescriptionsFollowThePropertyKinds) {
  Define("cols", R"({"properties":{
    "kind":{"type":"string","fieldType":"select","enum1":["a",1],"enum_title1":["A","One"],"need":true},
    "owner":{"type":"object","relateTo":"User"},
    "alarm":{"type":"object","relateTo":"Warning"},
    "odd":{"type":"object","relateTo":"Other"},
    "up":{"type":"object","relate":{"id":"parent","fields":[{"key":"name"},{"x":1},{"key":"code"}]}},
    "named":{"type":"array","relate":{"id":"parent","relateName":"title","fields":[{"key":"name"}]}},
    "special":{"type":"object","fieldType":"location"},
    "n":{"type":"number","dbType":"int","unique":true},
    "when":{"type":"string","format":"custom","layout":"{YYYY}"},
    "renamed":{"type":"string","key":"other"}}})");
  auto cols = gw->getTableSchemaColsNameMap(ctx, project, "cols");
  ASSERT_TRUE(cols) << cols.error().Error();
  auto& c = *cols;
  EXPECT_EQ(c["kind"].FieldType, "select");
  // The number 1 among the enum values becomes the text "1", as the description holds strings
  // only.
  EXPECT_EQ(c["kind"].Enum1, (std::vector<std::string>{"a", "1"}));
  EXPECT_EQ(c["kind"].Enum_title1, (std::vector<std::string>{"A", "One"}));
  EXPECT_TRUE(c["kind"].Required);
  // The built-in targets are written with a capital in the schema and come out in lower case, each
  // with its own display field: name for a user, desc for a warning.
  EXPECT_EQ(c["owner"].RelateTo, "user");
  EXPECT_EQ(c["owner"].FieldType, "user");
  EXPECT_EQ(c["owner"].RelateName, "name");
  EXPECT_EQ(c["alarm"].RelateName, "desc");
  // A relateTo that is not known leaves no target, and the field type falls back to "other".
  EXPECT_EQ(c["odd"].RelateTo, "");
  EXPECT_EQ(c["odd"].FieldType, "other");
  EXPECT_EQ(c["up"].RelateTo, "parent");
  EXPECT_EQ(c["up"].RelateField, "code");  // the last element with a key
  EXPECT_EQ(c["up"].RelateName, "name");   // the first
  // An explicit relateName wins over the name taken from the fields, which would have been "name".
  EXPECT_EQ(c["named"].RelateName, "title");
  EXPECT_EQ(c["special"].SpecialObj, "location");
  EXPECT_EQ(c["n"].DbType, "int");
  EXPECT_TRUE(c["n"].Unique);
  EXPECT_EQ(c["when"].Format, "custom");
  EXPECT_EQ(c["when"].Layout, "{YYYY}");
  // A property with a key of its own is listed under that key and no longer under its property
  // name.
  EXPECT_TRUE(c.contains("other"));
  EXPECT_FALSE(c.contains("renamed"));
  for (const auto& [k, d] : c) EXPECT_FALSE(d.IsForeign) << k;
  auto none = gw->getTableSchemaColsNameMap(ctx, project, "ghost");
  // An unknown table gives success with an empty map, so a caller can't tell it from a table
  // without properties by the result alone.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Runs each test above once per dialect, with the dialect shown in the test's name.
INSTANTIATE_TEST_SUITE_P(Dialects, Gateway,
                         testing::Values(service::reldb::kSqlite, service::reldb::kPostgres, service::reldb::kMySQL),
                         model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
