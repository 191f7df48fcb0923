/*
 * Keeps user rows and their role and department links in a relational store, and checks the custom
 * fields a project defines for its users. Reads load a user row first and then go through
 * complete, which fills in the link ids and the department and role rows they point to. Writes
 * that touch several tables run inside one transaction callback, where the first error ends the
 * work. Custom values are converted in place to their typed form before uniqueness is tested
 * against the other users. InitTable creates the project database and then its platform tables,
 * which the other methods rely on.
 */
#include "internal/app/model/model/m_user.h"

#include <algorithm>
#include <cmath>

#include "internal/app/model/model/m_table_schema.h"
#include "internal/app/model/model/m_wrap.h"
#include "json/json.h"
#include "service/entitys/backup.h"
#include "service/entitys/catalog.h"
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
#include "service/entitys/system_variable.h"
#include "service/entitys/theme.h"
#include "service/reldb/typed.h"
#include "service/util/formatx/formatx.h"
#include "service/util/numberx/numberx.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
namespace formatx = service::util::formatx;
namespace timex = service::util::timex;

namespace {

// Puts the whole id list under one filter key, so a single query covers many ids. Callers add
// further conditions to the returned option, as QueryDeptUser does with tableId.
reldb::QueryOption In(const std::string& key, const std::vector<std::string>& ids) {
  reldb::QueryOption q;
  q.Filter[key] = json::Value::StringList(ids);
  return q;
}

// The row type R decides which table is read. The query is consumed by the call, and a read error
// is passed on unchanged, so callers that want their own error code wrap it themselves.
template <class R>
errors::Result<std::vector<R>> Links(reldb::Access& s, const nb::logger::Context& ctx, std::string_view project,
                                     reldb::QueryOption q) {
  std::vector<R> rows;
  if (auto r = reldb::FindManyAs(s, ctx, project, std::move(q), rows); !r) return errors::Err(r.error());
  return rows;
}

// An empty string counts as blank too, because all_of is true on an empty range. The parameter is
// unsigned char because isspace is undefined for negative char values, which the bytes of
// non-ASCII names can be.
bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// CreateWrap and UpdateWrap hand this list to RunTransaction, so a further table written by either
// of them belongs here as well. It is built once, on first use, and shared by reference.
const std::vector<reldb::TableLayout>& UserTables() {
  static const std::vector<reldb::TableLayout> t{reldb::TableOf<entitys::User>(), reldb::TableOf<entitys::UserDept>(),
                                                 reldb::TableOf<entitys::UserRole>()};
  return t;
}

// Gives null both for a value that is not a map and for a missing key, so lookups can be chained
// without testing the kind first. The pointer refers into m and must not outlive it.
const json::Value* Member(const json::Value& m, std::string_view key) { return m.is_map_kind() ? m.find(key) : nullptr; }
// A member that exists but is not a string looks the same as a missing one, so malformed
// definitions are skipped by callers instead of raising errors.
const std::string* TextMember(const json::Value& m, std::string_view key) {
  const auto* v = Member(m, key);
  return v ? v->if_string() : nullptr;
}

// A time text in the local zone: the first of the given patterns that reads
// it, else the pattern derived from the text.
errors::Result<json::Time> ParseLocal(const std::string& text, std::initializer_list<std::string_view> first) {
  auto zone = timex::Zone::Local();
  // The order of the patterns matters, as the first one that reads the text wins. Failures here
  // are dropped, and only the error of the final attempt below reaches the caller.
  for (auto p : first)
    if (auto t = timex::ConvertStringToTime(p, text, zone)) return *t;
  auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(text), text, zone);
  if (!t) return errors::Err(errors::Wrap400Err(t.error(), kCodeTimeParse));
  return *t;
}

// Custom values compare by their JSON text; objects never count as equal.
bool SameCustomValue(const json::Value& stored, const json::Value& v) {
  // A stored null never clashes, so several users may hold null for a unique field.
  if (stored.is_null() || stored.is_map_kind() || v.is_map_kind()) return false;
  // Numbers are compared by value before the text comparison, so the way a number is written out
  // cannot make equal values differ.
  if (stored.is_number() && v.is_number()) return stored.get_number() == v.get_number();
  // The text form keeps types and order apart: the string "1" differs from the number 1, and
  // ["a","b"] differs from ["b","a"]. If either side cannot be written as JSON, the values count
  // as different.
  auto a = json::MarshalValue(stored), b = json::MarshalValue(v);
  return a && b && *a == *b;
}

}  // namespace

