#pragma once
// Data access of the project's backup records ("backup") and of the inert
// database-configuration feature.
//
// Built by Backup::New(store); the store is required.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/model/m_store.h"
#include "json/json.h"
#include "logger/context.h"
#include "service/entitys/backup.h"

namespace nb::internal::app::model {

class Backup {
 public:
  using Ctx = nb::logger::Context;
  static errors::Result<std::shared_ptr<Backup>> New(std::shared_ptr<service::reldb::Store> store);

  // The records of the option with their count; "id" and "name" are always
  // read (an option without projection reads only those two).
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::Backup>>> Query(
      const Ctx& ctx, std::string_view project, service::reldb::QueryOption query);
  // The row with the id as an object of its stored columns; none (or no
  // table yet) is the empty object.
  errors::Result<json::Map> GetRow(const Ctx& ctx, std::string_view project, const std::string& id);
  // The record with the id; none (or no table yet) is nullopt.
  errors::Result<std::optional<service::entitys::Backup>> Find(const Ctx& ctx, std::string_view project,
                                                               const std::string& id);
  // Inserts a new record (the table is made on demand).
  errors::Result<void> Save(const Ctx& ctx, std::string_view project, service::entitys::Backup& record);
  // Writes every column of the record into its row.
  errors::Result<void> UpdateByID(const Ctx& ctx, std::string_view project, const service::entitys::Backup& record);
  // Writes the named text columns of the row; an unknown id changes nothing.
  errors::Result<void> UpdateTexts(const Ctx& ctx, std::string_view project, const std::string& id,
                                   const std::vector<std::pair<std::string, std::string>>& columns);
  errors::Result<void> Delete(const Ctx& ctx, std::string_view project, const std::string& id);

 private:
  explicit Backup(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

// The backup plans of a project ("backup_cycle").
class BackupCycle {
 public:
  using Ctx = nb::logger::Context;
  static errors::Result<std::shared_ptr<BackupCycle>> New(std::shared_ptr<service::reldb::Store> store);
  // A name blank after trimming is 120010002; one another plan holds is
  // 120010003 "名称[%s]已被占用".
  errors::Result<void> CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                 const std::string& name);
  // Holds the plan names of project while a check and its write run.
  service::threads::KeyedMutex::Hold HoldNames(std::string_view project) {
    return store_->HoldNames(project, "backup_cycle");
  }
  errors::Result<void> Create(const Ctx& ctx, std::string_view project, service::entitys::BackupCycle* record);
  // Writes disable always, name and fileName when not empty, item and cycle
  // when present.
  errors::Result<void> Update(const Ctx& ctx, std::string_view project, const std::string& id,
                              const service::entitys::BackupCycle& record);
  // No plan with the id gives an empty record.
  errors::Result<service::entitys::BackupCycle> Get(const Ctx& ctx, std::string_view project, const std::string& id);
  // "id" is always read.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::BackupCycle>>> Query(
      const Ctx& ctx, std::string_view project, service::reldb::QueryOption query);
  errors::Result<void> Delete(const Ctx& ctx, std::string_view project, const std::string& id);

 private:
  explicit BackupCycle(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

// The database-configuration feature keeps no data: both reads answer
// nothing.
class ConfigDb {
 public:
  using Ctx = nb::logger::Context;
  errors::Result<std::vector<std::string>> CollectionNames(const Ctx&, std::string_view) { return {}; }
  errors::Result<std::vector<json::Map>> QueryAll(const Ctx&, std::string_view, std::string_view) { return {}; }
};

}  // namespace nb::internal::app::model
