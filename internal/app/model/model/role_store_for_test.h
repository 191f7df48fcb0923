#pragma once
// For tests: a store client per dialect on the servers of the test command
// (SQLite file; PostgreSQL from NB_PG_*; MariaDB from NB_MYSQL_*), with a
// project id of the running test, and seeding of users, roles and links.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/reldb/client.h"
#include "service/reldb/store_for_test.h"
#include "service/reldb/dialect.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model::testing {

namespace reldb = service::reldb;
namespace entitys = service::entitys;

// A store whose project (database or schema) belongs to the running test and
// is dropped before and after it.
class Store : public ::testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string base = std::string(info->test_suite_name()) + "_" + info->name();
    for (auto& c : base)
      if (!(std::isalnum(static_cast<unsigned char>(c)))) c = '_';
    project = ("p" + std::to_string(::getpid()) + "_" + base).substr(0, 60);
    db = Open(GetParam());
    ASSERT_TRUE(db);
    (void)db->DropDB(project);
  }
  void TearDown() override {
    if (db) (void)db->DropDB(project);
    db.reset();
    if (cleanup) cleanup();
  }

  std::shared_ptr<reldb::DBClient> Open(std::string_view d) {
    return reldb::testdb::Open(d, "nbmodel", project, &cleanup);
  }

  void AddUser(const std::string& id, std::optional<bool> isSuper = std::nullopt,
               std::optional<std::string> permission = std::nullopt) {
    std::vector<entitys::User> users(1);
    users[0].ID = id;
    users[0].Name = "name-" + id;
    users[0].Password = "$argon2id$not-a-real-hash";
    users[0].IsSuper = isSuper;
    users[0].Permission = std::move(permission);
    auto r = reldb::InsertAs(*db, ctx, project, users);
    ASSERT_TRUE(r) << r.error().Error();
  }
  void AddRole(const std::string& id, const std::string& name, std::optional<std::string> permission = std::nullopt,
               std::optional<bool> disabled = false) {
    std::vector<entitys::Role> roles(1);
    roles[0].ID = id;
    roles[0].Name = name;
    roles[0].Permission = std::move(permission);
    roles[0].Disabled = disabled;
    auto r = reldb::InsertAs(*db, ctx, project, roles);
    ASSERT_TRUE(r) << r.error().Error();
  }
  void Link(const std::string& user, const std::string& role) {
    std::vector<entitys::UserRole> links(1);
    links[0].UserId = user;
    links[0].RoleId = role;
    auto r = reldb::InsertAs(*db, ctx, project, links);
    ASSERT_TRUE(r) << r.error().Error();
  }

  // A department-type work table: its definition and its row table
  // (columns id, name, users) holding rows.
  void AddDeptTypeTable(const std::string& id, reldb::Rows rows = {}) {
    std::vector<entitys::Table> defs(1);
    defs[0].ID = id;
    defs[0].Title = "部门表";
    defs[0].Function = R"(["dataAuth"])";
    auto r = reldb::InsertAs(*db, ctx, project, defs);
    ASSERT_TRUE(r) << r.error().Error();
    auto t = db->UpdateTable(
        ctx, project, id,
        {entitys::Column{.name = "id", .json_key = "id", .size = 64, .primary = true},
         entitys::Column{.name = "name", .json_key = "name", .type = entitys::SqlType::Varchar},
         entitys::Column{.name = "users", .json_key = "users", .type = entitys::SqlType::Varchar}});
    ASSERT_TRUE(t) << t.error().Error();
    if (rows.empty()) return;
    auto w = db->Insert(ctx, project, id, rows, {});
    ASSERT_TRUE(w) << w.error().Error();
  }

  const logger::Context ctx;
  std::string project;
  std::shared_ptr<reldb::DBClient> db;
  reldb::Cleanup cleanup;
};

inline std::string DialectName(const ::testing::TestParamInfo<std::string_view>& i) { return std::string(i.param); }

}  // namespace nb::internal::app::model::testing
