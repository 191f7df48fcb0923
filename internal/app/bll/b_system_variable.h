#pragma once
// System-variable logic, as far as the data gateway reads it: one variable
// by id and the list of a query. Its writers (update, replace, delete,
// workbook import) belong to the variables' domain; they call ForgetCached
// around each change.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/model/m_keys.h"
#include "internal/app/model/model/m_record_reads.h"
#include "logger/context.h"
#include "service/entitys/system_variable.h"
#include "service/reldb/query_option.h"


namespace nb::internal::app::bll {

class SystemVariable {
 public:
  std::shared_ptr<model::SystemVariable> SystemVariableModel;
  // Optional: without Redis only this process's read cache is told.
  std::shared_ptr<model::Keys> Keys = std::make_shared<model::Keys>(nullptr);

  static errors::Result<std::shared_ptr<SystemVariable>> New(SystemVariable parts);

  // A variable that does not exist fails with ErrNotFound.
  errors::Result<service::entitys::SystemVariableSchema> Get(const nb::logger::Context& ctx,
                                                             std::string_view project, const std::string& id);
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::SystemVariableSchema>>> Query(
      const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query);
  // Drops the variable from the read caches (this process and Redis).
  errors::Result<void> ForgetCached(const nb::logger::Context& ctx, std::string_view project, const std::string& id);
};

}  // namespace nb::internal::app::bll
