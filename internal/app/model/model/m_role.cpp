/*
 * Keeps roles together with the links that tie users to them. Reads join roles, links and users by
 * separate queries, while the writes that touch both tables put the role and its links in one
 * transaction. InsertRole, UpdateRole and ReplaceLinks hold the steps that the public writes
 * share. CreateWrap and UpdateWrap also name the tables to repair, and CreateByTx and
 * SetPermissionsTx run inside a transaction the caller owns.
 */
#include "internal/app/model/model/m_role.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/m_wrap.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/reldb/typed.h"
#include "json/text.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

// What a repair migrates when a role write meets a missing table or column.
std::vector<reldb::TableLayout> RepairTables() {
  // Both tables are named because a role write can touch the links as well as the role.
  return {reldb::TableOf<entitys::Role>(), reldb::TableOf<entitys::UserRole>()};
}

// The links are inserted as they come: nothing here copies row.ID into them, so the caller must
// have set RoleId beforehand. The role goes in as a one-element list and is moved back, which
// hands the caller the row as the insert left it.
errors::Result<void> InsertRole(reldb::Tx& tx, const Role::Ctx& ctx, std::string_view project, entitys::Role& row,
                                Role::Links& links) {
  std::vector<entitys::Role> rows{row};
  NB_TRY(reldb::InsertAs(tx, ctx, project, rows));
  row = std::move(rows[0]);
  if (links.empty()) return {};
  NB_TRY(reldb::InsertAs(tx, ctx, project, links));
  return {};
}

// Replaces the role's links by the body's users when it names any list.
errors::Result<void> ReplaceLinks(reldb::Tx& tx, const Role::Ctx& ctx, std::string_view project,
                                  const std::string& id, const entitys::RoleSchema& body) {
  // An absent list and an empty one differ. A role linked to u1 and u2 keeps both when the body
  // has no Users, and loses both when Users is empty.
  if (!body.Users) return {};
  Role::Links links;
  for (const auto& u : *body.Users) {
    // Checking while the list is built means an empty user id is refused before the old links are
    // deleted.
    if (u.ID.empty()) return errors::Err(errors::New400Response(kCodeEmptyMemberID, "用户id为空"));
    entitys::UserRole l;
    l.UserId = u.ID;
    l.RoleId = id;
    links.push_back(std::move(l));
  }
  // The old links go first, so a user who stays in the list does not end up with a second link.
  NB_TRY(reldb::DeleteManyAs<entitys::UserRole>(tx, ctx, project, reldb::ByField("roleId", json::Value(id))));
  if (links.empty()) return {};
  NB_TRY(reldb::InsertAs(tx, ctx, project, links));
  return {};
}

errors::Result<void> UpdateRole(reldb::Tx& tx, const Role::Ctx& ctx, std::string_view project,
                                const std::string& id, const entitys::Role& row, const entitys::RoleSchema& body) {
  // a present false is a change too, which a write of the non-empty
  // columns alone would skip; createTime is never rewritten
  entitys::Role write = row;
  write.CreateTime.reset();
  reldb::Columns cols =
      write.Disabled.has_value() ? reldb::Columns::NonEmptyAnd({"disabled"}) : reldb::Columns::NonEmpty();
  // Empty members are not written: a row with just Name set changes the name and leaves the stored
  // permission text alone. To clear a column, use Replace, which writes the whole row.
  NB_TRY(reldb::UpdateByIDAs(tx, ctx, project, json::Value(id), write, cols));
  return ReplaceLinks(tx, ctx, project, id, body);
}

}  // namespace

errors::Result<std::shared_ptr<Role>> Role::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::Role", "DB"));
  return std::shared_ptr<Role>(new Role(std::move(store)));
}

// Stops at the first answer: the user's own IsSuper flag, then the links, then the names of the
// linked roles. A caller that passes row also gets the user record, whether the result is true or
// false.
errors::Result<bool> Role::AdminRoleCheck(const Ctx& ctx, std::string_view project, std::string_view userId,
                                          entitys::User* row) {
  entitys::User own;
  entitys::User& user = row ? *row : own;
  // Reset first, so a caller's old values do not survive a lookup that finds no user.
  user = entitys::User{};
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(std::string(userId)), user));
  if (user.IsSuper.value_or(false)) return true;
  auto roleIds = RoleIDsOfUser(ctx, project, std::string(userId));
  NB_TRY(roleIds);
  // An empty id list matches no role, so a user without links reads nothing more.
  if (roleIds->empty()) return false;
  std::vector<entitys::Role> found;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, reldb::ByField("id", json::Value::StringList(*roleIds)), found));
  for (const auto& ro : found)
    if (ro.Name == kAdminRoleName) return true;
  return false;
}

