// User logic, changes: partial and whole changes of a user with their
// links and department rows, password changes (through a change and by the
// user), and deletes.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/app/bll/users/b_auth.h"  // VerifyStoredPassword
#include "internal/app/bll/users/b_user.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/check.h"
#include "pkg/utils/password.h"
#include "service/entitys/log.h"
#include "service/entitys/setting.h"
#include "service/flow/flow.h"
#include "service/util/formatx/formatx.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
namespace timex = service::util::timex;

namespace {

// Keys removed from logged values before logChange and Delete write them to the user log. A new
// field that carries a password has to be added here, or it will show up in the log.
const char* const kSecretKeys[] = {"password", "password2", "old_password", "new_password"};

// The field output is optional: ReplaceRestored passes no pointer, so writes to it go through this
// null check.
void SetField(std::string* field, const char* name) {
  if (field) *field = name;
}

// Gives null when the value is not a map, the key is absent, or what it holds is not a string;
// callers treat these alike. The pointer refers into the map, so it must not outlive it.
const std::string* TextOf(const json::Value& m, std::string_view key) {
  const auto* v = m.is_map_kind() ? m.find(key) : nullptr;
  return v ? v->if_string() : nullptr;
}

// A failed conversion gives a null value instead of an error. The results are used for log
// entries, and a change already written must not be reported as failed because of its log.
template <class T>
json::Value AsValue(const T& t) {
  auto v = json::ToValue(t);
  return v ? std::move(*v) : json::Value();
}

// Calls triggered by a service skip the administrator checks, the hold on one's own access and the
// user log. The ban on creating the root user still applies to them.
bool IsService(const Caller& c) { return c.RequestType == service::flow::kTriggerService; }

// The columns of "user" a change may name: written whatever their value
// (false and "" included), so a sent false is stored. The key, the type,
// the creation time and the password have rules of their own.
std::vector<std::string> SentColumns(const json::Map& doc) {
  std::vector<std::string> out;
  for (const auto& c : entitys::User::GetColumns()) {
    // appCreator is left out because a client may not name it: Update adds that column itself when
    // the privilege check has passed for MakesApp.
    if (c.primary || c.name == "type" || c.name == "createTime" || c.name == "password" || c.name == "appCreator")
      continue;
    // A null is skipped here because Update puts it among the columns to clear. Sending {"phone":
    // "", "name": null} yields phone alone.
    auto it = doc.find(c.name);
    if (it != doc.end() && !it->second.is_null()) out.push_back(c.name);
  }
  return out;
}

// The stored object of a JSON-text column, {} when there is none.
json::Value StoredObject(const std::optional<std::string>& text) {
  // Text that does not parse, or parses to something other than a map, also counts as {}, so the
  // merge that follows has an object to add to.
  if (!text || text->empty()) return json::Value(json::Map{});
  auto v = json::Parse(*text);
  if (!v || !v->is_map_kind()) return json::Value(json::Map{});
  return *v;
}

std::vector<std::string> RoleIDsOf(const entitys::UserSchemaNoStruct& view) {
  std::vector<std::string> ids;
  for (const auto& r : view.Roles) ids.push_back(r.ID);
  return ids;
}

// A JSON-text column's value with nothing (no value, null, "", [] or {})
// counted as one.
json::Value Decoded(const std::optional<std::string>& text) {
  // Used to compare stored and sent settings by meaning and not by text. A stored "" and a sent {}
  // both become null and so compare equal, as do two texts that differ only in spacing.
  if (!text || text->empty()) return json::Value();
  auto v = json::Parse(*text);
  // Text that is not JSON is kept as a plain string, so that two different unreadable values still
  // compare as different.
  if (!v) return json::Value(*text);
  const bool none = v->is_null() || (v->if_list() && v->if_list()->empty()) || (v->if_map() && v->if_map()->empty());
  return none ? json::Value() : std::move(*v);
}

// Asks what the client sent, not what will be stored. The view cannot answer that for the type,
// since Update and replace overwrite it from the stored user.
bool SentText(const json::Map& doc, const char* key, std::string_view text) {
  auto it = doc.find(key);
  const std::string* s = it == doc.end() ? nullptr : it->second.if_string();
  return s && *s == text;
}

bool HasSuperRoleName(const std::vector<entitys::Role>& roles) {
  return std::any_of(roles.begin(), roles.end(), [](const entitys::Role& r) { return r.Name == kSuperRoleName; });
}

}  // namespace

// A failure goes to the logger and is not returned, so cache trouble does not fail the change.
// Update and replace call this on both sides of the write: a reader in between may put the old
// user back into the cache, and the second call removes that copy.
void User::dropCache(const Caller& caller, const std::string& id) {
  logger::Dropped(caller.Ctx, d_.Keys->DropUser(caller.Ctx, caller.ProjectID, id), "用户缓存的清除");
}

void User::refreshContext(const Caller& caller, const std::string& id) {
  // A changed user's permission context takes effect with his next request.
  if (!d_.Context) return;
  // The change is already stored when this runs, so a failed refresh is logged and the caller
  // still gets success.
  if (auto r = d_.Context->RefreshUserInfo(caller, {id}); !r)
    logger::WithContext(caller.Ctx).Errorf("更新用户%s的权限信息失败:%s", id, r.error().Error());
}

