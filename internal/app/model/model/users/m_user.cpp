/*
 * Reads and writes user rows together with their department and role links, which live in tables
 * of their own. Single reads fill in the links with follow-up queries, while page reads collect
 * the user ids of the page, read each kind of link once and spread the results back by user id.
 * Writes that touch several tables pair a wrapper, which opens the transaction, with a Tx method
 * that runs the statements inside one the caller holds. Links are replaced by deleting and
 * inserting, so both steps need the same transaction. The V2 reads and the struct methods also ask
 * tables_ for the project's department-type tables.
 */
#include "internal/app/model/model/users/m_user.h"
#include "internal/app/model/model/m_embed.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "internal/app/model/model/logs/m_log.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/m_setting.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/m_wrap.h"
#include "json/json.h"
#include "service/entitys/backup.h"
#include "service/entitys/catalog.h"
#include "service/entitys/catalogue.h"
#include "service/entitys/component.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/flow.h"
#include "service/entitys/log.h"
#include "service/entitys/media_library.h"
#include "service/entitys/oauth_app.h"
#include "service/entitys/record.h"
#include "service/entitys/report.h"
#include "service/entitys/script_setting.h"
#include "service/entitys/setting.h"
#include "service/entitys/site.h"
#include "service/entitys/style.h"
#include "service/entitys/system_variable.h"
#include "service/entitys/theme.h"
#include "service/reldb/typed.h"
#include "service/util/formatx/formatx.h"
#include "service/util/numberx/numberx.h"
#include "service/util/timex/timex.h"
#include "json/text.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
namespace formatx = service::util::formatx;
namespace timex = service::util::timex;

namespace {

// A list as the filter value asks for membership: In("id", {"a", "b"}) selects the rows whose id
// is a or b.
reldb::QueryOption In(const std::string& key, const std::vector<std::string>& ids) {
  reldb::QueryOption q;
  q.Filter[key] = json::Value::StringList(ids);
  return q;
}

// Reads the rows matching q as records of type R. No match gives an empty vector and not an error,
// which KindOf and GetByName rely on when they test for emptiness.
template <class R>
errors::Result<std::vector<R>> Links(reldb::Access& s, const nb::logger::Context& ctx, std::string_view project,
                                     reldb::QueryOption q) {
  std::vector<R> rows;
  NB_TRY(reldb::FindManyAs(s, ctx, project, std::move(q), rows));
  return rows;
}


// The three tables a user write touches, handed to RunTransaction by CreateWrap and UpdateWrap.
// The list is built on the first call, and C++ runs that initialisation once even when several
// threads arrive together.
const std::vector<reldb::TableLayout>& UserTables() {
  static const std::vector<reldb::TableLayout> t{reldb::TableOf<entitys::User>(), reldb::TableOf<entitys::UserDept>(),
                                                 reldb::TableOf<entitys::UserRole>()};
  return t;
}

// Gives null when m is not a map or lacks the key, so lookups in free-form JSON can be chained
// without testing the shape at every step.
const json::Value* Member(const json::Value& m, std::string_view key) { return m.is_map_kind() ? m.find(key) : nullptr; }
// Gives null as well when the member is not a string, so a "type" holding the number 5 counts as
// absent.
const std::string* TextMember(const json::Value& m, std::string_view key) {
  const auto* v = Member(m, key);
  return v ? v->if_string() : nullptr;
}

// A time text in the local zone: the first of the given patterns that reads
// it, else the pattern derived from the text.
errors::Result<json::Time> ParseLocal(const std::string& text, std::initializer_list<std::string_view> first) {
  auto zone = timex::Zone::Local();
  for (auto p : first)
    if (auto t = timex::ConvertStringToTime(p, text, zone)) return *t;
  // Reached when no given pattern fits, or at once when the list is empty, as for "datetime".
  // Failures of the patterns tried before are dropped; the error reported is the one from this
  // last attempt.
  auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(text), text, zone);
  if (!t) return errors::Err(errors::Wrap400Err(t.error(), kCodeTimeParse));
  return *t;
}

// Custom values compare by their JSON text; objects never count as equal.
bool SameCustomValue(const json::Value& stored, const json::Value& v) {
  // A stored null equals nothing either, so a null held by another user does not block a value.
  if (stored.is_null() || stored.is_map_kind() || v.is_map_kind()) return false;
  // Numbers compare by value, so an integer and a float of equal value match whatever their JSON
  // texts look like.
  if (stored.is_number() && v.is_number()) return stored.get_number() == v.get_number();
  // A value that cannot be marshalled equals nothing. JSON text keeps the quotes of a string, so
  // the string "5" does not match the number 5.
  auto a = json::MarshalValue(stored), b = json::MarshalValue(v);
  return a && b && *a == *b;
}

}  // namespace

// Refuses a null store, so the methods can dereference store_ without a test.
errors::Result<std::shared_ptr<User>> User::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::User", "DB"));
  return std::shared_ptr<User>(new User(std::move(store)));
}

// ---- reads ----

errors::Result<void> User::CheckName(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                     const std::string& name) {
  if (text::IsBlank(name)) return errors::Err(errors::New400Response(kCodeNameBlank, ""));
  reldb::QueryOption q;
  // The user's own row is left out of the count, so saving a user under the name it already has is
  // no clash.
  q.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(id)}});
  q.Filter["name"] = json::Value(name);
  auto n = reldb::CountAs<entitys::User>(*store_, ctx, project, std::move(q));
  NB_TRY(n);
  if (*n > 0)
    return errors::Err(errors::New400ErrResponse(kCodeNameTaken, json::Value::Object({{"name", json::Value(name)}}),
                                                 kMsgNameTaken, name));
  return {};
}

// Empty options carry no filter, so the whole user table is counted.
errors::Result<std::int64_t> User::Count(const nb::logger::Context& ctx, std::string_view project) {
  return reldb::CountAs<entitys::User>(*store_, ctx, project, {});
}

// Fills in the ids of the linked departments and roles, then the linked rows. The ids follow the
// order of the link rows, while Department and Roles follow the order the store returns, so
// position i in one need not match position i in the other. A link whose target no longer exists
// leaves an id without a row.
errors::Result<void> User::complete(const nb::logger::Context& ctx, std::string_view project, entitys::User& u,
                                    const std::string& id) {
  auto depts = QueryUserDept(ctx, project, {id});
  if (!depts) return errors::Err(errors::Wrap400Err(depts.error(), kCodeReadUserDept));
  // Emptied first, so ids the record already carried do not mix with those from the link table.
  u.DepartmentIds.clear();
  for (const auto& l : *depts) u.DepartmentIds.push_back(l.DepartmentId);
  // Without links there is nothing to look up: the second query is skipped and Department stays as
  // the row read left it.
  if (!u.DepartmentIds.empty()) {
    auto found = Links<entitys::Dept>(*store_, ctx, project, In("id", u.DepartmentIds));
    NB_TRY(found);
    u.Department = std::move(*found);
  }
  auto roles = QueryUserRole(ctx, project, {id});
  if (!roles) return errors::Err(errors::Wrap400Err(roles.error(), kCodeReadUserRole));
  u.RolesIds.clear();
  for (const auto& l : *roles) u.RolesIds.push_back(l.RoleId);
  if (!u.RolesIds.empty()) {
    auto found = Links<entitys::Role>(*store_, ctx, project, In("id", u.RolesIds));
    NB_TRY(found);
    u.Roles = std::move(*found);
  }
  return {};
}

// The row plus its links, which costs up to four further reads. The password is not removed here,
// unlike in GetV2.
errors::Result<entitys::User> User::Get(const nb::logger::Context& ctx, std::string_view project,
                                        const std::string& id) {
  entitys::User u;
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(id), u));
  NB_TRY(complete(ctx, project, u, id));
  return u;
}

// The row without the link queries that Get makes, for callers that need only the user's own
// columns.
errors::Result<entitys::User> User::Row(const nb::logger::Context& ctx, std::string_view project,
                                        const std::string& id) {
  entitys::User u;
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(id), u));
  return u;
}

errors::Result<std::vector<entitys::User>> User::Rows(const nb::logger::Context& ctx, std::string_view project,
                                                      const std::vector<std::string>& ids) {
  // No sort is set, so the result need not follow the order of ids, and an id without a row is
  // simply absent. Callers have to match the users by ID and not by position.
  json::Array list(ids.begin(), ids.end());
  reldb::QueryOption q;
  q.Filter["id"] = json::Value::List(std::move(list));
  std::vector<entitys::User> users;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, std::move(q), users));
  return users;
}

