// What rows a caller may see: who is narrowed at all, the converters from
// data settings to scope entries, the table sweep, the visible-row scope of
// the login cache and its fallback from the built-in department tree, the
// scopes of given departments and users, the warning scope, and the column
// map the filters are read against.

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/app/model/model/m_dept_walk.h"
#include "internal/app/bll/b_table_data.h"
#include "internal/app/bll/b_table_data_context.h"
#include "internal/app/bll/b_table_data_read.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/relate_query.h"
#include "internal/app/model/model/m_setting.h"
#include "internal/app/model/model/m_user.h"
#include "service/cache/cache.h"
#include "service/entitys/setting.h"
#include "service/reldb/typed.h"
#include "service/redisdb/redisdb.h"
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
    // A whole table in the bound leaves the entry as it came, whether that entry is whole itself
    // or a list of ids.
    if (!b->All) {
      json::Array kept;
      // When the bound entry is neither whole nor a list, shown is null and kept stays empty, so
      // the table remains in the result but shows no rows.
      const json::Array* shown = b->Data.if_list();
      if (shown && e.All) {
        kept = *shown;
      } else if (shown) {
        // Two lists are intersected in the order of the entry being cut: ids 1, 2, 3 against a
        // bound of 3, 1 leave 1, 3. A whole entry, handled above, simply takes over the bound's
        // list.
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

// An empty id list still makes an entry. It names the table and shows none of its rows, which is
// not the same as leaving the table out of the scope.
entitys::FilterTableAndData Chosen(const std::string& table, json::Array ids) {
  entitys::FilterTableAndData e;
  e.TableId = table;
  e.Data = json::Value::List(std::move(ids));
  return e;
}

}  // namespace

// True means the caller's rows must be cut down. The root name is answered before the role lookup,
// so it needs no role; an empty user id does not take that shortcut and is left to the role check.
// A failed check is returned as an error and never read as either answer.
errors::Result<bool> TableData::Narrowed(const Caller& c) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const std::string& userId = c.UserID;
  if (!userId.empty() && userId == RootUserName) return false;
  auto admin = RoleModel->AdminRoleCheck(ctx, project, userId);
  NB_TRY(admin);
  return !*admin;
}

errors::Result<json::Map> TableData::ContextOf(const Caller& c) {
  return GetCurrentUserInfo(c);
}

// ---- converters ----

errors::Result<void> TableData::AnalyzeFilterDataSetting(const std::vector<entitys::GeneralTable>& tables,
                                                         const std::vector<entitys::DataSetting>& settings,
                                                         RowScope& out) {
  // Whole tables go in ahead of the chosen records. WithinScope and SweepScope take the first
  // entry they find for a table, so among the entries added by one call a table named in both
  // lists counts as whole.
  for (const auto& t : tables) out.push_back(Whole(t.ID));
  for (const auto& s : settings) {
    // A setting without records adds nothing. An entry with an empty list would instead name the
    // table and hide its rows.
    if (!s.SelectRecord || s.SelectRecord->empty()) continue;
    json::Array ids;
    for (const auto& r : *s.SelectRecord) ids.push_back(r.ID);
    out.push_back(Chosen(s.Table.ID, std::move(ids)));
  }
  return {};
}

