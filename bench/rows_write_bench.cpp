// Helper of bench/rows_write.sh: the direct rate of inserting the same rows
// the load test creates (id, name, flow, kind, creation time) through the
// driver's C API with a prepared INSERT, one connection per thread, into a
// table of the same columns beside the work table.
//
//   rows_write_bench direct <sqlite|postgres> <sqlite path | "host port user"> <project> <table> <threads> <seconds> [run]
//
// A run numbered <run> (a script's rounds) inserts into a table of its own,
// <table>_direct_<run>, so that every round starts from an empty table.
//
// and the direct rate of the statements the core sends for one create, in
// its order: the id check (ids compare exactly: a lookup of the primary
// key), then in one transaction the row, its table record and its log, into
// the core's own tables (all their indexes), each a copy of the first one
// the core stored under fresh ids.
//
//   rows_write_bench same <sqlite|postgres> <sqlite path | "host port user"> <project> <table> <threads> <seconds> [run]
//
// The ids of a run numbered <run> carry the number in their first eight
// digits, so that the runs of a script's rounds do not meet each other's ids,
// and the rows, table records and logs of one run can be removed again
// (their counts printed on one line; on PostgreSQL the tables are vacuumed
// too, so that the next timed pass does not meet their cleanup):
//
//   rows_write_bench unsame <sqlite|postgres> <sqlite path | "host port user"> <project> <table> <run>
//
// and the rows a table holds before the load: n copies of the first row the
// core stored in the work table, of its table record and of its log, each
// under a fresh id (the record names its copy of the row), in one statement
// per table, numbered from <first> (default 1).
//
//   rows_write_bench fill <sqlite|postgres> <sqlite path | "host port user"> <project> <table> <n> [first]
//
// and the rows each named table holds, on one line, so that the script can
// check that a side stored one row, record and log per create it counted.
//
//   rows_write_bench count <sqlite|postgres> <sqlite path | "host port user"> <project> <table>...
//
// "direct" and "same" print their rate and their rounds. On PostgreSQL the
// project's schema is dropped at the end of the run:
//
//   rows_write_bench drop <"host port user"> <project>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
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

