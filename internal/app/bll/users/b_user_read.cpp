// User logic, reads: one user or a list of them as the caller may see them.
// The root user and administrators see everyone; anyone else the users of
// their departments (with those below) and the users named by the rows
// they may see.

#include <algorithm>

#include "internal/app/bll/b_secret_keys.h"
#include "internal/app/bll/users/b_user.h"
#include "json/json.h"
#include "pkg/utils/relate_query.h"
#include "service/entitys/setting.h"
#include "service/entitys/table.h"
#include "service/util/formatx/formatx.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
namespace timex = service::util::timex;

namespace {

// Keeps the order of first appearance: adding a, b, a leaves a, b. Each call searches the whole
// list, so the cost grows with its length.
void AddOnce(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Custom values lifted to the top level (only the wanted keys when given);
// "custom" is gone afterwards.
void LiftCustom(json::Map& user, const std::vector<std::string>* only) {
  // With a key list, the values outside it are dropped together with "custom"; a null list lifts
  // every value.
  auto it = user.find("custom");
  if (it == user.end()) return;
  if (const auto* m = it->second.if_map()) {
    // Copied before the erase, because m points into the member that the erase destroys.
    json::Map custom = *m;
    user.erase("custom");
    // A lifted value replaces a top-level member of the same name.
    for (auto& [k, v] : custom)
      if (!only || Contains(*only, k)) user[k] = std::move(v);
  } else if (only) {
    user.erase(it);
  }
}

// False for null, for a value that is not an object and for {}, so callers skip custom properties
// when none are defined.
bool HasKeys(const json::Value& v) { return v.if_map() && !v.if_map()->empty(); }

// A snapshot of the keys. The filter rewriting loops over it because it erases and inserts members
// on the way, which would upset a loop over the map itself.
std::vector<std::string> MemberKeys(const json::Map& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) {
    (void)v;
    keys.push_back(k);
  }
  return keys;
}

// The relation members a user filter names (at its top, in its "$and" and
// their "$or", in its "$or") are answered: the projection asks for them.
// tables: the department-type tables whose members join too (none: only the
// built-in relations).
void ProjectJoinedKeys(const json::Map& filter, const std::vector<std::string>* tables, json::Map& project) {
  auto projectKeys = [&](const json::Map& m) {
    for (const auto& [k, v] : m) {
      (void)v;
      // A match anywhere in the key counts, not only at its start. A filter on "roles.name"
      // therefore sets project["roles.name"] to 1, and with a table "team" the key "team.name" is
      // added in the same way.
      bool joined = k.find("node.") != std::string::npos || k.find("roles.") != std::string::npos ||
                    k.find("department.") != std::string::npos;
      if (tables)
        for (const auto& t : *tables) joined = joined || k.find(t + ".") != std::string::npos;
      if (joined) project[k] = json::kOne;
    }
  };
  // The search goes as deep as the rewriting does: top level, entries of "$and", the "$or" lists
  // inside them, and entries of the top-level "$or". Anything nested deeper is not looked at.
  projectKeys(filter);
  if (auto it = filter.find("$and"); it != filter.end() && it->second.if_list())
    for (const auto& e : *it->second.if_list()) {
      const auto* m = e.if_map();
      if (!m) continue;
      projectKeys(*m);
      for (const auto& [k, v] : *m)
        if (k.find("$or") != std::string::npos && v.if_list())
          for (const auto& inner : *v.if_list())
            if (const auto* im = inner.if_map()) projectKeys(*im);
    }
  if (auto it = filter.find("$or"); it != filter.end() && it->second.if_list())
    for (const auto& e : *it->second.if_list())
      if (const auto* m = e.if_map()) projectKeys(*m);
}

}  // namespace

