/*
 * Keeps log retention plans and carries out what they ask of the logs, all through one shared
 * store and one project name per call. Plans are checked, written, listed and removed as
 * CycleConfig rows identified by id, or by name together with task type. A clean run goes through
 * CleanOnce; an archive run calls ArchivePage, which reads a page and hands it to ArchiveLogsTx to
 * copy and delete in one transaction. Since moved logs leave the live table, repeated ArchivePage
 * calls walk through the backlog until one returns 0. Archived logs share the live log's column
 * layout, so they are read back as ordinary log records.
 */
#include "internal/app/model/model/m_cycle.h"

#include <algorithm>
#include <set>

#include "internal/app/model/model/logs/m_log.h"
#include "internal/app/model/model/m_wrap.h"
#include "json/json.h"
#include "pkg/utils/check.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/flow.h"
#include "service/entitys/report.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
namespace timex = service::util::timex;

namespace {

// Given by QueryCron when a createTime bound cannot be read as a time.
constexpr std::int64_t kCodePlanTime = 120050006;

// The live log's columns under the archive's table name, built on the first call and shared
// afterwards. A column added to the log entity therefore reaches both tables' layouts, which lets
// ArchiveLogsTx copy rows without any mapping.
const reldb::TableLayout& ArchiveLayout() {
  static const reldb::TableLayout t = reldb::TableLayout::Lasting(kArchivedLogTable, reldb::LayoutOf<entitys::Log>());
  return t;
}

// The ids of rows[from, to) as a list, which as the value of an "id" filter selects any of them.
// The caller keeps to within rows.size(); nothing is checked here.
json::Value IDs(const std::vector<entitys::Log>& rows, std::size_t from, std::size_t to) {
  json::Array a;
  for (std::size_t i = from; i < to; ++i) a.push_back(json::Value(rows[i].ID));
  return json::Value(std::move(a));
}

// Deletions need a condition: an empty filter selects every log.
json::Map Everything(json::Map filter) {
  if (filter.empty()) filter["id"] = json::Value(json::Map{{"$ne", json::Value("")}});
  return filter;
}

// Loads one related record and sets the pointer only after the read succeeded, so callers may
// dereference it straight after NB_TRY. On failure the pointer keeps its former value and the
// error carries the caller's code, which tells which kind of object could not be read.
template <class R>
errors::Result<void> ReadByID(reldb::Store& store, const logger::Context& ctx, std::string_view project,
                              const std::string& id, std::shared_ptr<R>& into, std::int64_t code) {
  auto r = std::make_shared<R>();
  if (auto got = reldb::FindByIDAs(store, ctx, project, json::Value(id), *r); !got)
    return errors::Err(errors::Wrap400Err(got.error(), code));
  into = std::move(r);
  return {};
}

}  // namespace

// The constructor is private, so make_shared cannot reach it and the pointer is built with new.
// Refusing null collaborators here is what lets the methods use store_ and logs_ without testing
// them.
errors::Result<std::shared_ptr<Cycle>> Cycle::New(std::shared_ptr<reldb::Store> store, std::shared_ptr<Log> logs) {
  if (!store) return errors::Err(MissingCollaborator("model::Cycle", "DB"));
  if (!logs) return errors::Err(MissingCollaborator("model::Cycle", "LogModel"));
  return std::shared_ptr<Cycle>(new Cycle(std::move(store), std::move(logs)));
}

// Tests the characters first, so a malformed name costs no read. Names are unique per task type:
// two plans of different types may share one. The count leaves no id out, so a plan's own stored
// name counts as taken.
errors::Result<void> Cycle::CheckName(const logger::Context& ctx, std::string_view project, const std::string& name,
                                      const std::string& taskType) {
  if (nb::pkg::utils::HasSpecialCharacter(name)) return errors::Err(errors::Plain("配置名称存在特殊字符"));
  reldb::QueryOption q;
  q.Filter = {{"name", json::Value(name)}, {"task_type", json::Value(taskType)}};
  NB_ASSIGN_OR_RETURN(auto n, reldb::CountAs<entitys::CycleConfig>(*store_, ctx, project, std::move(q)));
  if (n > 0) return errors::Err(errors::Plain(errors::Sprintf("配置名称(%s)已存在，请重新定义", name)));
  return {};
}

