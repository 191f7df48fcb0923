// Helper of bench/record_query.sh: a token for the running core, the seed
// (rows, their asset records and realtime hashes of two device tables), and
// the direct rate of the list's reads: the records, the work tables and one
// row query per table through the sqlite3 C API with prepared statements,
// and one pipelined HGETALL per row through hiredis.
//
//   record_query_bench token <redis addr> <signing key> <project> <user>
//   record_query_bench seed <sqlite path> <redis addr> <project> <rows per table>
//   record_query_bench direct <sqlite path> <redis addr> <project> <threads> <seconds>
//   record_query_bench work <sqlite path> <redis addr> <project>
//
// "work" runs one round and prints what it read and kept, for the check
// that the core did the same: "<records> <hashes> <passing> <page>".

#include <hiredis/hiredis.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "json/json.h"
#include "service/reldb/client.h"

namespace {

namespace reldb = nb::service::reldb;
namespace config = nb::service::config;
namespace json = nb::json;
const char* kTables[] = {"devA", "devB"};

redisContext* Connect(const std::string& addr) {
  auto colon = addr.rfind(':');
  return redisConnect(addr.substr(0, colon).c_str(), std::atoi(addr.substr(colon + 1).c_str()));
}

int Seed(char** argv) {
  config::RelDBConf c;
  c.DBType = "sqlite3";
  c.Sqlite3.Path = argv[2];
  c.LogLevel = 1;
  auto db = reldb::NewDB(c);
  if (!db) return std::cerr << db.error().Error() << "\n", 1;
  redisContext* r = Connect(argv[3]);
  if (!r || r->err) return std::cerr << "redis unreachable\n", 1;
  std::string project = argv[4];
  int n = std::atoi(argv[5]);
  for (const char* table : kTables) {
    reldb::Rows rows, records;
    for (int i = 0; i < n; ++i) {
      std::string id = std::string(table) + "r" + std::to_string(i);
      rows.push_back({{"id", json::Value(id)}, {"name", json::Value("row " + std::to_string(i))}});
      records.push_back({{"id", json::Value("rec" + id)}, {"tableInfo", json::Value(std::string(table))},
                         {"tableData", json::Value(id)},
                         {"device", json::Value(R"({"driver":"d","tags":[{"id":"t1","name":"T1"}]})")}});
      std::string key = project + ":" + table + ":" + id + ":data";
      std::string value = R"({"time":1,"value":)" + std::to_string(i % 100) + "}";
      redisReply* rep = static_cast<redisReply*>(redisCommand(r, "HSET %s t1 %s", key.c_str(), value.c_str()));
      if (rep) freeReplyObject(rep);
    }
    if (auto w = db->first->Insert({}, project, table, rows, {}); !w) return std::cerr << w.error().Error() << "\n", 1;
    if (auto w = db->first->Insert({}, project, "table_record", records, {}); !w)
      return std::cerr << w.error().Error() << "\n", 1;
  }
  redisFree(r);
  db->second();
  return 0;
}

// One round of the list's reads: every record, the tables, the rows of each
// table, one pipelined HGETALL per row, the filter and the first 50.
struct Worker {
  sqlite3* db = nullptr;
  sqlite3_stmt *records = nullptr, *tables = nullptr;
  std::map<std::string, sqlite3_stmt*> rows;
  redisContext* redis = nullptr;
  std::string project;

