// The department walk over 5,000 departments in eight levels, on SQLite and
// PostgreSQL: RecursionFindAssetByDept from the root and from 20 ids spread
// over the tree, beside the same sets read by one WITH RECURSIVE statement
// through the driver. Prints both times and their ratio (recursive / walk).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "bench/bench_db_for_bench.h"
#include "bench/bench_util.h"
#include "internal/app/model/model/depts/m_dept_walk.h"
#include "service/entitys/user.h"
#include "service/reldb/client.h"
#include "service/reldb/dialect.h"
#include "service/reldb/driver.h"
#include "service/reldb/typed.h"

namespace {

namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
namespace model = nb::internal::app::model;

// Setup fills one database per dialect and stores it in the map behind Targets(). main then
// registers both readers for each dialect and start set, and the benchmark functions look their
// Target up by dialect name. Each function leaves the number of departments it found in that
// Target, while Collect keeps the lowest time per benchmark name. At the end main joins times and
// counts through the same "dialect/start" tag and prints a ratio only where the counts agree. The
// databases are dropped last, since the runs need them until then.
constexpr int kRounds = 5;
// Departments per level: 5,000 in eight levels.
constexpr int kLevels[] = {1, 4, 16, 64, 256, 600, 1400, 2659};

// What the runs of one dialect share. The walk reads through db, while the recursive statement
// opens a connection of its own from dsn; for SQLite main also removes the file that dsn names.
struct Target {
  std::string dialect;
  std::shared_ptr<reldb::DBClient> db;
  reldb::Cleanup cleanup;
  std::string project, dsn;
  std::vector<std::string> fromRoot, fromTwenty;
  std::size_t expectRoot = 0, expectTwenty = 0;       // departments the walk found
  std::size_t recursiveRoot = 0, recursiveTwenty = 0;  // and the recursive statement
};

// Built on first use. References into a std::map stay valid when another dialect is added, so
// holding a Target& across later calls is fine.
std::map<std::string, Target>& Targets() {
  static std::map<std::string, Target> t;
  return t;
}

// Stores the Target only as its last step, so a dialect that could not be opened or filled has no
// entry in Targets().
bool Setup(const std::string& d) {
  Target t;
  t.dialect = d;
  t.project = "bench_dept_" + std::to_string(getpid());
  nb::bench::BenchDB b;
  if (!nb::bench::OpenBenchDB(d, "/tmp/nb_dept_walk_bench_" + std::to_string(getpid()) + ".db", b)) return false;
  t.db = b.db;
  t.cleanup = b.cleanup;
  t.dsn = b.dsn;
  // Each level's departments spread round robin over the level above.
  std::vector<entitys::Dept> rows;
  std::vector<std::string> above;
  // Counts on across the levels, so the ids run from d0 to d4999 in level order and a parent is
  // always inserted no later than its children.
  int n = 0;
  for (int size : kLevels) {
    std::vector<std::string> level;
    for (int i = 0; i < size; ++i) {
      entitys::Dept dept;
      dept.ID = "d" + std::to_string(n++);
      dept.Name = dept.ID;
      // Only the root level has nothing above it, which also keeps the modulo from dividing by
      // zero. In the third level i = 5 makes d10, and 5 % 4 = 1 picks d2 as its parent.
      dept.Parent = above.empty() ? "" : above[i % above.size()];
      level.push_back(dept.ID);
      rows.push_back(std::move(dept));
    }
    above = std::move(level);
  }
  // Ten inserts of 500 rows; the min stops the last batch at the end of the vector whatever the
  // level sizes add up to.
  for (std::size_t from = 0; from < rows.size(); from += 500) {
    std::vector<entitys::Dept> part(rows.begin() + from, rows.begin() + std::min(rows.size(), from + 500));
    if (auto s = reldb::InsertAs(*t.db, {}, t.project, part); !s) {
      std::fprintf(stderr, "%s: %s\n", d.c_str(), s.error().Error().c_str());
      return false;
    }
  }
  t.fromRoot = {"d0"};
  // d5, d22 and so on up to d328, from the third to the fifth level. The subtrees overlap: d277
  // lies under d21, which lies under d5, so both readers must count a shared department once to
  // agree.
  for (int i = 0; i < 20; ++i) t.fromTwenty.push_back("d" + std::to_string(5 + i * 17));
  Targets()[d] = std::move(t);
  return true;
}

// The same departments by one recursive statement (repeats of the given
// ids left aside: UNION keeps each once).
reldb::SQL Recursive(const Target& t, const std::vector<std::string>& ids) {
  std::string table = reldb::QuoteTable(t.dialect, t.project, "dept");
  std::string marks;
  std::vector<nb::json::Value> args;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Two ids give "$1,$2" on PostgreSQL and "?,?" on SQLite; the ids themselves travel as bound
    // arguments in the same order.
    marks += (i ? "," : "") + (t.dialect == "postgres" ? "$" + std::to_string(i + 1) : std::string("?"));
    args.emplace_back(ids[i]);
  }
  // Starts from the given ids and joins children to the rows found so far until a step adds
  // nothing new. As UNION drops rows already seen, even a loop among the parents would end.
  return reldb::SQL{"WITH RECURSIVE sub(id) AS (SELECT \"id\" FROM " + table + " WHERE \"id\" IN (" + marks +
                        ") UNION SELECT d.\"id\" FROM " + table + " d JOIN sub ON d.\"parent\" = sub.id) SELECT id FROM sub",
                    std::move(args)};
}