// Turns department settings into scope entries appended to out. A range definition is resolved by
// running its stored query now and keeping the ids it finds, so the entry reflects the rows at the
// time of the call; a record selection takes its ids as stored.
errors::Result<void> TableData::AnalyzeFilterDataSettingOld(const Caller& c,
                                                            const std::vector<entitys::DataSetting>& settings,
                                                            RowScope& out) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  for (const auto& s : settings) {
    if (s.SelectType == "范围定义") {
      // A range definition with no conditions, or with a query that is not an object, stands for
      // the whole table, so no query is run.
      const json::Map* q = s.Query.if_map();
      if (!q || q->empty()) {
        out.push_back(Whole(s.Table.ID));
        continue;
      }
      // The stored query is needed in two forms, as text for QueryString and decoded for Query,
      // and both come from this one marshalled string. A query that does not decode ends the
      // conversion with an error, while entries already appended stay in out.
      auto text = json::MarshalValue(s.Query);
      NB_TRY(text);
      QueryOption option;
      NB_TRY(json::Unmarshal(*text, option));
      entity::InputParam in;
      in.ProjectID = std::string(project);
      in.UserID = RootUserName;
      in.RequestType = "service";
      in.TableId = s.Table.ID;
      in.QueryString = *text;
      in.Query = std::move(option);
      // The query runs under the root name, for which Narrowed answers false, because it defines a
      // scope and must not itself be cut down to the scope of the caller.
      Caller root{.Ctx = ctx, .ProjectID = in.ProjectID, .UserID = RootUserName, .RequestType = "service"};
      auto rows = Query(root, std::move(in));
      NB_TRY(rows);
      json::Array ids;
      for (const auto& row : rows->second)
        if (const json::Value* id = Find(row, "id"); id && !id->is_null()) ids.push_back(*id);
      // The entry is added even if the query matched nothing, so the table is then named with no
      // rows. A record selection without records, below, adds no entry at all.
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

errors::Result<void> TableData::SweepScope(const Caller& c, RowScope& scope,
                                           bool login, const std::map<std::string, bool>& deptTables) {
  // The sweep visits each table schema and adds to scope what no department can claim: whole
  // tables without a department field, and single rows whose department is not set. Entries
  // already in scope are only widened, never cut. Only id and schema are fetched, as nothing else
  // of the definition is used for the choice of fields.
  QueryOption all;
  all.Project = {{"id", read::kOne}, {"schema", read::kOne}};
  // Tables are listed as root, so the sweep is not limited to the tables the caller may already
  // see.
  auto tables = QueryTableSchema(ForUser(c, RootUserName), std::move(all));
  NB_TRY(tables);
  for (const auto& m : tables->second) {
    entitys::TableSchema def;
    if (const json::Value* id = Find(m, "id"); id && id->if_string()) def.ID = *id->if_string();
    if (const json::Value* schema = Find(m, "schema")) def.Schema = *schema;
    std::vector<std::string> fields;
    if (login) {
      // The login sweep may get several department fields per table, chosen with the help of
      // deptTables. The fallback knows at most one field, which is why it can read fields.front()
      // further down.
      fields = DeptFields(def.Schema, deptTables);
    } else if (std::string f = DeptFieldOld(def.Schema); !f.empty()) {
      fields.push_back(std::move(f));
    }
    // The entry is looked up again for each table because the push_back calls below can reallocate
    // scope and would leave an older iterator dangling.
    auto entry = std::find_if(scope.begin(), scope.end(), [&](const auto& e) { return e.TableId == def.ID; });
    if (entry != scope.end() && entry->All) continue;
    // Without a department field there is nothing to narrow by, so the table is opened whole. This
    // also lifts an entry that so far held only chosen ids.
    if (fields.empty()) {
      if (entry != scope.end())
        entry->All = true;
      else
        scope.push_back(Whole(def.ID));
      continue;
    }
    // the rows no department holds
    QueryOption rq;
    // Only the id and the department fields are read, enough to decide whether a row is
    // unassigned. Dropping a field from this projection would make it look missing from the row.
    rq.Project["id"] = read::kOne;
    for (const auto& f : fields) rq.Project[f] = read::kOne;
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
        // In the fallback a row is unassigned when the field is present and null or an empty
        // string; any other value, such as an empty list, counts as set.
        unassigned = v && (v->is_null() || (v->if_string() && v->if_string()->empty()));
      }
      if (!unassigned) continue;
      if (const json::Value* id = Find(row, "id")) free.push_back(*id);
    }
    if (entry != scope.end()) {
      // An entry that is not whole may still carry something other than a list. It is given an
      // empty list first, since the reference taken next needs one to point to.
      if (!entry->Data.if_list()) entry->Data = json::Value::List();
      json::Array& held = *entry->Data.if_list();
      // Free rows join the ids already held without repeating them: held 1, 2 and free 2, 3 become
      // 1, 2, 3.
      for (auto& id : free)
        if (std::find(held.begin(), held.end(), id) == held.end()) held.push_back(std::move(id));
    } else if (!login || !free.empty()) {
      // The fallback adds the table even when no row is free, as an entry with an empty list; the
      // login sweep leaves such a table out.
      scope.push_back(Chosen(def.ID, std::move(free)));
    }
  }
  return {};
}

