#pragma once
// Retention of work-table rows: the archive and clean settings (kept by the
// root user and administrators), the archive and clean runs they start
// (now, or from the daily jobs) and the restore of one archived row.
//
// Built by TableDataArchive::New / TableDataClean::New; the settings store,
// the row logic and the definition store are required.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/rows/m_table_data_archive.h"
#include "internal/app/model/model/rows/m_table_data_clean.h"
#include "service/entitys/backup.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::executor {
class Executor;
}

namespace nb::internal::app::bll {

class RowBulk;

inline constexpr std::int64_t kCodeRestoreTableEmpty = 120150001;
inline constexpr std::int64_t kCodeRestoreIDEmpty = 120150002;
inline constexpr const char* kMsgInstantArchive = "归档工作表记录归档数据指令下发成功";
inline constexpr const char* kMsgInstantClean = "归档工作表记录清除数据指令下发成功";
// A run (and every call it makes) ends after this long.
inline constexpr std::chrono::seconds kRetentionRunLimit{3600};

// Settings writes need the root user or an administrator (the daily jobs
// act as root); anyone else is ErrNoPerm.
errors::Result<void> CheckRetentionWriter(model::Role& roles, const std::string& rootUserName, const Caller& c);

class TableDataArchive {
 public:
  struct Deps {
    std::shared_ptr<model::TableDataArchive> TableDataArchiveModel;
    std::shared_ptr<model::TableSchema> TableSchemaModel;
    std::shared_ptr<model::TableRecord> TableRecordModel;
    std::shared_ptr<RowReads> Reads;  // the rows a run reads
    std::shared_ptr<RowWrites> Writes;  // the edit narrowing of a run
    std::shared_ptr<RowBulk> Bulk;            // the moves and removals of a run
    std::shared_ptr<RowContext> Context;                // who is narrowed
    std::shared_ptr<model::TableData> TableDataModel;  // the rows a narrowed run may touch
    std::shared_ptr<model::Role> RoleModel;
    std::shared_ptr<executor::Executor> Background;  // the pool of the runs
    std::string RootUserName;
  };
  // Refuses without any of the collaborators (named in the error).
  static errors::Result<std::shared_ptr<TableDataArchive>> New(Deps deps);

  // field names the member a refused check concerns ("name").
  errors::Result<void> CreateArchiveTableDataSetting(const Caller& c,
                                                     service::entitys::ArchiveTableDataSettingSchema& record,
                                                     std::string* field = nullptr);
  errors::Result<void> UpdateArchiveTableDataSetting(const Caller& c, const std::string& id,
                                                     service::entitys::ArchiveTableDataSettingSchema record,
                                                     std::string* field = nullptr);
  errors::Result<void> ReplaceArchiveTableDataSetting(const Caller& c, const std::string& id,
                                                      service::entitys::ArchiveTableDataSettingSchema record,
                                                      std::string* field = nullptr);
  // An id without a setting gives an empty record.
  errors::Result<service::entitys::ArchiveTableDataSettingSchema> GetArchiveTableDataSetting(const Caller& c,
                                                                                             const std::string& id);
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::ArchiveTableDataSettingSchema>>>
  QueryArchiveTableDataSetting(const Caller& c, service::reldb::QueryOption query);
  // An id without a setting is ErrNotFound.
  errors::Result<void> DeleteArchiveTableDataSetting(const Caller& c, const std::string& id);

  // Starts the archive of the rows the filter selects (its "table" names
  // the work table) in the background and returns at once; the run reports
  // through the log only. A caller who is neither root nor an administrator
  // archives only rows his edit narrowing admits.
  // hold, when given, is kept until the run has ended (a scheduled run's
  // hold of its project).
  errors::Result<void> InstantTableDataArchive(const Caller& c, const std::string& token, const std::string& userId,
                                               service::reldb::QueryOption query, std::shared_ptr<void> hold = nullptr);
  // Moves the archived row back into the live table with its records.
  errors::Result<void> ArchiveTableDataRestore(const Caller& c, const json::Value& id, const std::string& tableId);
  // A table record as the archive writes it: "tableInfo" the table id,
  // "tableData" the referenced row id(s).
  static errors::Result<void> addFormatedList(json::Map& record);

  // One archive run, in the calling thread (the background task's body).
  void RunArchive(Caller c, service::reldb::QueryOption query);

 private:
  explicit TableDataArchive(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

class TableDataClean {
 public:
  struct Deps {
    std::shared_ptr<model::TableDataClean> TableDataCleanModel;
    std::shared_ptr<model::TableSchema> TableSchemaModel;
    std::shared_ptr<RowReads> Reads;  // the rows a run reads
    std::shared_ptr<RowWrites> Writes;  // the edit narrowing of a run
    std::shared_ptr<RowBulk> Bulk;            // the moves and removals of a run
    std::shared_ptr<RowContext> Context;                // who is narrowed
    std::shared_ptr<model::TableData> TableDataModel;  // the rows a narrowed run may touch
    std::shared_ptr<model::Role> RoleModel;
    std::shared_ptr<executor::Executor> Background;  // the pool of the runs
    std::string RootUserName;
  };
  // Refuses without any of the collaborators (named in the error).
  static errors::Result<std::shared_ptr<TableDataClean>> New(Deps deps);

  errors::Result<void> CreateDeleteSetting(const Caller& c, service::entitys::DeleteTableDataSettingSchema& record,
                                           std::string* field = nullptr);
  errors::Result<void> UpdateDeleteSetting(const Caller& c, const std::string& id,
                                           service::entitys::DeleteTableDataSettingSchema record,
                                           std::string* field = nullptr);
  errors::Result<void> ReplaceDeleteSetting(const Caller& c, const std::string& id,
                                            service::entitys::DeleteTableDataSettingSchema record,
                                            std::string* field = nullptr);
  errors::Result<service::entitys::DeleteTableDataSettingSchema> GetDeleteSetting(const Caller& c,
                                                                                   const std::string& id);
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::DeleteTableDataSettingSchema>>>
  QueryDeleteSetting(const Caller& c, service::reldb::QueryOption query);
  errors::Result<void> DeleteDeleteSetting(const Caller& c, const std::string& id);

  // Starts the clean of the rows the filter selects ("table": the work
  // table; "hasArchive" true: its archive too) in the background.
  errors::Result<void> InstantTableDataClean(const Caller& c, const std::string& token, const std::string& userId,
                                             service::reldb::QueryOption query, std::shared_ptr<void> hold = nullptr);
  void RunClean(Caller c, service::reldb::QueryOption query);

 private:
  explicit TableDataClean(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::bll