// Separates a missing user from one without a type: no row gives nullopt, while a null column
// gives an empty text inside a Kind. AppUsers::KindOf folds both into the empty type.
errors::Result<std::optional<User::Kind>> User::KindOf(const nb::logger::Context& ctx, std::string_view project,
                                                        const std::string& id) {
  reldb::QueryOption q;
  q.Filter["id"] = json::Value(id);
  // The projection asks for just these two columns, which keeps a lookup made on many calls small.
  q.Project["type"] = json::Value(std::int64_t{1});
  q.Project["appCreator"] = json::Value(std::int64_t{1});
  q.Limit = 1;
  auto rows = Links<entitys::User>(*store_, ctx, project, std::move(q));
  NB_TRY(rows);
  if (rows->empty()) return std::nullopt;
  return Kind{rows->front().Type.value_or(""), rows->front().AppCreator.value_or("")};
}

errors::Result<entitys::User> User::GetByName(const nb::logger::Context& ctx, std::string_view project,
                                              const std::string& name) {
  reldb::QueryOption q;
  q.Filter["name"] = json::Value(name);
  auto rows = Links<entitys::User>(*store_, ctx, project, std::move(q));
  NB_TRY(rows);
  // A name nobody has is an error here, in contrast to KindOf, where a missing row is an ordinary
  // answer.
  if (rows->empty()) return errors::Err(errors::New400Response(kCodeNoUser, kMsgNoUser));
  entitys::User u = std::move(rows->front());
  // Copied so that complete does not receive a reference into the very record it changes.
  std::string id = u.ID;
  NB_TRY(complete(ctx, project, u, id));
  return u;
}

// Returns the links of all the given users in one list, each carrying its UserId, so one call can
// serve a whole page. Links into every department-type table are included; GetV2 and QueryV2 sort
// them by TableId afterwards.
errors::Result<std::vector<entitys::UserDept>> User::QueryUserDept(const nb::logger::Context& ctx,
                                                                   std::string_view project,
                                                                   const std::vector<std::string>& userIds) {
  return Links<entitys::UserDept>(*store_, ctx, project, In("userId", userIds));
}

errors::Result<std::vector<entitys::UserRole>> User::QueryUserRole(const nb::logger::Context& ctx,
                                                                   std::string_view project,
                                                                   const std::vector<std::string>& userIds) {
  return Links<entitys::UserRole>(*store_, ctx, project, In("userId", userIds));
}

// Goes the other way, from roles to users. A user linked to two of the given roles appears once
// for each link, so callers that want distinct users must remove the repeats.
errors::Result<std::vector<entitys::UserRole>> User::QueryRoleUser(const nb::logger::Context& ctx,
                                                                   std::string_view project,
                                                                   const std::vector<std::string>& roleIds) {
  return Links<entitys::UserRole>(*store_, ctx, project, In("roleId", roleIds));
}

errors::Result<std::vector<entitys::UserDept>> User::QueryDeptUser(const nb::logger::Context& ctx,
                                                                   std::string_view project,
                                                                   const std::string& tableId,
                                                                   const std::vector<std::string>& deptIds) {
  // Without a table id the condition on the table is dropped, and links into any table match as
  // long as the department id does.
  if (tableId.empty()) return QueryDeptUserOld(ctx, project, deptIds);
  auto q = In("departmentId", deptIds);
  q.Filter["tableId"] = json::Value(tableId);
  return Links<entitys::UserDept>(*store_, ctx, project, std::move(q));
}

errors::Result<std::vector<entitys::UserDept>> User::QueryDeptUserOld(const nb::logger::Context& ctx,
                                                                      std::string_view project,
                                                                      const std::vector<std::string>& deptIds) {
  return Links<entitys::UserDept>(*store_, ctx, project, In("departmentId", deptIds));
}

namespace {


// Splits "<prefix>" and "<prefix>.x" keys of the projection into the join's
// own projection (with "id" and "name"); true when the prefix was projected.
bool SplitJoin(json::Map& project, const std::string& prefix, json::Map& join, bool keepBare) {
  // Matching keys leave project and, cut to the part after the dot, enter join. Keys that do not
  // fall under the prefix are passed over untouched.
  bool found = false;
  for (auto it = project.begin(); it != project.end();) {
    const std::string& k = it->first;
    if (!UnderKey(k, prefix)) {
      ++it;
      continue;
    }
    found = true;
    const bool bare = k == prefix;
    // With the prefix "roles", the key "roles.title" adds "title" to the join. The bare key
    // "roles" is no longer than the prefix and adds nothing, so only id and name are read for it.
    if (k.size() > prefix.size() + 1) join[k.substr(prefix.size() + 1)] = it->second;
    // QueryV2 keeps the bare key for department-type tables, since their ids are also names of
    // user columns in UserStructType.
    if (bare && keepBare) {
      ++it;
      continue;
    }
    // k refers into the entry erased here and must not be used afterwards. The loop moves on
    // through the iterator that erase returns.
    it = project.erase(it);
  }
  // Joined rows are matched back by id, so id belongs in the join whatever was asked for. It also
  // means that a join map is empty exactly when the prefix was not projected, which the callers
  // use as their test.
  if (found) {
    join["id"] = json::kOne;
    join["name"] = json::kOne;
    // The dotted keys collapse into one bare key: {"roles.title": 1} leaves {"roles": 1} behind.
    // With keepBare, a dotted key on its own leaves nothing in project.
    if (!keepBare) project[prefix] = json::kOne;
  }
  return found;
}

// Stored JSON texts of a user map, decoded where they hold the expected shape.
void DecodeJSONTexts(json::Map& m) {
  // Objects and lists are named apart because each key accepts one shape only. A new JSON column
  // that clients should receive decoded has to be added to the list that fits it.
  static const char* const kObjects[] = {"extra",       "custom",          "settings",         "dashboard",
                                         "startTime",   "pageSetting",     "pwdExpireConfig", "tableSizeSetting",
                                         "tableFieldsSetting"};
  static const char* const kLists[] = {"mainmenu", "permission", "tableSetting", "tableDataSetting", "warningFilter"};
  auto decode = [&](const char* key, bool object) {
    auto it = m.find(key);
    if (it == m.end()) return;
    const auto* text = it->second.if_string();
    if (!text || text->empty()) return;
    auto v = json::Parse(*text);
    // Text that does not parse or has the other shape stays a string: "[1]" under "extra" is left
    // alone, as that key expects an object. Decoding therefore never fails a read.
    if (v && (object ? v->is_map_kind() : v->is_list_kind())) it->second = std::move(*v);
  };
  for (const char* k : kObjects) decode(k, true);
  for (const char* k : kLists) decode(k, false);
}

// Goes through json::ToValue, whose member names become the keys of the map. A record that does
// not turn into a map gives an empty map and no error.
template <class T>
errors::Result<json::Map> MapOf(const T& record) {
  auto v = json::ToValue(record);
  NB_TRY(v);
  if (!v->if_map()) return json::Map{};
  return std::move(*v->if_map());
}

// The rows of a result set as maps of the kept columns. Rows of work tables
// are read whole and narrowed here, so no requested name reaches the
// statement and a column the table lacks is simply absent.
std::vector<json::Map> RowsOf(reldb::ResultSet& rs, const std::set<std::string>& keep) {
  // Cell values are moved out, so rs must not be read again afterwards. Each row keeps its index
  // even when none of its columns is wanted, and is then an empty map.
  std::vector<json::Map> out(rs.size());
  for (std::size_t i = 0; i < rs.size(); ++i)
    for (std::size_t c = 0; c < rs.columns.size(); ++c)
      if (keep.count(rs.columns[c])) out[i][rs.columns[c]] = std::move(rs.at(i, c));
  return out;
}

}  // namespace

