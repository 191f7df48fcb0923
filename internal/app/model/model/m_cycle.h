#pragma once
// Data access of log retention plans (table "cron") and of what their runs
// do to the logs: clean runs delete from "log" (and "log_archive"), archive
// runs move pages of logs into "log_archive"; the archived logs are read
// here too, with the related objects a live log read attaches.
//
// Built by Cycle::New(store, logs); both are required.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/cycle_config.h"
#include "service/entitys/log.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

class Log;

inline constexpr const char* kArchivedLogTable = "log_archive";

// Codes of the archived-log reads, by the kind of related object that
// could not be read.
inline constexpr std::int64_t kCodeArcUsers = 120230002;
inline constexpr std::int64_t kCodeArcTables = 120230003;
inline constexpr std::int64_t kCodeArcReports = 120230004;
inline constexpr std::int64_t kCodeArcDashboards = 120230005;
inline constexpr std::int64_t kCodeArcConfirmUsers = 120230006;
inline constexpr std::int64_t kCodeArcWarnings = 120230007;
inline constexpr std::int64_t kCodeArcFlows = 120230008;
inline constexpr std::int64_t kCodeArcDepartments = 120230009;
inline constexpr std::int64_t kCodeArcEvents = 120230010;
inline constexpr std::int64_t kCodeCronEmpty = 120230016;

// Logs moved per page of an archive run, and per statement pair.
inline constexpr std::int64_t kArchivePage = 50000;
inline constexpr std::size_t kArchiveBatch = 1000;

class Cycle {
 public:
  static errors::Result<std::shared_ptr<Cycle>> New(std::shared_ptr<service::reldb::Store> store,
                                                    std::shared_ptr<Log> logs);

  // A name with a character outside letters, digits, Han characters and
  // @ ! # $ % ^ & * ( ) - = _ +, or one a plan of the same kind holds: a
  // plain error.
  errors::Result<void> CheckName(const logger::Context& ctx, std::string_view project, const std::string& name,
                                 const std::string& taskType);
  // A row without id gets a new object id (written back).
  errors::Result<void> CreateCron(const logger::Context& ctx, std::string_view project,
                                  service::entitys::CycleConfig* row);
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::CycleConfig>>> QueryCron(
      const logger::Context& ctx, std::string_view project, service::reldb::QueryOption query);
  // nullopt when no plan of the kind has the name.
  errors::Result<std::optional<service::entitys::CycleConfig>> GetCron(const logger::Context& ctx,
                                                                     std::string_view project,
                                                                     const std::string& name,
                                                                     const std::string& taskType);
  // Writes the row's set columns into the plan of its id, which takes name.
  errors::Result<void> UpdateCron(const logger::Context& ctx, std::string_view project, const std::string& name,
                                  service::entitys::CycleConfig row);
  errors::Result<void> DeleteCron(const logger::Context& ctx, std::string_view project, const std::string& id);
  // The plans the filter names under "name" {"$in": [...]} of the kind
  // under "task_type"; anything else is the plain error "删除参数错误".
  errors::Result<void> DeleteMany(const logger::Context& ctx, std::string_view project,
                                  service::reldb::QueryOption query);

  // Deletes the logs of the filter (and, with cleanArchive, the archived
  // ones, in the same transaction): the counts deleted.
  errors::Result<std::pair<std::int64_t, std::int64_t>> CleanOnce(const logger::Context& ctx,
                                                                  std::string_view project, bool cleanArchive,
                                                                  json::Map filter);
  // The ids of the logs of the filter.
  errors::Result<std::vector<std::string>> LogIDs(const logger::Context& ctx, std::string_view project,
                                                  json::Map filter);
  // The logs of the filter.
  errors::Result<std::int64_t> CountLogs(const logger::Context& ctx, std::string_view project, json::Map filter);
  // Moves the newest page of logs of the filter (at most limit) into the
  // archive in one transaction, in statements of kArchiveBatch: the number
  // of logs the page held (0: none left).
  errors::Result<std::int64_t> ArchivePage(const logger::Context& ctx, std::string_view project,
                                           const json::Map& filter, std::int64_t limit = kArchivePage);
  // One transaction: the rows go into the archive (an id already there is
  // not inserted again) and leave "log".
  errors::Result<void> ArchiveLogsTx(const logger::Context& ctx, std::string_view project,
                                     const std::vector<service::entitys::Log>& rows);
  // False when no archived log has the id.
  errors::Result<bool> DeleteArcLogByID(const logger::Context& ctx, std::string_view project,
                                        const std::string& id);

  // The archived log with its related objects, each read from the
  // project's own tables; an empty row for an unknown id.
  errors::Result<service::entitys::Log> GetArcLog(const logger::Context& ctx, std::string_view project,
                                                  const std::string& id);
  // The live list read on the archive (see model::Log::QueryArchived).
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::Log>>> QueryArcLogs(
      const logger::Context& ctx, std::string_view project, service::reldb::QueryOption query);
  // Grouped rows of the archive as log records (columns no field names dropped).
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::LogSchema>>> QueryGroup(
      const logger::Context& ctx, std::string_view project, service::reldb::QueryOption query);
  errors::Result<std::int64_t> CountArchived(const logger::Context& ctx, std::string_view project, json::Map filter);

 private:
  Cycle(std::shared_ptr<service::reldb::Store> store, std::shared_ptr<Log> logs)
      : store_(std::move(store)), logs_(std::move(logs)) {}
  std::shared_ptr<service::reldb::Store> store_;
  std::shared_ptr<Log> logs_;
};

}  // namespace nb::internal::app::model
