#pragma once
// Role logic: create, update, replace, read, list and delete roles with
// their members, the guard of the administrator role "超级管理员", the
// narrowing of what non-administrators see to their own roles, the member
// filters of the list ("usersId"), the role cache drops and the operation
// logs of a user's changes. Also the administrator check of the role routes
// and the permission list of a user.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/m_keys.h"
#include "internal/app/model/model/m_role.h"
#include "json/value.h"
#include "service/entitys/user.h"
#include "service/reldb/query_option.h"

namespace nb::service::mq {
class MQ;
}

namespace nb::internal::app::bll {

class LogWriter;

inline constexpr std::int64_t kCodeSuperRoleLocked = 120230001;
inline constexpr std::int64_t kCodeSuperRoleUndeletable = 120230002;
inline constexpr std::int64_t kCodeUsersIdLinks = 120060004;
inline constexpr std::int64_t kCodeCreateTimeFilter = 120050006;

// A write of one role: the role the route names and the body sent for it.
struct RoleChange {
  std::string ID;
  // Update: only what changes (users absent keeps the members, present even
  // empty replaces them); Replace: the whole role.
  service::entitys::RoleSchema Body;
};

// The user's permissions: those of the user's roles (in the order of
// user.Roles) before the user's own, each once, in first-seen order. Fails
// only when a stored permission list is not valid JSON.
errors::Result<std::vector<std::string>> GetPermissionList(const service::entitys::User& user);

class Role {
 public:
  struct Deps {
    std::shared_ptr<model::Role> RoleModel;
    std::shared_ptr<LogWriter> Logs;
    // Optional: without Redis only this process's role cache is dropped.
    std::shared_ptr<model::Keys> Keys = std::make_shared<model::Keys>(nullptr);
    std::string RootUserName;  // the configured root user: never narrowed
    // Optional: recomputes the cached permission contexts of these users after
    // a change of their roles or of a role's permissions (set by the wiring
    // once the row logic exists); its failures are logged.
    std::function<void(const Caller&, const std::vector<std::string>& userIds)> RefreshContexts;
  };
  // The wiring's constructor: refuses without the role or log data access,
  // naming the missing one.
  static errors::Result<std::shared_ptr<Role>> New(Deps d);

  // The writes refuse with their error and, where one field is to blame,
  // put its name ("name"; "user" for a member without id in Create) into
  // *field. Only a user's call (not "service") leaves an operation log.
  // Create fills in role.ID (a new object id when it has none).
  errors::Result<void> Create(const Caller& in, service::entitys::RoleSchema& role, std::string* field = nullptr);
  errors::Result<void> Update(const Caller& in, const RoleChange& change, std::string* field = nullptr);
  errors::Result<void> Replace(const Caller& in, const RoleChange& change, std::string* field = nullptr);
  errors::Result<void> Delete(const Caller& in, const std::string& id);
  // The role with its members; empty when it does not exist or when the
  // caller (neither root nor administrator) does not hold it.
  errors::Result<service::entitys::RoleSchema> Get(const Caller& in, const std::string& id);
  // Sets "disabled" false where null, then reads the roles matching the
  // option (root and administrators see all, others their own), with the
  // member conditions ("usersId") resolved into role ids.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::RoleSchema>>> Query(
      const Caller& in, service::reldb::QueryOption query);
  // {"data": whether the caller is an administrator by the store alone}.
  errors::Result<json::Map> AdminRoleCheck(const Caller& in);

 private:
  // Root (a non-empty configured root user id) or an administrator.
  errors::Result<bool> isAdmin(const Caller& in);
  // The stored role for a change: not found and the administrator role refused.
  errors::Result<service::entitys::Role> storedForChange(const Caller& in, const std::string& id,
                                                         std::int64_t lockedCode, std::string_view lockedMessage);
  // The checks of a body's name: the administrator role name only for
  // administrators, then the name check (field "name").
  errors::Result<void> checkName(const Caller& in, const std::string& id, const std::string& name, bool always,
                                 std::string* field);
  void dropCache(const Caller& in, const std::string& id);
  // Update (the fields the body sets) or Replace (the whole row).
  errors::Result<void> write(const Caller& in, const RoleChange& change, bool replace, std::string* field);
  errors::Result<void> resolveFilter(const Caller& in, service::reldb::QueryOption& query);
  // The operation log of a change (old data: null for a delete); its
  // failures are dropped.
  void writeRoleLog(const Caller& in, std::string_view type, const std::string& roleId, const json::Value& data,
                    const json::Value* old);
  explicit Role(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::bll