void User::dropLogin(const Caller& caller, const std::string& id) {
  // A fresh context: the removal is not tied to the request's life.
  logger::Dropped(caller.Ctx, d_.Keys->DropLoginResult(logger::Context{}, caller.ProjectID, id), "登录记录的清除");
}

// Finds out whether one of the given roles is the super role by asking for rows that match both
// the id list and the super role's name. A non-empty answer means yes. Blank ids are dropped
// first, and with none left the answer is false without a query.
errors::Result<bool> User::grantsSuperRole(const Caller& caller, const std::vector<std::string>& roleIds) {
  std::vector<std::string> ids;
  for (const auto& r : roleIds)
    if (!r.empty()) ids.push_back(r);
  if (ids.empty()) return false;
  reldb::QueryOption q;
  q.Filter["id"] = json::Value::StringList(ids);
  q.Filter["name"] = json::Value(std::string(kSuperRoleName));
  q.Project = json::Map{{"id", json::Value(std::int64_t{1})}, {"name", json::Value(std::int64_t{1})}};
  auto super = d_.RoleModel->Query(caller.Ctx, caller.ProjectID, std::move(q));
  NB_TRY(super);
  return !super->second.empty();
}

// A user is an administrator in one of three ways: his id equals the configured root name, his
// isSuper flag is set, or he holds a role with the super role's name. With no root name configured
// the first test is off, so an empty id cannot match it.
bool User::holdsAdmin(const entitys::User& user) const {
  return (!d_.RootUserName.empty() && user.ID == d_.RootUserName) || user.IsSuper.value_or(false) ||
         HasSuperRoleName(user.Roles);
}

// Decides whether the act needs an administrator and asks isAdmin only then. Effect describes the
// outcome of the change, so callers must fill it in before they alter the view. A user without a
// stored row counts as new.
errors::Result<void> User::CheckPrivilege(const Caller& caller, const UserEffect& effect) {
  const bool fresh = !effect.Stored || effect.Stored->ID.empty();
  // Only the bootstrap makes the user whose id is the root user's.
  if (fresh && !d_.RootUserName.empty() && effect.ID == d_.RootUserName) return errors::Err(errors::ErrNoPerm);
  if (IsService(caller)) return {};
  // Changing, disabling or deleting an administrator, and keeping or
  // removing his rights, is an administrator's act.
  bool needAdmin = effect.PasswordWithoutOld || (!fresh && holdsAdmin(*effect.Stored));
  // The role query is skipped once the need is known. A delete grants nothing, so there the rights
  // the stored user holds decide alone.
  if (!needAdmin && !effect.Delete) {
    if (effect.IsSuper) {
      needAdmin = true;
    } else if (effect.RoleIDs) {
      auto grants = grantsSuperRole(caller, *effect.RoleIDs);
      NB_TRY(grants);
      needAdmin = *grants;
    }
  }
  // Making an application, or vouching for one, takes an administrator whatever the rest of the
  // change does.
  if (effect.MakesApp) needAdmin = true;
  if (!needAdmin) return {};
  auto admin = isAdmin(caller);
  NB_TRY(admin);
  if (!*admin) return errors::Err(errors::ErrNoPerm);
  return {};
}

// Keeps a user who is no administrator from changing his own type, roles, scopes or departments.
// It gives false when the rule does not apply (service, administrator, another user's record), an
// error when such a change was sent, and true when it applies and nothing was changed. replace
// uses the true to put stored values back.
errors::Result<bool> User::holdOwnAccess(const Caller& caller, const std::string& id, const entitys::User& stored,
                                         const json::Map& doc, const entitys::UserSchemaNoStruct& view, bool whole) {
  if (IsService(caller) || caller.UserID.empty() || caller.UserID != id) return false;
  auto admin = isAdmin(caller);
  NB_TRY(admin);
  if (*admin) return false;
  bool changed = false;
  // the type: a replace sets it only for a user stored without one
  const std::string storedType = stored.Type.value_or("");
  // replace has already copied a non-empty stored type into the view, so only a user stored
  // without a type can gain one here.
  if (whole && storedType.empty() && view.Type != storedType) changed = true;
  // the roles, when sent
  if (auto it = doc.find("roles"); !changed && it != doc.end() && it->second.is_list_kind()) {
    // Sets make order and repetition irrelevant: sending roles [a, a] to a user who holds a is no
    // change, while sending [] is one.
    std::set<std::string> sent, held(stored.RolesIds.begin(), stored.RolesIds.end());
    for (const auto& r : view.Roles) sent.insert(r.ID);
    changed = sent != held;
  }
  // the scopes, when sent (null clears them on a PATCH)
  if (!changed && (doc.count("tableSetting") || doc.count("tableDataSetting") || doc.count("onlyNode"))) {
    // The view is turned into a row first, so that both sides are column values in the same form.
    // Comparing by presence in doc lets a sent null count as clearing a scope.
    auto row = view.ToEntity();
    NB_TRY(row);
    changed = (doc.count("tableSetting") && Decoded(row->TableSetting) != Decoded(stored.TableSetting)) ||
              (doc.count("tableDataSetting") && Decoded(row->TableDataSetting) != Decoded(stored.TableDataSetting)) ||
              (doc.count("onlyNode") && row->OnlyNode.value_or(false) != stored.OnlyNode.value_or(false));
  }
  // the department links, when sent: they replace all of his links
  if (!changed) {
    // links rewrites the document it is given, and the caller runs it again later for the real
    // change. Working on copies leaves the caller's document and view as they were.
    json::Map probe = doc;
    entitys::UserSchemaNoStruct probeView = view;
    auto sent = links(caller, id, probeView, probe);
    NB_TRY(sent);
    if (sent->DeptGiven) {
      auto held = d_.UserModel->QueryUserDept(caller.Ctx, caller.ProjectID, {id});
      NB_TRY(held);
      // Each link is a pair of table and department. A user with the links ("", d1) and ("t1", r1)
      // who sends only department [d1] would lose the second one, so the sets differ and the
      // change is refused.
      std::set<std::pair<std::string, std::string>> now, before;
      for (const auto& l : sent->Depts) now.emplace(l.TableId, l.DepartmentId);
      for (const auto& l : *held) before.emplace(l.TableId, l.DepartmentId);
      changed = now != before;
    }
  }
  if (changed) return errors::Err(errors::ErrNoPerm);
  return true;
}