// ---- reading the scope ----

errors::Result<RowScope> TableData::GetFilterIDs(const Caller& c) {
  auto info = LoginContext(c);
  NB_TRY(info);
  const json::Value* scope = Find(*info, "nodeInUser");
  // A login context without this key gives an empty scope and not an error, so callers cannot tell
  // the two cases apart from the result.
  if (!scope) return RowScope{};
  return ScopeOf(*scope);
}

errors::Result<std::pair<DeptIDs, RowScope>> TableData::GetFilterIDsWithDeptV2(const Caller& c) {
  // The scope and the department ids are taken from one read of the login context, so the two
  // halves of the pair belong to the same state.
  auto info = LoginContext(c);
  NB_TRY(info);
  std::pair<DeptIDs, RowScope> out;
  if (const json::Value* scope = Find(*info, "nodeInUser")) {
    auto s = ScopeOf(*scope);
    NB_TRY(s);
    out.second = std::move(*s);
  }
  // Department ids are grouped by table. A table whose value is not a list keeps its key with an
  // empty vector, while a departmentIDList that is not an object leaves the map empty.
  if (const json::Value* d = Find(*info, "departmentIDList"); d && d->if_map())
    for (const auto& [table, ids] : *d->if_map())
      out.first[table] = ids.if_list() ? formatx::InterfaceListToStringList(*ids.if_list()) : std::vector<std::string>{};
  return out;
}

// Builds the fallback scope from stored data: the user's department links, the departments below
// them, the settings of all those, and the user's own settings. Own and department entries are
// kept apart in the result, and scope is filled only when sweep is set.
errors::Result<TableData::OldScope> TableData::ComputeOldScope(const Caller& c, const entitys::User& user,
                                                               bool sweep) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  OldScope out;
  if (UserModel) {
    auto links = UserModel->QueryUserDept(ctx, project, {user.ID});
    NB_TRY(links);
    for (const auto& l : *links) out.depts.push_back(l.DepartmentId);
  }
  // The flag is fixed before the walk replaces depts, so it tells whether the user has a
  // department link, not what the walk found.
  out.linked = !out.depts.empty();
  // The direct links are replaced by the result of the walk down the tree. Without a DB they stay
  // as they are.
  if (out.linked && DB) {
    auto below = model::RecursionFindAssetByDept(ctx, project, *DB, out.depts);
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
  // Without the sweep the caller gets the departments and both sets of entries, but scope stays
  // empty.
  if (!sweep) return out;
  // For a user marked OnlyNode the user's own settings are the entire scope: department entries
  // are left out, and so are the unassigned rows the sweep would add.
  if (user.OnlyNode.value_or(false)) {
    out.scope = out.own;
    return out;
  }
  // The sweep works on a copy, so deptEntries keeps just what the departments grant.
  out.scope = out.deptEntries;
  NB_TRY(SweepScope(c, out.scope, false, {}));
  return out;
}

// Works the scope out afresh from the stored user and departments, where GetFilterIDs reads the
// one held in the login context. Each call therefore costs the department walk and a full table
// sweep.
errors::Result<RowScope> TableData::GetFilterIDsOld(const Caller& c) {
  auto user = LoadUser(c);
  NB_TRY(user);
  auto old = ComputeOldScope(c, *user, true);
  NB_TRY(old);
  return std::move(old->scope);
}