// The null check belongs here because the methods below dereference store_ without testing it
// again.
errors::Result<std::shared_ptr<User>> User::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::User", "DB"));
  return std::shared_ptr<User>(new User(std::move(store)));
}

// ---- reads ----

errors::Result<void> User::CheckName(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                     const std::string& name) {
  // Tested before the query, so a blank name fails without reaching the store.
  if (Blank(name)) return errors::Err(errors::New400Response(kCodeNameBlank, ""));
  reldb::QueryOption q;
  // Leaves out the user being edited; otherwise saving a user under its unchanged name would be
  // reported as a clash with itself.
  q.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(id)}});
  q.Filter["name"] = json::Value(name);
  auto n = reldb::CountAs<entitys::User>(*store_, ctx, project, std::move(q));
  if (!n) return errors::Err(n.error());
  if (*n > 0) return errors::Err(errors::New400Response(kCodeNameTaken, kMsgNameTaken, name));
  return {};
}

errors::Result<std::int64_t> User::Count(const nb::logger::Context& ctx, std::string_view project) {
  return reldb::CountAs<entitys::User>(*store_, ctx, project, {});
}

// Changes u in place and stops at the first error, possibly with only the departments filled. Get
// and GetByName therefore discard u when this fails.
errors::Result<void> User::complete(const nb::logger::Context& ctx, std::string_view project, entitys::User& u,
                                    const std::string& id) {
  auto depts = QueryUserDept(ctx, project, {id});
  if (!depts) return errors::Err(errors::Wrap400Err(depts.error(), kCodeReadUserDept));
  // The ids are rebuilt from the link rows alone, so anything already in the list is replaced, not
  // added to.
  u.DepartmentIds.clear();
  for (const auto& l : *depts) u.DepartmentIds.push_back(l.DepartmentId);
  // With no links the second query is skipped and Department stays as it was.
  if (!u.DepartmentIds.empty()) {
    // Nothing here matches the order of the loaded rows to DepartmentIds, or checks that each id
    // has a row, so the two lists must not be paired by index. The same holds for Roles and
    // RolesIds below.
    auto found = Links<entitys::Dept>(*store_, ctx, project, In("id", u.DepartmentIds));
    if (!found) return errors::Err(found.error());
    u.Department = std::move(*found);
  }
  auto roles = QueryUserRole(ctx, project, {id});
  if (!roles) return errors::Err(errors::Wrap400Err(roles.error(), kCodeReadUserRole));
  u.RolesIds.clear();
  for (const auto& l : *roles) u.RolesIds.push_back(l.RoleId);
  if (!u.RolesIds.empty()) {
    auto found = Links<entitys::Role>(*store_, ctx, project, In("id", u.RolesIds));
    if (!found) return errors::Err(found.error());
    u.Roles = std::move(*found);
  }
  return {};
}

errors::Result<entitys::User> User::Get(const nb::logger::Context& ctx, std::string_view project,
                                        const std::string& id) {
  entitys::User u;
  if (auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(id), u); !r) return errors::Err(r.error());
  if (auto r = complete(ctx, project, u, id); !r) return errors::Err(r.error());
  return u;
}

// Unlike Get, this goes through a filter query, so "not found" shows up as an empty list and needs
// its own error. If several rows match, the first one returned is used.
errors::Result<entitys::User> User::GetByName(const nb::logger::Context& ctx, std::string_view project,
                                              const std::string& name) {
  reldb::QueryOption q;
  q.Filter["name"] = json::Value(name);
  auto rows = Links<entitys::User>(*store_, ctx, project, std::move(q));
  if (!rows) return errors::Err(rows.error());
  if (rows->empty()) return errors::Err(errors::New400Response(kCodeNoUser, kMsgNoUser));
  entitys::User u = std::move(rows->front());
  std::string id = u.ID;
  if (auto r = complete(ctx, project, u, id); !r) return errors::Err(r.error());
  return u;
}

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

