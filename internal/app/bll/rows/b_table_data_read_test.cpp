// The row read road of the logic against a real SQLite store (and the test
// Redis): the column map, the permission conditions and their merge, the
// narrowing, the data-interface road against a fake data service, the
// decorations and the grouped reads.
#include <gtest/gtest.h>

#include "service/clock/clock.h"
#include "internal/app/bll/rows/b_new_rows.h"
#include "internal/app/bll/rows/b_table_data_read.h"
#include "internal/app/bll/rows/b_table_data_write_test_support.h"
#include "internal/app/model/model/m_realtime.h"
#include "internal/app/model/model/role_store_for_test.h"
#include "json/json.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

// ASSERT_ macros need a function that returns void, so a parse failure is recorded with EXPECT_
// and the caller goes on with a default value. The first failure a test prints is therefore the
// one that names the bad text.
json::Value J(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}
// Text that parses to something other than an object gives an empty map without a recorded
// failure; only text that does not parse is reported, by J.
json::Map Obj(const std::string& text) {
  json::Value v = J(text);
  return v.if_map() ? *v.if_map() : json::Map{};
}
// A value that cannot be encoded shows as "?", which matches none of the expected texts. Expected
// texts compared with this must spell object keys in sorted order, whatever order the input had:
// {"name":..,"$or":..} is expected as {"$or":..,"name":..}.
std::string Text(const json::Value& v) { return json::Marshal(v).value_or("?"); }
std::string Text(const json::Map& m) { return Text(json::Value::Object(m)); }

// The data service's proxy: answers by key; a missing key fails.
class FakeSource final : public DataInterface {
 public:
  // Interface key to the raw answer body. Tests change it between calls, and erasing a key is how
  // they make that interface fail.
  std::map<std::string, std::string> replies;
  std::vector<std::pair<std::string, std::string>> calls;  // key, body
  errors::Result<std::string> DataInterfaceProxy(const nb::logger::Context&, std::string_view, const std::string& key,
                                                 const json::Value& body) override {
    // Recorded before the lookup, so a call that fails for want of a reply still counts. Tests
    // rely on this to show that a read never reached the service, and clear the list first when
    // they count calls.
    calls.emplace_back(key, json::MarshalValue(body).value_or(""));
    auto it = replies.find(key);
    if (it == replies.end()) return errors::Err(errors::New("响应不成功, unreachable"));
    return it->second;
  }
};

// Runs the row logic over the parameter's database and the test Redis, with FakeSource in place of
// the data service. A test sets up tables with Define, rows with AddRows and, for a narrowed
// caller, the login context with LoginContext; then it reads through List or logic->Get.
class RowRead : public model::testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    // A failed ASSERT_ in Store::SetUp returns only from that function, so it has to be asked for
    // here before db is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db->CreateDB(project));
    defs = *model::TableSchema::New(db);
    rows = *model::TableData::New(db);
    service::config::RedisConf rc;
    const char* addr = std::getenv("NB_REDIS_ADDR");
    // A missing server address fails the test instead of skipping it, so a run without Redis
    // cannot pass unnoticed.
    ASSERT_TRUE(addr && *addr) << "NB_REDIS_ADDR is not set: start the test servers";
    rc.Addrs = {addr};
    auto r = service::redisdb::NewRedisDB(rc);
    ASSERT_TRUE(r) << r.error().Error();
    redis = r->first;
    redisCleanup = r->second;
    source = std::make_shared<FakeSource>();
    // The fixture keeps the same defs and rows objects that it hands to the option groups, so the
    // tests and the logic work on one set of models over one database.
    auto built = NewRows(testsupport::OverStore({.RoleModel = *model::Role::New(db),
                                                 .TableSchemaModel = defs,
                                                 .TableDataModel = rows,
                                                 .Clock = service::clock::System(),
                                                 .RootUserName = "root",
                                                 .Keys = std::make_shared<model::Keys>(redis)},
                                                db),
                         {.TableSchemaModel = defs,
                          .TableDataModel = rows,
                          .TableRecordModel = *model::TableRecord::New(defs, db),
                          .RealtimeModel = *model::Realtime::New(redis),
                          .Peer = source,
                          .Clock = service::clock::System(),
                          .RootUserName = "root"},
                         {.RoleModel = *model::Role::New(db),
                          .TableSchemaModel = defs,
                          .TableDataModel = rows,
                          .RootUserName = "root",
                          .Clock = service::clock::System()},
                         {.TableSchemaModel = defs,
                          .TableDataModel = rows,
                          .Clock = service::clock::System(),
                          .RootUserName = "root"});
    ASSERT_TRUE(built) << built.error().Error();
    context = built->Context;
    logic = built->Reads;
    // "root" equals the RootUserName given above, and the tests use it as the caller who sees all
    // rows. "u2" is the caller whose view is narrowed by what LoginContext stores for it.
    AddUser("root");
    AddUser("u2");
    caller.Ctx = ctx;
    caller.ProjectID = project;
  }
  void TearDown() override {
    // Redis outlives the test, so the keys it wrote are deleted here, while the client still
    // works; redisCleanup comes after. A key may be listed twice, since LoginContext adds it on
    // each call, and deleting an absent key does no harm. If SetUp stopped before redis was set,
    // keys is empty and the client is not touched.
    for (const auto& k : keys) (void)redis->Del(ctx, k);
    if (redisCleanup) redisCleanup();
    Store::TearDown();
  }

  // functions carries the table's kinds: "dataAuth" makes it a department-type table, "device" and
  // "warning" are features of its table records. extra is a JSON object for further members of the
  // definition, such as "permission" or "dataSource".
  void Define(const std::string& id, const std::string& schema, std::vector<std::string> functions = {},
              const std::string& extra = "{}") {
    testsupport::DefineTable(*db, *defs, ctx, project, id, schema, std::move(functions), extra);
  }
  // Inserts straight into the database, past the row logic, so a test decides exactly what is
  // stored. Array and object columns are therefore given as their JSON text, for example
  // "tags":"[1,2]". A failed ASSERT_ here ends only this helper, not the calling test.
  void AddRows(const std::string& table, const std::vector<std::string>& docs) {
    reldb::Rows list;
    for (const auto& d : docs) list.push_back(Obj(d));
    auto r = db->Insert(ctx, project, table, list, {});
    ASSERT_TRUE(r) << r.error().Error();
  }
  // The contexts of a project share one Redis hash with a field per user. A second call for the
  // same user replaces the whole context, so scopes set earlier are gone. The key is noted before
  // the write, so TearDown deletes it even if the assertion fails.
  void LoginContext(const std::string& user, const std::string& context) {
    std::string key = project + ":loginInfo";
    keys.push_back(key);
    ASSERT_FALSE(redis->HSet(ctx, key, user, context).Err());
  }
  // The query goes in twice, parsed and as its raw text, and both must come from the same string.
  // A text that does not parse is reported and leaves a default query option.
  entity::InputParam ListInput(const std::string& table, const std::string& query, const std::string& user) {
    entity::InputParam in;
    in.ProjectID = project;
    in.UserID = user;
    in.TableId = table;
    auto q = reldb::ParseQueryOption(query);
    EXPECT_TRUE(q) << query;
    in.Query = q ? *q : reldb::QueryOption{};
    in.QueryString = query;
    return in;
  }
  errors::Result<CountRows> List(const std::string& table, const std::string& query, const std::string& user = "root") {
    return logic->Query(caller, ListInput(table, query, user));
  }

  std::shared_ptr<model::TableSchema> defs;
  std::shared_ptr<model::TableData> rows;
  std::shared_ptr<service::redisdb::Client> redis;
  std::function<void()> redisCleanup;
  std::shared_ptr<FakeSource> source;
  std::shared_ptr<RowContext> context;
  std::shared_ptr<RowReads> logic;
  Caller caller;
  std::vector<std::string> keys;
};