// This only looks and reserves nothing, so the caller has to keep other writers from taking the
// name before its own write is done.
errors::Result<void> Role::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                     const std::string& name) {
  if (text::IsBlank(name)) return errors::Err(errors::New400Response(kCodeBlankRoleName, ""));
  reldb::QueryOption taken = reldb::ByField("name", json::Value(name));
  // The role's own id is left out, so a role can be saved again under its present name.
  taken.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(id)}});
  auto n = reldb::CountAs<entitys::Role>(*store_, ctx, project, std::move(taken));
  NB_TRY(n);
  if (*n > 0)
    return errors::Err(errors::New400ErrResponse(kCodeRoleNameTaken, json::Value::Object({{"name", json::Value(name)}}),
                                                 "名称[%s]已被占用", name));
  return {};
}

// Splits the projection in two: "users" keys move to members, which later projects the user
// records, and the rest stays for the role read. With "disabled" and "users.phone", members
// becomes id, name and phone, and the roles are read with disabled, id and name. Without a "users"
// key members stays empty and no link or user is read.
errors::Result<std::pair<std::int64_t, std::vector<entitys::Role>>> Role::Query(const Ctx& ctx,
                                                                                std::string_view project,
                                                                                reldb::QueryOption query) {
  json::Map members;
  for (auto it = query.Project.begin(); it != query.Project.end();) {
    const std::string& key = it->first;
    if (key != "users" && !key.starts_with("users.")) {
      ++it;
      continue;
    }
    // Seeding at the first "users" key makes a bare "users" count as a request too, since
    // non-empty members is the sign for it below. The id is also what ties the users found to the
    // links.
    if (members.empty()) {
      members["id"] = json::Value(std::int64_t{1});
      members["name"] = json::Value(std::int64_t{1});
    }
    // 6 is the length of "users.", so "users.phone" becomes "phone".
    if (key.starts_with("users.")) members[key.substr(6)] = it->second;
    // key refers into the entry erased here and must not be used after this line. erase returns
    // the next position, so this branch does not advance it.
    it = query.Project.erase(it);
  }
  // Forced in whatever the option asks for, because the link reads below go by each role's ID.
  query.Project["id"] = json::Value(std::int64_t{1});
  query.Project["name"] = json::Value(std::int64_t{1});
  query.Project.erase("uid");
  logger::WithContext(ctx).Debugf("传入角色参数:%+v", json::Marshal(query).value_or(""));

  std::vector<entitys::Role> roles;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), roles);
  NB_TRY(n);
  logger::WithContext(ctx).Debugf("查询到的角色数量:%d,%s,%s", roles.size(), project, "role");
  if (members.empty()) return std::pair{*n, std::move(roles)};

  // One link read per role, then one read of all their users.
  std::vector<std::vector<std::string>> memberIds(roles.size());
  std::vector<std::string> all;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    auto links = QueryRoleUserByRole(ctx, project, {roles[i].ID});
    if (!links) return errors::Err(errors::Wrap400Err(links.error(), kCodeRoleLinkRead));
    for (const auto& l : *links) {
      memberIds[i].push_back(l.UserId);
      // Ids may repeat here: a user linked to two roles is listed twice in the filter, while byId
      // below holds one entry per user id.
      all.push_back(l.UserId);
    }
  }
  if (all.empty()) return std::pair{*n, std::move(roles)};
  reldb::QueryOption users = reldb::ByField("id", json::Value::StringList(all));
  users.Project = std::move(members);
  std::vector<entitys::User> found;
  if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(users), found); !r)
    return errors::Err(errors::Wrap400Err(r.error(), kCodeRoleMemberRead));
  // The map points into found, so found must not grow or be moved while byId is in use.
  std::map<std::string, const entitys::User*, std::less<>> byId;
  for (auto& u : found) {
    // Cleared before the users are copied into the roles, so no copy carries a password, whatever
    // the projection asked for.
    u.Password.clear();
    byId.emplace(u.ID, &u);
  }
  // Going by memberIds keeps the users in link order and skips ids without a user row. If r1 links
  // u1 and u2, r2 links u2, and u1 no longer exists, both roles end up with u2 alone.
  for (std::size_t i = 0; i < roles.size(); ++i)
    for (const auto& id : memberIds[i])
      if (auto it = byId.find(id); it != byId.end()) roles[i].Users.push_back(*it->second);
  return std::pair{*n, std::move(roles)};
}

