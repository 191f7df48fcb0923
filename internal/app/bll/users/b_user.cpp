/*
 * Creates users and applications in a project and sets up a new project with its first
 * administrator. Create and CreateRestored feed one routine, which turns the JSON document into a
 * typed view, checks and completes it, passes the privilege gate, and then stores the row with its
 * role and department links. RegisterAdmin works on a project that has no users yet: it prepares
 * the administrator, lets RegisterAdminTx store the starting records, then issues a token and
 * caches the login result. Checks come before the store, log entries after it. The models, key
 * store, clock and log writer are shared through the dependencies given to New, where the log
 * writer may be absent.
 */
#include "internal/app/bll/users/b_user.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "internal/app/module/require.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/analyze.h"
#include "pkg/utils/check.h"
#include "pkg/utils/password.h"
#include "service/app/registrar.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "service/entitys/log.h"
#include "service/entitys/setting.h"
#include "service/entitys/site.h"
#include "service/flow/flow.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
namespace timex = service::util::timex;
namespace auth = service::pkg::auth;

namespace {

// Keys erased from the logged copy of a new user, so that neither a plain password nor its hash
// reaches the user log through them.
const char* const kPasswordKeys[] = {"password", "password2", "old_password", "new_password"};

// Names the document field an error belongs to. The pointer may be null, as it is for
// CreateRestored, which has no use for the name.
void SetField(std::string* field, const char* name) {
  if (field) *field = name;
}

// A value through JSON as an object; false when it is no object.
std::optional<json::Value> AsObject(const json::Value& v) {
  // Null counts as an empty object rather than a failure, so a login entry without data is still
  // written. A list or a plain string ends in nullopt below.
  if (v.is_null()) return json::Value(json::Map{});
  auto text = json::MarshalValue(v);
  if (!text) return std::nullopt;
  auto back = json::Parse(*text);
  if (!back || !back->is_map_kind()) return std::nullopt;
  return *back;
}

// The value through JSON; null when it does not encode.
template <class T>
json::Value AsValue(const T& t) {
  auto v = json::ToValue(t);
  return v ? std::move(*v) : json::Value();
}

// Returns null when m is no object, the key is missing or its value is not a string, so callers
// need one check only. The pointer leads into m and must not outlive it.
const std::string* TextOf(const json::Value& m, std::string_view key) {
  const auto* v = m.is_map_kind() ? m.find(key) : nullptr;
  return v ? v->if_string() : nullptr;
}

// The warning kinds a project starts with when no Warningkind is configured. Each has its four
// switches on; a configured list replaces this one as a whole and is not merged with it.
json::Value DefaultWarningKinds() {
  static const std::pair<const char*, const char*> kinds[] = {
      {"ada21497-888f-4f6d-acc3-cb04250d8037", "超限报警"},     {"61024533-e716-439d-bf3f-e8f2a5c99128", "仪表故障"},
      {"1f849be4-2907-4459-9665-3fda916bf286", "其他报警"},     {"1d345be4-2567-4764-7890-3ghj278vb342", "数值超限"},
      {"1z875be4-2267-4564-7790-4kij278vb342", "驱动掉线报警"}, {"1z875xn8-2237-4544-7770-4kix918vb342", "常规表数据报警"},
      {"1z875zt8-2357-4664-7756-4kfg9vzyu672", "采集数据类型不一致"}};
  json::Array out;
  for (const auto& [id, name] : kinds)
    out.push_back(json::Value(json::Map{{"id", json::Value(id)},
                                        {"name", json::Value(name)},
                                        {"alert", json::Value(true)},
                                        {"handle", json::Value(true)},
                                        {"show", json::Value(true)},
                                        {"fix", json::Value(true)}}));
  return json::Value(std::move(out));
}

}  // namespace

errors::Result<std::shared_ptr<User>> User::New(Deps d) {
  // Dependencies are checked before d is moved into the object, so the methods can use these
  // without null checks. Redis counts as present only if Keys is set and reports it; Logs is not
  // in the list, which is why the log writers test for it.
  NB_TRY(module::Check("bll::User",
                       {module::Required("UserModel", d.UserModel), module::Required("SettingModel", d.SettingModel),
                        module::Required("TableModel", d.TableModel), module::Required("RoleModel", d.RoleModel),
                        module::Required("Auth", d.Auth), module::Required("Clock", d.Clock),
                        module::Need{"RedisDB", d.Keys && d.Keys->HasRedis()}}));
  return std::shared_ptr<User>(new User(std::move(d)));
}

