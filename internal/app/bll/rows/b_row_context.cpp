// The user permission context: computed at login and kept in the login
// cache "<project>:loginInfo" so that a request needs one hash read; the
// fallback computed from the built-in department tree while none is cached;
// its refresh after changes of roles, links and data settings; and the work
// tables a user may see.

#include "internal/app/bll/rows/b_row_context.h"

#include <algorithm>
#include <set>

#include "internal/app/bll/b_role.h"
#include "internal/app/bll/rows/b_table_data_context.h"
#include "internal/app/bll/rows/b_table_data_read.h"
#include "internal/app/model/model/dashboards/m_dashboard.h"
#include "internal/app/model/model/depts/m_dept.h"
#include "internal/app/model/model/m_keys.h"
#include "internal/app/model/model/users/m_user.h"
#include "internal/app/module/require.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/relate_query.h"
#include "service/clock/clock.h"
#include "service/entitys/setting.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace formatx = service::util::formatx;
using service::reldb::QueryOption;
using Ctx = nb::logger::Context;
using read::Find;
using read::TextAt;

// ---- shared helpers ----

namespace context {

// Builds one JSON map per user holding his permissions, visible tables and rows, and dashboards,
// and limits table definitions by it. ComputeUserInfo works the map out; GetUserInfoInit,
// Recomputed and RefreshUserInfo call it and store the result with the definition stamp, which
// must be read before the computation starts. LoginContext serves the stored map, recomputes it
// when the stamp differs and builds it when it is missing; GetUserInfo turns to GetUserInfoOld
// when that yields nothing. filterPermission and GetTableSchema then consult the map through
// GetCurrentUserInfo. Without a login cache, LoginContext computes the map on request.
bool IsAdministrator(const entitys::User& user, const std::string& rootUserName) {
  if (!rootUserName.empty() && user.ID == rootUserName) return true;
  return std::any_of(user.Roles.begin(), user.Roles.end(), [](const entitys::Role& r) { return r.Name == kAdminRole; });
}

// An empty vector gives an empty list, not null; a caller that wants null for "none" has to choose
// it, as ContextRecord does for "roles".
json::Value Texts(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return json::Value::List(std::move(a));
}

// Accepts a list either as such or as JSON text. Absent, null, the empty text and the text "null"
// all count as an empty list, while the text "{}" or a number is an error, so damaged settings are
// not mistaken for no settings.
errors::Result<json::Array> ListOf(const json::Value* v) {
  if (!v || v->is_null()) return json::Array{};
  if (const json::Array* a = v->if_list()) return *a;
  if (const std::string* s = v->if_string()) {
    if (s->empty()) return json::Array{};
    auto parsed = json::Parse(*s);
    NB_TRY(parsed);
    if (parsed->is_null()) return json::Array{};
    if (const json::Array* a = parsed->if_list()) return *a;
    return errors::Err(errors::Plain("权限数据不是列表"));
  }
  return errors::Err(errors::Plain("权限数据不是列表"));
}

// Data that is not a list is written as null, and ScopeOf takes over only a list, so an entry
// without row ids comes back without them.
errors::Result<json::Value> ScopeValue(const RowScope& scope) {
  json::Array out;
  out.reserve(scope.size());
  for (const auto& e : scope) {
    json::Map m;
    m["tableId"] = json::Value(e.TableId);
    m["data"] = e.Data.if_list() ? e.Data : json::Value();
    m["all"] = json::Value(e.All);
    out.emplace_back(json::Value::Object(std::move(m)));
  }
  return json::Value::List(std::move(out));
}

// Strict about the shape and lenient about the members: a value that is not a list, or an element
// that is not an object, is an error, but a missing or mistyped tableId, data or all leaves that
// member at its default. Null reads as an empty scope.
errors::Result<RowScope> ScopeOf(const json::Value& v) {
  RowScope out;
  if (v.is_null()) return out;
  const json::Array* a = v.if_list();
  if (!a) return errors::Err(errors::Plain("可见数据范围不是列表"));
  for (const auto& e : *a) {
    const json::Map* m = e.if_map();
    if (!m) return errors::Err(errors::Plain("可见数据范围的元素不是对象"));
    entitys::FilterTableAndData f;
    if (const std::string* t = TextAt(e, "tableId")) f.TableId = *t;
    if (const json::Value* d = Find(*m, "data"); d && d->if_list()) f.Data = *d;
    if (const json::Value* all = Find(*m, "all"); all && all->if_bool()) f.All = *all->if_bool();
    out.push_back(std::move(f));
  }
  return out;
}

// Unites two scopes table by table, changing own in place. With own = t1:[a] and depts = t1:[a,b],
// t2:[c], the result is t1:[a,b], and t2:[c] is appended only when keepUnmatched is set. Merging
// can widen an entry of own but not narrow it.
void MergeInto(RowScope& own, const RowScope& depts, bool keepUnmatched) {
  for (const auto& d : depts) {
    auto it = std::find_if(own.begin(), own.end(), [&](const auto& o) { return o.TableId == d.TableId; });
    if (it == own.end()) {
      if (keepUnmatched) own.push_back(d);
      continue;
    }
    // All on either side wins. The row ids are then left unmerged, so readers must test All before
    // they look at Data.
    if (it->All || d.All) {
      it->All = true;
      continue;
    }
    // An own entry may hold no list yet; it gets an empty one first because the next line
    // dereferences the list.
    if (!it->Data.if_list()) it->Data = json::Value::List();
    json::Array& held = *it->Data.if_list();
    if (const json::Array* add = d.Data.if_list())
      for (const auto& id : *add)
        if (std::find(held.begin(), held.end(), id) == held.end()) held.push_back(id);
  }
}

namespace {
// The table a relation property relates to: its "relateTo" text, else its
// "relate" object's "id" text.
const std::string* RelatedTable(const json::Value& p) {
  // A textual "relateTo" decides even when it is empty; "relate" is consulted only when "relateTo"
  // is absent or not a text.
  if (const json::Value* to = p.find("relateTo"); to && to->is_string()) return to->if_string();
  if (const json::Value* rel = p.find("relate"); rel && rel->is_map_kind()) return TextAt(*rel, "id");
  return nullptr;
}
bool IsRelationType(const json::Value& p) {
  const std::string* type = TextAt(p, "type");
  return type && (*type == "object" || *type == "array");
}
}  // namespace

// Gives the names of the object and array properties that point at a department-type table. Only
// the presence of a key in deptTables counts, not its bool: with deptTables = {d1}, a property
// "unit" of type "object" relating to d1 is returned. A schema without properties gives an empty
// list.
std::vector<std::string> DeptFields(const json::Value& schema, const std::map<std::string, bool>& deptTables) {
  std::vector<std::string> out;
  const json::Value* props = schema.find("properties");
  if (!props || !props->if_map()) return out;
  for (const auto& [k, p] : *props->if_map()) {
    if (!IsRelationType(p)) continue;
    const std::string* to = RelatedTable(p);
    if (to && deptTables.count(*to)) out.push_back(k);
  }
  return out;
}

// The fallback's counterpart of DeptFields: it looks for the fixed table name "Department", reads
// "relateTo" alone and stops at the first match in the map's order. An empty text means that the
// table has no such field.
std::string DeptFieldOld(const json::Value& schema) {
  const json::Value* props = schema.find("properties");
  if (!props || !props->if_map()) return "";
  for (const auto& [k, p] : *props->if_map()) {
    if (!IsRelationType(p)) continue;
    if (const std::string* to = TextAt(p, "relateTo"); to && *to == "Department") return k;
  }
  return "";
}

// True when none of the fields holds a value; absent, null and the empty text count as no value.
// An empty list or object does count as a value, and an empty field list makes the row unassigned.
bool Unassigned(const json::Map& row, const std::vector<std::string>& fields) {
  for (const auto& f : fields) {
    const json::Value* v = Find(row, f);
    if (!v || v->is_null()) continue;
    if (const std::string* s = v->if_string(); s && s->empty()) continue;
    return false;
  }
  return true;
}

namespace {
// Removes the first occurrence wherever it stands in the text, not just at the start, and leaves
// the text alone when there is none.
void EraseFirst(std::string& s, std::string_view what) {
  if (auto at = s.find(what); at != std::string::npos) s.erase(at, what.size());
}
}  // namespace

// Sorts permission keys into the groups that ContextRecord writes out. "ext_orders" goes to data
// as it stands and to tables as "orders"; "dashboard_42.edit" puts "42" into dashEdit. The three
// tests do not exclude one another, so one key may land in several groups.
Classified Classify(const std::vector<std::string>& permissions) {
  Classified c;
  for (const auto& key : permissions) {
    if (key == "model.view" || key == "table.view" || key == "event.view" || key == "dashboard.view")
      c.data.push_back(key);
    if (key.find("ext") != std::string::npos) {
      c.data.push_back(key);
      std::string t = key;
      EraseFirst(t, "ext_");
      c.tables.push_back(std::move(t));
    }
    // The prefix ends in an underscore, so the general key "dashboard.view" does not enter this
    // branch; it was taken into data above.
    if (key.size() >= 10 && key.starts_with("dashboard_")) {
      // Leaves the bare dashboard id: "dashboard_42.view" becomes "42.view" and then "42".
      auto strip = [&](std::string_view suffix) {
        std::string d = key;
        EraseFirst(d, "dashboard_");
        EraseFirst(d, suffix);
        return d;
      };
      if (key.ends_with(".view"))
        c.dashView.push_back(strip(".view"));
      else if (key.ends_with(".edit"))
        c.dashEdit.push_back(strip(".edit"));
      else if (key.ends_with(".delete"))
        c.dashDelete.push_back(strip(".delete"));
      else if (key == "dashboard_detailFilter")
        c.detail = true;
    }
  }
  return c;
}

// Keeps the order of first appearance, which a set would lose. Each call scans the whole list, so
// it suits short lists.
void AddOnce(std::vector<std::string>& list, const std::string& s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

}  // namespace context

using namespace context;

namespace {

// The member of a cached context naming the definition stamp it was
// computed under: the scope covers the work tables that existed then, so a
// context naming an older stamp is stale. A context without the member was
// written by some other writer and is taken as it stands.
constexpr std::string_view kDefinitionStamp = "definitionStamp";

// A stamp that is present but not a text counts as a mismatch, so such a context is recomputed
// instead of served.
bool ComputedUnder(const json::Map& context, const std::string& stamp) {
  const json::Value* held = Find(context, std::string(kDefinitionStamp));
  if (!held) return true;
  const std::string* text = held->if_string();
  return text && *text == stamp;
}

// With a cause, the error keeps it wrapped; without one, it carries just the status, the code and
// empty data.
errors::ResponseError Status(std::int64_t status, std::int64_t code, const errors::OptErr& cause = std::nullopt) {
  if (cause) return errors::MakeWrapped(cause, status, "", code, std::nullopt, "");
  return errors::NewResponse(status, code, errors::EmptyData(), "");
}

// Whether the account's validity ("timeoutTimeUse") has run out: strictly
// before the current second.
bool ValidityOver(const entitys::User& row, std::int64_t now) {
  // An account without a date does not run out. With now = 100, a validity of 99 is over and one
  // of 100 still holds.
  return row.TimeoutTimeUse && row.TimeoutTimeUse->Unix() < now;
}

json::Value MapValue(const DeptIDs& m) {
  json::Map out;
  for (const auto& [k, v] : m) out[k] = Texts(v);
  return json::Value::Object(std::move(out));
}

// The context as its readers see it: through its JSON text, so that every
// member holds a JSON kind only.
errors::Result<json::Map> JSONKinds(json::Map info) {
  // The map is moved into the marshalling, so the caller's copy is spent and only the returned map
  // may be used afterwards.
  auto text = json::MarshalValue(json::Value::Object(std::move(info)));
  NB_TRY(text);
  auto back = json::Parse(*text);
  NB_TRY(back);
  if (!back->if_map()) return json::Map{};
  return std::move(*back->if_map());
}

// The members both forms of the context share; the department members
// differ between them and are the caller's to add.
errors::Result<json::Map> ContextRecord(const entitys::User& user, const entitys::UserSchema& api,
                                        const std::vector<std::string>& permissions,
                                        const RowScope& nodeEntries, const RowScope& scope, bool admin,
                                        const Classified& cls, const std::optional<std::string>& pageSetting,
                                        bool onlyNode) {
  auto nodes = ScopeValue(nodeEntries);
  NB_TRY(nodes);
  auto inUser = ScopeValue(scope);
  NB_TRY(inUser);
  json::Value rolesObj;
  if (!api.Roles.empty()) {
    auto v = json::ToValue(api.Roles);
    NB_TRY(v);
    rolesObj = std::move(*v);
  }
  json::Map info;
  info["id"] = json::Value(user.ID);
  info["username"] = json::Value(user.Name);
  info["permissions"] = Texts(permissions);
  // "node" and "uid" carry the same list: the entries that came from departments, before any merge
  // with the user's own. The merged scope is in "nodeInUser".
  info["node"] = *nodes;
  info["uid"] = *nodes;
  info["isSuper"] = json::Value(admin);
  // A user without roles gets null here and in "rolesObjList", not an empty list.
  info["roles"] = api.RolesIds && !api.RolesIds->empty() ? Texts(*api.RolesIds) : json::Value();
  info["rolesObjList"] = std::move(rolesObj);
  info["dashboard"] = api.Dashboard;
  info["mainmenu"] = api.Mainmenu;
  info["email"] = json::Value(api.Email);
  info["dataFilterPermission"] = Texts(cls.data);
  info["tableFilterPermission"] = Texts(cls.tables);
  info["dashboardFilterViewPermission"] = Texts(cls.dashView);
  info["dashboardFilterEditPermission"] = Texts(cls.dashEdit);
  info["dashboardFilterDeletePermission"] = Texts(cls.dashDelete);
  info["isApp"] = json::Value(false);
  info["pageSetting"] = pageSetting ? json::Value(*pageSetting) : json::Value();
  info["nodeInUser"] = *inUser;
  info["onlyNode"] = json::Value(onlyNode);
  info["hasDetailDashboardVerify"] = json::Value(cls.detail);
  return info;
}

// The dashboards a user owns are theirs to view, edit and delete; without
// the dashboard data access (or when its read fails) none are added.
void GrantOwnedDashboards(model::Dashboard* dashboards, const nb::logger::Context& ctx, std::string_view project,
                          const std::string& userId, Classified& cls) {
  if (!dashboards) return;
  QueryOption q;
  q.Filter["user"] = json::Value(userId);
  q.Project["id"] = json::kOne;
  if (auto owned = dashboards->Query(ctx, project, std::move(q)))
    for (const auto& d : owned->second) {
      if (d.ID.empty()) continue;
      // The same dashboard may already be listed through a permission key, hence AddOnce for each
      // of the three lists.
      AddOnce(cls.dashView, d.ID);
      AddOnce(cls.dashEdit, d.ID);
      AddOnce(cls.dashDelete, d.ID);
    }
}

}  // namespace

errors::Result<std::shared_ptr<RowContext>> RowContext::New(Deps deps) {
  // These four are used below without a null test. UserModel, DeptModel, DashboardModel and Keys
  // may be absent, and code that uses them has to test them first.
  NB_TRY(module::Check(
      "bll::RowContext",
      {module::Required("RoleModel", deps.RoleModel), module::Required("TableSchemaModel", deps.TableSchemaModel),
       module::Required("TableDataModel", deps.TableDataModel), module::Required("Clock", deps.Clock)}));
  return std::shared_ptr<RowContext>(new RowContext(std::move(deps)));
}

// ---- collaborators ----

errors::Result<entitys::User> RowContext::LoadUser(const Caller& c) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const std::string& userId = c.UserID;
  // With a UserModel the user comes from there. Otherwise he is put together from the role model's
  // answer: the row, its roles, and role ids rebuilt from the links so that they match those
  // links. Callers take an empty ID in the result to mean that no such user is stored.
  if (d_.UserModel) return d_.UserModel->Get(ctx, project, userId);
  auto sources = d_.RoleModel->UserWithRoles(ctx, project, userId);
  NB_TRY(sources);
  entitys::User u = std::move(sources->user);
  u.Roles = std::move(sources->roles);
  u.RolesIds.clear();
  for (const auto& l : sources->links) u.RolesIds.push_back(l.RoleId);
  return u;
}

