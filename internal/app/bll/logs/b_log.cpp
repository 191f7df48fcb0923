#include "internal/app/bll/logs/b_log.h"

#include <functional>
#include <optional>
#include <string_view>

#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/model/model/m_embed.h"
#include "internal/app/model/model/logs/m_log.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/users/m_user.h"
#include "internal/app/module/require.h"
#include "pkg/utils/relate_query.h"
#include "service/util/formatx/formatx.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
namespace timex = service::util::timex;
namespace utils = ::nb::pkg::utils;

namespace {

// Filter keys naming a related object by id, and the column each becomes.
struct RelationKey {
  std::string_view key, column;
  bool name;  // ".name" is projected too
};
constexpr RelationKey kRelationKeys[] = {
    {"userId", "user", true},           {"nodeId", "node", true},       {"eventId", "event", true},
    {"modelId", "model", true},         {"tableId", "table", true},     {"reportId", "report", true},
    {"warningId", "warning", false},    {"dashboardId", "dashboard", true},
    {"confirmUserId", "confirmUser", true}, {"eventHandlerId", "eventHandler", true},
};
// The relations whose paths ("<relation>.<field>") a filter may name.
constexpr std::string_view kRelationPaths[] = {"department", "model",        "warning", "confirmUser",
                                               "node",       "dashboard",    "table",   "event",
                                               "eventHandler", "report",     "nodes",   "user"};

const RelationKey* RelationKeyOf(std::string_view k) {
  for (const auto& r : kRelationKeys)
    if (r.key == k) return &r;
  return nullptr;
}

bool HasDollarKey(const json::Value& v) {
  const auto* m = v.if_map();
  if (!m) return false;
  for (const auto& [k, _] : *m)
    if (k.find('$') != std::string::npos) return true;
  return false;
}

// Inside one map: a relation id key moves under its column (a text, or
// an operator map) and its projections are added.
void MoveRelationKey(json::Map& m, const std::string& k, const RelationKey& rel, json::Map& project) {
  project[std::string(rel.column) + ".id"] = json::Value(1);
  if (rel.name) project[std::string(rel.column) + ".name"] = json::Value(1);
  auto it = m.find(k);
  if (it == m.end()) return;
  if (it->second.is_string() || HasDollarKey(it->second)) {
    json::Value v = std::move(it->second);
    m.erase(it);
    m[std::string(rel.column)] = std::move(v);
  }
}

}  // namespace

json::Array ScopeMembers(const std::vector<entitys::FilterTableAndData>& scope) {
  json::Array out;
  for (const auto& e : scope) {
    json::Map m{{"table", json::Value(e.TableId)}};
    if (!e.All) m["tableData"] = json::Value(json::Map{{"$in", e.Data.is_null() ? json::Value(json::Array{}) : e.Data}});
    out.push_back(json::Value(std::move(m)));
  }
  return out;
}

errors::Result<std::shared_ptr<Log>> Log::New(Deps d) {
  NB_TRY(module::Check("bll::Log", {module::Required("LogModel", d.LogModel), module::Required("Writer", d.Writer),
                                    module::Required("RoleModel", d.RoleModel),
                                    module::Required("UserModel", d.UserModel),
                                    module::Required("TableModel", d.TableModel),
                                    module::Required("Context", d.Context)}));
  return std::shared_ptr<Log>(new Log(std::move(d)));
}

errors::Result<void> Log::Create(const Caller& in, entitys::LogSchema& log) {
  return d_.Writer->Store(in.Ctx, in.ProjectID, log);
}

errors::Result<bool> Log::seesAll(const Caller& in) {
  if (in.UserID.empty()) return false;
  if (!d_.RootUserName.empty() && in.UserID == d_.RootUserName) return true;
  return d_.RoleModel->AdminRoleCheck(in.Ctx, in.ProjectID, in.UserID);
}