// Tells whether a user of type "app" counts as a service: either it is the built-in application of
// project "default", or it has a recorded maker. The same built-in id in another project gets no
// special treatment and needs a maker.
bool ActsAsService(std::string_view project, const std::string& userId, const model::User::Kind& kind) {
  if (kind.Type != "app") return false;
  // The built-in application is the bootstrap's, which records no maker:
  // nobody may change it, and its id is taken in project "default" from
  // the start.
  if (project == "default" && userId == kDefaultAppID) return true;
  return !kind.AppCreator.empty();
}

// Picks the maker recorded on an application: the calling user, else the configured root user,
// else the request type. With no user id and a RootUserName of "root" the result is "root".
std::string User::appMaker(const Caller& caller) const {
  if (!caller.UserID.empty()) return caller.UserID;
  return !d_.RootUserName.empty() ? d_.RootUserName : caller.RequestType;
}

errors::Result<bool> User::isAdmin(const Caller& caller) {
  if (caller.UserID.empty()) return false;
  // The root user is recognised by id before the role lookup, so he counts as administrator
  // without holding the role and without a query.
  if (!d_.RootUserName.empty() && caller.UserID == d_.RootUserName) return true;
  auto admin = d_.RoleModel->AdminRoleCheck(caller.Ctx, caller.ProjectID, caller.UserID);
  NB_TRY(admin);
  return *admin;
}

errors::Result<entitys::SettingSchemaNoStruct> User::setting(const Caller& caller) {
  auto rows = d_.SettingModel->Query(caller.Ctx, caller.ProjectID, {});
  NB_TRY(rows);
  // A project without a settings row yields a default-constructed value, not an error; with
  // several rows the first one counts.
  entitys::SettingSchemaNoStruct s;
  if (!rows->second.empty())
    NB_TRY(s.FromEntity(&rows->second.front()));
  return s;
}

// Moves the custom properties defined in userExpand out of doc. With "age" and "city" defined and
// a doc holding "age" and "name", the result holds "age" and doc keeps "name". The caller's
// document is changed by this.
json::Map User::getUserCustom(const json::Value& userExpand, json::Map& doc) {
  json::Map out;
  for (const auto& [key, prop] : model::User::GetCustomUserProp(userExpand)) {
    (void)prop;
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    out[key] = std::move(it->second);
    doc.erase(it);
  }
  return out;
}

errors::Result<void> User::Create(const Caller& caller, json::Map& doc, std::string* field, AppCredentials* generated) {
  return create(caller, doc, field, generated, false);
}

// Stores a user from a backup. Name, password and status are kept as given, and key generation,
// the strength check, hashing, the phone lookups and the validity period are skipped. The name
// check, the privilege gate, the link checks and the custom property check still apply.
errors::Result<void> User::CreateRestored(const Caller& caller, json::Map& doc) {
  return create(caller, doc, nullptr, nullptr, true);
}