// Null means that there is no login cache, and every caller has to handle that. The pointer stays
// owned by d_.Keys and must not be released.
model::Keys* RowContext::LoginCache() const { return d_.Keys && d_.Keys->HasRedis() ? d_.Keys.get() : nullptr; }

// An empty map stands both for "no cache" and for "nothing stored". The stamp is not compared
// here; a caller that serves the result must do that itself, as LoginContext does.
errors::Result<json::Map> RowContext::CachedContext(const Caller& c) {
  model::Keys* cache = LoginCache();
  if (!cache) return json::Map{};
  auto m = cache->UserLogin(c.Ctx, c.ProjectID, c.UserID);
  if (!m) return errors::Err(errors::Wrap400Err(m.error(), kCodeLoginCache));
  return std::move(*m);
}

// Gives the stored context without copying it when it is current. Unlike LoginContext it does not
// build a missing entry: the caller gets an empty map and has to deal with it.
errors::Result<std::shared_ptr<const json::Map>> RowContext::SharedContext(const Caller& c) {
  model::Keys* cache = LoginCache();
  if (!cache) return std::make_shared<const json::Map>();
  auto m = cache->SharedUserLogin(c.Ctx, c.ProjectID, c.UserID);
  if (!m) return errors::Err(errors::Wrap400Err(m.error(), kCodeLoginCache));
  if ((*m)->empty()) return std::move(*m);
  // The stamp is read only once there is a context to compare it with, so a miss costs no second
  // read.
  auto stamp = DefinitionStamp(c);
  NB_TRY(stamp);
  if (ComputedUnder(**m, *stamp)) return std::move(*m);
  // The stored map is shared and const, so Recomputed works on a copy and the result goes into a
  // map of its own.
  auto fresh = Recomputed(c, **m, *stamp);
  NB_TRY(fresh);
  return std::make_shared<const json::Map>(std::move(*fresh));
}