// Puts rows until the run's time is up; ids(n) names the n-th.
template <class W, class More, class Ids>
bool PutWhile(W& w, More& more, long& done, Ids ids) {
  while (more()) {
    if (!w.Put(ids(done))) return false;
    ++done;
  }
  return true;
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

int Direct(int argc, char** argv) {
  std::string dialect = argv[2], where = argv[3], project = argv[4], table = std::string(argv[5]) + "_direct";
  if (argc == 9) table += "_" + std::to_string(std::atoi(argv[8]));
  int threads = std::atoi(argv[6]);
  double seconds = std::atof(argv[7]);
  std::string qualified = dialect == "sqlite" ? "\"" + table + "\"" : "\"" + project + "\".\"" + table + "\"";
  if (!CreateTable(dialect, where, qualified)) return std::cerr << "could not create " << qualified << "\n", 1;
  return nb::bench::PrintRateAndRounds(threads, seconds, "a direct insert failed", [&](int i, auto more, long& done) {
    auto run = [&](auto& w) { return PutWhile(w, more, done, [&](long n) { return NewID(i, n); }); };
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
  const long first = argv[7] ? std::atol(argv[7]) : 1, last = first + n - 1;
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
      return "WITH RECURSIVE s(n) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT n + 1 FROM s WHERE n < " +
             std::to_string(last) +
             ") INSERT INTO " + from + " (" + list + ") SELECT " + values + " FROM s, (SELECT * FROM " + from +
             " ORDER BY rowid LIMIT 1)";
    return "INSERT INTO " + from + " (" + list + ") SELECT " + values + " FROM generate_series(" +
           std::to_string(first) + ", " + std::to_string(last) + ") AS n, (SELECT * FROM " + from + " LIMIT 1) AS seed";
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

int Count(int argc, char** argv) {
  std::string dialect = argv[2], where = argv[3], project = argv[4];
  sqlite3* db = nullptr;
  PGconn* conn = nullptr;
  if (dialect == "sqlite" ? sqlite3_open_v2(where.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK
                          : PQstatus(conn = PQconnectdb(PgDSN(where).c_str())) != CONNECTION_OK)
    return std::cerr << "cannot open the store to count\n", sqlite3_close(db), PQfinish(conn), 1;
  std::string line;
  bool ok = true;
  for (int i = 5; ok && i < argc; ++i) {
    const std::string q = "SELECT count(*) FROM " + (dialect == "sqlite" ? "" : Quote(project) + ".") + Quote(argv[i]);
    std::string n;
    if (db) {
      sqlite3_stmt* st = nullptr;
      ok = sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW;
      if (ok) n = std::to_string(sqlite3_column_int64(st, 0));
      else std::cerr << "sqlite: " << sqlite3_errmsg(db) << "\n";
      sqlite3_finalize(st);
    } else {
      PGresult* r = PQexec(conn, q.c_str());
      ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
      if (ok) n = PQgetvalue(r, 0, 0);
      else std::cerr << PQresultErrorMessage(r);
      PQclear(r);
    }
    line += (line.empty() ? "" : " ") + n;
  }
  sqlite3_close(db);
  PQfinish(conn);
  if (!ok) return 1;
  std::cout << line << "\n";
  return 0;
}
int Drop(char** argv) {
  PGconn* conn = PQconnectdb(PgDSN(argv[2]).c_str());
  PGresult* r = PQexec(conn, ("DROP SCHEMA IF EXISTS " + Quote(argv[3]) + " CASCADE").c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) std::cerr << PQerrorMessage(conn);
  PQclear(r);
  PQfinish(conn);
  return ok ? 0 : 1;
}

// ---- the same statements as a create ----------------------------------------

// One table the create writes: its columns and the seed row's values, with
// the columns that take the new ids.
struct Written {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::optional<std::string>> seed;  // text of each value, or NULL
  int idColumn = -1, rowColumn = -1;             // the row's id (table record's "tableData")
};

std::string InsertOf(const std::string& dialect, const std::string& from, const Written& w) {
  std::string list, marks;
  for (std::size_t i = 0; i < w.columns.size(); ++i) {
    list += (i ? "," : "") + Quote(w.columns[i]);
    marks += (i ? "," : "") + (dialect == "sqlite" ? std::string("?") : "$" + std::to_string(i + 1));
  }
  return "INSERT INTO " + from + " (" + list + ") VALUES (" + marks + ")";
}

struct SqliteSame {
  sqlite3* db = nullptr;
  sqlite3_stmt *check = nullptr, *begin = nullptr, *commit = nullptr;
  std::vector<sqlite3_stmt*> puts;
  std::vector<std::vector<sqlite3_value*>> seeds;  // per table, per column
  const std::vector<Written>* tables = nullptr;

  bool Open(const std::string& path, const std::vector<Written>& ws) {
    tables = &ws;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      return false;
    sqlite3_busy_timeout(db, 10000);
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK)
      return false;
    auto prep = [&](const std::string& q, sqlite3_stmt** st) {
      if (sqlite3_prepare_v2(db, q.c_str(), -1, st, nullptr) == SQLITE_OK) return true;
      std::cerr << "sqlite: " << sqlite3_errmsg(db) << "\n";
      return false;
    };
    if (!prep("SELECT count(*) FROM " + Quote(ws[0].table) + " WHERE \"id\" = ?", &check) ||
        !prep("BEGIN IMMEDIATE", &begin) || !prep("COMMIT", &commit))
      return false;
    for (const auto& w : ws) {
      puts.emplace_back();
      if (!prep(InsertOf("sqlite", Quote(w.table), w), &puts.back())) return false;
      // the seed's values with their own types
      sqlite3_stmt* st = nullptr;
      if (!prep("SELECT * FROM " + Quote(w.table) + " ORDER BY rowid LIMIT 1", &st)) return false;
      seeds.emplace_back();
      if (sqlite3_step(st) == SQLITE_ROW)
        for (std::size_t i = 0; i < w.columns.size(); ++i)
          seeds.back().push_back(sqlite3_value_dup(sqlite3_column_value(st, static_cast<int>(i))));
      sqlite3_finalize(st);
      if (seeds.back().size() != w.columns.size()) return std::cerr << "no seed row in " << w.table << "\n", false;
    }
    return true;
  }
  bool Step(sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    std::cerr << "sqlite: " << sqlite3_errmsg(db) << "\n";
    return false;
  }
  bool Put(const std::vector<std::string>& ids) {
    sqlite3_bind_text(check, 1, ids[0].data(), static_cast<int>(ids[0].size()), SQLITE_TRANSIENT);
    if (!Step(check) || !Step(begin)) return false;
    for (std::size_t t = 0; t < puts.size(); ++t) {
      const Written& w = (*tables)[t];
      for (std::size_t i = 0; i < w.columns.size(); ++i) {
        const int col = static_cast<int>(i) + 1;
        if (static_cast<int>(i) == w.idColumn)
          sqlite3_bind_text(puts[t], col, ids[t].data(), static_cast<int>(ids[t].size()), SQLITE_TRANSIENT);
        else if (static_cast<int>(i) == w.rowColumn)
          sqlite3_bind_text(puts[t], col, ids[0].data(), static_cast<int>(ids[0].size()), SQLITE_TRANSIENT);
        else
          sqlite3_bind_value(puts[t], col, seeds[t][i]);
      }
      if (!Step(puts[t])) return sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), false;
    }
    return Step(commit);
  }
  ~SqliteSame() {
    for (auto& vs : seeds)
      for (auto* v : vs) sqlite3_value_free(v);
    for (auto* st : puts) sqlite3_finalize(st);
    sqlite3_finalize(check);
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    sqlite3_close(db);
  }
};

struct PgSame {
  PGconn* c = nullptr;
  const std::vector<Written>* tables = nullptr;
  bool Exec(const char* name, int n, const char* const* values) {
    PGresult* r = PQexecPrepared(c, name, n, values, nullptr, nullptr, 0);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) std::cerr << PQresultErrorMessage(r);
    PQclear(r);
    return ok;
  }
  bool Prepare(const char* name, const std::string& q) {
    PGresult* r = PQprepare(c, name, q.c_str(), 0, nullptr);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) std::cerr << PQresultErrorMessage(r);
    PQclear(r);
    return ok;
  }
  bool Open(const std::string& dsn, const std::string& project, const std::vector<Written>& ws) {
    tables = &ws;
    c = PQconnectdb(dsn.c_str());
    if (PQstatus(c) != CONNECTION_OK) return false;
    auto from = [&](const std::string& t) { return Quote(project) + "." + Quote(t); };
    if (!Prepare("check", "SELECT count(*) FROM " + from(ws[0].table) + " WHERE \"id\" = $1") ||
        !Prepare("begin", "BEGIN") || !Prepare("commit", "COMMIT"))
      return false;
    for (std::size_t t = 0; t < ws.size(); ++t)
      if (!Prepare(("put" + std::to_string(t)).c_str(), InsertOf("postgres", from(ws[t].table), ws[t]))) return false;
    return true;
  }
  bool Put(const std::vector<std::string>& ids) {
    const char* id[] = {ids[0].c_str()};
    if (!Exec("check", 1, id) || !Exec("begin", 0, nullptr)) return false;
    for (std::size_t t = 0; t < tables->size(); ++t) {
      const Written& w = (*tables)[t];
      std::vector<const char*> values;
      for (std::size_t i = 0; i < w.columns.size(); ++i)
        values.push_back(static_cast<int>(i) == w.idColumn    ? ids[t].c_str()
                         : static_cast<int>(i) == w.rowColumn ? ids[0].c_str()
                         : w.seed[i]                          ? w.seed[i]->c_str()
                                                              : nullptr);
      if (!Exec(("put" + std::to_string(t)).c_str(), static_cast<int>(values.size()), values.data())) {
        PQclear(PQexec(c, "ROLLBACK"));
        return false;
      }
    }
    return Exec("commit", 0, nullptr);
  }
  ~PgSame() { PQfinish(c); }
};

// The columns of the three tables a create writes, and on PostgreSQL the
// seed rows' values as text.
bool ReadWritten(const std::string& dialect, const std::string& where, const std::string& project,
                 std::vector<Written>& ws) {
  for (auto& w : ws) {
    if (dialect == "sqlite") {
      sqlite3* db = nullptr;
      sqlite3_open(where.c_str(), &db);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, ("PRAGMA table_info(" + Quote(w.table) + ")").c_str(), -1, &st, nullptr);
      while (st && sqlite3_step(st) == SQLITE_ROW)
        w.columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
      sqlite3_finalize(st);
      sqlite3_close(db);
    } else {
      PGconn* conn = PQconnectdb(PgDSN(where).c_str());
      PGresult* r = PQexec(conn, ("SELECT * FROM " + Quote(project) + "." + Quote(w.table) + " LIMIT 1").c_str());
      bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
      for (int i = 0; ok && i < PQnfields(r); ++i) {
        w.columns.emplace_back(PQfname(r, i));
        w.seed.push_back(PQgetisnull(r, 0, i) ? std::nullopt : std::optional<std::string>(PQgetvalue(r, 0, i)));
      }
      PQclear(r);
      PQfinish(conn);
      if (!ok) return std::cerr << "no seed row in " << w.table << "\n", false;
    }
    for (std::size_t i = 0; i < w.columns.size(); ++i) {
      if (w.columns[i] == "id") w.idColumn = static_cast<int>(i);
      if (w.table == "table_record" && w.columns[i] == "tableData") w.rowColumn = static_cast<int>(i);
    }
    if (w.columns.empty() || w.idColumn < 0) return std::cerr << "cannot read the columns of " << w.table << "\n", false;
  }
  return true;
}

