#pragma once
// Data access of system variables: the checks of their id, name and code,
// their reads and writes (catalogs: m_catalog.h; dashboards: m_dashboard.h,
// included here for the data gateway's reads).
//
// Built by New(store); the store is required.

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
#include "internal/app/model/model/dashboards/m_dashboard.h"  // the dashboard reads
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

// The checks a variable's id, name and code pass before a write.
inline constexpr std::int64_t kCodeVariableNameBlank = 120010002;
inline constexpr std::int64_t kCodeVariableNameTaken = 120010003;
inline constexpr std::int64_t kCodeVariableIDBlank = 120010004;
inline constexpr std::int64_t kCodeVariableIDTaken = 120010005;
inline constexpr std::int64_t kCodeVariableUidBlank = 120010009;
inline constexpr std::int64_t kCodeVariableUidTaken = 120010010;
inline constexpr std::int64_t kCodeVariableUidChars = 120140008;
inline constexpr const char* kMsgVariableUidChars = "编号必须为汉字、字母、数字、特殊字符!@$-_冒号";

class SystemVariable {
 public:
  static errors::Result<std::shared_ptr<SystemVariable>> New(std::shared_ptr<service::reldb::Store> store);
  // An id without a row gives the empty row (empty id).
  errors::Result<service::entitys::SystemVariable> Get(const nb::logger::Context& ctx, std::string_view project,
                                                       const std::string& id);
  // The projection always holds id, name, uid and type.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::SystemVariable>>> Query(
      const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query);

  // A blank id is 120010004, a stored one 120010005.
  errors::Result<void> CheckID(const nb::logger::Context& ctx, std::string_view project, const std::string& id);
  // A blank name is 120010002, one another variable has 120010003.
  errors::Result<void> CheckName(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                 const std::string& name);
  // A blank code is 120010009, one outside the code alphabet 120140008, one
  // held by any variable (CheckUID) or by another than id (CheckUIDWithID)
  // 120010010; the holder's id comes with the conflict.
  std::pair<std::string, errors::Result<void>> CheckUID(const nb::logger::Context& ctx, std::string_view project,
                                                        const std::string& uid);
  std::pair<std::string, errors::Result<void>> CheckUIDWithID(const nb::logger::Context& ctx,
                                                              std::string_view project, const std::string& id,
                                                              const std::string& uid);

  errors::Result<void> Save(const nb::logger::Context& ctx, std::string_view project,
                            std::vector<service::entitys::SystemVariable> rows);
  // Writes the row's non-empty columns (the type always).
  errors::Result<void> Update(const nb::logger::Context& ctx, std::string_view project,
                              const service::entitys::SystemVariable& row);
  // Writes every column of the row.
  errors::Result<void> Replace(const nb::logger::Context& ctx, std::string_view project,
                               const service::entitys::SystemVariable& row);
  errors::Result<void> Delete(const nb::logger::Context& ctx, std::string_view project, const std::string& id);

 private:
  explicit SystemVariable(std::shared_ptr<service::reldb::Store> s) : store_(std::move(s)) {}
  std::pair<std::string, errors::Result<void>> checkUID(const nb::logger::Context& ctx, std::string_view project,
                                                        const std::string* id, const std::string& uid);
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