errors::Result<std::pair<std::int64_t, std::vector<entitys::User>>> User::Query(const nb::logger::Context& ctx,
                                                                                std::string_view project,
                                                                                reldb::QueryOption& query) {
  // The work runs in stages: the page of users, the links of that page, then the linked rows. A
  // page of 50 users with both joins thus takes five reads rather than several for each user. The
  // caller's query is changed on the way, as joined keys are collapsed and id and name are added.
  json::Map roleProject, deptProject;
  SplitJoin(query.Project, "roles", roleProject, false);
  SplitJoin(query.Project, "department", deptProject, false);
  // The links are matched to users by id, so it has to be read even if the caller did not ask for
  // it.
  query.Project["id"] = json::kOne;
  query.Project["name"] = json::kOne;
  std::vector<entitys::User> users;
  // The count reported by this read is handed back beside the page; it is not taken from the size
  // of users.
  auto n = reldb::FindManyAs(*store_, ctx, project, query, users);
  NB_TRY(n);
  std::vector<std::vector<std::string>> deptsOf(users.size()), rolesOf(users.size());
  std::vector<std::string> allDepts, allRoles;
  // the links of the whole page in one read per kind, each user's in the
  // order the store keeps them
  std::vector<std::string> ids;
  // Maps a user id to its positions in the page. Should an id occur at positions 0 and 3, it gets
  // the slots {0, 3} but enters ids once, because only an empty slot list marks it as new.
  std::map<std::string, std::vector<std::size_t>> at;
  for (std::size_t i = 0; i < users.size(); ++i) {
    auto& slots = at[users[i].ID];
    if (slots.empty()) ids.push_back(users[i].ID);
    slots.push_back(i);
  }
  // Puts one link at each position of its user and adds the target to the ids to look up. That
  // list may repeat an id, as two users of one department both add it. A link of a user who is not
  // on the page is ignored.
  auto spread = [&](const std::string& user, const std::string& linked, std::vector<std::vector<std::string>>& of,
                    std::vector<std::string>& all) {
    auto it = at.find(user);
    if (it == at.end()) return;
    for (auto i : it->second) of[i].push_back(linked);
    all.push_back(linked);
  };
  // Costs nothing when the department was not projected or the page is empty.
  if (!deptProject.empty() && !ids.empty()) {
    auto links = QueryUserDept(ctx, project, ids);
    if (!links) return errors::Err(errors::Wrap400Err(links.error(), kCodeReadUserDept));
    for (const auto& l : *links) spread(l.UserId, l.DepartmentId, deptsOf, allDepts);
  }
  if (!roleProject.empty() && !ids.empty()) {
    auto links = QueryUserRole(ctx, project, ids);
    if (!links) return errors::Err(errors::Wrap400Err(links.error(), kCodeReadUserRole));
    for (const auto& l : *links) spread(l.UserId, l.RoleId, rolesOf, allRoles);
  }
  std::map<std::string, entitys::Dept> depts;
  std::map<std::string, entitys::Role> roles;
  if (!allDepts.empty()) {
    auto q = In("id", allDepts);
    q.Project = deptProject;
    auto found = Links<entitys::Dept>(*store_, ctx, project, std::move(q));
    NB_TRY(found);
    // emplace only binds references here; the pair copies its key from d.ID before it moves the
    // record, so the key is still intact. Roles are handled the same way below.
    for (auto& d : *found) depts.emplace(d.ID, std::move(d));
  }
  if (!allRoles.empty()) {
    auto q = In("id", allRoles);
    q.Project = roleProject;
    auto found = Links<entitys::Role>(*store_, ctx, project, std::move(q));
    NB_TRY(found);
    for (auto& r : *found) roles.emplace(r.ID, std::move(r));
  }
  // Walks the links and not the found rows, so each user's list keeps the order of the links.
  // Records are copied because several users may share one, and a link whose target was not found
  // is left out.
  for (std::size_t i = 0; i < users.size(); ++i) {
    for (const auto& id : deptsOf[i])
      if (auto it = depts.find(id); it != depts.end()) users[i].Department.push_back(it->second);
    for (const auto& id : rolesOf[i])
      if (auto it = roles.find(id); it != roles.end()) users[i].Roles.push_back(it->second);
  }
  return std::pair{*n, std::move(users)};
}

// Builds one map from the user's own columns, an array of rows under the id of each linked
// department-type table, and the roles. JSON columns come back decoded, in contrast to Get, which
// returns the record itself.
errors::Result<json::Map> User::GetV2(const nb::logger::Context& ctx, std::string_view project,
                                      const std::string& id) {
  entitys::User u;
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(id), u));
  auto m = MapOf(u);
  NB_TRY(m);
  // The password must not leave with the map, so it is dropped right after the conversion, before
  // any further step can return.
  m->erase("password");
  auto deptTables = tables_->GetDeptTypeTable(ctx, project);
  NB_TRY(deptTables);
  auto links = QueryUserDept(ctx, project, {id});
  NB_TRY(links);
  for (const auto& t : *deptTables) {
    std::vector<std::string> ids;
    // One read brought the links into all tables; this picks those of table t. The search through
    // ids removes repeats while keeping the order of first appearance, so links to a, b, a give
    // {a, b}.
    for (const auto& l : *links)
      if (l.TableId == t.ID && std::find(ids.begin(), ids.end(), l.DepartmentId) == ids.end())
        ids.push_back(l.DepartmentId);
    // A table the user has no link into gets no array, whereas QueryV2 writes an empty one for
    // each projected table.
    if (ids.empty()) continue;
    reldb::ResultSet rs;
    // The id of a department-type table is also the name of the table that holds its rows.
    NB_TRY(store_->FindMany(ctx, project, t.ID, In("id", ids), rs, {}));
    json::Array rows;
    for (auto& row : RowsOf(rs, {"id", "tableSetting", "tableDataSetting", "users"})) {
      for (const char* k : {"users", "dataSetting"}) {
        auto it = row.find(k);
        const std::string* text = it == row.end() ? nullptr : it->second.if_string();
        if (!text || text->empty()) continue;
        // Text that is not a JSON list stays as stored, so a malformed cell does not fail the
        // whole read.
        if (auto v = json::Parse(*text); v && v->is_list_kind()) it->second = std::move(*v);
      }
      rows.push_back(json::Value(std::move(row)));
    }
    (*m)[t.ID] = json::Value(std::move(rows));
  }
  auto roleLinks = QueryUserRole(ctx, project, {id});
  if (!roleLinks) return errors::Err(errors::Wrap400Err(roleLinks.error(), kCodeReadUserRole));
  std::vector<std::string> roleIds;
  // The list of role ids is set even when it is empty and may name roles that no longer exist. The
  // "roles" array is set only when there is at least one link.
  for (const auto& l : *roleLinks) roleIds.push_back(l.RoleId);
  (*m)["rolesIds"] = json::Value::StringList(roleIds);
  if (!roleIds.empty()) {
    auto found = Links<entitys::Role>(*store_, ctx, project, In("id", roleIds));
    NB_TRY(found);
    json::Array roles;
    for (const auto& r : *found) {
      entitys::RoleSchema s;
      // Each role is brought into the form of RoleSchema before it becomes a map. One role that
      // cannot be converted ends the read with an error instead of being skipped.
      NB_TRY(s.FromEntity(&r));
      auto v = MapOf(s);
      NB_TRY(v);
      roles.push_back(json::Value(std::move(*v)));
    }
    (*m)["roles"] = json::Value(std::move(roles));
  }
  // Touches only members that are still text, so the arrays joined above pass through unchanged.
  DecodeJSONTexts(*m);
  return m;
}