// A missing role gives an empty record and no error, so callers must test ID.
errors::Result<entitys::Role> Role::Get(const Ctx& ctx, std::string_view project, const std::string& id) {
  entitys::Role role;
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(id), role));
  if (role.ID.empty()) return role;
  auto links = QueryRoleUserByRole(ctx, project, {id});
  NB_TRY(links);
  // UserIds takes every link, even one whose user is gone, so it can be longer than Users. The
  // user read sets no sort, so do not pair the two lists by position.
  for (const auto& l : *links) role.UserIds.push_back(l.UserId);
  if (role.UserIds.empty()) return role;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, reldb::ByField("id", json::Value::StringList(role.UserIds)),
                           role.Users));
  for (auto& u : role.Users) u.Password.clear();
  return role;
}

errors::Result<Role::Links> Role::QueryRoleUser(const Ctx& ctx, std::string_view project,
                                                const std::vector<std::string>& userIds) {
  return linksBy(ctx, project, "userId", userIds);
}

errors::Result<Role::Links> Role::QueryRoleUserByRole(const Ctx& ctx, std::string_view project,
                                                      const std::vector<std::string>& roleIds) {
  return linksBy(ctx, project, "roleId", roleIds);
}

// Serves both directions of the link table; column is the side that ids are matched against.
errors::Result<Role::Links> Role::linksBy(const Ctx& ctx, std::string_view project, const char* column,
                                          const std::vector<std::string>& ids) {
  // in the order they were written (their numbered ids)
  reldb::QueryOption q = reldb::ByField(column, json::Value::StringList(ids));
  q.Sort["id"] = 1;
  Links links;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, std::move(q), links));
  return links;
}

// Ids come in link order and are not made unique: a role linked twice is listed twice.
errors::Result<std::vector<std::string>> Role::RoleIDsOfUser(const Ctx& ctx, std::string_view project,
                                                             const std::string& userId) {
  auto links = QueryRoleUser(ctx, project, {userId});
  NB_TRY(links);
  std::vector<std::string> ids;
  ids.reserve(links->size());
  for (const auto& l : *links) ids.push_back(l.RoleId);
  return ids;
}

// Turns a null disabled column into false and leaves roles that already hold true or false alone.
// A second run normally counts 0 and writes nothing.
errors::Result<void> Role::EnableUnflagged(const Ctx& ctx, std::string_view project) {
  reldb::QueryOption nulls = reldb::ByField("disabled", json::Value(nullptr));
  // nulls is passed by copy here because the update below needs the same filter; only that last
  // use moves it.
  auto count = reldb::CountAs<entitys::Role>(*store_, ctx, project, nulls);
  NB_TRY(count);
  if (*count == 0) return {};
  entitys::Role enabled;
  enabled.Disabled = false;
  // Naming the column does two things: false is written although it would pass for empty, and the
  // unset members of enabled stay out of the matched rows.
  NB_TRY(reldb::UpdateManyAs(*store_, ctx, project, std::move(nulls), enabled, reldb::Columns::Only({"disabled"})));
  return {};
}

// The empty table list gives RunTransaction nothing to migrate, unlike CreateWrap. The links are
// also used directly here, without a copy for each run.
errors::Result<void> Role::CreateWrapTx(const Ctx& ctx, std::string_view project, entitys::Role& row, Links links) {
  return RunTransaction(*store_, project, {},
                        [&](reldb::Tx& tx) { return InsertRole(tx, ctx, project, row, links); });
}