errors::Result<json::Array> Log::permissionMembers(const Caller& in) {
  NB_ASSIGN_OR_RETURN(auto user, d_.UserModel->Get(in.Ctx, in.ProjectID, in.UserID));
  auto info = d_.Context->GetUserInfo(in, user);
  if (!info) return errors::Err(errors::Wrap400Err(info.error(), kCodeLogUserContext));
  std::vector<std::string> perms;
  if (auto it = info->find("tableFilterPermission"); it != info->end())
    if (const auto* list = it->second.if_list()) perms = service::util::formatx::InterfaceListToStringList(*list);
  json::Array texts;
  for (auto& p : perms)
    if (!p.empty()) texts.push_back(json::Value(std::move(p)));
  json::Array out;
  out.push_back(json::Value(json::Map{{"needPermission", json::Value(json::Map{{"$in", json::Value(std::move(texts))}})}}));
  out.push_back(json::Value(json::Map{{"tableData", json::Value("")}}));
  out.push_back(json::Value(json::Map{{"tableData", json::Value(nullptr)}}));
  return out;
}

errors::Result<bool> Log::MaySee(const Caller& in, const std::string& id, std::string_view table) {
  NB_ASSIGN_OR_RETURN(bool all, seesAll(in));
  if (all) return true;
  NB_ASSIGN_OR_RETURN(auto scope, d_.Context->GetFilterIDs(in));
  if (scope.empty()) return false;
  NB_ASSIGN_OR_RETURN(auto inScope, d_.LogModel->CountIn(in.Ctx, in.ProjectID, table,
                                                         {{"id", json::Value(id)},
                                                          {"$or", json::Value(ScopeMembers(scope))}}));
  if (inScope > 0) return true;
  NB_ASSIGN_OR_RETURN(auto perm, permissionMembers(in));
  NB_ASSIGN_OR_RETURN(auto n, d_.LogModel->CountIn(in.Ctx, in.ProjectID, table,
                                                   {{"id", json::Value(id)}, {"$or", json::Value(std::move(perm))}}));
  return n > 0;
}

errors::Result<entitys::LogSchema> Log::Get(const Caller& in, const std::string& id) {
  NB_ASSIGN_OR_RETURN(bool visible, MaySee(in, id, entitys::Log::TableName()));
  if (!visible) return entitys::LogSchema{};
  NB_ASSIGN_OR_RETURN(auto row, d_.LogModel->Get(in.Ctx, in.ProjectID, id));
  entitys::LogSchema out;
  if (row.ID.empty()) return out;
  NB_TRY(out.FromEntity(&row));
  return out;
}

errors::Result<json::Map> Log::GetV2(const Caller& in, const std::string& id) {
  NB_ASSIGN_OR_RETURN(bool visible, MaySee(in, id, entitys::Log::TableName()));
  if (!visible) return json::Map{};
  return d_.LogModel->GetV2(in.Ctx, in.ProjectID, id);
}