// Checks a repeated password and leaves its hash in the view, along with a new deadline if a
// period was sent. The caller stores both. Nothing is written here, so a refusal leaves the user
// untouched.
errors::Result<void> User::newPassword(entitys::UserSchemaNoStruct& view, const entitys::User& stored,
                                       std::string* field) {
  if (view.Password.empty()) {
    SetField(field, "password");
    return errors::Err(errors::New400Response(kCodePasswordEmpty, kMsgPasswordEmpty));
  }
  if (view.Password != view.Password2)
    return errors::Err(errors::New400Response(kCodePasswordMismatch, kMsgPasswordMismatch));
  // Compares the plain text with the stored password, so it has to come before the view's password
  // is replaced by its hash.
  auto repeated = VerifyStoredPassword(stored.Password, view.Password);
  NB_TRY(repeated);
  if (*repeated) return errors::Err(errors::New400Response(kCodePasswordRepeated, kMsgPasswordRepeated));
  if (auto r = ::nb::pkg::utils::CheckPasswordStrength(view.Password); !r) {
    SetField(field, "password");
    return errors::Err(r.error());
  }
  // The new period counts from the moment of the change. A period of 0 sets no deadline, and the
  // view's deadline stays as it came.
  if (view.PwdExpireConfig && view.PwdExpireConfig->HasPwdExpire && view.PwdExpireConfig->PwdExpire != 0) {
    auto until = PeriodEnd(timex::Now(*d_.Clock), view.PwdExpireConfig->PwdExpire, "pwdExpireConfig");
    NB_TRY(until);
    view.PwdTimeouttime = until->RFC3339();
  }
  auto hash = ::nb::pkg::utils::HashPassword(view.Password);
  NB_TRY(hash);
  // From here on the view holds the hash. Hashing it a second time would make the password
  // unusable, which is why replace hashes in a separate branch.
  view.Password = *hash;
  return {};
}

// Stores a new password by itself: only the columns listed below are written, so other fields sent
// in the same request have no effect. Update calls it after the privilege check and returns its
// result.
errors::Result<void> User::changePassword(const Caller& caller, const std::string& id,
                                          entitys::UserSchemaNoStruct& view, const entitys::User& stored,
                                          std::string* field) {
  if (auto r = newPassword(view, stored, field); !r) return r;
  entitys::User row;
  row.Password = view.Password;
  row.IsFirstLogin = false;
  std::vector<std::string> columns{"password", "isFirstLogin"};
  if (!view.PwdTimeouttime.empty()) {
    // The deadline is text in the view and a time in the row. A blank view that holds just this
    // field does the conversion, so the other sent fields cannot make it fail.
    entitys::UserSchemaNoStruct deadline;
    deadline.PwdTimeouttime = view.PwdTimeouttime;
    auto d = deadline.ToEntity();
    NB_TRY(d);
    row.PwdTimeouttime = d->PwdTimeouttime;
    columns.push_back("pwdTimeouttime");
  }
  if (auto r = d_.UserModel->UpdateColumns(caller.Ctx, caller.ProjectID, id, row, std::move(columns)); !r) return r;
  writeUserLog(caller, kLogPassword, kLogPassword, id, json::Value(json::Map{}), json::Value(json::Map{}));
  // The login record is dropped once the new password is stored. A refused or failed change leaves
  // it in place.
  dropLogin(caller, id);
  return {};
}

// Puts the outside ids into the view. A sent phone wins over the stored one, and without either
// there is nothing to look up.
errors::Result<void> User::lookupChannels(const Caller& caller, entitys::UserSchemaNoStruct& view,
                                          const entitys::User& stored) {
  // The user's ids in the outside organisations, by phone; a stored id is
  // never looked up again.
  const std::string phone = !view.Phone.empty() ? view.Phone : stored.Phone.value_or("");
  if (phone.empty()) return {};
  // The binding flag counts whether it was sent now or is already stored. A failed lookup ends the
  // whole change with a 400 error.
  if ((view.Binddingtalk.value_or(false) || stored.Binddingtalk.value_or(false)) &&
      stored.Dduserid.value_or("").empty()) {
    auto found = GetDingTalkUserIDByPhone(caller, phone);
    if (!found) return errors::Err(errors::Wrap400Err(found.error(), kCodeDingTalkLookup));
    view.Dduserid = found->Userid;
  }
  if ((view.Bindwechatee.value_or(false) || stored.Bindwechatee.value_or(false)) &&
      stored.Wechateeuserid.value_or("").empty()) {
    auto found = GetWechatEEUserIDByPhone(caller, phone);
    if (!found) return errors::Err(errors::Wrap400Err(found.error(), kCodeWechatEELookup));
    view.Wechateeuserid = found->Userid;
  }
  return {};
}

