// What rows a caller may see: who is narrowed at all, the converters from
// data settings to scope entries, the table sweep, the visible-row scope of
// the login cache and its fallback from the built-in department tree, the
// scopes of given departments and users, and the warning scope.

#include "internal/app/bll/rows/b_row_context.h"

#include <algorithm>
#include <set>

#include "internal/app/bll/rows/b_table_data_context.h"
#include "internal/app/bll/rows/b_table_data_read.h"
#include "internal/app/model/model/depts/m_dept.h"
#include "internal/app/model/model/m_setting.h"
#include "internal/app/model/model/users/m_user.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/relate_query.h"
#include "service/entitys/setting.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace formatx = service::util::formatx;
using service::reldb::QueryOption;

using read::Find;
using read::TextAt;

using namespace context;

namespace {

// The entries of scope, each cut down to what the first entry of its table
// in bound shows (the entry the row reads use); tables bound does not name
// go.
RowScope WithinScope(RowScope scope, const RowScope& bound) {
  RowScope out;
  for (auto& e : scope) {
    auto b = std::find_if(bound.begin(), bound.end(), [&](const auto& x) { return x.TableId == e.TableId; });
    if (b == bound.end()) continue;
    if (!b->All) {
      json::Array kept;
      const json::Array* shown = b->Data.if_list();
      if (shown && e.All) {
        kept = *shown;
      } else if (shown) {
        if (const json::Array* mine = e.Data.if_list())
          for (const auto& id : *mine)
            if (std::find(shown->begin(), shown->end(), id) != shown->end()) kept.push_back(id);
      }
      e.All = false;
      e.Data = json::Value::List(std::move(kept));
    }
    out.push_back(std::move(e));
  }
  return out;
}

errors::ResponseError Wrapped(std::int64_t code, const errors::ResponseError& cause) {
  return errors::Wrap400Err(cause, code);
}

entitys::FilterTableAndData Whole(const std::string& table) {
  entitys::FilterTableAndData e;
  e.TableId = table;
  e.All = true;
  return e;
}

entitys::FilterTableAndData Chosen(const std::string& table, json::Array ids) {
  entitys::FilterTableAndData e;
  e.TableId = table;
  e.Data = json::Value::List(std::move(ids));
  return e;
}

}  // namespace

errors::Result<bool> RowContext::Narrowed(const Caller& c, entitys::User* row) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const std::string& userId = c.UserID;
  if (!userId.empty() && userId == d_.RootUserName) return false;
  auto admin = d_.RoleModel->AdminRoleCheck(ctx, project, userId, row);
  NB_TRY(admin);
  return !*admin;
}

// ---- converters ----

errors::Result<void> RowContext::AnalyzeFilterDataSetting(const std::vector<entitys::GeneralTable>& tables,
                                                         const std::vector<entitys::DataSetting>& settings,
                                                         RowScope& out) {
  for (const auto& t : tables) out.push_back(Whole(t.ID));
  for (const auto& s : settings) {
    if (!s.SelectRecord || s.SelectRecord->empty()) continue;
    json::Array ids;
    for (const auto& r : *s.SelectRecord) ids.push_back(r.ID);
    out.push_back(Chosen(s.Table.ID, std::move(ids)));
  }
  return {};
}

errors::Result<void> RowContext::AnalyzeFilterDataSettingOld(const Caller& c,
                                                            const std::vector<entitys::DataSetting>& settings,
                                                            RowScope& out) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  for (const auto& s : settings) {
    if (s.SelectType == "范围定义") {
      const json::Map* q = s.Query.if_map();
      if (!q || q->empty()) {
        out.push_back(Whole(s.Table.ID));
        continue;
      }
      auto text = json::MarshalValue(s.Query);
      NB_TRY(text);
      QueryOption option;
      NB_TRY(json::Unmarshal(*text, option));
      // the query's rows as the root user reads them
      if (!d_.Ranges) return errors::Err(errors::New("no reader of range settings"));
      Caller root{.Ctx = ctx, .ProjectID = std::string(project), .UserID = d_.RootUserName, .RequestType = "service"};
      auto rows = d_.Ranges->RootQuery(root, s.Table.ID, *text, std::move(option));
      NB_TRY(rows);
      json::Array ids;
      for (const auto& row : *rows)
        if (const json::Value* id = Find(row, "id"); id && !id->is_null()) ids.push_back(*id);
      out.push_back(Chosen(s.Table.ID, std::move(ids)));
    } else if (s.SelectType == "记录选择") {
      if (!s.SelectRecord || s.SelectRecord->empty()) continue;
      json::Array ids;
      for (const auto& r : *s.SelectRecord) ids.push_back(r.ID);
      out.push_back(Chosen(s.Table.ID, std::move(ids)));
    } else {
      out.push_back(Whole(s.Table.ID));
    }
  }
  return {};
}