// Without a cache the stamp is an empty text; nothing is stored in that case, so it is not
// compared with anything.
errors::Result<std::string> RowContext::DefinitionStamp(const Caller& c) {
  model::Keys* cache = LoginCache();
  if (!cache) return std::string();
  auto s = cache->DefinitionStamp(c.Ctx, c.ProjectID);
  if (!s) return errors::Err(errors::Wrap400Err(s.error(), kCodeLoginCache));
  return std::move(*s);
}

// Recomputes a stale context on top of the old one. The stamp is a parameter because it has to be
// older than the computation: if a definition changes meanwhile, the entry is stored under the
// earlier stamp and the next read recomputes it.
errors::Result<json::Map> RowContext::Recomputed(const Caller& c, json::Map cached, const std::string& stamp) {
  model::Keys* cache = LoginCache();
  if (!cache) return cached;
  auto user = LoadUser(c);
  NB_TRY(user);
  // The user is gone: his entry is dropped, and the empty map tells the caller that there is no
  // context.
  if (user->ID.empty()) {
    NB_TRY(cache->DropUserLogin(c.Ctx, c.ProjectID, c.UserID));
    return json::Map{};
  }
  auto info = ComputeUserInfo(c, *user);
  NB_TRY(info);
  // Computed members replace the old ones, while members that the computation does not produce
  // stay in the entry. Storing only the new map would lose them.
  for (auto& [k, v] : *info) cached[k] = std::move(v);
  cached[std::string(kDefinitionStamp)] = json::Value(stamp);
  NB_TRY(cache->SetUserLogin(c.Ctx, c.ProjectID, c.UserID, json::Value::Object(cached)));
  return cached;
}

