// The bulk save of 10,000 six-column rows into a plain work table: as a
// service call (no logs) and as the root user (a log per row, publications),
// against the driver's own batched insert of the same rows in one
// transaction (prepared INSERTs of 1,000 rows), and the store's own part of
// root's save: the driver writing the rows and root's logs (their stored
// values) in one transaction.
//
// This machine's speed drifts by a fifth within minutes, so the four are
// timed in rounds, back to back: driver, service, root, the driver with
// logs, then the same back, each side's figure its two saves' mean; each
// round checks that every save stored its rows (root's and the driver with
// logs a log per row). Before each side the log of SQLite's file is copied
// into it, untimed: the copy of what one side wrote never counts as the
// next side's time. Per store it prints the rounds'
// ratios driver / service and driver / root, then
//   rows N: the driver's, the service's and root's times with the ratios
//     driver / service and driver / root (targets: >= 0.25 and >= 0.10)
//   the driver with root's logs: its time, the driver over it, it over root
// the times the medians of the rounds' and each ratio the median of the
// rounds' own ratios. SQLite always; PostgreSQL when NB_PG_HOST and
// NB_PG_PORT are set. NB_BENCH_ROWS (default 10000) sets the batch size,
// NB_BENCH_ROUNDS (default 12) the rounds.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_db_for_bench.h"
#include "bench/bench_util.h"
#include "service/clock/clock.h"
#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/rows/b_row_bulk.h"
#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/model/model/logs/m_log.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "json/json.h"
#include "json/node_stock.h"
#include "service/mq/mq.h"
#include "service/reldb/driver.h"
#include "service/reldb/typed.h"

namespace {

using namespace nb::internal::app;
namespace reldb = nb::service::reldb;
namespace json = nb::json;
using Clock = std::chrono::steady_clock;

// The broker: publications cost their encoding, never a network.
struct NullMQ final : nb::service::mq::MQ {
  void Callback(std::shared_ptr<nb::service::mq::Callback>) override {}
  nb::errors::Result<void> Consume(const nb::logger::Context&, const std::vector<std::string>&, int,
                                   nb::service::mq::Handler) override {
    return {};
  }
  nb::errors::Result<void> Publish(const nb::logger::Context&, const std::vector<std::string>&,
                                   std::string_view) override {
    ++sent;
    return {};
  }
  nb::errors::Result<void> UnSubscription(const nb::logger::Context&, const std::vector<std::string>&) override {
    return {};
  }
  long sent = 0;
};

constexpr const char* kSchema = R"({"properties":{"name":{"type":"string"},"kind":{"type":"string"},
    "site":{"type":"string"},"flow":{"type":"number"},"level":{"type":"number"},"note":{"type":"string"}}})";

