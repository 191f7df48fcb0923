// Login logic around the logged-in user: dashboard and system shares
// through temporary share users, changes of one's own profile, and the
// login-page settings read before anyone has logged in.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/app/bll/users/b_auth.h"
#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/password.h"
#include "service/app/registrar.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/log.h"
#include "service/flow/flow.h"
#include "service/util/formatx/formatx.h"
#include "service/util/hash/hash.h"
#include "service/util/numberx/numberx.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace formatx = service::util::formatx;

inline constexpr std::int64_t kCodeShareName = 120020017;
inline constexpr std::int64_t kCodeNoAddMenu = 120020018;
inline constexpr std::int64_t kCodeNoDeleteMenu = 120020019;
inline constexpr std::int64_t kCodeNoEditMenu = 120020020;
inline constexpr std::int64_t kCodeNoEditHome = 120020021;
inline constexpr std::int64_t kCodeNothingToChange = 120020022;
// The number and order of %s must match the arguments at the call: this text takes the user name,
// the token text takes the name and then the error.
inline constexpr const char* kMsgShareName = "用户%s名称不正确";
inline constexpr const char* kMsgShareToken = "用户%s的token创建失败:%s";
inline constexpr const char* kMsgNoAddMenu = "用户无添加菜单权限";
inline constexpr const char* kMsgNoDeleteMenu = "用户无删除菜单权限";
inline constexpr const char* kMsgNoEditMenu = "用户无修改菜单权限";
inline constexpr const char* kMsgNoEditHome = "用户无修改主页权限";
inline constexpr const char* kMsgNothingToChange = "用户没修改权限,本次修改内容为空";
inline constexpr const char* kMsgUserNameNotText = "传入参数中username字段不是字符串";
inline constexpr const char* kLogShare = "分享画面";
// Fourteen days: the lifetime of a share that names none.
inline constexpr std::int64_t kShareLife = 1209600;

namespace {

// The members a token adds to a login. The same map goes into the cached login and into the share
// reply, and "token" is the ready header form, type and token joined by one space.
json::Map TokenKeysOf(const LoginTokenInfo& t) {
  return json::Map{{"accessToken", json::Value(t.AccessToken)}, {"tokenType", json::Value(t.TokenType)},
                   {"expiresAt", json::Value(t.ExpiresAt)},     {"userId", json::Value(t.UserId)},
                   {"isAdmin", json::Value(t.IsAdmin)},         {"token", json::Value(t.TokenType + " " + t.AccessToken)}};
}

// The answer to a share request that asks for no new share user: the keys are there, but no token
// was made.
json::Map EmptyShare() { return json::Map{{"token", json::Value("")}, {"expires", json::Value(std::int64_t{0})}}; }

// Only the exact text "new" counts; a missing member or one of another type means no new user.
bool IsNewShare(const json::Map& body) {
  const auto* t = json::Member(body, "shareUserType");
  return t && t->if_string() && *t->if_string() == "new";
}

// The share user's name and password: two new UUIDs, the password as the
// SHA-1 of the second (nobody receives it; the token is the way in).
std::pair<std::string, std::string> ShareCredentials() {
  return {service::app::NewRandomUUID(), service::util::hash::SHA1(service::app::NewRandomUUID())};
}

// Turns a value into its JSON text and parses it again, so the result holds what serialising
// yields and shares nothing with the source. Either step's error is passed on.
template <class T>
errors::Result<json::Value> ThroughJSON(const T& t) {
  auto text = json::Marshal(t);
  NB_TRY(text);
  return json::Parse(*text);
}

}  // namespace

errors::Result<json::Map> Auth::shareReply(const LoginTokenInfo& t, std::int64_t expires) {
  json::Map out = TokenKeysOf(t);
  out["expires"] = json::Value(expires);
  return out;
}