// The insert works on a one-element copy that is moved back on success, so the caller also sees
// whatever the insert set in the row. After a failed insert the caller's row differs from what was
// passed in at most by its new id.
errors::Result<void> Cycle::CreateCron(const logger::Context& ctx, std::string_view project,
                                       entitys::CycleConfig* row) {
  if (!row) return errors::Err(errors::New400Response(kCodeCronEmpty, "定时任务配置为空"));
  if (row->ID.empty()) row->ID = json::ObjectID::New().Hex();
  std::vector<entitys::CycleConfig> rows{*row};
  NB_TRY(reldb::InsertAs(*store_, ctx, project, rows));
  *row = std::move(rows.front());
  return {};
}

// Rewrites the query before it runs: time texts under createTime become parsed times, and the
// projection is filled in or corrected. The number returned is the store's count, next to the rows
// read.
errors::Result<std::pair<std::int64_t, std::vector<entitys::CycleConfig>>> Cycle::QueryCron(
    const logger::Context& ctx, std::string_view project, reldb::QueryOption query) {
  // Handles the operator form, such as {"createTime": {"$gte": "<time text>"}}, replacing each
  // text in place. Values that are not text, and a createTime that is not a map, go to the store
  // unchanged.
  if (auto it = query.Filter.find("createTime"); it != query.Filter.end())
    if (auto* ops = it->second.if_map())
      for (auto& [op, v] : *ops) {
        const auto* text = v.if_string();
        if (!text) continue;
        auto t = timex::ReadTimeText(*text, timex::Zone::Local());
        if (!t) return errors::Err(errors::New400Response(kCodePlanTime, "%s", t.error().Error()));
        v = json::Value(*t);
      }
  // Must run before "id" and "name" are added below, or the projection would never be empty and
  // the defaults would not apply.
  if (query.Project.empty())
    for (const char* k : {"cycle", "cycle_type", "clean_archive", "time_config", "task_type", "types", "disabled"})
      query.Project[k] = json::Value(1);
  // "type" is accepted as another word for "types" and must be looked up before it is erased. A
  // projection of {"type": 1} ends as types, id and name.
  if (query.Project.contains("type")) query.Project["types"] = json::Value(1);
  query.Project.erase("type");
  query.Project["id"] = json::Value(1);
  query.Project["name"] = json::Value(1);
  std::vector<entitys::CycleConfig> rows;
  NB_ASSIGN_OR_RETURN(auto n, reldb::FindManyAs(*store_, ctx, project, std::move(query), rows));
  return std::make_pair(n, std::move(rows));
}

// Finds a plan by the same pair of name and task type that CheckName tests. No match is a success
// holding nullopt, so callers have to tell it apart from an error.
errors::Result<std::optional<entitys::CycleConfig>> Cycle::GetCron(const logger::Context& ctx,
                                                                  std::string_view project, const std::string& name,
                                                                  const std::string& taskType) {
  reldb::QueryOption q;
  q.Filter = {{"name", json::Value(name)}, {"task_type", json::Value(taskType)}};
  // The count is requested because the test below relies on n as well as on the rows.
  q.WithCount = true;
  std::vector<entitys::CycleConfig> rows;
  NB_ASSIGN_OR_RETURN(auto n, reldb::FindManyAs(*store_, ctx, project, std::move(q), rows));
  if (n <= 0 || rows.empty()) return std::optional<entitys::CycleConfig>();
  return std::optional<entitys::CycleConfig>(std::move(rows.front()));
}

// The name argument wins over any name already in row, which is a private copy, so the caller's
// record stays untouched. The plan is found by row.ID, not by name, which is what makes renaming
// possible.
errors::Result<void> Cycle::UpdateCron(const logger::Context& ctx, std::string_view project, const std::string& name,
                                       entitys::CycleConfig row) {
  row.PlanName = name;
  return RunTransaction(*store_, project, {reldb::TableOf<entitys::CycleConfig>()},
                        [&](reldb::Tx& tx) -> errors::Result<void> {
                          // the row holds the whole plan: stored values where the change said nothing
                          NB_TRY(reldb::UpdateByIDAs(
                              tx, ctx, project, json::Value(row.ID), row,
                              reldb::Columns::NonEmptyAnd({"name", "disabled", "types", "cycle", "cycle_type",
                                                           "time_config", "clean_archive", "task_type", "user"})));
                          return {};
                        });
}

errors::Result<void> Cycle::DeleteCron(const logger::Context& ctx, std::string_view project, const std::string& id) {
  return store_->DeleteByID(ctx, project, entitys::CycleConfig::TableName(), json::Value(id));
}

