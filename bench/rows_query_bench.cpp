// Helper of bench/rows_query.sh: a token for the running core, the seed rows
// of the work table, and the direct rate of the list query's SQL through the
// driver's C API with prepared statements (one connection per thread).
//
//   rows_query_bench token <redis addr> <signing key> <project> <user>
//   rows_query_bench seed <sqlite|postgres> <sqlite path | pg dsn> <project> <table> <rows>
//   rows_query_bench direct <sqlite|postgres> <sqlite path | pg dsn> <project> <table> <threads> <seconds>
//   rows_query_bench drop <pg dsn> <project>
//
// "direct" prints its rate, then the rows of its page and the count; "drop"
// removes the project's schema from PostgreSQL at the end of a run.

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
namespace config = nb::service::config;

// Fills the work table through reldb in batches of at most 500 rows, so 1200 rows go in as 500,
// 500 and 200. Any failure ends the run with exit code 1.
int Seed(char** argv) {
  auto db = reldb::NewDB(nb::bench::StoreConf(argv[2], argv[3]));
  if (!db) return std::cerr << db.error().Error() << "\n", 1;
  int n = std::atoi(argv[6]);
  // The list query keeps flow > 50 and kind "b". Kind "b" means i % 4 == 1, which leaves flows 53,
  // 57 and so on up to 97: 12 matches in every 100 rows. A full page of 50 therefore needs about
  // 500 rows.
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
  // SQLite ends here; the other dialect also runs VacuumAnalyze on the filled table, and a false
  // result becomes exit code 1.
  if (std::string(argv[2]) == "sqlite") return 0;
  const std::string dsn = reldb::PostgresDSN(nb::bench::StoreConf(argv[2], argv[3]).Postgres);
  return nb::bench::VacuumAnalyze(dsn, argv[4], argv[5]) ? 0 : 1;
}

int Drop(char** argv) {
  auto db = reldb::NewDB(nb::bench::StoreConf("postgres", argv[2]));
  if (!db) return std::cerr << db.error().Error() << "\n", 1;
  // The result is kept rather than returned at once, so that db->second() runs whether or not the
  // drop succeeded.
  auto r = db->first->DropDB(argv[3]);
  db->second();
  if (!r) return std::cerr << r.error().Error() << "\n", 1;
  return 0;
}

// One round: the page and its count, every cell copied out; answers the
// page's rows and the count.
struct Read {
  // A total of -1 means that no count was read, which keeps it apart from a real count of 0.
  long long rows = 0, total = -1;
  std::size_t cells = 0;
};