errors::Result<bool> Log::rewrite(const Caller& in, reldb::QueryOption& query, bool keepLogObj) {
  json::Map& filter = query.Filter;
  json::Map& project = query.Project;
  // the department-type tables
  NB_ASSIGN_OR_RETURN(auto deptTables, d_.TableModel->GetDeptTypeTable(in.Ctx, in.ProjectID));
  bool hasDepartment = false;
  for (const auto& t : deptTables) hasDepartment = hasDepartment || t.ID == "department";
  auto isRelationPath = [&](const std::string& k) {
    auto path = [&](std::string_view name) { return k.size() > name.size() && model::UnderKey(k, name); };
    for (auto name : kRelationPaths)
      if (path(name)) return true;
    for (const auto& t : deptTables)
      if (path(t.ID)) return true;
    return false;
  };
  // The department table a department key names ("" for "departmentId"
  // without the department table); nullopt: no department key.
  auto deptTableOf = [&](const std::string& k) -> std::optional<std::string> {
    for (const auto& t : deptTables)
      if (k == t.ID + "Id") return t.ID;
    if (k == "departmentId") return std::string();
    return std::nullopt;
  };
  // The scope members of the department rows a value names; nullopt: the
  // value names none (no condition); an empty list: no log can match.
  auto deptMembers = [&](const std::string& table, const json::Array& ids) -> errors::Result<json::Array> {
    auto scope = d_.Context->QueryTableDataDeptByDept(in, table, ids);
    if (!scope) return errors::Err(errors::Wrap400Err(scope.error(), kCodeLogDepartments));
    return ScopeMembers(*scope);
  };
  auto deptProjection = [&](const std::string& table, bool topLevel) {
    if (table.empty()) {
      project["department.id"] = json::Value(1);
      project["department.name"] = json::Value(1);
    } else if (topLevel) {
      project[table + ".id"] = json::Value(1);
      project[table + ".name"] = json::Value(1);
    }
  };
  // A department key of map m: each list its value names restricts the logs
  // through merge; false when a list leaves no log.
  using Merge = std::function<void(const json::Array&)>;
  auto department = [&](json::Map& m, const std::string& k, const std::string& table,
                        const Merge& merge) -> errors::Result<bool> {
    auto it = m.find(k);
    if (it == m.end()) return true;
    if (const auto* text = it->second.if_string()) {
      NB_ASSIGN_OR_RETURN(auto members, deptMembers(table, json::Array{json::Value(*text)}));
      if (members.empty()) return false;
      merge(members);
      m.erase(k);
      return true;
    }
    auto* ops = it->second.if_map();
    if (!ops) return true;
    json::Map copy = *ops;
    m.erase(k);
    for (const auto& [op, v] : copy) {
      if (op.find('$') == std::string::npos) continue;
      const auto* list = v.if_list();
      if (!list) continue;  // an operator on one value restricts nothing
      NB_ASSIGN_OR_RETURN(auto members, deptMembers(table, *list));
      if (members.empty()) return false;
      merge(members);
    }
    return true;
  };
  json::Value whole(std::move(filter));
  // refreshed after each merge: a merge may replace the filter's map
  json::Map* top = whole.if_map();
  // Relation paths are projected so that the store reads their objects.
  std::vector<std::string> keys;
  for (const auto& [k, v] : *top) keys.push_back(k);
  for (const auto& k : keys) {
    if (isRelationPath(k)) project[k] = json::Value(1);
    const auto* list = (*top)[k].if_list();
    if (!list || (k != "$and" && k != "$or")) continue;
    for (const auto& member : *list) {
      const auto* mm = member.if_map();
      if (!mm) continue;
      for (const auto& [mk, mv] : *mm) {
        if (isRelationPath(mk)) project[mk] = json::Value(1);
        if (k != "$and" || mk.find("$or") == std::string::npos || !mv.if_list()) continue;
        for (const auto& inner : *mv.if_list())
          if (const auto* im = inner.if_map())
            for (const auto& [ik, _] : *im)
              if (isRelationPath(ik)) project[ik] = json::Value(1);
      }
    }
  }
  // Keys naming related objects become their columns
  for (const auto& k : keys) {
    if (!top->contains(k)) continue;
    if (k == "time" && (*top)[k].if_map()) {
      for (auto& [op, v] : *(*top)[k].if_map()) {
        const auto* text = v.if_string();
        if (!text) continue;
        auto t = timex::ReadTimeText(*text, timex::Zone::Local());
        if (!t) return errors::Err(errors::Wrap400Err(t.error(), kCodeLogTime));
        v = json::Value(*t);
      }
      continue;
    }
    if (const auto* rel = RelationKeyOf(k)) {
      MoveRelationKey(*top, k, *rel, project);
      continue;
    }
    if (auto table = deptTableOf(k)) {
      deptProjection(*table, true);
      NB_ASSIGN_OR_RETURN(bool any, department(*top, k, *table, [&](const json::Array& members) {
                            utils::RelateFieldQueryToTableDataQueryOr(whole, members);
                            top = whole.if_map();
                          }));
      if (!any) return false;
      continue;
    }
    auto* list = (*top)[k].if_list();
    if (!list || (k != "$and" && k != "$or")) continue;
    const bool inAnd = k == "$and";
    // the members are walked on a copy: merges may append to this list
    json::Array members = *list;
    json::Array pending;  // scope members for the top-level "$or" ($or rule)
    json::Array ands;     // scope members for the top-level "$and" ($and rule)
    for (auto& member : members) {
      auto* mm = member.if_map();
      if (!mm) continue;
      std::vector<std::string> mkeys;
      for (const auto& [mk, _] : *mm) mkeys.push_back(mk);
      for (const auto& mk : mkeys) {
        if (!mm->contains(mk)) continue;
        if (const auto* rel = RelationKeyOf(mk)) {
          MoveRelationKey(*mm, mk, *rel, project);
          continue;
        }
        if (auto table = deptTableOf(mk)) {
          deptProjection(*table, false);
          NB_ASSIGN_OR_RETURN(bool any, department(*mm, mk, *table, [&](const json::Array& add) {
                                for (const auto& a : add) (inAnd ? ands : pending).push_back(a);
                              }));
          if (!any) return false;
          continue;
        }
        auto* inner = inAnd && mk.find("$or") != std::string::npos ? (*mm)[mk].if_list() : nullptr;
        if (!inner) continue;
        json::Array extra;
        for (auto& in2 : *inner) {
          auto* im = in2.if_map();
          if (!im) continue;
          std::vector<std::string> ikeys;
          for (const auto& [ik, _] : *im) ikeys.push_back(ik);
          for (const auto& ik : ikeys) {
            if (const auto* rel = RelationKeyOf(ik)) {
              MoveRelationKey(*im, ik, *rel, project);
              continue;
            }
            if (auto table = deptTableOf(ik)) {
              deptProjection(*table, false);
              NB_ASSIGN_OR_RETURN(bool any, department(*im, ik, *table, [&](const json::Array& add) {
                                    for (const auto& a : add) extra.push_back(a);
                                  }));
              if (!any) return false;
            }
          }
        }
        if (!extra.empty()) {
          json::Value holder(std::move(*mm));
          utils::RelateFieldQueryToTableDataQueryDeptOrInAnd(holder, extra);
          *mm = std::move(*holder.if_map());
        }
      }
    }
    (*top)[k] = json::Value(std::move(members));
    if (!ands.empty()) utils::RelateFieldQueryToTableDataQueryDeptAnd(whole, ands);
    if (!pending.empty()) utils::RelateFieldQueryToTableDataQueryDeptOr(whole, pending);
    top = whole.if_map();
  }
  if (!keepLogObj) top->erase("logObj");
  filter = std::move(*whole.if_map());
  return true;
}