// Builds the set that the reads check or filter against. Administrators get All at once; for
// others the users named by visible rows and the users linked to the caller's departments are
// joined without duplicates. With All set, IDs stays empty and must not be read as "nobody".
errors::Result<User::Visible> User::visibleUsers(const Caller& caller, bool cached) {
  Visible out;
  auto admin = isAdmin(caller);
  NB_TRY(admin);
  if (*admin) {
    out.All = true;
    return out;
  }
  if (!d_.Context || !d_.TableDataModel) return errors::Err(errors::New("组件[bll::User]缺少可见范围的协作者"));
  const auto& ctx = caller.Ctx;
  const std::string& project = caller.ProjectID;
  RowScope scope;
  std::vector<std::pair<std::string, std::vector<std::string>>> deptInputs;  // table id (empty: any), ids
  if (cached) {
    // The context's inputs name the department-type table of each id list, so links are later
    // looked up table by table. The other branch has one list for all tables, marked by an empty
    // table id.
    auto in = d_.Context->GetFilterIDsWithDeptV2(caller);
    NB_TRY(in);
    for (auto& [table, ids] : in->first) deptInputs.emplace_back(table, std::move(ids));
    scope = std::move(in->second);
  } else {
    auto in = d_.Context->GetFilterIDsWithDept(caller);
    NB_TRY(in);
    if (!in->first.empty()) deptInputs.emplace_back("", std::move(in->first));
    scope = std::move(in->second);
  }
  // Without a row scope the result is empty, and the department inputs are not followed either.
  if (scope.empty()) return out;

  std::vector<std::string> tableIds;
  for (const auto& e : scope) {
    if (cached) AddOnce(tableIds, e.TableId);
    else tableIds.push_back(e.TableId);
  }
  reldb::QueryOption q;
  q.Filter["id"] = json::Value::StringList(tableIds);
  // The definitions with what the row reads need (the user field).
  for (const char* k : {"schema", "function"}) q.Project[k] = json::Value(std::int64_t{1});
  auto defs = d_.TableModel->Query(ctx, project, std::move(q));
  NB_TRY(defs);
  // Definitions are fetched in one query and indexed by id, so the loop below needs no further
  // definition read per scope entry.
  std::map<std::string, entitys::TableSchema> byId;
  for (const auto& d : defs->second) {
    entitys::TableSchema s;
    NB_TRY(s.FromEntity(&d));
    byId.emplace(s.ID, std::move(s));
  }
  for (const auto& e : scope) {
    auto def = byId.find(e.TableId);
    if (def == byId.end()) continue;  // a table that is gone
    json::Array rowIds;
    // A scope over the whole table first has to be turned into the ids of its rows; otherwise the
    // entry carries the ids itself. Data that is not a list leaves rowIds empty.
    if (e.All) {
      reldb::QueryOption all;
      auto rows = d_.TableDataModel->Query(ctx, project, e.TableId, all, {}, def->second);
      NB_TRY(rows);
      for (const auto& row : rows->second)
        if (auto it = row.find("id"); it != row.end() && !it->second.is_null()) rowIds.push_back(it->second);
    } else if (const auto* list = e.Data.if_list()) {
      rowIds = *list;
    }
    auto users = d_.TableDataModel->QueryTableDataUser(ctx, project, rowIds, def->second);
    NB_TRY(users);
    for (const auto& u : *users) AddOnce(out.IDs, u);
  }
  for (const auto& [table, ids] : deptInputs) {
    // A table without department ids adds nobody and costs no query.
    if (ids.empty()) continue;
    auto links = d_.UserModel->QueryDeptUser(ctx, project, table, ids);
    NB_TRY(links);
    for (const auto& l : *links) AddOnce(out.IDs, l.UserId);
  }
  return out;
}

