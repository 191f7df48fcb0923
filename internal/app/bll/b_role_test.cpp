// Role listing and update on every dialect: null repair, narrowing, the
// administrator role guard, name check, partial writes, links and the log.
#include "internal/app/bll/b_role.h"

#include <algorithm>

#include "internal/app/model/model/role_store_for_test.h"
#include "service/entitys/log.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

class RoleLogicTest : public model::testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    if (HasFatalFailure()) return;
    logic.DB = db;
    logic.LogModel = std::make_shared<model::Log>();
    logic.LogModel->DB = db;
    logic.RootUserName = "root";
    AddUser("root");
    AddUser("admin", true);
    AddUser("u1");
    AddUser("u2");
    AddRole("r-admin", "超级管理员");
    AddRole("r1", "ops", R"(["t1","t1.view","t2"])");
    AddRole("r2", "viewers", R"(["t2"])");
    Link("u1", "r1");
    Link("u2", "r1");
  }

  entitys::Role Stored(const std::string& id) {
    entitys::Role r;
    auto got = reldb::FindByIDAs(*db, ctx, project, "role", json::Value(id), r);
    EXPECT_TRUE(got) << got.error().Error();
    return r;
  }
  std::vector<std::string> Members(const std::string& role) {
    reldb::QueryOption q;
    q.Filter["roleId"] = json::Value(role);
    std::vector<entitys::UserRole> links;
    auto r = reldb::FindFilterAs(*db, ctx, project, "user_role", q, links);
    EXPECT_TRUE(r) << r.error().Error();
    std::vector<std::string> out;
    for (const auto& l : links) out.push_back(l.UserId);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<entitys::Log> Logs() {
    std::vector<entitys::Log> logs;
    auto r = reldb::FindFilterAs(*db, ctx, project, "log", {}, logs);
    if (!r) {
      EXPECT_EQ(r.error().StatusCode, 404) << r.error().Error();  // no log table yet
    }
    return logs;
  }
  std::vector<std::string> Ids(const std::string& user, reldb::QueryOption q = {}) {
    auto r = logic.Query(ctx, project, user, std::move(q));
    EXPECT_TRUE(r) << user << ": " << r.error().Error();
    std::vector<std::string> ids;
    if (r)
      for (const auto& ro : r->second) ids.push_back(ro.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  Role logic;
};

TEST_P(RoleLogicTest, UpdateRefusesTheAdministratorRoleForEveryCaller) {
  for (const char* type : {"user", "service"}) {
    entitys::RoleSchema body;
    body.Permission = std::vector<std::string>{"x"};
    auto r = logic.Update(ctx, project, "1.2.3.4", type, "r-admin", "root", body);
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error().StatusCode, 400);
    EXPECT_EQ(r.error().Code, kCodeSuperRoleLocked);
    EXPECT_EQ(r.error().Message, "不允许修改超级管理员角色");
  }
  EXPECT_FALSE(Stored("r-admin").Permission.has_value());

  auto missing = logic.Update(ctx, project, "", "service", "no-such-role", "root", entitys::RoleSchema{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code, errors::kCodeNotFound);
}

TEST_P(RoleLogicTest, UpdateWritesOnlyTheGivenMembers) {
  entitys::RoleSchema body;
  body.Permission = std::vector<std::string>{"t2"};
  ASSERT_TRUE(logic.Update(ctx, project, "", "service", "r1", "root", body));
  auto r1 = Stored("r1");
  EXPECT_EQ(r1.Name, "ops");
  ASSERT_TRUE(r1.Permission);
  EXPECT_EQ(*json::Parse(*r1.Permission), *json::Parse(R"(["t2"])"));
  EXPECT_EQ(r1.Disabled, std::optional<bool>(false));
  EXPECT_EQ(Members("r1"), (std::vector<std::string>{"u1", "u2"}));

  entitys::RoleSchema toggle;
  toggle.Disabled = true;
  ASSERT_TRUE(logic.Update(ctx, project, "", "service", "r1", "root", toggle));
  EXPECT_EQ(Stored("r1").Disabled, std::optional<bool>(true));
  toggle.Disabled = false;
  ASSERT_TRUE(logic.Update(ctx, project, "", "service", "r1", "root", toggle));
  EXPECT_EQ(Stored("r1").Disabled, std::optional<bool>(false));

  // An empty list is written as an empty list.
  body.Permission = std::vector<std::string>{};
  ASSERT_TRUE(logic.Update(ctx, project, "", "service", "r1", "root", body));
  ASSERT_TRUE(Stored("r1").Permission);
  EXPECT_EQ(*json::Parse(*Stored("r1").Permission), *json::Parse("[]"));
  EXPECT_EQ(Stored("r2").Permission, std::optional<std::string>(R"(["t2"])"));
  EXPECT_TRUE(Logs().empty());  // service calls leave no log
}

TEST_P(RoleLogicTest, UpdateChecksTheNameAndReplacesMembersWhenGiven) {
  entitys::RoleSchema taken;
  taken.Name = "viewers";
  std::string field;
  auto r = logic.Update(ctx, project, "", "user", "r1", "u1", taken, &field);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 120010003);
  EXPECT_EQ(r.error().Message, "名称[viewers]已被占用");
  EXPECT_EQ(r.error().Field, "name");
  EXPECT_EQ(field, "name");

  entitys::RoleSchema blank;
  blank.Name = "  ";
  auto b = logic.Update(ctx, project, "", "user", "r1", "u1", blank);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Code, 120010002);
  EXPECT_EQ(Stored("r1").Name, "ops");

  entitys::RoleSchema rename;
  rename.Name = "ops";  // its own name is free
  rename.Users.resize(1);
  rename.Users[0].ID = "u2";
  ASSERT_TRUE(logic.Update(ctx, project, "", "service", "r1", "u1", rename));
  EXPECT_EQ(Members("r1"), std::vector<std::string>{"u2"});

  entitys::RoleSchema noID;
  noID.Users.resize(1);
  auto e = logic.Update(ctx, project, "", "service", "r1", "u1", noID);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Code, 120020016);
  EXPECT_NE(e.error().Error().find("用户id为空"), std::string::npos) << e.error().Error();
  EXPECT_EQ(Members("r1"), std::vector<std::string>{"u2"});  // rolled back
}