// Pins how a property of a definition becomes a column entry: which spellings are translated,
// which relation members are derived and which properties get no entry at all.
TEST_P(RowRead, ColumnMapDescribesEachProperty) {
  Define("t", R"({"properties":{
      "sel":{"type":"array","fieldType":"select","relateTo":"User","enum1":["a",2,""],"enum_title1":["A","B"]},
      "dep":{"type":"object","relateTo":"Department"},
      "site":{"type":"object","relateTo":"Site"},
      "rows":{"type":"array","relate":{"id":"other","fields":[{"key":"a"},{"x":1},{"key":"b"}]}},
      "named":{"type":"object","relate":{"id":"other","relateName":"title"}},
      "extra":{"type":"object","fieldType":"map"},
      "n":{"type":"number","dbType":"int","unique":true,"need":true},
      "when":{"type":"string","format":"custom","layout":"2006/01/02"},
      "renamed":{"type":"string","key":"k2"},
      "untyped":{"title":"x"},
      "notobject":5}})");
  auto m = logic->getTableSchemaColsNameMap(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "t");
  ASSERT_TRUE(m) << m.error().Error();
  auto col = [&](const char* k) { return m->count(k) ? m->at(k) : json::Value(); };
  // Enum values come out as texts and blank ones are dropped: ["a",2,""] becomes ["a","2"].
  EXPECT_EQ(Text(col("sel")["enum1"]), R"(["a","2"])");
  EXPECT_EQ(Text(col("sel")["enum_title1"]), R"(["A","B"])");
  // "User" and "Site" leave relateTo empty, while "Department" is translated to "dept" and gets
  // the shown name "name" although the definition gives none.
  EXPECT_EQ(col("sel")["relateTo"], json::Value(""));
  EXPECT_EQ(col("dep")["relateTo"], json::Value("dept"));
  EXPECT_EQ(col("dep")["fieldType"], json::Value("department"));
  EXPECT_EQ(col("dep")["relateName"], json::Value("name"));
  EXPECT_EQ(col("site")["relateTo"], json::Value(""));
  EXPECT_EQ(col("site")["fieldType"], json::Value("site"));
  EXPECT_EQ(col("rows")["relateTo"], json::Value("other"));
  // With several related fields the first keyed one, "a", is the relateName and the next keyed
  // one, "b", the relateField. The entry {"x":1} has no key and is passed over.
  EXPECT_EQ(col("rows")["relateField"], json::Value("b"));
  EXPECT_EQ(col("rows")["relateName"], json::Value("a"));
  EXPECT_EQ(col("named")["relateName"], json::Value("title"));
  EXPECT_EQ(col("extra")["specialObj"], json::Value("map"));
  EXPECT_EQ(col("n")["dbType"], json::Value("int"));
  EXPECT_EQ(col("n")["unique"], json::Value(true));
  EXPECT_EQ(col("n")["required"], json::Value(true));
  EXPECT_EQ(col("when")["layout"], json::Value("2006/01/02"));
  // A "key" member replaces the property's own name in the map, so "renamed" is found only as
  // "k2". Properties without a type, or that are no object, are left out without an error.
  EXPECT_TRUE(m->count("k2"));
  EXPECT_FALSE(m->count("renamed"));
  EXPECT_FALSE(m->count("untyped"));
  EXPECT_FALSE(m->count("notobject"));
  // A table without a definition answers with an empty map, not with an error.
  auto none = logic->getTableSchemaColsNameMap(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "nosuch");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(RowRead, PermissionConditionsAreAlternativesBesideTheCallersFilter) {
  json::Map user = Obj(R"({"id":"U","roles":["r1"],"department":{"units":["d1"]}})");
  // The entry sits under "view" because that is the action the calls below pass as their last
  // argument.
  auto perm = [](const std::string& entry) { return json::Array{J(R"({"view":)" + entry + "}")}; };
  // text is the caller's query, entry the permission rule, want the whole query afterwards. The
  // rule's alternatives go into "$or". If the caller already has an "$or", the rule's one moves
  // into "$and", so that both must hold; joining the two lists would let the caller's own
  // alternatives widen what he may see. A rule met by the user's role or department, or "public",
  // adds no condition. An unheld role gives "creator":[], which admits nobody.
  struct Case {
    const char* what;
    std::string text;
    std::string entry;
    std::string want;
  } cases[] = {
      {"no rule", R"({"limit":3})", R"({"permissionLimit":[]})", R"({"limit":3})"},
      {"self, empty text", "", R"({"permissionLimit":["self"]})", R"({"filter":{"$or":[{"creatorId":"U"}]}})"},
      {"self beside a filter", R"({"filter":{"name":"v"},"limit":10})", R"({"permissionLimit":["self"]})",
       R"({"filter":{"$or":[{"creatorId":"U"}],"name":"v"},"limit":10})"},
      {"the caller's own $or stays", R"({"filter":{"$or":[{"name":"a"},{"name":"b"}]}})",
       R"({"permissionLimit":["self"]})",
       R"({"filter":{"$and":[{"$or":[{"creatorId":"U"}]}],"$or":[{"name":"a"},{"name":"b"}]}})"},
      {"public wins", R"({"filter":{"name":"v"}})", R"({"permissionLimit":["self","public"]})",
       R"({"filter":{"name":"v"}})"},
      {"held role adds nothing", "", R"({"permissionLimit":["specificRole"],"roles":[{"id":"r1"},"r2"]})", "{}"},
      {"other role admits nobody", "", R"({"permissionLimit":["specificRole"],"roles":["r9"]})",
       R"({"filter":{"$or":[{"creator":[]}]}})"},
      {"own department", "", R"({"permissionLimit":["specificDepartment"],"department":{"units":["d1"]}})", "{}"},
      {"filter text replaced", R"({"filter":"x"})", R"({"permissionLimit":["self"]})",
       R"({"filter":{"$or":[{"creatorId":"U"}]}})"},
  };
  for (const auto& c : cases) {
    auto got = context->filterPermissionDataSQLV2(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, c.text, user, perm(c.entry), "view");
    ASSERT_TRUE(got) << c.what << ": " << got.error().Error();
    EXPECT_EQ(Text(*got), c.want) << c.what;
  }
  // The user's roles and id are required even when the permission entry is empty, and each has its
  // own error code. An empty role list is enough to get past the roles check, as the next call
  // shows.
  auto noRoles = context->filterPermissionDataSQLV2(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "", Obj(R"({"id":"U"})"), perm("{}"), "view");
  ASSERT_FALSE(noRoles);
  EXPECT_EQ(noRoles.error().Code, kCodeRolesOfContext);
  auto noId = context->filterPermissionDataSQLV2(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "", Obj(R"({"roles":[]})"), perm("{}"), "view");
  ASSERT_FALSE(noId);
  EXPECT_EQ(noId.error().Code, kCodeIDOfContext);
  // An entry of "roles" may be an id or an object with an id, as in the table above; an object
  // without one is an error, not a role that nobody holds.
  auto badRoles = context->filterPermissionDataSQLV2(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "", user, perm(R"({"permissionLimit":["specificRole"],"roles":[{}]})"), "view");
  ASSERT_FALSE(badRoles);
  EXPECT_EQ(badRoles.error().Code, 120210021);
}