// The reverse of QueryUserRole: it reads the same link table but filters on the role side, giving
// one row per link, so a user holding two of the roles appears twice.
errors::Result<std::vector<entitys::UserRole>> User::QueryRoleUser(const nb::logger::Context& ctx,
                                                                   std::string_view project,
                                                                   const std::vector<std::string>& roleIds) {
  return Links<entitys::UserRole>(*store_, ctx, project, In("roleId", roleIds));
}

errors::Result<std::vector<entitys::UserDept>> User::QueryDeptUser(const nb::logger::Context& ctx,
                                                                   std::string_view project,
                                                                   const std::string& tableId,
                                                                   const std::vector<std::string>& deptIds) {
  // Without a table id the links are matched on department id alone, whichever table they belong
  // to.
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

// ---- writes ----

errors::Result<void> User::CreateWrap(const nb::logger::Context& ctx, std::string_view project,
                                      const entitys::User* row, const std::vector<entitys::UserRole>& roles,
                                      const std::vector<entitys::UserDept>& depts) {
  // Tested before the transaction starts, since the callback dereferences row.
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunTransaction(*store_, project, UserTables(),
                        [&](reldb::Tx& tx) { return CreateWrapTx(tx, ctx, project, *row, roles, depts); });
}

// The link rows are inserted exactly as given, so the caller must already have set the user id in
// each of them to match row. Errors are returned to end the transaction callback at once.
errors::Result<void> User::CreateWrapTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                        const entitys::User& row, const std::vector<entitys::UserRole>& roles,
                                        const std::vector<entitys::UserDept>& depts) {
  // The inserts work on copies because the arguments are const. Whatever the insert changes in a
  // row is not passed back to the caller, in contrast to CreateByTx.
  std::vector<entitys::User> users{row};
  if (auto r = reldb::InsertAs(tx, ctx, project, users); !r) return errors::Err(r.error());
  if (!roles.empty()) {
    auto copy = roles;
    if (auto r = reldb::InsertAs(tx, ctx, project, copy); !r) return errors::Err(r.error());
  }
  if (!depts.empty()) {
    auto copy = depts;
    if (auto r = reldb::InsertAs(tx, ctx, project, copy); !r) return errors::Err(r.error());
  }
  return {};
}

errors::Result<void> User::UpdateWrap(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                      const entitys::User* row, const UpdateLinks& links) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunTransaction(*store_, project, UserTables(),
                        [&](reldb::Tx& tx) { return UpdateWrapTx(tx, ctx, project, id, *row, links); });
}

// The steps run in a fixed order: set columns, roles, departments, then cleared columns. A column
// that is both set in row and listed in links.Clear therefore ends up null.
errors::Result<void> User::UpdateWrapTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                        const std::string& id, const entitys::User& row, const UpdateLinks& links) {
  // Key columns are never written by a partial update, so a row without
  // set columns writes nothing.
  if (auto r = reldb::UpdateByIDAs(tx, ctx, project, json::Value(id), row, reldb::Columns::NonEmpty()); !r)
    return errors::Err(r.error());
  // An absent role list leaves the links alone, while a present but empty one removes them all.
  if (links.Roles) {
    reldb::QueryOption mine;
    mine.Filter["userId"] = json::Value(id);
    // The old links are deleted before the new ones are inserted. In the opposite order, this
    // filter on the user id would delete the new links too.
    if (auto r = reldb::DeleteManyAs<entitys::UserRole>(tx, ctx, project, std::move(mine)); !r)
      return errors::Err(r.error());
    std::vector<entitys::UserRole> roles;
    for (const auto& role : *links.Roles) {
      // By this point the old links have been deleted within the transaction, so the error must
      // travel out through the callback and must not be swallowed here.
      if (role.ID.empty()) return errors::Err(errors::New400Response(kCodeRoleIDEmpty, kMsgRoleIDEmpty));
      entitys::UserRole l;
      // The user id comes from the id argument, so callers supply only roles. Department links
      // below are different: they are inserted as they stand and must already carry their user id.
      l.UserId = id;
      l.RoleId = role.ID;
      roles.push_back(std::move(l));
    }
    if (!roles.empty())
      if (auto r = reldb::InsertAs(tx, ctx, project, roles); !r) return errors::Err(r.error());
  }
  // A flag is needed because an empty Depts list has a meaning of its own: with the flag set it
  // removes all department links, and without it nothing is touched.
  if (links.DeptChanged) {
    reldb::QueryOption mine;
    mine.Filter["userId"] = json::Value(id);
    if (auto r = reldb::DeleteManyAs<entitys::UserDept>(tx, ctx, project, std::move(mine)); !r)
      return errors::Err(r.error());
    if (!links.Depts.empty()) {
      auto copy = links.Depts;
      if (auto r = reldb::InsertAs(tx, ctx, project, copy); !r) return errors::Err(r.error());
    }
  }
  // The update at the top writes only non-empty columns and so cannot set one to null. Clearing
  // takes this separate update, which names its columns explicitly.
  if (!links.Clear.empty()) {
    // Only members that are columns of the table are cleared.
    std::vector<std::string> names;
    json::Map nulls;
    for (const auto& [k, v] : links.Clear) {
      (void)v;
      // Only the keys of links.Clear count, and their values are ignored. A key that matches no
      // column, or that matches a primary column, is dropped without an error.
      for (const auto& c : reldb::LayoutOf<entitys::User>())
        if (c.name == k && !c.primary) {
          names.push_back(k);
          nulls[k] = json::Value();
        }
    }
    // If no key survived the match there is nothing to write, and the update is skipped.
    if (!names.empty())
      if (auto r = tx.UpdateByID(ctx, project, entitys::User::TableName(), json::Value(id), nulls,
                                 reldb::LayoutOf<entitys::User>(), reldb::Columns::Only(names));
          !r)
        return errors::Err(errors::Wrap400Err(r.error(), kCodeSetColumns));
  }
  return {};
}

