// Row permission filters: the rules of a definition's permission object
// turned into conditions on rows (view, edit: whose rows by creator) or on
// users (add: who may add), merged into the caller's query; and the one
// narrowing of row reads and writes that applies them with the visible-row
// scope.

#include "internal/app/bll/rows/b_row_context.h"

#include <algorithm>
#include <deque>
#include <set>
#include <string_view>
#include <unordered_set>

#include "internal/app/bll/rows/b_table_data_context.h"
#include "internal/app/bll/rows/b_table_data_read.h"
#include "internal/app/model/model/users/m_user.h"
#include "json/json.h"
#include "pkg/utils/relate_query.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace formatx = service::util::formatx;
using service::reldb::QueryOption;
using Ctx = nb::logger::Context;
using read::Find;
using read::TextAt;
using namespace context;

namespace {

// The ids of a "roles" or "users" list (texts, or objects with a text "id").
errors::Result<std::vector<std::string>> IdsOf(const json::Value* list) {
  std::vector<std::string> out;
  // A missing list or another kind of value reads as no ids, so a "specificRole" rule without
  // "roles" names nobody instead of failing.
  if (!list || !list->if_list()) return out;
  for (const auto& e : *list->if_list()) {
    if (const std::string* s = e.if_string()) {
      out.push_back(*s);
    } else if (const std::string* id = TextAt(e, "id")) {
      out.push_back(*id);
    } else {
      // One bad element refuses the whole list with a 400. Skipping it would silently change whom
      // the rule names.
      return errors::Err(errors::Wrap400Err(errors::New("ids: neither a text nor an object with an id"),
                                            kCodeRuleIDs));
    }
  }
  return out;
}

// department-type table id -> department ids, from an object of lists.
DeptIDs DeptObject(const json::Value* v) {
  // A value that is no list still leaves its table in the result, with no ids. This matters to
  // callers that test the whole object for emptiness: {"t1": null} counts as naming departments,
  // so they do not fall back to the stored links.
  DeptIDs out;
  if (!v || !v->if_map()) return out;
  for (const auto& [table, ids] : *v->if_map())
    out[table] = ids.if_list() ? formatx::InterfaceListToStringList(*ids.if_list()) : std::vector<std::string>{};
  return out;
}

json::Value Cond(const char* key, json::Value v) { return json::Value::Object({{key, std::move(v)}}); }
json::Value In(const std::vector<std::string>& ids) { return json::Value::Object({{"$in", Texts(ids)}}); }

// The query document of the query text ({} when empty).
errors::Result<json::Map> DocOf(const std::string& queryText) {
  // An empty text and JSON that is no object (say "[1]") both give {}, while text that does not
  // parse is an error the caller passes on.
  if (queryText.empty()) return json::Map{};
  auto v = json::Parse(queryText);
  NB_TRY(v);
  if (json::Map* m = v->if_map()) return std::move(*m);
  return json::Map{};
}

errors::ResponseError Malformed(std::string_view what) {
  return errors::NewResponse(400, errors::kCodeBodyParse, errors::EmptyData(), "查询条件格式错误: %s", what);
}

// Alternatives A joined to the query document: a filter must meet the
// caller's own conditions and at least one of A.
errors::Result<json::Map> Merge(json::Map doc, json::Array alternatives) {
  // Without alternatives the document passes unchanged, so a definition that sets no rule for the
  // operation adds no restriction here.
  if (alternatives.empty()) return doc;
  json::Value any = json::Value::List(std::move(alternatives));
  auto f = doc.find("filter");
  // A "filter" that is absent or no object is replaced outright, since there are no conditions of
  // the caller to keep.
  if (f == doc.end() || !f->second.if_map()) {
    doc["filter"] = json::Value::Object({{"$or", std::move(any)}});
    return doc;
  }
  json::Map& filter = *f->second.if_map();
  auto own = filter.find("$or");
  // The free "$or" slot takes the alternatives: {"status": 1} becomes {"status": 1, "$or": A}, and
  // the caller's own keys still apply beside it.
  if (own == filter.end()) {
    filter["$or"] = std::move(any);
    return doc;
  }
  // The caller already uses "$or". Appending A to that list would let a row pass on the caller's
  // condition alone, so A has to go under "$and" instead. With an own "$or" of [x] the filter ends
  // as {"$or": [x], "$and": [{"$or": A}]}.
  if (!own->second.if_list()) return errors::Err(Malformed("$or"));
  auto all = filter.find("$and");
  if (all == filter.end()) {
    filter["$and"] = json::Value::List({json::Value::Object({{"$or", std::move(any)}})});
    return doc;
  }
  // An own "$and" list is extended, keeping its conditions. One that is no list is refused,
  // because overwriting it would drop what the caller asked for.
  if (!all->second.if_list()) return errors::Err(Malformed("$and"));
  all->second.if_list()->push_back(json::Value::Object({{"$or", std::move(any)}}));
  return doc;
}

// The "permissionLimit" rules each permission sets for operation, in
// order, with the operation's entry (which may list roles, users or
// departments for the rule).
struct LimitRule {
  // Points into the permission array given to LimitRules, which must outlive the rules. The entry
  // is an object whenever a rule is produced.
  const json::Value* entry;
  std::string rule;
};
// A permission {"view": {"permissionLimit": ["self", "sameRole"]}} gives two rules for "view" that
// share one entry, and none for "edit". Permissions of another shape are passed over without an
// error.
std::vector<LimitRule> LimitRules(const json::Array& permissions, const std::string& operation) {
  std::vector<LimitRule> out;
  for (const auto& p : permissions) {
    const json::Map* pm = p.if_map();
    if (!pm) continue;
    const json::Value* entry = Find(*pm, operation);
    if (!entry || !entry->if_map()) continue;
    const json::Value* limits = Find(*entry->if_map(), "permissionLimit");
    if (!limits || !limits->if_list()) continue;
    for (auto& rule : formatx::InterfaceListToStringList(*limits->if_list())) out.push_back({entry, std::move(rule)});
  }
  return out;
}

}  // namespace

