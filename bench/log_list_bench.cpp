// Helper of bench/log_list.sh: a token for the running core, the seed (logs,
// their users and work tables, and the user the script narrows), and
// the direct rate of the log list's reads through the sqlite3 C API with
// prepared statements: the count, the page of 50 newest logs (with the
// visibility condition for the narrowed user), then the page's users and
// work tables, each read once with the page's ids.
//
//   log_list_bench token <redis addr> <signing key> <project> <user>
//   log_list_bench seed <sqlite path> <project> <logs> <users> <tables> <narrowed user>
//   log_list_bench direct <sqlite path> <threads> <seconds> [root|narrowed]
//
// "direct" prints its rate, then the logs of its page and the count.

#include <sqlite3.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "json/json.h"
#include "service/entitys/log.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"

namespace {

namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
namespace json = nb::json;

int Seed(char** argv) {
  auto db = reldb::NewDB(nb::bench::StoreConf("sqlite", argv[2]));
  if (!db) return std::cerr << db.error().Error() << "\n", 1;
  auto& store = *db->first;
  const std::string project = argv[3], narrowed = argv[7];
  const int logs = std::atoi(argv[4]), users = std::atoi(argv[5]), tables = std::atoi(argv[6]);
  std::vector<entitys::User> us(users + 1);
  for (int i = 0; i < users; ++i) us[i].ID = "u" + std::to_string(i), us[i].Name = "user " + std::to_string(i);
  // the narrowed user, without a role; bench/log_list.sh gives him two tables
  us[users].ID = narrowed;
  us[users].Name = narrowed;
  if (auto r = reldb::InsertAs(store, {}, project, us); !r) return std::cerr << r.error().Error() << "\n", 1;
  std::vector<entitys::Table> ts(tables);
  for (int i = 0; i < tables; ++i) ts[i].ID = "t" + std::to_string(i), ts[i].Title = "table " + std::to_string(i);
  if (auto r = reldb::InsertAs(store, {}, project, ts); !r) return std::cerr << r.error().Error() << "\n", 1;
  const char* types[] = {"表增加", "表修改", "用户登录", "工作表记录修改"};
  const std::int64_t t0 = 1704067200LL * 1000000000LL;
  for (int at = 0; at < logs; at += 1000) {
    std::vector<entitys::Log> rows;
    for (int i = at; i < std::min(logs, at + 1000); ++i) {
      entitys::Log l;
      l.ID = json::ObjectID::New().Hex();
      l.Type = types[i % 4];
      l.Message = l.Type;
      l.RemoteAddr = "10.0.0.1";
      l.UserID = "u" + std::to_string(i % users);
      l.TableID = "t" + std::to_string(i % tables);
      l.TableDataID = "r" + std::to_string(i % 1000);
      l.Time = json::Time::FromUnixNano(t0 + static_cast<std::int64_t>(i) * 1000000000LL);
      rows.push_back(std::move(l));
    }
    if (auto r = reldb::InsertAs(store, {}, project, rows); !r) return std::cerr << r.error().Error() << "\n", 1;
  }
  db->second();
  return 0;
}

// One round: what GET /core/log reads for one page.
struct Worker {
  sqlite3* db = nullptr;
  sqlite3_stmt *count = nullptr, *page = nullptr, *users = nullptr, *tables = nullptr;

  bool Open(const std::string& path, bool narrowed) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) return false;
    // the visibility of the narrowed user: his two tables, the logs his
    // permissions name (none) and the logs of no row
    const std::string where = narrowed ? R"( WHERE ("table" IN ('t0','t1') OR "needPermission" IN (SELECT value FROM json_each('[]')) OR "tableData" = '' OR "tableData" IS NULL))"
                                       : "";
    return sqlite3_prepare_v2(db, ("SELECT count(*) FROM \"log\"" + where).c_str(), -1, &count, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db, ("SELECT \"id\",\"user\",\"table\" FROM \"log\"" + where + " ORDER BY \"time\" DESC LIMIT 50").c_str(),
                              -1, &page, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db, R"(SELECT "id","name" FROM "user" WHERE "id" IN (SELECT value FROM json_each(?)))", -1,
                              &users, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db, R"(SELECT "id","title" FROM "table" WHERE "id" IN (SELECT value FROM json_each(?)))", -1,
                              &tables, nullptr) == SQLITE_OK;
  }
  static std::string Cell(sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char*>(t) : "";
  }
  static std::string Ids(const std::set<std::string>& ids) {
    json::Array a;
    for (const auto& id : ids) a.push_back(json::Value(id));
    return json::MarshalValue(json::Value(std::move(a))).value_or("[]");
  }
  // The page's logs and the count, after the page was written as the
  // reply's JSON text; nothing when a read failed.
  struct Read {
    long long rows = 0, total = 0;
  };
  std::optional<Read> Round() {
    sqlite3_reset(count);
    if (sqlite3_step(count) != SQLITE_ROW) return std::nullopt;
    const auto total = sqlite3_column_int64(count, 0);
    struct Row {
      std::string id, user, table;
    };
    std::vector<Row> rows;
    std::set<std::string> userIds, tableIds;
    sqlite3_reset(page);
    while (sqlite3_step(page) == SQLITE_ROW) {
      rows.push_back({Cell(page, 0), Cell(page, 1), Cell(page, 2)});
      userIds.insert(rows.back().user);
      tableIds.insert(rows.back().table);
    }
    std::map<std::string, std::string> names, titles;
    const std::string u = Ids(userIds), t = Ids(tableIds);
    sqlite3_reset(users);
    sqlite3_bind_text(users, 1, u.c_str(), static_cast<int>(u.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(users) == SQLITE_ROW) names[Cell(users, 0)] = Cell(users, 1);
    sqlite3_reset(tables);
    sqlite3_bind_text(tables, 1, t.c_str(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(tables) == SQLITE_ROW) titles[Cell(tables, 0)] = Cell(tables, 1);
    json::Array out;
    for (const auto& r : rows)
      out.push_back(json::Value(json::Map{{"id", json::Value(r.id)},
                                          {"user", json::Value(json::Map{{"id", json::Value(r.user)},
                                                                         {"name", json::Value(names[r.user])}})},
                                          {"table", json::Value(json::Map{{"id", json::Value(r.table)},
                                                                          {"title", json::Value(titles[r.table])}})}}));
    const long long shown = static_cast<long long>(out.size());
    if (total == 0 || json::MarshalValue(json::Value(std::move(out))).value_or("").empty()) return std::nullopt;
    return Read{shown, total};
  }
  ~Worker() {
    for (auto* s : {count, page, users, tables}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
};

int Direct(char** argv, int argc) {
  const std::string path = argv[2];
  const int threads = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const bool narrowed = argc > 5 && std::string(argv[5]) == "narrowed";
  nb::bench::RoundWork work;
  return nb::bench::PrintRateAndWork(threads, seconds, "the direct reads failed", work, [&](int, auto more, long& done) {
    Worker w;
    if (!w.Open(path, narrowed)) return false;
    for (; more(); ++done) {
      auto got = w.Round();
      if (!got || !work.Same(got->rows, got->total)) return false;
    }
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "token" && argc == 6) return nb::bench::PrintToken(argv);
  if (mode == "seed" && argc == 8) return Seed(argv);
  if (mode == "direct" && (argc == 5 || argc == 6)) return Direct(argv, argc);
  std::cerr << "usage: see the head of bench/log_list_bench.cpp\n";
  return 2;
}
