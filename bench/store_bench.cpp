// FindMany of the store (the repairing interface) with a three-condition
// filter, a sort and limit 50 over 100,000 rows, on SQLite and PostgreSQL,
// beside the same SQL run directly through the driver with a prepared
// statement, copying out the same cells. Prints both rates and their ratio.
// Then a scoped page on PostgreSQL: 2,000 listed ids, a sort, limit 50 and
// the count, through FindMany and directly with the ids as one placeholder
// each or as one bound array.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "bench/bench_db_for_bench.h"
#include "service/reldb/client.h"

namespace {

using namespace nb::service::reldb;
using nb::service::entitys::Col;
using nb::service::entitys::SqlType;

// Times reads through the store against the same reads issued straight to the driver, over
// generated rows whose matches can be worked out in advance. Setup runs first for each dialect: it
// fills the table, builds the SQL text and arguments, and leaves both in the shared Targets map.
// The benchmark bodies look their target up there, so they are registered only after Setup has
// succeeded. Collect keeps the best rate per benchmark name, and main turns those rates into
// ratios before it drops the data.
constexpr int kRows = 100000;
constexpr int kRounds = 5;
// Against the rows Setup writes, this matches 90 rows in each thousand from n 20000 up (n ending
// in 003 to 893), 7,200 in all. Sorted down, the page runs from n 99893 to 99403, so a correct
// read returns exactly 50 rows.
const char* kFilter = R"({"filter":{"kind":"k3","n":{"$gte":20000},"score":{"$lt":900.5}},"sort":{"n":-1},"limit":50})";

// The column order matters: Setup selects in this order, and the direct readers fetch cells by
// position, 0 for id up to 4 for score.
Layout Rowt() {
  return {Col("id").Primary(), Col("name").Size(64), Col("kind").Size(16).Index(), Col("n", SqlType::Integer).Index(),
          Col("score", SqlType::Number)};
}

struct Target {
  std::string dialect;
  std::shared_ptr<DBClient> db;
  Cleanup cleanup;
  std::string project;
  SQL sql;  // the statement FindMany runs
  std::string dsn;
};

// References into a std::map stay valid when other keys are added, so a benchmark can hold its
// Target for its whole run.
std::map<std::string, Target>& Targets() {
  static std::map<std::string, Target> t;
  return t;
}

bool Setup(const std::string& d) {
  Target t;
  t.dialect = d;
  // The process id in the project and in the file name keeps runs at the same time out of each
  // other's data.
  t.project = "bench_" + std::to_string(getpid());
  nb::bench::BenchDB b;
  if (!nb::bench::OpenBenchDB(d, "/tmp/nb_store_bench_" + std::to_string(getpid()) + ".db", b)) return false;
  t.db = b.db;
  t.cleanup = b.cleanup;
  t.dsn = b.dsn;
  Ctx ctx;
  // Rows go in by batches of 1,000. The inner loop does not check kRows, so kRows must stay a
  // multiple of 1,000 or the last batch overshoots it.
  for (int start = 0; start < kRows; start += 1000) {
    Rows rows;
    for (int i = start; i < start + 1000; ++i)
      rows.push_back(Row{{"id", nb::json::Value("r" + std::to_string(i))},
                         {"name", nb::json::Value("name " + std::to_string(i))},
                         {"kind", nb::json::Value("k" + std::to_string(i % 10))},
                         {"n", nb::json::Value(std::int64_t{i})},
                         {"score", nb::json::Value((i % 1000) * 1.0)}});
    if (auto s = t.db->Insert(ctx, t.project, "rows", rows, Rowt()); !s) {
      std::fprintf(stderr, "%s: %s\n", d.c_str(), s.error().Error().c_str());
      return false;
    }
  }
  // the SQL text and values FindMany produces for the option
  QueryOption q = *ParseQueryOption(kFilter);
  Layout layout = Rowt();
  filterSort(d, &layout, q.Sort);
  Stmt s(d);
  queryOptionFilter(s, q);
  queryOptionPage(s, q);
  for (const auto& col : layout) s.select.push_back(GetField(d, col.name));
  // The direct readers bind args 0, 1 and 2 as text, integer and double, so the conditions must
  // come out in the order kind, n, score. A change to kFilter has to be carried into both readers.
  t.sql = s.Select(QuoteTable(d, t.project, "rows"));
  if (d == "postgres") {
    // fresh statistics, so that both readers meet the same plan
    PGconn* pc = PQconnectdb(t.dsn.c_str());
    PQclear(PQexec(pc, ("ANALYZE \"" + t.project + "\".\"rows\"").c_str()));
    PQfinish(pc);
  }
  // Stored only once every step above has worked, so the final loop in main meets complete targets
  // only.
  Targets()[d] = std::move(t);
  return true;
}

// The option is parsed and the layout built before the timed loop, so a round measures just the
// FindMany call and the filling and freeing of its result.
void BM_FindMany(benchmark::State& st, std::string d) {
  Target& t = Targets()[d];
  QueryOption q = *ParseQueryOption(kFilter);
  Layout layout = Rowt();
  Ctx ctx;
  std::size_t n = 0;
  Store& store = *t.db;  // the repairing interface domains read through
  for (auto _ : st) {
    ResultSet rows;
    auto r = store.FindMany(ctx, t.project, "rows", q, rows, layout);
    // A wrong row count marks the run as failed, and Collect then leaves it out of the rates.
    if (!r || rows.size() != 50) st.SkipWithError("FindMany failed");
    n += rows.size();
  }
  benchmark::DoNotOptimize(n);
}

// The same statement through sqlite3 with one prepared statement.
void BM_DirectSqlite(benchmark::State& st) {
  Target& t = Targets()["sqlite"];
  // one connection and statement for every round, as the store keeps its own
  static sqlite3* db = nullptr;
  static sqlite3_stmt* stmt = nullptr;
  if (!db) {
    sqlite3_open_v2(t.dsn.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_prepare_v3(db, t.sql.text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  }
  for (auto _ : st) {
    // Binding sits inside the timed loop because FindMany also receives its values anew on each
    // call.
    sqlite3_bind_text(stmt, 1, t.sql.args[0].if_string()->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, t.sql.args[1].get_number().value_or(0));
    sqlite3_bind_double(stmt, 3, *t.sql.args[2].get_number());
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string id(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      std::string name(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
      std::string kind(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)));
      // Summing the two numbers into DoNotOptimize keeps the compiler from dropping the column
      // reads.
      benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 3) + sqlite3_column_double(stmt, 4));
      ++rows;
    }
    // SQLite refuses new bindings on a stepped statement until it is reset, so the next round
    // depends on this call.
    sqlite3_reset(stmt);
    if (rows != 50) st.SkipWithError("direct read failed");
  }
}