// The members behind the rules: users by role links and by department
// links, then the user records that exist (applications only, when asked).
struct MemberReads {
  // May be null, as the user model is optional; the reads below then answer empty lists and the
  // rules built on them match no member.
  model::User* users;
  // Context and project are borrowed from the caller's request, so an instance must not outlive
  // the call that made it.
  const Ctx& ctx;
  std::string_view project;
  bool apps;

  // Links can name users whose record is gone; only ids the store still returns survive. An empty
  // id list is answered before the query is built.
  errors::Result<std::vector<std::string>> Existing(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    if (ids.empty() || !users) return out;
    QueryOption q;
    q.Filter["id"] = Texts(ids);
    if (apps) q.Filter["type"] = json::Value("app");
    q.Project["id"] = json::kOne;
    auto found = users->Query(ctx, project, q);
    NB_TRY(found);
    // in the order the links named them
    std::set<std::string> exist;
    // The store's answer serves only as a set to test against; the result follows the order of
    // ids, whatever order the rows came in.
    for (const auto& u : found->second)
      if (!u.ID.empty()) exist.insert(u.ID);
    for (const auto& id : ids)
      if (exist.count(id)) out.push_back(id);
    return out;
  }
  // Takes two reads: the links of the roles, then the records of the linked users. The user asking
  // is among the result when he holds one of the roles himself.
  errors::Result<std::vector<std::string>> OfRoles(const std::vector<std::string>& roleIds) {
    std::vector<std::string> ids;
    if (roleIds.empty() || !users) return ids;
    auto links = users->QueryRoleUser(ctx, project, roleIds);
    NB_TRY(links);
    for (const auto& l : *links) AddOnce(ids, l.UserId);
    return Existing(ids);
  }
  errors::Result<std::vector<std::string>> OfDepartments(const DeptIDs& depts) {
    std::vector<std::string> ids;
    if (!users) return ids;
    for (const auto& [table, list] : depts) {
      // A table listed without ids contributes no members and costs no read.
      if (list.empty()) continue;
      auto links = users->QueryDeptUser(ctx, project, table, list);
      // A failed read of department links is reported as a 400 with kCodeDeptLinks; errors of the
      // role links pass through as they are.
      if (!links) return errors::Err(errors::Wrap400Err(links.error(), kCodeDeptLinks));
      for (const auto& l : *links) AddOnce(ids, l.UserId);
    }
    return Existing(ids);
  }
  // The user's own department rows grouped by their department-type table,
  // without the departments below them.
  errors::Result<DeptIDs> Own(const std::string& userId) {
    DeptIDs out;
    if (!users) return out;
    auto links = users->QueryUserDept(ctx, project, {userId});
    if (!links) return errors::Err(errors::Wrap400Err(links.error(), kCodeDeptLinks));
    for (const auto& l : *links)
      if (!l.TableId.empty()) AddOnce(out[l.TableId], l.DepartmentId);
    return out;
  }
};