TEST_P(RowRead, NarrowedCallersSeeTheirScopeAndTheirOwnRows) {
  Define("pumps", R"({"properties":{"name":{"type":"string"},"creator":{"type":"string"}}})", {},
         R"({"permission":{"view":{"permissionLimit":["self"]},"edit":{"permissionLimit":["self"]}}})");
  AddRows("pumps", {R"({"id":"p1","name":"a","creator":"u2"})", R"({"id":"p2","name":"b","creator":"root"})",
                    R"({"id":"p3","name":"c","creator":"u2"})"});
  // p1 stands twice in the scope on purpose: the row must still be listed and counted once. The
  // scope is {p1,p2} and u2's own rows are {p1,p3}, so only p1 passes both.
  LoginContext("u2", R"({"id":"u2","roles":[],"nodeInUser":[{"tableId":"pumps","data":["p1","p2","p1"]}]})");
  auto r = List("pumps", R"({"withCount":true,"project":{"name":1}})", "u2");
  ASSERT_TRUE(r) << r->second.size();
  ASSERT_EQ(r->first, 1) << "the scope (p1, p2) and the view rule (own rows) both hold";
  EXPECT_EQ(r->second[0].at("id"), json::Value("p1"));
  EXPECT_EQ(r->second[0].at("editPermission"), json::Value(true));
  // the single read: in the scope and his own (p1), in the scope only (p2),
  // his own only (p3)
  for (const auto& [row, seen] : {std::pair{"p1", true}, std::pair{"p2", false}, std::pair{"p3", false}}) {
    // A row the caller may not see comes back as an empty map with success, so a hidden row is
    // told by its emptiness and not by an error.
    auto one = logic->Get(ForUser(caller, "u2"), "", json::Value(row), "pumps");
    ASSERT_TRUE(one) << row << ": " << one.error().Error();
    EXPECT_EQ(!one->empty(), seen) << row << ": " << Text(*one);
  }

  // everybody may see, only creators may edit
  Define("open", R"({"properties":{"name":{"type":"string"},"creator":{"type":"string"}}})", {},
         R"({"permission":{"view":{"permissionLimit":["public"]},"edit":{"permissionLimit":["self"]}}})");
  AddRows("open", {R"({"id":"o1","creator":"u2"})", R"({"id":"o2","creator":"root"})"});
  // "all" puts the whole table in scope and the view rule is public, so both rows are listed. What
  // differs is the edit rule, which marks only u2's own row o1 as editable and deletable.
  LoginContext("u2", R"({"id":"u2","roles":[],"nodeInUser":[{"tableId":"open","all":true}]})");
  auto open = List("open", R"({})", "u2");
  ASSERT_TRUE(open) << open.error().Error();
  ASSERT_EQ(open->second.size(), 2u);
  for (const auto& row : open->second) {
    bool own = row.at("id") == json::Value("o1");
    EXPECT_EQ(row.at("editPermission"), json::Value(own)) << Text(row);
    EXPECT_EQ(row.at("deletePermission"), json::Value(own)) << Text(row);
  }
  // Replaces the context again. This one holds no departmentIDList, so the list of the
  // department-type table below must be empty with a count of 0, not the whole table.
  LoginContext("u2", R"({"id":"u2","roles":[],"nodeInUser":[{"tableId":"pumps","data":["p1","p2","p1"]}]})");

  // department-type tables narrow by the caller's own departments of them
  Define("units", R"({"properties":{"name":{"type":"string"}}})", {"dataAuth"});
  AddRows("units", {R"({"id":"d1","name":"x"})", R"({"id":"d2","name":"y"})"});
  auto none = List("units", R"({"withCount":true})", "u2");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, 0);
  EXPECT_TRUE(none->second.empty());
  LoginContext("u2", R"({"id":"u2","roles":[],"departmentIDList":{"units":["d2"]}})");
  auto mine = List("units", R"({"withCount":true})", "u2");
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->second.size(), 1u);
  EXPECT_EQ(mine->second[0].at("id"), json::Value("d2"));
}