// Checks the shape of the filter before deleting, so that a loose or empty one cannot remove plans
// broadly. It needs at least one text in name's "$in" list and a non-empty text as task_type:
// {"name": {"$in": ["a"]}, "task_type": "x"} passes, while an empty list or a bare {"name": "a"}
// is refused.
errors::Result<void> Cycle::DeleteMany(const logger::Context& ctx, std::string_view project,
                                       reldb::QueryOption query) {
  bool names = false;
  if (auto it = query.Filter.find("name"); it != query.Filter.end())
    if (const auto* m = it->second.if_map())
      if (auto in = m->find("$in"); in != m->end())
        if (const auto* list = in->second.if_list())
          names = std::any_of(list->begin(), list->end(), [](const json::Value& v) { return v.is_string(); });
  // Points into query.Filter, so the filter must not be changed while kind is in use.
  const std::string* kind = nullptr;
  if (auto it = query.Filter.find("task_type"); it != query.Filter.end()) kind = it->second.if_string();
  if (!names || !kind || kind->empty()) return errors::Err(errors::Plain("删除参数错误"));
  return RunTransaction(*store_, project, {reldb::TableOf<entitys::CycleConfig>()},
                        [&](reldb::Tx& tx) -> errors::Result<void> {
                          NB_TRY(tx.DeleteMany(ctx, project, entitys::CycleConfig::TableName(), query));
                          return {};
                        });
}

// Returns the live count first and the archived count second. The same filter is applied to both
// tables, and an empty one is first turned into an explicit condition by Everything.
errors::Result<std::pair<std::int64_t, std::int64_t>> Cycle::CleanOnce(const logger::Context& ctx,
                                                                       std::string_view project, bool cleanArchive,
                                                                       json::Map filter) {
  reldb::QueryOption q;
  q.Filter = Everything(std::move(filter));
  // Without the archive there is a single delete and nothing to keep in step, so no transaction is
  // opened; the second count is then 0 because the archive was not touched.
  if (!cleanArchive) {
    NB_ASSIGN_OR_RETURN(auto n, store_->DeleteMany(ctx, project, entitys::Log::TableName(), q));
    return std::make_pair(n, std::int64_t{0});
  }
  // Both or neither: a failed archive deletion keeps the live logs too.
  std::int64_t n = 0, an = 0;
  // Both counts are assigned from inside the lambda, so they are declared outside it and read only
  // once the transaction has succeeded.
  NB_TRY(RunTransaction(*store_, project, {reldb::TableOf<entitys::Log>(), ArchiveLayout()},
                        [&](reldb::Tx& tx) -> errors::Result<void> {
                          NB_ASSIGN_OR_RETURN(n, tx.DeleteMany(ctx, project, entitys::Log::TableName(), q));
                          NB_ASSIGN_OR_RETURN(an, tx.DeleteMany(ctx, project, kArchivedLogTable, q));
                          return {};
                        }));
  return std::make_pair(n, an);
}

// Reads just the id column, which keeps a large selection light. A row whose id is not text is
// left out, and the result has the order the store returned.
errors::Result<std::vector<std::string>> Cycle::LogIDs(const logger::Context& ctx, std::string_view project,
                                                      json::Map filter) {
  reldb::QueryOption q;
  q.Filter = std::move(filter);
  q.Project["id"] = json::Value(1);
  reldb::ResultSet rs;
  NB_TRY(store_->FindMany(ctx, project, entitys::Log::TableName(), std::move(q), rs, reldb::LayoutOf<entitys::Log>()));
  std::vector<std::string> out;
  for (auto& m : rs.TakeMaps())
    if (const auto* id = m["id"].if_string()) out.push_back(*id);
  return out;
}

errors::Result<std::int64_t> Cycle::CountLogs(const logger::Context& ctx, std::string_view project,
                                             json::Map filter) {
  reldb::QueryOption q;
  q.Filter = std::move(filter);
  return reldb::CountAs<entitys::Log>(*store_, ctx, project, std::move(q));
}

// Names the table and passes the log layout itself, because CountAs<Log>, as used in CountLogs,
// works on the live table.
errors::Result<std::int64_t> Cycle::CountArchived(const logger::Context& ctx, std::string_view project,
                                                 json::Map filter) {
  reldb::QueryOption q;
  q.Filter = std::move(filter);
  return store_->Count(ctx, project, kArchivedLogTable, std::move(q), reldb::LayoutOf<entitys::Log>());
}

// Returns the number of logs read, not the number newly inserted. Logs already in the archive
// still count, so a run that loops until 0 does not stop early on a page made up of them.
errors::Result<std::int64_t> Cycle::ArchivePage(const logger::Context& ctx, std::string_view project,
                                                const json::Map& filter, std::int64_t limit) {
  // The stored columns only: related objects are never archived.
  reldb::QueryOption q;
  q.Filter = filter;
  // Newest first, so when a run stops between pages it is the older logs that remain live.
  q.Sort = {{"time", -1}};
  q.Limit = limit;
  // The skip stays 0 on each call: the previous page has left the table, and a growing offset
  // would jump over logs not yet moved.
  q.Skip = 0;
  std::vector<entitys::Log> rows;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, std::move(q), rows));
  NB_TRY(ArchiveLogsTx(ctx, project, rows));
  return static_cast<std::int64_t>(rows.size());
}