// Each rule adds one alternative on the row's creator, and Merge lets a row pass when it meets at
// least one of them. Roles and departments come from userInfo, so the answer is as current as that
// context; members and, when needed, department links are read from the store.
errors::Result<json::Map> RowContext::filterPermissionDataSQLV2(const Caller& c,
                                                               const std::string& queryText, const json::Map& userInfo,
                                                               const json::Array& permissions,
                                                               const std::string& operation) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  // a user without roles holds an empty role list
  const json::Value* roles = Find(userInfo, "roles");
  // A null list means no roles, but a missing member or another kind is refused: a context without
  // it cannot be judged by the role rules.
  if (!roles || !(roles->if_list() || roles->is_null()))
    return errors::Err(errors::New400Response(kCodeRolesOfContext, "用户的角色ID列表字段不存在或格式错误"));
  std::vector<std::string> roleIds =
      roles->if_list() ? formatx::InterfaceListToStringList(*roles->if_list()) : std::vector<std::string>{};
  // This list also holds the departments below the user's own, which is what sets
  // "cascadeDepartment" apart from "sameDepartment".
  DeptIDs cascade = DeptObject(Find(userInfo, "departmentIDList"));
  const json::Value* uid = Find(userInfo, "id");
  if (!uid || !uid->if_string())
    return errors::Err(errors::New400Response(kCodeIDOfContext, "用户缓存中用户id字段不存在或类型错误"));
  const std::string& userId = *uid->if_string();
  auto doc = DocOf(queryText);
  NB_TRY(doc);

  // apps is false: creators count whether they are applications or not.
  MemberReads members{d_.UserModel.get(), ctx, project, false};
  // the user's own departments: those of the context when it names them,
  // else his own department links
  std::optional<DeptIDs> own;
  // Resolved on first use and kept, so several department rules cost at most one read of the links
  // and rule lists without them cost none. The pointer goes into own and is valid until this
  // method returns.
  auto ownDepts = [&]() -> errors::Result<const DeptIDs*> {
    if (!own) {
      DeptIDs fromContext = DeptObject(Find(userInfo, "department"));
      if (!fromContext.empty()) {
        own = std::move(fromContext);
      } else {
        auto links = members.Own(userId);
        NB_TRY(links);
        own = std::move(*links);
      }
    }
    return &*own;
  };
  auto found = [](const std::vector<std::string>& ids) {
    // Without members the condition is an empty list on "creator", not an "$in" without ids. It
    // still takes a place among the alternatives; leaving it out could empty the list, and Merge
    // would then restrict nothing.
    return ids.empty() ? Cond("creator", json::Value::List()) : Cond("creatorId", In(ids));
  };

  json::Array alternatives;
  for (const auto& [entry, rule] : LimitRules(permissions, operation)) {
    // One "public" rule outweighs the others: for ["self", "public"] the condition collected for
    // "self" is discarded and the caller's query returns as it came.
    if (rule == "public") return std::move(*doc);
    if (rule == "self") {
      alternatives.push_back(Cond("creatorId", json::Value(userId)));
    } else if (rule == "sameRole") {
      auto ids = members.OfRoles(roleIds);
      NB_TRY(ids);
      alternatives.push_back(found(*ids));
    } else if (rule == "specificRole") {
      auto listed = IdsOf(entry->find("roles"));
      NB_TRY(listed);
      // This rule asks about the reader, not the row's creator: it holds when he has at least one
      // of the listed roles.
      bool holds = std::any_of(listed->begin(), listed->end(), [&](const std::string& r) {
        return std::find(roleIds.begin(), roleIds.end(), r) != roleIds.end();
      });
      // Only a failed test adds a condition. Where "specificRole" is the sole rule, a holder of a
      // listed role therefore keeps his filter unchanged.
      if (!holds) alternatives.push_back(Cond("creator", json::Value::List()));
    } else if (rule == "sameDepartment" || rule == "cascadeDepartment") {
      const DeptIDs* depts = &cascade;
      if (rule == "sameDepartment") {
        auto o = ownDepts();
        NB_TRY(o);
        depts = *o;
      }
      auto ids = members.OfDepartments(*depts);
      NB_TRY(ids);
      alternatives.push_back(found(*ids));
    } else if (rule == "specificDepartment") {
      // The entry lists departments per table, and ids are compared only within the same table.
      // With {"t1": ["d1", "d2"]} listed and {"t1": ["d2"]} as the user's own, he is a member
      // through d2; a d2 of table t2 would not count.
      const json::Value* listed = entry->find("department");
      bool member = false;
      if (listed && listed->if_map()) {
        auto o = ownDepts();
        NB_TRY(o);
        for (const auto& [table, ids] : DeptObject(listed)) {
          auto mine = (*o)->find(table);
          if (mine == (*o)->end()) continue;
          for (const auto& id : ids)
            member = member || std::find(mine->second.begin(), mine->second.end(), id) != mine->second.end();
        }
      }
      if (!member) alternatives.push_back(Cond("creator", json::Value::List()));
    }
  }
  return Merge(std::move(*doc), std::move(alternatives));
}