TEST_P(RowRead, DataInterfaceTablesAskTheDataService) {
  Define("remote", R"({"properties":{"name":{"type":"string"}}})", {},
         R"({"dataSource":{"getMany":"gm","count":"c","get":"g"}})");
  source->replies["gm"] = R"([{"id":"x","name":"far"}])";
  // The count interface answers with text that must be a whole number: "7" is read as 7, while "7
  // rows" below is kCodeSourceCountText. A call that fails is told apart as kCodeSourceCount.
  source->replies["c"] = "7";
  auto r = List("remote", R"({"filter":{"name":"far"},"withCount":true})");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(r->first, 7);
  ASSERT_EQ(r->second.size(), 1u);
  EXPECT_EQ(Text(r->second[0]), R"({"id":"x","name":"far"})") << "answered as it came";

  source->replies["c"] = "7 rows";
  auto bad = List("remote", R"({"withCount":true})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code, kCodeSourceCountText);
  source->replies.erase("c");
  auto failed = List("remote", R"({"withCount":true})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Code, kCodeSourceCount);
  // A list answer that is not JSON gives no rows and still succeeds, unlike an unreadable count,
  // which is an error.
  source->replies["gm"] = "not json";
  auto undecodable = List("remote", R"({})");
  ASSERT_TRUE(undecodable);
  EXPECT_TRUE(undecodable->second.empty());

  Define("nocount", R"({"properties":{}})", {}, R"({"dataSource":{"getMany":"gm"}})");
  source->replies["gm"] = "[]";
  // Asking for a count where the definition names no count interface is an error of its own, even
  // though getMany has a reply ready.
  auto noCount = List("nocount", R"({"withCount":true})");
  ASSERT_FALSE(noCount);
  EXPECT_EQ(noCount.error().Code, kCodeSourceNoCount);
  EXPECT_EQ(noCount.error().Message, "数据源数量接口为空");

  // a narrowed caller's body carries the narrowed filter
  LoginContext("u2", R"({"id":"u2","roles":[],"nodeInUser":[{"tableId":"remote","data":["x"]}]})");
  // Cleared so that the size below counts this list alone. The query has no withCount, so the only
  // call expected is getMany.
  source->calls.clear();
  auto narrowed = List("remote", R"({"filter":{"name":"far"}})", "u2");
  ASSERT_TRUE(narrowed) << narrowed.error().Error();
  ASSERT_EQ(source->calls.size(), 1u);
  EXPECT_NE(source->calls[0].second.find(R"("$in":["x"])"), std::string::npos) << source->calls[0].second;

  // the single read: admitted first, the service's object as it is
  source->replies["g"] = R"({"id":"x","v":1})";
  auto one = logic->Get(ForUser(caller, "root"), "", json::Value("x"), "remote");
  ASSERT_TRUE(one) << one.error().Error();
  EXPECT_EQ(Text(*one), R"({"id":"x","v":1})");
  source->calls.clear();
  // u2's scope in "remote" is x, so y is refused before the service is asked. The reply under "g"
  // would otherwise answer for y as well, since FakeSource looks only at the interface key.
  auto hidden = logic->Get(ForUser(caller, "u2"), "", json::Value("y"), "remote");
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->empty());
  EXPECT_TRUE(source->calls.empty()) << "a row outside the scope never reaches the data service";
}

TEST_P(RowRead, DecorationsOfListedAndSingleRows) {
  Define("lines", R"({"properties":{"name":{"type":"string"}}})");
  Define("units", R"({"properties":{"name":{"type":"string"}}})", {"dataAuth"});
  Define("pumps", R"({"properties":{"name":{"type":"string"},"born":{"type":"string"},
      "line":{"type":"object","relate":{"id":"lines"}},
      "peers":{"type":"array","relate":{"id":"lines"}},
      "unit":{"type":"array","relate":{"id":"units"}},
      "tags":{"type":"array"}},"form":["name"]})",
         {"device", "warning"});
  // table_record gets its feature columns from the definition's functions, so this has to run
  // before the record with "device" and "warning" is inserted. The result is an assertion because
  // the insert and the `_settings` checks below build on it.
  ASSERT_TRUE(defs->ChangeTableRecordStruct(project, "table_record", [&] {
    entitys::TableSchema d;
    d.ID = "pumps";
    d.Function = std::vector<std::string>{"device", "warning"};
    return d;
  }()));
  AddRows("table_record", {R"({"id":"rec1","tableData":"p1","tableInfo":"pumps","device":"{\"driver\":\"x\"}",
                               "warning":"not json"})"});
  AddRows("lines", {R"({"id":"l1","name":"L1"})", R"({"id":"l2","name":"L2"})"});
  AddRows("units", {R"({"id":"d1","name":"D1"})"});
  // p1 has a value for each decoration: a zero date, a single link, a link list and a department
  // list. Its peers name l3, which has no row in "lines", so l3 must not turn up among the
  // parents. p2 has only a name and shows what is left out when there is nothing to decorate.
  AddRows("pumps", {R"({"id":"p1","name":"a","born":"0001-01-01T00:00:00Z","line":"l1","peers":"[\"l2\",\"l3\"]",
                        "unit":"[\"d1\"]","tags":"[1,2]"})",
                    R"({"id":"p2","name":"b"})"});
  auto r = List("pumps", R"({"project":{"born":1,"line":1,"peers":1,"unit":1,"tags":1,"_settings.device":1}})");
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(r->second.size(), 2u);
  // The query has no sort, so the rows are told apart by id and not by position.
  const json::Map& p1 = r->second[0].at("id") == json::Value("p1") ? r->second[0] : r->second[1];
  const json::Map& p2 = r->second[0].at("id") == json::Value("p1") ? r->second[1] : r->second[0];
  EXPECT_FALSE(p1.count("born")) << "zero dates are left out: " << Text(p1);
  EXPECT_FALSE(p1.count("name")) << "the label only under _label: " << Text(p1);
  EXPECT_EQ(Text(p1.at("_label")), R"({"name":"a"})");
  EXPECT_EQ(Text(p1.at("tags")), "[1,2]") << "list texts decoded";
  EXPECT_EQ(Text(p1.at("_department")), R"({"units":[{"id":"d1"}]})") << "the field as read, its records";
  EXPECT_EQ(Text(p1.at("_deptTableAndField")), R"({"units":"unit"})");
  // Collected into a set because the order of `_parent` is not part of what is checked. Each entry
  // is "table|row id".
  std::set<std::string> parents;
  for (const auto& e : *p1.at("_parent").if_list()) parents.insert(*e.if_string());
  // "unit" relates to a work table too, so it is a parent link as well
  EXPECT_EQ(parents, (std::set<std::string>{"lines|l1", "lines|l2", "units|d1"})) << Text(p1.at("_parent"));
  // The record's "warning" text is no JSON, but only "_settings.device" is projected, so it does
  // not show here. The device text is decoded into an object.
  EXPECT_EQ(Text(p1.at("_settings")), R"({"device":{"driver":"x"}})") << "only the projected feature";
  EXPECT_FALSE(p2.count("_settings")) << "no record, no _settings in a list";
  EXPECT_FALSE(p1.count("focus")) << "focus only when asked for";

  // p2 has no table record, which in the single form gives an empty `_settings`, where the list
  // leaves the member out. With no links there is no `_parent`, and focus is present without being
  // asked for.
  auto one = logic->Get(ForUser(caller, "root"), "", json::Value("p2"), "pumps");
  ASSERT_TRUE(one) << one.error().Error();
  EXPECT_EQ(one->at("name"), json::Value("b")) << "the label stays in a single row";
  EXPECT_EQ(Text(one->at("_settings")), "{}");
  EXPECT_FALSE(one->count("_parent"));
  EXPECT_EQ(one->at("focus"), json::Value(false));
  EXPECT_FALSE(one->count("editPermission"));
}