// The stamp serves the comparison with the cache and is no part of the user's information, so
// GetCurrentUserInfo takes it out before handing the map on.
void RowContext::StripCacheMembers(json::Map& context) { context.erase(std::string(kDefinitionStamp)); }

errors::Result<Rows> RowContext::RootRows(const Caller& c, const entitys::TableSchema& def,
                                         QueryOption query) {
  // Adds no filter of its own: a query without an id condition asks for the whole table, so
  // callers must set the limit they mean.
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  auto read = d_.TableDataModel->Query(ctx, project, def.ID, query, {}, def);
  NB_TRY(read);
  return std::move(read->second);
}

errors::Result<void> RowContext::CheckValidity(const Caller& c, const entitys::User* row) {
  // Answers 423 once the validity is over. A row passed in is used only when there is a UserModel;
  // without one the user is loaded through LoadUser, whatever was passed. Administrators get no
  // exception here; that decision lies with the caller.
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const std::string& userId = c.UserID;
  const std::int64_t now = service::clock::UnixSeconds(*d_.Clock);
  // the row the administrator check of this request read is the one the
  // store would give now
  if (row && d_.UserModel) {
    if (ValidityOver(*row, now)) return errors::Err(Status(423, kCodeValidityRunOut));
    return {};
  }
  if (d_.UserModel) {
    auto row = d_.UserModel->Row(ctx, project, userId);
    NB_TRY(row);
    if (ValidityOver(*row, now)) return errors::Err(Status(423, kCodeValidityRunOut));
    return {};
  }
  auto user = LoadUser(c);
  NB_TRY(user);
  if (ValidityOver(*user, now)) return errors::Err(Status(423, kCodeValidityRunOut));
  return {};
}

// ---- the login computation ----

errors::Result<json::Map> RowContext::ComputeUserInfo(const Caller& c,
                                                     const entitys::User& user) {
  // The steps build on each other: department entries are gathered first, then the user's own
  // entries, then the two are merged, and only the merged scope tells which rows to search for
  // department ids. Nothing is stored here; that is left to the callers, who hold the stamp.
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  // administrator decision and validity
  const bool admin = IsAdministrator(user, d_.RootUserName);
  std::vector<std::string> permissions;
  std::optional<std::string> pageSetting = user.PageSetting;
  // An administrator keeps an empty permission list and skips the validity check; "isSuper" is
  // what marks his rights to readers of the context.
  if (!admin) {
    auto list = GetPermissionList(user);
    NB_TRY(list);
    permissions = std::move(*list);
    // The user passed in may be older than the stored row, so the validity and the page setting
    // are taken from a new read. The permissions above still come from the roles of the user
    // passed in.
    auto fresh = LoadUser(ForUser(c, user.ID));
    if (!fresh) return errors::Err(Status(423, kCodeContextUserRead, fresh.error()));
    if (ValidityOver(*fresh, service::clock::UnixSeconds(*d_.Clock))) return errors::Err(Status(423, kCodeValidityRunOut));
    pageSetting = fresh->PageSetting;
  }

  // department-type tables, the user's links and his departments
  auto deptTableList = d_.TableSchemaModel->GetDeptTypeTable(ctx, project);
  NB_TRY(deptTableList);
  // deptTables keeps the definitions needed to read department rows; isDeptTable holds the same
  // ids in the form that DeptFields and SweepScope take.
  std::map<std::string, entitys::TableSchema> deptTables;
  std::map<std::string, bool> isDeptTable;
  for (auto& t : *deptTableList) {
    isDeptTable[t.ID] = true;
    deptTables.emplace(t.ID, std::move(t));
  }
  // Gathers the linked department ids by table, in the order of the links and without duplicates,
  // so each table is read once. Links d1/a, d2/x, d1/b give d1:[a,b] and d2:[x]. Without a
  // UserModel there are no groups and so no department entries.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  if (d_.UserModel) {
    auto links = d_.UserModel->QueryUserDept(ctx, project, {user.ID});
    NB_TRY(links);
    for (const auto& l : *links) {
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == l.TableId; });
      if (g == groups.end()) g = groups.insert(groups.end(), {l.TableId, {}});
      AddOnce(g->second, l.DepartmentId);
    }
  }
  RowScope deptEntries;
  DeptIDs deptIDList, forNode;
  for (const auto& [tableId, ids] : groups) {
    auto t = deptTables.find(tableId);
    // A link into a table that is no longer of department type grants nothing.
    if (t == deptTables.end()) continue;
    QueryOption q;
    q.Filter["id"] = Texts(ids);
    q.Project = {{"id", json::kOne}, {"tableSetting", json::kOne}, {"tableDataSetting", json::kOne}};
    auto rows = RootRows(c, t->second, std::move(q));
    NB_TRY(rows);
    std::vector<std::string> found;
    for (const auto& row : *rows) {
      auto whole = RecordsOf<entitys::GeneralTable>(Find(row, "tableSetting"));
      NB_TRY(whole);
      auto chosen = RecordsOf<entitys::DataSetting>(Find(row, "tableDataSetting"));
      NB_TRY(chosen);
      // A failure of the analysis is logged and the remaining departments still count, whereas
      // settings that cannot be read as records end the whole computation.
      logger::Dropped(ctx, AnalyzeFilterDataSetting(*whole, *chosen, deptEntries), "部门数据权限设置的解析");
      const json::Value* id = Find(row, "id");
      found.push_back(id ? formatx::InterfaceTypeToString(*id) : "");
    }
    // The settings above come from the directly linked rows alone. The walk runs afterwards and
    // replaces just the id list, so departments it adds contribute their ids but not their data
    // settings. A missing DeptModel is an error only when there are rows to walk from.
    if (!found.empty()) {
      if (!d_.DeptModel) return errors::Err(Status(400, kCodeDeptWalk, errors::New("no store for the department walk")));
      auto below = d_.DeptModel->TableRowsWithBelow(ctx, project, found, t->second);
      if (!below) return errors::Err(Status(400, kCodeDeptWalk, below.error()));
      found = std::move(*below);
    }
    // Two copies that part ways below: deptIDList stays as the record of the user's departments,
    // while forNode is cleared for onlyNode and takes in further ids found in visible rows.
    deptIDList[tableId] = found;
    forNode[tableId] = found;
  }

  // permission classification
  Classified cls = Classify(permissions);

  // own entries and the merge
  auto ownTables = RecordsOfText<entitys::GeneralTable>(user.TableSetting);
  NB_TRY(ownTables);
  auto ownData = RecordsOfText<entitys::DataSetting>(user.TableDataSetting);
  NB_TRY(ownData);
  RowScope scope;
  logger::Dropped(ctx, AnalyzeFilterDataSetting(*ownTables, *ownData, scope), "用户数据权限设置的解析");
  const bool onlyNode = user.OnlyNode.value_or(false);
  // onlyNode limits the user to his own settings. With own t1:[a] and departments t1:[b], t2:[c],
  // he gets t1:[a]; otherwise t1:[a,b] and t2:[c]. The department entries themselves are still
  // reported in "node".
  if (onlyNode)
    forNode.clear();
  else
    MergeInto(scope, deptEntries, true);

  // department ids in the visible rows
  if (!scope.empty()) {
    std::vector<std::string> ids;
    for (const auto& e : scope) AddOnce(ids, e.TableId);
    QueryOption q;
    q.Filter["id"] = Texts(ids);
    q.Project["schema"] = json::kOne;
    auto tables = d_.TableSchemaModel->Query(ctx, project, std::move(q));
    NB_TRY(tables);
    std::map<std::string, entitys::TableSchema> byId;
    for (const auto& row : tables->second) {
      entitys::TableSchema def;
      NB_TRY(def.FromEntity(&row));
      byId.emplace(def.ID, std::move(def));
    }
    for (const auto& e : scope) {
      auto t = byId.find(e.TableId);
      if (t == byId.end()) continue;
      auto fields = DeptFields(t->second.Schema, isDeptTable);
      if (fields.empty()) continue;
      QueryOption rq;
      for (const auto& f : fields) rq.Project[f] = json::kOne;
      // An entry without a list filters by an empty list. Leaving the filter out instead would ask
      // for every row, which is reserved for All.
      if (!e.All) rq.Filter["id"] = e.Data.if_list() ? e.Data : json::Value::List();
      auto rows = RootRows(c, t->second, std::move(rq));
      NB_TRY(rows);
      // These ids are filed under the property name, so forNode holds two kinds of keys:
      // department table ids from the links and field names from the rows.
      for (const auto& row : *rows)
        for (const auto& f : fields)
          if (const json::Value* v = Find(row, f); v && v->if_string()) AddOnce(forNode[f], *v->if_string());
    }
  }

  // completion over every work table
  if (!onlyNode)
    NB_TRY(SweepScope(c, scope, true, isDeptTable));

  // dashboards the user owns
  GrantOwnedDashboards(d_.DashboardModel.get(), ctx, project, user.ID, cls);

  // the record
  entitys::UserSchema api;
  NB_TRY(api.FromEntity(&user));
  auto built = ContextRecord(user, api, permissions, deptEntries, scope, admin, cls, pageSetting, onlyNode);
  NB_TRY(built);
  json::Map& info = *built;
  // In this form "department" is an empty list and the two id members are maps. GetUserInfoOld
  // gives plain lists or null under the same names, so a reader has to be ready for both shapes.
  info["department"] = json::Value::List();
  info["departmentIDList"] = MapValue(deptIDList);
  info["departmentIDListForNode"] = MapValue(forNode);

  // warning scope
  bool followed = false;
  // WarningEntries reports through followed whether its entries apply. If they do not,
  // "warnFilter" is simply the same scope as "nodeInUser".
  auto warnings = WarningEntries(c, user, followed);
  NB_TRY(warnings);
  auto warn = ScopeValue(followed ? mergeWarningAndTableDataFilter(scope, *warnings) : scope);
  NB_TRY(warn);
  info["warnFilter"] = std::move(*warn);

  // every reader sees JSON kinds only
  return JSONKinds(std::move(info));
}