// Rules become conditions on the "id" of users, to be run against the user store. "self",
// "sameRole" and the department rules are judged from the reference user's side: his id, his
// roles, his departments, not those of the caller c.
errors::Result<json::Map> RowContext::filterPermissionAdd(const Caller& c,
                                                         const std::string& queryText,
                                                         const entitys::UserSchema& reference,
                                                         const json::Array& permissions, const std::string& operation,
                                                         bool apps) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  auto row = reference.ToEntity();
  NB_TRY(row);
  // The reference user's own context is needed for his departments; an error in getting it ends
  // the call before a rule is looked at.
  auto info = GetUserInfo(c, *row);
  NB_TRY(info);
  DeptIDs cascade = DeptObject(Find(*info, "departmentIDList"));
  std::vector<std::string> roleIds = reference.RolesIds.value_or(std::vector<std::string>{});
  const std::string& refId = reference.ID;
  auto doc = DocOf(queryText);
  NB_TRY(doc);

  MemberReads members{d_.UserModel.get(), ctx, project, apps};
  auto found = [](const std::vector<std::string>& ids) {
    return ids.empty() ? Cond("id", json::Value::List()) : Cond("id", In(ids));
  };
  json::Array alternatives;
  for (const auto& [entry, rule] : LimitRules(permissions, operation)) {
    if (rule == "public") return std::move(*doc);
    if (rule == "self") {
      alternatives.push_back(Cond("id", json::Value(refId)));
    } else if (rule == "sameRole" || rule == "specificRole") {
      // "sameRole" uses the reference user's roles, "specificRole" the ones its entry lists; from
      // there both read the members alike.
      std::vector<std::string> of = roleIds;
      if (rule == "specificRole") {
        auto listed = IdsOf(entry->find("roles"));
        NB_TRY(listed);
        of = std::move(*listed);
      }
      auto ids = members.OfRoles(of);
      NB_TRY(ids);
      alternatives.push_back(found(*ids));
    } else if (rule == "specificUser") {
      auto listed = IdsOf(entry->find("users"));
      NB_TRY(listed);
      // Listed users enter the condition without a read of their records, so apps does not filter
      // them here. The query that runs the finished filter decides whether they exist and are of
      // the wanted type.
      alternatives.push_back(found(*listed));
    } else if (rule == "sameDepartment" || rule == "cascadeDepartment" || rule == "specificDepartment") {
      DeptIDs depts;
      if (rule == "cascadeDepartment") {
        depts = cascade;
      } else if (rule == "specificDepartment") {
        depts = DeptObject(entry->find("department"));
      } else {
        // Departments named by the context come first; the stored links are read only when it
        // names none.
        DeptIDs fromContext = DeptObject(Find(*info, "department"));
        if (!fromContext.empty()) {
          depts = std::move(fromContext);
        } else {
          auto o = members.Own(refId);
          NB_TRY(o);
          depts = std::move(*o);
        }
      }
      auto ids = members.OfDepartments(depts);
      NB_TRY(ids);
      alternatives.push_back(found(*ids));
    }
  }
  return Merge(std::move(*doc), std::move(alternatives));
}

