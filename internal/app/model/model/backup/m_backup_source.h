#pragma once
// What an export reads of a project: every record of each module in its API
// form, the work-table definitions, their asset records and their rows,
// each read in pages of 1,000 ordered by id.
//
// Built by BackupSource::New(store); the store is required.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/model/m_store.h"
#include "json/json.h"
#include "logger/context.h"
#include "service/entitys/table.h"

namespace nb::internal::app::model {

inline constexpr std::int64_t kBackupPage = 1000;

class BackupSource {
 public:
  using Ctx = nb::logger::Context;
  static errors::Result<std::shared_ptr<BackupSource>> New(std::shared_ptr<service::reldb::Store> store);

  // The modules read straight from their tables, by file base name, in the
  // order of the folder ("dashboard", "catalog", ..., "user").
  static const std::vector<std::string>& StoredModules();
  // The records of one of them; users carry their stored password value
  // and their role and department ids.
  errors::Result<json::Array> Module(const Ctx& ctx, std::string_view project, const std::string& name);
  // The work-table definitions in full, ordered by id.
  errors::Result<std::vector<service::entitys::TableSchema>> Definitions(const Ctx& ctx, std::string_view project);
  // The asset records of one work table.
  errors::Result<json::Array> Records(const Ctx& ctx, std::string_view project,
                                      const service::entitys::TableSchema& def);
  // The ids of the rows of a table (a work table's, or "table" for the
  // definitions).
  errors::Result<std::vector<std::string>> Ids(const Ctx& ctx, std::string_view project, const std::string& table);
  // The rows of one work table.
  errors::Result<json::Array> Rows(const Ctx& ctx, std::string_view project, const service::entitys::TableSchema& def);

 private:
  explicit BackupSource(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