// The list written as text straight from the store's rows says what the
// rows of the list encode to, byte for byte: every column kind, texts the
// encoder escapes or replaces, JSON columns, zero dates and empty columns.
// A page with decorations that read beyond the row comes back as its rows.
TEST_P(RowRead, ListTextIsTheTextOfTheListedRows) {
  // The column names also test the order of members in the text: in byte order "Zed" comes before
  // "_x", and both before the lower-case names. An order that ignores case would differ.
  Define("kinds", R"({"properties":{"name":{"type":"string"},"note":{"type":"string"},
      "count":{"type":"number"},"ratio":{"type":"number","dbType":"Double"},"on":{"type":"boolean"},
      "tags":{"type":"array"},"meta":{"type":"object"},"when":{"type":"string","format":"datetime"},
      "made":{"type":"string","dateType":"createTime"},"Zed":{"type":"string"},"_x":{"type":"string"}}})");
  Define("labelled", R"({"properties":{"name":{"type":"string"}},"form":["name"]})");
  Define("linked", R"({"properties":{"name":{"type":"string"},"line":{"type":"object","relate":{"id":"labelled"}}}})");
  // k1 holds the characters the encoder escapes and a count, 9007199254740993, one above 2^53,
  // which a double cannot hold exactly. k2 swaps the JSON kinds, an object in the array column and
  // a list in the object column. k3 has texts that are no JSON or are empty, and k5 leaves all
  // columns but the id empty.
  AddRows("kinds", {
      R"({"id":"k1","name":"quote \" back \\ slash \/ tab \t nl \n ctl \u0001 \u001f",
          "note":"<b>&amp;</b> \u2028 \u2029",
          "count":9007199254740993,"ratio":0.1,"on":true,"tags":"[1,\"a\",{\"z\":1,\"a\":[]}]",
          "meta":"{\"b\":2,\"a\":{\"y\":null}}","when":"2024-02-29T23:59:59.123456789+08:00",
          "made":"2023-01-01T00:00:00Z","Zed":"upper first","_x":"under"})",
      R"({"id":"k2","name":"温度 ☃ 😀","note":"0001-01-01 is a zero date","count":-42,"ratio":1e21,"on":false,
          "tags":"{\"not\":\"a list\"}","meta":"[1,2]"})",
      R"({"id":"k3","name":"","note":"not json [","count":0,"ratio":-1e-7,"tags":"not json","meta":"",
          "Zed":"\u0000 nul"})",
      R"({"id":"k5"})",
  });
  // texts that are no UTF-8, which the encoder writes with replacement characters
  reldb::Rows bad{{{"id", json::Value(std::string("k4 \" id"))},
                   {"name", json::Value(std::string("bad \xff\xfe utf8"))},
                   {"tags", json::Value(std::string("[\"\xff\"]"))},
                   {"meta", json::Value(std::string("{\"k\":\"\xc3\"}"))}}};
  // These rows are built as values, not parsed with Obj, so that the raw bytes reach the store:
  // 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte character that never ends. They stand
  // both in a plain column and inside JSON texts.
  ASSERT_TRUE(db->Insert(ctx, project, "kinds", bad, {}));
  AddRows("labelled", {R"({"id":"l1","name":"L1"})"});
  AddRows("linked", {R"({"id":"n1","name":"N1","line":"l1"})"});

  struct Case {
    std::string table, query;
    bool asText;
  };
  // The same query is run twice and compared byte for byte, so each case fixes its row order: by a
  // sort, or by matching at most one row. A new case has to do the same. "labelled" needs the
  // label and "linked" a parent link, so these two come back as rows; a page without rows is still
  // written as text.
  const std::vector<Case> cases = {
      {"kinds",
       R"({"project":{"name":1,"note":1,"count":1,"ratio":1,"on":1,"tags":1,"meta":1,"when":1,"made":1,"Zed":1,
           "_x":1,"createTime_default":1},"sort":{"id":1},"withCount":true})",
       true},
      {"kinds", R"({"sort":{"id":-1}})", true},
      {"kinds", R"({"filter":{"on":true},"project":{"name":1,"tags":1},"withCount":true})", true},
      {"kinds", R"({"filter":{"id":"none"},"project":{"name":1}})", true},
      {"labelled", R"({"project":{"name":1}})", false},
      {"linked", R"({"project":{"name":1,"line":1}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + " " + c.query);
    auto rows = List(c.table, c.query);
    ASSERT_TRUE(rows) << rows.error().Error();
    json::Array list;
    // Moves the rows out, so rows->second is not to be read after this; rows->first is still good
    // for the count check.
    for (auto& row : rows->second) list.push_back(json::Value::Object(std::move(row)));
    auto page = logic->QueryText(caller, ListInput(c.table, c.query, "root"));
    ASSERT_TRUE(page) << page.error().Error();
    EXPECT_EQ(page->count, rows->first);
    // Asserted, not expected, because the branch below chooses between the text and the rows by
    // this same flag, and a page that took the wrong road has nothing fit to compare.
    ASSERT_EQ(page->text.has_value(), c.asText);
    if (page->text) {
      EXPECT_EQ(*page->text, Text(json::Value::List(std::move(list))));
    } else {
      json::Array again;
      for (auto& row : page->rows) again.push_back(json::Value::Object(std::move(row)));
      EXPECT_EQ(Text(json::Value::List(std::move(again))), Text(json::Value::List(std::move(list))));
    }
  }
}