errors::Result<entitys::UserSchemaNoStruct> User::Get(const Caller& caller, const std::string& id) {
  auto visible = visibleUsers(caller, false);
  NB_TRY(visible);
  // Decided before the store is asked for the user, so a hidden user and an unknown id look the
  // same to a caller who may not see everyone: an empty record, no error.
  if (!visible->All && !Contains(visible->IDs, id)) return entitys::UserSchemaNoStruct{};
  auto row = d_.UserModel->Get(caller.Ctx, caller.ProjectID, id);
  NB_TRY(row);
  entitys::UserSchemaNoStruct out;
  NB_TRY(out.FromEntity(&*row));
  return out;
}

// Differs from Get in using the inputs of the caller's context and in returning a plain object,
// whose custom values are lifted to the top level.
errors::Result<json::Map> User::GetV2(const Caller& caller, const std::string& id) {
  auto visible = visibleUsers(caller, true);
  NB_TRY(visible);
  if (!visible->All && !Contains(visible->IDs, id)) return json::Map{};
  auto user = d_.UserModel->GetV2(caller.Ctx, caller.ProjectID, id);
  NB_TRY(user);
  auto set = setting(caller);
  NB_TRY(set);
  // Has to come before the password is erased below: a custom property named "password" would
  // otherwise be lifted back into the reply.
  if (HasKeys(set->UserExpand)) LiftCustom(*user, nullptr);
  // No reply carries a password, applications' secrets included.
  user->erase("password");
  return user;
}