// Works through rows in batches of kArchiveBatch, each doing three steps in order: find which ids
// the archive holds, insert the others, delete the whole batch from the live table. All batches
// share one transaction, so 2500 rows make batches of 1000, 1000 and 500 that succeed or fail
// together.
errors::Result<void> Cycle::ArchiveLogsTx(const logger::Context& ctx, std::string_view project,
                                          const std::vector<entitys::Log>& rows) {
  if (rows.empty()) return {};
  const auto& layout = reldb::LayoutOf<entitys::Log>();
  // Inserts stay within every dialect's bound-value limit.
  const std::size_t perInsert = std::clamp<std::size_t>(30000 / std::max<std::size_t>(1, layout.size()), 1,
                                                        kArchiveBatch);
  auto r = RunTransaction(*store_, project, {reldb::TableOf<entitys::Log>(), ArchiveLayout()},
                          [&](reldb::Tx& tx) -> errors::Result<void> {
                            for (std::size_t at = 0; at < rows.size(); at += kArchiveBatch) {
                              const std::size_t end = std::min(rows.size(), at + kArchiveBatch);
                              // a log archived before (by a run that read it too) is not inserted twice
                              reldb::QueryOption seen;
                              seen.Filter["id"] = IDs(rows, at, end);
                              seen.Project["id"] = json::Value(1);
                              reldb::ResultSet rs;
                              NB_TRY(tx.FindMany(ctx, project, kArchivedLogTable, seen, rs, layout));
                              // Holds just the ids read from the archive and is not extended while
                              // inserting, so rows must not repeat an id within a batch.
                              std::set<std::string> there;
                              for (auto& m : rs.TakeMaps())
                                if (const auto* id = m["id"].if_string()) there.insert(*id);
                              reldb::Rows insert;
                              for (std::size_t i = at; i < end; ++i)
                                if (!there.contains(rows[i].ID)) insert.push_back(rows[i].ToValueRow());
                              for (std::size_t from = 0; from < insert.size(); from += perInsert) {
                                reldb::Rows part(insert.begin() + from,
                                                 insert.begin() + std::min(insert.size(), from + perInsert));
                                NB_TRY(tx.Insert(ctx, project, kArchivedLogTable, part, layout));
                              }
                              reldb::QueryOption gone;
                              // Deletes by the ids of the whole batch, not just those inserted.
                              // Logs that were already archived must leave the live table too, or
                              // ArchivePage would read them again and never reach 0.
                              gone.Filter["id"] = IDs(rows, at, end);
                              NB_TRY(tx.DeleteMany(ctx, project, entitys::Log::TableName(), gone));
                            }
                            return {};
                          });
  // The failure is logged here and still returned, so callers need not log it again.
  if (!r) logger::WithContext(ctx).Errorf("归档日志失败: %s", r.error().Error());
  return r;
}

// Deletes through a filter rather than by id because DeleteMany reports how many rows went, which
// is how an unknown id becomes false instead of an error.
errors::Result<bool> Cycle::DeleteArcLogByID(const logger::Context& ctx, std::string_view project,
                                             const std::string& id) {
  reldb::QueryOption q;
  q.Filter["id"] = json::Value(id);
  NB_ASSIGN_OR_RETURN(auto n, store_->DeleteMany(ctx, project, kArchivedLogTable, std::move(q)));
  return n > 0;
}

