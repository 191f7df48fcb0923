// The workbook import on SQLite: a 10,000-row workbook of five text columns
// (no unique field) imported with replace-all "true" (one transaction) and
// "false" (a commit per row), against the same rows and records inserted
// through the sqlite3 C API, prepared, in one transaction. Prints rows/s and
// the ratios. Run by bench/import.sh.
#include <sqlite3.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/bench_db_for_bench.h"
#include "internal/app/bll/rows/b_row_import.h"
#include "service/clock/clock.h"
#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/rows/b_row_bulk.h"
#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "json/json.h"
#include "service/reldb/typed.h"

namespace fs = std::filesystem;
using namespace nb;
using Clock = std::chrono::steady_clock;

namespace {

// Three writers fill the same core.db in a fixed order, and the checks depend on it. The
// replace-all import leaves one set of rows, the per-row import adds a second set beside it, and
// the direct inserts start by deleting both. After each writer the stored rows and records are
// counted, and the ratios are printed only if all three counts are as expected. The work table and
// the import services are set up first, outside the timed parts.
constexpr int kRows = 10000;
// The direct INSERT below names f0 to f4 and binds the creation time as parameter 7, so changing
// this number means changing that statement too.
constexpr int kCols = 5;

// Lays the sheet out as a title in row 0, column headings in row 1 and data from row 2 on, then
// returns the finished file as bytes.
std::string WorkbookBytes(const fs::path& dir) {
  std::string path = (dir / "bench.xlsx").string();
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  worksheet_write_string(ws, 0, 0, "bench rows", nullptr);
  // The headings are the same texts that main gives f0 to f4 as titles in the table definition.
  for (int c = 0; c < kCols; ++c) worksheet_write_string(ws, 1, c, ("列" + std::to_string(c)).c_str(), nullptr);
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c)
      worksheet_write_string(ws, r + 2, c, ("v" + std::to_string(r) + "_" + std::to_string(c)).c_str(), nullptr);
  // libxlsxwriter writes the file only here and frees the workbook with it, so the file can be
  // read back only after this call.
  workbook_close(wb);
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Seconds since a on the steady clock, which changes to the system time do not disturb.
double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

}  // namespace