// Turns conditions on relations into conditions on user ids. With "rolesId": "r1" and users u1 and
// u2 holding that role, the key disappears and "id" in [u1, u2] takes its place. The top level is
// handled first, then "$and" with its inner "$or" lists, then the top-level "$or". The projection
// is widened along the way, so this must run before the query is sent.
errors::Result<void> User::rewriteFilter(const Caller& caller, reldb::QueryOption& query, const Relations& rel) {
  json::Map& filter = query.Filter;
  json::Map& project = query.Project;
  auto isRelation = [&](const std::string& key) {
    if (key == "rolesId" || key == "departmentId") return true;
    // "teamId" is a relation key only if "team" is one of the department-type tables. The length
    // check keeps a bare "Id" from naming an empty table.
    if (!rel.V2 || key.size() <= 2 || key.compare(key.size() - 2, 2, "Id") != 0) return false;
    return Contains(rel.Tables, key.substr(0, key.size() - 2));
  };
  auto isCustom = [&](const std::string& key) { return rel.V2 && Contains(rel.CustomKeys, key); };

  // Runs while filter still holds its members; further down they are moved into whole.
  ProjectJoinedKeys(filter, rel.V2 ? &rel.Tables : nullptr, project);

  // A resolved relation key: its conditions (operator, user ids), whether
  // it leaves its object, and whether a condition without users is kept.
  struct Resolved {
    std::vector<std::pair<std::string, std::vector<std::string>>> conds;
    bool remove = false;
    // Only the "$or" branches consult this. In an "and" position a condition without users is kept
    // in any case, since dropping it would widen the result.
    bool keepEmpty = true;
  };
  auto resolve = [&](const std::string& key, const json::Value& value) -> errors::Result<Resolved> {
    Resolved out;
    std::string table;  // of departments; "" any table
    const bool roles = key == "rolesId";
    // The answer shows the id and name of the relation filtered by, even though the key itself
    // leaves the filter.
    if (roles) {
      project["roles.id"] = json::kOne;
      project["roles.name"] = json::kOne;
    } else if (key == "departmentId") {
      project["department.id"] = json::kOne;
      project["department.name"] = json::kOne;
      // If a table is really called "department", the key means that table alone; otherwise it
      // covers the departments of any table.
      if (rel.V2 && rel.DeptTable) {
        table = "department";
        out.keepEmpty = false;
      }
    } else {
      table = key.substr(0, key.size() - 2);
      project[table + ".id"] = json::kOne;
      project[table + ".name"] = json::kOne;
      out.keepEmpty = false;
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> asked;
    if (const auto* s = value.if_string()) {
      // A plain text is shorthand for "$in" with one id.
      asked.emplace_back("$in", std::vector<std::string>{*s});
      out.remove = true;
    } else if (const auto* m = value.if_map()) {
      for (const auto& [op, v] : *m) {
        // Names without a "$" are not operators. An object made only of such names leaves remove
        // false, and the key then stays in the filter untouched.
        if (op.find('$') == std::string::npos) continue;
        out.remove = true;
        const auto* list = v.if_list();
        if (!list) continue;
        std::vector<std::string> ids;
        for (auto& id : service::util::formatx::InterfaceListToStringList(*list))
          if (!id.empty()) ids.push_back(std::move(id));
        asked.emplace_back(op, std::move(ids));
      }
    } else {
      return out;
    }
    // The links are looked up by the ids as given, and the operator is applied to the users found.
    // For {"$nin": ["r1"]} with u1 and u2 holding r1, the result is "id" "$nin" [u1, u2], so the
    // negation acts on users and not on links.
    for (auto& [op, ids] : asked) {
      std::vector<std::string> users;
      if (roles) {
        auto links = d_.UserModel->QueryRoleUser(caller.Ctx, caller.ProjectID, ids);
        if (!links) return errors::Err(errors::Wrap400Err(links.error(), kCodeRelateRead));
        for (const auto& l : *links) AddOnce(users, l.UserId);
      } else {
        auto links = d_.UserModel->QueryDeptUser(caller.Ctx, caller.ProjectID, table, ids);
        if (!links) return errors::Err(errors::Wrap400Err(links.error(), kCodeRelateRead));
        for (const auto& l : *links) AddOnce(users, l.UserId);
      }
      out.conds.emplace_back(op, std::move(users));
    }
    return out;
  };
  // Stored custom values live under "custom", so a filter on "level" has to become one on
  // "custom.level".
  auto moveCustom = [&](json::Map& m) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) {
      (void)v;
      if (isCustom(k)) keys.push_back(k);
    }
    for (const auto& k : keys) {
      // taken out first: an insert may move the map's other members
      json::Value v = std::move(m[k]);
      m.erase(k);
      m["custom." + k] = std::move(v);
    }
  };

  // From here on query.Filter is hollow. Every return below must go through done, which moves the
  // members back on success and on failure alike; a bare return would leave the caller with an
  // emptied filter.
  json::Value whole(std::move(filter));
  auto done = [&](errors::Result<void> r) {
    filter = std::move(*whole.if_map());
    return r;
  };
  json::Value* f = &whole;
  // createTime: its texts become points in time.
  if (auto* ct = f->find("createTime"); ct && ct->if_map())
    for (auto& [op, v] : *ct->if_map()) {
      (void)op;
      // Values that are not texts, such as times already converted, pass unchanged.
      const auto* text = v.if_string();
      if (!text) continue;
      // Texts are read with the local time zone; one that cannot be read ends the query instead of
      // being compared as text.
      auto t = timex::ReadTimeText(*text, timex::Zone::Local());
      if (!t) return done(errors::Err(errors::Wrap400Err(t.error(), model::kCodeTimeParse)));
      v = json::Value(*t);
    }
  for (const auto& k : MemberKeys(*f->if_map())) {
    if (isRelation(k)) {
      auto r = resolve(k, *f->find(k));
      if (!r) return done(errors::Err(r.error()));
      if (!r->remove) continue;
      f->erase(k);
      for (auto& [op, ids] : r->conds) ::nb::pkg::utils::RelateFieldQueryToIDQuery(whole, "and", op, ids);
    } else if (isCustom(k)) {
      // Copied before the erase, which destroys the member it comes from.
      json::Value v = *f->find(k);
      f->erase(k);
      (*f)["custom." + k] = std::move(v);
    }
  }
  if (auto* a = f->find("$and"); a && a->if_list()) {
    // Collected here and appended after the loop: growing the list while iterating over it would
    // invalidate the iterators.
    std::vector<json::Value> found;  // conditions for the top-level "$and"
    for (auto& e : *a->if_list()) {
      auto* m = e.if_map();
      if (!m) continue;
      for (const auto& k : MemberKeys(*m)) {
        if (isRelation(k)) {
          auto r = resolve(k, (*m)[k]);
          if (!r) return done(errors::Err(r.error()));
          if (!r->remove) continue;
          m->erase(k);
          for (auto& [op, ids] : r->conds)
            found.push_back(json::Value(json::Map{{"id", json::Value(json::Map{{op, json::Value::StringList(ids)}})}}));
        } else if (k.find("$or") != std::string::npos && (*m)[k].if_list()) {
          for (auto& inner : *(*m)[k].if_list()) {
            auto* im = inner.if_map();
            if (!im) continue;
            for (const auto& ik : MemberKeys(*im)) {
              if (!isRelation(ik)) continue;
              auto r = resolve(ik, (*im)[ik]);
              if (!r) return done(errors::Err(r.error()));
              if (!r->remove) continue;
              im->erase(ik);
              if (auto or_ = im->find("$or"); or_ != im->end() && !or_->second.if_list()) continue;
              for (auto& [op, ids] : r->conds) {
                // An alternative without users could match nobody, so for a department-type table
                // it is left out; for roles it is kept.
                if (ids.empty() && !r->keepEmpty) continue;
                // The helper works on a json::Value, so the map is moved into a holder for the
                // call and moved back afterwards.
                json::Value holder(std::move(*im));
                ::nb::pkg::utils::RelateFieldQueryToIDQueryOrInAnd(holder, op, ids);
                *im = std::move(*holder.if_map());
              }
            }
            moveCustom(*im);
          }
        }
      }
      moveCustom(*m);
    }
    if (!found.empty()) {
      // Each condition stands as its own entry, such as {"id": {"$in": ["u1"]}}, so several
      // conditions on "id" do not overwrite one another.
      auto* list = f->find("$and")->if_list();
      for (auto& c : found) list->push_back(std::move(c));
    }
  }
  if (auto* o = f->find("$or"); o && o->if_list()) {
    // Gathered over all alternatives and added after the loop, because the helper changes whole,
    // which the loop is still iterating over.
    std::vector<std::pair<std::string, std::vector<std::string>>> found;
    for (auto& e : *o->if_list()) {
      auto* m = e.if_map();
      if (!m) continue;
      for (const auto& k : MemberKeys(*m)) {
        if (!isRelation(k)) continue;
        auto r = resolve(k, (*m)[k]);
        if (!r) return done(errors::Err(r.error()));
        if (!r->remove) continue;
        m->erase(k);
        for (auto& c : r->conds)
          if (!c.second.empty() || r->keepEmpty) found.push_back(std::move(c));
      }
      moveCustom(*m);
    }
    for (auto& [op, ids] : found) ::nb::pkg::utils::RelateFieldQueryToIDQuery(whole, "or", op, ids);
  }
  return done({});
}