errors::Result<void> User::Create(const nb::logger::Context& ctx, std::string_view project, entitys::User* row) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  // The id is set on the caller's row before the transaction starts, so the row keeps its new id
  // even if the insert then fails.
  if (row->ID.empty()) row->ID = json::ObjectID::New().Hex();
  return store_->Transaction(project, {}, [&](reldb::Tx& tx) { return CreateByTx(tx, ctx, project, row); });
}

// Meant for use inside a transaction the caller already holds. It repeats the null and id checks
// of Create because it can be called directly.
errors::Result<void> User::CreateByTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                      entitys::User* row) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  if (row->ID.empty()) row->ID = json::ObjectID::New().Hex();
  // The insert runs on a copy that is moved back into row only on success, so a failed insert
  // leaves the caller's row unchanged apart from a newly assigned id.
  std::vector<entitys::User> users{*row};
  if (auto r = reldb::InsertAs(tx, ctx, project, users); !r) return errors::Err(r.error());
  *row = std::move(users.front());
  return {};
}

// Each department table's id doubles as a key in doc. The conversion works on doc itself, so when
// one table fails, the keys of the tables before it are already converted.
errors::Result<void> User::AddFormatedList(json::Value& doc, const std::vector<entitys::TableSchema>& deptTables) {
  for (const auto& t : deptTables)
    if (auto r = formatx::FormatObjectToIDListMap(doc, t.ID, "id"); !r) return r;
  return {};
}

