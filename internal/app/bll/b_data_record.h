#pragma once
// Saved data-analysis queries: named history-query parameters, filters and
// display settings kept per project for the data-analysis pages, shared by
// kind ("self", "public") or through the department and user shares. Only
// the creator, the root user and administrators change or delete one.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "service/entitys/report.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::model {
class DataRecord;
class Role;
class Dept;
}  // namespace nb::internal::app::model

namespace nb::internal::app::bll {

inline constexpr std::int64_t kCodeRecordTimeFilter = 120050006;

class DataRecord {
 public:
  struct Deps {
    std::shared_ptr<model::DataRecord> DataRecordModel;
    std::shared_ptr<model::Role> RoleModel;
    std::shared_ptr<model::Dept> DeptModel;
    std::string RootUserName;
  };
  // Refuses without any of the three data accesses.
  static errors::Result<std::shared_ptr<DataRecord>> New(Deps d);

  // A failed name check carries the field "name" in its error.
  errors::Result<void> Create(const Caller& c, service::entitys::DataRecordSchema& rec);
  errors::Result<void> Update(const Caller& c, const std::string& id, service::entitys::DataRecordSchema rec);
  errors::Result<void> Replace(const Caller& c, const std::string& id, service::entitys::DataRecordSchema rec);
  errors::Result<void> Delete(const Caller& c, const std::string& id);
  // The record, or an empty one when hidden from the caller or absent.
  errors::Result<service::entitys::DataRecordSchema> Get(const Caller& c, const std::string& id);
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::DataRecordSchema>>> Query(
      const Caller& c, service::reldb::QueryOption query);

 private:
  explicit DataRecord(Deps d) : d_(std::move(d)) {}
  Deps d_;
  errors::Result<bool> privileged(const Caller& c);
  // The private records of others (root and administrators).
  errors::Result<std::vector<std::string>> hidden(const Caller& c);
  // The alternatives that make a record visible to an ordinary user.
  errors::Result<json::Array> visible(const Caller& c);
  // The stored record the caller may change: ErrNotFound for an unknown
  // id, ErrNoPerm unless he created it or is root or an administrator.
  errors::Result<service::entitys::DataRecord> changeable(const Caller& c, const std::string& id);
  errors::Result<void> checkName(const Caller& c, const std::string& id, const std::string& name);
};

}  // namespace nb::internal::app::bll