int main() {
  // The process id keeps runs at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("nb-import-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  bench::BenchDB b;
  if (!bench::OpenBenchDB("sqlite", (dir / "core.db").string(), b)) return 1;
  const std::string project = "default";
  logger::Context ctx;
  auto defs = *internal::app::model::TableSchema::New(b.db);
  (void)b.db->UpdateTable(ctx, project, "table", service::entitys::Table::GetColumns());

  // the work table: five text columns
  std::string props;
  // Builds the properties as JSON text, with a comma before each but the first:
  // "f0":{"type":"string","title":"列0"}, then f1 and so on.
  for (int c = 0; c < kCols; ++c)
    props += (c ? "," : "") + std::string("\"f") + std::to_string(c) + "\":{\"type\":\"string\",\"title\":\"列" +
             std::to_string(c) + "\"}";
  json::Map doc = *json::Parse(R"({"id":"B","title":"B","schema":{"properties":{)" + props + "}}}")->if_map();
  // The same definition as a typed struct, copied from doc; the calls below need both forms.
  service::entitys::TableSchema def;
  (void)json::CopyByJson(&def, &doc);
  auto row = internal::app::model::FillDefinitionRow(doc, def);
  // The order matters: row is tested before it is dereferenced, then the definition is stored, and
  // then the work table and the record table are shaped from it. The first failure skips the rest.
  if (!row || !defs->CreateWrap(ctx, project, &*row, def, {}) || !defs->ChangeTableStruct(project, "B", def) ||
      !defs->ChangeTableRecordStruct(project, "table_record", def)) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  // The services are built in order of need: the context first, then the reads, the writes that
  // use both, the bulk operations on top of the writes, and last the importer. All their models
  // work on the same b.db.
  auto context = *internal::app::bll::RowContext::New({.RoleModel = *internal::app::model::Role::New(b.db),
                                                        .TableSchemaModel = defs,
                                                        .TableDataModel = *internal::app::model::TableData::New(b.db),
                                                        .Clock = nb::service::clock::System(),
                                                        .RootUserName = "root"});
  auto reads = *internal::app::bll::RowReads::New({.TableSchemaModel = defs,
                                                    .TableDataModel = *internal::app::model::TableData::New(b.db),
                                                    .Context = context,
                                                    .Clock = nb::service::clock::System(),
                                                    .RootUserName = "root"});
  auto logic = *internal::app::bll::RowWrites::New({.RoleModel = *internal::app::model::Role::New(b.db),
                                                     .TableSchemaModel = defs,
                                                     .TableDataModel = *internal::app::model::TableData::New(b.db),
                                                     .TableRecordModel = *internal::app::model::TableRecord::New(defs, b.db),
                                                     .Reads = reads,
                                                     .RootUserName = "root",
                                                     .Context = context,
                                                     .Clock = nb::service::clock::System()});
  auto bulk = *internal::app::bll::RowBulk::New({.Writes = logic,
                                                  .TableSchemaModel = defs,
                                                  .TableDataModel = *internal::app::model::TableData::New(b.db),
                                                  .Reads = reads,
                                                  .Context = context,
                                                  .Clock = nb::service::clock::System(),
                                                  .RootUserName = "root"});
  auto importer = *internal::app::bll::RowImport::New({.Writes = logic,
                                                       .Bulk = bulk,
                                                       .TableSchemaModel = defs,
                                                       .TableDataModel = *internal::app::model::TableData::New(b.db),
                                                       .Context = context,
                                                       .Clock = nb::service::clock::System()});
  // Made once and ahead of the clock, so writing the workbook counts towards neither import.
  const std::string bytes = WorkbookBytes(dir);

  // Runs one import as root and returns its rows per second. A failed import is reported but still
  // yields a number; the count taken after it is what keeps such a number from being printed as a
  // result.
  auto run = [&](const std::string& replaceAll) {
    internal::app::entity::InputParam in;
    in.ProjectID = project;
    in.UserID = "root";
    in.RequestType = "service";
    in.TableId = "B";
    in.NotSkip = "false";
    in.ReplaceAll = replaceAll;
    in.File = bytes;
    in.FileName = "bench.xlsx";
    internal::app::bll::Caller c;
    c.ProjectID = project;
    c.UserID = "root";
    c.RequestType = "service";
    // The clock starts after the parameters are filled, so copying the file's bytes into them is
    // not timed, while reading the workbook inside ImportExcel is.
    auto t = Clock::now();
    auto r = importer->ImportExcel(c, in);
    double s = Seconds(t);
    if (!r) std::fprintf(stderr, "import failed: %s\n", r.error().Error().c_str());
    return kRows / s;
  };
  // "<rows> <records>" the work table holds: each side stores every row of
  // the workbook with its table record, or its rate measured less
  auto stored = [&] {
    // Counts through a read-only connection of its own, so it sees only what the writers have
    // committed.
    sqlite3* q = nullptr;
    std::string out;
    for (const char* sql : {"SELECT count(*) FROM \"B\"", "SELECT count(*) FROM \"table_record\" WHERE \"tableInfo\" = 'B'"}) {
      sqlite3_stmt* st = nullptr;
      // Opened on the first pass and reused for the second count.
      if (!q) sqlite3_open_v2((dir / "core.db").c_str(), &q, SQLITE_OPEN_READONLY, nullptr);
      const bool ok = sqlite3_prepare_v2(q, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW;
      // A count that cannot be read becomes "?", which matches no expected text and so ends the
      // run without a ratio.
      out += (out.empty() ? "" : " ") + (ok ? std::to_string(sqlite3_column_int64(st, 0)) : std::string("?"));
      sqlite3_finalize(st);
    }
    sqlite3_close(q);
    return out;
  };
  // With 10,000 rows these are "10000 10000" after a writer that starts clean and "20000 20000"
  // after the per-row import.
  const std::string all_rows = std::to_string(kRows) + " " + std::to_string(kRows),
                    twice = std::to_string(2 * kRows) + " " + std::to_string(2 * kRows);
  // Must run before the per-row import: replace-all leaves just the workbook's rows, and the next
  // import is expected to double them.
  double all = run("true");
  const std::string afterAll = stored();
  double perRow = run("false");
  const std::string afterPerRow = stored();

  // direct: the same rows and records, prepared, one transaction
  sqlite3* h = nullptr;
  sqlite3_open((dir / "core.db").c_str(), &h);
  // Empties both tables before the clock starts, so the direct side is not charged for the
  // deletion.
  sqlite3_exec(h, "DELETE FROM \"B\"; DELETE FROM \"table_record\";", nullptr, nullptr, nullptr);
  auto t = Clock::now();
  sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* rowStmt = nullptr;
  sqlite3_stmt* recStmt = nullptr;
  // Parameter 1 is the id, 2 to 6 are f0 to f4, and 7 is the creation time.
  sqlite3_prepare_v2(h, "INSERT INTO \"B\" (id, f0, f1, f2, f3, f4, \"createTime_default\") VALUES (?,?,?,?,?,?,?)", -1,
                     &rowStmt, nullptr);
  sqlite3_prepare_v2(h, "INSERT INTO \"table_record\" (id, \"tableInfo\", \"tableData\") VALUES (?,?,?)", -1, &recStmt,
                     nullptr);
  for (int r = 0; r < kRows; ++r) {
    std::string id = json::ObjectID::New().Hex();
    sqlite3_bind_text(rowStmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    for (int c = 0; c < kCols; ++c) {
      std::string v = "v" + std::to_string(r) + "_" + std::to_string(c);
      // Column c goes to parameter c + 2, so f0 is 2 and f4 is 6. SQLITE_TRANSIENT makes SQLite
      // take a copy, which is needed because v is gone before the statement is stepped.
      sqlite3_bind_text(rowStmt, c + 2, v.c_str(), -1, SQLITE_TRANSIENT);
    }
    // A string literal lives as long as the program, so SQLITE_STATIC can spare the copy.
    sqlite3_bind_text(rowStmt, 7, "2026-01-01T00:00:00Z", -1, SQLITE_STATIC);
    sqlite3_step(rowStmt);
    // A stepped statement must be reset before it can be bound and run again for the next row.
    sqlite3_reset(rowStmt);
    std::string rec = json::ObjectID::New().Hex();
    sqlite3_bind_text(recStmt, 1, rec.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(recStmt, 2, "B", -1, SQLITE_STATIC);
    // The record points to its row by holding the row's id in tableData.
    sqlite3_bind_text(recStmt, 3, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(recStmt);
    sqlite3_reset(recStmt);
  }
  sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  // Read after COMMIT, so the direct rate includes the cost of making the transaction durable, as
  // the imports' own commits are in theirs.
  double direct = kRows / Seconds(t);
  // Both statements are finalized before the close, since sqlite3_close refuses a connection that
  // still has open ones.
  sqlite3_finalize(rowStmt);
  sqlite3_finalize(recStmt);
  sqlite3_close(h);

  const std::string afterDirect = stored();
  if (afterAll != all_rows || afterPerRow != twice || afterDirect != all_rows) {
    std::fprintf(stderr,
                 "different work (rows and records stored): replace-all %s, then per row %s (expected %s), direct %s "
                 "(expected %s); no ratio\n",
                 afterAll.c_str(), afterPerRow.c_str(), twice.c_str(), afterDirect.c_str(), all_rows.c_str());
    return 1;
  }
  std::fprintf(stderr, "same work (rows and records stored): %s by each side\n", all_rows.c_str());
  // The ratio is import rate over direct rate: 20,000 rows/s against 200,000 gives 0.100, just at
  // the target.
  std::printf("import replaceAll=true : %10.0f rows/s  ratio %.3f (target >= 0.1)\n", all, all / direct);
  // The target is ten times lower here, as this import commits for each row where the direct side
  // commits once.
  std::printf("import replaceAll=false: %10.0f rows/s  ratio %.4f (target >= 0.01)\n", perRow, perRow / direct);
  std::printf("direct sqlite3 insert  : %10.0f rows/s\n", direct);
  if (b.cleanup) b.cleanup();
  // Steps out of the directory before it is deleted, because it has been the working directory
  // since the start.
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
  return 0;
}