errors::Result<void> Auth::checkShareRoles(const Caller& caller, const std::vector<std::string>& roleIds) {
  // A share user with administrator rights only from an administrator:
  // the privilege gate of every user write.
  return d_.UserBll->CheckPrivilege(caller, {.RoleIDs = roleIds});
}

// Makes a share user count as logged in: collects his user info, adds the token members, and
// stores the whole as his login and as his login result. Both share methods call it after
// GenerateToken. fresh chooses between the two ways of reading the user info.
errors::Result<json::Map> Auth::keepShareLogin(const Caller& caller, const entitys::User& user,
                                               const LoginTokenInfo& t, bool fresh) {
  const std::string& userId = user.ID;
  auto info = fresh ? d_.Context->GetUserInfoInit(caller, user)
                    : d_.Context->GetUserInfo(caller, user);
  NB_TRY(info);
  json::Map login = std::move(*info);
  // Token members replace info members of the same name, so a stale token in the info can't
  // survive.
  for (auto& [k, v] : TokenKeysOf(t)) login[k] = std::move(v);
  // login is copied here because it is serialised again below and then returned.
  NB_TRY(d_.Keys->SetUserLogin(caller.Ctx, caller.ProjectID, userId, json::Value(login)));
  // The concurrent-login gate admits a user by his login result.
  auto text = json::MarshalValue(json::Value(login));
  NB_TRY(text);
  NB_TRY(d_.Keys->SetLoginResult(caller.Ctx, caller.ProjectID, userId, *text));
  return login;
}

// Writes one operation log entry about a share. It reports nothing back: without a log writer, or
// with content that isn't a JSON object, the entry is left out and the share goes on.
void Auth::writeShareLog(const Caller& caller, const std::string& userId, const std::string& /*message*/,
                         const std::string& logType, const json::Value& content) {
  if (!d_.Logs) return;
  auto obj = ThroughJSON(content);
  if (!obj || !obj->is_map_kind()) return;
  LogEntry entry{.Kind = &ShareLogs(), .Type = logType};
  auto& refs = entry.Refs;
  // The references to dashboard and table are set in every entry; their ID stays unset when the
  // content has no text id.
  refs.Dashboard = std::make_shared<entitys::DashboardSchema>();
  if (const auto* id = obj->find("id"); id && id->if_string()) refs.Dashboard->ID = *id->if_string();
  refs.Table = std::make_shared<entitys::TableSchema>();
  if (const auto* t = obj->find("table"); t && t->is_map_kind())
    if (const auto* id = t->find("id"); id && id->if_string()) refs.Table->ID = *id->if_string();
  // Starts as an empty object. Content with a tableData object gets {"id": ...} instead, with an
  // empty text when that id is missing or no text.
  refs.TableData = json::Value(json::Map{});
  if (const auto* d = obj->find("tableData"); d && d->is_map_kind()) {
    const auto* id = d->find("id");
    refs.TableData = json::Value(
        json::Map{{"id", json::Value(id && id->if_string() ? *id->if_string() : std::string())}});
  }
  // obj is moved only now, because the lookups above still read from it.
  entry.Data = std::move(*obj);
  entry.UserID = userId;
  d_.Logs->Write(caller, std::move(entry));
}