std::vector<json::Map> Docs(int n, const std::string& prefix) {
  std::vector<json::Map> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    json::Map d;
    d["id"] = json::Value(prefix + std::to_string(i));
    d["name"] = json::Value("pump " + std::to_string(i));
    d["kind"] = json::Value(i % 2 ? "a" : "b");
    d["site"] = json::Value("site " + std::to_string(i % 17));
    d["flow"] = json::Value(static_cast<std::int64_t>(i * 3));
    d["level"] = json::Value(static_cast<std::int64_t>(i % 100));
    d["note"] = json::Value("note of row " + std::to_string(i));
    out.push_back(std::move(d));
  }
  return out;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Run(const std::string& dialect, int rows) {
  std::string path = std::filesystem::temp_directory_path() / ("nb-bulk-create-" + std::to_string(getpid()) + ".db");
  // SQLite's file with its log and shared memory, removed once every
  // connection (the driver's too, declared after this) has closed: a log
  // outlives a file removed under an open connection
  struct Removed {
    const std::string& path;
    ~Removed() {
      for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path + end);
    }
  } removed{path};
  nb::bench::BenchDB b;
  if (!nb::bench::OpenBenchDB(dialect, path, b)) return false;
  std::string project = "bulk_" + std::to_string(getpid());
  (void)b.db->DropDB(project);
  if (auto r = b.db->CreateDB(project); !r) {
    std::fprintf(stderr, "%s\n", r.error().Error().c_str());
    return false;
  }
  nb::logger::Context ctx;
  auto defs = *model::TableSchema::New(b.db);
  nb::service::entitys::TableSchema def;
  def.ID = "pumps";
  def.Title = "pumps";
  def.Schema = *json::Parse(kSchema);
  for (const char* t : {"pumps", "raw"}) {
    def.ID = t;
    if (auto r = defs->ChangeTableStruct(project, t, def); !r) {
      std::fprintf(stderr, "table: %s\n", r.error().Error().c_str());
      return false;
    }
  }
  std::vector<nb::service::entitys::Table> row(1);
  row[0].ID = "pumps";
  row[0].Title = "pumps";
  row[0].Schema = json::MarshalValue(def.Schema).value_or("{}");
  (void)reldb::InsertAs(*b.db, ctx, project, row);
  def.ID = "pumps";
  if (auto t = model::RecordMigrationType(def); t) (void)b.db->UpdateTable(ctx, project, "table_record", (*t)->Columns());

  auto mq = std::make_shared<NullMQ>();
  auto logs = *bll::LogWriter::New({.LogModel = *model::Log::New(b.db), .MQ = mq});
  auto context = *bll::RowContext::New({.RoleModel = *model::Role::New(b.db),
                                        .TableSchemaModel = defs,
                                        .TableDataModel = *model::TableData::New(b.db),
                                        .Clock = nb::service::clock::System(),
                                        .RootUserName = "root"});
  auto reads = *bll::RowReads::New({.TableSchemaModel = defs,
                                    .TableDataModel = *model::TableData::New(b.db),
                                    .Context = context,
                                    .Clock = nb::service::clock::System(),
                                    .RootUserName = "root"});
  auto logic = bll::RowWrites::New({.RoleModel = *model::Role::New(b.db),
                                    .TableSchemaModel = defs,
                                    .TableDataModel = *model::TableData::New(b.db),
                                    .TableRecordModel = *model::TableRecord::New(defs, b.db),
                                    .Reads = reads,
                                    .RootUserName = "root",
                                    .MQ = mq,
                                    .Logs = logs,
                                    .Context = context,
                                    .Clock = nb::service::clock::System()});
  if (!logic) return false;
  auto bulk = bll::RowBulk::New({.Writes = *logic,
                                 .TableSchemaModel = defs,
                                 .TableDataModel = *model::TableData::New(b.db),
                                 .Reads = reads,
                                 .Context = context,
                                 .Clock = nb::service::clock::System(),
                                 .RootUserName = "root",
                                 .Logs = logs});
  if (!bulk) return false;
  bll::Caller c;
  c.ProjectID = project;
  c.UserID = "root";

  auto save = [&](const std::string& requestType, const std::string& prefix) -> double {
    entity::InputParam in;
    in.ProjectID = project;
    in.UserID = "root";
    in.TableId = "pumps";
    in.RequestType = c.RequestType = requestType;
    in.Docs = Docs(rows, prefix);
    auto t0 = Clock::now();
    auto r = (*bulk)->SaveMany(c, in);
    double ms = Ms(Clock::now() - t0);
    if (!r) std::fprintf(stderr, "save: %s\n", r.error().Error().c_str());
    return r ? ms : -1;
  };
  // every side runs once before the rounds: the first run pays the store's
  // statement preparation and the process's first touch of its memory
  if (save("service", "w") < 0 || save("user", "v") < 0) return false;

  // the driver: the same values, prepared INSERTs of 1,000 rows, one transaction
  auto conn = reldb::OpenConn(dialect == "sqlite" ? "sqlite" : "postgres", b.dsn);
  if (!conn) {
    std::fprintf(stderr, "driver: %s\n", conn.error().Error().c_str());
    return false;
  }
  std::string table = b.db->GetTableName(project, "raw");
  // one INSERT of rows [at, end) into a table: its columns named, the cell
  // of row k and column i from cell(k, i)
  auto insert = [&](const std::string& into, const std::vector<std::string>& names, int at, int end, auto&& cell) {
    reldb::SQL q{"INSERT INTO " + into + " (", {}};
    for (std::size_t i = 0; i < names.size(); ++i) q.text += (i ? "," : "") + b.db->GetField(names[i]);
    q.text += ") VALUES ";
    int n = 0;
    for (int k = at; k < end; ++k) {
      q.text += k == at ? "(" : ",(";
      for (std::size_t i = 0; i < names.size(); ++i) {
        q.text += i ? "," : "";
        q.text += dialect == "sqlite" ? std::string("?") : "$" + std::to_string(++n);
        q.args.push_back(cell(k, i));
      }
      q.text += ")";
    }
    return q;
  };
  // statements of 1,000 rows in one transaction, each batch's from make(at, end)
  auto inOneTransaction = [&](auto&& make) -> double {
    auto t0 = Clock::now();
    (void)(*conn)->Exec({"BEGIN", {}});
    for (int at = 0; at < rows; at += 1000)
      for (const reldb::SQL& q : make(at, std::min(rows, at + 1000)))
        if (auto r = (*conn)->Exec(q); !r) {
          std::fprintf(stderr, "driver insert: %s\n", r.error().Error().c_str());
          (void)(*conn)->Exec({"ROLLBACK", {}});
          return -1;
        }
    (void)(*conn)->Exec({"COMMIT", {}});
    return Ms(Clock::now() - t0);
  };
  const std::vector<std::string> cols{"id", "name", "kind", "site", "flow", "level", "note"};
  auto direct = [&](const std::string& prefix) -> double {
    auto docs = Docs(rows, prefix);
    return inOneTransaction([&](int at, int end) {
      return std::vector{insert(table, cols, at, end, [&](int k, std::size_t i) { return docs[k][cols[i]]; })};
    });
  };
  // The store's own part of the root save: the driver writes the same rows
  // and, in the same transaction, copies of the logs root's first save
  // stored (the same values under new ids).
  const std::string logTable = b.db->GetTableName(project, "log");
  auto stored = (*conn)->Query({"SELECT * FROM " + logTable + " ORDER BY " + b.db->GetField("time") + " DESC LIMIT " +
                                    std::to_string(rows),
                                {}});
  if (!stored || stored->size() != static_cast<std::size_t>(rows)) {
    std::fprintf(stderr, "logs: %s\n", stored ? "fewer than the rows" : stored.error().Error().c_str());
    return false;
  }
  std::size_t idAt = 0;
  while (idAt < stored->columns.size() && stored->columns[idAt] != "id") ++idAt;
  auto withLogs = [&](const std::string& prefix) -> double {
    auto logs = *stored;
    for (std::size_t k = 0; k < logs.size(); ++k) logs.at(k, idAt) = json::Value(prefix + std::to_string(k));
    auto docs = Docs(rows, prefix);
    return inOneTransaction([&](int at, int end) {
      return std::vector{
          insert(table, cols, at, end, [&](int k, std::size_t i) { return docs[k][cols[i]]; }),
          insert(logTable, logs.columns, at, end,
                 [&](int k, std::size_t i) { return std::move(logs.at(static_cast<std::size_t>(k), i)); })};
    });
  };
  // the driver's first run last, as a round ends: the first round's driver
  // then follows a driver, as in every round after it, not the driver with
  // logs, whose log the next commit copies into the store
  if (withLogs("lw") < 0 || direct("dw") < 0) return false;

  // rows of a table whose `column` begins with prefix and a number
  auto count = [&](const std::string& from, const std::string& prefix, const std::string& column = "id") -> long long {
    const std::string c = b.db->GetField(column);
    const std::string where = " WHERE " + c + " > '" + prefix + "' AND " + c + " < '" + prefix + ":'";
    auto r = (*conn)->Query({"SELECT count(*) FROM " + from + where, {}});
    if (!r || r->size() != 1) return -1;
    const json::Value& n = r->at(0, 0);
    if (auto i = n.get_int()) return *i;
    return n.if_string() ? std::atoll(n.if_string()->c_str()) : -1;
  };
  const std::string pumps = b.db->GetTableName(project, "pumps");

  // The rounds: driver, service, root, the driver with logs and back, each
  // run storing rows of ids of its own ("s7_17": row 17 of the service save
  // on the way back in round 3).
  enum { kDriver, kService, kRoot, kDriverLogs };
  const int rounds = nb::bench::RoundsFromEnv(12);
  auto prefix = [](const char* side, int run) { return side + std::to_string(run) + "_"; };
  // Each side starts from a log copied into the file: the copy of the pages
  // a side wrote runs on the file's own thread after its commit, and on
  // this one CPU it would otherwise be timed as the next side's work.
  auto settle = [&] {
    if (dialect != "sqlite") return true;
    for (int tries = 0; tries < 5000; ++tries) {
      auto r = (*conn)->Query({"PRAGMA wal_checkpoint(RESTART)", {}});
      if (r && r->size() == 1 && r->at(0, 0).get_int().value_or(1) == 0) return true;
      usleep(1000);
    }
    std::fprintf(stderr, "the log was never copied into the file before a side\n");
    return false;
  };
  auto measure = [&](int side, int run) -> double {
    if (!settle()) return -1;
    switch (side) {
      case kDriver: return direct(prefix("d", run));
      case kService: return save("service", prefix("s", run));
      case kRoot: return save("user", prefix("r", run));
      default: return withLogs(prefix("l", run));
    }
  };
  // Each run stored what it was timed for: every save its rows, root's save
  // a log per row (naming the row) and the driver with logs as many copies.
  auto same = [&](int round) {
    for (int run = 2 * round; run < 2 * round + 2; ++run) {
      auto check = [&](const char* what, long long core, long long reference) {
        return nb::bench::SameWorkInRound(run, 2 * rounds, what, core, reference);
      };
      const long long driven = count(table, prefix("d", run)), copies = count(logTable, prefix("l", run));
      const long long logged = count(logTable, prefix("r", run), "tableData");
      if (!check("rows of the service save / the driver", count(pumps, prefix("s", run)), driven) ||
          !check("rows of root's save / the driver", count(pumps, prefix("r", run)), driven) ||
          !check("rows the driver stored / the batch", driven, rows) ||
          !check("logs of root's save / the driver's copies", logged, copies) ||
          !check("the driver's copies of logs / the batch", copies, rows))
        return false;
    }
    return true;
  };
  auto done = nb::bench::Alternate(4, rounds, measure, same);
  if (!done) return false;

  std::printf("%-9s %d rounds of driver / service: %s\n", dialect.c_str(), rounds,
              done->RatiosText(kDriver, kService).c_str());
  std::printf("%-9s %d rounds of driver / root: %s\n", dialect.c_str(), rounds,
              done->RatiosText(kDriver, kRoot).c_str());
  std::printf("%-9s rows %d: driver %.1f ms, service %.1f ms (ratio %.3f, target >= 0.25), "
              "root %.1f ms (ratio %.3f, target >= 0.10), %ld publications\n",
              dialect.c_str(), rows, done->Median(kDriver), done->Median(kService), done->Ratio(kDriver, kService),
              done->Median(kRoot), done->Ratio(kDriver, kRoot), mq->sent);
  std::printf("%-9s the driver with root's logs %.1f ms: the store alone reaches %.2f of the driver; root is %.2f of it\n",
              dialect.c_str(), done->Median(kDriverLogs), done->Ratio(kDriver, kDriverLogs),
              done->Ratio(kDriverLogs, kRoot));
  (void)b.db->DropDB(project);
  b.cleanup();
  return true;
}

}  // namespace

int main() {
  nb::json::KeepFreedNodes(true);  // as the server's workers do
  int rows = 10000;
  if (const char* n = std::getenv("NB_BENCH_ROWS")) rows = std::atoi(n);
  bool ok = Run("sqlite", rows);
  if (std::getenv("NB_PG_HOST") && std::getenv("NB_PG_PORT")) ok = Run("postgres", rows) && ok;
  return ok ? 0 : 1;
}