TEST_P(RoleLogicTest, UserUpdateWritesTheRoleLog) {
  entitys::RoleSchema body;
  body.Description = "night shift";
  ASSERT_TRUE(logic.Update(ctx, project, "10.1.1.1", "user", "r1", "u1", body));
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  const auto& l = logs[0];
  EXPECT_EQ(l.Type, "角色修改");
  EXPECT_EQ(l.Message, std::optional<std::string>("角色修改"));
  EXPECT_EQ(l.RemoteAddr, "10.1.1.1");
  EXPECT_EQ(l.UserID, "u1");
  EXPECT_EQ(l.RoleID, "r1");
  EXPECT_EQ(l.DataTmpName, std::optional<std::string>("ops"));
  ASSERT_TRUE(l.Data && l.OldData);
  auto data = json::Parse(*l.Data);
  auto old = json::Parse(*l.OldData);
  ASSERT_TRUE(data && old);
  EXPECT_EQ(*data, *json::Parse(R"({"id":"r1","description":"night shift"})"));
  EXPECT_EQ(old->find("description")->get_string(), "night shift");
  EXPECT_EQ(old->find("name")->get_string(), "ops");
  // The old state lists the members, never with a password.
  ASSERT_TRUE(old->find("users"));
  EXPECT_EQ(old->find("users")->size(), 2u);
  EXPECT_EQ(l.OldData->find("argon2id"), std::string::npos);
}

TEST_P(RoleLogicTest, QueryRepairsNullFlagsAndNarrowsPlainUsers) {
  AddRole("r-null", "legacy", std::nullopt, std::nullopt);
  EXPECT_FALSE(Stored("r-null").Disabled.has_value());

  std::vector<std::string> all{"r-admin", "r-null", "r1", "r2"};
  EXPECT_EQ(Ids("root"), all);
  EXPECT_EQ(Stored("r-null").Disabled, std::optional<bool>(false));
  EXPECT_EQ(Ids("admin"), all);
  EXPECT_EQ(Ids("u1"), std::vector<std::string>{"r1"});
  EXPECT_TRUE(Ids("nobody").empty());

  reldb::QueryOption own;
  own.Filter["id"] = json::Value("r1");
  EXPECT_EQ(Ids("u1", own), std::vector<std::string>{"r1"});
  reldb::QueryOption foreign;
  foreign.Filter["id"] = json::Value("r2");
  EXPECT_TRUE(Ids("u1", foreign).empty());
}

TEST_P(RoleLogicTest, QueryReadsIdAndNameUnlessColumnsAreNamed) {
  auto bare = logic.Query(ctx, project, "root", {});
  ASSERT_TRUE(bare) << bare.error().Error();
  for (const auto& ro : bare->second) {
    EXPECT_FALSE(ro.Name.empty());
    EXPECT_FALSE(ro.Permission.has_value()) << ro.ID;
  }
  reldb::QueryOption every;
  for (const auto& c : entitys::Role::GetColumns())
    if (c.stored()) every.Project[c.name] = json::Value(std::int64_t{1});
  every.WithCount = true;
  auto full = logic.Query(ctx, project, "root", every);
  ASSERT_TRUE(full) << full.error().Error();
  EXPECT_EQ(full->first, 3);
  bool seen = false;
  for (const auto& ro : full->second)
    if (ro.ID == "r1") {
      seen = true;
      EXPECT_EQ(ro.Permission, (std::optional<std::vector<std::string>>{{"t1", "t1.view", "t2"}}));
      EXPECT_EQ(ro.Disabled, std::optional<bool>(false));
    }
  EXPECT_TRUE(seen);
}

INSTANTIATE_TEST_SUITE_P(Dialects, RoleLogicTest,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