// The same statement through libpq with one prepared statement.
void BM_DirectPostgres(benchmark::State& st) {
  Target& t = Targets()["postgres"];
  // The library may call this function several times, and each round registers it again. The
  // static connection keeps statement "s" prepared across those calls and keeps connecting out of
  // the timing.
  static PGconn* c = nullptr;
  if (!c) {
    c = PQconnectdb(t.dsn.c_str());
    PQclear(PQprepare(c, "s", t.sql.text.c_str(), 3, nullptr));
  }
  // Parameters travel as text. The cast makes the bound for n "20000" and not "20000.000000",
  // while the score bound goes out as "900.500000".
  std::string a0 = *t.sql.args[0].if_string(), a1 = std::to_string(static_cast<long long>(*t.sql.args[1].get_number())),
              a2 = std::to_string(*t.sql.args[2].get_number());
  const char* vals[3] = {a0.c_str(), a1.c_str(), a2.c_str()};
  for (auto _ : st) {
    PGresult* r = PQexecPrepared(c, "s", 3, vals, nullptr, nullptr, 0);
    int rows = PQntuples(r);
    for (int i = 0; i < rows; ++i) {
      std::string id(PQgetvalue(r, i, 0)), name(PQgetvalue(r, i, 1)), kind(PQgetvalue(r, i, 2));
      benchmark::DoNotOptimize(std::strtoll(PQgetvalue(r, i, 3), nullptr, 10) + std::strtod(PQgetvalue(r, i, 4), nullptr));
    }
    PQclear(r);
    if (rows != 50) st.SkipWithError("direct read failed");
  }
}