errors::Result<json::Map> RowContext::filterPermissionDataSQLAddV2(const Caller& c,
                                                                  const std::string& queryText,
                                                                  const entitys::UserSchema& reference,
                                                                  const json::Array& permissions,
                                                                  const std::string& operation) {
  return filterPermissionAdd(c, queryText, reference, permissions, operation, false);
}

errors::Result<json::Map> RowContext::filterPermissionDataSQLAddAppV2(const Caller& c,
                                                                     const std::string& queryText,
                                                                     const entitys::UserSchema& reference,
                                                                     const json::Array& permissions,
                                                                     const std::string& operation) {
  return filterPermissionAdd(c, queryText, reference, permissions, operation, true);
}

// The rules are turned into a user query restricted to the caller's id, and he is admitted when it
// finds him. With caller u1, creator u9 and a "sameRole" rule whose members are u1 and u9, the
// filter is {"id": "u1", "$or": [{"id": {"$in": ["u1", "u9"]}}]} and finds u1. Under "self" alone
// the alternative is {"id": "u9"}, so only the creator himself passes.
errors::Result<bool> RowContext::AddRulesAdmit(const Caller& c,
                                              const std::string& creatorId, const json::Value& permission) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const std::string& userId = c.UserID;
  auto creator = LoadUser(ForUser(c, creatorId));
  NB_TRY(creator);
  entitys::UserSchema reference;
  NB_TRY(reference.FromEntity(&*creator));
  // LoadUser answers an empty user for an id without a row. Without a creator there is nobody to
  // judge the rules against, so the caller is not admitted.
  if (reference.ID.empty()) return false;
  auto info = GetCurrentUserInfo(c);
  NB_TRY(info);
  const json::Value* app = Find(*info, "isApp");
  const bool isApp = app && app->if_bool() && *app->if_bool();
  json::Value text = json::Value::Object({{"filter", json::Value::Object({{"id", json::Value(userId)}})}});
  auto q = json::MarshalValue(text);
  NB_TRY(q);
  auto doc = isApp ? filterPermissionDataSQLAddAppV2(c, *q, reference, json::Array{permission}, "add")
                   : filterPermissionDataSQLAddV2(c, *q, reference, json::Array{permission}, "add");
  NB_TRY(doc);
  QueryOption users;
  if (const json::Value* f = Find(*doc, "filter"); f && f->if_map()) users.Filter = *f->if_map();
  // "public", "self" and "specificUser" do not go through the type test of MemberReads, so the
  // type is demanded again on the final query.
  if (isApp) users.Filter["type"] = json::Value("app");
  users.Project["id"] = json::kOne;
  if (!d_.UserModel) return false;
  auto found = d_.UserModel->Query(ctx, project, users);
  NB_TRY(found);
  return !found->second.empty();
}

// ---- the narrowing ----