  bool Open(const std::string& path, const std::string& addr, const std::string& p) {
    project = p;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) return false;
    redis = Connect(addr);
    if (!redis || redis->err) return false;
    bool ok = sqlite3_prepare_v2(db, R"(SELECT "id","tableInfo","tableData","device" FROM "table_record")", -1, &records,
                                 nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, R"(SELECT "id","title" FROM "table")", -1, &tables, nullptr) == SQLITE_OK;
    for (const char* t : kTables) {
      sqlite3_stmt* s = nullptr;
      ok = ok && sqlite3_prepare_v2(db, (std::string(R"(SELECT "id","name" FROM ")") + t + "\"").c_str(), -1, &s,
                                    nullptr) == SQLITE_OK;
      rows[t] = s;
    }
    return ok;
  }
  static std::string Cell(sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char*>(t) : "";
  }
  // What one round read and kept.
  struct Work {
    std::size_t records = 0, hashes = 0, passing = 0, page = 0;
  };
  // The page: the first 50 records passing the filter, with their device
  // decoded and their row's name and work table's title found.
  static constexpr std::size_t kPage = 50;
  Work Round() {
    struct Rec {
      std::string id, table, row, device;
    };
    std::vector<Rec> recs;
    sqlite3_reset(records);
    while (sqlite3_step(records) == SQLITE_ROW) recs.push_back({Cell(records, 0), Cell(records, 1), Cell(records, 2), Cell(records, 3)});
    std::map<std::string, std::string> titles;
    sqlite3_reset(tables);
    while (sqlite3_step(tables) == SQLITE_ROW) titles[Cell(tables, 0)] = Cell(tables, 1);
    std::map<std::string, std::string> names;
    for (auto& [t, s] : rows) {
      sqlite3_reset(s);
      while (sqlite3_step(s) == SQLITE_ROW) names[Cell(s, 0)] = Cell(s, 1);
    }
    for (const auto& r : recs) {
      std::string key = project + ":" + r.table + ":" + r.row + ":data";
      redisAppendCommand(redis, "HGETALL %s", key.c_str());
    }
    Work w;
    w.records = recs.size();
    for (std::size_t i = 0; i < recs.size(); ++i) {
      void* reply = nullptr;
      if (redisGetReply(redis, &reply) != REDIS_OK) return {};
      auto* rep = static_cast<redisReply*>(reply);
      ++w.hashes;
      bool pass = false;
      for (std::size_t j = 0; j + 1 < rep->elements; j += 2) {
        if (std::string(rep->element[j]->str) != "t1") continue;
        auto v = json::Parse(rep->element[j + 1]->str);
        // untyped numbers decode as floats
        const json::Value* value = v ? v->find("value") : nullptr;
        double number = !value ? 0 : value->if_double() ? *value->if_double() : value->if_int() ? *value->if_int() : 0;
        pass = value && number > 50;
      }
      freeReplyObject(rep);
      if (!pass) continue;
      ++w.passing;
      if (w.page == kPage) continue;
      auto dev = json::Parse(recs[i].device);
      w.page += dev.has_value() && names.count(recs[i].row) && titles.count(recs[i].table);
    }
    return w;
  }
  ~Worker() {
    sqlite3_finalize(records);
    sqlite3_finalize(tables);
    for (auto& [t, s] : rows) sqlite3_finalize(s);
    sqlite3_close(db);
    if (redis) redisFree(redis);
  }
};

int Direct(char** argv) {
  std::string path = argv[2], addr = argv[3], project = argv[4];
  int threads = std::atoi(argv[5]);
  double seconds = std::atof(argv[6]);
  return nb::bench::PrintRate(threads, seconds, "the direct reads failed", [&](int, auto more, long& done) {
    Worker w;
    if (!w.Open(path, addr, project)) return false;
    while (more()) {
      if (w.Round().page == 0) return false;
      ++done;
    }
    return true;
  });
}

int OneRound(char** argv) {
  Worker w;
  if (!w.Open(argv[2], argv[3], argv[4])) return std::cerr << "the direct reads cannot start\n", 1;
  auto done = w.Round();
  std::printf("%zu %zu %zu %zu\n", done.records, done.hashes, done.passing, done.page);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "token" && argc == 6) return nb::bench::PrintToken(argv);
  if (mode == "seed" && argc == 6) return Seed(argv);
  if (mode == "direct" && argc == 7) return Direct(argv);
  if (mode == "work" && argc == 5) return OneRound(argv);
  std::cerr << "usage: see the head of bench/record_query_bench.cpp\n";
  return 2;
}