errors::Result<void> User::create(const Caller& caller, json::Map& doc, std::string* field, AppCredentials* generated,
                                  bool restored) {
  if (field) field->clear();
  const auto& ctx = caller.Ctx;
  const std::string& project = caller.ProjectID;
  // the typed view of the document
  auto text = json::MarshalValue(json::Value(doc));
  NB_TRY(text);
  // The view holds the typed fields, while doc stays the source for keys found by name later:
  // department tables, custom properties and appCreator. A change to one does not show in the
  // other.
  entitys::UserSchemaNoStruct view;
  NB_TRY(json::Unmarshal(*text, view));
  // applications get a generated key and secret
  const bool app = view.Type == "app";
  if (app && !restored) {
    view.Name = service::app::NewRandomUUID();
    view.Password = service::app::NewRandomUUID();
  }
  // the id
  if (view.ID.empty()) view.ID = json::ObjectID::New().Hex();
  // the name, held until the user is stored
  auto names = d_.UserModel->HoldNames(project);
  // The check takes the id as well as the name, so the id must be settled first. Generated
  // application names pass through it too.
  if (auto r = d_.UserModel->CheckName(ctx, project, view.ID, view.Name); !r) {
    SetField(field, "name");
    return r;
  }
  // account state
  if (!view.Disabled) view.Disabled = false;
  // A new user starts as a first login with status "active" whatever the document says; a restored
  // one keeps his values and gets these only where they are missing.
  if (!restored || !view.IsFirstLogin) view.IsFirstLogin = true;
  if (!restored || view.Status.empty()) view.Status = "active";
  // the password
  if (view.Password.empty()) {
    SetField(field, "password");
    return errors::Err(errors::New400Response(kCodePasswordEmpty, kMsgPasswordEmpty));
  }
  if (!app && !restored) {
    // The strength check needs the plain text, so it has to come before the hash replaces the
    // password further down. Applications skip it, since their secret is generated.
    if (auto r = ::nb::pkg::utils::CheckPasswordStrength(view.Password); !r) {
      SetField(field, "password");
      return errors::Err(r.error());
    }
    // A period of 0 sets no expiry. With PwdExpire 3600 at 08:00:00 the password runs out at
    // 09:00:00.
    if (view.PwdExpireConfig && view.PwdExpireConfig->HasPwdExpire && view.PwdExpireConfig->PwdExpire != 0) {
      auto until = PeriodEnd(timex::Now(*d_.Clock), view.PwdExpireConfig->PwdExpire, "pwdExpireConfig");
      if (!until) {
        SetField(field, "pwdExpireConfig");
        return errors::Err(until.error());
      }
      view.PwdTimeouttime = until->RFC3339();
    }
  }
  // outside channels: the user's ids in the organisations, by phone
  if (!restored && view.Binddingtalk.value_or(false) && !view.Phone.empty()) {
    auto found = GetDingTalkUserIDByPhone(caller, view.Phone);
    if (!found) return errors::Err(errors::Wrap400Err(found.error(), kCodeDingTalkLookup));
    view.Dduserid = found->Userid;
  }
  if (!restored && view.Bindwechatee.value_or(false) && !view.Phone.empty()) {
    auto found = GetWechatEEUserIDByPhone(caller, view.Phone);
    if (!found) return errors::Err(errors::Wrap400Err(found.error(), kCodeWechatEELookup));
    view.Wechateeuserid = found->Userid;
  }
  // isSuper is never stored by a create, but asking for it takes the
  // right to set it (a restored user keeps his flag, under the same gate)
  const bool askedSuper = view.IsSuper.value_or(false);
  if (!restored) view.IsSuper = false;
  // the validity period
  if (const auto* type = restored ? nullptr : TextOf(view.StartTime, "type")) {
    // Type "custom" counts from the given time, any other type from now. A custom start without a
    // time text leaves start unset, and then no end is worked out.
    std::optional<json::Time> start;
    if (*type == "custom") {
      if (const auto* t = TextOf(view.StartTime, "time")) {
        auto parsed = timex::ConvertStringToTime(timex::FormatTimeFormat(*t), *t, timex::Zone::Local());
        if (!parsed) return errors::Err(errors::Wrap400Err(parsed.error(), model::kCodeTimeParse));
        start = *parsed;
      }
    } else {
      start = timex::Now(*d_.Clock);
    }
    // A start at Unix time 0 is treated like no start at all. Otherwise ExpireUse is added in
    // seconds: 7200 from 10:00:00 ends at 12:00:00.
    if (start && start->Unix() != 0 && view.ExpireUse) {
      auto until = PeriodEnd(*start, *view.ExpireUse, "expireUse");
      if (!until) {
        SetField(field, "expireUse");
        return errors::Err(until.error());
      }
      view.TimeoutTimeUse = timex::DateTimeText(*until);
    }
  }
  // role and department links
  std::vector<entitys::UserRole> roles;
  // Links carry the user's id, so they are built after it is settled. One entry with an empty id
  // rejects the whole request before anything is written.
  for (const auto& r : view.Roles) {
    if (r.ID.empty()) {
      SetField(field, "role");
      return errors::Err(errors::New400Response(model::kCodeRoleIDEmpty, model::kMsgRoleIDEmpty));
    }
    entitys::UserRole l;
    l.UserId = view.ID;
    l.RoleId = r.ID;
    roles.push_back(std::move(l));
  }
  std::vector<entitys::UserDept> depts;
  for (const auto& d : view.Department) {
    if (d.ID.empty()) {
      SetField(field, "department");
      return errors::Err(errors::New400Response(kCodeDeptIDEmpty, kMsgDeptIDEmpty));
    }
    entitys::UserDept l;
    l.UserId = view.ID;
    l.DepartmentId = d.ID;
    depts.push_back(std::move(l));
  }
  // the privilege gate: the root user's id, the super-administrator role
  {
    UserEffect effect{.ID = view.ID, .IsSuper = askedSuper, .MakesApp = app};
    // The list is made present even when there are no roles, so the gate sees an empty set of
    // roles and not an unset one.
    effect.RoleIDs.emplace();
    for (const auto& l : roles) effect.RoleIDs->push_back(l.RoleId);
    // The gate has to stand before CreateWrap, as the routine makes no later check of the caller's
    // rights. Restored users pass through it as well.
    if (auto r = CheckPrivilege(caller, effect); !r) return r;
  }
  // rows of department-type tables
  auto deptTables = d_.TableModel->GetDeptTypeTable(ctx, project);
  NB_TRY(deptTables);
  json::Value whole(std::move(doc));
  auto formatted = model::User::AddFormatedList(whole, *deptTables);
  // The document goes back to the caller before the error is looked at, so a failed formatting
  // does not leave him with a moved-from map.
  doc = std::move(*whole.if_map());
  if (!formatted) return formatted;
  bool deptTypeGiven = false;
  for (const auto& t : *deptTables) {
    auto it = doc.find(t.ID);
    if (it == doc.end()) continue;
    deptTypeGiven = true;
    std::vector<std::string> rowIds;
    const json::Value& v = it->second;
    // The value may be a list or a single string. A list element that is no string becomes "", as
    // does a null value, and the loop below then refuses it: ["a", 5] turns into "a" and "", which
    // ends in a 400 answer. An empty list is accepted and adds no link.
    if (const auto* list = v.if_list()) {
      for (const auto& e : *list)
        if (const auto* s = e.if_string()) rowIds.push_back(*s);
        else rowIds.push_back("");
    } else if (const auto* s = v.if_string()) {
      rowIds.push_back(*s);
    } else if (v.is_null()) {
      rowIds.push_back("");
    }
    for (const auto& id : rowIds) {
      if (id.empty()) return errors::Err(errors::New400Response(kCodeDeptTypeIDEmpty, kMsgDeptTypeIDEmpty, t.ID));
      entitys::UserDept l;
      l.UserId = view.ID;
      l.DepartmentId = id;
      // The table id marks this link as one to a row of a department-type table. Links from the
      // plain department list leave it empty, and the grouping at the end relies on that
      // difference.
      l.TableId = t.ID;
      depts.push_back(std::move(l));
    }
  }
  // custom properties
  auto set = setting(caller);
  NB_TRY(set);
  // Without defined properties doc keeps its extra keys and view.Custom stays as it was decoded.
  // The assignment has to happen before ToEntity, which builds the row from the view.
  if (!set->UserExpand.is_null()) {
    view.Custom = json::Value(getUserCustom(set->UserExpand, doc));
    if (auto r = d_.UserModel->CheckUserCustomProperty(ctx, project, set->UserExpand, view.Custom, view.ID); !r) return r;
  }
  // the row and its links; the password is stored as its hash only
  const std::string plain = view.Password;
  // A restored password is written exactly as it came, so whoever calls CreateRestored must supply
  // the hash. Hashing it again would make the old password stop matching.
  if (!restored) {
    auto hash = ::nb::pkg::utils::HashPassword(plain);
    NB_TRY(hash);
    view.Password = *hash;
  }
  auto row = view.ToEntity();
  NB_TRY(row);
  if (app) {
    // a backup's application keeps the maker it was stored with
    const std::string* kept = nullptr;
    // An appCreator that is missing or not a string falls back to appMaker, as does any
    // application that is not restored.
    if (auto it = doc.find("appCreator"); restored && it != doc.end()) kept = it->second.if_string();
    row->AppCreator = kept ? *kept : appMaker(caller);
    // An empty maker is stored as absent instead of as an empty text.
    if (row->AppCreator->empty()) row->AppCreator.reset();
  }
  // The row and its links are handed over in one call, after the checks above. The log entry and
  // the department rows follow it because they refer to a user that must exist.
  if (auto r = d_.UserModel->CreateWrap(ctx, project, &*row, roles, depts); !r) return r;
  // the answer of a create shows what was stored
  if (auto it = doc.find("isSuper"); it != doc.end() && !restored) it->second = json::Value(false);
  // The only place that hands out the generated secret: the row holds just its hash, from which it
  // can't be recovered. It is filled after the store, so a failed create yields no credentials.
  if (app && generated) *generated = AppCredentials{view.Name, plain};
  // the log (the view never writes its password members)
  if (caller.RequestType != service::flow::kTriggerService && !app) {
    json::Value data = AsValue(view);
    for (const char* k : kPasswordKeys) data.erase(k);
    writeUserLog(caller, kLogUserAdd, kLogUserAdd, view.ID, data, json::Value(json::Map{}));
  }
  // department rows list the new user
  if (!deptTypeGiven) return {};
  // Groups the row ids by table, without duplicates and in order of first appearance. Links (T2,
  // a), (T2, a), (T1, b) give the order T2, T1 with one id each; walking the map itself would put
  // T1 first.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> rowsOf;
  for (const auto& l : depts) {
    if (l.TableId.empty()) continue;
    auto& ids = rowsOf[l.TableId];
    if (ids.empty()) order.push_back(l.TableId);
    if (std::find(ids.begin(), ids.end(), l.DepartmentId) == ids.end()) ids.push_back(l.DepartmentId);
  }
  for (const auto& t : order)
    if (auto r = d_.UserModel->AddUserToDeptRows(ctx, project, t, rowsOf[t], view.ID); !r) return r;
  return {};
}