// Works out the end of a user's validity from a start and the expireUse period. Without a start
// type, a known start or a period, the view's end stays as it is.
errors::Result<void> User::validity(entitys::UserSchemaNoStruct& view, const entitys::User& stored) {
  const auto* type = TextOf(view.StartTime, "type");
  if (!type) return {};
  std::optional<json::Time> start;
  // A custom start is read in local time, in the format recognised from the text itself. If its
  // "time" is missing, there is no start and so no end is computed.
  if (*type == "custom") {
    if (const auto* t = TextOf(view.StartTime, "time")) {
      auto parsed = timex::ConvertStringToTime(timex::FormatTimeFormat(*t), *t, timex::Zone::Local());
      if (!parsed) return errors::Err(errors::Wrap400Err(parsed.error(), model::kCodeTimeParse));
      start = *parsed;
    }
  } else if (stored.CreateTime) {
    // Start types other than custom count from the stored creation time, not from today, so saving
    // the same period again gives the same end.
    start = *stored.CreateTime;
  }
  if (start && view.ExpireUse) {
    auto until = PeriodEnd(*start, *view.ExpireUse, "expireUse");
    NB_TRY(until);
    view.TimeoutTimeUse = timex::DateTimeText(*until);
  }
  return {};
}

// Starts a new password deadline when expiry is switched on or its period changes. With 30 stored
// and switched on, sending 30 again keeps the running deadline, while sending 90 sets one 90
// periods from now. Without the comparison, each save of an unchanged form would push the deadline
// back.
errors::Result<void> User::passwordDeadline(entitys::UserSchemaNoStruct& view, const entitys::User& stored) {
  if (!view.PwdExpireConfig) return {};
  std::optional<entitys::PwdExpireConfig> s;
  if (stored.PwdExpireConfig && !stored.PwdExpireConfig->empty()) {
    entitys::PwdExpireConfig c;
    // A stored setting that cannot be read counts as none, so sending expiry switched on then
    // starts a new deadline.
    if (json::Unmarshal(*stored.PwdExpireConfig, c)) s = c;
  }
  const auto& r = *view.PwdExpireConfig;
  const bool switchedOn = r.HasPwdExpire && (!s || !s->HasPwdExpire);
  const bool periodChanged = !switchedOn && s && s->HasPwdExpire && r.PwdExpire != 0 && r.PwdExpire != s->PwdExpire;
  if (switchedOn || periodChanged) {
    auto until = PeriodEnd(timex::Now(*d_.Clock), r.PwdExpire, "pwdExpireConfig");
    NB_TRY(until);
    view.PwdTimeouttime = until->RFC3339();
  }
  return {};
}

// Collects the sent department links from two places: the "department" list, whose links carry no
// table, and keys that are ids of department tables. DeptGiven tells links sent as empty, which
// removes them, from links not sent, which leaves them alone.
errors::Result<User::Change> User::links(const Caller& caller, const std::string& id,
                                         entitys::UserSchemaNoStruct& view, json::Map& doc) {
  Change out;
  if (auto it = doc.find("department"); it != doc.end() && it->second.is_list_kind()) {
    out.DeptGiven = true;
    for (const auto& d : view.Department) {
      if (d.ID.empty()) return errors::Err(errors::New400Response(kCodeDeptIDEmpty, kMsgDeptIDEmpty));
      entitys::UserDept l;
      l.UserId = id;
      l.DepartmentId = d.ID;
      out.Depts.push_back(std::move(l));
    }
  }
  auto deptTables = d_.TableModel->GetDeptTypeTable(caller.Ctx, caller.ProjectID);
  NB_TRY(deptTables);
  // The formatter takes a value, so the map is moved in and back out. It is moved back before the
  // error check, so the caller's document is whole on failure too.
  json::Value whole(std::move(doc));
  auto formatted = model::User::AddFormatedList(whole, *deptTables);
  doc = std::move(*whole.if_map());
  NB_TRY(formatted);
  for (const auto& t : *deptTables) {
    auto it = doc.find(t.ID);
    if (it == doc.end()) continue;
    out.DeptGiven = true;
    // The table is noted even when its list is empty; syncDeptRows needs that to take the user out
    // of the rows he was in.
    out.NamedTables.push_back(t.ID);
    std::vector<std::string> rowIds;
    const json::Value& v = it->second;
    if (const auto* list = v.if_list()) {
      // Entries that are not strings become "" and are refused below with the table's id. So
      // {"t1": null} is an error, while {"t1": []} is valid and means no rows.
      for (const auto& e : *list) rowIds.push_back(e.if_string() ? *e.if_string() : std::string());
    } else if (const auto* s = v.if_string()) {
      rowIds.push_back(*s);
    } else if (v.is_null()) {
      rowIds.push_back("");
    }
    for (const auto& rid : rowIds) {
      if (rid.empty()) return errors::Err(errors::New400Response(kCodeDeptTypeIDEmpty, kMsgDeptTypeIDEmpty, t.ID));
      entitys::UserDept l;
      l.UserId = id;
      l.DepartmentId = rid;
      l.TableId = t.ID;
      out.Depts.push_back(std::move(l));
    }
  }
  return out;
}

