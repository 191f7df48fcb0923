// Helper of bench/rows_narrowed.sh: a token for the running core, and the
// seed of the narrowed list: users with a shared role, a department row
// that chooses some rows, and the rows of the work table with their
// creators and department field.
//
//   rows_narrowed_bench token <redis addr> <signing key> <project> <user>
//   rows_narrowed_bench seed <sqlite path> <project> <rows> <chosen> <role users> <creators> <password>
//   rows_narrowed_bench copy <sqlite path> <project> <table> <rows> <own>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "pkg/utils/password.h"
#include "service/entitys/user.h"
#include "service/reldb/client.h"
#include "service/reldb/typed.h"

namespace {

namespace reldb = nb::service::reldb;
namespace config = nb::service::config;
namespace entitys = nb::service::entitys;
using nb::json::Value;

// The creator of row i: one of the role's users or another creator.
std::string Creator(int i, int creators, int roleUsers) {
  int k = i % creators;
  return k < roleUsers ? "u" + std::to_string(k + 1) : "c" + std::to_string(k);
}

// The SQLite store at path, quiet.
auto OpenStore(const char* path) {
  config::RelDBConf c;
  c.LogLevel = 1;
  c.DBType = "sqlite3";
  c.Sqlite3.Path = path;
  return reldb::NewDB(c);
}

// Inserts n rows made by row(i) into table, 500 to a statement.
template <class RowOf>
bool InsertBatched(reldb::DBClient& s, const std::string& project, const std::string& table, int n, RowOf row) {
  for (int start = 0; start < n; start += 500) {
    reldb::Rows rows;
    for (int i = start; i < std::min(n, start + 500); ++i) rows.push_back(row(i));
    if (auto r = s.Insert({}, project, table, rows, {}); !r) return std::cerr << r.error().Error() << "\n", false;
  }
  return true;
}

int Seed(char** argv) {
  auto db = OpenStore(argv[2]);
  if (!db) return std::cerr << db.error().Error() << "\n", 1;
  reldb::DBClient& s = *db->first;
  const std::string project = argv[3];
  const int n = std::atoi(argv[4]), chosen = std::atoi(argv[5]), roleUsers = std::atoi(argv[6]),
            creators = std::atoi(argv[7]);
  auto hash = nb::pkg::utils::HashPassword(argv[8]);
  if (!hash) return std::cerr << hash.error().Error() << "\n", 1;

  std::vector<entitys::User> users;
  for (int k = 0; k < creators; ++k) {
    entitys::User u;
    u.ID = k < roleUsers ? "u" + std::to_string(k + 1) : "c" + std::to_string(k);
    u.Name = u.ID;
    u.Password = *hash;
    users.push_back(std::move(u));
  }
  std::vector<entitys::Role> roles(1);
  roles[0].ID = "shared";
  roles[0].Name = "shared";
  roles[0].Permission = R"(["ext_T"])";
  roles[0].Disabled = false;
  std::vector<entitys::UserRole> links;
  for (int k = 0; k < roleUsers; ++k) {
    entitys::UserRole l;
    l.UserId = "u" + std::to_string(k + 1);
    l.RoleId = "shared";
    links.push_back(std::move(l));
  }
  std::vector<entitys::UserDept> depts(1);
  depts[0].UserId = "u1";
  depts[0].TableId = "D";
  depts[0].DepartmentId = "d1";
  if (auto r = reldb::InsertAs(s, {}, project, users); !r) return std::cerr << r.error().Error() << "\n", 1;
  if (auto r = reldb::InsertAs(s, {}, project, roles); !r) return std::cerr << r.error().Error() << "\n", 1;
  if (auto r = reldb::InsertAs(s, {}, project, links); !r) return std::cerr << r.error().Error() << "\n", 1;
  if (auto r = reldb::InsertAs(s, {}, project, depts); !r) return std::cerr << r.error().Error() << "\n", 1;

  // d1 chooses the first rows; the others belong to d2
  std::string selected;
  for (int i = 0; i < chosen; ++i)
    selected += std::string(i ? "," : "") + R"({"id":"r)" + std::to_string(i) + R"(","name":""})";
  reldb::Rows d{{{"id", Value("d1")},
                 {"name", Value("chosen")},
                 {"tableDataSetting", Value(R"([{"table":{"id":"T","title":"T"},"selectRecord":[)" + selected + "]}]")}},
                {{"id", Value("d2")}, {"name", Value("others")}}};
  if (auto r = s.Insert({}, project, "D", d, {}); !r) return std::cerr << r.error().Error() << "\n", 1;
  const char* kinds[] = {"a", "b", "c", "d"};
  bool seeded = InsertBatched(s, project, "T", n, [&](int i) -> nb::json::Map {
    return {{"id", Value("r" + std::to_string(i))},
            {"name", Value("row " + std::to_string(i))},
            {"flow", Value(static_cast<double>((i * 37) % 100))},
            {"kind", Value(std::string(kinds[i % 4]))},
            {"unit", Value(std::string(i < chosen ? R"(["d1"])" : R"(["d2"])"))},
            {"creator", Value(Creator(i, creators, roleUsers))}};
  });
  if (!seeded) return 1;
  db->second();
  return 0;
}

// A table of n rows whose first own rows u1 created (the others: other
// creators), for the bulk-delete pass.
int Copy(char** argv) {
  auto db = OpenStore(argv[2]);
  if (!db) return std::cerr << db.error().Error() << "\n", 1;
  const std::string project = argv[3], table = argv[4];
  const int n = std::atoi(argv[5]), own = std::atoi(argv[6]);
  bool copied = InsertBatched(*db->first, project, table, n, [&](int i) -> nb::json::Map {
    return {{"id", Value("x" + std::to_string(i))},
            {"name", Value("row " + std::to_string(i))},
            {"flow", Value(static_cast<double>((i * 37) % 100))},
            {"creator", Value(i < own ? std::string("u1") : "c" + std::to_string(i % 80 + 20))}};
  });
  if (!copied) return 1;
  db->second();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "token" && argc == 6) return nb::bench::PrintToken(argv);
  if (mode == "seed" && argc == 9) return Seed(argv);
  if (mode == "copy" && argc == 7) return Copy(argv);
  std::cerr << "usage: rows_narrowed_bench token <redis> <key> <project> <user> | seed <sqlite path> <project> "
               "<rows> <chosen> <role users> <creators> <password> | copy <sqlite path> <project> <table> <rows> "
               "<own>\n";
  return 2;
}