namespace {

// The "$and" of the filter as a list.
void AndAsList(json::Map& filter) {
  // A single object under "$and" becomes a list of one: {"$and": {"name": "a"}} turns into
  // {"$and": [{"name": "a"}]}. rewriteFilter only enters lists and would pass over the object.
  auto it = filter.find("$and");
  if (it == filter.end() || it->second.is_list_kind()) return;
  json::Array one;
  one.push_back(std::move(it->second));
  it->second = json::Value(std::move(one));
}

}  // namespace

errors::Result<std::pair<std::int64_t, std::vector<entitys::UserSchemaNoStruct>>> User::Query(
    const Caller& caller, reldb::QueryOption& query) {
  // Refusal comes before anything else, so a query on secret keys is rejected without reading the
  // caller's visibility.
  NB_TRY(RefuseSecretKeys(query, UserSecretKey));
  AndAsList(query.Filter);
  auto visible = visibleUsers(caller, false);
  NB_TRY(visible);
  // Nobody visible: the answer is a count of 0 and an empty list, without querying users at all.
  if (!visible->All && visible->IDs.empty()) return std::pair{std::int64_t{0}, std::vector<entitys::UserSchemaNoStruct>{}};
  // The visible ids are joined to the caller's filter by "and", so his own conditions can narrow
  // the set but not extend it.
  if (!visible->All) {
    json::Value f(std::move(query.Filter));
    ::nb::pkg::utils::RelateFieldQueryToIDQuery(f, "and", "$in", visible->IDs);
    query.Filter = std::move(*f.if_map());
  }
  if (!query.Filter.empty()) {
    // Default relations: only "rolesId" and "departmentId" are resolved, while other table keys
    // and custom keys stay as sent.
    NB_TRY(rewriteFilter(caller, query, Relations{}));
  }
  auto rows = d_.UserModel->Query(caller.Ctx, caller.ProjectID, query);
  NB_TRY(rows);
  std::vector<entitys::UserSchemaNoStruct> out;
  for (const auto& row : rows->second) {
    entitys::UserSchemaNoStruct u;
    NB_TRY(u.FromEntity(&row));
    out.push_back(std::move(u));
  }
  // The count is the one the store reports, not the length of the list.
  return std::pair{rows->first, std::move(out)};
}