TEST_P(RowRead, GroupedReadsConvertValuesAndAggregateRealtimeValues) {
  Define("pumps", R"({"properties":{"kind":{"type":"string","fieldType":"select","enum1":["a","b"],"enum_title1":["甲","乙"]},
      "site":{"type":"string"}}})");
  AddRows("pumps", {R"({"id":"r1","kind":"a","site":"s"})", R"({"id":"r2","kind":"b","site":"s"})",
                    R"({"id":"r3","kind":"c","site":"s"})"});
  // Grouped select values are shown by their titles: "a" and "b" take the titles at the same place
  // in enum_title1. "c" is not among the enum values and stays as it is stored.
  auto g = List("pumps", R"({"groupBy":{"k":"$kind"},"groupFields":{"n":{"$sum":1}},"sort":{"k":1}})");
  ASSERT_TRUE(g) << g.error().Error();
  std::set<std::string> kinds;
  for (const auto& o : g->second) kinds.insert(Text(o.at("k")));
  EXPECT_EQ(kinds, (std::set<std::string>{R"("甲")", R"("乙")", R"("c")"}));

  // A row's realtime values lie in the Redis hash project:table:row:data, one field per parameter,
  // each a JSON object with "value". r3 gets a text for a value, to show what an aggregate makes
  // of something that is no number.
  for (const auto& [row, value] : {std::pair{"r1", "-0.5"}, std::pair{"r2", "0.25"}, std::pair{"r3", "bad"}}) {
    std::string key = project + ":pumps:" + row + ":data";
    keys.push_back(key);
    std::string text = std::string(value) == "bad" ? R"({"value":"x"})" : std::string(R"({"value":)") + value + "}";
    ASSERT_FALSE(redis->HSet(ctx, key, "temp", text).Err());
  }
  // "$param-temp-x" reads the parameter "temp" as well: hi is 0.25, the largest value stored for
  // it, so what follows the second dash does not change the parameter.
  auto a = List("pumps", R"({"groupBy":{"s":"$site"},"groupFields":{"lo":{"$min":"$param-temp"},
      "hi":{"$max":"$param-temp-x"},"f":{"$first":"$param-temp"},"l":{"$last":"$param-temp"},
      "sum":{"$sum":"$param-temp"},"col":{"$sum":"$kind"}},"withCount":true})");
  ASSERT_TRUE(a) << a.error().Error();
  // The count is 3, as many as the rows read, although they form a single group.
  EXPECT_EQ(a->first, 3);
  ASSERT_EQ(a->second.size(), 1u);
  // Worked through in the order r1, r2, r3: the first value is -0.5, and the last, r3's text,
  // shows as 0. The lowest is -0.5, the highest 0.25 and the sum -0.5 + 0.25 = -0.25; these three
  // would be the same whether r3 counts as 0 or not at all.
  EXPECT_EQ(Text(a->second[0]), R"({"f":-0.5,"hi":0.25,"l":0,"lo":-0.5,"s":"s","sum":-0.25})")
      << "the last row's value is not a number; column aggregates beside them are dropped";
}

