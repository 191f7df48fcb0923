// The administrator check on every dialect.
#include "internal/app/model/model/m_role.h"

#include "internal/app/model/model/role_store_for_test.h"

namespace nb::internal::app::model {
namespace {

class AdminRoleCheckTest : public testing::Store {};

TEST_P(AdminRoleCheckTest, SuperFlagOrAdministratorRoleByExactName) {
  AddUser("super", true);
  AddUser("holder", false);
  AddUser("disabled-holder");
  AddUser("near-miss", false);
  AddUser("plain");
  AddUser("dangling");
  AddRole("r-admin", "超级管理员");
  AddRole("r-admin-off", " 超级管理员", std::nullopt, true);
  AddRole("r-other", "操作员");
  AddRole("r-longer", "超级管理员2");
  Link("holder", "r-admin");
  Link("holder", "r-other");
  Link("near-miss", "r-admin-off");
  Link("near-miss", "r-longer");
  Link("plain", "r-other");
  Link("dangling", "r-deleted");
  // A disabled administrator role still counts.
  ASSERT_TRUE(db->UpdateByID(ctx, project, "role", json::Value("r-admin"), {{"disabled", json::Value(true)}}, {},
                             service::reldb::Columns::NonEmpty()));
  Link("disabled-holder", "r-admin");

  struct Case {
    const char* user;
    bool admin;
  } cases[] = {{"super", true},  {"holder", true},    {"disabled-holder", true}, {"near-miss", false},
               {"plain", false}, {"dangling", false}, {"no-such-user", false}};
  for (const auto& c : cases) {
    auto r = (*Role::New(db))->AdminRoleCheck(ctx, project, c.user);
    ASSERT_TRUE(r) << c.user << ": " << r.error().Error();
    EXPECT_EQ(*r, c.admin) << c.user;
  }
}

TEST_P(AdminRoleCheckTest, MissingProjectIsTheNotFoundError) {
  auto r = (*Role::New(db))->AdminRoleCheck(ctx, project, "u1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().StatusCode, 404);
  EXPECT_EQ(r.error().Code, errors::kCodeNotFound);
}

TEST_P(AdminRoleCheckTest, UserWithoutLinkTablesIsNoAdministrator) {
  AddUser("u1", false);  // only the user table exists
  auto r = (*Role::New(db))->AdminRoleCheck(ctx, project, "u1");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_FALSE(*r);
}

INSTANTIATE_TEST_SUITE_P(Dialects, AdminRoleCheckTest,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::model