// Issues a project token for the user and copies out its text, type and expiry. The password is
// not looked at here, so the caller must have settled who the user is.
errors::Result<LoginTokenInfo> User::GenerateToken(const Caller& caller, const std::string& userId) {
  auto t = d_.Auth->GenerateToken(caller.Ctx, auth::Custom{std::string(auth::kTokenTypeProject)}, caller.ProjectID, userId);
  if (!t) return errors::Err(errors::WithStack(t.error()));
  LoginTokenInfo out;
  out.AccessToken = (*t)->GetAccessToken();
  out.TokenType = (*t)->GetTokenType();
  out.ExpiresAt = (*t)->GetExpiresAt();
  return out;
}

errors::Result<User::Registered> User::RegisterAdmin(const Caller& caller, entitys::UserSchema body,
                                                     std::string* field) {
  if (field) field->clear();
  const auto& ctx = caller.Ctx;
  const std::string& project = caller.ProjectID;
  // The table has to be there before the users in it can be counted, which is also why this runs
  // before the check that the project is empty.
  NB_TRY(d_.UserModel->InitTable(ctx, project));
  if (body.ID.empty()) body.ID = d_.RootUserName;
  auto n = d_.UserModel->Count(ctx, project);
  NB_TRY(n);
  // One existing user of any kind is enough to refuse, so this path can't add a second
  // administrator to a running project.
  if (*n > 0) return errors::Err(errors::New400Response(kCodeHasUsers, kMsgHasUsers));
  if (body.Password.empty()) {
    SetField(field, "password");
    return errors::Err(errors::New400Response(kCodePasswordEmpty, kMsgPasswordEmpty));
  }
  // Project "default" also gets the built-in application, whose key and secret come from the
  // configuration. Asking for them here stops the registration before the password is hashed or a
  // record stored.
  if (project == "default" && (d_.DefaultAppKey.empty() || d_.DefaultAppSecret.empty()))
    return errors::Err(errors::New(kMsgNoDefaultApp));

  // The name is the configured root name whatever the body says, while an id given in the body is
  // kept. Flags and status are fixed in the same way below.
  body.Name = d_.RootUserName;
  // A permission list that was sent is emptied; one that was not sent stays unset.
  if (body.Permission) body.Permission = std::vector<std::string>{};
  body.IsSuper = true;
  // The period counts from now; a start time in the body plays no part here, unlike in create.
  if (body.ExpireUse) {
    auto until = PeriodEnd(timex::Now(*d_.Clock), *body.ExpireUse, "expireUse");
    if (!until) {
      SetField(field, "expireUse");
      return errors::Err(until.error());
    }
    body.TimeoutTimeUse = until->RFC3339();
  }
  if (!body.Disabled) body.Disabled = false;
  body.IsFirstLogin = false;
  body.Status = "active";
  auto hash = ::nb::pkg::utils::HashPassword(body.Password);
  NB_TRY(hash);
  const std::string plain = std::move(body.Password);
  body.Password = *hash;
  auto admin = body.ToEntity();
  NB_TRY(admin);
  NB_TRY(RegisterAdminTx(caller, *admin));

  // Asked for after the starting records are stored, and before the login result is put together,
  // since that result contains the token.
  auto token = GenerateToken(caller, body.ID);
  NB_TRY(token);
  Registered out;
  out.Token = token->TokenType + " " + token->AccessToken;
  // Without role ids this is null, not an empty list, and both role entries of the result carry
  // the same value.
  json::Value roles = body.RolesIds ? json::Value::StringList(*body.RolesIds) : json::Value();
  out.LoginResult = json::Map{
      {"id", json::Value(body.ID)},
      {"username", json::Value(d_.RootUserName)},
      {"permissions", json::Value(json::Array{})},
      {"node", json::Value(json::Array{})},
      {"department", body.Department.empty() ? json::Value() : AsValue(body.Department)},
      {"departmentIDList", json::Value(json::Map{})},
      {"roles", roles},
      {"rolesObjList", roles},
      {"token", json::Value(out.Token)},
      {"dashboard", body.Dashboard},
  };
  auto text = json::MarshalValue(json::Value(out.LoginResult));
  NB_TRY(text);
  // The JSON text is kept under the project and user id. If it can't be stored the registration
  // returns the error and writes no login entry.
  NB_TRY(d_.Keys->SetLoginResult(ctx, project, body.ID, *text));
  Caller self = caller;
  writeLoginLog(self, kLogLogin, kLogLogin, body.ID, json::Value(json::Map{}));
  return out;
}

