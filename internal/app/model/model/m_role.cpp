#include "internal/app/model/model/m_role.h"

#include <string>
#include <vector>

#include "service/entitys/user.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace {
constexpr std::string_view kAdminRoleName = "超级管理员";
}

errors::Result<bool> AdminRoleCheck(const nb::logger::Context& ctx, service::reldb::Client& db,
                                    std::string_view project, std::string_view userId) {
  namespace entitys = service::entitys;
  namespace reldb = service::reldb;

  entitys::User user;
  if (auto r = reldb::FindByIDAs(db, ctx, project, entitys::User::TableName(), json::Value(std::string(userId)), user);
      !r)
    return errors::Err(r.error());
  if (user.IsSuper.value_or(false)) return true;

  reldb::QueryOption links;
  links.Filter["userId"] = json::Value(std::string(userId));
  std::vector<entitys::UserRole> userRoles;
  if (auto r = reldb::FindFilterAs(db, ctx, project, entitys::UserRole::TableName(), links, userRoles); !r)
    return errors::Err(r.error());

  json::Array roleIds;
  for (const auto& l : userRoles) roleIds.emplace_back(l.RoleId);
  // An empty id list matches no role, so a user without links reads nothing more.
  if (roleIds.empty()) return false;
  reldb::QueryOption roles;
  roles.Filter["id"] = json::Value(std::move(roleIds));
  std::vector<entitys::Role> found;
  if (auto r = reldb::FindFilterAs(db, ctx, project, entitys::Role::TableName(), roles, found); !r)
    return errors::Err(r.error());
  for (const auto& ro : found)
    if (ro.Name == kAdminRoleName) return true;
  return false;
}

}  // namespace nb::internal::app::model
