// Helper of bench/rows_query.sh: a token for the running core, the seed rows
// of the work table, and the direct rate of the list query's SQL through the
// driver's C API with prepared statements (one connection per thread).
//
//   rows_query_bench token <redis addr> <signing key> <project> <user>
//   rows_query_bench seed <sqlite|postgres> <sqlite path | pg dsn> <project> <table> <rows>
//   rows_query_bench direct <sqlite|postgres> <sqlite path | pg dsn> <project> <table> <threads> <seconds>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "service/init/auther/auther.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/client.h"

namespace {

namespace reldb = nb::service::reldb;
namespace config = nb::service::config;
using Clock = std::chrono::steady_clock;

int Token(char** argv) {
  config::RedisConf rc;
  rc.Addrs = {argv[2]};
  auto redis = nb::service::redisdb::NewRedisDB(rc);
  if (!redis) return std::cerr << redis.error().Error() << "\n", 1;
  config::JWTAuthConf jc;
  jc.Enable = true;
  jc.SigningMethod = "HS512";  // as configs/config.yaml signs
  jc.SigningKey = argv[3];
  jc.Expired = 7200;
  auto a = nb::service::init::auther::NewAuth(redis->first, jc);
  if (!a) return std::cerr << a.error().Error() << "\n", 1;
  auto t = (*a)->GenerateToken({}, nb::service::pkg::auth::Custom{std::string(nb::service::pkg::auth::kTokenTypeProject)},
                               argv[4], argv[5]);
  if (!t) return std::cerr << t.error().Error() << "\n", 1;
  std::cout << (*t)->GetAccessToken() << "\n";
  redis->second();
  return 0;
}

config::RelDBConf Conf(const std::string& dialect, const std::string& where) {
  config::RelDBConf c;
  c.LogLevel = 1;
  c.MaxOpenConns = 4;
  c.MaxIdleConns = 4;
  if (dialect == "sqlite") {
    c.DBType = "sqlite3";
    c.Sqlite3.Path = where;
  } else {
    c.DBType = "postgres";
    // "host port user"
    char host[256], user[256];
    int port = 0;
    std::sscanf(where.c_str(), "%255s %d %255s", host, &port, user);
    c.Postgres.Host = host;
    c.Postgres.Port = port;
    c.Postgres.User = user;
    c.Postgres.DBName = "postgres";
    c.Postgres.SSLMode = "disable";
  }
  return c;
}

int Seed(char** argv) {
  auto db = reldb::NewDB(Conf(argv[2], argv[3]));
  if (!db) return std::cerr << db.error().Error() << "\n", 1;
  int n = std::atoi(argv[6]);
  const char* kinds[] = {"a", "b", "c", "d"};
  for (int start = 0; start < n; start += 500) {
    reldb::Rows rows;
    for (int i = start; i < std::min(n, start + 500); ++i)
      rows.push_back({{"id", nb::json::Value("r" + std::to_string(i))},
                      {"name", nb::json::Value("row " + std::to_string(i))},
                      {"flow", nb::json::Value(static_cast<double>(i % 100))},
                      {"kind", nb::json::Value(std::string(kinds[i % 4]))},
                      {"online", nb::json::Value(i % 3 == 0)}});
    auto r = db->first->Insert({}, argv[4], argv[5], rows, {});
    if (!r) return std::cerr << r.error().Error() << "\n", 1;
  }
  db->second();
  return 0;
}

// One round: the page and its count, every cell copied out.
struct SqliteWorker {
  sqlite3* db = nullptr;
  sqlite3_stmt* page = nullptr;
  sqlite3_stmt* count = nullptr;
  bool Open(const std::string& path, const std::string& table) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) return false;
    std::string where = " FROM \"" + table + "\" WHERE \"flow\" > ? AND \"kind\" = ?";
    std::string p = "SELECT \"id\",\"name\",\"flow\",\"kind\",\"online\"" + where + " ORDER BY \"flow\" DESC LIMIT 50";
    std::string c = "SELECT count(*)" + where;
    return sqlite3_prepare_v2(db, p.c_str(), -1, &page, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db, c.c_str(), -1, &count, nullptr) == SQLITE_OK;
  }
  std::size_t Round() {
    std::size_t cells = 0;
    for (sqlite3_stmt* s : {count, page}) {
      sqlite3_reset(s);
      sqlite3_bind_double(s, 1, 50);
      sqlite3_bind_text(s, 2, "b", 1, SQLITE_STATIC);
      while (sqlite3_step(s) == SQLITE_ROW)
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
          std::string v(reinterpret_cast<const char*>(sqlite3_column_text(s, i) ? sqlite3_column_text(s, i)
                                                                                : reinterpret_cast<const unsigned char*>("")));
          cells += v.size() > 0;
        }
    }
    return cells;
  }
  ~SqliteWorker() {
    sqlite3_finalize(page);
    sqlite3_finalize(count);
    sqlite3_close(db);
  }
};

