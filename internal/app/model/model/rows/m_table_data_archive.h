#pragma once
// Data access of the retention settings of work tables: the archive
// settings ("archive_table_data_setting") and, through the same template,
// the clean settings ("delete_table_data_setting", m_table_data_clean.h).
//
// Built by TableDataArchive::New(store); the store is required.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "logger/context.h"
#include "service/entitys/backup.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

// Codes of the settings stores.
inline constexpr std::int64_t kCodeSettingNameBlank = 120010002;
inline constexpr std::int64_t kCodeSettingNameTaken = 120010003;
inline constexpr std::int64_t kCodeSettingNil = 120050015;

// The store of one kind of retention setting (R: its stored record).
template <class R>
class RetentionSettings {
 public:
  using Ctx = nb::logger::Context;

  // The record with the id; none gives an empty record. A missing database
  // or table is the store's not-found error.
  errors::Result<R> Get(const Ctx& ctx, std::string_view project, const std::string& id);
  // The records of the option with their count; the projection is the
  // caller's with "id" added and "uid" removed (none: the ids only).
  errors::Result<std::pair<std::int64_t, std::vector<R>>> Query(const Ctx& ctx, std::string_view project,
                                                                service::reldb::QueryOption query);
  // Holds the archive setting names of project: checking that one is free and the
  // write that takes it run under one hold, so concurrent writes never both
  // take it.
  service::threads::KeyedMutex::Hold HoldNames(std::string_view project) {
    return store_->HoldNames(project, "table_data_archive");
  }
  // A name blank after trimming is 120010002; one another setting (another
  // id) holds is 120010003 "名称[%s]已被占用".
  errors::Result<void> CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                 const std::string& name);
  // Inserts the record (a new object id when it has none); a missing
  // database or table is created. A null record is 120050015.
  errors::Result<void> Create(const Ctx& ctx, std::string_view project, R* record);
  // Writes the columns the record holds (non-null) into the row with the id.
  errors::Result<void> Update(const Ctx& ctx, std::string_view project, const std::string& id, const R& record);
  // Writes every column into the row with the id (inserted when missing).
  errors::Result<void> Replace(const Ctx& ctx, std::string_view project, const std::string& id, R record);
  errors::Result<void> Delete(const Ctx& ctx, std::string_view project, const std::string& id);

 protected:
  explicit RetentionSettings(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

extern template class RetentionSettings<service::entitys::ArchiveTableDataSetting>;
extern template class RetentionSettings<service::entitys::DeleteTableDataSetting>;

class TableDataArchive : public RetentionSettings<service::entitys::ArchiveTableDataSetting> {
 public:
  static errors::Result<std::shared_ptr<TableDataArchive>> New(std::shared_ptr<service::reldb::Store> store);

  errors::Result<service::entitys::ArchiveTableDataSetting> GetArchiveTableDataSetting(const Ctx& ctx,
                                                                                       std::string_view project,
                                                                                       const std::string& id) {
    return Get(ctx, project, id);
  }
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::ArchiveTableDataSetting>>>
  QueryArchiveTableDataSetting(const Ctx& ctx, std::string_view project, service::reldb::QueryOption query) {
    return Query(ctx, project, std::move(query));
  }
  // The archive runs' direct writes of table records ("table_record",
  // "table_record_archive").
  errors::Result<void> CreateRecord(const Ctx& ctx, std::string_view project, std::string_view table, DynRow& row);
  errors::Result<void> DeleteRecordByID(const Ctx& ctx, std::string_view project, std::string_view table,
                                        const json::Value& id);
  // The same inside a transaction of the caller.
  static errors::Result<void> CreateRecordTx(service::reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                             std::string_view table, DynRow& row);
  static errors::Result<void> DeleteRecordByIDTx(service::reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                                 std::string_view table, const json::Value& id);
  // Removes the asset records of row rowId of work table tableId.
  static errors::Result<void> DeleteRecordsOfRowTx(service::reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                                   std::string_view table, const std::string& tableId,
                                                   const json::Value& rowId);

 private:
  using RetentionSettings::RetentionSettings;
};

}  // namespace nb::internal::app::model