// Gathers what the later steps need: the setting, the checked custom fields and the links as they
// stand. It must run before the write, because afterwards the old links could no longer be read
// and syncDeptRows could not tell which rows he left.
errors::Result<void> User::customProperties(const Caller& caller, const std::string& id, Change& change,
                                            entitys::UserSchemaNoStruct& view, json::Map& doc) {
  auto set = setting(caller);
  NB_TRY(set);
  change.Setting = std::move(*set);
  // Without configured extra fields the view's custom value is left alone, and nothing is checked.
  if (!change.Setting.UserExpand.is_null()) {
    view.Custom = json::Value(getUserCustom(change.Setting.UserExpand, doc));
    if (auto r = d_.UserModel->CheckUserCustomProperty(caller.Ctx, caller.ProjectID, change.Setting.UserExpand,
                                                    view.Custom, id);
        !r)
      return r;
  }
  auto before = d_.UserModel->QueryUserDept(caller.Ctx, caller.ProjectID, {id});
  NB_TRY(before);
  change.Before = std::move(*before);
  return {};
}

// Writes the log entry for an edit. Service calls and applications are not logged, and a failed
// read costs the entry but not the change.
void User::logChange(const Caller& caller, const std::string& id, const entitys::UserSchemaNoStruct& view,
                     const Change& change) {
  if (IsService(caller) || view.Type == "app") return;
  auto stored = d_.UserModel->GetV2(caller.Ctx, caller.ProjectID, id);
  if (!stored) {
    logger::WithContext(caller.Ctx).Errorf("获取用户%s的详情失败:%s", id, stored.error().Error());
    return;
  }
  const json::Value& expand = change.Setting.UserExpand;
  // Custom fields are lifted to the top level of the stored side, where a client sends them, so
  // both sides of the entry name them alike.
  if (expand.is_map_kind() && expand.if_map() && !expand.if_map()->empty()) {
    auto it = stored->find("custom");
    if (it != stored->end() && it->second.if_map()) {
      // The inner map is copied before its entry is erased, since erasing destroys the map the
      // iterator leads to.
      json::Map custom = *it->second.if_map();
      stored->erase(it);
      for (auto& [k, v] : custom) (*stored)[k] = std::move(v);
    }
  }
  json::Value data = AsValue(view);
  json::Value old(std::move(*stored));
  for (const char* k : kSecretKeys) {
    data.erase(k);
    old.erase(k);
  }
  writeUserLog(caller, kLogUserEdit, kLogUserEdit, id, data, old);
}

// Brings the rows of the department tables in line with the new links, for the tables named in the
// request. If t1 had links to a and b and the request sends b and c, the user is added to b and c
// and removed from a. Tables not named are left alone.
errors::Result<void> User::syncDeptRows(const Caller& caller, const std::string& id, const Change& change) {
  if (change.NamedTables.empty()) return {};
  std::map<std::string, std::vector<std::string>> joined;
  for (const auto& l : change.Depts) {
    // Links from the plain "department" list carry no table and so have no row to update.
    if (l.TableId.empty()) continue;
    auto& ids = joined[l.TableId];
    if (std::find(ids.begin(), ids.end(), l.DepartmentId) == ids.end()) ids.push_back(l.DepartmentId);
  }
  std::map<std::string, std::vector<std::string>> left;
  for (const auto& l : change.Before) {
    if (l.TableId.empty()) continue;
    if (std::find(change.NamedTables.begin(), change.NamedTables.end(), l.TableId) == change.NamedTables.end())
      continue;
    // For a table sent with an empty list this makes an empty entry, so each earlier link of that
    // table counts as left.
    const auto& now = joined[l.TableId];
    if (std::find(now.begin(), now.end(), l.DepartmentId) != now.end()) continue;
    auto& ids = left[l.TableId];
    if (std::find(ids.begin(), ids.end(), l.DepartmentId) == ids.end()) ids.push_back(l.DepartmentId);
  }
  // Rows of tables that are gone read as none.
  for (const auto& t : change.NamedTables)
    if (auto it = joined.find(t); it != joined.end() && !it->second.empty())
      if (auto r = d_.UserModel->AddUserToDeptRows(caller.Ctx, caller.ProjectID, t, it->second, id); !r) return r;
  for (const auto& t : change.NamedTables)
    if (auto it = left.find(t); it != left.end() && !it->second.empty())
      if (auto r = d_.UserModel->RemoveUserFromDeptRows(caller.Ctx, caller.ProjectID, t, it->second, id); !r) return r;
  return {};
}

