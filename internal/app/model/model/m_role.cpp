#include "internal/app/model/model/m_role.h"

#include "internal/app/model/model/m_wrap.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {
constexpr std::string_view kAdminRoleName = "超级管理员";

reldb::QueryOption ByField(const char* field, json::Value v) {
  reldb::QueryOption q;
  q.Filter[field] = std::move(v);
  return q;
}
}  // namespace

errors::Result<std::shared_ptr<Role>> Role::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::Role", "DB"));
  return std::shared_ptr<Role>(new Role(std::move(store)));
}

errors::Result<bool> Role::AdminRoleCheck(const nb::logger::Context& ctx, std::string_view project,
                                          std::string_view userId) {
  entitys::User user;
  if (auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(std::string(userId)), user); !r)
    return errors::Err(r.error());
  if (user.IsSuper.value_or(false)) return true;
  auto roleIds = RoleIDsOfUser(ctx, project, std::string(userId));
  if (!roleIds) return errors::Err(roleIds.error());
  // An empty id list matches no role, so a user without links reads nothing more.
  if (roleIds->empty()) return false;
  std::vector<entitys::Role> found;
  if (auto r = reldb::FindManyAs(*store_, ctx, project, ByField("id", json::Value::StringList(*roleIds)), found); !r)
    return errors::Err(r.error());
  for (const auto& ro : found)
    if (ro.Name == kAdminRoleName) return true;
  return false;
}

errors::Result<entitys::Role> Role::Get(const nb::logger::Context& ctx, std::string_view project,
                                        const std::string& id) {
  entitys::Role role;
  if (auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(id), role); !r) return errors::Err(r.error());
  if (role.ID.empty()) return role;
  std::vector<entitys::UserRole> userRoles;
  if (auto r = reldb::FindManyAs(*store_, ctx, project, ByField("roleId", json::Value(json::Array{json::Value(id)})),
                                 userRoles);
      !r)
    return errors::Err(r.error());
  json::Array ids;
  for (const auto& l : userRoles) {
    role.UserIds.push_back(l.UserId);
    ids.emplace_back(l.UserId);
  }
  if (ids.empty()) return role;
  if (auto r = reldb::FindManyAs(*store_, ctx, project, ByField("id", json::Value(std::move(ids))), role.Users); !r)
    return errors::Err(r.error());
  for (auto& u : role.Users) u.Password.clear();
  return role;
}

errors::Result<void> Role::EnableUnflagged(const nb::logger::Context& ctx, std::string_view project) {
  reldb::QueryOption nulls = ByField("disabled", json::Value(nullptr));
  auto count = reldb::CountAs<entitys::Role>(*store_, ctx, project, nulls);
  if (!count) return errors::Err(count.error());
  if (*count == 0) return {};
  entitys::Role enabled;
  enabled.Disabled = false;
  if (auto r =
          reldb::UpdateManyAs(*store_, ctx, project, std::move(nulls), enabled, reldb::Columns::Only({"disabled"}));
      !r)
    return errors::Err(r.error());
  return {};
}

errors::Result<std::vector<std::string>> Role::RoleIDsOfUser(const nb::logger::Context& ctx, std::string_view project,
                                                             const std::string& userId) {
  std::vector<entitys::UserRole> links;
  if (auto r = reldb::FindManyAs(*store_, ctx, project, ByField("userId", json::Value(userId)), links); !r)
    return errors::Err(r.error());
  std::vector<std::string> ids;
  ids.reserve(links.size());
  for (const auto& l : links) ids.push_back(l.RoleId);
  return ids;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::Role>>> Role::Query(const nb::logger::Context& ctx,
                                                                                std::string_view project,
                                                                                reldb::QueryOption query) {
  std::vector<entitys::Role> roles;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), roles);
  if (!n) return errors::Err(n.error());
  return std::pair{*n, std::move(roles)};
}

errors::Result<bool> Role::NameTaken(const nb::logger::Context& ctx, std::string_view project, const std::string& name,
                                     const std::string& exceptId) {
  reldb::QueryOption taken = ByField("name", json::Value(name));
  taken.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(exceptId)}});
  auto n = reldb::CountAs<entitys::Role>(*store_, ctx, project, std::move(taken));
  if (!n) return errors::Err(n.error());
  return *n > 0;
}

errors::Result<void> Role::Update(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                  const entitys::Role& row, const std::vector<entitys::UserRole>* links) {
  // a present false is a change too, which a write of the non-empty
  // columns alone would skip
  reldb::Columns write =
      row.Disabled.has_value() ? reldb::Columns::NonEmptyAnd({"disabled"}) : reldb::Columns::NonEmpty();
  return RunTransaction(
      *store_, project, {reldb::TableOf<entitys::Role>(), reldb::TableOf<entitys::UserRole>()},
      [&](reldb::Tx& tx) -> errors::Result<void> {
        if (auto r = reldb::UpdateByIDAs(tx, ctx, project, json::Value(id), row, write); !r)
          return errors::Err(r.error());
        if (!links) return {};
        if (auto r = reldb::DeleteManyAs<entitys::UserRole>(tx, ctx, project, ByField("roleId", json::Value(id))); !r)
          return errors::Err(r.error());
        std::vector<entitys::UserRole> rows = *links;
        if (rows.empty()) return {};
        if (auto r = reldb::InsertAs(tx, ctx, project, rows); !r) return errors::Err(r.error());
        return {};
      });
}

errors::Result<Role::UserRoles> Role::UserWithRoles(const nb::logger::Context& ctx, std::string_view project,
                                                    const std::string& userId) {
  UserRoles out;
  if (auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(userId), out.user); !r)
    return errors::Err(r.error());
  if (auto r = reldb::FindManyAs(*store_, ctx, project, ByField("userId", json::Value(userId)), out.links); !r)
    return errors::Err(r.error());
  json::Array roleIds;
  for (const auto& l : out.links) roleIds.emplace_back(l.RoleId);
  if (roleIds.empty()) return out;
  if (auto r = reldb::FindManyAs(*store_, ctx, project, ByField("id", json::Value(std::move(roleIds))), out.roles); !r)
    return errors::Err(r.error());
  return out;
}

errors::Result<void> Role::SetPermissionsTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                            const std::string& id, const std::vector<std::string>& permissions) {
  auto text = json::Marshal(permissions);
  if (!text) return errors::Err(text.error());
  entitys::Role row;
  row.Permission = std::move(*text);
  if (auto r = reldb::UpdateByIDAs(tx, ctx, project, json::Value(id), row, reldb::Columns::Only({"permission"})); !r)
    return errors::Err(r.error());
  return {};
}

}  // namespace nb::internal::app::model
