// Definition writes and the one-page list read with few and with many
// definitions stored. Both stores stay open and take turns in rounds: each
// round runs an operation on the few, then the many, then the many and the
// few again, so a load the machine carries meanwhile weighs on both sides
// alike (its speed drifts by a fifth within minutes). A line per operation
// gives each store's time per operation (the median of the rounds' means),
// the ratio many / few (the median of the rounds' own ratios) and the
// rounds' ratios. SQLite always; PostgreSQL when NB_PG_HOST and NB_PG_PORT
// are set. NB_BENCH_DEFINITIONS (default 5000) sets the larger store,
// NB_BENCH_ROUNDS (default 10) the rounds. NB_BENCH_SQL_LOG set logs every
// SQLite statement with its time, to tell the store's part.
//
// "schema" is the part of a create that is the store's own work alone: the
// new row table's migration (its CREATE TABLE and CREATE INDEX), run
// through the store without the rest of the create. On SQLite every schema
// statement scans the whole schema: most of what a create gains with the
// number of definitions there is this line's. So the creates and the
// migrations alone take turns in the same rounds, and a last line gives
// what a create gains from the few definitions to the many, what its schema
// statements gain, and the first over the second (the median of the
// rounds' own, with the rounds'). "count" is the list's stored count alone
// (the caller's definitions, as the list narrows root), through the store:
// what the list gains with the number of definitions is this line's, on
// both stores.
//
// On PostgreSQL the definition table is vacuumed and analysed once filled,
// as the server's own autovacuum does within a minute of the writes:
// without it the planner still holds the empty table's estimates (the page
// read became a bitmap over every definition of the caller), and the
// figures depended on whether autovacuum had come by during the run.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/app/bll/b_role.h"
#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/definitions/b_table_schema.h"
#include "internal/app/bll/definitions/b_table_schema_test_support.h"
#include "internal/app/executor/executor.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/model/model/logs/m_log.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/users/m_user.h"
#include "json/json.h"
#include "service/clock/clock.h"
#include "service/reldb/client.h"
#include "service/reldb/dialect.h"

namespace {

using namespace nb::internal::app;
using Clock = std::chrono::steady_clock;

struct Discard : executor::Executor {
  nb::errors::Result<void> Submit(executor::Task) override { return {}; }
};

struct Bench {
  std::shared_ptr<nb::service::reldb::DBClient> db;
  std::function<void()> cleanup;
  std::shared_ptr<bll::TableSchema> s;
  std::string project;
  std::string dsn;  // PostgreSQL's, for the statistics
  int made = 0;
  int alone = 0;