errors::Result<std::pair<std::vector<std::string>, RowScope>> TableData::GetFilterIDsWithDept(const Caller& c) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const std::string& userId = c.UserID;
  using Out = std::pair<std::vector<std::string>, RowScope>;
  auto user = LoadUser(c);
  NB_TRY(user);
  if (UserModel) {
    auto links = UserModel->QueryUserDept(ctx, project, {userId});
    NB_TRY(links);
    // A user without departments gets an empty pair here, before the costly walk and sweep. The
    // later check of linked is still needed, because without a UserModel this block is skipped and
    // linked stays false.
    if (links->empty()) return Out{};
  }
  auto old = ComputeOldScope(c, *user, true);
  NB_TRY(old);
  if (!old->linked) return Out{};
  // the fallback sweeps by the built-in tree and may open more of a table
  // than the login scope does: it never shows more than that one
  auto login = GetFilterIDs(c);
  NB_TRY(login);
  // Tables the login scope does not name are dropped too. If the fallback opens a table whole and
  // the login scope lists ids 4 and 9, the result lists 4 and 9.
  return Out{std::move(old->depts), WithinScope(std::move(old->scope), *login)};
}

errors::Result<RowScope> TableData::QueryTableDataDeptByDept(const Caller& c,
                                                             const std::string& tableId, const json::Array& deptIds) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  // Without a table id the ids refer to the built-in departments. Otherwise the rows of the given
  // table act as departments, and their tableSetting and tableDataSetting fields hold the grants.
  if (tableId.empty()) return QueryTableDataDeptByDeptOld(c, deptIds);
  auto def = read::CheckedDefinition(*TableSchemaModel, ctx, project, tableId);
  NB_TRY(def);
  QueryOption q;
  q.Filter["id"] = json::Value::List(deptIds);
  q.Project = {{"id", read::kOne}, {"tableSetting", read::kOne}, {"tableDataSetting", read::kOne}};
  // The department rows are read as root, since the caller's own scope might hide the very rows
  // that define the grants.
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

errors::Result<RowScope> TableData::QueryTableDataDeptByDeptOld(const Caller& c, const json::Array& deptIds) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  RowScope out;
  // No ids means no grants, so the function returns before building a filter on an empty list.
  if (!DB || deptIds.empty()) return out;
  QueryOption q;
  q.Filter["id"] = json::Value::List(deptIds);
  std::vector<entitys::Dept> depts;
  NB_TRY(service::reldb::FindManyAs(*DB, ctx, project, std::move(q), depts));
  // Entries of all departments are appended one after another and not merged, so a table granted
  // by two departments appears twice. The first department whose settings cannot be decoded or
  // resolved ends the call, and both failures carry the same code.
  for (const auto& d : depts) {
    auto settings = RecordsOfText<entitys::DataSetting>(d.DataSetting);
    if (!settings) return errors::Err(Wrapped(kCodeDeptDataSetting, settings.error()));
    if (auto r = AnalyzeFilterDataSettingOld(c, *settings, out); !r)
      return errors::Err(Wrapped(kCodeDeptDataSetting, r.error()));
  }
  return out;
}

// Collects the grants stored on the users themselves, without those of their departments. Users
// are not told apart in the result: their entries share one list, and a table may appear more than
// once.
errors::Result<RowScope> TableData::QueryTableDataUserByUser(const Caller& c,
                                                             const std::vector<std::string>& userIds) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  RowScope out;
  if (!DB || userIds.empty()) return out;
  QueryOption q;
  q.Filter["id"] = Texts(userIds);
  std::vector<entitys::User> users;
  NB_TRY(service::reldb::FindManyAs(*DB, ctx, project, std::move(q), users));
  for (const auto& u : users) {
    auto whole = RecordsOfText<entitys::GeneralTable>(u.TableSetting);
    NB_TRY(whole);
    auto chosen = RecordsOfText<entitys::DataSetting>(u.TableDataSetting);
    NB_TRY(chosen);
    logger::Dropped(ctx, AnalyzeFilterDataSetting(*whole, *chosen, out), "数据权限设置的解析");
  }
  return out;
}

// ---- the warning scope ----