// The first id digits of a run's rows: the run's number, then the thread's
// (the row's, its record's and its log's apart).
int RunBase(int run) { return run << 16; }

int Same(int argc, char** argv) {
  std::string dialect = argv[2], where = argv[3], project = argv[4], table = argv[5];
  int threads = std::atoi(argv[6]);
  double seconds = std::atof(argv[7]);
  const int base = RunBase(argc == 9 ? std::atoi(argv[8]) : 0);
  std::vector<Written> ws(3);
  ws[0].table = table;
  ws[1].table = "table_record";
  ws[2].table = "log";
  if (!ReadWritten(dialect, where, project, ws)) return 1;
  return nb::bench::PrintRateAndRounds(threads, seconds, "a direct create failed", [&](int i, auto more, long& done) {
    // the row, its record and its log under ids of their own
    auto run = [&](auto& w) {
      return PutWhile(w, more, done, [&](long n) {
        return std::vector<std::string>{NewID(base + i, n), NewID(base + i + 0x1000, n), NewID(base + i + 0x2000, n)};
      });
    };
    if (dialect == "sqlite") {
      SqliteSame w;
      return w.Open(where, ws) && run(w);
    }
    PgSame w;
    return w.Open(PgDSN(where), project, ws) && run(w);
  });
}

// Removes what run <run> of "same" stored: the ids from the run's first
// digits up to the next run's, in the work table, table_record and log.
int Unsame(char** argv) {
  std::string dialect = argv[2], where = argv[3], project = argv[4], table = argv[5];
  const int run = std::atoi(argv[6]);
  if (run < 1) return std::cerr << "unsame: a run numbered from 1\n", 1;
  char from[16], to[16];
  std::snprintf(from, sizeof from, "%08x", RunBase(run));
  std::snprintf(to, sizeof to, "%08x", RunBase(run + 1));
  const std::string tables[] = {table, "table_record", "log"};
  std::string line;
  if (dialect == "sqlite") {
    sqlite3* db = nullptr;
    if (sqlite3_open(where.c_str(), &db) != SQLITE_OK) return std::cerr << "sqlite: cannot open " << where << "\n", 1;
    sqlite3_busy_timeout(db, 10000);
    for (const auto& t : tables) {
      sqlite3_stmt* st = nullptr;
      bool ok = sqlite3_prepare_v2(db, ("DELETE FROM " + Quote(t) + " WHERE \"id\" >= ? AND \"id\" < ?").c_str(), -1,
                                   &st, nullptr) == SQLITE_OK;
      if (ok) {
        sqlite3_bind_text(st, 1, from, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, to, -1, SQLITE_STATIC);
        ok = sqlite3_step(st) == SQLITE_DONE;
      }
      sqlite3_finalize(st);
      if (!ok) return std::cerr << "sqlite: " << sqlite3_errmsg(db) << "\n", sqlite3_close(db), 1;
      line += (line.empty() ? "" : " ") + std::to_string(sqlite3_changes(db));
    }
    sqlite3_close(db);
  } else {
    PGconn* conn = PQconnectdb(PgDSN(where).c_str());
    if (PQstatus(conn) != CONNECTION_OK) return std::cerr << PQerrorMessage(conn), PQfinish(conn), 1;
    for (const auto& t : tables) {
      const std::string from_t = Quote(project) + "." + Quote(t);
      const char* params[] = {from, to};
      PGresult* r = PQexecParams(conn, ("DELETE FROM " + from_t + " WHERE \"id\" >= $1 AND \"id\" < $2").c_str(), 2,
                                 nullptr, params, nullptr, nullptr, 0);
      bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      if (ok) line += (line.empty() ? "" : " ") + std::string(PQcmdTuples(r));
      PQclear(r);
      if (ok) {
        r = PQexec(conn, ("VACUUM " + from_t).c_str());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
      }
      if (!ok) return std::cerr << PQerrorMessage(conn), PQfinish(conn), 1;
    }
    PQfinish(conn);
  }
  std::cout << line << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "direct" && (argc == 8 || argc == 9)) return Direct(argc, argv);
  if (mode == "same" && (argc == 8 || argc == 9)) return Same(argc, argv);
  if (mode == "unsame" && argc == 7) return Unsame(argv);
  if (mode == "fill" && (argc == 7 || argc == 8)) return Fill(argv);
  if (mode == "count" && argc >= 6) return Count(argc, argv);
  if (mode == "drop" && argc == 4) return Drop(argv);
  std::cerr << "usage: see the head of bench/rows_write_bench.cpp\n";
  return 2;
}