// ---- the scoped page on PostgreSQL ----

constexpr int kScope = 2000;

// The stride is 100000 / 2000 = 50, giving r7, r57, r107 up to r99957, all of them existing rows.
// Scores repeat every 20 ids and two of those, 907 and 957, fail the 900.5 bound, so 1,800 ids
// match.
std::vector<std::string> ScopeIds() {
  std::vector<std::string> ids;
  for (int i = 0; i < kScope; ++i) ids.push_back("r" + std::to_string(i * (kRows / kScope) + 7));
  return ids;
}

QueryOption ScopeOption() {
  nb::json::Array ids;
  for (auto& id : ScopeIds()) ids.emplace_back(id);
  QueryOption q = *ParseQueryOption(R"({"sort":{"n":-1},"limit":50,"withCount":true})");
  q.Filter["id"] = nb::json::Value::Object({{"$in", nb::json::Value::List(std::move(ids))}});
  q.Filter["score"] = nb::json::Value::Object({{"$lt", nb::json::Value(900.5)}});
  return q;
}

void BM_ScopeFindMany(benchmark::State& st) {
  Target& t = Targets()["postgres"];
  QueryOption q = ScopeOption();
  Layout layout = Rowt();
  Ctx ctx;
  Store& store = *t.db;
  for (auto _ : st) {
    ResultSet rows;
    auto r = store.FindMany(ctx, t.project, "rows", q, rows, layout);
    // With withCount set, *r holds the total of matches, not the page size: 1,800 here, well over
    // the floor of 1,000. The test of r comes first because *r is only valid on success.
    if (!r || rows.size() != 50 || *r < 1000) st.SkipWithError("scoped FindMany failed");
  }
}

// The count and the page with the ids bound one by one (array false) or
// as one array.
void BM_ScopeDirect(benchmark::State& st, bool array) {
  Target& t = Targets()["postgres"];
  const std::string table = QuoteTable("postgres", t.project, "rows");
  std::vector<std::string> ids = ScopeIds(), texts;
  std::string in;
  if (array) {
    // Builds a PostgreSQL array literal such as {"r7","r57"}. The ids hold only a letter and
    // digits, so nothing inside the quotes needs escaping.
    std::string lit = "{";
    for (std::size_t i = 0; i < ids.size(); ++i) lit += (i ? ",\"" : "\"") + ids[i] + "\"";
    texts.push_back(lit + "}");
    in = "\"id\" = ANY($1)";
  } else {
    in = "\"id\" in (";
    for (std::size_t i = 0; i < ids.size(); ++i) in += (i ? ",$" : "$") + std::to_string(i + 1);
    in += ")";
    texts = ids;
  }
  texts.push_back("900.5");
  // The score bound is the last parameter, so its number follows from the list size: $2 with the
  // array, $2001 with a placeholder per id.
  const std::string score = "$" + std::to_string(texts.size());
  const std::string where = " WHERE " + in + " AND \"score\" < " + score;
  static std::map<bool, PGconn*> conns;
  // Both forms prepare statements named "count" and "page" with different SQL. Names belong to a
  // connection, so each form needs its own.
  PGconn*& c = conns[array];
  if (!c) {
    c = PQconnectdb(t.dsn.c_str());
    PQclear(PQprepare(c, "count", ("SELECT count(*) FROM " + table + where).c_str(), static_cast<int>(texts.size()),
                      nullptr));
    PQclear(PQprepare(c, "page",
                      ("SELECT \"id\",\"name\",\"kind\",\"n\",\"score\" FROM " + table + where +
                       " ORDER BY \"n\" DESC LIMIT 50")
                          .c_str(),
                      static_cast<int>(texts.size()), nullptr));
  }
  // These pointers refer into texts, which must not grow or change from here on.
  std::vector<const char*> vals;
  for (auto& v : texts) vals.push_back(v.c_str());
  for (auto _ : st) {
    PGresult* n = PQexecPrepared(c, "count", static_cast<int>(vals.size()), vals.data(), nullptr, nullptr, 0);
    // A failed query yields no tuples, so the row check guards the read of the cell. The value is
    // taken before PQclear frees it.
    bool counted = PQntuples(n) == 1 && std::strtoll(PQgetvalue(n, 0, 0), nullptr, 10) >= 1000;
    PQclear(n);
    PGresult* r = PQexecPrepared(c, "page", static_cast<int>(vals.size()), vals.data(), nullptr, nullptr, 0);
    int rows = PQntuples(r);
    for (int i = 0; i < rows; ++i) {
      std::string id(PQgetvalue(r, i, 0)), name(PQgetvalue(r, i, 1)), kind(PQgetvalue(r, i, 2));
      benchmark::DoNotOptimize(std::strtoll(PQgetvalue(r, i, 3), nullptr, 10) + std::strtod(PQgetvalue(r, i, 4), nullptr));
    }
    PQclear(r);
    if (rows != 50 || !counted) st.SkipWithError("direct scoped read failed");
  }
}