errors::Result<bool> Log::Narrow(const Caller& in, reldb::QueryOption& query, bool keepLogObj) {
  // What the caller may see
  NB_ASSIGN_OR_RETURN(bool all, seesAll(in));
  if (!all) {
    NB_ASSIGN_OR_RETURN(auto scope, d_.Context->GetFilterIDs(in));
    if (scope.empty()) return false;
    json::Array members = ScopeMembers(scope);
    NB_ASSIGN_OR_RETURN(auto perm, permissionMembers(in));
    for (auto& p : perm) members.push_back(std::move(p));
    json::Value whole(std::move(query.Filter));
    utils::RelateFieldQueryToTableDataQueryOr(whole, members);
    query.Filter = std::move(*whole.if_map());
  }
  if (query.Filter.empty()) return true;
  return rewrite(in, query, keepLogObj);
}

errors::Result<Log::Page> Log::Query(const Caller& in, reldb::QueryOption& query) {
  Page page;
  // A search replaces the filter by the search and the plain keys
  if (!query.Filter.empty()) {
    json::Map searched;
    bool search = false;
    for (const char* k : {"type", "user", "time", "userId", "remoteAddr"})
      if (auto it = query.Filter.find(k); it != query.Filter.end()) searched[std::string(k)] = it->second;
    for (auto [from, to] : {std::pair<const char*, const char*>{"data", "dataTmpName"}, {"logObj", "objTmpName"}}) {
      auto it = query.Filter.find(from);
      if (it == query.Filter.end()) continue;
      const auto* m = it->second.if_map();
      auto at = m ? m->find("$regex") : json::Map::const_iterator();
      const auto* re = m && at != m->end() ? at->second.if_string() : nullptr;
      if (!re) continue;
      searched[std::string(to)] = json::Value(json::Map{{"$regex", json::Value(*re)}});
      search = true;
    }
    if (search) query.Filter = std::move(searched);
  }
  // The latest log of each value of a distinct key
  if (!query.Distinct.empty()) {
    const std::string key = query.Distinct.begin()->first;
    reldb::QueryOption group;
    group.Project["max(time) as time"] = json::Value(1);
    group.GroupBy[key] = json::Value("");
    NB_ASSIGN_OR_RETURN(auto latest, d_.LogModel->QueryGroup(in.Ctx, in.ProjectID, std::move(group)));
    json::Array members;
    for (auto& row : latest.second) {
      json::Map m;
      for (const std::string& k : {key, std::string("time")})
        if (auto it = row.find(k); it != row.end() && !it->second.is_null() &&
                                   !(it->second.is_string() && it->second.if_string()->empty()))
          m[k] = it->second;
      members.push_back(json::Value(std::move(m)));
    }
    if (!members.empty()) {
      json::Value whole(std::move(query.Filter));
      utils::RelateFieldQueryToTableDataQueryOr(whole, members);
      query.Filter = std::move(*whole.if_map());
    }
  }
  NB_ASSIGN_OR_RETURN(bool any, Narrow(in, query));
  if (!any) return page;
  if (!query.GroupBy.empty()) {
    NB_ASSIGN_OR_RETURN(auto grouped, d_.LogModel->QueryGroup(in.Ctx, in.ProjectID, query));
    page.Count = grouped.first;
    page.Groups = std::move(grouped.second);
    page.Grouped = true;
    return page;
  }
  NB_ASSIGN_OR_RETURN(auto found, d_.LogModel->Query(in.Ctx, in.ProjectID, query));
  page.Count = found.first;
  page.Logs.reserve(found.second.size());
  for (auto& row : found.second) {
    entitys::LogSchema s;
    NB_TRY(s.FromEntity(&row));
    page.Logs.push_back(std::move(s));
  }
  return page;
}