errors::Result<RowScope> TableData::WarningEntries(const Caller& c,
                                                   const entitys::User& user, bool& followed) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  // followed is reported apart from the entries because a matching group may have no settings. The
  // result is then empty although the user does follow a group, and GetWarningFilterIDsOld treats
  // that differently from following none.
  followed = false;
  RowScope out;
  std::vector<entitys::WarningFilter> groups;
  if (SettingModel) {
    QueryOption q;
    // One settings row is enough: the warning groups are taken from the first row, and a project
    // without one simply has no groups.
    q.Limit = 1;
    auto rows = SettingModel->Query(ctx, project, std::move(q));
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
  // Inside this loop c is one of the user's chosen filters and hides the Caller of the same name.
  // Items without a text id are skipped.
  for (const auto& c : *chosen) {
    const std::string* id = TextAt(c, "id");
    if (!id) continue;
    for (const auto& g : groups) {
      // The search goes on after a match, so if several groups share the id, each of them adds its
      // entries.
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

// Intersects the two scopes table by table. The row scope is indexed first, then the warning
// entries are walked in order and cut to it, so a table appears only if both sides name it.
RowScope TableData::mergeWarningAndTableDataFilter(const RowScope& rows, const RowScope& warnings) {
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
      // The first entry of a table decides whether it is whole.
      ix.all = e.All;
    } else if (ix.all || e.All) {
      // Ids are gathered only across entries that are all lists: 1, 2 followed by 2, 3 gives 1, 2,
      // 3. After a whole first entry nothing more is needed, and a whole entry after a list does
      // not widen it.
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
    // Only when both sides are whole does the table stay whole; in the other cases the result is a
    // list of ids.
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
      // With row ids 1, 2 and warning ids 2, 3 only 2 remains. If the rows are whole, the
      // warning's own ids pass, each once.
      for (const auto& id : *d)
        if (ix.all || holds(ix, id)) once(id);
    }
    // A table both sides name but share no id for is kept with an empty list, so it shows nothing.
    out.push_back(Chosen(w.TableId, std::move(ids)));
  }
  return out;
}

errors::Result<RowScope> TableData::GetWarningFilterIDs(const Caller& c) {
  auto info = LoginContext(c);
  NB_TRY(info);
  const json::Value* scope = Find(*info, "warnFilter");
  if (!scope) return RowScope{};
  return ScopeOf(*scope);
}

errors::Result<RowScope> TableData::GetWarningFilterIDsOld(const Caller& c) {
  auto user = LoadUser(c);
  NB_TRY(user);
  bool followed = false;
  auto warnings = WarningEntries(c, *user, followed);
  NB_TRY(warnings);
  auto old = ComputeOldScope(c, *user, true);
  NB_TRY(old);
  // A user who follows no known warning group gets the plain row scope as warning scope. Merging
  // with the empty warnings would leave no table at all.
  if (!followed) return std::move(old->scope);
  return mergeWarningAndTableDataFilter(old->scope, *warnings);
}

// ---- column map ----

namespace {

struct FixedRelation {
  const char* to;
  const char* name;
};

// Built once on first use and shared afterwards. Keys are matched with their exact case, so Node
// is found and node is not.
const std::map<std::string, FixedRelation, std::less<>>& FixedRelations() {
  static const std::map<std::string, FixedRelation, std::less<>> k{
      {"Node", {"node", "name"}},     {"Model", {"model", "name"}}, {"User", {"user", "name"}},
      {"Department", {"dept", "name"}}, {"Role", {"role", "name"}},   {"Warning", {"warning", "desc"}},
  };
  return k;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes outside ASCII.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

errors::Result<json::Map> TableData::getTableSchemaColsNameMap(const Caller& c, const std::string& tableId) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  QueryOption q;
  q.Filter["id"] = json::Value(tableId);
  // Only the schema is fetched, so def must not be relied on for other fields here; ColumnMapOf
  // reads nothing but Schema.
  q.Project["schema"] = json::Value(std::int64_t{1});
  auto found = TableSchemaModel->Query(ctx, project, std::move(q));
  NB_TRY(found);
  // An unknown table id gives an empty map and not an error.
  if (found->second.empty()) return json::Map{};
  entitys::TableSchema def;
  NB_TRY(def.FromEntity(&found->second.front()));
  return ColumnMapOf(def);
}

// Describes each property of the schema as one column. The description is picked by the kind of
// column, and a schema without a properties object yields an empty map.
errors::Result<json::Map> TableData::ColumnMapOf(const entitys::TableSchema& def) {
  json::Map out;
  const json::Map* schema = def.Schema.if_map();
  const json::Value* props = schema ? Find(*schema, "properties") : nullptr;
  if (!props || !props->if_map()) return out;
  for (const auto& [k, p] : *props->if_map()) {
    const json::Map* pm = p.if_map();
    const std::string* type = TextAt(p, "type");
    // A property that is not an object or has no text type is left out, so a filter on it finds no
    // column.
    if (!pm || !type) continue;
    entitys::ExcelColNameTypeExt col;
    col.Name = k;
    col.Type = *type;
    if (const json::Value* need = Find(*pm, "need"); need && need->if_bool()) col.Required = *need->if_bool();
    if (const std::string* ft = TextAt(p, "fieldType")) col.FieldType = *ft;
    // The select check comes before the type checks, so a select column of type number gets its
    // option lists but no DbType.
    if (col.FieldType == "select") {
      // option texts, empty ones left out
      auto texts = [&](const char* key) {
        std::vector<std::string> out;
        if (const json::Value* e = Find(*pm, key); e && e->if_list())
          for (auto& t : formatx::InterfaceListToStringList(*e->if_list()))
            if (!t.empty()) out.push_back(std::move(t));
        return out;
      };
      col.Enum1 = texts("enum1");
      col.EnumTitle1 = texts("enum_title1");
    } else if (col.Type == "array" || col.Type == "object") {
      const json::Value* relate = Find(*pm, "relate");
      if (const std::string* to = TextAt(p, "relateTo")) {
        // For Department this gives RelateTo dept, RelateName name and FieldType department. A
        // target outside the fixed list still sets FieldType but leaves RelateTo and RelateName
        // unset.
        if (auto f = FixedRelations().find(*to); f != FixedRelations().end()) {
          col.RelateTo = f->second.to;
          col.RelateName = f->second.name;
        }
        col.FieldType = Lower(*to);
      } else if (relate && relate->if_map()) {
        const json::Value* fields = Find(*relate->if_map(), "fields");
        if (const std::string* id = TextAt(*relate, "id")) {
          col.RelateTo = *id;
          col.FieldType = *id;
          if (fields && fields->if_list())
            for (const auto& f : *fields->if_list())
              if (const std::string* key = TextAt(f, "key")) col.RelateField = *key;
        }
        if (const std::string* name = TextAt(*relate, "relateName")) {
          // An explicit relateName wins; otherwise the first field that has a key supplies the
          // name.
          col.RelateName = *name;
        } else if (fields && fields->if_list()) {
          for (const auto& f : *fields->if_list())
            if (const std::string* key = TextAt(f, "key")) {
              col.RelateName = *key;
              break;
            }
        }
      } else if (const std::string* ft = TextAt(p, "fieldType")) {
        // Reached only when the property has neither a relateTo text nor a relate object, so
        // SpecialObj marks arrays and objects that point to no other table.
        col.SpecialObj = *ft;
      }
    } else if (col.Type == "number") {
      if (const std::string* db = TextAt(p, "dbType")) col.DbType = *db;
    } else if (col.Type == "string") {
      if (const std::string* fmt = TextAt(p, "format")) {
        col.Format = *fmt;
        if (*fmt == "custom")
          if (const std::string* layout = TextAt(p, "layout")) col.Layout = *layout;
      }
    }
    if (const json::Value* u = Find(*pm, "unique"); u && u->if_bool() && *u->if_bool()) col.Unique = true;
    // The column is written as JSON text and parsed back to turn the struct into a generic value
    // the map can hold, with the names its JSON form uses.
    auto text = json::Marshal(col);
    NB_TRY(text);
    auto v = json::Parse(*text);
    NB_TRY(v);
    const std::string* key = TextAt(p, "key");
    // The map is keyed by the property's own key text if it has one, while Name inside the column
    // keeps the property name. If two properties give the same key, the later one replaces the
    // earlier.
    out[key ? *key : k] = std::move(*v);
  }
  return out;
}

}  // namespace nb::internal::app::bll