// Works in the stages of Query but returns maps, and joins any projected department-type table
// under that table's id. The caller's query is changed here too.
errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> User::QueryV2(const nb::logger::Context& ctx,
                                                                              std::string_view project,
                                                                              reldb::QueryOption& query) {
  auto deptTables = tables_->GetDeptTypeTable(ctx, project);
  NB_TRY(deptTables);
  json::Map roleProject;
  SplitJoin(query.Project, "roles", roleProject, false);
  std::map<std::string, json::Map> tableProject;  // projected department-type tables
  for (const auto& t : *deptTables) {
    json::Map p;
    // Each table id serves as a prefix. For a table t1, the key "t1.title" gives
    // tableProject["t1"] the columns title, id and name. Tables that were not projected get no
    // entry and are not read.
    if (SplitJoin(query.Project, t.ID, p, true)) tableProject[t.ID] = std::move(p);
  }
  query.Project["id"] = json::kOne;
  query.Project["name"] = json::kOne;
  std::vector<entitys::User> users;
  auto n = reldb::FindManyAs(*store_, ctx, project, query, users);
  NB_TRY(n);
  std::vector<json::Map> maps;
  for (const auto& u : users) {
    auto m = MapOf(u);
    NB_TRY(m);
    m->erase("password");
    maps.push_back(std::move(*m));
  }
  // rowsOf and rolesOf run parallel to maps: index i means the same user in all three. Nothing may
  // be removed from maps or reordered before the joins are written.
  std::vector<std::map<std::string, std::vector<std::string>>> rowsOf(maps.size());
  std::vector<std::vector<std::string>> rolesOf(maps.size());
  std::map<std::string, std::vector<std::string>> idsOfTable;
  IDSet allRoles;
  // the links of the whole page in one read per kind
  std::vector<std::string> ids;
  std::map<std::string, std::vector<std::size_t>> at;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    // The count comes first because operator[] would add a missing id to the map. A row without a
    // text id cannot be matched to links; it stays in the page, but the join loop at the end skips
    // it by the same test.
    const auto* id = maps[i].count("id") ? maps[i]["id"].if_string() : nullptr;
    if (!id) continue;
    auto& slots = at[*id];
    if (slots.empty()) ids.push_back(*id);
    slots.push_back(i);
    // Indexing alone creates the entry, so each projected table is present for this user even if
    // no link follows.
    for (const auto& [table, p] : tableProject) rowsOf[i][table];
  }
  if (!tableProject.empty() && !ids.empty()) {
    auto links = QueryUserDept(ctx, project, ids);
    NB_TRY(links);
    for (const auto& l : *links) {
      // The read above returns links into every table, so those into tables that were not
      // projected are dropped here.
      if (!tableProject.count(l.TableId)) continue;
      auto it = at.find(l.UserId);
      if (it == at.end()) continue;
      for (auto i : it->second) {
        auto& mine = rowsOf[i][l.TableId];
        // Two links from one user to the same row list it once, at its first position.
        if (std::find(mine.begin(), mine.end(), l.DepartmentId) == mine.end()) mine.push_back(l.DepartmentId);
      }
    }
    // Gathers the row ids for each table over the whole page. A row shared by two users is listed
    // twice, which does no harm to a membership filter.
    for (std::size_t i = 0; i < maps.size(); ++i)
      for (const auto& [table, mine] : rowsOf[i]) {
        auto& all = idsOfTable[table];
        all.insert(all.end(), mine.begin(), mine.end());
      }
  }
  if (!roleProject.empty() && !ids.empty()) {
    auto links = QueryUserRole(ctx, project, ids);
    if (!links) return errors::Err(errors::Wrap400Err(links.error(), kCodeReadUserRole));
    for (const auto& l : *links) {
      auto it = at.find(l.UserId);
      if (it == at.end()) continue;
      for (auto i : it->second) rolesOf[i].push_back(l.RoleId);
      // The ids are collected across all users, so a role shared by many of them is read with the
      // others in one query.
      allRoles.Add(std::string_view(l.RoleId));
    }
  }
  std::map<std::string, std::map<std::string, json::Map>> rowsByTable;
  for (const auto& [table, p] : tableProject) {
    auto& index = rowsByTable[table];
    // This name hides the user ids of the page; here it holds the ids of the rows wanted from one
    // department-type table.
    const auto& ids = idsOfTable[table];
    if (ids.empty()) continue;
    // The index below is keyed by id, so the column is kept whatever the projection says. The
    // projection only narrows the columns after the read, as described at RowsOf.
    std::set<std::string> keep{"id"};
    for (const auto& [k, v] : p) {
      (void)v;
      keep.insert(k);
    }
    reldb::ResultSet rs;
    NB_TRY(store_->FindMany(ctx, project, table, In("id", ids), rs, {}));
    for (auto& row : RowsOf(rs, keep)) {
      const auto* rid = row.count("id") ? row["id"].if_string() : nullptr;
      // rid points into row, so row is passed as an lvalue and copied, which leaves the key intact
      // while the entry is built.
      if (rid) index.emplace(*rid, row);
    }
  }
  // The lambda receives a ready query and answers with the roles keyed by id, already converted to
  // maps in the form of RoleSchema. A role that cannot be converted ends the whole page read with
  // its error.
  NB_ASSIGN_OR_RETURN(
      auto roles, ReadOnce<ObjectsByID>(allRoles, roleProject, [&](reldb::QueryOption q) -> errors::Result<ObjectsByID> {
        NB_ASSIGN_OR_RETURN(auto found, Links<entitys::Role>(*store_, ctx, project, std::move(q)));
        ObjectsByID byID;
        for (const auto& r : found) {
          entitys::RoleSchema s;
          NB_TRY(s.FromEntity(&r));
          NB_ASSIGN_OR_RETURN(auto v, MapOf(s));
          byID.emplace(r.ID, json::Value(std::move(v)));
        }
        return byID;
      }));
  for (std::size_t i = 0; i < maps.size(); ++i) {
    if (!maps[i].count("id") || !maps[i]["id"].if_string()) continue;
    // Each projected table gets an array for each of these users, empty when nothing is linked, so
    // a reader can count on the key. Ids whose row was not found are left out. Rows are copied, as
    // several users may share one.
    for (const auto& [table, p] : tableProject) {
      (void)p;
      json::Array list;
      for (const auto& rid : rowsOf[i][table])
        if (auto it = rowsByTable[table].find(rid); it != rowsByTable[table].end())
          list.push_back(json::Value(it->second));
      maps[i][table] = json::Value(std::move(list));
    }
    // The "roles" array follows the order of the role links and appears only if roles were
    // projected.
    if (!roleProject.empty()) {
      json::Array list;
      for (const auto& rid : rolesOf[i])
        if (auto it = roles.find(rid); it != roles.end()) list.push_back(it->second);
      maps[i]["roles"] = json::Value(std::move(list));
    }
  }
  for (auto& m : maps) DecodeJSONTexts(m);
  return std::pair{*n, std::move(maps)};
}

// ---- writes ----

errors::Result<void> User::CreateWrap(const nb::logger::Context& ctx, std::string_view project,
                                      const entitys::User* row, const std::vector<entitys::UserRole>& roles,
                                      const std::vector<entitys::UserDept>& depts) {
  // Checked before the transaction opens, so a missing record costs no work on the store.
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunTransaction(*store_, project, UserTables(),
                        [&](reldb::Tx& tx) { return CreateWrapTx(tx, ctx, project, *row, roles, depts); });
}

// Inserts the user first and its links after it, in the transaction of the caller. No user id is
// assigned or copied into the links here: row, roles and depts must already agree on it.
errors::Result<void> User::CreateWrapTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                        const entitys::User& row, const std::vector<entitys::UserRole>& roles,
                                        const std::vector<entitys::UserDept>& depts) {
  // InsertAs works on a vector it may change, so the constant arguments are copied. What it fills
  // in stays in the copies and does not reach the caller, unlike in CreateByTx.
  std::vector<entitys::User> users{row};
  NB_TRY(reldb::InsertAs(tx, ctx, project, users));
  if (!roles.empty()) {
    auto copy = roles;
    NB_TRY(reldb::InsertAs(tx, ctx, project, copy));
  }
  if (!depts.empty()) {
    auto copy = depts;
    NB_TRY(reldb::InsertAs(tx, ctx, project, copy));
  }
  return {};
}

errors::Result<void> User::UpdateWrap(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                      const entitys::User* row, const UpdateLinks& links) {
  // As in CreateWrap, a missing record is refused before any transaction is opened.
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunTransaction(*store_, project, UserTables(),
                        [&](reldb::Tx& tx) { return UpdateWrapTx(tx, ctx, project, id, *row, links); });
}