// Assembles the administrator, settings, super-administrator role and default site, plus the
// built-in application in project "default", and stores them with one CreateProject call. The
// administrator's password must already be a hash, because it is passed on unchanged.
errors::Result<void> User::RegisterAdminTx(const Caller& caller, entitys::User admin) {
  const auto& ctx = caller.Ctx;
  const std::string& project = caller.ProjectID;
  // The built-in application's secret is stored as a hash, made before the
  // transaction holds its connection.
  entitys::User app;
  if (project == "default") {
    auto hash = ::nb::pkg::utils::HashPassword(d_.DefaultAppSecret);
    NB_TRY(hash);
    app.ID = kDefaultAppID;
    app.Type = "app";
    app.Name = d_.DefaultAppKey;
    app.Password = *hash;
    app.IsSuper = true;
    app.AppCreator = d_.RootUserName;
  }
  json::Value kinds = DefaultWarningKinds();
  // The configured text must be a JSON array of objects. Text that does not parse, or a single
  // element such as 5 in the array, fails the setup before anything is stored.
  if (!d_.Warningkind.empty()) {
    auto decoded = json::Parse(d_.Warningkind);
    NB_TRY(decoded);
    const auto* list = decoded->if_list();
    if (!list) return errors::Err(errors::New("Warningkind不是对象数组"));
    for (const auto& e : *list)
      if (!e.is_map_kind()) return errors::Err(errors::New("Warningkind不是对象数组"));
    kinds = std::move(*decoded);
  }
  model::User::ProjectStart start;
  start.Admin = std::move(admin);
  entitys::SettingSchemaNoStruct set;
  set.ID = json::ObjectID::New().Hex();
  set.Warning = json::Value(json::Map{{"show_recovery", json::Value(true)},
                                      {"show_all", json::Value(true)},
                                      {"alarm_sound", json::Value(true)},
                                      {"alarm_card", json::Value(true)},
                                      {"warningkind", kinds}});
  auto setRow = set.ToEntity();
  NB_TRY(setRow);
  start.Setting = std::move(*setRow);
  start.Role.ID = json::ObjectID::New().Hex();
  start.Role.Name = std::string(kSuperRoleName);
  start.Role.Description = std::string(kSuperRoleName);
  start.Role.Disabled = false;
  start.Sites.resize(1);
  start.Sites[0].ID = kDefaultSiteID;
  start.Sites[0].Name = "默认前台";
  start.Sites[0].Terminal = "PC";
  start.Sites[0].TerminalSize = R"({"height":1024,"width":1440})";
  start.Sites[0].IsDefault = true;
  // In other projects app is still empty at this point and must not be handed over.
  if (project == "default") start.App = std::move(app);
  auto done = d_.UserModel->CreateProject(ctx, project, start);
  // Announced only on success, so a failed setup reports no settings change.
  if (done) d_.SettingModel->Changed(ctx, project);
  return done;
}