// ---- the table sweep ----

errors::Result<void> RowContext::SweepScope(const Caller& c, RowScope& scope,
                                           bool login, const std::map<std::string, bool>& deptTables) {
  QueryOption all;
  all.Project = {{"id", json::kOne}, {"schema", json::kOne}};
  auto tables = QueryTableSchema(ForUser(c, d_.RootUserName), std::move(all));
  NB_TRY(tables);
  for (const auto& m : tables->second) {
    entitys::TableSchema def;
    if (const json::Value* id = Find(m, "id"); id && id->if_string()) def.ID = *id->if_string();
    if (const json::Value* schema = Find(m, "schema")) def.Schema = *schema;
    std::vector<std::string> fields;
    if (login) {
      fields = DeptFields(def.Schema, deptTables);
    } else if (std::string f = DeptFieldOld(def.Schema); !f.empty()) {
      fields.push_back(std::move(f));
    }
    auto entry = std::find_if(scope.begin(), scope.end(), [&](const auto& e) { return e.TableId == def.ID; });
    if (entry != scope.end() && entry->All) continue;
    if (fields.empty()) {
      if (entry != scope.end())
        entry->All = true;
      else
        scope.push_back(Whole(def.ID));
      continue;
    }
    // the rows no department holds
    QueryOption rq;
    rq.Project["id"] = json::kOne;
    for (const auto& f : fields) rq.Project[f] = json::kOne;
    auto rows = RootRows(c, def, std::move(rq));
    NB_TRY(rows);
    json::Array free;
    for (const auto& row : *rows) {
      bool unassigned = false;
      if (login) {
        unassigned = Unassigned(row, fields);
      } else {
        // the fallback counts a field missing from the row as set
        const json::Value* v = Find(row, fields.front());
        unassigned = v && (v->is_null() || (v->if_string() && v->if_string()->empty()));
      }
      if (!unassigned) continue;
      if (const json::Value* id = Find(row, "id")) free.push_back(*id);
    }
    if (entry != scope.end()) {
      if (!entry->Data.if_list()) entry->Data = json::Value::List();
      json::Array& held = *entry->Data.if_list();
      for (auto& id : free)
        if (std::find(held.begin(), held.end(), id) == held.end()) held.push_back(std::move(id));
    } else if (!login || !free.empty()) {
      scope.push_back(Chosen(def.ID, std::move(free)));
    }
  }
  return {};
}

// ---- reading the scope ----

errors::Result<RowScope> RowContext::GetFilterIDs(const Caller& c) {
  auto info = LoginContext(c);
  NB_TRY(info);
  const json::Value* scope = Find(*info, "nodeInUser");
  if (!scope) return RowScope{};
  return ScopeOf(*scope);
}

errors::Result<std::pair<DeptIDs, RowScope>> RowContext::GetFilterIDsWithDeptV2(const Caller& c) {
  auto info = LoginContext(c);
  NB_TRY(info);
  std::pair<DeptIDs, RowScope> out;
  if (const json::Value* scope = Find(*info, "nodeInUser")) {
    auto s = ScopeOf(*scope);
    NB_TRY(s);
    out.second = std::move(*s);
  }
  if (const json::Value* d = Find(*info, "departmentIDList"); d && d->if_map())
    for (const auto& [table, ids] : *d->if_map())
      out.first[table] = ids.if_list() ? formatx::InterfaceListToStringList(*ids.if_list()) : std::vector<std::string>{};
  return out;
}