errors::Result<json::Map> RowContext::GetUserInfoInit(const Caller& c,
                                                     const entitys::User& user) {
  // Computes the context and stores it when there is a cache; if the computation fails, nothing is
  // stored. With a cache the returned map carries the stamp too, so it has to pass through
  // StripCacheMembers before it leaves as user information.
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  model::Keys* cache = LoginCache();
  // the stamp before the computation: a definition written meanwhile
  // leaves the stored context stale, never passing for a newer one
  auto stamp = DefinitionStamp(c);
  NB_TRY(stamp);
  auto info = ComputeUserInfo(c, user);
  NB_TRY(info);
  if (cache) {
    (*info)[std::string(kDefinitionStamp)] = json::Value(*stamp);
    NB_TRY(cache->SetUserLogin(ctx, project, user.ID, json::Value::Object(*info)));
  }
  return info;
}

errors::Result<json::Map> RowContext::LoginContext(const Caller& c) {
  // Three outcomes: a stored context with a matching stamp is returned as it is, one with another
  // stamp is recomputed and stored again, and a missing one is built from the stored user.
  auto cached = CachedContext(c);
  NB_TRY(cached);
  if (!cached->empty()) {
    auto stamp = DefinitionStamp(c);
    NB_TRY(stamp);
    if (ComputedUnder(*cached, *stamp)) return std::move(*cached);
    return Recomputed(c, std::move(*cached), *stamp);
  }
  // A lost entry (restart, expiry, deletion) is rebuilt as the login builds
  // it, so that it never grants more than the login did. The stored row is
  // read afresh: only it carries the roles the computation needs.
  auto user = LoadUser(c);
  NB_TRY(user);
  // For an unknown user nothing is stored; the empty map makes GetUserInfo take its other path.
  if (user->ID.empty()) return json::Map{};
  return GetUserInfoInit(c, *user);
}

errors::Result<json::Map> RowContext::GetUserInfo(const Caller& c,
                                                 const entitys::User& user) {
  // A revoked validity stops the cached context too.
  if (!IsAdministrator(user, d_.RootUserName) && ValidityOver(user, service::clock::UnixSeconds(*d_.Clock))) return errors::Err(Status(423, kCodeValidityRunOut));
  // The context is looked up under the given user's id, which need not be the id in the caller.
  auto info = LoginContext(ForUser(c, user.ID));
  NB_TRY(info);
  if (!info->empty()) return std::move(*info);
  // no stored user: nothing of his own, so the form without the cache
  // grants nothing either
  return GetUserInfoOld(c, user);
}