  bool Open(const nb::service::config::RelDBConf& c, std::string p) {
    project = std::move(p);
    if (c.DBType == "postgres") dsn = nb::service::reldb::PostgresDSN(c.Postgres);
    auto d = nb::service::reldb::NewDB(c);
    if (!d) {
      std::fprintf(stderr, "store: %s\n", d.error().Error().c_str());
      return false;
    }
    db = d->first;
    cleanup = d->second;
    (void)db->DropDB(project);
    // a project as the server makes one, with its platform tables, so no
    // measured write pays their first creation
    if (auto made = (*model::User::New(db))->InitTable(nb::logger::Context{}, project); !made) {
      std::fprintf(stderr, "project: %s\n", made.error().Error().c_str());
      return false;
    }
    auto rm = *model::Role::New(db);
    auto logs = *bll::LogWriter::New({.LogModel = *model::Log::New(db)});
    auto role = *bll::Role::New({.RoleModel = rm, .Logs = logs, .RootUserName = "root"});
    auto td = *bll::RowContext::New({.RoleModel = rm,
                                     .TableSchemaModel = *model::TableSchema::New(db),
                                     .TableDataModel = *model::TableData::New(db),
                                     .Clock = nb::service::clock::System(),
                                     .RootUserName = "root"});
    // this process's caches alone, as before the logic had a Redis
    auto built = bll::testsupport::TableSchemaWithoutRedis::New(
        {.TableModel = *model::TableSchema::New(db),
         .RoleModel = rm,
         .MQ = std::make_shared<bll::testsupport::AcceptingMQ>(),
         .Logs = logs,
         .RoleBll = role,
         .Context = td,
         .Background = std::make_shared<Discard>(),
         .Clock = nb::service::clock::System(),
         .RootUserName = "root"});
    if (!built) {
      std::fprintf(stderr, "logic: %s\n", built.error().Error().c_str());
      return false;
    }
    s = *built;
    return true;
  }
  bll::Caller Root() {
    bll::Caller c;
    c.ProjectID = project;
    c.UserID = "root";
    c.RequestType = "user";
    return c;
  }
  bool Create() {
    std::string id = "bench" + std::to_string(made++);
    auto doc = nb::json::Parse(R"({"id":")" + id + R"(","title":")" + id +
                               R"(","schema":{"properties":{"a":{"type":"string"},"b":{"type":"number"}}}})");
    auto r = s->Create(Root(), *doc->if_map());
    if (!r) std::fprintf(stderr, "create: %s\n", r.error().Error().c_str());
    return r.has_value();
  }
  bool Update(int i) {
    auto doc = nb::json::Parse(R"({"title":"renamed)" + std::to_string(made) + "_" + std::to_string(i) + R"("})");
    auto r = s->Update(Root(), "bench" + std::to_string(i), *doc->if_map());
    if (!r) std::fprintf(stderr, "update: %s\n", r.error().Error().c_str());
    return r.has_value();
  }
  // The row table of a create, migrated alone (a table no definition names).
  bool Schema() {
    nb::service::entitys::TableSchema def;
    def.ID = "alone" + std::to_string(alone++);
    def.Schema = *nb::json::Parse(R"({"properties":{"a":{"type":"string"},"b":{"type":"number"}}})");
    auto type = model::RowTableMigrationType(def);
    if (!type) return false;
    auto r = db->UpdateTable(nb::logger::Context{}, project, def.ID, (*type)->Columns());
    if (!r) std::fprintf(stderr, "schema: %s\n", r.error().Error().c_str());
    return r.has_value();
  }
  // What autovacuum does to a store whose definitions were written a while
  // ago, to the definition table.
  bool Settle() {
    if (db->Dialect() != nb::service::reldb::kPostgres) return true;
    return nb::bench::VacuumAnalyze(dsn, project, nb::service::entitys::Table::TableName());
  }
  bool List() {
    nb::service::reldb::QueryOption q;
    // a page the smaller store fills too: both lists answer as many rows,
    // so the ratio shows what the stored count costs, not the page's size
    q.Limit = 10;
    q.WithCount = true;
    q.Project["schema"] = nb::json::Value(1);
    auto r = s->Query(Root(), q);
    if (r) page = static_cast<long long>(r->second.size());
    return r.has_value();
  }
  // The list's count of the caller's definitions, through the store alone.
  bool Count() {
    nb::service::reldb::QueryOption q;
    q.Filter = nb::json::Map{{"creator", nb::json::Value(Root().UserID)}};
    auto n = db->Count(nb::logger::Context{}, project, nb::service::entitys::Table::TableName(), std::move(q), {});
    if (!n) std::fprintf(stderr, "count: %s\n", n.error().Error().c_str());
    if (n) counted = *n;
    return n.has_value();
  }
  long long page = -1, counted = -1;  // the last list's rows, the last count
  ~Bench() {
    if (db) (void)db->DropDB(project);
    if (cleanup) cleanup();
  }
};