errors::Result<RowContext::OldScope> RowContext::ComputeOldScope(const Caller& c, const entitys::User& user,
                                                               bool sweep) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  OldScope out;
  if (d_.UserModel) {
    auto links = d_.UserModel->QueryUserDept(ctx, project, {user.ID});
    NB_TRY(links);
    for (const auto& l : *links) out.depts.push_back(l.DepartmentId);
  }
  out.linked = !out.depts.empty();
  if (out.linked && d_.DeptModel) {
    auto below = d_.DeptModel->WithBelow(ctx, project, out.depts);
    if (!below) return errors::Err(Wrapped(kCodeDeptWalk, below.error()));
    out.depts = std::move(*below);
  }
  if (out.linked) {
    json::Array ids(out.depts.begin(), out.depts.end());
    auto depts = QueryTableDataDeptByDeptOld(c, ids);
    NB_TRY(depts);
    out.deptEntries = std::move(*depts);
  }
  auto ownTables = RecordsOfText<entitys::GeneralTable>(user.TableSetting);
  NB_TRY(ownTables);
  auto ownData = RecordsOfText<entitys::DataSetting>(user.TableDataSetting);
  NB_TRY(ownData);
  logger::Dropped(ctx, AnalyzeFilterDataSetting(*ownTables, *ownData, out.own), "用户数据权限设置的解析");
  if (!sweep) return out;
  if (user.OnlyNode.value_or(false)) {
    out.scope = out.own;
    return out;
  }
  out.scope = out.deptEntries;
  NB_TRY(SweepScope(c, out.scope, false, {}));
  return out;
}

errors::Result<RowScope> RowContext::GetFilterIDsOld(const Caller& c) {
  auto user = LoadUser(c);
  NB_TRY(user);
  auto old = ComputeOldScope(c, *user, true);
  NB_TRY(old);
  return std::move(old->scope);
}

errors::Result<std::pair<std::vector<std::string>, RowScope>> RowContext::GetFilterIDsWithDept(const Caller& c) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const std::string& userId = c.UserID;
  using Out = std::pair<std::vector<std::string>, RowScope>;
  auto user = LoadUser(c);
  NB_TRY(user);
  if (d_.UserModel) {
    auto links = d_.UserModel->QueryUserDept(ctx, project, {userId});
    NB_TRY(links);
    if (links->empty()) return Out{};
  }
  auto old = ComputeOldScope(c, *user, true);
  NB_TRY(old);
  if (!old->linked) return Out{};
  // the fallback sweeps by the built-in tree and may open more of a table
  // than the login scope does: it never shows more than that one
  auto login = GetFilterIDs(c);
  NB_TRY(login);
  return Out{std::move(old->depts), WithinScope(std::move(old->scope), *login)};
}

errors::Result<RowScope> RowContext::QueryTableDataDeptByDept(const Caller& c,
                                                             const std::string& tableId, const json::Array& deptIds) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  if (tableId.empty()) return QueryTableDataDeptByDeptOld(c, deptIds);
  auto def = read::CheckedDefinition(*d_.TableSchemaModel, ctx, project, tableId);
  NB_TRY(def);
  QueryOption q;
  q.Filter["id"] = json::Value::List(deptIds);
  q.Project = {{"id", json::kOne}, {"tableSetting", json::kOne}, {"tableDataSetting", json::kOne}};
  auto rows = RootRows(c, *def, std::move(q));
  NB_TRY(rows);
  RowScope out;
  for (const auto& row : *rows) {
    auto whole = RecordsOf<entitys::GeneralTable>(Find(row, "tableSetting"));
    NB_TRY(whole);
    auto chosen = RecordsOf<entitys::DataSetting>(Find(row, "tableDataSetting"));
    NB_TRY(chosen);
    logger::Dropped(ctx, AnalyzeFilterDataSetting(*whole, *chosen, out), "数据权限设置的解析");
  }
  return out;
}

errors::Result<RowScope> RowContext::QueryTableDataDeptByDeptOld(const Caller& c, const json::Array& deptIds) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  RowScope out;
  if (!d_.DeptModel || deptIds.empty()) return out;
  auto depts = d_.DeptModel->Rows(ctx, project, deptIds);
  NB_TRY(depts);
  for (const auto& d : *depts) {
    auto settings = RecordsOfText<entitys::DataSetting>(d.DataSetting);
    if (!settings) return errors::Err(Wrapped(kCodeDeptDataSetting, settings.error()));
    if (auto r = AnalyzeFilterDataSettingOld(c, *settings, out); !r)
      return errors::Err(Wrapped(kCodeDeptDataSetting, r.error()));
  }
  return out;
}