errors::Result<bool> RowContext::NarrowWith(const Caller& c, const json::Map& info,
                                           const std::string& queryText,
                                           const entitys::TableSchema& def, json::Map& filter,
                                           const std::string& operation) {
  // The filter is replaced by that of the narrowed query text, not joined to it. queryText must
  // therefore carry the conditions already in filter, or they are lost here.
  if (def.Permission.if_map()) {
    auto narrowed = filterPermissionDataSQLV2(c, queryText, info, json::Array{def.Permission}, operation);
    NB_TRY(narrowed);
    if (const json::Value* f = Find(*narrowed, "filter"); f && f->if_map()) filter = *f->if_map();
  }
  // The helper edits a json::Value in place, so the filter is moved into one and taken back
  // afterwards.
  auto narrow = [&](const std::vector<std::string>& ids) -> errors::Result<bool> {
    json::Value v = json::Value::Object(std::move(filter));
    nb::pkg::utils::RelateFieldQueryToIDQuery(v, "and", "$in", ids);
    filter = v.if_map() ? std::move(*v.if_map()) : json::Map{};
    return true;
  };
  // For such a table the context's department list decides alone and "nodeInUser" is not
  // consulted. No department of this table means no visible row.
  if (def.Function && std::find(def.Function->begin(), def.Function->end(), "dataAuth") != def.Function->end()) {
    // a department-type table: the caller's own departments of it
    std::vector<std::string> ids;
    if (const json::Value* list = Find(info, "departmentIDList"); list && list->if_map())
      if (const json::Value* mine = Find(*list->if_map(), def.ID); mine && mine->if_list())
        ids = formatx::InterfaceListToStringList(*mine->if_list());
    if (ids.empty()) return false;
    return narrow(ids);
  }
  // the scope is the context's own (a context without one sees no row); the
  // table's first entry decides. It is read in place: a scope may name
  // thousands of rows, and only this table's ids are copied, once.
  const json::Value* node = Find(info, "nodeInUser");
  // An absent or null scope shows nothing, whereas a scope of the wrong kind is an error, so that
  // a damaged context is not mistaken for an empty one.
  if (!node || node->is_null()) return false;
  const json::Array* entries = node->if_list();
  if (!entries) return errors::Err(errors::Plain("可见数据范围不是列表"));
  const json::Map* mine = nullptr;
  // The loop runs on after the match: later elements are still checked for their kind, and !mine
  // keeps the first entry of the table.
  for (const auto& e : *entries) {
    const json::Map* m = e.if_map();
    if (!m) return errors::Err(errors::Plain("可见数据范围的元素不是对象"));
    if (const std::string* t = TextAt(e, "tableId"); !mine && t && *t == def.ID) mine = m;
  }
  if (!mine) return false;
  // A whole-table entry needs no id condition; the permission conditions set above stay in force.
  if (const json::Value* all = Find(*mine, "all"); all && all->if_bool() && *all->if_bool()) return true;
  const json::Value* data = Find(*mine, "data");
  const json::Array* list = data ? data->if_list() : nullptr;
  if (!list) return false;
  std::vector<std::string> ids;
  ids.reserve(list->size());
  // Holds views, not copies: they point into the context's own texts or into converted, both of
  // which stay in place while the loop runs.
  std::unordered_set<std::string_view> seen;
  seen.reserve(list->size());
  // A deque keeps its elements where they are when it grows. A vector would move its strings on
  // reallocation and leave the views in seen dangling.
  std::deque<std::string> converted;  // ids of other kinds as their text (those kept, as before)
  for (const auto& v : *list) {
    std::string_view id;
    if (const std::string* text = v.if_string()) {
      id = *text;
    } else {
      std::string t = formatx::InterfaceTypeToString(v);
      if (t.empty()) continue;
      id = converted.emplace_back(std::move(t));
    }
    // Repeated ids are kept once, in first-seen order: ["a", "b", "a"] gives a, b.
    if (seen.insert(id).second) ids.emplace_back(id);
  }
  // An entry that yields no id means no visible row, answered as false instead of with an "$in"
  // over nothing.
  if (ids.empty()) return false;
  return narrow(ids);
}