errors::Result<json::Map> RowContext::GetUserInfoOld(const Caller& c,
                                                    const entitys::User& user) {
  // Computes its answer on each call and stores nothing. Permissions, validity and page setting
  // are handled as in ComputeUserInfo, but the scope starts from ComputeOldScope with its sweep
  // switched off, and there is no "warnFilter" member.
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const bool admin = IsAdministrator(user, d_.RootUserName);
  std::vector<std::string> permissions;
  std::optional<std::string> pageSetting = user.PageSetting;
  if (!admin) {
    auto list = GetPermissionList(user);
    if (!list) return errors::Err(Status(400, kCodeValidityRunOut, list.error()));
    permissions = std::move(*list);
    auto fresh = LoadUser(ForUser(c, user.ID));
    if (!fresh) return errors::Err(Status(423, kCodeContextUserRead, fresh.error()));
    if (ValidityOver(*fresh, service::clock::UnixSeconds(*d_.Clock))) return errors::Err(Status(423, kCodeValidityRunOut));
    pageSetting = fresh->PageSetting;
  }
  auto old = ComputeOldScope(c, user, /*sweep=*/false);
  NB_TRY(old);
  const bool onlyNode = user.OnlyNode.value_or(false);
  RowScope scope = old->own;
  json::Value forNode = Texts(old->depts);
  // With no entry of his own the user gets no merge at all, so the department entries then show up
  // in "node" but not in "nodeInUser".
  if (!scope.empty()) {
    if (onlyNode) {
      forNode = json::Value::List();
    } else {
      // Here departments can only widen tables the user already has. Own t1:[a] with departments
      // t1:[b], t2:[c] gives t1:[a,b] and no t2, whereas ComputeUserInfo would keep t2.
      MergeInto(scope, old->deptEntries, false);
    }
    // the fallback's department field of each named table
    std::vector<std::string> ids;
    for (const auto& e : scope) AddOnce(ids, e.TableId);
    QueryOption q;
    q.Filter["id"] = Texts(ids);
    q.Project["schema"] = json::kOne;
    auto tables = d_.TableSchemaModel->Query(ctx, project, std::move(q));
    NB_TRY(tables);
    // forNode is a list on both paths above, which the dereference relies on. The ids go back to a
    // text vector so that AddOnce can drop duplicates.
    std::vector<std::string> nodeIds = formatx::InterfaceListToStringList(*forNode.if_list());
    for (const auto& row : tables->second) {
      entitys::TableSchema def;
      NB_TRY(def.FromEntity(&row));
      std::string field = DeptFieldOld(def.Schema);
      if (field.empty()) continue;
      // The tables were asked for by the ids in scope, so each has an entry to be found. Widening
      // that query would leave e at the end, and the next lines dereference it.
      auto e = std::find_if(scope.begin(), scope.end(), [&](const auto& s) { return s.TableId == def.ID; });
      QueryOption rq;
      rq.Project[field] = json::kOne;
      if (!e->All) rq.Filter["id"] = e->Data.if_list() ? e->Data : json::Value::List();
      auto rows = RootRows(c, def, std::move(rq));
      NB_TRY(rows);
      for (const auto& r : *rows)
        if (const json::Value* v = Find(r, field); v && v->if_string()) AddOnce(nodeIds, *v->if_string());
    }
    forNode = Texts(nodeIds);
  }
  Classified cls = Classify(permissions);
  GrantOwnedDashboards(d_.DashboardModel.get(), ctx, project, user.ID, cls);
  entitys::UserSchema api;
  NB_TRY(api.FromEntity(&user));
  auto built = ContextRecord(user, api, permissions, old->deptEntries, scope, admin, cls, pageSetting, onlyNode);
  NB_TRY(built);
  json::Map& info = *built;
  info["department"] = api.DepartmentIds ? Texts(*api.DepartmentIds) : json::Value();
  // Null says that there is no link, while a linked user gets a list, even if it is empty.
  info["departmentIDList"] = old->linked ? Texts(old->depts) : json::Value();
  info["departmentIDListForNode"] = std::move(forNode);
  return JSONKinds(std::move(info));
}

errors::Result<json::Map> RowContext::GetCurrentUserInfo(const Caller& c) {
  const std::string& userId = c.UserID;
  auto user = LoadUser(c);
  NB_TRY(user);
  auto info = GetUserInfo(c, *user);
  NB_TRY(info);
  // "isAdmin" is about the configured root user alone. A user with the administrator role is
  // recognised by "isSuper" instead.
  const bool root = !d_.RootUserName.empty() && userId == d_.RootUserName;
  (*info)["isAdmin"] = json::Value(root);
  // The menu and home dashboard of a non-administrator stay only with
  // their permissions.
  const json::Value* id = Find(*info, "id");
  const json::Value* super = Find(*info, "isSuper");
  bool untrimmed = (id && id->if_string() && !d_.RootUserName.empty() && *id->if_string() == d_.RootUserName) ||
                   (super && super->if_bool() && *super->if_bool());
  if (!untrimmed) {
    bool menu = false, home = false;
    if (const json::Value* p = Find(*info, "permissions"); p && p->if_list())
      for (const auto& k : formatx::InterfaceListToStringList(*p->if_list())) {
        menu = menu || k == "frontSystemMenu.view";
        home = home || k == "homeDashboardConfig.view";
      }
    // Without the menu permission "mainmenu" is removed unless it is a non-empty list; "dashboard"
    // is removed whenever its own permission is missing.
    if (!menu)
      if (auto m = info->find("mainmenu"); m != info->end() && !(m->second.if_list() && !m->second.if_list()->empty()))
        info->erase(m);
    if (!home) info->erase("dashboard");
  }
  StripCacheMembers(*info);
  return info;
}

errors::Result<void> RowContext::RefreshUserInfo(const Caller& c,
                                                const std::vector<std::string>& userIds) {
  // Brings stored contexts up to date after a change and creates none. The one stamp is read
  // before the first computation and used for the whole batch, so a definition written during the
  // run leaves these entries stale and the next read recomputes them.
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  model::Keys* cache = LoginCache();
  if (!cache || userIds.empty()) return {};
  auto stamp = DefinitionStamp(c);
  NB_TRY(stamp);
  std::set<std::string> done;
  for (const auto& id : userIds) {
    // Empty ids are skipped and a repeated id is computed once.
    if (id.empty() || !done.insert(id).second) continue;
    auto cached = CachedContext(ForUser(c, id));
    NB_TRY(cached);
    if (cached->empty()) continue;  // none stored: the next read builds it
    auto user = LoadUser(ForUser(c, id));
    NB_TRY(user);
    if (user->ID.empty()) {
      // a deleted user's context goes with him
      NB_TRY(cache->DropUserLogin(ctx, project, id));
      continue;
    }
    auto info = ComputeUserInfo(c, *user);
    // an account past its validity keeps its entry; every read refuses it
    if (!info) {
      if (info.error().Code == kCodeValidityRunOut) continue;
      // Any other failure ends the batch: contexts already written stay, and the users after this
      // one keep their old entries.
      return errors::Err(info.error());
    }
    // Merged over the stored map as in Recomputed, so members from other writers survive the
    // refresh.
    for (auto& [k, v] : *info) (*cached)[k] = std::move(v);
    (*cached)[std::string(kDefinitionStamp)] = json::Value(*stamp);
    NB_TRY(cache->SetUserLogin(ctx, project, id, json::Value::Object(std::move(*cached))));
  }
  return {};
}