TEST_P(RowRead, GroupedRelationValuesAndDepartmentNames) {
  Define("units", R"({"properties":{"name":{"type":"string"},"code":{"type":"string"}}})", {"dataAuth"});
  Define("sites", R"({"properties":{"name":{"type":"string"},"city":{"type":"string"}}})");
  Define("pumps", R"({"properties":{"unit":{"type":"array","relate":{"id":"units"}},
      "site":{"type":"object","relate":{"id":"sites","fields":[{"key":"name"},{"key":"city"}]}}}})");
  AddRows("units", {R"({"id":"d1","name":"Ops","code":"O"})", R"({"id":"d2","name":"Lab","code":"L"})"});
  AddRows("sites", {R"({"id":"s1","name":"North","city":"Oslo"})"});
  // p1 stores its departments as a JSON list and p2 as a bare id. Both forms must be turned into
  // names, and they stay two groups though d2 is in both.
  AddRows("pumps", {R"({"id":"p1","unit":"[\"d1\",\"d2\"]","site":"s1"})", R"({"id":"p2","unit":"d2","site":"s1"})"});
  auto byUnit = List("pumps", R"({"groupBy":{"u":"$unit"},"groupFields":{"n":{"$sum":1}}})");
  ASSERT_TRUE(byUnit) << byUnit.error().Error();
  std::set<std::string> units;
  for (const auto& g : byUnit->second) units.insert(Text(g.at("u")));
  EXPECT_EQ(units, (std::set<std::string>{R"(["Ops","Lab"])", R"("Lab")"}))
      << "a list of department rows as their names, one id as its name";
  // "sites" lists the fields name and city, so the relateField is "city" and not the shown name.
  // Both rows link to s1 and fall into one group, and the value is a list even for one related
  // row.
  auto bySite = List("pumps", R"({"groupBy":{"s":"$site"},"groupFields":{"n":{"$sum":1}}})");
  ASSERT_TRUE(bySite) << bySite.error().Error();
  ASSERT_EQ(bySite->second.size(), 1u);
  EXPECT_EQ(Text(bySite->second[0].at("s")), R"(["Oslo"])") << "the related rows' relateField";
}

