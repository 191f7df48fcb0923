// One 20-column row of a work table read three ways in the same run: an
// in-process hit of the row cache, a Redis hit (the in-process map cleared
// before each read) and uncached (the local gateway's GetData on SQLite).
// Prints each rate and the two ratios against the uncached rate (goals:
// in-process >= 50x, Redis >= 3x). Needs NB_REDIS_ADDR.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "apiclient/client/client.h"
#include "bench/bench_db_for_bench.h"
#include "internal/app/bll/b_interfaces.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "service/clock/clock.h"
#include "internal/app/model/model/depts/m_dept.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/model/model/logs/m_log.h"
#include "json/json.h"
#include "service/cache/table_data/table_data.h"
#include "service/mq/mq.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/typed.h"

namespace {

namespace bll = nb::internal::app::bll;
namespace model = nb::internal::app::model;
namespace entitys = nb::service::entitys;
namespace cache = nb::service::cache;
namespace json = nb::json;
const nb::logger::Context ctx;

// Stands in for the broker that the role service's LogWriter is built with. Each call drops its
// arguments and answers success, so setUp needs Redis but no message queue.
class QuietMQ final : public nb::service::mq::MQ {
 public:
  void Callback(std::shared_ptr<nb::service::mq::Callback>) override {}
  nb::errors::Result<void> Consume(const nb::logger::Context&, const std::vector<std::string>&, int,
                                   nb::service::mq::Handler) override {
    return {};
  }
  nb::errors::Result<void> Publish(const nb::logger::Context&, const std::vector<std::string>&,
                                   std::string_view) override {
    return {};
  }
  nb::errors::Result<void> UnSubscription(const nb::logger::Context&, const std::vector<std::string>&) override {
    return {};
  }
};

// What setUp builds and the benchmarks and main then use. A benchmark function receives only its
// State, so it reaches the rest through world(). Members are destroyed in reverse order, so the
// gateway pointer, declared after the store it reads from, is released before it.
struct World {
  nb::bench::BenchDB store;
  std::shared_ptr<nb::service::redisdb::Client> redis;
  std::shared_ptr<bll::DataLocalAcquire> gw;
  // The SQLite path is fixed, so the process id in the project name is what sets this run's table
  // and Redis keys apart from those of a process with another id.
  std::string project = "benchcache" + std::to_string(::getpid());
  const std::string table = "wide";
  const std::string row = "r1";
  bool ok = false;
};

// The static is built at the first call, which setUp makes, and later calls answer that same
// object.
World& world() {
  static World w;
  return w;
}

// The order matters: the project must exist before its table, and the table before its row.
// Answers false at the first failure it checks, and main then runs no benchmark, since each of
// them dereferences the gateway or the Redis client set here.
bool setUp() {
  World& w = world();
  if (!nb::bench::OpenBenchDB("sqlite", "/tmp/nb_cache_bench.db", w.store)) return false;
  const char* addr = std::getenv("NB_REDIS_ADDR");
  if (!addr || !*addr) {
    std::fprintf(stderr, "NB_REDIS_ADDR is not set\n");
    return false;
  }
  nb::service::config::RedisConf rc;
  rc.Addrs = {addr};
  auto r = nb::service::redisdb::NewRedisDB(rc);
  if (!r) return std::fprintf(stderr, "%s\n", r.error().Error().c_str()), false;
  w.redis = r->first;
  auto& db = w.store.db;
  if (!db->CreateDB(w.project)) return false;

  auto defs = *model::TableSchema::New(db);
  entitys::TableSchema def;
  def.ID = w.table;
  json::Map props;
  json::Map doc{{"id", json::Value(w.row)}};
  // Schema and row are filled in one pass, so each declared column has a value: f7 is a string
  // column holding "value of column 7". With the id, doc ends up with 21 members.
  for (int i = 0; i < 20; ++i) {
    std::string k = "f" + std::to_string(i);
    props[k] = json::Value::Object({{"type", json::Value("string")}});
    doc[k] = json::Value("value of column " + std::to_string(i));
  }
  def.Schema = json::Value::Object({{"properties", json::Value::Object(props)}});
  if (!defs->ChangeTableStruct(w.project, w.table, def)) return false;
  // The schema is stored a second time, as JSON text in a table record; ChangeTableStruct above
  // took it as a value.
  std::vector<entitys::Table> t(1);
  t[0].ID = w.table;
  t[0].Title = w.table;
  t[0].Schema = json::MarshalValue(def.Schema).value_or("{}");
  if (!nb::service::reldb::InsertAs(*db, ctx, w.project, t)) return false;
  nb::service::reldb::Rows rows{doc};
  if (!db->Insert(ctx, w.project, w.table, rows, {})) return false;

  auto roles = *model::Role::New(db);
  auto dept = bll::Dept::New({.DeptModel = *model::Dept::New(db),
                              .RoleModel = roles,
                              .QueryTableDataDept = [](auto&&...) {
                                // Accepts whatever arguments it is called with and answers an
                                // empty list, so this query never reads the store.
                                return nb::errors::Result<std::vector<std::string>>{};
                              }});
  auto role = bll::Role::New({.RoleModel = roles, .Logs = *bll::LogWriter::New({.LogModel = *model::Log::New(db),
                                                             .MQ = std::make_shared<QuietMQ>()})});
  // This gateway plays two parts: BM_RowUncached calls it directly, and the cached reads pass it
  // to the cache as their source. Both therefore start from the same stored row.
  auto gw = bll::DataLocalAcquire::New(
      {.DeptBll = *dept,
       .TableModel = defs,
       .TableDataModel = *model::TableData::New(db),
       .TableRecordModel = *model::TableRecord::New(defs, db),
       .SettingBll = *bll::Setting::New({.SettingModel = *model::Setting::New(db)}),
       .SystemVariableBll = *bll::SystemVariable::New({.SystemVariableModel = *model::SystemVariable::New(db)}),
       .UserModel = *model::User::New(db),
       .DashboardModel = *model::Dashboard::New(db),
       .APIClient = std::make_shared<nb::apiclient::Client>(),
       .RoleBll = *role,
       .CatalogModel = *model::Catalog::New(db),
       .Context = *bll::RowContext::New({.RoleModel = roles,
                                              .TableSchemaModel = defs,
                                              .TableDataModel = *model::TableData::New(db),
                                              .Clock = nb::service::clock::System()}),
       .RootUserName = "root"});
  if (!gw) return std::fprintf(stderr, "%s\n", gw.error().Error().c_str()), false;
  w.gw = *gw;
  w.ok = true;
  return true;
}

// The read before the loop is untimed and puts the row into the cache, so the timed reads are hits
// from the first one on.
void BM_RowInProcessHit(benchmark::State& state) {
  World& w = world();
  json::Value out;
  if (!cache::table_data::Get(ctx, *w.redis, *w.gw, w.project, w.table, json::Value(w.row), out))
    return state.SkipWithError("first read failed");
  for (auto _ : state) {
    json::Value got;
    auto r = cache::table_data::Get(ctx, *w.redis, *w.gw, w.project, w.table, json::Value(w.row), got);
    if (!r) state.SkipWithError(r.error().Error().c_str());
    // Nothing else uses the value, so this keeps the compiler from dropping the work that produced
    // it.
    benchmark::DoNotOptimize(got);
  }
  // Makes the library add the items_per_second counter that RateReporter looks up. Without it this
  // benchmark would have no entry in rates and main would see 0.
  state.SetItemsProcessed(state.iterations());
}

// The in-process entry is deleted inside the loop because each read puts it back; deleting it once
// would leave all later reads as in-process hits. The deletion is timed along with the read.
void BM_RowRedisHit(benchmark::State& state) {
  World& w = world();
  // Built once, outside the loop, so that composing the key is not part of the rate.
  auto key = cache::table_data::Key(w.project, w.table, w.row);
  for (auto _ : state) {
    cache::table_data::TableDataCache().Delete(key);
    json::Value got;
    auto r = cache::table_data::Get(ctx, *w.redis, *w.gw, w.project, w.table, json::Value(w.row), got);
    if (!r) state.SkipWithError(r.error().Error().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

// Goes to the gateway without touching either cache. Its rate is the divisor of both ratios.
void BM_RowUncached(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    json::Value got;
    auto r = w.gw->GetData(ctx, w.project, w.table, w.row, &got);
    if (!r) state.SkipWithError(r.error().Error().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

// Registration takes the function's name as the benchmark's name, and main looks the rates up by
// these exact strings. Renaming a function, or adding an option that extends the name, needs the
// same change there.
BENCHMARK(BM_RowInProcessHit);
BENCHMARK(BM_RowRedisHit);
BENCHMARK(BM_RowUncached);

// Keeps each benchmark's rate for the ratios printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  // A run without the counter, such as one skipped with an error, leaves no entry. Repetitions
  // share a name, so the last one reported stays.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
    }
    // The base class prints the usual console table; without this call the results would only be
    // collected.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!setUp()) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  RateReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Indexing the map yields 0 for a benchmark that did not run, for instance because a filter left
  // it out.
  double local = rep.rates["BM_RowInProcessHit"], redis = rep.rates["BM_RowRedisHit"],
         source = rep.rates["BM_RowUncached"];
  // The three reads answer the same row, or their rates compare nothing.
  {
    World& w = world();
    auto key = cache::table_data::Key(w.project, w.table, w.row);
    json::Value local, shared, stored;
    // The steps run left to right and stop at the first failure. Deleting the in-process entry
    // between the two cached reads forces the second past that map; the comma expression turns the
    // deletion into a true operand so it can sit in the chain.
    const bool read = cache::table_data::Get(ctx, *w.redis, *w.gw, w.project, w.table, json::Value(w.row), local) &&
                      (cache::table_data::TableDataCache().Delete(key), true) &&
                      cache::table_data::Get(ctx, *w.redis, *w.gw, w.project, w.table, json::Value(w.row), shared) &&
                      w.gw->GetData(ctx, w.project, w.table, w.row, &stored);
    const std::string a = json::MarshalValue(local).value_or("?"), b = json::MarshalValue(shared).value_or("?"),
                      c = json::MarshalValue(stored).value_or("?");
    // Two comparisons with the stored row cover all three. The map test rejects three equal
    // answers that are not a row, such as null from each.
    if (!read || a != c || b != c || !stored.if_map()) {
      std::fprintf(stderr, "different work (the row read): in-process %s, Redis %s, uncached %s; no ratio\n", a.c_str(),
                   b.c_str(), c.c_str());
      return 1;
    }
    std::fprintf(stderr, "same work: the same row of %zu members by each read\n", stored.if_map()->size());
  }
  std::printf("rates (reads/s): in-process %.0f, Redis %.0f, uncached %.0f\n", local, redis, source);
  // Guards the division when the uncached benchmark gave no rate. With 1,200,000 in-process,
  // 70,000 Redis and 20,000 uncached reads per second it prints 60.0x and 3.5x.
  if (source > 0)
    std::printf("ratios: in-process %.1fx (goal >= 50x), Redis %.1fx (goal >= 3x)\n", local / source,
                redis / source);
  // Clean-up comes after the comparison, which still needs the row. Its results are discarded, so
  // a failure here does not change the exit code.
  World& w = world();
  (void)w.redis->Del(ctx, w.project + ":" + w.table);
  (void)w.store.db->DropDB(w.project);
  return 0;
}