// Reads the archived row first, then follows its id fields one by one; an empty id field means
// that object is not read. Failures of the related reads mostly carry a code naming the kind of
// object.
errors::Result<entitys::Log> Cycle::GetArcLog(const logger::Context& ctx, std::string_view project,
                                              const std::string& id) {
  entitys::Log log;
  reldb::Row row;
  NB_TRY(store_->FindByID(ctx, project, kArchivedLogTable, json::Value(id), row, reldb::LayoutOf<entitys::Log>()));
  // An unknown id is a success with an empty log, so callers should test the record and not just
  // the result.
  if (row.empty()) return log;
  NB_TRY(log.FromValueRow(row));
  if (!log.UserID.empty()) {
    NB_TRY(ReadByID(*store_, ctx, project, log.UserID, log.User, kCodeArcUsers));
    // The user record is loaded whole, so the password is cleared before the log is handed out;
    // the confirming user below is treated the same way.
    log.User->Password.clear();
  }
  if (!log.TableID.empty()) {
    auto table = std::make_shared<entitys::Table>();
    auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(log.TableID), *table);
    if (!r && r.error().StatusCode != 404) return errors::Err(errors::Wrap400Err(r.error(), kCodeArcTables));
    log.Table = table;
    entitys::TableSchema def;
    NB_TRY(def.FromEntity(table.get()));
    // The table's id is also the name of the store table holding its data, so the table record
    // must be loaded before the data row can be found.
    if (!log.TableDataID.empty() && !table->ID.empty()) {
      reldb::Row data;
      auto d = store_->FindByID(ctx, project, table->ID, json::Value(log.TableDataID), data, {});
      // A data row that no longer exists (404) is accepted, since a log may outlive the record it
      // tells of; the departments and TableData are then not filled from it. Other failures end
      // the read.
      if (!d && d.error().StatusCode != 404) return errors::Err(d.error());
      if (d) {
        // The table's definition decides which field of the data row holds the departments. An
        // empty name means there is none, and the department step is skipped.
        const std::string field = LogDeptFieldOf(def);
        if (auto f = data.find(field); !field.empty() && f != data.end()) {
          log.DepartmentIds = LogDeptIDsOf(f->second);
          if (!log.DepartmentIds.empty()) {
            json::Array ids;
            for (const auto& s : log.DepartmentIds) ids.push_back(json::Value(s));
            reldb::QueryOption q;
            q.Filter["id"] = json::Value(std::move(ids));
            auto n = reldb::FindManyAs(*store_, ctx, project, std::move(q), log.Department);
            if (!n && n.error().StatusCode != 404) return errors::Err(errors::Wrap400Err(n.error(), kCodeArcDepartments));
          }
        }
        // Has to come after the department step: f points into data, which is emptied by the move.
        log.TableData = json::Value(std::move(data));
      }
    }
  }
  if (!log.ConfirmUserID.empty()) {
    NB_TRY(ReadByID(*store_, ctx, project, log.ConfirmUserID, log.ConfirmUser, kCodeArcConfirmUsers));
    log.ConfirmUser->Password.clear();
  }
  if (!log.WarningID.empty()) NB_TRY(ReadByID(*store_, ctx, project, log.WarningID, log.Warning, kCodeArcWarnings));
  if (!log.DashboardID.empty())
    NB_TRY(ReadByID(*store_, ctx, project, log.DashboardID, log.Dashboard, kCodeArcDashboards));
  if (!log.TableID.empty()) NB_TRY(ReadByID(*store_, ctx, project, log.TableID, log.Table, kCodeArcTables));
  if (!log.EventID.empty()) NB_TRY(ReadByID(*store_, ctx, project, log.EventID, log.Event, kCodeArcEvents));
  // Shares its code with the event read above, so the code alone does not tell which of the two
  // failed.
  if (!log.EventHandlerID.empty())
    NB_TRY(ReadByID(*store_, ctx, project, log.EventHandlerID, log.EventHandler, kCodeArcEvents));
  if (!log.ReportID.empty()) NB_TRY(ReadByID(*store_, ctx, project, log.ReportID, log.Report, kCodeArcReports));
  return log;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::Log>>> Cycle::QueryArcLogs(const logger::Context& ctx,
                                                                                      std::string_view project,
                                                                                      reldb::QueryOption query) {
  return logs_->QueryArchived(ctx, project, std::move(query));
}

// Gives the rows as LogSchema records, converting each through entitys::Log. A row that fails
// either conversion is skipped whole without an error, while n stays the number the store gave, so
// it can be larger than the list.
errors::Result<std::pair<std::int64_t, std::vector<entitys::LogSchema>>> Cycle::QueryGroup(
    const logger::Context& ctx, std::string_view project, reldb::QueryOption query) {
  reldb::ResultSet rs;
  NB_ASSIGN_OR_RETURN(auto n, store_->FindMany(ctx, project, kArchivedLogTable, std::move(query), rs,
                                               reldb::LayoutOf<entitys::Log>()));
  std::vector<entitys::LogSchema> out;
  for (auto& m : rs.TakeMaps()) {
    entitys::Log row;
    // a grouped or computed column that names no field of the log is dropped
    if (!row.FromValueRow(m)) continue;
    entitys::LogSchema s;
    if (s.FromEntity(&row)) out.push_back(std::move(s));
  }
  return std::make_pair(n, std::move(out));
}

}  // namespace nb::internal::app::model
