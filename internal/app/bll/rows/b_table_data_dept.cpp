// Row writes: the department bookkeeping of both directions. A row whose
// department field names department D is listed in D's "tableDataSetting"
// under its table (unless D's "tableSetting" names the whole table); a row
// that leaves D is taken out again. A department row's own settings put it
// into (or out of) the department fields of the rows they grant, and its
// "users" become its "user_dept" links.

#include <algorithm>
#include <map>
#include <set>

#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/rows/b_table_data_read.h"
#include "internal/app/bll/rows/detail/b_table_data_write.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "json/json.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
using Ctx = nb::logger::Context;
using service::reldb::QueryOption;

namespace {

// The department ids a department field value names: objects by their
// text "id", and text elements as they are; a stored null or "" names none.
std::vector<std::string> DepartmentsOf(const json::Value& v) {
  std::vector<std::string> out;
  json::Value list = v;
  if (const std::string* s = v.if_string()) {
    if (s->empty()) return out;
    auto parsed = json::Parse(*s);
    if (!parsed) return out;
    list = std::move(*parsed);
  }
  if (const json::Array* a = list.if_list())
    for (const auto& e : *a) {
      if (const std::string* s = e.if_string()) {
        if (!s->empty()) out.push_back(*s);
      } else if (const std::string* id = read::TextAt(e, "id")) {
        out.push_back(*id);
      }
    }
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A stored JSON list text ("" or not text: none).
errors::Result<json::Array> StoredList(const json::Value* v) {
  const std::string* s = v ? v->if_string() : nullptr;
  if (!s || s->empty()) return json::Array{};
  auto parsed = json::Parse(*s);
  NB_TRY(parsed);
  if (const json::Array* a = parsed->if_list()) return *a;
  return json::Array{};
}

bool NamesTable(const json::Value& entry, const std::string& tableId) {
  const json::Value* t = entry.find("table");
  return t && read::TextAt(*t, "id") && *read::TextAt(*t, "id") == tableId;
}

// The new "tableDataSetting" text of a department the row joins, or nullopt
// when nothing changes.
errors::Result<std::optional<std::string>> Joined(const json::Map& dept, const entitys::TableSchema& def,
                                                  const std::string& rowId, const json::Value& name) {
  auto whole = StoredList(read::Find(dept, "tableSetting"));
  NB_TRY(whole);
  for (const auto& t : *whole)
    if (const std::string* id = read::TextAt(t, "id"); id && *id == def.ID) return std::optional<std::string>();
  auto entries = StoredList(read::Find(dept, "tableDataSetting"));
  NB_TRY(entries);
  json::Value record = json::Value::Object({{"id", json::Value(rowId)}, {"name", name}});
  bool found = false;
  for (auto& e : *entries) {
    if (!NamesTable(e, def.ID)) continue;
    found = true;
    json::Value* records = e.find("selectRecord");
    if (!records || !records->if_list()) return std::optional<std::string>();
    for (const auto& r : *records->if_list())
      if (const std::string* id = read::TextAt(r, "id"); id && *id == rowId) return std::optional<std::string>();
    records->push_back(record);
    break;
  }
  if (!found)
    entries->push_back(json::Value::Object(
        {{"table", json::Value::Object({{"id", json::Value(def.ID)}, {"title", json::Value(def.Title)}})},
         {"selectRecord", json::Value::List({record})}}));
  auto text = json::MarshalValue(json::Value::List(std::move(*entries)));
  NB_TRY(text);
  return std::optional<std::string>(std::move(*text));
}

// The new "tableDataSetting" text of a department the row leaves.
errors::Result<std::optional<std::string>> Left(const json::Map& dept, const std::string& tableId,
                                                const std::string& rowId) {
  const json::Value* stored = read::Find(dept, "tableDataSetting");
  if (!stored || !stored->if_string() || stored->if_string()->empty()) return std::optional<std::string>();
  auto entries = StoredList(stored);
  NB_TRY(entries);
  json::Array kept;
  bool done = false;
  for (auto& e : *entries) {
    if (done || !NamesTable(e, tableId)) {
      kept.push_back(std::move(e));
      continue;
    }
    done = true;
    json::Array records;
    if (const json::Value* rs = e.find("selectRecord"); rs && rs->if_list())
      for (const auto& r : *rs->if_list())
        if (const std::string* id = read::TextAt(r, "id"); id && *id != rowId) records.push_back(r);
    if (records.empty()) continue;
    e["selectRecord"] = json::Value::List(std::move(records));
    kept.push_back(std::move(e));
  }
  auto text = json::MarshalValue(json::Value::List(std::move(kept)));
  NB_TRY(text);
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

namespace {

// The columns the row table of a definition has.
std::set<std::string> ColumnsOf(const entitys::TableSchema& def) {
  std::set<std::string> out;
  auto type = model::RowReadType(def);
  for (const auto& col : type->Columns()) out.insert(col.name);
  return out;
}

// An ordinary row joins or leaves the departments its department fields
// name: their "tableDataSetting" lists or unlists it.
errors::Result<void> PlanRowDepartments(const write::DepartmentStores& td, const Ctx& ctx, std::string_view project,
                                        const entitys::TableSchema& def, const std::string& rowId,
                                        const json::Map& sent, const json::Map* oldRow, bool keepAbsent,
                                        const write::PlanReads& reads, write::DepartmentWrites& out) {
  // only "array" properties related to a table can be department fields
  bool candidates = false;
  if (const json::Value* props = def.Schema.find("properties"); props && props->if_map())
    for (const auto& [_, p] : *props->if_map()) {
      const json::Value* type = p.find("type");
      const json::Value* relate = p.find("relate");
      if (type && type->if_string() && *type->if_string() == "array" && relate && read::TextAt(*relate, "id"))
        candidates = true;
    }
  if (!candidates) return {};
  std::optional<std::vector<entitys::TableSchema>> own;
  const std::vector<entitys::TableSchema>* depts = reads.depts;
  if (!depts) {
    auto read = td.TableSchemaModel->GetDeptTypeTable(ctx, project);
    NB_TRY(read);
    depts = &own.emplace(std::move(*read));
  }
  json::Map deptIDs;
  for (const auto& d : *depts) deptIDs.emplace(d.ID, json::Value(true));
  auto fields = model::TableData::GetNewTableDeptFieldMap(def, deptIDs);
  // a department field sent as null, "" or a list names its departments
  // afresh; one left out of an update keeps them, of a replace is cleared
  json::Value name = oldRow ? (read::Find(*oldRow, "name") ? *read::Find(*oldRow, "name") : json::Value())
                            : (read::Find(sent, "name") ? *read::Find(sent, "name") : json::Value());
  // settings already planned for a department (two fields naming one
  // department table), so that the later write builds on the earlier
  std::map<std::pair<std::string, std::string>, json::Value> planned;
  for (const auto& [field, deptTable] : fields) {
    const json::Value* now = read::Find(sent, field);
    if (oldRow && !now && keepAbsent) continue;
    // a replace keeps the departments of a row whose field was stored
    // empty (null) as they are, whatever the body names
    if (oldRow && !keepAbsent)
      if (const json::Value* before = read::Find(*oldRow, field); !before || before->is_null()) continue;
    std::vector<std::string> added = now ? DepartmentsOf(*now) : std::vector<std::string>{};
    std::vector<std::string> removed;
    if (oldRow) {
      const json::Value* before = read::Find(*oldRow, field);
      std::vector<std::string> old = before ? DepartmentsOf(*before) : std::vector<std::string>{};
      for (const auto& id : old)
        if (!Contains(added, id)) removed.push_back(id);
      std::erase_if(added, [&](const std::string& id) { return Contains(old, id); });
    }
    if (added.empty() && removed.empty()) continue;
    auto deptDef = std::find_if(depts->begin(), depts->end(), [&](const auto& d) { return d.ID == deptTable; });
    if (deptDef == depts->end()) continue;
    // a department table without the column keeps no single rows
    std::set<std::string> columns = ColumnsOf(*deptDef);
    if (!columns.count("tableDataSetting")) continue;
    // only the departments the row joins or leaves are read
    json::Array ids;
    for (const auto* list : {&added, &removed})
      for (const auto& id : *list) ids.emplace_back(id);
    QueryOption q;
    q.Filter["id"] = json::Value::Object({{"$in", json::Value::List(std::move(ids))}});
    for (const char* k : {"id", "tableSetting", "tableDataSetting"})
      if (columns.count(k)) q.Project[k] = json::Value(std::int64_t{1});
    // read on the writer's handle, so that rows written before in its
    // transaction are seen
    auto rows = td.TableDataModel->ReadRows(reads.rows, ctx, project, deptTable, std::move(q), *deptDef);
    NB_TRY(rows);
    write::DepartmentWrites::Column writes{deptTable, "tableDataSetting", {}};
    for (auto dept : *rows) {
      const json::Value* idValue = read::Find(dept, "id");
      const std::string* id = idValue ? idValue->if_string() : nullptr;
      if (!id) continue;
      std::string deptId = *id;
      if (auto earlier = planned.find({deptTable, deptId}); earlier != planned.end())
        dept.insert_or_assign("tableDataSetting", earlier->second);
      auto text = Contains(added, deptId) ? Joined(dept, def, rowId, name) : Left(dept, def.ID, rowId);
      if (!text) return errors::Err(errors::Wrap400Err(text.error(), model::kCodeTransaction));
      if (!*text) continue;
      planned.insert_or_assign({deptTable, deptId}, json::Value(**text));
      writes.rows.emplace_back(deptId, json::Value(std::move(**text)));
    }
    if (!writes.rows.empty()) out.columns.push_back(std::move(writes));
  }
  return {};
}

}  // namespace

namespace {

// A setting as a list: a list as it is, a stored JSON text decoded ("" and
// null: none).
errors::Result<json::Array> ListOf(const json::Value* v) {
  if (!v || v->is_null()) return json::Array{};
  if (const json::Array* a = v->if_list()) return *a;
  return StoredList(v);
}

// The ids of a list of objects with "id" (text elements count as ids), in
// order, each once.
std::vector<std::string> UniqueIDs(const json::Array& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    const std::string* id = e.if_string() ? e.if_string() : read::TextAt(e, "id");
    if (id && !id->empty() && !Contains(out, *id)) out.push_back(*id);
  }
  return out;
}

struct Grants {
  std::vector<std::string> whole;                      // tables seen entirely
  std::map<std::string, std::vector<std::string>> rows;  // table -> single rows
};

// The grants of "tableSetting" and "tableDataSetting"; single rows of a
// table granted whole are not counted apart.
Grants GrantsOf(const json::Array& tables, const json::Array& entries) {
  Grants g;
  g.whole = UniqueIDs(tables);
  for (const auto& e : entries) {
    const json::Value* t = e.find("table");
    const std::string* id = t ? read::TextAt(*t, "id") : nullptr;
    if (!id || Contains(g.whole, *id)) continue;
    auto& ids = g.rows[*id];
    if (const json::Value* rs = e.find("selectRecord"); rs && rs->if_list())
      for (const auto& r : UniqueIDs(*rs->if_list()))
        if (!Contains(ids, r)) ids.push_back(r);
  }
  return g;
}

// The department field after adding or removing dept; nullopt: unchanged.
errors::Result<std::optional<std::string>> FieldAfter(const json::Value* stored, const std::string& dept, bool add) {
  const std::string* s = stored ? stored->if_string() : nullptr;
  json::Array list;
  if (stored && stored->if_list()) {
    list = *stored->if_list();
  } else if (s && !s->empty()) {
    auto parsed = json::Parse(*s);
    NB_TRY(parsed);
    if (const json::Array* a = parsed->if_list()) list = *a;
  } else if (!add) {
    return std::optional<std::string>();
  }
  std::size_t before = list.size();
  if (add) {
    for (const auto& e : list)
      if (e.if_string() && *e.if_string() == dept) return std::optional<std::string>();
    list.emplace_back(dept);
  } else {
    std::erase_if(list, [&](const json::Value& e) { return e.if_string() && *e.if_string() == dept; });
    if (list.size() == before) return std::optional<std::string>();
  }
  auto text = json::MarshalValue(json::Value::List(std::move(list)));
  NB_TRY(text);
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

namespace {

// A department row's members become its "user_dept" links, and the rows
// its settings grant or withdraw gain or lose it in their department field.
errors::Result<void> PlanDepartmentRow(const write::DepartmentStores& td, const Ctx& ctx, std::string_view project,
                                       const entitys::TableSchema& def, const std::string& rowId,
                                       const json::Map& sent, const json::Map* stored, bool keepAbsent,
                                       write::DepartmentWrites& out) {
  // a setting the department table has no column for is stored nowhere: it
  // grants nothing and has no members
  const std::set<std::string> columns = ColumnsOf(def);
  // the new settings: the body's, or (partial update) the stored ones it
  // leaves out
  auto now = [&](const char* key) -> errors::Result<json::Array> {
    if (!columns.count(key)) return json::Array{};
    const json::Value* v = read::Find(sent, key);
    if (!v && keepAbsent && stored) v = read::Find(*stored, key);
    return ListOf(v);
  };
  auto then = [&](const char* key) -> errors::Result<json::Array> {
    if (!columns.count(key)) return json::Array{};
    return ListOf(stored ? read::Find(*stored, key) : nullptr);
  };
  auto tablesNew = now("tableSetting"), entriesNew = now("tableDataSetting"), usersNew = now("users");
  auto tablesOld = then("tableSetting"), entriesOld = then("tableDataSetting"), usersOld = then("users");
  for (auto* r : {&tablesNew, &entriesNew, &usersNew, &tablesOld, &entriesOld, &usersOld})
    if (!*r) return errors::Err(r->error());
  Grants after = GrantsOf(*tablesNew, *entriesNew);
  Grants before = GrantsOf(*tablesOld, *entriesOld);

  // members: repeated users are one link; a stored null or "" is no member
  std::vector<std::string> members = UniqueIDs(*usersNew), old = UniqueIDs(*usersOld);
  bool same = members.size() == old.size() &&
              std::all_of(members.begin(), members.end(), [&](const std::string& u) { return Contains(old, u); });
  out.deptTable = def.ID;
  out.deptId = rowId;
  if (!same && columns.count("users")) out.members = members;

  // what the department gains and loses, whole tables before single rows
  struct Change {
    std::string table;
    std::optional<std::vector<std::string>> rows;  // none: every row
    bool add;
  };
  std::vector<Change> changes;
  for (const auto& t : after.whole) changes.push_back({t, std::nullopt, true});
  for (const auto& t : before.whole)
    if (!Contains(after.whole, t)) changes.push_back({t, std::nullopt, false});
  for (const auto& [t, ids] : after.rows)
    if (!ids.empty()) changes.push_back({t, ids, true});
  for (const auto& [t, ids] : before.rows) {
    if (Contains(after.whole, t)) continue;
    std::vector<std::string> gone;
    auto kept = after.rows.find(t);
    for (const auto& id : ids)
      if (kept == after.rows.end() || !Contains(kept->second, id)) gone.push_back(id);
    if (!gone.empty()) changes.push_back({t, std::move(gone), false});
  }
  std::map<std::string, std::optional<entitys::TableSchema>> defs;
  // what the planned writes already made of a row's department field, so
  // that a later change of the same table builds on it
  std::map<std::pair<std::string, std::string>, json::Value> planned;
  for (const auto& c : changes) {
    auto [at, fresh] = defs.try_emplace(c.table);
    if (fresh) {
      auto d = read::Definition(*td.TableSchemaModel, ctx, project, c.table);
      NB_TRY(d);
      at->second = std::move(*d);
    }
    if (!at->second) continue;
    const entitys::TableSchema& target = *at->second;
    std::string field = model::TableData::GetNewTableDeptField(target, def.ID);
    if (field.empty()) continue;
    QueryOption q;
    q.Project["id"] = json::Value(std::int64_t{1});
    q.Project[field] = json::Value(std::int64_t{1});
    if (c.rows) {
      json::Array ids;
      for (const auto& id : *c.rows) ids.emplace_back(id);
      q.Filter["id"] = json::Value::Object({{"$in", json::Value::List(std::move(ids))}});
    }
    auto rows = td.TableDataModel->Query(ctx, project, c.table, q, {}, target);
    NB_TRY(rows);
    write::DepartmentWrites::Column writes{c.table, field, {}};
    for (const auto& row : rows->second) {
      const json::Value* idValue = read::Find(row, "id");
      const std::string* id = idValue ? idValue->if_string() : nullptr;
      if (!id) continue;
      auto earlier = planned.find({c.table, *id});
      const json::Value* value = earlier != planned.end() ? &earlier->second : read::Find(row, field);
      auto text = FieldAfter(value, rowId, c.add);
      if (!text) return errors::Err(errors::Wrap400Err(text.error(), model::kCodeTransaction));
      if (!*text) continue;
      planned.insert_or_assign({c.table, *id}, json::Value(**text));
      writes.rows.emplace_back(*id, json::Value(std::move(**text)));
    }
    if (!writes.rows.empty()) out.columns.push_back(std::move(writes));
  }
  return {};
}

}  // namespace

namespace write {

errors::Result<void> CheckDepartmentRow(const json::Map& sent) {
  for (const char* key : {"users", "tableSetting", "tableDataSetting"})
    if (auto r = ListOf(read::Find(sent, key)); !r)
      return errors::Err(errors::New400ResponseWithField(key, kCodeRelationValue, "[%s]的值不是有效的列表", key));
  return {};
}

errors::Result<DepartmentWrites> PlanDepartments(const DepartmentStores& td, const Ctx& ctx, std::string_view project,
                                                 const entitys::TableSchema& def, bool deptRow,
                                                 const std::string& rowId, const json::Map& sent,
                                                 const json::Map* stored, bool keepAbsent,
                                                 const PlanReads& reads) {
  DepartmentWrites out;
  auto r = deptRow ? PlanDepartmentRow(td, ctx, project, def, rowId, sent, stored, keepAbsent, out)
                   : PlanRowDepartments(td, ctx, project, def, rowId, sent, stored, keepAbsent, reads, out);
  NB_TRY(r);
  return out;
}

errors::Result<void> ApplyDepartments(const DepartmentStores& td, const Ctx& ctx, std::string_view project,
                                      const DepartmentWrites& writes) {
  if (writes.columns.empty() && !writes.members) return {};
  return td.TableDataModel->Transaction(
      project, [&](service::reldb::Tx& tx) { return ApplyDepartmentsTx(tx, ctx, project, writes); });
}

errors::Result<void> ApplyDepartmentsTx(service::reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                        const DepartmentWrites& writes) {
  if (writes.members)
    if (auto r = model::TableData::SetDepartmentMembersTx(tx, ctx, project, writes.deptTable, writes.deptId,
                                                          *writes.members);
        !r)
      return r;
  for (const auto& c : writes.columns)
    if (auto r = model::TableData::UpdateColumnTx(tx, ctx, project, c.table, c.column, c.rows); !r) return r;
  return {};
}

}  // namespace write

}  // namespace nb::internal::app::bll