// Works in two phases: it first computes the new "users" text for each row that needs one, then
// writes them all in one transaction. A malformed row found in the first phase thus ends the call
// before anything is written. For user b, the text ["a"] becomes ["a","b"], while ["b"] is left
// alone.
errors::Result<void> User::AddUserToDeptRows(const nb::logger::Context& ctx, std::string_view project,
                                             const std::string& tableId, const std::vector<std::string>& rowIds,
                                             const std::string& userId) {
  reldb::QueryOption q = In("id", rowIds);
  // Only the two columns used below are fetched.
  q.Project = json::Map{{"id", json::Value(std::int64_t{1})}, {"users", json::Value(std::int64_t{1})}};
  reldb::ResultSet rs;
  if (auto r = store_->FindMany(ctx, project, tableId, std::move(q), rs, {}); !r) return errors::Err(r.error());
  std::vector<std::pair<std::string, std::string>> writes;  // row id, new "users" text
  for (std::size_t i = 0; i < rs.size(); ++i) {
    reldb::Row row;
    // Cells are keyed by column name, so the code does not depend on the order in which the result
    // set lists its columns.
    for (std::size_t c = 0; c < rs.columns.size(); ++c) row[rs.columns[c]] = rs.at(i, c);
    const auto* id = row.count("id") ? row["id"].if_string() : nullptr;
    // A row without a text id cannot be addressed by the update, so it is skipped.
    if (!id) continue;
    const std::string* users = row.count("users") ? row["users"].if_text() : nullptr;
    json::Array list;
    // A missing, null or empty "users" cell is treated as an empty list, so the user becomes its
    // first entry.
    if (users && !users->empty()) {
      json::Value decoded;
      if (auto r = json::Unmarshal(*users, decoded); !r)
        return errors::Err(errors::Wrap400Err(r.error(), kCodeTransaction));
      const auto* items = decoded.if_list();
      if (!items) return errors::Err(errors::Wrap400Err(errors::New("users不是数组"), kCodeTransaction));
      for (const auto& e : *items) {
        if (!e.is_string()) return errors::Err(errors::Wrap400Err(errors::New("users不是文本数组"), kCodeTransaction));
        // The user is already listed, so the jump leaves both loops' bodies and moves to the next
        // row. This avoids a duplicate entry and a needless write.
        if (*e.if_string() == userId) goto next;
      }
      list = *items;
    }
    list.push_back(json::Value(userId));
    {
      // The surrounding braces are required: they end the scope of text before the label, and a
      // goto may not jump past an initialized variable into its scope.
      auto text = json::MarshalValue(json::Value(std::move(list)));
      if (!text) return errors::Err(errors::Wrap400Err(text.error(), kCodeTransaction));
      writes.emplace_back(*id, *text);
    }
  next:;
  }
  // When no row needs a change, no transaction is opened.
  if (writes.empty()) return {};
  return RunTransaction(*store_, project, {}, [&](reldb::Tx& tx) -> errors::Result<void> {
    for (const auto& [id, users] : writes) {
      reldb::Row item{{"users", json::Value(users)}};
      // The update is limited to "users", so the other columns of the department row are not
      // touched.
      if (auto r = tx.UpdateByID(ctx, project, tableId, json::Value(id), item, {}, reldb::Columns::Only({"users"}));
          !r)
        return errors::Err(r.error());
    }
    return {};
  });
}

// ---- custom properties ----