errors::Result<void> RowContext::RefreshRoleUserInfo(const Caller& c,
                                                    const std::vector<std::string>& roleIds) {
  // Finds the users through the role links as they stand now. A user whose link was just removed
  // is not found this way and has to be named by his id, as GrantsDropped allows through userIds.
  // Without a cache the links are not even read.
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  if (!LoginCache() || roleIds.empty()) return {};
  auto links = d_.RoleModel->QueryRoleUserByRole(ctx, project, roleIds);
  NB_TRY(links);
  std::vector<std::string> users;
  for (const auto& l : *links) AddOnce(users, l.UserId);
  return RefreshUserInfo(c, users);
}

void RowContext::GrantsDropped(const Caller& c, const std::vector<std::string>& roleIds,
                              const std::vector<std::string>& userIds) {
  // Meant to follow a change that is already stored, so failures are logged and not returned. The
  // two refreshes are independent: if the one by role fails, the one by user still runs.
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  model::Keys* cache = LoginCache();
  if (!cache) return;
  // The role and user entries go first, so that the recomputation below cannot pick up the old
  // ones from the cache.
  for (const auto& role : roleIds) logger::Dropped(ctx, cache->DropRole(ctx, project, role), "角色缓存的清除");
  for (const auto& user : userIds) logger::Dropped(ctx, cache->DropUser(ctx, project, user), "用户缓存的清除");
  auto log = [&](const errors::ResponseError& e) {
    logger::WithContext(ctx).Errorf("刷新用户权限缓存失败, %s", e.Error());
  };
  if (auto r = RefreshRoleUserInfo(c, roleIds); !r) log(r.error());
  if (auto r = RefreshUserInfo(c, userIds); !r) log(r.error());
}

errors::Result<std::vector<std::string>> RowContext::DepartmentContextHolders(const Caller& c,
                                                                           const std::string& tableId,
                                                                           const std::vector<std::string>& rowIds) {
  // Looks for users by what their stored contexts say, which still names departments whose links
  // are already gone. An empty rowIds asks for the holders of any row of the table.
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  std::vector<std::string> out;
  model::Keys* cache = LoginCache();
  if (!cache) return out;
  auto all = cache->UserLogins(ctx, project);
  NB_TRY(all);
  // The quotes keep a search for t1 from matching "t10". A hit only means that the text occurs
  // somewhere, so the parsed member below decides.
  const std::string quoted = "\"" + tableId + "\"";
  for (const auto& [userId, text] : *all) {
    if (text.find(quoted) == std::string::npos) continue;  // cheap: most contexts never name the table
    auto v = json::Parse(text);
    // A context that cannot be parsed is passed over, so one damaged entry does not stop the
    // search.
    if (!v) continue;
    // Only the map form written by ComputeUserInfo names tables; a context with a list or null
    // here is skipped.
    const json::Value* list = v->find("departmentIDList");
    const json::Value* held = list && list->if_map() ? list->find(tableId) : nullptr;
    if (!held || !held->if_list() || held->if_list()->empty()) continue;
    bool names = rowIds.empty();
    for (const auto& id : formatx::InterfaceListToStringList(*held->if_list()))
      names = names || std::find(rowIds.begin(), rowIds.end(), id) != rowIds.end();
    if (names) AddOnce(out, userId);
  }
  return out;
}

void RowContext::RefreshDepartmentUsers(const Caller& c, const std::string& tableId,
                                       const std::vector<std::string>& rowIds) {
  // Has to run after the write, because it reads the current links. It returns nothing: a failure
  // is logged and ends the refresh, leaving the stored contexts as they were up to that point.
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  if (!LoginCache()) return;
  auto fail = [&](const errors::ResponseError& e) {
    logger::WithContext(ctx).Errorf("刷新用户权限缓存失败, %s", e.Error());
  };
  // Only department-type tables feed the contexts.
  auto depts = d_.TableSchemaModel->GetDeptTypeTable(ctx, project);
  if (!depts) return fail(depts.error());
  if (std::none_of(depts->begin(), depts->end(), [&](const auto& d) { return d.ID == tableId; })) return;
  // The members after the write are linked now; those before it are the
  // users whose stored context still names the rows (links removed, rows
  // deleted or renamed). Both sets are recomputed.
  std::vector<std::string> users;
  // Without row ids there are no links to ask for, and the search through stored contexts alone
  // names the users.
  if (d_.UserModel && !rowIds.empty()) {
    auto links = d_.UserModel->QueryDeptUser(ctx, project, tableId, rowIds);
    if (!links) return fail(links.error());
    for (const auto& l : *links) AddOnce(users, l.UserId);
  }
  auto before = DepartmentContextHolders(c, tableId, rowIds);
  if (!before) return fail(before.error());
  for (const auto& u : *before) AddOnce(users, u);
  if (auto r = RefreshUserInfo(c, users); !r) fail(r.error());
}

std::function<void(const Caller&, const std::vector<std::string>&)> ContextRefresher(
    const std::shared_ptr<RowContext>& context) {
  // The callback holds the context weakly, so it does not prolong its life and cannot close an
  // ownership cycle with an object the context itself holds. Once the context is gone, a call does
  // nothing.
  std::weak_ptr<RowContext> weak = context;
  return [weak](const Caller& in, const std::vector<std::string>& userIds) {
    auto held = weak.lock();
    if (!held) return;
    if (auto r = held->RefreshUserInfo(in, userIds); !r)
      logger::WithContext(in.Ctx).Errorf("刷新用户权限缓存失败, %s", r.error().Error());
  };
}

// ---- work tables under table permission ----

errors::Result<bool> RowContext::filterPermission(const Caller& c,
                                                 QueryOption& query) {
  // Returns true when the caller may see no table at all, and false when the query may run, either
  // unchanged for the root user and administrators or narrowed to the permitted ids.
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const std::string& userId = c.UserID;
  // the root user's internal reads see every table
  if (!d_.RootUserName.empty() && userId == d_.RootUserName) return false;
  auto admin = d_.RoleModel->AdminRoleCheck(ctx, project, userId);
  NB_TRY(admin);
  if (*admin) return false;
  auto info = GetCurrentUserInfo(c);
  if (!info) return errors::Err(Status(400, kCodeContextOfSchema, info.error()));
  auto ids = d_.TableSchemaModel->GetFilterIDs(ctx, project, userId, *info);
  NB_TRY(ids);
  // Reported separately from the filter, so that QueryTableSchema can answer with zero rows
  // without reading any definitions.
  if (ids->empty()) return true;
  json::Value filter = json::Value::Object(std::move(query.Filter));
  nb::pkg::utils::RelateFieldQueryToIDQuery(filter, "and", "$in", *ids);
  // The filter was moved out above, so it must be assigned again before the caller uses the query.
  query.Filter = filter.if_map() ? std::move(*filter.if_map()) : json::Map{};
  return false;
}

