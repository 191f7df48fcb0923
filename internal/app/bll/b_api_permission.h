#pragma once
// Logic of refused API call records: create, change, replace, read, list
// and delete, in the record's HTTP form.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/m_api_permission.h"
#include "service/entitys/api_permission.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::bll {

class APIPermission {
 public:
  using Schema = service::entitys::APIPermissionSchema;
  struct Deps {
    std::shared_ptr<model::APIPermission> APIPermissionModel;
  };
  // The wiring's constructor: refuses without the data access.
  static errors::Result<std::shared_ptr<APIPermission>> New(Deps d);

  // A `time` that does not parse is a bad request (400, code 400). Create
  // fills in record.ID (a new object id when it has none).
  errors::Result<void> Create(const Caller& in, Schema& record);
  // The id of the route replaces the body's; an id without a record is not
  // found and nothing is written.
  errors::Result<void> Update(const Caller& in, const std::string& id, Schema record);
  // Every column from the body; an id without a record is created.
  errors::Result<void> Replace(const Caller& in, const std::string& id, Schema record);
  errors::Result<Schema> Get(const Caller& in, const std::string& id);
  errors::Result<std::pair<std::int64_t, std::vector<Schema>>> Query(const Caller& in,
                                                                     service::reldb::QueryOption query);
  // An id without a record is not found.
  errors::Result<void> Delete(const Caller& in, const std::string& id);

 private:
  explicit APIPermission(Deps d) : d_(std::move(d)) {}
  Deps d_;
  errors::Result<void> requireStored(const Caller& in, const std::string& id);
};

}  // namespace nb::internal::app::bll