// The writer's message is the type text.
void User::writeUserLog(const Caller& caller, const std::string& /*message*/, const std::string& logType,
                        const std::string& userId, const json::Value& data, const json::Value& oldData) {
  // Logging is optional: without a writer the operation goes on and just leaves no entry.
  if (!d_.Logs) return;
  // Null data becomes an empty object, here and for the old data, so an entry holds an object
  // where a value could not be encoded.
  LogEntry entry{.Kind = &UserLogs(), .Type = logType, .Data = data.is_null() ? json::Value::Object() : data};
  entry.Old = oldData.is_null() ? json::Value::Object() : oldData;
  entry.Refs.Userops = std::make_shared<entitys::UserSchema>();
  entry.Refs.Userops->ID = userId;
  d_.Logs->Write(caller, std::move(entry));
}

// Differs from writeUserLog in leaving Old unset, as a deletion has its data in one place only.
void User::writeUserDeleteLog(const Caller& caller, const std::string& /*message*/, const std::string& logType,
                              const std::string& userId, const json::Value& data) {
  if (!d_.Logs) return;
  LogEntry entry{.Kind = &UserLogs(), .Type = logType, .Data = data.is_null() ? json::Value::Object() : data};
  entry.Refs.Userops = std::make_shared<entitys::UserSchema>();
  entry.Refs.Userops->ID = userId;
  d_.Logs->Write(caller, std::move(entry));
}

