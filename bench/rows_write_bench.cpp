// Helper of bench/rows_write.sh: the direct rate of inserting the same rows
// the load test creates (id, name, flow, kind, creation time) through the
// driver's C API with a prepared INSERT, one connection per thread, into a
// table of the same columns beside the work table.
//
//   rows_write_bench direct <sqlite|postgres> <sqlite path | "host port user"> <project> <table> <threads> <seconds>
//
// and the rows a table holds before the load: n copies of the first row the
// core stored in the work table, of its table record and of its log, each
// under a fresh id (the record names its copy of the row), in one statement
// per table.
//
//   rows_write_bench fill <sqlite|postgres> <sqlite path | "host port user"> <project> <table> <n>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "service/reldb/client.h"

namespace {

namespace reldb = nb::service::reldb;

std::string NewID(int thread, long n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08x%016lx", thread, n);
  return buf;
}

std::string PgDSN(const std::string& where) {
  char host[256], user[256];
  int port = 0;
  std::sscanf(where.c_str(), "%255s %d %255s", host, &port, user);
  nb::service::config::PostgresConf c;
  c.Host = host;
  c.Port = port;
  c.User = user;
  c.DBName = "postgres";
  c.SSLMode = "disable";
  return reldb::PostgresDSN(c);
}

constexpr const char* kColumns = "(\"id\" varchar(24) primary key, \"name\" text, \"flow\" double precision, "
                                 "\"kind\" text, \"createTime_default\" timestamp)";

struct SqliteWorker {
  sqlite3* db = nullptr;
  sqlite3_stmt* put = nullptr;
  bool Open(const std::string& path, const std::string& table) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      return false;
    sqlite3_busy_timeout(db, 10000);
    // the core's own connection settings: one sync per checkpoint, not per commit
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK)
      return false;
    std::string q = "INSERT INTO \"" + table + "\" VALUES (?, 'pump', 42.5, 'b', datetime('now'))";
    return sqlite3_prepare_v2(db, q.c_str(), -1, &put, nullptr) == SQLITE_OK;
  }
  bool Put(const std::string& id) {
    sqlite3_reset(put);
    sqlite3_bind_text(put, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(put) == SQLITE_DONE) return true;
    std::cerr << "sqlite: " << sqlite3_errmsg(db) << "\n";
    return false;
  }
  ~SqliteWorker() {
    sqlite3_finalize(put);
    sqlite3_close(db);
  }
};

struct PgWorker {
  PGconn* c = nullptr;
  bool Open(const std::string& dsn, const std::string& t) {
    c = PQconnectdb(dsn.c_str());
    if (PQstatus(c) != CONNECTION_OK) return false;
    PGresult* r = PQprepare(c, "put", ("INSERT INTO " + t + " VALUES ($1, 'pump', 42.5, 'b', now())").c_str(), 1,
                            nullptr);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }
  bool Put(const std::string& id) {
    const char* values[] = {id.c_str()};
    PGresult* r = PQexecPrepared(c, "put", 1, values, nullptr, nullptr, 0);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }
  ~PgWorker() { PQfinish(c); }
};

