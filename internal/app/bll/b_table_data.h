#pragma once
// Row logic of work tables. Only the caller's permission context exists so
// far; the row pipelines join this type in their own issue.

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "internal/app/model/model/m_role.h"
#include "json/value.h"
#include "logger/context.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::internal::app::bll {

class TableData {
 public:
  std::shared_ptr<model::Role> RoleModel;
  std::shared_ptr<service::redisdb::Client> RedisDB;
  std::string RootUserName;

  // The wiring's constructor: refuses without the store (named in the
  // error). RedisDB is optional.
  static errors::Result<std::shared_ptr<TableData>> New(TableData parts);

  // The user's permission context: "isAdmin" (true for the root user only;
  // "isSuper" also for holders of the administrator role), "isApp", and
  // "tableFilterPermission", the work-table ids that the user's roles grant.
  errors::Result<json::Map> GetCurrentUserInfo(const nb::logger::Context& ctx, std::string_view project,
                                               const std::string& userId);
};

}  // namespace nb::internal::app::bll
