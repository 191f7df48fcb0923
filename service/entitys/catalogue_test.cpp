// The catalogue against the record headers: a record declared with a table
// name of its own and left out of the catalogue would leave its table's name
// free for a work table.

#include "service/entitys/catalogue.h"
#include "service/entitys/log.h"
#include "service/entitys/project.h"
#include "service/entitys/user.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace nb::service::entitys {
namespace {

TEST(Catalogue, EveryRecordWithATableOfItsOwnIsListedOnce) {
  const char* root = std::getenv("NB_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "NB_SOURCE_DIR is not set";
  // `static std::string TableName() { return "name"; }` in a record header
  const std::regex declared(R"re(TableName\(\)\s*\{\s*return\s*"([^"]+)")re");
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(root) / "service" / "entitys")) {
    if (e.path().extension() != ".h") continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (std::sregex_iterator it(s.begin(), s.end(), declared), end; it != end; ++it) names.insert((*it)[1]);
  }
  ASSERT_GT(names.size(), 40u) << "the record headers were not read";
  for (const auto& n : names) EXPECT_NE(Catalogued(n), nullptr) << n << " is not in the catalogue";

  std::set<std::string> listed;
  for (const auto& t : Catalogue()) {
    EXPECT_TRUE(listed.insert(t.Name).second) << t.Name << " twice";
    EXPECT_FALSE(t.Columns.empty()) << t.Name;
  }
  // the two retention settings name their tables by a computed expression
  for (const char* n : {"archive_table_data_setting", "delete_table_data_setting"})
    EXPECT_NE(Catalogued(n), nullptr) << n;
  EXPECT_EQ(Catalogued("Table"), nullptr) << "names compare exactly";
}

// A project is set up with the catalogued tables a project keeps, each with
// the columns of its project record (the platform's users share the table
// name "user" with a project's), and the logs' archive; the platform's own
// tables and those their first write makes are not among them.
TEST(Catalogue, ProjectTablesAreTheProjectRecordsOfTheCatalogue) {
  std::map<std::string, const StoredTable*> project;
  for (const auto& t : ProjectTables()) {
    EXPECT_TRUE(project.emplace(t.Name, &t).second) << t.Name << " twice";
    if (t.Name != "log_archive") { EXPECT_NE(Catalogued(t.Name), nullptr) << t.Name; }
  }
  ASSERT_TRUE(project.count("user"));
  ASSERT_NE(User::GetColumns().size(), SpmUser::GetColumns().size()) << "the two user records no longer differ";
  EXPECT_EQ(project["user"]->Columns.size(), User::GetColumns().size());
  ASSERT_TRUE(project.count("log_archive"));
  EXPECT_EQ(project["log_archive"]->Columns.size(), Log::GetColumns().size());
  for (const char* n : {"table", "table_record", "flow", "role", "dept", "media_library_file_chunk"})
    EXPECT_TRUE(project.count(n)) << n;
  for (const char* n : {"backup", "backup_cycle", "project", "api_permission", "i18n", "event", "cron"})
    EXPECT_FALSE(project.count(n)) << n;
}

}  // namespace
}  // namespace nb::service::entitys
