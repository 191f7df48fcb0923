#pragma once
// Data access of saved data-analysis queries ("data_record") and of the
// department and user shares that make them visible ("data_record_dept",
// "data_record_user", filled by others and only read here).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/report.h"
#include "service/reldb/query_option.h"

namespace nb::service::reldb {
class Store;
}

namespace nb::internal::app::model {

inline constexpr std::int64_t kCodeRecordNameEmpty = 120010002;
inline constexpr std::int64_t kCodeRecordNameTaken = 120010003;
inline constexpr std::int64_t kCodeRecordCreators = 120050011;
inline constexpr const char* kMsgRecordNameTaken = "名称[%s]已被占用";

class DataRecord {
 public:
  static errors::Result<std::shared_ptr<DataRecord>> New(std::shared_ptr<service::reldb::Store> store);

  // A name of blanks is 120010002; a name another record has is 120010003.
  errors::Result<void> CheckName(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                 const std::string& name);
  // The records of the option with their creators joined as the projection
  // asks ("creator", "creator.<f>"); "id" and "name" are always read.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::DataRecord>>> Query(
      const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query);
  // The stored record with its creator; an unknown id gives an empty one.
  errors::Result<service::entitys::DataRecord> Get(const nb::logger::Context& ctx, std::string_view project,
                                                   const std::string& id);
  errors::Result<void> Save(const nb::logger::Context& ctx, std::string_view project,
                            service::entitys::DataRecord row);
  // Writes the row's non-empty columns.
  errors::Result<void> Update(const nb::logger::Context& ctx, std::string_view project,
                              const service::entitys::DataRecord& row);
  // Writes every column of the row.
  errors::Result<void> Replace(const nb::logger::Context& ctx, std::string_view project,
                               const service::entitys::DataRecord& row);
  errors::Result<void> Delete(const nb::logger::Context& ctx, std::string_view project, const std::string& id);
  // Ids of the records shared with these departments, and with the user.
  errors::Result<std::vector<std::string>> SharedWithDepts(const nb::logger::Context& ctx, std::string_view project,
                                                           const std::vector<std::string>& deptIds);
  errors::Result<std::vector<std::string>> SharedWithUser(const nb::logger::Context& ctx, std::string_view project,
                                                          const std::string& userId);

 private:
  explicit DataRecord(std::shared_ptr<service::reldb::Store> s) : store_(std::move(s)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