class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> per_sec;
  // Repeated rounds share one name and so one entry, which starts at 0 and only rises.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      // The adjusted time is per iteration, so 500,000 ns becomes 2,000 queries per second.
      double rate = 1.0 / (r.GetAdjustedRealTime() * 1e-9);  // default unit: ns
      double& best = per_sec[r.benchmark_name()];
      best = std::max(best, rate);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bool ok = true;
  for (const char* d : {"sqlite", "postgres"}) {
    // A dialect that fails to set up is passed over and the other still runs, but the exit code
    // becomes 1.
    if (!Setup(d)) {
      ok = false;
      continue;
    }
    // Rounds alternate between the two readers and the best rate of each
    // counts, so that load from elsewhere on the machine does not decide
    // the ratio.
    for (int round = 0; round < kRounds; ++round) {
      benchmark::RegisterBenchmark((std::string("FindMany/") + d).c_str(), BM_FindMany, std::string(d));
      if (std::string(d) == "sqlite") {
        benchmark::RegisterBenchmark("Direct/sqlite", BM_DirectSqlite);
      } else {
        benchmark::RegisterBenchmark("Direct/postgres", BM_DirectPostgres);
        benchmark::RegisterBenchmark("Scope/FindMany", BM_ScopeFindMany);
        benchmark::RegisterBenchmark("Scope/placeholders", BM_ScopeDirect, false);
        benchmark::RegisterBenchmark("Scope/array", BM_ScopeDirect, true);
      }
    }
  }
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const char* d : {"sqlite", "postgres"}) {
    auto a = rep.per_sec.find(std::string("FindMany/") + d), b = rep.per_sec.find(std::string("Direct/") + d);
    // A rate is missing when setup failed, every run had an error or a filter flag left the
    // benchmark out; no ratio is printed then.
    if (a == rep.per_sec.end() || b == rep.per_sec.end()) continue;
    std::printf("%-8s FindMany %10.1f queries/s   direct %10.1f queries/s   ratio %.2f (target >= 0.95; best of %d "
                "alternating rounds)\n",
                d, a->second, b->second, a->second / b->second, kRounds);
  }
  auto scoped = rep.per_sec.find("Scope/FindMany"), each = rep.per_sec.find("Scope/placeholders"),
       array = rep.per_sec.find("Scope/array");
  if (scoped != rep.per_sec.end() && each != rep.per_sec.end() && array != rep.per_sec.end())
    std::printf("postgres scoped page of %d ids: FindMany %.1f/s   direct, a placeholder per id %.1f/s (ratio %.2f)   "
                "direct, one array %.1f/s (ratio %.2f)\n",
                kScope, scoped->second, each->second, scoped->second / each->second, array->second,
                scoped->second / array->second);
  // The project is dropped while the store is still open, and cleanup comes last.
  for (auto& [d, t] : Targets()) {
    (void)t.db->DropDB(t.project);
    if (d == "sqlite") std::filesystem::remove(t.dsn);
    t.cleanup();
  }
  benchmark::Shutdown();
  // The exit code reflects setup alone; a ratio under the target or a failed benchmark still
  // returns 0.
  return ok ? 0 : 1;
}