errors::Result<void> User::UpdateWrapTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                        const std::string& id, const entitys::User& row, const UpdateLinks& links) {
  // Key columns are never written by a partial update, so a row without
  // set columns writes nothing.
  NB_TRY(reldb::UpdateByIDAs(tx, ctx, project, json::Value(id), row, reldb::Columns::NonEmptyAnd(links.Set)));
  // Unset Roles leave the role links alone, while an empty list removes them all. A filled list
  // becomes the complete new set, not an addition to the old one.
  if (links.Roles) {
    reldb::QueryOption mine;
    mine.Filter["userId"] = json::Value(id);
    NB_TRY(reldb::DeleteManyAs<entitys::UserRole>(tx, ctx, project, std::move(mine)));
    std::vector<entitys::UserRole> roles;
    for (const auto& role : *links.Roles) {
      // The old links are already deleted at this point, so they survive the error only if the
      // caller's transaction is rolled back. Code that calls the Tx method directly must pass the
      // error on.
      if (role.ID.empty()) return errors::Err(errors::New400Response(kCodeRoleIDEmpty, kMsgRoleIDEmpty));
      entitys::UserRole l;
      l.UserId = id;
      l.RoleId = role.ID;
      roles.push_back(std::move(l));
    }
    if (!roles.empty())
      NB_TRY(reldb::InsertAs(tx, ctx, project, roles));
  }
  // DeptChanged decides, not the contents of Depts, so the flag with an empty list removes all
  // department links. The links are inserted as given: their UserId must already be id, whereas
  // the role links above get it filled in.
  if (links.DeptChanged) {
    reldb::QueryOption mine;
    mine.Filter["userId"] = json::Value(id);
    NB_TRY(reldb::DeleteManyAs<entitys::UserDept>(tx, ctx, project, std::move(mine)));
    if (!links.Depts.empty()) {
      auto copy = links.Depts;
      NB_TRY(reldb::InsertAs(tx, ctx, project, copy));
    }
  }
  if (!links.Clear.empty()) {
    // Only members that are columns of the table are cleared.
    std::vector<std::string> names;
    // Null goes through its own statement with a map of null values, since the partial update
    // above takes its values from the record.
    json::Map nulls;
    for (const auto& [k, v] : links.Clear) {
      (void)v;
      // Each key is compared with the table's layout, and the primary column is passed over. If
      // Clear names the id and one ordinary column, only the latter becomes null; unknown keys are
      // dropped without an error.
      for (const auto& c : reldb::LayoutOf<entitys::User>())
        if (c.name == k && !c.primary) {
          names.push_back(k);
          nulls[k] = json::Value();
        }
    }
    // If no key was a clearable column, no statement is sent.
    if (!names.empty())
      if (auto r = tx.UpdateByID(ctx, project, entitys::User::TableName(), json::Value(id), nulls,
                                 reldb::LayoutOf<entitys::User>(), reldb::Columns::Only(names));
          !r)
        return errors::Err(errors::Wrap400Err(r.error(), kCodeSetColumns));
  }
  return {};
}

// Turns a null in the disabled column into false, so that the rows afterwards hold a definite
// value. Running it again finds nothing left and writes nothing.
errors::Result<void> User::RepairDisabled(const nb::logger::Context& ctx, std::string_view project) {
  reldb::QueryOption q;
  q.Filter["disabled"] = json::Value();
  // The filter is passed as a copy here because the update below needs it once more, and only
  // there is it moved.
  auto n = reldb::CountAs<entitys::User>(*store_, ctx, project, q);
  NB_TRY(n);
  // Counting first spares a table with nothing to repair the write.
  if (*n == 0) return {};
  entitys::User row;
  row.Disabled = false;
  // Limited to the one column, so the other, blank fields of row do not reach the matched users.
  auto w = reldb::UpdateManyAs(*store_, ctx, project, std::move(q), row, reldb::Columns::Only({"disabled"}));
  NB_TRY(w);
  return {};
}

// Ignores whatever else row holds beyond the listed columns. It is a single statement on the user
// table, so it opens no transaction and leaves the links alone.
errors::Result<void> User::UpdateColumns(const nb::logger::Context& ctx, std::string_view project,
                                         const std::string& id, const entitys::User& row,
                                         std::vector<std::string> columns) {
  auto n = reldb::UpdateByIDAs(*store_, ctx, project, json::Value(id), row, reldb::Columns::Only(std::move(columns)));
  NB_TRY(n);
  return {};
}

errors::Result<void> User::ReplaceWrapTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                         const std::string& id, const entitys::User& row,
                                         const std::vector<entitys::RoleSchema>* roles,
                                         const std::vector<entitys::UserDept>* depts) {
  // The whole record is turned into a row and written with the full layout, in contrast to
  // UpdateWrapTx, which writes a selection. The caller must therefore pass a complete user, not
  // just the changed fields.
  reldb::Row item = row.ToValueRow();
  NB_TRY(tx.ReplaceByID(ctx, project, entitys::User::TableName(), json::Value(id), item,
                        reldb::LayoutOf<entitys::User>()));
  reldb::QueryOption mine;
  // One filter serves both deletes below, so it is passed by copy and not moved.
  mine.Filter["userId"] = json::Value(id);
  // A null pointer keeps the existing links, and an empty vector removes them. So roles can be
  // replaced while depts stay as they are, and the other way round.
  if (roles) {
    NB_TRY(reldb::DeleteManyAs<entitys::UserRole>(tx, ctx, project, mine));
    std::vector<entitys::UserRole> links;
    for (const auto& role : *roles) {
      // As in UpdateWrapTx, the old role links are gone when this error returns, and only a
      // rollback brings them back.
      if (role.ID.empty()) return errors::Err(errors::New400Response(kCodeRoleIDEmpty, kMsgRoleIDEmpty));
      entitys::UserRole l;
      l.UserId = id;
      l.RoleId = role.ID;
      links.push_back(std::move(l));
    }
    if (!links.empty())
      NB_TRY(reldb::InsertAs(tx, ctx, project, links));
  }
  // The department links are written exactly as passed, so their UserId has to be set by the
  // caller.
  if (depts) {
    NB_TRY(reldb::DeleteManyAs<entitys::UserDept>(tx, ctx, project, mine));
    if (!depts->empty()) {
      auto copy = *depts;
      NB_TRY(reldb::InsertAs(tx, ctx, project, copy));
    }
  }
  return {};
}

errors::Result<void> User::DeleteWrapTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                        const std::string& id) {
  // The user row, both kinds of links and the log side's rows for the user go through the same tx,
  // so they disappear together or not at all once the caller commits or rolls back.
  NB_TRY(tx.DeleteByID(ctx, project, entitys::User::TableName(), json::Value(id)));
  reldb::QueryOption mine;
  mine.Filter["userId"] = json::Value(id);
  NB_TRY(reldb::DeleteManyAs<entitys::UserRole>(tx, ctx, project, mine));
  NB_TRY(reldb::DeleteManyAs<entitys::UserDept>(tx, ctx, project, mine));
  return Log::ForgetRowsOfUserTx(tx, ctx, project, id);
}

errors::Result<void> User::Create(const nb::logger::Context& ctx, std::string_view project, entitys::User* row) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  // The id is put on the caller's record before the transaction starts, so it stays there even if
  // the insert fails.
  if (row->ID.empty()) row->ID = json::ObjectID::New().Hex();
  return store_->Transaction(project, {}, [&](reldb::Tx& tx) { return CreateByTx(tx, ctx, project, row); });
}

errors::Result<void> User::CreateByTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                      entitys::User* row) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  // Repeated here because CreateProject calls this method directly with its own transaction. An id
  // the caller has set is kept.
  if (row->ID.empty()) row->ID = json::ObjectID::New().Hex();
  // The insert works on a copy that is moved back only on success. The caller then sees whatever
  // InsertAs filled in, while after a failure its record has changed in the id at most.
  std::vector<entitys::User> users{*row};
  NB_TRY(reldb::InsertAs(tx, ctx, project, users));
  *row = std::move(users.front());
  return {};
}

// Rewrites doc in place, one department-type table after the other. The first failure ends the
// loop, and members handled before it stay rewritten, so doc should not be used further after an
// error.
errors::Result<void> User::AddFormatedList(json::Value& doc, const std::vector<entitys::TableSchema>& deptTables) {
  for (const auto& t : deptTables)
    if (auto r = formatx::FormatObjectToIDListMap(doc, t.ID, "id"); !r) return r;
  return {};
}

// Changes the "users" list of several rows in one department table. All rows are read, checked and
// edited in memory first, and only then does a transaction write the changed ones, so a malformed
// list in any row ends the call before anything is written. The edit callback returns whether it
// changed the list.
errors::Result<void> User::editDeptRowUsers(const nb::logger::Context& ctx, std::string_view project,
                                            const std::string& tableId, const std::vector<std::string>& rowIds,
                                            const std::function<bool(json::Array&)>& edit) {
  reldb::ResultSet rs;
  NB_TRY(store_->FindMany(ctx, project, tableId, In("id", rowIds), rs, {}));
  std::vector<std::pair<std::string, std::string>> writes;  // row id, new "users" text
  for (auto& row : RowsOf(rs, {"id", "users"})) {
    const auto* id = row.count("id") ? row["id"].if_string() : nullptr;
    if (!id) continue;
    const std::string* users = row.count("users") ? row["users"].if_text() : nullptr;
    json::Array list;
    // A missing or empty cell counts as an empty list, so the first user can be added to a row
    // that never had any.
    if (users && !users->empty()) {
      json::Value decoded;
      if (auto r = json::Unmarshal(*users, decoded); !r)
        return errors::Err(errors::Wrap400Err(r.error(), kCodeTransaction));
      auto* items = decoded.if_list();
      if (!items) return errors::Err(errors::Wrap400Err(errors::New("users不是数组"), kCodeTransaction));
      // The callbacks dereference if_string() without a test, so every element has to be proved a
      // string before edit runs.
      for (const auto& e : *items)
        if (!e.is_string()) return errors::Err(errors::Wrap400Err(errors::New("users不是文本数组"), kCodeTransaction));
      list = std::move(*items);
    }
    // Unchanged rows are left out of writes, and if none is left the method returns without
    // opening a transaction.
    if (!edit(list)) continue;
    auto text = json::MarshalValue(json::Value(std::move(list)));
    if (!text) return errors::Err(errors::Wrap400Err(text.error(), kCodeTransaction));
    writes.emplace_back(*id, *text);
  }
  if (writes.empty()) return {};
  return RunTransaction(*store_, project, {}, [&](reldb::Tx& tx) -> errors::Result<void> {
    for (const auto& [id, users] : writes) {
      // Only the "users" column is named, so the other columns of the row keep their values.
      reldb::Row item{{"users", json::Value(users)}};
      NB_TRY(tx.UpdateByID(ctx, project, tableId, json::Value(id), item, {}, reldb::Columns::Only({"users"})));
    }
    return {};
  });
}