errors::Result<void> Role::CreateWrap(const Ctx& ctx, std::string_view project, entitys::Role* row, Links links) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunTransaction(*store_, project, RepairTables(), [&](reldb::Tx& tx) {
    // each run starts from the links as given
    Links copy = links;
    return InsertRole(tx, ctx, project, *row, copy);
  });
}

errors::Result<void> Role::UpdateWrapTx(const Ctx& ctx, std::string_view project, const std::string& id,
                                        const entitys::Role& row, const entitys::RoleSchema& body) {
  return RunTransaction(*store_, project, {},
                        [&](reldb::Tx& tx) { return UpdateRole(tx, ctx, project, id, row, body); });
}

// A null row is refused before a transaction is opened, and the lambda can then dereference it.
errors::Result<void> Role::UpdateWrap(const Ctx& ctx, std::string_view project, const std::string& id,
                                      const entitys::Role* row, const entitys::RoleSchema& body) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunTransaction(*store_, project, RepairTables(),
                        [&](reldb::Tx& tx) { return UpdateRole(tx, ctx, project, id, *row, body); });
}

errors::Result<void> Role::Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                                   entitys::Role row, const entitys::RoleSchema& body) {
  // The id argument wins over any id in row, so the record written and the record addressed are
  // the same.
  row.ID = id;
  return RunTransaction(*store_, project, {}, [&](reldb::Tx& tx) -> errors::Result<void> {
    reldb::Row item = row.ToValueRow();
    NB_TRY(tx.ReplaceByID(ctx, project, entitys::Role::TableName(), json::Value(id), item,
                          reldb::LayoutOf<entitys::Role>()));
    // The links keep their own rule even in a full replace: a body without a Users list leaves
    // them as they are, though the role's columns are all rewritten.
    return ReplaceLinks(tx, ctx, project, id, body);
  });
}

// The links are removed in the same transaction as the role, so a successful delete leaves none
// pointing at it.
errors::Result<void> Role::Delete(const Ctx& ctx, std::string_view project, const std::string& id) {
  return RunTransaction(*store_, project, {}, [&](reldb::Tx& tx) -> errors::Result<void> {
    if (auto r = tx.DeleteByID(ctx, project, entitys::Role::TableName(), json::Value(id)); !r) return r;
    NB_TRY(reldb::DeleteManyAs<entitys::UserRole>(tx, ctx, project, reldb::ByField("roleId", json::Value(id))));
    return {};
  });
}

// Opens no transaction of its own: the insert takes effect with the caller's tx, and the caller
// must pass an error on to have it undone.
errors::Result<void> Role::CreateByTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project, entitys::Role* row,
                                      Links links) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  // The id is made before the insert and stored in *row, so the caller can refer to the new role
  // later in the same transaction.
  if (row->ID.empty()) row->ID = json::ObjectID::New().Hex();
  return InsertRole(tx, ctx, project, *row, links);
}

errors::Result<Role::UserRoles> Role::UserWithRoles(const Ctx& ctx, std::string_view project,
                                                    const std::string& userId) {
  UserRoles out;
  // A missing user is no error here: out.user is left empty and the links are still read, so
  // callers must test its ID.
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(userId), out.user));
  auto links = QueryRoleUser(ctx, project, {userId});
  NB_TRY(links);
  out.links = std::move(*links);
  std::vector<std::string> roleIds;
  for (const auto& l : out.links) roleIds.push_back(l.RoleId);
  // Without links the role query is skipped. With them, links can still outnumber roles, as a link
  // whose role is gone has no counterpart in out.roles.
  if (roleIds.empty()) return out;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, reldb::ByField("id", json::Value::StringList(roleIds)), out.roles));
  return out;
}

// Stores the whole list as one JSON array of strings in the permission column, replacing the
// former list and not adding to it.
errors::Result<void> Role::SetPermissionsTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                            const std::string& id, const std::vector<std::string>& permissions) {
  auto text = json::Marshal(permissions);
  NB_TRY(text);
  entitys::Role row;
  row.Permission = std::move(*text);
  // The fresh row has no other member set; limiting the write to one column keeps the role's name
  // and flags as stored.
  NB_TRY(reldb::UpdateByIDAs(tx, ctx, project, json::Value(id), row, reldb::Columns::Only({"permission"})));
  return {};
}

}  // namespace nb::internal::app::model