errors::Result<RowScope> RowContext::QueryTableDataUserByUser(const Caller& c,
                                                             const std::vector<std::string>& userIds) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  RowScope out;
  if (!d_.UserModel || userIds.empty()) return out;
  auto users = d_.UserModel->Rows(ctx, project, userIds);
  NB_TRY(users);
  for (const auto& u : *users) {
    auto whole = RecordsOfText<entitys::GeneralTable>(u.TableSetting);
    NB_TRY(whole);
    auto chosen = RecordsOfText<entitys::DataSetting>(u.TableDataSetting);
    NB_TRY(chosen);
    logger::Dropped(ctx, AnalyzeFilterDataSetting(*whole, *chosen, out), "数据权限设置的解析");
  }
  return out;
}

// ---- the warning scope ----

errors::Result<RowScope> RowContext::WarningEntries(const Caller& c,
                                                   const entitys::User& user, bool& followed) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  followed = false;
  RowScope out;
  std::vector<entitys::WarningFilter> groups;
  if (d_.SettingModel) {
    QueryOption q;
    q.Limit = 1;
    auto rows = d_.SettingModel->Query(ctx, project, std::move(q));
    NB_TRY(rows);
    if (!rows->second.empty()) {
      entitys::SettingSchema twin;
      NB_TRY(twin.FromEntity(&rows->second.front()));
      entitys::SettingSchemaStruct s;
      NB_TRY(s.ToStruct(&twin));
      if (s.Warning.Warningfilter) groups = *s.Warning.Warningfilter;
    }
  }
  auto chosen = RecordsOfText<json::Value>(user.WarningFilter);
  NB_TRY(chosen);
  for (const auto& c : *chosen) {
    const std::string* id = TextAt(c, "id");
    if (!id) continue;
    for (const auto& g : groups) {
      if (g.ID != *id) continue;
      logger::Dropped(ctx,
                      AnalyzeFilterDataSetting(g.TableSetting.value_or(std::vector<entitys::GeneralTable>{}),
                                               g.TableDataSetting.value_or(std::vector<entitys::DataSetting>{}), out),
                      "角色数据权限设置的解析");
      followed = true;
    }
  }
  return out;
}

RowScope RowContext::mergeWarningAndTableDataFilter(const RowScope& rows, const RowScope& warnings) {
  struct Index {
    bool all = false;
    std::vector<json::Value> order;  // the ids in first-seen order
  };
  std::map<std::string, Index> byTable;
  auto holds = [](const Index& ix, const json::Value& id) {
    return std::find(ix.order.begin(), ix.order.end(), id) != ix.order.end();
  };
  for (const auto& e : rows) {
    auto [it, fresh] = byTable.try_emplace(e.TableId);
    Index& ix = it->second;
    if (fresh) {
      ix.all = e.All;
    } else if (ix.all || e.All) {
      continue;
    }
    if (const json::Array* d = e.Data.if_list())
      for (const auto& id : *d)
        if (!holds(ix, id)) ix.order.push_back(id);
  }
  RowScope out;
  for (const auto& w : warnings) {
    auto it = byTable.find(w.TableId);
    if (it == byTable.end()) continue;
    const Index& ix = it->second;
    if (w.All && ix.all) {
      out.push_back(w);
      continue;
    }
    json::Array ids;
    auto once = [&](const json::Value& id) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    if (w.All) {
      for (const auto& id : ix.order) once(id);
    } else if (const json::Array* d = w.Data.if_list()) {
      for (const auto& id : *d)
        if (ix.all || holds(ix, id)) once(id);
    }
    out.push_back(Chosen(w.TableId, std::move(ids)));
  }
  return out;
}

errors::Result<RowScope> RowContext::GetWarningFilterIDs(const Caller& c) {
  auto info = LoginContext(c);
  NB_TRY(info);
  const json::Value* scope = Find(*info, "warnFilter");
  if (!scope) return RowScope{};
  return ScopeOf(*scope);
}

errors::Result<RowScope> RowContext::GetWarningFilterIDsOld(const Caller& c) {
  auto user = LoadUser(c);
  NB_TRY(user);
  bool followed = false;
  auto warnings = WarningEntries(c, *user, followed);
  NB_TRY(warnings);
  auto old = ComputeOldScope(c, *user, true);
  NB_TRY(old);
  if (!followed) return std::move(old->scope);
  return mergeWarningAndTableDataFilter(old->scope, *warnings);
}

}  // namespace nb::internal::app::bll
