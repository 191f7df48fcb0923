#pragma once
// Role logic used by other domains: listing the roles and updating one.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/model/m_log.h"
#include "internal/app/model/model/m_role.h"
#include "logger/context.h"
#include "service/entitys/user.h"
#include "service/reldb/client.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::internal::app::bll {

inline constexpr std::int64_t kCodeSuperRoleLocked = 120230001;

class Role {
 public:
  std::shared_ptr<model::Role> RoleModel;
  std::shared_ptr<service::redisdb::Client> RedisDB;
  std::shared_ptr<model::Log> LogModel;
  std::string RootUserName;  // the configured root user: never narrowed

  // The wiring's constructor: refuses without the store or the log data
  // access, naming the missing one. RedisDB is optional.
  static errors::Result<std::shared_ptr<Role>> New(Role parts);

  // Sets "disabled" false where null, then reads the roles matching the
  // option (the root user and administrators see all, others their own).
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::RoleSchema>>> Query(
      const nb::logger::Context& ctx, std::string_view project, const std::string& userId,
      service::reldb::QueryOption query);
  // Writes the non-empty members of the record into the role with that id.
  // *field names the refused member ("name") where there is one.
  errors::Result<void> Update(const nb::logger::Context& ctx, std::string_view project, const std::string& remoteAddr,
                              const std::string& requestType, const std::string& id, const std::string& userId,
                              const service::entitys::RoleSchema& role, std::string* field = nullptr);

 private:
  // The operation log of a change made by a user; its failures are dropped.
  void writeRoleLog(const nb::logger::Context& ctx, std::string_view project, const std::string& remoteAddr,
                    const std::string& userId, std::string_view type, const std::string& roleId,
                    const service::entitys::RoleSchema& data, const service::entitys::RoleSchema& old);
};

}  // namespace nb::internal::app::bll