// Shares one dashboard. The dashboard is read before the kind of share is looked at, so an unknown
// id fails in both cases. A plain share is only logged, and a "new" one creates a temporary user,
// reads him back, makes a token and keeps it as his login. The later steps depend on that order,
// since the token is made for a row that already exists.
errors::Result<json::Map> Auth::ShareDashboardByID(const Caller& caller, const std::string& dashboardId,
                                                   const json::Map& body) {
  if (!d_.UserBll || !d_.Dashboards) return errors::Err(errors::New("组件[bll::Auth]缺少画面分享的协作者"));
  // The user document: keys that are no user member fall away.
  auto text = json::MarshalValue(json::Value(body));
  NB_TRY(text);
  entitys::UserSchema doc;
  NB_TRY(json::Unmarshal(*text, doc));
  const bool fresh = doc.ShareUserType == "new";
  auto stored = d_.Dashboards->Get(caller.Ctx, caller.ProjectID, dashboardId);
  NB_TRY(stored);
  entitys::DashboardSchema dashboard;
  NB_TRY(dashboard.FromEntity(&*stored));
  auto content = json::ToValue(dashboard);
  NB_TRY(content);
  if (!fresh) {
    // A plain share is logged under the caller; a new one is logged at the end under the share
    // user's id.
    writeShareLog(caller, caller.UserID, kLogShare, kLogShare, *content);
    return EmptyShare();
  }

  // Roles may arrive as objects with an ID or as a plain id list. Both are collected so that the
  // privilege check sees every non-empty role named, and it must run before Create, which is
  // called as root.
  std::vector<std::string> roleIds;
  for (const auto& r : doc.Roles)
    if (!r.ID.empty()) roleIds.push_back(r.ID);
  if (doc.RolesIds) roleIds.insert(roleIds.end(), doc.RolesIds->begin(), doc.RolesIds->end());
  NB_TRY(checkShareRoles(caller, roleIds));
  auto [name, password] = ShareCredentials();
  // Picked before the next line fills in ExpireUse; afterwards it would always read "expireUse".
  // expireUse wins over expires: a body with only expires = 3600 gives life 3600 and key
  // "expires", and a body with neither gives 1209600 and "expireUse".
  const char* lifeKey = !doc.ExpireUse && doc.Expires ? "expires" : "expireUse";
  if (!doc.ExpireUse) doc.ExpireUse = doc.Expires ? *doc.Expires : kShareLife;
  // PeriodEnd works from the current whole second, turned into nanoseconds for the time value.
  auto expiry = PeriodEnd(json::Time::FromUnixNano(NowUnix() * 1'000'000'000, true), *doc.ExpireUse, lifeKey);
  NB_TRY(expiry);
  auto user = ThroughJSON(doc);
  if (!user || !user->if_map()) return errors::Err(user ? errors::New("用户文档不是对象") : user.error());
  // From here on the members set by the server replace what the body sent, so a caller can't
  // choose the id, name, password, end time or type of the share user.
  json::Map m = std::move(*user->if_map());
  const std::string id = json::ObjectID::New().Hex();
  m["id"] = json::Value(id);
  m["name"] = json::Value(name);
  m["password"] = json::Value(password);
  m["timeoutTimeUse"] = json::Value(service::util::timex::DateTimeText(*expiry));
  m["isShare"] = json::Value(true);
  m["type"] = json::Value("share");
  // Creation runs as the root user on a copy of the caller. The original caller stays as it was
  // and is used for everything after it.
  Caller root = caller;
  root.RequestType = std::string(service::flow::kTriggerService);
  root.UserID = d_.RootUserName;
  NB_TRY(d_.UserBll->Create(root, m));

  // The row is read back, and the stored form is what the name check and the login use.
  auto created = d_.UserModel->Get(caller.Ctx, caller.ProjectID, id);
  NB_TRY(created);
  // A failure to drop the cached user is only logged; the user exists by now and the share
  // continues.
  if (auto r = d_.Keys->DropUser(caller.Ctx, caller.ProjectID, id); !r)
    logger::WithContext(caller.Ctx).Errorf("更新内存信息失败:%s", r.error().Error());
  if (created->Name != name)
    return errors::Err(errors::New400ResponseWithField("name", kCodeShareName, kMsgShareName, name));
  auto t = GenerateToken(caller, id);
  NB_TRY(t);
  NB_TRY(keepShareLogin(caller, *created, *t, true));
  writeShareLog(caller, id, kLogShare, kLogShare, *content);
  // The reply always carries expires = 0 here, whatever period was set; ShareByID reports the
  // period that was asked for.
  return shareReply(*t, 0);
}

// Creates a share user without tying him to a dashboard. Unlike ShareDashboardByID it builds the
// user row and its role and department links itself, stores them through CreateWrap, and writes no
// share log.
errors::Result<json::Map> Auth::ShareByID(const Caller& caller, const json::Map& body) {
  if (!IsNewShare(body)) return EmptyShare();
  auto [name, password] = ShareCredentials();
  // life is what the account gets, basis what the reply reports. Without a period in the body life
  // stays at fourteen days and basis at 0.
  std::int64_t life = kShareLife, basis = 0;
  const char* lifeKey = "expireUse";
  // The first key present decides, so expires is read only when expireUse is missing.
  for (const char* key : {"expireUse", "expires"}) {
    const auto* v = json::Member(body, key);
    if (!v) continue;
    // A fraction is cut off, so 90.7 becomes 90. NaN, infinity and sizes from 9.2e18 up become the
    // largest integer, because casting such a double to an integer would be undefined.
    auto n = service::util::numberx::GetFloatNumber(*v);
    NB_TRY(n);
    // a number no count of seconds holds is refused below like any other
    // period too long
    life = basis = std::isfinite(*n) && std::fabs(*n) < 9.2e18 ? static_cast<std::int64_t>(*n)
                                                                : std::numeric_limits<std::int64_t>::max();
    lifeKey = key;
    break;
  }
  auto expiry = PeriodEnd(json::Time::FromUnixNano(NowUnix() * 1'000'000'000, true), life, lifeKey);
  NB_TRY(expiry);
  // the reply counts the period in nanoseconds: it must fit a time value's
  // count as well
  NB_TRY(PeriodEnd(json::Time::FromUnixNano(0, true), basis, lifeKey));
  // Entries that are no text are turned into text rather than dropped, so the privilege check gets
  // one id per entry.
  std::vector<std::string> roles;
  if (const auto* r = json::Member(body, "roles"); r && r->if_list())
    for (const auto& e : *r->if_list()) roles.push_back(e.if_string() ? *e.if_string() : formatx::InterfaceTypeToString(e));
  NB_TRY(checkShareRoles(caller, roles));
  // Made up front because the link rows built below must carry the user's id before the user is
  // stored.
  const std::string id = json::ObjectID::New().Hex();

  auto deptTables = d_.UserBll->DeptTypeTables(caller);
  NB_TRY(deptTables);
  // A copy: AddFormatedList works on doc, while body stays as the caller sent it.
  json::Value doc(body);
  NB_TRY(model::User::AddFormatedList(doc, *deptTables));
  std::vector<entitys::UserDept> links;
  // Tells whether "department" is itself one of the department type tables. If so, the loop has
  // linked its ids already and the separate block below must not link them again.
  bool deptTable = false;
  for (const auto& t : *deptTables) {
    if (t.ID == "department") deptTable = true;
    const auto* v = doc.find(t.ID);
    if (!v) continue;
    // A table's member may be a list of ids or a single id. List entries that are no text are
    // passed over, while an empty id refuses the whole request before the user is created.
    std::vector<std::string> ids;
    if (const auto* list = v->if_list()) {
      for (const auto& e : *list)
        if (const auto* s = e.if_string()) ids.push_back(*s);
    } else if (const auto* s = v->if_string()) {
      ids.push_back(*s);
    }
    for (const auto& rid : ids) {
      if (rid.empty()) return errors::Err(errors::New400Response(kCodeDeptTypeIDEmpty, kMsgDeptTypeIDEmpty, t.ID));
      entitys::UserDept l;
      l.UserId = id;
      l.DepartmentId = rid;
      l.TableId = t.ID;
      links.push_back(std::move(l));
    }
  }
  std::vector<std::string> deptIds;
  // With no such table, the departments go both into the user row and into links, and these links
  // carry no table id. Otherwise deptIds stays empty.
  if (!deptTable)
    if (const auto* d = doc.find("department"); d && d->if_list())
      for (const auto& e : *d->if_list()) {
        deptIds.push_back(e.if_string() ? *e.if_string() : formatx::InterfaceTypeToString(e));
        entitys::UserDept l;
        l.UserId = id;
        l.DepartmentId = deptIds.back();
        links.push_back(std::move(l));
      }

  // CreateWrap gets a finished row, so the password is hashed here first.
  auto hash = ::nb::pkg::utils::HashPassword(password);
  NB_TRY(hash);
  entitys::User user;
  user.ID = id;
  user.Name = name;
  user.Password = *hash;
  // The roles are written twice: as a list on the row and as one link row each.
  user.RolesIds = roles;
  user.DepartmentIds = deptIds;
  user.TimeoutTimeUse = *expiry;
  user.IsShare = true;
  user.Type = "share";
  std::vector<entitys::UserRole> roleLinks;
  for (const auto& r : roles) {
    entitys::UserRole l;
    l.UserId = id;
    l.RoleId = r;
    roleLinks.push_back(std::move(l));
  }
  // User, role links and department links are handed over in one call, after every check on the
  // body has passed.
  NB_TRY(d_.UserModel->CreateWrap(caller.Ctx, caller.ProjectID, &user, roleLinks, links));

  auto created = d_.UserModel->Get(caller.Ctx, caller.ProjectID, id);
  NB_TRY(created);
  if (auto r = d_.Keys->DropUser(caller.Ctx, caller.ProjectID, id); !r)
    logger::WithContext(caller.Ctx).Errorf("更新内存信息失败:%s", r.error().Error());
  if (created->Name != name)
    return errors::Err(errors::New400ResponseWithField("name", kCodeShareName, kMsgShareName, name));
  auto t = GenerateToken(caller, id);
  // The token error is worded with the share user's name, since by now that user exists.
  if (!t) return errors::Err(errors::Plain(errors::Sprintf(kMsgShareToken, name, t.error().Error())));
  NB_TRY(keepShareLogin(caller, *created, *t, false));
  // Seconds become nanoseconds: expireUse = 3600 is reported as 3600000000000. Without a period
  // the reply says 0, although the account ends after fourteen days.
  return shareReply(*t, basis * 1'000'000'000);
}

// Changes the caller's own name, main menu, home dashboard, email or phone. The permission checks
// come first, then the row is written, then the cached login; the updated info is returned without
// its cache-only members.
errors::Result<json::Map> Auth::ModifyCurrentUserInfo(const Caller& caller, const json::Map& body) {
  const std::string& id = caller.UserID;
  auto user = d_.UserModel->Get(caller.Ctx, caller.ProjectID, id);
  NB_TRY(user);
  auto info = d_.Context->GetUserInfo(caller, *user);
  NB_TRY(info);
  json::Map context = std::move(*info);
  const json::Value* name = json::Member(body, "username");
  // A name that is no text is refused before anything is written.
  if (name && !name->if_string()) return errors::Err(errors::Plain(kMsgUserNameNotText));

  const auto* ctxId = json::Member(context, "id");
  const auto* ctxSuper = json::Member(context, "isSuper");
  // Root and super users skip the menu and home permission checks. Info without a text id is never
  // privileged, even with isSuper set.
  const bool privileged = ctxId && ctxId->if_string() &&
                          (IsRoot(*ctxId->if_string()) || (ctxSuper && ctxSuper->if_bool() && *ctxSuper->if_bool()));
  if (!privileged) {
    // If the info holds no permission list, perms stays empty, and any change of mainmenu or
    // dashboard is refused below.
    std::vector<std::string> perms;
    const auto* p = json::Member(context, "permissions");
    if (p && p->if_list()) perms = formatx::InterfaceListToStringList(*p->if_list());
    auto has = [&](const char* perm) { return std::find(perms.begin(), perms.end(), perm) != perms.end(); };
    const auto* menu = json::Member(body, "mainmenu");
    const bool hasMenu = menu != nullptr, hasHome = json::Member(body, "dashboard") != nullptr;
    // Set when a change in the number of menu entries was allowed by the add or delete permission,
    // which then stands in for the edit permission.
    bool addOrDelete = false;
    if (p && p->if_list()) {
      const auto* current = json::Member(context, "mainmenu");
      if (menu && menu->if_list()) {
        if (current && current->if_list()) {
          // Only the top-level counts are compared. With 5 stored entries, sending 4 needs the
          // delete permission and 6 the add permission; sending 5 is an edit and is checked
          // further down.
          const auto u = menu->if_list()->size(), c = current->if_list()->size();
          if (u < c) {
            if (!has("frontSystemMenu.delete"))
              return errors::Err(errors::New400Response(kCodeNoDeleteMenu, kMsgNoDeleteMenu));
            addOrDelete = true;
          } else if (u > c) {
            if (!has("frontSystemMenu.add")) return errors::Err(errors::New400Response(kCodeNoAddMenu, kMsgNoAddMenu));
            addOrDelete = true;
          }
        }
      } else {
        // True only when the body names neither menu nor home, for instance just an email; neither
        // check below applies then.
        addOrDelete = !hasMenu && !hasHome;
      }
    }
    if (hasMenu && !has("frontSystemMenu.edit") && !addOrDelete)
      return errors::Err(errors::New400Response(kCodeNoEditMenu, kMsgNoEditMenu));
    if (hasHome && !has("homeDashboardConfig.edit") && !addOrDelete)
      return errors::Err(errors::New400Response(kCodeNoEditHome, kMsgNoEditHome));
  }
  if (body.empty()) return errors::Err(errors::New400Response(kCodeNothingToChange, kMsgNothingToChange));

  // kept carries the new values and columns names the ones to write, so members the body didn't
  // send can't overwrite the row with empty values.
  entitys::UserSchema kept;
  std::vector<std::string> columns;
  // The result lives until the method returns, so it spans both the name check and the write of
  // the new name.
  auto names = d_.UserModel->HoldNames(caller.ProjectID);
  if (name) {
    // The error is tied to "username", the key the client sent, although the column is called
    // name.
    if (auto r = d_.UserModel->CheckName(caller.Ctx, caller.ProjectID, id, *name->if_string()); !r)
      return errors::Err(errors::WrapField(r.error(), "username"));
    context["username"] = *name;
    kept.Name = *name->if_string();
    columns.push_back("name");
  }
  if (const auto* v = json::Member(body, "mainmenu")) {
    context["mainmenu"] = *v;
    kept.Mainmenu = *v;
    columns.push_back("mainmenu");
  }
  if (const auto* v = json::Member(body, "dashboard")) {
    context["dashboard"] = *v;
    kept.Dashboard = *v;
    columns.push_back("dashboard");
  }
  // Values that are no text are passed over without an error, unlike username.
  for (const char* key : {"email", "phone"})
    if (const auto* v = json::Member(body, key); v && v->if_string()) {
      (std::string_view(key) == "email" ? kept.Email : kept.Phone) = *v->if_string();
      columns.push_back(key);
    }
  // The row first, then the login cache: a refused write leaves the cache.
  if (!columns.empty()) {
    auto row = kept.ToEntity();
    NB_TRY(row);
    NB_TRY(d_.UserModel->UpdateColumns(caller.Ctx, caller.ProjectID, id, *row, std::move(columns)));
  }
  if (auto r = d_.Keys->SetUserLogin(caller.Ctx, caller.ProjectID, id, json::Value(context)); !r)
    return errors::Err(errors::Wrap400Err(r.error(), kCodeLoginCache));
  // Stripped after the cache write, because the cache needs the members that the reply must not
  // show.
  RowContext::StripCacheMembers(context);
  return context;
}

// Gathers the pages shown around login from the first settings row, replacing each page id with
// the dashboard it names. A project without settings gets an empty object. A dashboard that can't
// be read fails the whole call.
errors::Result<json::Map> Auth::LoginDashboard(const Caller& caller) {
  auto rows = d_.SettingModel->Query(caller.Ctx, caller.ProjectID, {});
  NB_TRY(rows);
  if (rows->second.empty()) return json::Map{};
  entitys::SettingSchema s;
  NB_TRY(s.FromEntity(&rows->second.front()));
  // Checked only now, so a project without settings gets its empty answer even where no dashboard
  // store is set.
  if (!d_.Dashboards) return errors::Err(errors::New("组件[bll::Auth]缺少画面读取的协作者"));
  // The two top-level pages are returned in the schema form, while the mobile and custom pages
  // below use the entity as stored. Clients see different shapes, so the two helpers can't be
  // swapped.
  auto schema = [&](const std::string& id) -> errors::Result<json::Value> {
    auto d = d_.Dashboards->Get(caller.Ctx, caller.ProjectID, id);
    NB_TRY(d);
    entitys::DashboardSchema out;
    NB_TRY(out.FromEntity(&*d));
    return json::ToValue(out);
  };
  auto storedForm = [&](const std::string& id) -> errors::Result<json::Value> {
    auto d = d_.Dashboards->Get(caller.Ctx, caller.ProjectID, id);
    NB_TRY(d);
    return json::ToValue(*d);
  };
  // Returns a pointer into the page, valid as long as s lives, or null when the page is no object
  // or its id is no text.
  auto pageId = [](const json::Value& page) -> const std::string* {
    const auto* id = page.is_map_kind() ? page.find("id") : nullptr;
    return id ? id->if_string() : nullptr;
  };
  json::Map out;
  // The key is always in the answer, with null when no time is set.
  out["rectption_login_next_page_hangtime"] =
      s.RectptionLoginNextPageHangtime ? json::Value(*s.RectptionLoginNextPageHangtime) : json::Value();
  if (const auto* id = pageId(s.RectptionLogoutPage)) {
    auto d = schema(*id);
    NB_TRY(d);
    out["rectption_logout_page"] = std::move(*d);
  }
  if (s.RectptionLoginPage && !s.RectptionLoginPage->ID.empty()) {
    auto d = schema(s.RectptionLoginPage->ID);
    NB_TRY(d);
    out["rectption_login_page"] = std::move(*d);
  }
  // Both page groups have the same inner layout. A null group is left out; any other yields an
  // object with at least the hang time, which is null if the group doesn't name one.
  for (auto [key, page] : {std::pair{"mobilePage", &s.MobilePage}, std::pair{"customPage", &s.CustomPage}}) {
    if (page->is_null()) continue;
    json::Map part;
    for (const char* sub : {"rectption_logout_page", "rectption_login_page"}) {
      const auto* v = page->is_map_kind() ? page->find(sub) : nullptr;
      const std::string* id = v ? pageId(*v) : nullptr;
      if (!id) continue;
      auto d = storedForm(*id);
      NB_TRY(d);
      part[sub] = std::move(*d);
    }
    const auto* hang = page->is_map_kind() ? page->find("rectption_login_next_page_hangtime") : nullptr;
    part["rectption_login_next_page_hangtime"] = hang ? *hang : json::Value();
    out[key] = json::Value(std::move(part));
  }
  return out;
}

// Renames the counters for the client: the model counts become table..., the node counts become
// data....
errors::Result<json::Map> Auth::GetModelNodeTagSum(const Caller& caller) {
  auto n = d_.Reads->GetTagCountInfo(caller);
  NB_TRY(n);
  return json::Map{{"tableDevCounts", json::Value(n->ModelDevCounts)},
                   {"tableComCounts", json::Value(n->ModelComCounts)},
                   {"dataDevCounts", json::Value(n->NodeDevCounts)},
                   {"dataComCounts", json::Value(n->NodeComCounts)}};
}

errors::Result<json::Map> Auth::CurrentUserInfo(const Caller& caller) {
  return d_.Context->GetCurrentUserInfo(caller);
}

}  // namespace nb::internal::app::bll
