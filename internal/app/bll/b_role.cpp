/*
 * Manages a project's roles through the role model and gathers the permissions a user holds.
 * Changes and deletes start from the stored role, which turns away unknown ids and the
 * administrator role. A create or change then checks the name under the project's name hold and
 * stores the row; the writers log unless a service made the request, and refresh the contexts of
 * the affected members. Reads by a non-administrator start from the caller's own roles, and member
 * conditions in a list filter become role-id conditions before the query runs.
 */
#include "internal/app/bll/b_role.h"

#include <algorithm>
#include <string_view>

#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/module/require.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/relate_query.h"
#include "service/entitys/log.h"
#include "service/flow/flow.h"
#include "service/util/formatx/formatx.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
namespace timex = service::util::timex;

namespace {

constexpr std::string_view kLogRoleAdd = "角色增加";
constexpr std::string_view kLogRoleEdit = "角色修改";
constexpr std::string_view kLogRoleDelete = "角色删除";

bool IsService(const Caller& in) { return in.RequestType == service::flow::kTriggerService; }

void SetField(std::string* field, const char* name) {
  if (field) *field = name;
}

// Keeps first-seen order and skips repeats, also those within items: ["a"] with ["b","a","b"]
// becomes ["a","b"].
void AppendOnce(std::vector<std::string>& list, const std::vector<std::string>& items) {
  for (const auto& s : items)
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

// One role-id condition a member filter resolves into: {"id": {op: ids}}.
struct IDCondition {
  // The operator key as the client wrote it; a plain text user id is given "$in".
  std::string op;
  std::vector<std::string> ids;
};

}  // namespace

// Permissions of the roles come first, in role order, then the user's own. A role or user without
// a list adds nothing.
errors::Result<std::vector<std::string>> GetPermissionList(const entitys::User& user) {
  entitys::UserSchema schema;
  NB_TRY(schema.FromEntity(&user));
  std::vector<std::string> out;
  for (const auto& role : schema.Roles)
    if (role.Permission) AppendOnce(out, *role.Permission);
  if (schema.Permission) AppendOnce(out, *schema.Permission);
  return out;
}

errors::Result<std::shared_ptr<Role>> Role::New(Deps d) {
  NB_TRY(module::Check("bll::Role", {module::Required("RoleModel", d.RoleModel), module::Required("Logs", d.Logs)}));
  return std::shared_ptr<Role>(new Role(std::move(d)));
}

// The root user needs no store lookup. The empty check keeps a caller with an empty user id from
// matching an unset root name.
errors::Result<bool> Role::isAdmin(const Caller& in) {
  if (!d_.RootUserName.empty() && in.UserID == d_.RootUserName) return true;
  return d_.RoleModel->AdminRoleCheck(in.Ctx, in.ProjectID, in.UserID);
}

// Unlike isAdmin, this asks the role store alone and does not look at the configured root name.
errors::Result<json::Map> Role::AdminRoleCheck(const Caller& in) {
  auto admin = d_.RoleModel->AdminRoleCheck(in.Ctx, in.ProjectID, in.UserID);
  NB_TRY(admin);
  return json::Map{{"data", json::Value(*admin)}};
}

void Role::dropCache(const Caller& in, const std::string& id) {
  // a failed drop leaves the entry to expire; the write stands
  logger::Dropped(in.Ctx, d_.Keys->DropRole(in.Ctx, in.ProjectID, id), "角色缓存的清除");
}

// The gate write and Delete share; each passes its own code and message for the administrator
// role. The role it returns also serves them later as the state before the change, for the log and
// the member refresh.
errors::Result<entitys::Role> Role::storedForChange(const Caller& in, const std::string& id,
                                                    std::int64_t lockedCode, std::string_view lockedMessage) {
  auto stored = d_.RoleModel->Get(in.Ctx, in.ProjectID, id);
  NB_TRY(stored);
  // An unknown id comes back as a role with an empty ID, not as an error.
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  if (stored->Name == model::kAdminRoleName) return errors::Err(errors::New400Response(lockedCode, lockedMessage));
  return stored;
}

errors::Result<void> Role::checkName(const Caller& in, const std::string& id, const std::string& name, bool always,
                                     std::string* field) {
  // Create passes always as true, so even an empty name reaches CheckName; update and replace pass
  // false, and an empty name is then accepted unchecked.
  if (!always && name.empty()) return {};
  // Granting the administrator role's name is an administrator's act.
  if (name == model::kAdminRoleName) {
    auto admin = isAdmin(in);
    NB_TRY(admin);
    if (!*admin) return errors::Err(errors::ErrNoPerm);
  }
  if (auto r = d_.RoleModel->CheckName(in.Ctx, in.ProjectID, id, name); !r) {
    SetField(field, "name");
    return errors::Err(errors::WrapField(r.error(), "name"));
  }
  return {};
}

errors::Result<void> Role::Create(const Caller& in, entitys::RoleSchema& role, std::string* field) {
  // The id is settled first because each member link built below carries it as RoleId.
  if (role.ID.empty()) role.ID = json::ObjectID::New().Hex();
  // From the name check until the role is stored.
  auto names = d_.RoleModel->HoldNames(in.ProjectID);
  if (auto r = checkName(in, role.ID, role.Name, true, field); !r) return r;
  model::Role::Links links;
  if (role.Users) {
    for (const auto& u : *role.Users) {
      // Links are built before anything is stored, so one member without an id refuses the whole
      // create.
      if (u.ID.empty()) {
        SetField(field, "user");
        return errors::Err(errors::New400Response(model::kCodeEmptyMemberID, "用户id为空"));
      }
      entitys::UserRole l;
      l.UserId = u.ID;
      l.RoleId = role.ID;
      links.push_back(std::move(l));
    }
  }
  // An absent flag is stored as an explicit false, so a new role is not among the unflagged ones
  // Query has to fill in.
  if (!role.Disabled) role.Disabled = false;
  auto row = role.ToEntity();
  NB_TRY(row);
  // The ids are copied out now because links is moved into CreateWrap, and the refresh after it
  // still needs them.
  std::vector<std::string> members;
  for (const auto& l : links) members.push_back(l.UserId);
  if (auto r = d_.RoleModel->CreateWrap(in.Ctx, in.ProjectID, &*row, std::move(links)); !r) return r;
  if (d_.RefreshContexts) d_.RefreshContexts(in, members);
  if (!IsService(in)) {
    auto data = AsJSONValue(role);
    // A role that does not convert to JSON only loses its log entry; the create stands.
    if (data) writeRoleLog(in, kLogRoleAdd, role.ID, *data, nullptr);
  }
  return {};
}

errors::Result<void> Role::Update(const Caller& in, const RoleChange& change, std::string* field) {
  return write(in, change, false, field);
}

errors::Result<void> Role::Replace(const Caller& in, const RoleChange& change, std::string* field) {
  return write(in, change, true, field);
}

errors::Result<void> Role::write(const Caller& in, const RoleChange& change, bool replace, std::string* field) {
  auto stored = storedForChange(in, change.ID, kCodeSuperRoleLocked, "不允许修改超级管理员角色");
  NB_TRY(stored);
  entitys::RoleSchema body = change.Body;
  body.ID = change.ID;
  // Dropped here and again after the store: an entry filled from the old role while the write runs
  // would otherwise outlive it.
  dropCache(in, change.ID);
  auto names = d_.RoleModel->HoldNames(in.ProjectID);
  if (auto r = checkName(in, change.ID, body.Name, false, field); !r) return r;
  // A partial write does not take a creation time from the body; a replace takes the stored one
  // below.
  if (!replace) body.CreateTime.clear();
  auto row = body.ToEntity();
  NB_TRY(row);
  if (replace) {
    // the whole row is written, its creation time kept
    row->CreateTime = stored->CreateTime;
    if (auto r = d_.RoleModel->Replace(in.Ctx, in.ProjectID, change.ID, std::move(*row), body); !r) return r;
  } else if (auto r = d_.RoleModel->UpdateWrap(in.Ctx, in.ProjectID, change.ID, &*row, body); !r) {
    return r;
  }
  if (!IsService(in)) {
    // the old data is the role as it was before this write
    entitys::RoleSchema old;
    NB_TRY(old.FromEntity(&*stored));
    auto data = AsJSONValue(body);
    auto oldData = AsJSONValue(old);
    if (data && oldData) writeRoleLog(in, kLogRoleEdit, change.ID, *data, &*oldData);
  }
  dropCache(in, change.ID);
  if (d_.RefreshContexts) {
    // the members before and after the write
    std::vector<std::string> members = stored->UserIds;
    // With stored members a, b and a body naming b, c the list is a, b, b, c: the removed a is
    // refreshed too, and repeats are passed on.
    if (body.Users)
      for (const auto& u : *body.Users) members.push_back(u.ID);
    d_.RefreshContexts(in, members);
  }
  return {};
}

// The role is read before it is deleted, since the log and the refresh need its data and members
// once it is gone.
errors::Result<void> Role::Delete(const Caller& in, const std::string& id) {
  auto stored = storedForChange(in, id, kCodeSuperRoleUndeletable, "不允许删除超级管理员角色");
  NB_TRY(stored);
  if (auto r = d_.RoleModel->Delete(in.Ctx, in.ProjectID, id); !r) return r;
  if (!IsService(in)) {
    entitys::RoleSchema old;
    NB_TRY(old.FromEntity(&*stored));
    if (auto data = AsJSONValue(old); data) writeRoleLog(in, kLogRoleDelete, id, *data, nullptr);
  }
  dropCache(in, id);
  if (d_.RefreshContexts) d_.RefreshContexts(in, stored->UserIds);
  return {};
}

errors::Result<entitys::RoleSchema> Role::Get(const Caller& in, const std::string& id) {
  auto admin = isAdmin(in);
  NB_TRY(admin);
  if (!*admin) {
    auto own = d_.RoleModel->RoleIDsOfUser(in.Ctx, in.ProjectID, in.UserID);
    NB_TRY(own);
    // Someone else's role gets the same empty answer as an unknown id, so the caller cannot tell
    // the two apart.
    if (std::find(own->begin(), own->end(), id) == own->end()) return entitys::RoleSchema{};
  }
  auto role = d_.RoleModel->Get(in.Ctx, in.ProjectID, id);
  NB_TRY(role);
  if (role->ID.empty()) return entitys::RoleSchema{};
  entitys::RoleSchema out;
  NB_TRY(out.FromEntity(&*role));
  return out;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::RoleSchema>>> Role::Query(const Caller& in,
                                                                                    reldb::QueryOption query) {
  // Roles written without a disabled flag read as enabled from now on.
  NB_TRY(d_.RoleModel->EnableUnflagged(in.Ctx, in.ProjectID));

  auto admin = isAdmin(in);
  NB_TRY(admin);
  // The caller's own role ids join the filter before resolveFilter runs, so its joins work on a
  // filter that already holds them.
  if (!*admin) {
    auto ids = d_.RoleModel->RoleIDsOfUser(in.Ctx, in.ProjectID, in.UserID);
    NB_TRY(ids);
    json::Value filter(std::move(query.Filter));
    nb::pkg::utils::RelateFieldQueryToIDQuery(filter, "and", "$in", *ids);
    // The filter was moved out for the helper and has to be put back before the next step reads
    // it.
    query.Filter = filter.is_map_kind() ? std::move(*filter.if_map()) : json::Map{};
  }
  NB_TRY(resolveFilter(in, query));

  auto found = d_.RoleModel->Query(in.Ctx, in.ProjectID, std::move(query));
  NB_TRY(found);
  auto& roles = found->second;
  std::vector<entitys::RoleSchema> out(roles.size());
  for (std::size_t i = 0; i < roles.size(); ++i)
    NB_TRY(out[i].FromEntity(&roles[i]));
  return std::pair{found->first, std::move(out)};
}

errors::Result<void> Role::resolveFilter(const Caller& in, reldb::QueryOption& query) {
  // The filter is moved out of query below and returned on the last lines, so after an error
  // query.Filter must not be used; Query returns at once. As an example, {"usersId":"u1"} with u1
  // in roles r1 and r2 loses that key, gains an "$in" condition on r1 and r2, and projects
  // "users.id" and "users.name".
  if (query.Filter.empty()) return {};
  json::Value filter(std::move(query.Filter));
  auto one = json::Value(std::int64_t{1});

  // Member fields named in conditions are read with the members.
  auto projectMemberKeys = [&](const json::Value& obj) {
    if (const auto* m = obj.if_map())
      for (const auto& [k, v] : *m)
        if (k.find("users.") != std::string::npos) query.Project[k] = one;
  };
  projectMemberKeys(filter);
  auto listAt = [&](std::string_view key) -> const json::Array* {
    const json::Value* v = filter.find(key);
    return v ? v->if_list() : nullptr;
  };
  // Keys such as "users.name" are only projected and stay in the filter. The walk visits the
  // levels resolve is applied to later: the top, "$and" elements, the "$or" lists inside them, and
  // "$or" elements.
  if (const auto* ands = listAt("$and"))
    for (const auto& e : *ands) {
      projectMemberKeys(e);
      if (const auto* m = e.if_map())
        for (const auto& [k, v] : *m)
          if (k.find("$or") != std::string::npos && v.if_list())
            for (const auto& inner : *v.if_list()) projectMemberKeys(inner);
    }
  if (const auto* ors = listAt("$or"))
    for (const auto& e : *ors) projectMemberKeys(e);

  // "usersId" of obj into role-id conditions: a text is one user, an
  // object's "$" members holding lists name users for that operator. The
  // key goes once it is understood (a text, or an object with a "$" key).
  auto resolve = [&](json::Value& obj) -> errors::Result<std::vector<IDCondition>> {
    std::vector<IDCondition> out;
    json::Value* v = obj.find("usersId");
    if (!v) return out;
    query.Project["users.id"] = one;
    query.Project["users.name"] = one;
    auto rolesOf = [&](const std::vector<std::string>& users) -> errors::Result<std::vector<std::string>> {
      auto links = d_.RoleModel->QueryRoleUser(in.Ctx, in.ProjectID, users);
      if (!links) return errors::Err(errors::Wrap400Err(links.error(), kCodeUsersIdLinks));
      std::vector<std::string> ids;
      // A role shared by several users is listed once: links u1-r1, u2-r1, u2-r2 give r1, r2.
      for (const auto& l : *links)
        if (std::find(ids.begin(), ids.end(), l.RoleId) == ids.end()) ids.push_back(l.RoleId);
      return ids;
    };
    bool understood = false;
    if (const auto* text = v->if_string()) {
      auto ids = rolesOf({*text});
      NB_TRY(ids);
      // Pushed even when ids is empty, so a user without roles still yields a condition instead of
      // none.
      out.push_back({"$in", std::move(*ids)});
      understood = true;
    } else if (const auto* m = v->if_map()) {
      for (const auto& [op, users] : *m) {
        if (op.find('$') == std::string::npos) continue;
        understood = true;
        const auto* list = users.if_list();
        if (!list) continue;
        std::vector<std::string> named;
        for (auto& s : service::util::formatx::InterfaceListToStringList(*list))
          if (!s.empty()) named.push_back(std::move(s));
        auto ids = rolesOf(named);
        NB_TRY(ids);
        out.push_back({op, std::move(*ids)});
      }
    }
    if (understood) obj.erase("usersId");
    return out;
  };
  // Joins always go to the top-level filter, whichever element the conditions came from.
  auto join = [&](const std::vector<IDCondition>& conds, const char* how) -> errors::Result<void> {
    for (const auto& c : conds)
      nb::pkg::utils::RelateFieldQueryToIDQuery(filter, how, c.op, c.ids);
    return {};
  };

  // The keys as the client sent them; the joins below add to "$and"/"$or"
  // after those lists were read.
  std::vector<std::string> keys;
  // Looping over filter itself would break, because resolve erases "usersId" from it and the joins
  // change it.
  for (const auto& [k, v] : *filter.if_map()) keys.push_back(k);
  for (const auto& key : keys) {
    if (key == "usersId") {
      auto conds = resolve(filter);
      NB_TRY(conds);
      if (auto r = join(*conds, "and"); !r) return r;
    } else if (key == "createTime") {
      // A creation time that is not an object of bounds is left as sent; within the object only
      // texts are converted, in local time.
      json::Map* bounds = filter.find("createTime")->if_map();
      if (!bounds) continue;
      for (auto& [op, v] : *bounds) {
        const auto* text = v.if_string();
        if (!text) continue;
        auto t = timex::ReadTimeText(*text, timex::Zone::Local());
        if (!t) return errors::Err(errors::Wrap400Err(t.error(), kCodeCreateTimeFilter));
        v = json::Value(*t);
      }
    } else if (key == "$and" || key == "$or") {
      const json::Array* given = listAt(key);
      if (!given) continue;
      json::Array list = *given;
      // Gathers what the direct elements of the list resolve to, for one round of joins after the
      // list is back in place.
      std::vector<IDCondition> top;
      for (auto& e : list) {
        if (!e.is_map_kind()) continue;
        auto conds = resolve(e);
        NB_TRY(conds);
        top.insert(top.end(), conds->begin(), conds->end());
        if (key != "$and") continue;
        for (auto& [k, v] : *e.if_map()) {
          if (k.find("$or") == std::string::npos || !v.if_list()) continue;
          for (auto& inner : *v.if_list()) {
            if (!inner.is_map_kind()) continue;
            auto own = resolve(inner);
            NB_TRY(own);
            // A nested alternative keeps its condition to itself. Gathered into top, it would bind
            // the whole filter instead of that one alternative.
            for (const auto& c : *own)
              nb::pkg::utils::RelateFieldQueryToIDQueryOrInAnd(inner, c.op, c.ids);
          }
        }
      }
      // The edited copy goes back before the join; stored afterwards, it would overwrite whatever
      // the join added to the same list.
      filter[key] = json::Value(std::move(list));
      if (auto r = join(top, key == "$and" ? "and" : "or"); !r) return r;
    }
  }
  query.Filter = filter.is_map_kind() ? std::move(*filter.if_map()) : json::Map{};
  return {};
}

void Role::writeRoleLog(const Caller& in, std::string_view type, const std::string& roleId, const json::Value& data,
                        const json::Value* old) {
  // Old stays unset when no old state is passed, as Delete does; the deleted role then travels in
  // Data.
  LogEntry entry{.Kind = &RoleLogs(), .Type = std::string(type), .Data = data};
  // an add's old state is empty: nothing of it narrows
  if (type == kLogRoleAdd) entry.Old = json::Value::Object();
  else if (old) entry.Old = *old;
  entry.Refs.Role = std::make_shared<entitys::RoleSchema>();
  // The referenced role carries its id alone; the full content is in the entry's data.
  entry.Refs.Role->ID = roleId;
  d_.Logs->Write(in, std::move(entry));
}

}  // namespace nb::internal::app::bll
