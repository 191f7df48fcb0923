#pragma once
// Data access of the project setting: the one row of "setting".
//
// Built by Setting::New(store); the store is required.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/setting.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

class Setting {
 public:
  static errors::Result<std::shared_ptr<Setting>> New(std::shared_ptr<service::reldb::Store> store);

  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::Setting>>> Query(
      const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query);
  // An id without a row gives an empty record.
  errors::Result<service::entitys::Setting> Get(const nb::logger::Context& ctx, std::string_view project,
                                                const std::string& id);
  errors::Result<std::int64_t> Count(const nb::logger::Context& ctx, std::string_view project);
  // Inserts the row (a new object id when it has none); a missing database
  // or table is created.
  errors::Result<void> Save(const nb::logger::Context& ctx, std::string_view project, service::entitys::Setting* row);
  // The only row afterwards: every other row is deleted, then the row is
  // inserted (a new object id when it has none), in one transaction (the
  // caller's with CreateByTx). A null row is 120050015.
  errors::Result<void> Create(const nb::logger::Context& ctx, std::string_view project,
                              service::entitys::Setting* row);
  static errors::Result<void> CreateByTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                         std::string_view project, service::entitys::Setting* row);
  // Writes the members the row holds (a text, object or number present in
  // the record) into the row with the id.
  errors::Result<void> Update(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                              service::entitys::Setting row);
  // Sets the named columns of the row to null; names that are no column of
  // "setting" are left out.
  errors::Result<void> Clear(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                             const std::vector<std::string>& names);
  errors::Result<void> Replace(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                               service::entitys::Setting row);

 private:
  explicit Setting(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