// One connection and its two statements. The pointers start null because the destructor also runs
// after an Open that stopped halfway, and SQLite accepts null in finalize and close.
struct SqliteWorker {
  sqlite3* db = nullptr;
  sqlite3_stmt* page = nullptr;
  sqlite3_stmt* count = nullptr;
  bool Open(const std::string& path, const std::string& table) {
    // NOMUTEX drops SQLite's own locking of the connection, so a worker must stay on one thread at
    // a time.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) return false;
    // Both statements share this filter, so the count covers exactly the set the page is cut from.
    std::string where = " FROM \"" + table + "\" WHERE \"flow\" > ? AND \"kind\" = ?";
    std::string p = "SELECT \"id\",\"name\",\"flow\",\"kind\",\"online\"" + where + " ORDER BY \"flow\" DESC LIMIT 50";
    std::string c = "SELECT count(*)" + where;
    return sqlite3_prepare_v2(db, p.c_str(), -1, &page, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db, c.c_str(), -1, &count, nullptr) == SQLITE_OK;
  }
  Read Round() {
    Read got;
    for (sqlite3_stmt* s : {count, page}) {
      // A statement that has been stepped must be reset before it takes new bindings; without this
      // the second round's binds would fail.
      sqlite3_reset(s);
      sqlite3_bind_double(s, 1, 50);
      sqlite3_bind_text(s, 2, "b", 1, SQLITE_STATIC);
      while (sqlite3_step(s) == SQLITE_ROW) {
        if (s == count) got.total = sqlite3_column_int64(s, 0);
        else ++got.rows;
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
          // A NULL cell comes back as a null pointer, from which a std::string must not be built,
          // so it is read as empty text.
          std::string v(reinterpret_cast<const char*>(sqlite3_column_text(s, i) ? sqlite3_column_text(s, i)
                                                                                : reinterpret_cast<const unsigned char*>("")));
          got.cells += v.size() > 0;
        }
      }
    }
    return got;
  }
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // ones.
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
    // The project is the PostgreSQL schema, so the table name is qualified with it.
    std::string t = "\"" + project + "\".\"" + table + "\"";
    std::string where = " FROM " + t + " WHERE \"flow\" > $1 AND \"kind\" = $2";
    PGresult* a = PQprepare(c, "page",
                            ("SELECT \"id\",\"name\",\"flow\",\"kind\",\"online\"" + where +
                             " ORDER BY \"flow\" DESC LIMIT 50")
                                .c_str(),
                            2, nullptr);
    PGresult* b = PQprepare(c, "count", ("SELECT count(*)" + where).c_str(), 2, nullptr);
    // Both statuses are read before the results are cleared, and both results are freed even when
    // one prepare failed.
    bool ok = PQresultStatus(a) == PGRES_COMMAND_OK && PQresultStatus(b) == PGRES_COMMAND_OK;
    PQclear(a);
    PQclear(b);
    return ok;
  }
  Read Round() {
    // Parameters travel as text, and the server infers their types from the comparisons with flow
    // and kind.
    const char* values[] = {"50", "b"};
    Read got;
    for (const char* name : {"count", "page"}) {
      PGresult* r = PQexecPrepared(c, name, 2, values, nullptr, nullptr, 0);
      // The first letter tells the two statements apart: "count" sets the total, "page" the number
      // of rows.
      if (name[0] == 'c' && PQntuples(r) == 1) got.total = std::atoll(PQgetvalue(r, 0, 0));
      if (name[0] == 'p') got.rows = PQntuples(r);
      for (int i = 0; i < PQntuples(r); ++i)
        for (int j = 0; j < PQnfields(r); ++j) got.cells += std::string(PQgetvalue(r, i, j)).size() > 0;
      PQclear(r);
    }
    return got;
  }
  // libpq wants PQfinish even after a failed connect, so Open can return early and leave the
  // cleanup to this.
  ~PgWorker() { PQfinish(c); }
};

int Direct(char** argv) {
  std::string dialect = argv[2], where = argv[3], project = argv[4], table = argv[5];
  int threads = std::atoi(argv[6]);
  double seconds = std::atof(argv[7]);
  std::string dsn;
  if (dialect != "sqlite") dsn = reldb::PostgresDSN(nb::bench::StoreConf(dialect, where).Postgres);
  nb::bench::RoundWork work;
  return nb::bench::PrintRateAndWork(threads, seconds, "the direct reads failed", work, [&](int, auto more, long& done) {
    // Generic so that both workers share one loop. A round that work.Same rejects ends the loop
    // before done is raised, so only accepted rounds are counted.
    auto run = [&](auto& w) {
      for (; more(); ++done)
        if (Read got = w.Round(); !work.Same(got.rows, got.total)) return false;
      return true;
    };
    if (dialect == "sqlite") {
      // The worker lives inside the callback, so each call has its own connection, and run is
      // skipped when Open fails.
      SqliteWorker w;
      return w.Open(where, table) && run(w);
    }
    PgWorker w;
    return w.Open(dsn, project, table) && run(w);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // argc counts the program and the mode too, so token's four operands make 6. These checks are
  // what let the handlers index argv directly.
  if (mode == "token" && argc == 6) return nb::bench::PrintToken(argv);
  if (mode == "seed" && argc == 7) return Seed(argv);
  if (mode == "direct" && argc == 8) return Direct(argv);
  if (mode == "drop" && argc == 4) return Drop(argv);
  std::cerr << "usage: see the head of bench/rows_query_bench.cpp\n";
  return 2;
}
