// The log list's department keys: a department named by a text or by an
// operator's list restricts the logs to the rows its data settings give,
// at the top, inside "$and", or none at all; an operator on one value
// restricts nothing; departments that give no rows leave no log.
#include "internal/app/bll/logs/b_log.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/bll/rows/b_table_data_write_test_support.h"
#include "internal/app/model/model/logs/m_log.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/users/m_user.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

// L1 points at row a of table T, L2 at row b of T and L3 at row c of V. Department d1 chooses T/a,
// d2 chooses V/c and d3 has no settings. No department gives L2, so finding it in a result shows
// that the key restricted nothing.
class LogDepartments : public testsupport::RowWriteStore {
 protected:
  void SetUp() override {
    RowWriteStore::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it is checked here
    // before the store's members are used.
    if (HasFatalFailure()) return;
    auto logs = *model::Log::New(db, *model::User::New(db));
    auto l = Log::New({.LogModel = logs,
                       .Writer = *LogWriter::New({.LogModel = logs}),
                       .RoleModel = *model::Role::New(db),
                       .UserModel = *model::User::New(db),
                       .TableModel = defs,
                       .Context = this->context,
                       .RootUserName = "root"});
    ASSERT_TRUE(l) << l.error().Error();
    log = *l;
    // The same caller, but with the ID that was given above as RootUserName, so the queries run as
    // the root user.
    root = caller;
    root.UserID = "root";
    // departments of the built-in tree and the rows their settings choose
    std::vector<entitys::Dept> depts(3);
    depts[0].ID = "d1", depts[0].Name = "one";
    // The setting is a JSON text: a list of tables, each with the ids of its chosen rows.
    depts[0].DataSetting = R"([{"table":{"id":"T"},"selectType":"记录选择","selectRecord":[{"id":"a"}]}])";
    depts[1].ID = "d2", depts[1].Name = "two";
    depts[1].DataSetting = R"([{"table":{"id":"V"},"selectType":"记录选择","selectRecord":[{"id":"c"}]}])";
    depts[2].ID = "d3", depts[2].Name = "none";
    ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, depts));
    std::vector<entitys::Log> rows(3);
    // Table and row of each log; entry i belongs to the log with the ID L(i + 1).
    const char* where[][2] = {{"T", "a"}, {"T", "b"}, {"V", "c"}};
    for (int i = 0; i < 3; ++i) {
      rows[i].ID = "L" + std::to_string(i + 1);
      rows[i].Type = "表修改";
      rows[i].RemoteAddr = "a";
      rows[i].TableID = where[i][0];
      rows[i].TableDataID = where[i][1];
    }
    ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, rows));
  }
  std::shared_ptr<Log> log;
  Caller root;
};

TEST_P(LogDepartments, ADepartmentKeyKeepsTheLogsOfTheRowsItsDepartmentsGive) {
  struct Case {
    const char* what;
    const char* filter;
    std::set<std::string> ids;
  } cases[] = {
      {"one department by text", R"({"departmentId":"d1"})", {"L1"}},
      {"a list of departments", R"({"departmentId":{"$in":["d1","d2"]}})", {"L1", "L3"}},
      {"an operator on one value restricts nothing", R"({"departmentId":{"$eq":"d1"}})", {"L1", "L2", "L3"}},
      {"inside $and", R"({"$and":[{"departmentId":"d2"},{"type":"表修改"}]})", {"L3"}},
      {"with another condition", R"({"departmentId":"d1","type":"表修改"})", {"L1"}},
      {"a department without settings", R"({"departmentId":"d3"})", {}},
      {"one that no row has", R"({"departmentId":{"$in":["nobody"]}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Query changes the option it is given, so each case starts with a new one, and its filter and
    // projection are examined after the call.
    reldb::QueryOption q;
    auto filter = json::Parse(c.filter);
    // The failed parse is ruled out first, so the value is looked at only when there is one.
    ASSERT_TRUE(filter && filter->is_map_kind());
    q.Filter = *filter->if_map();
    q.WithCount = true;
    auto page = log->Query(root, q);
    ASSERT_TRUE(page) << page.error().Error();
    std::set<std::string> got;
    for (const auto& l : page->Logs) got.insert(l.ID);
    EXPECT_EQ(got, c.ids);
    // The count has to follow the same restriction as the list: 1 for d1 alone, 0 for d3.
    EXPECT_EQ(page->Count, static_cast<std::int64_t>(c.ids.size()));
    // the key is gone from the filter; its relation is projected
    EXPECT_EQ(json::MarshalValue(json::Value(q.Filter)).value_or("").find("departmentId"), std::string::npos);
    // The projection is looked at only where the key stood at the top of the filter and some log
    // was expected.
    if (!c.ids.empty() && std::string(c.filter).find("$and") == std::string::npos) {
      EXPECT_TRUE(q.Project.contains("department.id") && q.Project.contains("department.name"));
    }
  }
}

// Runs the cases once per SQL dialect, since the restriction has to give the same logs in each of
// them.
INSTANTIATE_TEST_SUITE_P(Dialects, LogDepartments, ::testing::Values(reldb::kSqlite, reldb::kPostgres, reldb::kMySQL),
                         model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