bool CreateTable(const std::string& dialect, const std::string& where, const std::string& t) {
  std::string q = "CREATE TABLE " + t + " " + kColumns;
  if (dialect == "sqlite") {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(where.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, q.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  }
  PGconn* c = PQconnectdb(PgDSN(where).c_str());
  PGresult* r = PQexec(c, q.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  PQfinish(c);
  return ok;
}

int Direct(char** argv) {
  std::string dialect = argv[2], where = argv[3], project = argv[4], table = std::string(argv[5]) + "_direct";
  int threads = std::atoi(argv[6]);
  double seconds = std::atof(argv[7]);
  std::string qualified = dialect == "sqlite" ? "\"" + table + "\"" : "\"" + project + "\".\"" + table + "\"";
  if (!CreateTable(dialect, where, qualified)) return std::cerr << "could not create " << qualified << "\n", 1;
  return nb::bench::PrintRate(threads, seconds, "a direct insert failed", [&](int i, auto more, long& done) {
    auto run = [&](auto& w) {
      while (more()) {
        if (!w.Put(NewID(i, done))) return false;
        ++done;
      }
      return true;
    };
    if (dialect == "sqlite") {
      SqliteWorker w;
      return w.Open(where, table) && run(w);
    }
    PgWorker w;
    return w.Open(PgDSN(where), qualified) && run(w);
  });
}

// The copies of one table's first row: the named columns take the copy's
// number in the form given (a printf form of one integer).
struct Copied {
  std::string table;
  std::vector<std::pair<std::string, std::string>> numbered;  // column, form
};

std::string Quote(const std::string& name) { return "\"" + name + "\""; }

int Fill(char** argv) {
  std::string dialect = argv[2], where = argv[3], project = argv[4], table = argv[5];
  long n = std::atol(argv[6]);
  const Copied copies[] = {{table, {{"id", "fill%012d"}}},
                           {"table_record", {{"id", "frec%012d"}, {"tableData", "fill%012d"}}},
                           {"log", {{"id", "flog%012d"}}}};
  auto build = [&](const Copied& c, const std::vector<std::string>& columns) {
    std::string list, values;
    for (const auto& col : columns) {
      std::string v = Quote(col);
      for (const auto& [name, form] : c.numbered)
        if (name == col)
          v = dialect == "sqlite" ? "printf('" + form + "', n)"
                                  : "'" + form.substr(0, 4) + "' || lpad(n::text, 12, '0')";
      list += (list.empty() ? "" : ",") + Quote(col);
      values += (values.empty() ? "" : ",") + v;
    }
    std::string from = dialect == "sqlite" ? Quote(c.table) : Quote(project) + "." + Quote(c.table);
    if (dialect == "sqlite")
      return "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < " + std::to_string(n) +
             ") INSERT INTO " + from + " (" + list + ") SELECT " + values + " FROM s, (SELECT * FROM " + from +
             " ORDER BY rowid LIMIT 1)";
    return "INSERT INTO " + from + " (" + list + ") SELECT " + values + " FROM generate_series(1, " +
           std::to_string(n) + ") AS n, (SELECT * FROM " + from + " LIMIT 1) AS seed";
  };
  if (dialect == "sqlite") {
    sqlite3* db = nullptr;
    if (sqlite3_open(where.c_str(), &db) != SQLITE_OK) return std::cerr << "sqlite: cannot open " << where << "\n", 1;
    sqlite3_busy_timeout(db, 10000);
    for (const auto& c : copies) {
      std::vector<std::string> columns;
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, ("PRAGMA table_info(" + Quote(c.table) + ")").c_str(), -1, &st, nullptr);
      while (st && sqlite3_step(st) == SQLITE_ROW)
        columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
      sqlite3_finalize(st);
      if (sqlite3_exec(db, build(c, columns).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::cerr << "sqlite: " << sqlite3_errmsg(db) << "\n", sqlite3_close(db), 1;
    }
    sqlite3_close(db);
    return 0;
  }
  PGconn* conn = PQconnectdb(PgDSN(where).c_str());
  if (PQstatus(conn) != CONNECTION_OK) return std::cerr << PQerrorMessage(conn), PQfinish(conn), 1;
  for (const auto& c : copies) {
    const char* params[] = {project.c_str(), c.table.c_str()};
    PGresult* r = PQexecParams(conn,
                               "SELECT column_name FROM information_schema.columns WHERE table_schema = $1 "
                               "AND table_name = $2 ORDER BY ordinal_position",
                               2, nullptr, params, nullptr, nullptr, 0);
    std::vector<std::string> columns;
    for (int i = 0; i < PQntuples(r); ++i) columns.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
    r = PQexec(conn, build(c, columns).c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) std::cerr << PQresultErrorMessage(r);
    PQclear(r);
    if (!ok) return PQfinish(conn), 1;
  }
  PQfinish(conn);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "direct" && argc == 8) return Direct(argv);
  if (mode == "fill" && argc == 7) return Fill(argv);
  std::cerr << "usage: see the head of bench/rows_write_bench.cpp\n";
  return 2;
}