// Changes the sent fields of a user. doc tells what was sent and the view holds the typed values;
// both are needed, since an empty field in the view may be absent or sent empty. Checks come
// before the write; caches, log and department rows follow it. A non-null field is cleared at the
// start and names the offending input on some errors.
errors::Result<void> User::Update(const Caller& caller, const std::string& id, json::Map& doc, std::string* field) {
  if (field) field->clear();
  const auto& ctx = caller.Ctx;
  const std::string& project = caller.ProjectID;
  if (id == kDefaultAppID) return errors::Err(errors::New400Response(kCodeNoChangeDefaultApp, kMsgNoChangeDefaultApp));
  auto stored = d_.UserModel->Get(ctx, project, id);
  NB_TRY(stored);
  // Nothing is written for a user that is not there.
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);

  // Dotted keys: the two table settings merge into the stored objects.
  for (const auto& [key, value] : json::Map(doc)) {
    (void)value;
    // The loop walks a copy because its body writes into doc. "tableSizeSetting.t1" has the first
    // part tableSizeSetting; keys with a dot at the start or the end are passed over.
    auto dot = key.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= key.size()) continue;
    const std::string first = key.substr(0, dot);
    // The stored object is put in as the base for the merge. With {"a": 1} stored and
    // "tableSizeSetting.b": 2 sent, the result keeps a; without the base, a would be lost.
    if (first == "tableSizeSetting") doc[first] = StoredObject(stored->TableSizeSetting);
    if (first == "tableFieldsSetting") doc[first] = StoredObject(stored->TableFieldsSetting);
  }
  {
    json::Value whole(std::move(doc));
    auto merged = service::util::formatx::NestingUpdateMerge(whole);
    doc = std::move(*whole.if_map());
    NB_TRY(merged);
  }
  auto text = json::MarshalValue(json::Value(doc));
  NB_TRY(text);
  entitys::UserSchemaNoStruct view;
  NB_TRY(json::Unmarshal(*text, view));
  model::User::UpdateLinks writes;
  // A null means that the column is to be emptied. The password is the exception, so a null cannot
  // wipe it.
  for (const auto& [k, v] : doc)
    if (v.is_null() && k != "password") writes.Clear[k] = json::Value();
  // An update does not change the type: the stored one replaces whatever was sent.
  view.Type = stored->Type.value_or("");
  view.ID = id;
  // The hold lasts until the method returns, so it covers both the name check and the write.
  // Releasing it earlier would let another request take the name in between.
  auto names = d_.UserModel->HoldNames(project);
  if (!view.Name.empty())
    if (auto r = d_.UserModel->CheckName(ctx, project, id, view.Name); !r) {
      SetField(field, "name");
      return errors::Err(errors::WrapField(r.error(), "name"));
    }
  const bool password2 = !view.Password2.empty();
  if (doc.count("isSuper") && doc.at("isSuper").is_null()) view.IsSuper = false;
  UserEffect effect{.ID = id, .Stored = &*stored};
  // When isSuper is not sent, the stored value stands in, since the user will still have it after
  // the change.
  effect.IsSuper = doc.count("isSuper") ? view.IsSuper.value_or(false) : stored->IsSuper.value_or(false);
  if (auto it = doc.find("roles"); it != doc.end() && it->second.is_list_kind()) effect.RoleIDs = RoleIDsOf(view);
  // A password is set without the old one only by an administrator; with
  // its repetition a user also sets his own.
  effect.PasswordWithoutOld = password2 ? caller.UserID != id : !view.Password.empty();
  // an application nobody answers for is vouched for by the one who sends
  // its type again
  effect.MakesApp = SentText(doc, "type", "app") && view.Type == "app" && stored->AppCreator.value_or("").empty();
  if (auto r = CheckPrivilege(caller, effect); !r) return r;
  // A repeated password makes the request a password change and nothing else. The branch comes
  // after the privilege check, which it relies on.
  if (password2) return changePassword(caller, id, view, *stored, field);
  // The answer itself is not needed here, only the refusal: an update writes the sent columns, so
  // unsent scopes stay as they are.
  if (auto r = holdOwnAccess(caller, id, *stored, doc, view, false); !r) return errors::Err(r.error());

  view.CreateTime.clear();
  if (auto r = lookupChannels(caller, view, *stored); !r) return r;
  if (auto r = validity(view, *stored); !r) return r;
  if (auto r = passwordDeadline(view, *stored); !r) return r;
  auto change = links(caller, id, view, doc);
  NB_TRY(change);
  dropCache(caller, id);
  if (auto r = customProperties(caller, id, *change, view, doc); !r) return r;

  // A password without its repetition gets this far only from an administrator or a service. It is
  // hashed here, as the row stores the hash.
  if (!view.Password.empty()) {
    auto hash = ::nb::pkg::utils::HashPassword(view.Password);
    NB_TRY(hash);
    view.Password = *hash;
  }
  auto row = view.ToEntity();
  NB_TRY(row);
  writes.Set = SentColumns(doc);
  // The computed values get their columns added by hand, because SentColumns lists only keys found
  // in the document.
  if (!view.TimeoutTimeUse.empty()) writes.Set.push_back("timeoutTimeUse");
  if (!view.PwdTimeouttime.empty()) writes.Set.push_back("pwdTimeouttime");
  if (!view.Custom.is_null()) writes.Set.push_back("custom");
  if (effect.MakesApp) {
    row->AppCreator = appMaker(caller);
    writes.Set.push_back("appCreator");
  }
  // The write gets a pointer into the view, so the view must live until UpdateWrap has returned.
  if (auto it = doc.find("roles"); it != doc.end() && it->second.is_list_kind()) writes.Roles = &view.Roles;
  writes.Depts = change->Depts;
  writes.DeptChanged = change->DeptGiven;
  if (auto r = d_.UserModel->UpdateWrap(ctx, project, id, &*row, writes); !r) return r;
  refreshContext(caller, id);

  logChange(caller, id, view, *change);
  dropCache(caller, id);
  if (change->DeptGiven)
    if (auto r = syncDeptRows(caller, id, *change); !r) return r;
  // The callback is optional and runs last, when the user, his links and the department rows are
  // written.
  if (d_.RefreshContexts) d_.RefreshContexts(caller, {id});
  return {};
}