errors::Result<void> User::AddUserToDeptRows(const nb::logger::Context& ctx, std::string_view project,
                                             const std::string& tableId, const std::vector<std::string>& rowIds,
                                             const std::string& userId) {
  return editDeptRowUsers(ctx, project, tableId, rowIds, [&](json::Array& list) {
    // Adding is repeatable: a list [a] plus a stays [a], and the row is reported as unchanged.
    for (const auto& e : list)
      if (*e.if_string() == userId) return false;
    list.push_back(json::Value(userId));
    return true;
  });
}

errors::Result<void> User::RemoveUserFromDeptRows(const nb::logger::Context& ctx, std::string_view project,
                                                  const std::string& tableId, const std::vector<std::string>& rowIds,
                                                  const std::string& userId) {
  return editDeptRowUsers(ctx, project, tableId, rowIds, [&](json::Array& list) {
    const std::size_t before = list.size();
    // Removes each occurrence, so [a, b, a] without a gives [b]. The comparison of sizes then
    // tells whether the row needs a write.
    std::erase_if(list, [&](const json::Value& e) { return *e.if_string() == userId; });
    return list.size() != before;
  });
}

// ---- custom properties ----

std::map<std::string, CustomProp> User::GetCustomUserProp(const json::Value& userExpand) {
  // Turns the "properties" of the user schema into flat CustomProp records. A schema of another
  // shape gives an empty map, and a definition without a text "type" is skipped, so this method
  // reports no errors.
  std::map<std::string, CustomProp> out;
  const auto* props = Member(userExpand, "properties");
  if (!props || !props->is_map_kind() || !props->if_map()) return out;
  // Maps each accepted relateTo name to the values for RelateTo and RelateName. "Warning" is the
  // one entry that is shown by "desc" and not by "name".
  static const std::map<std::string, std::pair<std::string, std::string>> kBuiltIn{
      {"Node", {"node", "name"}}, {"Model", {"model", "name"}}, {"User", {"user", "name"}},
      {"Department", {"dept", "name"}}, {"Role", {"role", "name"}}, {"Warning", {"warning", "desc"}}};
  for (const auto& [name, def] : *props->if_map()) {
    const auto* type = TextMember(def, "type");
    if (!type) continue;
    CustomProp p;
    p.Name = name;
    p.Type = *type;
    if (const auto* need = Member(def, "need"); need && need->if_bool()) p.Required = *need->if_bool();
    const auto* fieldType = TextMember(def, "fieldType");
    if (fieldType) p.FieldType = *fieldType;
    // This test comes before those on the type, so a select collects its choices whatever its type
    // is, and the relation and format branches are then not reached for it.
    if (fieldType && *fieldType == "select") {
      for (auto [key, into] : {std::pair{"enum1", &p.Enum1}, std::pair{"enum_title1", &p.EnumTitle1}})
        if (const auto* l = Member(def, key); l && l->if_list())
          for (const auto& e : *l->if_list())
            if (auto s = formatx::InterfaceTypeToString(e); !s.empty()) into->push_back(s);
    } else if (p.Type == "array" || p.Type == "object") {
      // "Node" gives RelateTo "node", RelateName "name" and FieldType "node". A name outside the
      // table still sets FieldType in lower case but leaves RelateTo and RelateName untouched.
      if (const auto* rt = TextMember(def, "relateTo")) {
        if (auto it = kBuiltIn.find(*rt); it != kBuiltIn.end()) {
          p.RelateTo = it->second.first;
          p.RelateName = it->second.second;
        }
        p.FieldType = *rt;
        // std::tolower is undefined for negative values other than EOF, so the characters pass
        // through unsigned char.
        std::transform(p.FieldType.begin(), p.FieldType.end(), p.FieldType.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      } else if (const auto* rel = Member(def, "relate"); rel && rel->is_map_kind()) {
        const auto* fields = Member(*rel, "fields");
        const json::Array* list = fields ? fields->if_list() : nullptr;
        if (const auto* rid = TextMember(*rel, "id")) {
          p.RelateTo = p.FieldType = *rid;
          if (list)
            for (const auto& f : *list)
              if (const auto* k = TextMember(f, "key")) p.RelateField = *k;
        }
        if (const auto* rn = TextMember(*rel, "relateName")) {
          // An explicit relateName wins. Without one, the first field that has a key supplies the
          // name.
          p.RelateName = *rn;
        } else if (list) {
          for (const auto& f : *list)
            if (const auto* k = TextMember(f, "key")) {
              p.RelateName = *k;
              break;
            }
        }
      } else if (fieldType) {
        // Reached when an array or object names no relation at all; its field type is then
        // recorded as SpecialObj too.
        p.SpecialObj = *fieldType;
      }
    } else if (p.Type == "number") {
      if (const auto* d = TextMember(def, "dbType")) p.DbType = *d;
    } else if (p.Type == "string") {
      if (const auto* f = TextMember(def, "format")) {
        p.Format = *f;
        if (*f == "custom")
          if (const auto* l = TextMember(def, "layout")) p.Layout = *l;
      }
    }
    if (const auto* u = Member(def, "unique"); u && u->if_bool()) p.Unique = *u->if_bool();
    const auto* key = TextMember(def, "key");
    // The definition's own "key" takes precedence over the name in the schema, which stays
    // available in p.Name. Two definitions with the same key share one entry, and the one visited
    // later replaces the other.
    out[key ? *key : name] = std::move(p);
  }
  return out;
}

// Checks the values in custom against the schema and converts them in place. The first failure
// returns at once, and values handled before it stay converted. If either side is not a map there
// is nothing to check, which counts as success.
errors::Result<void> User::CheckUserCustomProperty(const nb::logger::Context& ctx, std::string_view project,
                                                   const json::Value& userExpand, json::Value& custom,
                                                   const std::string& userId) {
  const auto* props = Member(userExpand, "properties");
  if (!props || !props->if_map() || !custom.is_map_kind()) return {};
  for (const auto& [key, def] : *props->if_map()) {
    json::Value* v = custom.find(key);
    // A missing or null value is passed over entirely, including the uniqueness check further
    // down, and is no error even where the definition says "need".
    if (!v || v->is_null() || !def.is_map_kind()) continue;
    const auto* type = TextMember(def, "type");
    if (type && (*type == "array" || *type == "object")) {
      const auto* rt = TextMember(def, "relateTo");
      // A relation may be declared by a relateTo name or by a relate member; either one has the
      // value brought into its id-list form.
      if (rt || def.contains("relate"))
        if (auto r = formatx::FormatObjectToIDListMap(custom, key, "id"); !r)
          return errors::Err(errors::Wrap400ErrResponse(
              r.error(), kCodeCustomRelate, json::Value(json::Map{{"relateTo", json::Value(rt ? *rt : "")}}), ""));
    } else if (type && *type == "number") {
      const auto* db = TextMember(def, "dbType");
      json::Value data(json::Map{{"key", json::Value(key)}});
      // Any dbType but "Double" asks for a whole number. Without a dbType the value is handled as
      // a floating-point number.
      if (db && *db != "Double") {
        // Numbers may arrive as text. "12" is parsed, stored back as 12 and then read by the same
        // check as a value that was a number from the start; "abc" is refused with the property's
        // key.
        if (const auto* s = v->if_string()) {
          auto n = service::util::numberx::ParseInt(*s);
          if (!n)
            return errors::Err(errors::Wrap400ErrResponse(errors::Errorf("[%s]的值[%s]不是整数", key, *s),
                                                          kCodeCustomInt, data, ""));
          *v = json::Value(*n);
        }
        auto n = service::util::numberx::GetIntNumberFromMap(custom, key);
        if (!n) return errors::Err(errors::Wrap400ErrResponse(n.error(), kCodeCustomInt, data, ""));
        *custom.find(key) = json::Value(*n);
      } else {
        if (const auto* s = v->if_string()) {
          auto d = service::util::numberx::ParseFloat(*s);
          // Infinity and NaN are turned away even if the parser accepts them, because JSON has no
          // way to write them.
          if (!d || !std::isfinite(*d))
            return errors::Err(errors::Wrap400ErrResponse(errors::Errorf("[%s]的值[%s]不是数字", key, *s),
                                                          kCodeCustomFloat, data, ""));
          *v = json::Value(*d);
        }
        auto d = service::util::numberx::GetFloat64NumberFromMap(custom, key);
        if (!d) return errors::Err(errors::Wrap400ErrResponse(d.error(), kCodeCustomFloat, data, ""));
        *custom.find(key) = json::Value(*d);
      }
    } else if (type && *type == "string") {
      v = custom.find(key);
      const auto* format = TextMember(def, "format");
      if (format && v->is_string()) {
        std::string text = *v->if_string();
        // Only a starting value: each branch that keeps parse true assigns t, and the one that
        // does not sets parse to false, so this empty error is not returned.
        errors::Result<json::Time> t = errors::Err(errors::New(""));
        bool parse = true;
        if (*format == "date") {
          t = ParseLocal(text, {"{YYYY}-{MM}-{DD}"});
        } else if (*format == "time") {
          t = ParseLocal(text, {"{HH}:{mm}:{ss}"});
        } else if (*format == "datetime") {
          t = ParseLocal(text, {});
        } else if (*format == "custom" && TextMember(def, "layout")) {
          // Only the declared layout counts here. Unlike with the other formats, no pattern is
          // derived from the text when it does not fit.
          t = timex::ConvertStringToTime(*TextMember(def, "layout"), text, timex::Zone::Local());
          if (!t) t = errors::Err(errors::Wrap400Err(t.error(), kCodeTimeParse));
        } else {
          // With any other format, or a custom one without a layout, the text is left as it is.
          parse = false;
        }
        if (parse) {
          NB_TRY(t);
          *v = json::Value(*t);
        }
      }
      // For this config a number becomes the text of its whole part: 3.7 gives "3" and -3.7 gives
      // "-3", as trunc cuts towards zero. Values that cannot be read as a number stay unchanged.
      if (const auto* config = TextMember(def, "config"); config && *config == "选择器" && !v->is_string())
        if (auto n = service::util::numberx::GetFloatNumber(*v))
          *v = json::Value(formatx::InterfaceTypeToString(json::Value(static_cast<std::int64_t>(std::trunc(*n)))));
    }
    // Comes after the conversions, so other users' stored values are compared with the converted
    // value and not with the raw input.
    if (const auto* u = Member(def, "unique"); u && u->if_bool() && *u->if_bool()) {
      const json::Value* title = Member(def, "title");
      if (auto r = checkUniqueField(ctx, project, userId, key, *custom.find(key), title ? *title : json::Value());
          !r)
        return r;
    }
  }
  return {};
}

// Custom values sit together in one JSON text, so there is no column to filter on. The method
// reads that text for every other user and compares in memory, which means the cost of each unique
// property grows with the number of users.
errors::Result<void> User::checkUniqueField(const nb::logger::Context& ctx, std::string_view project,
                                            const std::string& userId, const std::string& key,
                                            const json::Value& value, const json::Value& title) {
  reldb::QueryOption q;
  // Leaves out the user being saved, so keeping one's own value is no clash.
  q.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(userId)}});
  q.Project = json::Map{{"id", json::Value(std::int64_t{1})}, {"custom", json::Value(std::int64_t{1})}};
  auto users = Links<entitys::User>(*store_, ctx, project, std::move(q));
  NB_TRY(users);
  // A time is stored as its RFC 3339 text.
  json::Value wanted = value.if_time() ? json::Value(value.if_time()->RFC3339()) : value;
  for (const auto& u : *users) {
    if (!u.Custom || u.Custom->empty()) continue;
    json::Value custom;
    // A stored text that does not parse to a map holds nothing to compare, so it is skipped and
    // does not fail the save.
    if (!json::Unmarshal(*u.Custom, custom) || !custom.is_map_kind()) continue;
    const auto* held = custom.find(key);
    if (held && SameCustomValue(*held, wanted)) {
      // A property without a title appears in the message as "<nil>".
      auto show = [](const json::Value& v) {
        return v.is_null() ? std::string("<nil>") : formatx::InterfaceTypeToString(v);
      };
      return errors::Err(errors::New400ErrResponse(kCodeUniqueTaken,
                                                   json::Value(json::Map{{"title", title}}), kMsgUniqueTaken,
                                                   show(title), show(wanted)));
    }
  }
  return {};
}