void BM_Walk(benchmark::State& st, std::string d, bool twenty) {
  Target& t = Targets()[d];
  const auto& ids = twenty ? t.fromTwenty : t.fromRoot;
  // Declared outside the loop so that the size of the last answer survives it; main compares this
  // count with the other reader's.
  std::size_t n = 0;
  for (auto _ : st) {
    auto r = model::RecursionFindAssetByDept({}, t.project, *t.db, ids);
    if (!r) st.SkipWithError(r.error().Error().c_str());
    else n = r->size();
  }
  (twenty ? t.expectTwenty : t.expectRoot) = n;
}

void BM_Recursive(benchmark::State& st, std::string d, bool twenty) {
  Target& t = Targets()[d];
  // Kept between calls, because the library may call this function several times for one result
  // and main registers it once per round. The connection is thus opened once per dialect, ahead of
  // the timed loop.
  static std::map<std::string, std::unique_ptr<reldb::Conn>> conns;
  auto& conn = conns[d];
  if (!conn) {
    auto c = reldb::OpenConn(d == "sqlite" ? reldb::kSqlite : reldb::kPostgres, t.dsn);
    if (!c) return st.SkipWithError(c.error().Error().c_str());
    conn = std::move(*c);
  }
  // The statement text is built once before timing starts, so the loop measures the query and the
  // reading of its rows.
  reldb::SQL q = Recursive(t, twenty ? t.fromTwenty : t.fromRoot);
  std::size_t n = 0;
  for (auto _ : st) {
    auto rs = conn->Query(q);
    if (!rs) st.SkipWithError(rs.error().Error().c_str());
    else n = rs->size();
  }
  (twenty ? t.recursiveTwenty : t.recursiveRoot) = n;
}

// Prints the usual console lines and also keeps the figures main needs for its ratios.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> best;  // ms per walk
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      // The time per iteration in the unit the benchmark was registered with, which main sets to
      // milliseconds for both readers.
      double ns = r.GetAdjustedRealTime();
      // The rounds share one name, so the first run inserts its time and later ones can only lower
      // it.
      auto [it, fresh] = best.emplace(r.benchmark_name(), ns);
      if (!fresh) it->second = std::min(it->second, ns);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Turns false when a dialect cannot be set up or the two readers disagree, and becomes exit code
  // 1; the other dialect is still measured.
  bool ok = true;
  const char* kFrom[] = {"root", "20ids"};
  for (const char* d : {"sqlite", "postgres"}) {
    if (!Setup(d)) {
      ok = false;
      continue;
    }
    // Rounds alternate between the two readers; the best time of each counts.
    for (int round = 0; round < kRounds; ++round)
      for (int f = 0; f < 2; ++f) {
        std::string tag = std::string(d) + "/" + kFrom[f];
        // Registered anew under the same name in every round, which gives kRounds separate runs
        // for Collect to choose from.
        benchmark::RegisterBenchmark(("Walk/" + tag).c_str(), BM_Walk, std::string(d), f == 1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Recursive/" + tag).c_str(), BM_Recursive, std::string(d), f == 1)
            ->Unit(benchmark::kMillisecond);
      }
  }
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const char* d : {"sqlite", "postgres"})
    for (const char* f : kFrom) {
      std::string tag = std::string(d) + "/" + f;
      auto a = rep.best.find("Walk/" + tag), b = rep.best.find("Recursive/" + tag);
      // No time is kept for a dialect whose setup failed, for runs that ended in an error, or for
      // benchmarks filtered out on the command line.
      if (a == rep.best.end() || b == rep.best.end()) continue;
      // both readers found the same departments, or the times compare nothing
      const Target& t = Targets()[d];
      const bool twenty = std::string(f) == "20ids";
      if (!nb::bench::SameWork(("departments found from " + tag + ", walk / WITH RECURSIVE").c_str(),
                               static_cast<long long>(twenty ? t.expectTwenty : t.expectRoot),
                               static_cast<long long>(twenty ? t.recursiveTwenty : t.recursiveRoot))) {
        ok = false;
        continue;
      }
      // The ratio is recursive time over walk time: 30 ms against 60 ms prints 0.50. At the target
      // of 0.3 the walk may take a little over three times as long.
      std::printf("%-16s walk %8.2f ms   WITH RECURSIVE %8.2f ms   ratio %.2f (target >= 0.3; best of %d rounds)\n",
                  tag.c_str(), a->second, b->second, b->second / a->second, kRounds);
    }
  for (auto& [d, t] : Targets()) {
    std::printf("%-8s walk sizes: root %zu, 20 ids %zu\n", d.c_str(), t.expectRoot, t.expectTwenty);
    (void)t.db->DropDB(t.project);
    if (d == "sqlite") std::filesystem::remove(t.dsn);
    t.cleanup();
  }
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
