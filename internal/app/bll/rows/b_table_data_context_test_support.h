#pragma once
// For the tests of the permission context, the scopes and the permission
// filters: the row logic on a real store and the test Redis, with seeding
// of department-type tables, links, users' data settings and settings.

#include <gtest/gtest.h>

#include <cstdlib>

#include "service/clock/clock.h"
#include "internal/app/bll/rows/b_new_rows.h"
#include "internal/app/bll/rows/b_table_data_write_test_support.h"
#include "internal/app/model/model/users/m_user.h"
#include "internal/app/model/model/role_store_for_test.h"
#include "json/json.h"
#include "service/cache/user/user.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::bll::testsupport {

namespace entitys = service::entitys;
namespace reldb = service::reldb;


// A user record with the given id, shaped by fill.
inline entitys::User U(const std::string& id, const std::function<void(entitys::User&)>& fill = {}) {
  entitys::User u;
  u.ID = id;
  if (fill) fill(u);
  return u;
}

class Permission : public model::testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db->CreateDB(project));
    defs = *model::TableSchema::New(db);
    rows = *model::TableData::New(db);
    service::config::RedisConf rc;
    const char* addr = std::getenv("NB_REDIS_ADDR");
    ASSERT_TRUE(addr && *addr) << "NB_REDIS_ADDR is not set: start the test servers";
    rc.Addrs = {addr};
    auto r = service::redisdb::NewRedisDB(rc);
    ASSERT_TRUE(r) << r.error().Error();
    redis = r->first;
    redisCleanup = r->second;
    users = *model::User::New(db);
    auto built = NewRows(ContextParts(),
                         {.TableSchemaModel = defs,
                          .TableDataModel = rows,
                          .TableRecordModel = *model::TableRecord::New(defs, db),
                          .Clock = clock,
                          .RootUserName = "root"},
                         {.RoleModel = *model::Role::New(db),
                          .TableSchemaModel = defs,
                          .TableDataModel = rows,
                          .TableRecordModel = *model::TableRecord::New(defs, db),
                          .RootUserName = "root",
                          .Clock = clock},
                         {.TableSchemaModel = defs, .TableDataModel = rows, .Clock = clock, .RootUserName = "root"});
    ASSERT_TRUE(built) << built.error().Error();
    context = built->Context;
    reads = built->Reads;
    logic = built->Writes;
    bulk = built->Bulk;
    // the platform tables the reads below touch
    for (const auto& t : model::User::PlatformTables()) ASSERT_TRUE(db->UpdateTable(ctx, project, t.name, t.layout()));
    AddUser("root");
    caller.Ctx = ctx;
    caller.ProjectID = project;
    (void)redis->Del(ctx, project + ":loginInfo");
  }
  // The permission context under test: the store, the test Redis and the
  // test clock.
  RowContext::Deps ContextParts() {
    return OverStore({.RoleModel = *model::Role::New(db),
                      .TableSchemaModel = defs,
                      .TableDataModel = rows,
                      .Clock = clock,
                      .RootUserName = "root",
                      .Keys = std::make_shared<model::Keys>(redis),
                      .UserModel = users},
                     db);
  }
  void TearDown() override {
    if (redis) (void)redis->Del(ctx, project + ":loginInfo");
    if (redisCleanup) redisCleanup();
    Store::TearDown();
  }

  void Define(const std::string& id, const std::string& schema, std::vector<std::string> functions = {},
              const std::string& extra = "{}") {
    DefineTable(*db, *defs, ctx, project, id, schema, std::move(functions), extra);
  }
  // A department-type table whose rows name their parent in "parent".
  void DefineDepartments(const std::string& id) {
    Define(id,
           R"({"properties":{"name":{"type":"string"},"parent":{"type":"object","relateTo":")" + id +
               R"("},"tableSetting":{"type":"array"},"tableDataSetting":{"type":"array"}}})",
           {"dataAuth"});
  }
  void AddRows(const std::string& table, const std::vector<std::string>& docs) {
    reldb::Rows list;
    for (const auto& d : docs) list.push_back(Obj(d));
    auto r = db->Insert(ctx, project, table, list, {});
    ASSERT_TRUE(r) << r.error().Error();
  }
  // A user row as given (name and password filled in).
  void Put(entitys::User u) {
    if (u.Name.empty()) u.Name = "name-" + u.ID;
    u.Password = "$argon2id$not-a-real-hash";
    std::vector<entitys::User> list{std::move(u)};
    auto r = reldb::InsertAs(*db, ctx, project, list);
    ASSERT_TRUE(r) << r.error().Error();
  }
  void LinkDept(const std::string& user, const std::string& table, const std::string& dept) {
    std::vector<entitys::UserDept> links(1);
    links[0].UserId = user;
    links[0].TableId = table;
    links[0].DepartmentId = dept;
    auto r = reldb::InsertAs(*db, ctx, project, links);
    ASSERT_TRUE(r) << r.error().Error();
  }
  entitys::User Load(const std::string& id) {
    auto u = users->Get(ctx, project, id);
    EXPECT_TRUE(u) << u.error().Error();
    return u ? *u : entitys::User{};
  }
  errors::Result<json::Map> Login(const std::string& id) { return context->GetUserInfoInit(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, Load(id)); }
  json::Map Cached(const std::string& id) {
    auto m = service::cache::user::GetLogin(ctx, *redis, project, id);
    EXPECT_TRUE(m) << m.error().Error();
    return m ? *m : json::Map{};
  }
  void Cache(const std::string& id, const std::string& context) {
    ASSERT_FALSE(redis->HSet(ctx, project + ":loginInfo", id, context).Err());
  }

  std::shared_ptr<model::TableSchema> defs;
  std::shared_ptr<model::TableData> rows;
  std::shared_ptr<model::User> users;
  std::shared_ptr<service::redisdb::Client> redis;
  std::function<void()> redisCleanup;
  std::shared_ptr<RowContext> context;
  std::shared_ptr<RowReads> reads;   // the reads over it
  std::shared_ptr<RowWrites> logic;  // the writes over it
  std::shared_ptr<RowBulk> bulk;     // the bulk writes over them
  Caller caller;
  // the time of the validity tests; tests that depend on it move it
  std::shared_ptr<service::clock::ManualClock> clock =
      std::make_shared<service::clock::ManualClock>(service::clock::TimePoint(std::chrono::seconds(1'700'000'000)));
};

}  // namespace nb::internal::app::bll::testsupport