// ---- row layout with department-type columns ----

namespace {

// Keys whose texts GetUserStructData rewrites before filling the row. Each is also an OptTime
// column in UserStructType, so a new time column that arrives as local text belongs in both
// places. createTime is an OptTime column too but is not converted there.
constexpr const char* kTimeKeys[] = {"timeoutTimeUse",        "noOpTimeouttime",          "noOpTimeouttimeAdmin",
                                     "pwdTimeouttime",        "errorLoginTimeouttime",    "errorLoginTimeouttimeAdmin"};

// The kind of a column that follows the document's value (fallback without one).
reldb::ValueKind KindOf(const json::Map* doc, const char* key, reldb::ValueKind fallback) {
  if (!doc) return fallback;
  auto it = doc->find(key);
  if (it == doc->end() || it->second.is_null()) return fallback;
  const auto& v = it->second;
  if (v.is_string()) return reldb::ValueKind::Text;
  // 60 gives an integer column and 60.5 a floating-point one. Lists, maps and anything else not
  // tested here take the fallback.
  if (v.is_integer()) return reldb::ValueKind::Int;
  if (v.is_float()) return reldb::ValueKind::Float;
  if (v.is_bool()) return reldb::ValueKind::Bool;
  return fallback;
}

// The default also covers JSON values, so those columns are declared as character data like plain
// text.
entitys::SqlType SqlOf(reldb::ValueKind k) {
  switch (k) {
    case reldb::ValueKind::Int: return entitys::SqlType::Integer;
    case reldb::ValueKind::Float: return entitys::SqlType::Number;
    case reldb::ValueKind::Bool: return entitys::SqlType::Boolean;
    case reldb::ValueKind::OptTime:
    case reldb::ValueKind::Time: return entitys::SqlType::Time;
    default: return entitys::SqlType::Varchar;
  }
}

// The layout: the department-type tables (those doc names, when given),
// then the fixed columns.
errors::Result<reldb::RowTypePtr> UserStructType(const std::vector<entitys::TableSchema>& deptTables,
                                                 const json::Map* doc) {
  auto type = std::make_shared<reldb::RowType>();
  // col is taken by value, so naming and typing it here leaves the caller's description alone. The
  // key serves as both column name and JSON name, while InternalName gives the name inside the row
  // type.
  auto add = [&](const std::string& key, reldb::ValueKind kind, entitys::Column col) {
    col.name = col.json_key = key;
    col.type = SqlOf(kind);
    return type->Add(reldb::InternalName(key), kind, std::move(col));
  };
  for (const auto& t : deptTables) {
    // With a document, only the tables it names get a column, so a row built from it does not
    // touch the others. ChangeUserStruct passes null to get a column for each of them.
    if (doc && !doc->count(t.ID)) continue;
    NB_TRY(add(t.ID, reldb::ValueKind::Text, entitys::Column{}.Comment(t.Title)));
  }
  using K = reldb::ValueKind;
  struct Fixed {
    const char* key;
    K kind;
    entitys::Column col;
  };
  auto C = [](const char* comment) { return entitys::Column{}.Comment(comment); };
  // A document with a numeric id gives the id column a numeric kind; with no document, or no id in
  // it, the column is text.
  auto idKind = KindOf(doc, "id", K::Text);
  entitys::Column id = entitys::Column{}.Primary().Comment("唯一标识");
  // An ObjectID written in hex, as Create generates it, has 24 characters. The size makes sense
  // for text only, so other kinds go without.
  if (idKind == K::Text) id.Size(24);
  // The kinds of expireUse and expires follow the document: 3600 makes an integer column and
  // "3600" a text one. Without a document both are integers. The remaining kinds, apart from that
  // of id, are fixed.
  const Fixed fixed[] = {
      {"id", idKind, id},
      {"password", K::Text, entitys::Column{}.NotNull().Comment("用户密码")},
      {"name", K::Text, entitys::Column{}.NotNull().Unique().Comment("用户名称")},
      {"dataSetting", K::JsonValue, C("工作表记录配置")},
      {"email", K::Text, C("用户邮箱")},
      {"type", K::Text, C("类型")},
      {"openid", K::Text, C("用户openid")},
      {"openName", K::Text, C("用户微信名称")},
      {"nickName", K::Text, C("用户微信昵称")},
      {"dduserid", K::Text, C("钉钉用户ID")},
      {"phone", K::Text, C("电话信息")},
      {"industry", K::Text, C("行业配置")},
      {"permission", K::JsonValue, C("用户权限")},
      {"extra", K::JsonValue, C("额外属性")},
      {"remark", K::Text, C("备注")},
      {"dashboard", K::JsonValue, C("画面id")},
      {"startTime", K::JsonValue, C("有效期起始时间配置")},
      {"pageSetting", K::JsonValue, C("页配置")},
      {"mainmenu", K::JsonValue, C("主页菜单配置")},
      {"shareUserType", K::Text, C("分享画面类型")},
      {"warningFilter", K::JsonValue, C("报警分组配置")},
      {"pwdExpireConfig", K::JsonValue, C("强制修改密码时长配置")},
      {"isSuper", K::Bool, C("判断用户是否是超级管理员的标志位")},
      {"isShare", K::Bool, C("判断用户是否是分享用户")},
      {"onlyNode", K::Bool, C("仅管理个人资产")},
      {"noChildDept", K::Bool, C("不查看子部门报警数据")},
      {"disabled", K::Bool, C("禁用")},
      {"binddingtalk", K::Bool, C("绑定钉钉")},
      {"adminAccess", K::Bool, C("adminAccess")},
      {"expireUse", KindOf(doc, "expireUse", K::Int), C("有效时长(秒)")},
      {"expires", KindOf(doc, "expires", K::Int), C("旧有效时长(秒)")},
      {"createTime", K::OptTime, entitys::Column{}.OnCreate().Comment("创建时间")},
      {"timeoutTimeUse", K::OptTime, C("分享画面超时时间")},
      {"noOpTimeouttime", K::OptTime, C("不操作预期超时时间")},
      {"noOpTimeouttimeAdmin", K::OptTime, C("不操作预期超时时间(中台)")},
      {"pwdTimeouttime", K::OptTime, C("强制修改密码预期超时时间")},
      {"errorLoginTimeouttime", K::OptTime, C("冻结预期超时时间")},
      {"errorLoginTimeouttimeAdmin", K::OptTime, C("冻结预期超时时间(中台)")},
  };
  // Columns are added in the order of the list, and the first one that cannot be added ends the
  // build with its error.
  for (const auto& f : fixed)
    NB_TRY(add(f.key, f.kind, f.col));
  return reldb::RowTypePtr(std::move(type));
}

}  // namespace