struct PgWorker {
  PGconn* c = nullptr;
  bool Open(const std::string& dsn, const std::string& project, const std::string& table) {
    c = PQconnectdb(dsn.c_str());
    if (PQstatus(c) != CONNECTION_OK) return false;
    std::string t = "\"" + project + "\".\"" + table + "\"";
    std::string where = " FROM " + t + " WHERE \"flow\" > $1 AND \"kind\" = $2";
    PGresult* a = PQprepare(c, "page",
                            ("SELECT \"id\",\"name\",\"flow\",\"kind\",\"online\"" + where +
                             " ORDER BY \"flow\" DESC LIMIT 50")
                                .c_str(),
                            2, nullptr);
    PGresult* b = PQprepare(c, "count", ("SELECT count(*)" + where).c_str(), 2, nullptr);
    bool ok = PQresultStatus(a) == PGRES_COMMAND_OK && PQresultStatus(b) == PGRES_COMMAND_OK;
    PQclear(a);
    PQclear(b);
    return ok;
  }
  std::size_t Round() {
    const char* values[] = {"50", "b"};
    std::size_t cells = 0;
    for (const char* name : {"count", "page"}) {
      PGresult* r = PQexecPrepared(c, name, 2, values, nullptr, nullptr, 0);
      for (int i = 0; i < PQntuples(r); ++i)
        for (int j = 0; j < PQnfields(r); ++j) cells += std::string(PQgetvalue(r, i, j)).size() > 0;
      PQclear(r);
    }
    return cells;
  }
  ~PgWorker() { PQfinish(c); }
};

int Direct(char** argv) {
  std::string dialect = argv[2], where = argv[3], project = argv[4], table = argv[5];
  int threads = std::atoi(argv[6]);
  double seconds = std::atof(argv[7]);
  std::string dsn;
  if (dialect != "sqlite") dsn = reldb::PostgresDSN(Conf(dialect, where).Postgres);
  std::atomic<long> rounds{0};
  std::atomic<bool> failed{false};
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      long mine = 0;
      if (dialect == "sqlite") {
        SqliteWorker w;
        if (!w.Open(where, table)) return void(failed = true);
        while (Clock::now() < end) w.Round(), ++mine;
      } else {
        PgWorker w;
        if (!w.Open(dsn, project, table)) return void(failed = true);
        while (Clock::now() < end) w.Round(), ++mine;
      }
      rounds += mine;
    });
  for (auto& t : pool) t.join();
  if (failed) return std::cerr << "could not prepare the statements\n", 1;
  std::printf("%.1f\n", static_cast<double>(rounds) / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "token" && argc == 6) return Token(argv);
  if (mode == "seed" && argc == 7) return Seed(argv);
  if (mode == "direct" && argc == 8) return Direct(argv);
  std::cerr << "usage: see the head of bench/rows_query_bench.cpp\n";
  return 2;
}