std::map<std::string, CustomProp> User::GetCustomUserProp(const json::Value& userExpand) {
  std::map<std::string, CustomProp> out;
  const auto* props = Member(userExpand, "properties");
  if (!props || !props->is_map_kind() || !props->if_map()) return out;
  // Maps a built-in relation name to the two values stored as RelateTo and RelateName.
  static const std::map<std::string, std::pair<std::string, std::string>> kBuiltIn{
      {"Node", {"node", "name"}}, {"Model", {"model", "name"}}, {"User", {"user", "name"}},
      {"Department", {"dept", "name"}}, {"Role", {"role", "name"}}, {"Warning", {"warning", "desc"}}};
  for (const auto& [name, def] : *props->if_map()) {
    const auto* type = TextMember(def, "type");
    // A definition that is not a map, or has no text "type", is left out of the result.
    if (!type) continue;
    CustomProp p;
    p.Name = name;
    p.Type = *type;
    if (const auto* need = Member(def, "need"); need && need->if_bool()) p.Required = *need->if_bool();
    const auto* fieldType = TextMember(def, "fieldType");
    if (fieldType) p.FieldType = *fieldType;
    // Tested before the type, so a select field of type array or object gets its option lists but
    // no relation data.
    if (fieldType && *fieldType == "select") {
      // One loop fills both lists through member pointers. Entries are turned into text, and one
      // whose text is empty is dropped from its own list.
      for (auto [key, into] : {std::pair{"enum1", &p.Enum1}, std::pair{"enum_title1", &p.EnumTitle1}})
        if (const auto* l = Member(def, key); l && l->if_list())
          for (const auto& e : *l->if_list())
            if (auto s = formatx::InterfaceTypeToString(e); !s.empty()) into->push_back(s);
    } else if (p.Type == "array" || p.Type == "object") {
      // "relateTo" takes precedence over "relate". For "Department" the result is RelateTo "dept",
      // RelateName "name" and FieldType "department". An unknown name leaves RelateTo and
      // RelateName empty but still sets FieldType in lower case.
      if (const auto* rt = TextMember(def, "relateTo")) {
        if (auto it = kBuiltIn.find(*rt); it != kBuiltIn.end()) {
          p.RelateTo = it->second.first;
          p.RelateName = it->second.second;
        }
        p.FieldType = *rt;
        std::transform(p.FieldType.begin(), p.FieldType.end(), p.FieldType.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      } else if (const auto* rel = Member(def, "relate"); rel && rel->is_map_kind()) {
        const auto* fields = Member(*rel, "fields");
        const json::Array* list = fields ? fields->if_list() : nullptr;
        if (const auto* rid = TextMember(*rel, "id")) {
          p.RelateTo = p.FieldType = *rid;
          // There is no break, so the last field with a text key sets RelateField. The fallback
          // for RelateName further down stops at the first: with keys a and b, RelateField is b
          // and RelateName is a.
          if (list)
            for (const auto& f : *list)
              if (const auto* k = TextMember(f, "key")) p.RelateField = *k;
        }
        if (const auto* rn = TextMember(*rel, "relateName")) {
          p.RelateName = *rn;
        } else if (list) {
          for (const auto& f : *list)
            if (const auto* k = TextMember(f, "key")) {
              p.RelateName = *k;
              break;
            }
        }
      } else if (fieldType) {
        // Reached only when the definition has neither a text "relateTo" nor a "relate" map.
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
    // An explicit "key" replaces the property name as the map key. If two definitions give the
    // same key, the later one visited overwrites the earlier.
    out[key ? *key : name] = std::move(p);
  }
  return out;
}

// Changes custom in place, field by field, and stops at the first failure, so after an error the
// fields handled earlier are already converted. Callers should not go on using custom in that
// case.
errors::Result<void> User::CheckUserCustomProperty(const nb::logger::Context& ctx, std::string_view project,
                                                   const json::Value& userExpand, json::Value& custom,
                                                   const std::string& userId) {
  const auto* props = Member(userExpand, "properties");
  if (!props || !props->if_map() || !custom.is_map_kind()) return {};
  for (const auto& [key, def] : *props->if_map()) {
    json::Value* v = custom.find(key);
    // Missing and null values are passed over, so neither the "need" flag nor uniqueness is
    // enforced for them here.
    if (!v || v->is_null() || !def.is_map_kind()) continue;
    const auto* type = TextMember(def, "type");
    if (type && (*type == "array" || *type == "object")) {
      const auto* rt = TextMember(def, "relateTo");
      // Only fields that declare a relation are reduced to ids; other arrays and objects stay as
      // they are.
      if (rt || def.contains("relate"))
        if (auto r = formatx::FormatObjectToIDListMap(custom, key, "id"); !r)
          return errors::Err(errors::Wrap400ErrResponse(
              r.error(), kCodeCustomRelate, json::Value(json::Map{{"relateTo", json::Value(rt ? *rt : "")}}), ""));
    } else if (type && *type == "number") {
      const auto* db = TextMember(def, "dbType");
      json::Value data(json::Map{{"key", json::Value(key)}});
      // Integer handling applies only when "dbType" is present and is not "Double". Without a
      // "dbType" the value is treated as floating point.
      if (db && *db != "Double") {
        if (const auto* s = v->if_string()) {
          std::size_t used = 0;
          long long n = 0;
          try {
            n = std::stoll(*s, &used, 10);
          } catch (...) {
            used = 0;
          }
          // The whole text must be consumed: "12" gives 12, but "12a" stops after two characters
          // and is rejected, as is "12.5". Empty or overflowing text makes stoll throw, which sets
          // used to 0 and ends in the same error.
          if (used == 0 || used != s->size())
            return errors::Err(errors::Wrap400ErrResponse(errors::New("strconv.ParseInt: invalid syntax: " + *s),
                                                          kCodeCustomInt, data, ""));
          *v = json::Value(static_cast<std::int64_t>(n));
        }
        auto n = service::util::numberx::GetIntNumberFromMap(custom, key);
        if (!n) return errors::Err(errors::Wrap400ErrResponse(n.error(), kCodeCustomInt, data, ""));
        *custom.find(key) = json::Value(*n);
      } else {
        if (const auto* s = v->if_string()) {
          std::size_t used = 0;
          double d = 0;
          try {
            d = std::stod(*s, &used);
          } catch (...) {
            used = 0;
          }
          // Besides trailing characters, this refuses "inf" and "nan", which stod reads without
          // complaint. "1e3" is accepted as 1000.
          if (used == 0 || used != s->size() || !std::isfinite(d))
            return errors::Err(errors::Wrap400ErrResponse(errors::New("strconv.ParseFloat: invalid syntax: " + *s),
                                                          kCodeCustomFloat, data, ""));
          *v = json::Value(d);
        }
        auto d = service::util::numberx::GetFloat64NumberFromMap(custom, key);
        if (!d) return errors::Err(errors::Wrap400ErrResponse(d.error(), kCodeCustomFloat, data, ""));
        *custom.find(key) = json::Value(*d);
      }
    } else if (type && *type == "string") {
      v = custom.find(key);
      const auto* format = TextMember(def, "format");
      // Only text is parsed, so a value that is already of another kind passes through unchanged.
      if (format && v->is_string()) {
        std::string text = *v->if_string();
        // A placeholder that is replaced in each branch that leaves parse true; it is never
        // returned.
        errors::Result<json::Time> t = errors::Err(errors::New(""));
        bool parse = true;
        if (*format == "date") {
          t = ParseLocal(text, {"{YYYY}-{MM}-{DD}"});
        } else if (*format == "time") {
          t = ParseLocal(text, {"{HH}:{mm}:{ss}"});
        } else if (*format == "datetime") {
          // With no preferred pattern, the format is derived from the text straight away.
          t = ParseLocal(text, {});
        } else if (*format == "custom" && TextMember(def, "layout")) {
          // The project's own layout is binding: unlike the other formats, there is no fallback to
          // a derived pattern.
          t = timex::ConvertStringToTime(*TextMember(def, "layout"), text, timex::Zone::Local());
          if (!t) t = errors::Err(errors::Wrap400Err(t.error(), kCodeTimeParse));
        } else {
          // Any other format, including "custom" without a layout, leaves the text as it is.
          parse = false;
        }
        if (parse) {
          if (!t) return errors::Err(t.error());
          *v = json::Value(*t);
        }
      }
      // For this kind of field a numeric value is stored as text, cut to its whole part: 3.7
      // becomes "3". A value that cannot be read as a number is left alone.
      if (const auto* config = TextMember(def, "config"); config && *config == "选择器" && !v->is_string())
        if (auto n = service::util::numberx::GetFloatNumber(*v))
          *v = json::Value(formatx::InterfaceTypeToString(json::Value(static_cast<std::int64_t>(std::trunc(*n)))));
    }
    // Runs after the conversions above, so the value compared is the one to be stored. It is
    // looked up again because the steps above may have replaced it.
    if (const auto* u = Member(def, "unique"); u && u->if_bool() && *u->if_bool()) {
      const json::Value* title = Member(def, "title");
      if (auto r = checkUniqueField(ctx, project, userId, key, *custom.find(key), title ? *title : json::Value());
          !r)
        return r;
    }
  }
  return {};
}

// The custom values sit inside a JSON text column, so they are compared in memory after loading
// all other users. The cost grows with the number of users, once per unique field.
errors::Result<void> User::checkUniqueField(const nb::logger::Context& ctx, std::string_view project,
                                            const std::string& userId, const std::string& key,
                                            const json::Value& value, const json::Value& title) {
  reldb::QueryOption q;
  // Without this condition a user's own stored value would count as a clash when it is saved
  // again.
  q.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(userId)}});
  q.Project = json::Map{{"id", json::Value(std::int64_t{1})}, {"custom", json::Value(std::int64_t{1})}};
  auto users = Links<entitys::User>(*store_, ctx, project, std::move(q));
  if (!users) return errors::Err(users.error());
  // A time is stored as its RFC 3339 text.
  json::Value wanted = value.if_time() ? json::Value(value.if_time()->RFC3339()) : value;
  for (const auto& u : *users) {
    if (!u.Custom || u.Custom->empty()) continue;
    json::Value custom;
    // A stored text that cannot be decoded to a map is skipped, so one damaged row does not block
    // saving other users.
    if (!json::Unmarshal(*u.Custom, custom) || !custom.is_map_kind()) continue;
    const auto* held = custom.find(key);
    if (held && SameCustomValue(*held, wanted)) {
      auto show = [](const json::Value& v) {
        // A field without a title would otherwise have no readable name in the message.
        return v.is_null() ? std::string("<nil>") : formatx::InterfaceTypeToString(v);
      };
      return errors::Err(errors::New400ErrResponse(kCodeUniqueTaken,
                                                   json::Value(json::Map{{"title", title}}), kMsgUniqueTaken,
                                                   show(title), show(wanted)));
    }
  }
  return {};
}