// Brings the user table to the layout with one column for each department-type table. The layout
// depends on the tables present at the time of the call, so a table added later gets its column
// only when this runs again.
errors::Result<void> User::ChangeUserStruct(const nb::logger::Context& ctx, std::string_view project) {
  auto deptTables = tables_->GetDeptTypeTable(ctx, project);
  NB_TRY(deptTables);
  // Null in place of a document selects the full layout with its fallback kinds.
  auto type = UserStructType(*deptTables, nullptr);
  NB_TRY(type);
  // The migration outlives the request: a fresh context.
  nb::logger::Context fresh;
  return store_->UpdateTable(fresh, project, entitys::User::TableName(), (*type)->Columns());
}

errors::Result<reldb::DynRow> User::GetUserStructData(const nb::logger::Context& ctx, std::string_view project,
                                                      const json::Map& doc) {
  auto deptTables = tables_->GetDeptTypeTable(ctx, project);
  NB_TRY(deptTables);
  // The layout is built from the document itself, so it holds just the department-type columns
  // that the document names, next to all fixed ones.
  auto type = UserStructType(*deptTables, &doc);
  NB_TRY(type);
  // The time texts are rewritten in a copy, as doc belongs to the caller.
  json::Map values = doc;
  for (const char* key : kTimeKeys) {
    auto it = values.find(key);
    const std::string* text = it == values.end() ? nullptr : it->second.if_string();
    // Absent, empty and non-text values go on to FillFromDocument as they are.
    if (!text || text->empty()) continue;
    auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(*text), *text, timex::Zone::Local());
    if (!t) return errors::Err(errors::Wrap400Err(t.error(), kCodeTimeParse));
    // RFC 3339 text carries its offset from UTC, so whoever reads it next no longer depends on the
    // local zone used to parse it.
    it->second = json::Value(t->RFC3339());
  }
  reldb::DynRow row(*type);
  NB_TRY(row.FillFromDocument(json::Value(std::move(values))));
  return row;
}

// ---- project set-up ----

const std::vector<reldb::TableLayout>& User::PlatformTables() {
  // Built once, on the first call, from the project tables of the entities. The static outlives
  // the call, so the returned reference stays usable.
  static const std::vector<reldb::TableLayout> t = [] {
    std::vector<reldb::TableLayout> out;
    for (const auto& stored : entitys::ProjectTables()) out.push_back(reldb::TableLayout::Lasting(stored.Name, stored.Columns));
    return out;
  }();
  return t;
}

// Lets a caller combine several of the Tx methods, for example an UpdateWrapTx and a DeleteWrapTx,
// into one unit of work.
errors::Result<void> User::Transaction(std::string_view project, const reldb::TxFunc& fc) {
  return store_->Transaction(project, {}, fc);
}

errors::Result<void> User::ReplaceWrap(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                       const entitys::User& row, const std::vector<entitys::RoleSchema>* roles,
                                       const std::vector<entitys::UserDept>* depts) {
  // ReplaceWrapTx deletes links before it inserts the new ones and may fail in between, so it must
  // not run outside a transaction.
  return store_->Transaction(project, {},
                             [&](reldb::Tx& tx) { return ReplaceWrapTx(tx, ctx, project, id, row, roles, depts); });
}

errors::Result<void> User::DeleteWrap(const nb::logger::Context& ctx, std::string_view project, const std::string& id) {
  // Gives DeleteWrapTx the transaction that ties the user row to its links and log rows.
  return store_->Transaction(project, {}, [&](reldb::Tx& tx) { return DeleteWrapTx(tx, ctx, project, id); });
}

errors::Result<void> User::CreateProject(const nb::logger::Context& ctx, std::string_view project,
                                         ProjectStart& start) {
  // All first rows of a project share one transaction, so a failure in any step leaves no
  // half-made project. The records in start are passed by pointer, and CreateByTx writes generated
  // ids back into Admin and App, where the caller can read them afterwards.
  return store_->Transaction(project, {}, [&](reldb::Tx& tx) -> errors::Result<void> {
    if (auto r = CreateByTx(tx, ctx, project, &start.Admin); !r) return r;
    if (auto r = Setting::CreateByTx(tx, ctx, project, &start.Setting); !r) return r;
    if (auto r = Role::CreateByTx(tx, ctx, project, &start.Role, {}); !r) return r;
    NB_TRY(reldb::InsertAs(tx, ctx, project, start.Sites));
    // The application user is optional; without one the project starts with the administrator
    // alone.
    if (start.App)
      if (auto r = CreateByTx(tx, ctx, project, &*start.App); !r) return r;
    return {};
  });
}

errors::Result<void> User::InitTable(const nb::logger::Context& ctx, std::string_view project) {
  // The database has to exist before its tables. There is no transaction around these steps: the
  // first failure stops the loop, and tables handled before it stay in place.
  if (auto r = store_->CreateDB(project); !r) return errors::Err(errors::Wrap400Err(r.error(), kCodeInitTable));
  for (const auto& t : PlatformTables())
    if (auto r = store_->UpdateTable(ctx, project, t.name, t.layout()); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeInitTable));
  return {};
}

}  // namespace nb::internal::app::model