// Replaces a user with the sent document. The app output matters when the user does not exist:
// replace then hands it on to create.
errors::Result<void> User::Replace(const Caller& caller, const std::string& id, json::Map& doc, std::string* field,
                                   AppCredentials* app) {
  return replace(caller, id, doc, field, app, false);
}

// Writes back a user from a restored document. Privileges are still checked, but the password is
// stored as it came, and the lookups and deadline calculations are skipped so that the document's
// own values stand.
errors::Result<void> User::ReplaceRestored(const Caller& caller, const std::string& id, json::Map& doc) {
  return replace(caller, id, doc, nullptr, nullptr, true);
}

// Shared by Replace and ReplaceRestored. The whole row is written, so a column not sent would lose
// its value; the steps before the write put back those that must survive, such as the creation
// time, the application's maker and an unsent password.
errors::Result<void> User::replace(const Caller& caller, const std::string& id, json::Map& doc, std::string* field,
                                   AppCredentials* app, bool restored) {
  if (field) field->clear();
  const auto& ctx = caller.Ctx;
  const std::string& project = caller.ProjectID;
  if (id == kDefaultAppID) return errors::Err(errors::New400Response(kCodeNoChangeDefaultApp, kMsgNoChangeDefaultApp));
  auto text = json::MarshalValue(json::Value(doc));
  NB_TRY(text);
  entitys::UserSchemaNoStruct view;
  NB_TRY(json::Unmarshal(*text, view));
  view.ID = id;
  auto names = d_.UserModel->HoldNames(project);
  if (!view.Name.empty())
    if (auto r = d_.UserModel->CheckName(ctx, project, id, view.Name); !r) {
      SetField(field, "name");
      return errors::Err(errors::WrapField(r.error(), "name"));
    }
  auto stored = d_.UserModel->Get(ctx, project, id);
  NB_TRY(stored);
  // A replace of a user that is not there creates him, with every check
  // and completion of a create.
  if (stored->ID.empty()) {
    doc["id"] = json::Value(id);
    // the create holds the names itself; the hold is not reentrant
    names.Release();
    return create(caller, doc, field, app, restored);
  }
  // A stored type wins over the sent one. The sent type takes effect only for a user stored
  // without a type.
  if (!stored->Type.value_or("").empty()) view.Type = *stored->Type;
  const bool password2 = !restored && !view.Password2.empty();
  // a replace never stores isSuper, but asking for it takes the right to set it
  UserEffect effect{.ID = id, .Stored = &*stored, .IsSuper = view.IsSuper.value_or(false)};
  // This must come after effect has been filled in. Cleared any earlier, a request for isSuper
  // would pass the privilege check unnoticed.
  if (!restored) view.IsSuper = false;
  if (doc.count("roles") && doc.at("roles").is_list_kind()) effect.RoleIDs = RoleIDsOf(view);
  effect.PasswordWithoutOld = password2 ? caller.UserID != id : !view.Password.empty();
  // made an application here, or vouched for as one (see Update)
  effect.MakesApp = !restored && SentText(doc, "type", "app") && view.Type == "app" &&
                    (stored->Type.value_or("") != "app" || stored->AppCreator.value_or("").empty());
  if (auto r = CheckPrivilege(caller, effect); !r) return r;
  auto held = holdOwnAccess(caller, id, *stored, doc, view, true);
  if (!held) return errors::Err(held.error());
  // the new password is checked and hashed here and stored with the row,
  // after every other check of the replace
  if (password2) {
    if (auto r = newPassword(view, *stored, field); !r) return r;
  } else if (!view.Password.empty() && !restored) {
    auto hash = ::nb::pkg::utils::HashPassword(view.Password);
    NB_TRY(hash);
    view.Password = *hash;
  }

  if (!restored) {
    if (auto r = lookupChannels(caller, view, *stored); !r) return r;
    if (auto r = validity(view, *stored); !r) return r;
    if (auto r = passwordDeadline(view, *stored); !r) return r;
  }
  auto change = links(caller, id, view, doc);
  NB_TRY(change);
  dropCache(caller, id);
  if (auto r = customProperties(caller, id, *change, view, doc); !r) return r;

  auto row = view.ToEntity();
  NB_TRY(row);
  // The creation time is taken from the stored row, whatever the document says.
  row->CreateTime = stored->CreateTime;
  // Without a new password the stored one stays.
  if (row->Password.empty()) row->Password = stored->Password;
  row->AppCreator = effect.MakesApp ? std::optional<std::string>(appMaker(caller)) : stored->AppCreator;
  // A restored application gets back the maker named in its document, in place of the stored one.
  if (restored && view.Type == "app")
    if (auto it = doc.find("appCreator"); it != doc.end() && it->second.if_string())
      row->AppCreator = *it->second.if_string();
  // one who may not widen his own access keeps what he does not send
  if (*held) {
    // holdOwnAccess compares only the scopes that were sent. Since the whole row is written, an
    // unsent onlyNode would turn a stored true into nothing, so these columns are copied back.
    row->Type = stored->Type;
    row->TableSetting = stored->TableSetting;
    row->TableDataSetting = stored->TableDataSetting;
    row->OnlyNode = stored->OnlyNode;
  }
  // Null tells the write that roles were not sent, which differs from a pointer to an empty list.
  const bool rolesGiven = doc.count("roles") && doc.at("roles").is_list_kind();
  auto tx = d_.UserModel->ReplaceWrap(ctx, project, id, *row, rolesGiven ? &view.Roles : nullptr,
                                   change->DeptGiven ? &change->Depts : nullptr);
  if (!tx) return errors::Err(errors::Wrap400Err(tx.error(), kCodeUserTransaction));
  // The password entry is logged and the login dropped only after the row is stored. This mirrors
  // changePassword, which a replace does not use because it writes the password with the other
  // columns.
  if (password2) {
    writeUserLog(caller, kLogPassword, kLogPassword, id, json::Value(json::Map{}), json::Value(json::Map{}));
    dropLogin(caller, id);
  }
  refreshContext(caller, id);

  logChange(caller, id, view, *change);
  dropCache(caller, id);
  if (change->DeptGiven)
    if (auto r = syncDeptRows(caller, id, *change); !r) return r;
  if (d_.RefreshContexts) d_.RefreshContexts(caller, {id});
  return {};
}

