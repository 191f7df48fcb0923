// Helper of bench/time_ranges.sh: a token for the running core, and the seed
// rows of the work table with their time column spread over the last 90
// days, then an index on it.
//
//   time_ranges_bench token <redis addr> <signing key> <project> <user>
//   time_ranges_bench seed <sqlite path> <table> <rows>

#include <sqlite3.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "bench/bench_util.h"
#include "service/reldb/client.h"

namespace {

namespace reldb = nb::service::reldb;

int Seed(char** argv) {
  const std::string path = argv[2], table = argv[3];
  auto db = reldb::NewDB(nb::bench::StoreConf("sqlite", path));
  if (!db) return std::cerr << db.error().Error() << "\n", 1;
  const long n = std::atol(argv[4]);
  const std::int64_t now = nb::json::Time::Now().UnixNano();
  const std::int64_t span = 90LL * 86400 * 1'000'000'000LL;
  for (long start = 0; start < n; start += 1000) {
    reldb::Rows rows;
    for (long i = start; i < std::min(n, start + 1000); ++i)
      rows.push_back({{"id", nb::json::Value("r" + std::to_string(i))},
                      {"name", nb::json::Value("row " + std::to_string(i))},
                      {"D", nb::json::Value(nb::json::Time::FromUnixNano(now - span / n * i))}});
    auto r = db->first->Insert({}, "default", table, rows, {});
    if (!r) return std::cerr << r.error().Error() << "\n", 1;
  }
  db->second();
  sqlite3* raw = nullptr;
  if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) return std::cerr << "open " << path << "\n", 1;
  const std::string sql = "CREATE INDEX IF NOT EXISTS \"" + table + "_D\" ON \"" + table + "\"(\"D\")";
  char* err = nullptr;
  int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) std::cerr << "index: " << (err ? err : "?") << "\n";
  sqlite3_free(err);
  sqlite3_close(raw);
  return rc == SQLITE_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "token" && argc == 6) return nb::bench::PrintToken(argv);
  if (mode == "seed" && argc == 5) return Seed(argv);
  std::cerr << "usage: time_ranges_bench token <redis> <key> <project> <user> | seed <sqlite path> <table> <rows>\n";
  return 2;
}