namespace {

// A "creatorId" condition moves to "creator" (texts, operator objects) and
// the projection gains the creator's id and name.
void CreatorCondition(json::Map& m, json::Map& proj) {
  auto it = m.find("creatorId");
  if (it == m.end()) return;
  proj["creator.id"] = json::kOne;
  proj["creator.name"] = json::kOne;
  // {"creatorId":"u1"} becomes {"creator":"u1"}, and {"creatorId":{"$in":["u1"]}} moves likewise.
  // An object without a "$" key stays under "creatorId", although the projection has already been
  // extended.
  bool move = it->second.is_string();
  if (const json::Map* o = it->second.if_map())
    for (const auto& [k, v] : *o) move = move || k.find('$') != std::string::npos;
  if (!move) return;
  // The value is taken out before the erase, which ends the life of the entry that the iterator
  // points to.
  json::Value v = std::move(it->second);
  m.erase(it);
  m["creator"] = std::move(v);
}

// Turns the texts inside an operator object into times, so {"$gte": text} then compares with a
// time. A condition that is not an object and members that are not texts stay as they are; a text
// that cannot be parsed rejects the query with a 400 naming it.
errors::Result<void> TimeCondition(json::Value& v) {
  json::Map* o = v.if_map();
  if (!o) return {};
  for (auto& [k, e] : *o) {
    const std::string* s = e.if_string();
    if (!s) continue;
    auto t = read::ParseTime(*s);
    if (!t) return errors::Err(errors::Wrap400Err(errors::Errorf("parsing time %q", *s), kCodeTimeCondition));
    e = json::Value(*t);
  }
  return {};
}

}  // namespace

errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> RowContext::QueryTableSchema(const Caller& c,
                                                                                            QueryOption query) {
  // Permission comes first, because filterPermission rewrites the filter that the rest of the
  // method adapts and both reads use.
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  using Out = std::pair<std::int64_t, std::vector<json::Map>>;
  auto restricted = filterPermission(c, query);
  NB_TRY(restricted);
  if (*restricted) return Out{0, {}};
  json::Map& proj = query.Project;
  // Creator conditions are looked for in the elements of "$and" and "$or" and in an "$or" within
  // an "$and" element; anything nested deeper is left as it is.
  for (auto& [k, v] : query.Filter) {
    if (k == "createTime" || k == "modifyTime" || k == "createTime_default") {
      NB_TRY(TimeCondition(v));
    } else if (k == "$and" && v.if_list()) {
      for (auto& e : *v.if_list()) {
        json::Map* m = e.if_map();
        if (!m) continue;
        CreatorCondition(*m, proj);
        for (auto& [ok, ov] : *m)
          if (ok.find("$or") != std::string::npos && ov.if_list())
            for (auto& oe : *ov.if_list())
              if (json::Map* om = oe.if_map()) CreatorCondition(*om, proj);
      }
    } else if (k == "$or" && v.if_list()) {
      for (auto& e : *v.if_list())
        if (json::Map* m = e.if_map()) CreatorCondition(*m, proj);
    }
  }
  // The top level comes after the loop because the call erases and inserts keys in query.Filter,
  // which must not happen while the loop walks over it.
  CreatorCondition(query.Filter, proj);
  // Copied after the creator conditions have added their fields, so those are included. "function"
  // is later added to the second read's projection alone, and allowed still lists just the
  // requested columns plus id and title.
  json::Map allowed = proj;
  allowed["id"] = json::kOne;
  allowed["title"] = json::kOne;

  // first read: the features of the page
  auto features = d_.TableSchemaModel->PageFeatures(ctx, project, query);
  NB_TRY(features);
  entitys::TableSchema layout;
  layout.Function = std::move(*features);

  // second read: the rows with their feature columns
  QueryOption second = query;
  // The filter and the rest of the query stay the same as in the first read, so the features in
  // layout belong to the page being read.
  second.Project = allowed;
  second.Project["function"] = json::kOne;
  auto maps = d_.TableSchemaModel->QueryDynamic(ctx, project, second, layout);
  NB_TRY(maps);
  for (auto& m : maps->second)
    NB_TRY(model::DecodeDefinitionRow(m, &allowed, true));
  return Out{maps->first, std::move(maps->second)};
}

errors::Result<json::Map> RowContext::GetTableSchema(const Caller& c, const std::string& tableId) {
  // An empty map is the answer for a caller who may not see the table, or when a permitted id
  // matches no definition; other failures come back as errors. The root user skips the role check
  // and administrators skip the counts.
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const std::string& userId = c.UserID;
  if (d_.RootUserName.empty() || userId != d_.RootUserName) {
    auto admin = d_.RoleModel->AdminRoleCheck(ctx, project, userId);
    NB_TRY(admin);
    if (!*admin) {
      auto info = GetCurrentUserInfo(c);
      NB_TRY(info);
      std::vector<std::string> permitted;
      if (const json::Value* p = Find(*info, "tableFilterPermission"); p && p->if_list())
        permitted = formatx::InterfaceListToStringList(*p->if_list());
      QueryOption own;
      own.Filter = {{"creator", json::Value(userId)}, {"id", json::Value(tableId)}};
      auto n = d_.TableSchemaModel->Count(ctx, project, own);
      NB_TRY(n);
      // Being the creator is enough. Otherwise the id must be among the permitted tables, and the
      // second count makes sure that the definition exists before it is read.
      if (*n == 0 && std::find(permitted.begin(), permitted.end(), tableId) != permitted.end()) {
        QueryOption any;
        any.Filter = {{"id", json::Value(tableId)}};
        n = d_.TableSchemaModel->Count(ctx, project, any);
        NB_TRY(n);
      }
      if (*n == 0) return json::Map{};
    }
  }
  // Read in two steps: the fixed form gives the definition that GetDynamic needs to read the same
  // row with its dynamic columns.
  auto row = d_.TableSchemaModel->Get(ctx, project, tableId);
  NB_TRY(row);
  entitys::TableSchema def;
  NB_TRY(def.FromEntity(&*row));
  auto m = d_.TableSchemaModel->GetDynamic(ctx, project, tableId, def);
  NB_TRY(m);
  NB_TRY(model::DecodeDefinitionRow(*m, nullptr, true));
  return std::move(*m);
}

}  // namespace nb::internal::app::bll
