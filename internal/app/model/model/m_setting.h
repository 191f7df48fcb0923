#pragma once
// Data access of the project setting: the one row of "setting".
//
// Built by Setting::New(store, redis); the store is required. With Redis,
// Current keeps what it read until any process changes the settings.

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

namespace nb::service::redisdb {
class Client;
}

namespace nb::internal::app::model {

class Setting {
 public:
  static errors::Result<std::shared_ptr<Setting>> New(std::shared_ptr<service::reldb::Store> store,
                                                      std::shared_ptr<service::redisdb::Client> redis = nullptr);

  using Rows = std::shared_ptr<const std::vector<service::entitys::Setting>>;
  // The rows of an unfiltered Query. This process keeps them while the
  // settings' stamp in Redis stands: every write here puts a new one, so a
  // change by any process is read by the next call of every process.
  // Without Redis (or when it cannot be asked) the rows are read each time.
  errors::Result<Rows> Current(const nb::logger::Context& ctx, std::string_view project);
  // Makes every kept copy old: for writers that change the rows outside
  // this class (CreateByTx), once their transaction is committed.
  void Changed(const nb::logger::Context& ctx, std::string_view project);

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
  struct Kept;
  Setting(std::shared_ptr<service::reldb::Store> store, std::shared_ptr<service::redisdb::Client> redis);
  std::shared_ptr<service::reldb::Store> store_;
  std::shared_ptr<service::redisdb::Client> redis_;
  std::shared_ptr<Kept> kept_;
};

}  // namespace nb::internal::app::model