errors::Result<void> RowContext::PermissionConditions(const Caller& c, const std::string& queryText,
                                                     const entitys::TableSchema& def, json::Map& filter,
                                                     const std::string& operation, const json::Map* context) {
  // Without a permission object there are no conditions, and the context is not even read.
  if (!def.Permission.if_map()) return {};
  // Owns the context whenever this method fetched it; the raw pointer used below stays valid only
  // as long as this does.
  std::shared_ptr<const json::Map> info;
  if (!context) {
    auto cached = SharedContext(c);
    NB_TRY(cached);
    info = std::move(*cached);
    context = info.get();
  }
  // Also reached when the caller handed in an empty context. The rules need "roles" and "id", and
  // {} would be refused for lacking them.
  if (context->empty()) {
    auto fresh = GetCurrentUserInfo(c);
    NB_TRY(fresh);
    info = std::make_shared<const json::Map>(std::move(*fresh));
    context = info.get();
  }
  auto narrowed = filterPermissionDataSQLV2(c, queryText, *context, json::Array{def.Permission}, operation);
  NB_TRY(narrowed);
  // As in NarrowWith, the filter of the narrowed text takes the place of the given one, but no
  // visible-row scope follows.
  if (const json::Value* f = Find(*narrowed, "filter"); f && f->if_map()) filter = *f->if_map();
  return {};
}

errors::Result<bool> RowContext::NarrowRowFilter(const Caller& c,
                                                const std::string& queryText, const entitys::TableSchema& def,
                                                json::Map& filter, const std::string& operation,
                                                std::shared_ptr<const json::Map>* used,
                                                const entitys::User* row) {
  // the cached context with the validity test of its user; none cached:
  // the one the login would build, stored for the next request
  auto cached = SharedContext(c);
  // A context that cannot be read ends the request with the error; the rows are not served without
  // narrowing.
  NB_TRY(cached);
  std::shared_ptr<const json::Map> info = std::move(*cached);
  if (!info->empty()) {
    NB_TRY(CheckValidity(c, row));
  } else {
    auto fresh = GetCurrentUserInfo(c);
    NB_TRY(fresh);
    info = std::make_shared<const json::Map>(std::move(*fresh));
  }
  // Set before the narrowing itself, so the caller has the context even when the answer is false
  // or an error.
  if (used) *used = info;
  return NarrowWith(c, *info, queryText, def, filter, operation);
}

errors::Result<bool> RowContext::NarrowRowFilter(const Caller& c,
                                                const entitys::TableSchema& def, const std::string& operation,
                                                QueryOption& option) {
  auto narrowed = Narrowed(c);
  NB_TRY(narrowed);
  // The root user and administrators leave here with the option as it was, including the rewrite
  // for the store, which is not applied to them.
  if (!*narrowed) return true;
  // the caller's own conditions are those of the option itself
  auto text = json::MarshalValue(json::Value::Object({{"filter", json::Value::Object(option.Filter)}}));
  NB_TRY(text);
  // The text was made from option.Filter beforehand because the permission step overwrites that
  // filter with the text's; the conditions the option came with survive through it.
  auto seen = NarrowRowFilter(c, *text, def, option.Filter, operation);
  if (!seen || !*seen) return seen;
  // Has to come last: the narrowing adds conditions such as "creatorId" that must be rewritten for
  // the store too. The overload taking a query text leaves this step to its callers.
  NB_TRY(NarrowedForStore(def, option.Filter));
  return true;
}

errors::Result<void> RowContext::NarrowedForStore(const entitys::TableSchema& def, json::Map& filter) {
  auto cols = RowReads::ColumnMapOf(def);
  NB_TRY(cols);
  // RewritePass fills a second map that this path has no use for; only the rewritten filter is
  // kept.
  json::Map ignored;
  return read::RewritePass(filter, read::RelationsOf(def), *cols, ignored);
}

}  // namespace nb::internal::app::bll
