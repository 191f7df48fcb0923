// The catalogue against the record headers: a record declared with a table
// name of its own and left out of the catalogue would leave its table's name
// free for a work table.

#include "service/entitys/catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

}  // namespace
}  // namespace nb::service::entitys