void User::writeLoginLog(const Caller& caller, const std::string& message, const std::string& logType,
                         const std::string& userId, const json::Value& data) {
  if (!d_.Logs) return;
  // Login entries are stored directly through Store, so the data is brought into object form and
  // stripped of passwords here. Data that is no object drops the entry silently.
  auto obj = AsObject(data);
  if (!obj) return;
  StripPasswords(*obj);
  entitys::LogSchema log;
  log.RemoteAddr = caller.RemoteAddr;
  log.Type = logType;
  log.Message = message;
  log.Data = *obj;
  log.User = std::make_shared<entitys::UserSchema>();
  log.User->ID = userId;
  // The result of the store goes to the logger and not to the caller, so a login does not fail
  // because its entry could not be written.
  logger::Dropped(caller.Ctx, d_.Logs->Store(caller.Ctx, caller.ProjectID, log), "用户日志的写入");
}

// Adds a period in seconds to a time. A sum outside the time range becomes a 400 answer that names
// the field and the length, so callers can pass an unchecked number from the request.
errors::Result<json::Time> PeriodEnd(const json::Time& from, std::int64_t seconds, const char* field) {
  auto until = timex::AddSeconds(from, seconds);
  if (!until)
    return errors::Err(
        errors::New400ResponseWithField(field, model::kCodeTimeParse, "[%s]的时长%d秒超出时间范围", field, seconds));
  return *until;
}

}  // namespace nb::internal::app::bll
