#pragma once
// Reads by id of the system-variable records (catalogs: m_catalog.h; dashboards: m_dashboard.h), as the
// data gateway needs them until their domains bring their own data access:
// each class is the least its domain will keep.
//
// Built by New(store); the store is required. An id without a row fails
// with ErrNotFound.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "internal/app/model/model/m_catalog.h"  // the catalog reads
#include "service/entitys/system_variable.h"
#include "internal/app/model/model/m_dashboard.h"  // the dashboard reads
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

class SystemVariable {
 public:
  static errors::Result<std::shared_ptr<SystemVariable>> New(std::shared_ptr<service::reldb::Store> store);
  errors::Result<service::entitys::SystemVariable> Get(const nb::logger::Context& ctx, std::string_view project,
                                                       const std::string& id);
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::SystemVariable>>> Query(
      const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query);

 private:
  explicit SystemVariable(std::shared_ptr<service::reldb::Store> s) : store_(std::move(s)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