// ---- project set-up ----

const std::vector<reldb::TableLayout>& User::PlatformTables() {
  using namespace entitys;
  // InitTable walks this list, so a table must be added here to be set up for a project. User
  // needs its namespace because inside this class the bare name means the class itself.
  // "log_archive" reuses the Log layout under a second table name, so a change to Log's columns
  // affects both tables.
  static const std::vector<reldb::TableLayout> t{
      reldb::TableOf<Catalog>(),
      reldb::TableOf<Component>(),
      reldb::TableOf<Dashboard>(),
      reldb::TableOf<DashboardStatusFocus>(),
      reldb::TableOf<DashboardDraft>(),
      reldb::TableOf<DataRecord>(),
      reldb::TableOf<DataRecordDeptPermission>(),
      reldb::TableOf<DataRecordUserPermission>(),
      reldb::TableOf<Dept>(),
      reldb::TableOf<Log>(),
      reldb::TableOf<Message>(),
      reldb::TableOf<MessageStatus>(),
      reldb::TableOf<Record>(),
      reldb::TableOf<Role>(),
      reldb::TableOf<Setting>(),
      reldb::TableOf<Theme>(),
      reldb::TableOf<entitys::User>(),
      reldb::TableOf<UserDept>(),
      reldb::TableOf<UserRole>(),
      reldb::TableOf<Report>(),
      reldb::TableOf<ReportStatusFocus>(),
      reldb::TableOf<Warning>(),
      reldb::TableOf<TableDashboard>(),
      reldb::TableOf<Table>(),
      reldb::TableOf<NodeLog>(),
      reldb::TableOf<ArchiveSetting>(),
      reldb::TableOf<DeleteSetting>(),
      reldb::TableOf<RuleTable>(),
      reldb::TableOf<Site>(),
      reldb::TableOf<TableDataParent>(),
      reldb::TableOf<OauthApp>(),
      reldb::TableOf<TableRecord>(),
      reldb::TableOf<TableRelations>(),
      reldb::TableOf<TableDataStatusFocus>(),
      reldb::TableOf<ArchiveTableDataSetting>(),
      reldb::TableOf<DeleteTableDataSetting>(),
      reldb::TableOf<ScriptSetting>(),
      reldb::TableOf<SystemVariable>(),
      reldb::TableLayout{"log_archive", reldb::LayoutOf<Log>()},
      reldb::TableOf<Flow>(),
      reldb::TableOf<FlowJob>(),
      reldb::TableOf<FlowLog>(),
      reldb::TableOf<FlowTask>(),
      reldb::TableOf<FlowTriggerRecord>(),
      reldb::TableOf<FlowTaskUser>(),
      reldb::TableOf<FlowDraft>(),
      reldb::TableOf<MediaLibraryFileChunk>(),
  };
  return t;
}

// Lets callers combine steps such as CreateByTx in one transaction of their own, without access to
// the store.
errors::Result<void> User::Transaction(std::string_view project, const reldb::TxFunc& fc) {
  return store_->Transaction(project, {}, fc);
}

errors::Result<void> User::InitTable(const nb::logger::Context& ctx, std::string_view project) {
  // The database must exist before its tables can be set up, so this comes first.
  if (auto r = store_->CreateDB(project); !r) return errors::Err(errors::Wrap400Err(r.error(), kCodeInitTable));
  // Stops at the first table that fails. Tables handled before it are not rolled back here.
  for (const auto& t : PlatformTables())
    if (auto r = store_->UpdateTable(ctx, project, t.name, t.layout); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeInitTable));
  return {};
}

}  // namespace nb::internal::app::model