// conf(label) gives the store of one measurement (SQLite: its own file).
// Answers false when a side failed or the two did different work.
bool Run(const char* name, const std::function<nb::service::config::RelDBConf(const std::string&)>& conf, int many,
         int rounds) {
  const std::string base = "bdw_" + std::string(name) + "_" + std::to_string(getpid());
  Bench few, lots;
  auto ready = [&](Bench& b, int stored, const std::string& project) {
    if (!b.Open(conf(project), project)) return false;
    while (b.made < stored)
      if (!b.Create()) return false;
    return b.Settle();
  };
  if (!ready(few, 10, base + "_few") || !ready(lots, many, base + "_many")) return false;
  std::printf("%-9s %-7s %10s %10s %7s  %s\n", name, "op", "10 (ms)", (std::to_string(many) + " (ms)").c_str(), "ratio",
              ("rounds of " + std::to_string(many) + " / 10").c_str());
  bool ok = true;
  Bench* store[2] = {&few, &lots};
  // Rounds of operations on both stores: side 2k + s is op k on store s
  // (few, many), all run in order and then back (create few, create many,
  // schema few, schema many, and back), a side's figure in a round its mean
  // milliseconds; same(round) then checks what the round did. Each op first
  // runs once on each store untimed, numbered after the rounds' runs: a
  // first run pays what only a first pays (the statements' preparation).
  using Op = std::function<bool(Bench&, int)>;
  auto measured = [&](const std::vector<Op>& ops, auto same) -> std::optional<nb::bench::Rounds> {
    for (const Op& op : ops)
      if (!op(few, 2 * rounds) || !op(lots, 2 * rounds)) return std::nullopt;
    auto measure = [&](int side, int run) -> double {
      const auto t0 = Clock::now();
      if (!ops[side / 2](*store[side % 2], run)) return -1;
      return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    return nb::bench::Alternate(2 * static_cast<int>(ops.size()), rounds, measure, same);
  };
  // op k's line: the stores' median milliseconds, the median of the rounds'
  // ratios and the rounds' ratios
  auto print = [&](const char* label, const nb::bench::Rounds& r, int k) {
    std::printf("%-9s %-7s %10.2f %10.2f %7.2f  %s\n", name, label, r.Median(2 * k), r.Median(2 * k + 1),
                r.Ratio(2 * k + 1, 2 * k), r.RatiosText(2 * k + 1, 2 * k, 2).c_str());
  };
  auto line = [&](const char* label, Op op, auto same) {
    auto r = measured({std::move(op)}, same);
    if (!r) return void(ok = false);
    print(label, *r, 0);
  };
  auto check = [&](int round, const char* what, long long a, long long b) {
    return nb::bench::SameWorkInRound(round, rounds, what, a, b);
  };
  // each store's count found every definition it was given, the creates of
  // the round included
  auto counted = [&](int round, const char* fewWhat, const char* manyWhat) {
    return check(round, fewWhat, few.counted, few.made) && check(round, manyWhat, lots.counted, lots.made);
  };
  // The create and its schema statements alone in the same rounds: what a
  // create gains with the definitions compares with what its schema gains
  // measured next to it. A migration's own work is the store's answer.
  auto created = [&](int round) {
    return few.Count() && lots.Count() &&
           counted(round, "definitions stored / created, few", "definitions stored / created, many");
  };
  auto made = measured({[](Bench& b, int) { return b.Create(); }, [](Bench& b, int) { return b.Schema(); }}, created);
  if (made) print("create", *made, 0);
  ok = made.has_value();
  // an update's own work is the store's answer: one that failed ends the line
  line("update", [](Bench& b, int i) { return b.Update(i); }, [](int) { return true; });
  // both lists answered a full page
  line("list", [](Bench& b, int) { return b.List(); },
       [&](int round) {
         return check(round, "rows of the list page", few.page, lots.page) &&
                check(round, "rows of the list page / its limit", few.page, 10);
       });
  line("count", [](Bench& b, int) { return b.Count(); },
       [&](int round) {
         return counted(round, "definitions counted / created, few", "definitions counted / created, many");
       });
  if (!made) return false;
  print("schema", *made, 1);
  // the create's gain from the few definitions to the many over its
  // schema's, round by round; a schema that gained nothing gives no ratio
  std::vector<double> create, schema, share;
  for (int i = 0; i < rounds; ++i) {
    create.push_back(made->Of(1)[i] - made->Of(0)[i]);
    schema.push_back(made->Of(3)[i] - made->Of(2)[i]);
    share.push_back(create.back() / schema.back());
  }
  std::printf("%-9s a create gains %.2f ms from 10 to %d definitions, its schema statements %.2f ms: ", name,
              nb::bench::Median(create), many, nb::bench::Median(schema));
  if (*std::min_element(schema.begin(), schema.end()) > 0)
    std::printf("%.2f times theirs  %s\n", nb::bench::Median(share), nb::bench::Text(share, 2).c_str());
  else
    std::printf("no ratio (theirs not above 0 in every round)\n");
  return ok;
}

}  // namespace

int main() {
  int many = 5000;
  if (const char* n = std::getenv("NB_BENCH_DEFINITIONS")) many = std::atoi(n);
  const int rounds = nb::bench::RoundsFromEnv(10);
  auto dir = std::filesystem::temp_directory_path() / ("nb-bench-defs-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  bool ok = Run(
      "sqlite",
      [&](const std::string& label) {
        nb::service::config::RelDBConf c;
        c.DBType = "sqlite3";
        c.LogLevel = std::getenv("NB_BENCH_SQL_LOG") ? 4 : 1;
        c.Sqlite3.Path = (dir / (label + ".db")).string();
        return c;
      },
      many, rounds);
  if (const char* host = std::getenv("NB_PG_HOST"); host && std::getenv("NB_PG_PORT")) {
    nb::service::config::RelDBConf pg;
    pg.DBType = "postgres";
    pg.LogLevel = 1;
    pg.Postgres.Host = host;
    pg.Postgres.Port = std::atoi(std::getenv("NB_PG_PORT"));
    pg.Postgres.User = std::getenv("NB_PG_USER") ? std::getenv("NB_PG_USER") : "postgres";
    pg.Postgres.DBName = "postgres";
    pg.Postgres.SSLMode = "disable";
    ok = Run("postgres", [&](const std::string&) { return pg; }, many, rounds) && ok;
  }
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
