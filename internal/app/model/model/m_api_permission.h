#pragma once
// Data access of refused API call records (SQL table "api_permission"),
// with the calling user attached on reads.
//
// Built by APIPermission::New(store); the store is required.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/api_permission.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

class APIPermission {
 public:
  using Ctx = nb::logger::Context;
  using Record = service::entitys::APIPermission;

  static errors::Result<std::shared_ptr<APIPermission>> New(std::shared_ptr<service::reldb::Store> store);

  // The records of the option, always with "id" (the table has no "name");
  // projection keys "user" and "user.<field>" attach each record's user
  // (id, name and those fields).
  errors::Result<std::pair<std::int64_t, std::vector<Record>>> Query(const Ctx& ctx, std::string_view project,
                                                                     service::reldb::QueryOption query);
  // The record with its user (an empty user when that read fails); an id
  // without a row gives an empty record.
  errors::Result<Record> Get(const Ctx& ctx, std::string_view project, const std::string& id);
  // Inserts the record, creating a missing database, table or column first.
  errors::Result<void> Save(const Ctx& ctx, std::string_view project, Record& row);
  // Writes the columns the record sets.
  errors::Result<void> Update(const Ctx& ctx, std::string_view project, const std::string& id, const Record& row);
  // Writes every column (what the record leaves out becomes null); an id
  // without a row is inserted.
  errors::Result<void> Replace(const Ctx& ctx, std::string_view project, const std::string& id, Record row);
  errors::Result<void> Delete(const Ctx& ctx, std::string_view project, const std::string& id);

 private:
  explicit APIPermission(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