// Serves two requests of the logged-in user. With password set it only checks that password and
// writes nothing; otherwise it changes the password, which takes the old and the new one. The user
// comes from the caller, not from the body.
errors::Result<void> User::UpdateCurrentUserPassword(const Caller& caller, const entitys::UserSchema& body) {
  auto stored = d_.UserModel->Get(caller.Ctx, caller.ProjectID, caller.UserID);
  NB_TRY(stored);
  if (!body.Password.empty()) {
    if (stored->Password.empty()) return errors::Err(errors::Plain(kMsgStoredPasswordMissing));
    auto own = VerifyStoredPassword(stored->Password, body.Password);
    NB_TRY(own);
    // Success here means that the password matches; old and new passwords in the same body are
    // ignored.
    if (*own) return {};
    return errors::Err(errors::Plain(kMsgOwnPasswordWrong));
  }
  if (body.OldPassword.empty()) return errors::Err(errors::Plain(kMsgOldPasswordMissing));
  if (body.NewPassword.empty()) return errors::Err(errors::Plain(kMsgNewPasswordMissing));
  auto old = VerifyStoredPassword(stored->Password, body.OldPassword);
  NB_TRY(old);
  if (!*old) return errors::Err(errors::Plain(kMsgOwnPasswordWrong));
  auto hash = ::nb::pkg::utils::HashPassword(body.NewPassword);
  NB_TRY(hash);
  entitys::User row;
  row.Password = *hash;
  // Naming the single column keeps the otherwise blank row from overwriting the user's other data.
  if (auto r = d_.UserModel->UpdateColumns(caller.Ctx, caller.ProjectID, caller.UserID, row, {"password"}); !r) return r;
  writeUserLog(caller, kLogPassword, kLogPassword, caller.UserID, json::Value(json::Map{}), json::Value(json::Map{}));
  dropLogin(caller, caller.UserID);
  return {};
}

// Deletes a user after reading him, because the privilege check and the log entry both need the
// stored data, which is gone after the delete.
errors::Result<void> User::Delete(const Caller& caller, const std::string& id) {
  const auto& ctx = caller.Ctx;
  const std::string& project = caller.ProjectID;
  auto stored = d_.UserModel->Get(ctx, project, id);
  NB_TRY(stored);
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  // Privileges come before the two bans below, so a caller without the right to delete an
  // administrator gets the permission error and not the message about the root user.
  if (auto r = CheckPrivilege(caller, {.ID = id, .Stored = &*stored, .Delete = true}); !r) return r;
  if (stored->ID == kDefaultAppID)
    return errors::Err(errors::New400Response(kCodeNoDeleteDefaultApp, kMsgNoDeleteDefaultApp));
  if (!d_.RootUserName.empty() && stored->ID == d_.RootUserName)
    return errors::Err(errors::New400Response(kCodeNoDeleteRoot, kMsgNoDeleteRoot));
  auto tx = d_.UserModel->DeleteWrap(ctx, project, id);
  if (!tx) return errors::Err(errors::Wrap400Err(tx.error(), kCodeUserTransaction));
  // The entry is built from the user read before the delete, without passwords. As with edits,
  // service calls and applications are not logged.
  if (!IsService(caller)) {
    entitys::UserSchemaNoStruct record;
    NB_TRY(record.FromEntity(&*stored));
    if (record.Type != "app") {
      json::Value data = AsValue(record);
      for (const char* k : kSecretKeys) data.erase(k);
      writeUserDeleteLog(caller, kLogUserDelete, kLogUserDelete, id, data);
    }
  }
  dropCache(caller, id);
  dropLogin(caller, id);
  refreshContext(caller, id);  // a deleted user's permission context goes too
  return {};
}

}  // namespace nb::internal::app::bll