// The dialect is a parameter of the fixture, so a further database is added here; only SQLite is
// run now.
INSTANTIATE_TEST_SUITE_P(Sqlite, RowRead, testing::Values(reldb::kSqlite), model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll

namespace nb::internal::app::bll::read {
namespace {

// Stricter than Obj above: text that is valid JSON but no object fails the test too.
json::Map M(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v && v->if_map()) << text;
  return v && v->if_map() ? *v->if_map() : json::Map{};
}

TEST(RowFilterRewrite, RelationIdsAndUserIdsMoveToTheirFieldsAtEveryLevel) {
  // The relation view is filled by hand, so these rewrites are tested without a definition or a
  // store.
  Relations rel;
  rel.targets = {{"rel", "sites"}, {"owner", "user"}};
  rel.show = {{"rel", "name"}, {"owner", "name"}};
  json::Map cols = M(R"({"day":{"format":"date"}})");
  json::Map filter = M(R"({"relId":"a","ownerId":{"$in":["u1"]},"creatorId":"u2","modifyUserId":{"plain":1},
      "$and":[{"relId":"b","$or":[{"ownerId":"u3"}]}],"$or":[{"creatorId":"u4"}],"day":"not a date"})");
  json::Map proj;
  // ProjectPass only reads the filter and must see its original keys, so it goes first;
  // RewritePass then moves those keys, as from "relId" to "rel". Both add to the same proj, which
  // is checked as a whole at the end.
  ProjectPass(filter, rel, proj);
  ASSERT_TRUE(RewritePass(filter, rel, cols, proj));
  // The move reaches into "$and" and "$or" at any depth shown here. An object moves with its key
  // if it holds operators, like {"$in":["u1"]}, but {"plain":1} has none, so "modifyUserId" stays.
  // "day" is a date column whose text does not parse, and it keeps its text.
  EXPECT_EQ(json::MarshalValue(json::Value::Object(filter)).value_or(""),
            R"({"$and":[{"$or":[{"owner":"u3"}],"rel":"b"}],"$or":[{"creator":"u4"}],"creator":"u2","day":"not a date",)"
            R"("modifyUserId":{"plain":1},"owner":{"$in":["u1"]},"rel":"a"})");
  // "modifyUser.id" is projected although its condition was not moved, so the projection does not
  // depend on the move.
  for (const char* k : {"rel", "rel.id", "rel.name", "owner", "owner.id", "owner.name", "creator", "creator.id",
                        "creator.name", "modifyUser.id"})
    EXPECT_TRUE(proj.count(k)) << k << " in " << json::MarshalValue(json::Value::Object(proj)).value_or("");
}

TEST(RowFilterRewrite, BuiltInTimesMustParseOthersMayStayText) {
  Relations rel;
  json::Map proj;
  // One bound has a time of day and the other only a date; no pattern is given, and both forms
  // must be read. The column map is empty, so createTime is known as a time by its name alone.
  json::Map ok = M(R"({"createTime":{"$gte":"2024-01-02 03:04:05","$lt":"2024-01-03"}})");
  ASSERT_TRUE(RewritePass(ok, rel, {}, proj));
  const json::Map& bounds = *ok.at("createTime").if_map();
  EXPECT_TRUE(bounds.at("$gte").if_time());
  EXPECT_TRUE(bounds.at("$lt").if_time());
  // For a built-in time a bound that cannot be read is an error, since the condition could not be
  // compared with times.
  json::Map bad = M(R"({"modifyTime":{"$gte":"xx"}})");
  auto r = RewritePass(bad, rel, {}, proj);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, kCodeTimeCondition);
  // A column known as a time only by its format is treated bound by bound: "xx" stays text while
  // "2024-05-06" beside it becomes a time.
  json::Map lenient = M(R"({"when":{"$gte":"xx","$lt":"2024-05-06"}})");
  ASSERT_TRUE(RewritePass(lenient, rel, M(R"({"when":{"format":"datetime"}})"), proj));
  EXPECT_EQ(lenient.at("when").if_map()->at("$gte"), json::Value("xx"));
  EXPECT_TRUE(lenient.at("when").if_map()->at("$lt").if_time());
}

TEST(RowFilterRewrite, DayIdsOfGroupedRowsShowTheNextDay) {
  // 2024 is a leap year, so the day after 02-28 is 02-29 and not 03-01, which shows that the
  // calendar is used. "2024-2-28" lacks the leading zero of the pattern and stays, as does the
  // number.
  json::Map row = M(R"({"id":{"day":"2024-02-28","other":"2024-2-28","n":1}})");
  ASSERT_TRUE(ShiftDateId(row));
  EXPECT_EQ(json::MarshalValue(row.at("id")).value_or(""), R"({"day":"2024-02-29","n":1,"other":"2024-2-28"})");
}

}  // namespace
}  // namespace nb::internal::app::bll::read
