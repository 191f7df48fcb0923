// The user permission context computed from the user's row and roles.
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/module/require_test_support.h"
#include "service/clock/clock.h"

#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/role_store_for_test.h"
#include "json/json.h"

#include <functional>

namespace nb::internal::app::bll {
namespace {

// Runs the permission context against a seeded store. The Store base supplies the database,
// request context, project and the AddUser, AddRole and Link helpers; SetUp then builds the object
// under test, and the tests seed what they need before asking for a user's info.
class UserInfoTest : public model::testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the setup would go on with a store that was never made ready.
    if (HasFatalFailure()) return;
    // a context is computed as at login: over the project's work tables
    ASSERT_TRUE(db->UpdateTable(ctx, project, "table", service::entitys::Table::GetColumns()));
    // RootUserName is what later sets the user "root" apart from the other seeded users, whose own
    // data looks the same.
    auto made = RowContext::New({.RoleModel = *model::Role::New(db),
                                 .TableSchemaModel = *model::TableSchema::New(db),
                                 .TableDataModel = *model::TableData::New(db),
                                 .Clock = service::clock::System(),
                                 .RootUserName = "root"});
    ASSERT_TRUE(made) << made.error().Error();
    logic = *made;
  }
  // A failed call is recorded as a test failure and gives an empty map, so the expectations that
  // follow report "<absent>" instead of reading a value out of an error.
  json::Map Info(const std::string& user) {
    auto r = logic->GetCurrentUserInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = user});
    EXPECT_TRUE(r) << user << ": " << r.error().Error();
    return r ? *r : json::Map{};
  }
  // Values are compared as JSON text: a string keeps its quotes, list order counts, and a missing
  // key differs from a stored false or [].
  static std::string Of(const json::Map& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? "<absent>" : json::Marshal(it->second).value_or("?");
  }
  std::shared_ptr<RowContext> logic;
};

TEST_P(UserInfoTest, PermissionsOfRolesAndUserNameTablesAndDashboards) {
  // "ext_t1" is also in role r1, so it must show up once, at the role's position; only "ext_t3"
  // and "dashboard_detailFilter" are new from the user.
  AddUser("u1", false, R"(["ext_t3","ext_t1","dashboard_detailFilter"])");
  AddRole("r1", "ops", R"(["ext_t1","table.view","dashboard_d1.view","dashboard_d2.edit","text.view"])");
  AddRole("r2", "more", R"(["ext_t2","dashboard_d3.delete","dashboard_x"])");
  Link("u1", "r1");
  Link("u1", "r2");
  auto info = Info("u1");
  EXPECT_EQ(Of(info, "isAdmin"), "false");
  EXPECT_EQ(Of(info, "isSuper"), "false");
  EXPECT_EQ(Of(info, "isApp"), "false");
  EXPECT_EQ(Of(info, "id"), R"("u1")");
  // Roles first, then the user's own, each once; "text.view" holds "ext"
  // inside a word and lands unchanged in both lists.
  EXPECT_EQ(Of(info, "permissions"),
            R"(["ext_t1","table.view","dashboard_d1.view","dashboard_d2.edit","text.view","ext_t2","dashboard_d3.delete","dashboard_x","ext_t3","dashboard_detailFilter"])");
  // "ext_t1" becomes "t1", while "table.view" contains no "ext" and is left out.
  EXPECT_EQ(Of(info, "tableFilterPermission"), R"(["t1","text.view","t2","t3"])");
  // Of the ten merged permissions the five dashboard ones drop out; "table.view" stays here, and
  // the "ext_" prefix is kept.
  EXPECT_EQ(Of(info, "dataFilterPermission"), R"(["ext_t1","table.view","text.view","ext_t2","ext_t3"])");
  // The suffix chooses among the three dashboard lists and only the id remains; "dashboard_x" has
  // no suffix and lands in none.
  EXPECT_EQ(Of(info, "dashboardFilterViewPermission"), R"(["d1"])");
  EXPECT_EQ(Of(info, "dashboardFilterEditPermission"), R"(["d2"])");
  EXPECT_EQ(Of(info, "dashboardFilterDeletePermission"), R"(["d3"])");
  EXPECT_EQ(Of(info, "hasDetailDashboardVerify"), "true");
}

TEST_P(UserInfoTest, RootAndAdministratorsGetNoPermissionLists) {
  AddUser("root", false, R"(["ext_t1"])");
  AddUser("boss", false, R"(["ext_t1"])");
  AddUser("flagged", true, R"(["ext_t1"])");
  // This role is the only difference between boss and an ordinary user.
  AddRole("r-admin", "超级管理员", R"(["ext_t9"])");
  Link("boss", "r-admin");

  auto root = Info("root");
  EXPECT_EQ(Of(root, "isAdmin"), "true");
  EXPECT_EQ(Of(root, "isSuper"), "true");
  EXPECT_EQ(Of(root, "permissions"), "[]");
  EXPECT_EQ(Of(root, "tableFilterPermission"), "[]");

  auto boss = Info("boss");
  EXPECT_EQ(Of(boss, "isAdmin"), "false");
  EXPECT_EQ(Of(boss, "isSuper"), "true");
  EXPECT_EQ(Of(boss, "permissions"), "[]");

  // The context looks at roles only, not at the user's own flag.
  auto flagged = Info("flagged");
  EXPECT_EQ(Of(flagged, "isSuper"), "false");
  EXPECT_EQ(Of(flagged, "tableFilterPermission"), R"(["t1"])");

  // No such user was added, yet the call succeeds. The empty list equals that of root and boss, so
  // the list alone cannot tell an administrator from someone without permissions.
  auto nobody = Info("nobody");
  EXPECT_EQ(Of(nobody, "isAdmin"), "false");
  EXPECT_EQ(Of(nobody, "tableFilterPermission"), "[]");
}

TEST_P(UserInfoTest, UndecodablePermissionTextIsAnError) {
  AddUser("u1", false, "not json");
  // The error has to reach the caller: an empty list in its place would look like a user who
  // simply holds no permissions.
  EXPECT_FALSE(logic->GetCurrentUserInfo(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1"}));
}

// The wiring builds the context with New, which names the first required
// collaborator it lacks.
TEST_P(UserInfoTest, NewRefusesWithoutARequiredCollaborator) {
  // The login cache, the data accesses of users, settings, dashboards and
  // departments, and the range reader are optional.
  module::testing::ExpectRefusedWithout<RowContext::Deps>(
      "bll::RowContext", RowContext::New,
      [&] {
        return RowContext::Deps{.RoleModel = *model::Role::New(db),
                                .TableSchemaModel = *model::TableSchema::New(db),
                                .TableDataModel = *model::TableData::New(db),
                                .Clock = service::clock::System()};
      },
      {NB_DROP(RoleModel), NB_DROP(TableSchemaModel), NB_DROP(TableDataModel), NB_DROP(Clock)});
}

// Parameterized tests run only through an instantiation; here that is SQLite alone.
INSTANTIATE_TEST_SUITE_P(Dialects, UserInfoTest, ::testing::Values(service::reldb::kSqlite), model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