// The list counterpart of GetV2. It first collects the department-type tables and the requested
// custom properties, since rewriteFilter needs both to recognise its keys.
errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> User::QueryV2(const Caller& caller,
                                                                            reldb::QueryOption& query) {
  const auto& ctx = caller.Ctx;
  const std::string& project = caller.ProjectID;
  NB_TRY(RefuseSecretKeys(query, UserSecretKey));
  NB_TRY(d_.UserModel->RepairDisabled(ctx, project));
  AndAsList(query.Filter);
  auto visible = visibleUsers(caller, true);
  NB_TRY(visible);
  if (!visible->All && visible->IDs.empty()) return std::pair{std::int64_t{0}, std::vector<json::Map>{}};
  if (!visible->All) {
    json::Value f(std::move(query.Filter));
    ::nb::pkg::utils::RelateFieldQueryToIDQuery(f, "and", "$in", visible->IDs);
    query.Filter = std::move(*f.if_map());
  }
  Relations rel;
  rel.V2 = true;
  auto deptTables = d_.TableModel->GetDeptTypeTable(ctx, project);
  NB_TRY(deptTables);
  for (const auto& t : *deptTables) {
    rel.Tables.push_back(t.ID);
    if (t.ID == "department") rel.DeptTable = true;
  }
  auto set = setting(caller);
  NB_TRY(set);
  if (HasKeys(set->UserExpand)) {
    for (const auto& [key, prop] : model::User::GetCustomUserProp(set->UserExpand)) {
      (void)prop;
      // Only custom properties the projection asks for are recorded, and this one list controls
      // both the rewriting of filter keys and the values lifted into the rows.
      if (query.Project.count(key)) rel.CustomKeys.push_back(key);
    }
    // The values are stored together under "custom", so the whole member is requested and
    // LiftCustom picks out the wanted keys afterwards.
    if (!rel.CustomKeys.empty()) query.Project["custom"] = json::Value(std::int64_t{1});
  }
  if (!query.Filter.empty()) {
    NB_TRY(rewriteFilter(caller, query, rel));
  }
  auto rows = d_.UserModel->QueryV2(ctx, project, query);
  NB_TRY(rows);
  for (auto& m : rows->second) {
    // The lift must come before the erasing, so that a custom property named "password" is removed
    // as well.
    LiftCustom(m, &rel.CustomKeys);
    m.erase("custom");
    m.erase("password");
  }
  return rows;
}

}  // namespace nb::internal::app::bll