errors::Result<void> Log::mayChange(const Caller& in) {
  if (in.RequestType == "service") return {};
  NB_ASSIGN_OR_RETURN(bool all, seesAll(in));
  if (!all) return errors::Err(errors::ErrNoPerm);
  return {};
}

errors::Result<void> Log::Update(const Caller& in, const std::string& id, entitys::LogSchema log) {
  NB_TRY(mayChange(in));
  log.ID = id;
  NB_ASSIGN_OR_RETURN(auto row, log.ToEntity());
  NB_ASSIGN_OR_RETURN(auto n, d_.LogModel->Update(in.Ctx, in.ProjectID, row));
  if (n == 0) return errors::Err(errors::ErrNotFound);
  return {};
}

errors::Result<void> Log::Replace(const Caller& in, const std::string& id, entitys::LogSchema log) {
  NB_TRY(mayChange(in));
  NB_ASSIGN_OR_RETURN(auto stored, d_.LogModel->Get(in.Ctx, in.ProjectID, id));
  if (stored.ID.empty()) return errors::Err(errors::ErrNotFound);
  log.ID = id;
  NB_ASSIGN_OR_RETURN(auto row, log.ToEntity());
  row.Time = stored.Time;
  NB_TRY(d_.LogModel->Replace(in.Ctx, in.ProjectID, row));
  return {};
}

errors::Result<void> Log::Delete(const Caller& in, const std::string& id) {
  NB_TRY(mayChange(in));
  NB_ASSIGN_OR_RETURN(auto stored, d_.LogModel->Get(in.Ctx, in.ProjectID, id));
  if (stored.ID.empty()) return errors::Err(errors::ErrNotFound);
  NB_TRY(d_.LogModel->Delete(in.Ctx, in.ProjectID, id));
  return {};
}

}  // namespace nb::internal::app::bll
