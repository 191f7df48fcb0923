// Row writes: the department bookkeeping of ordinary rows. A row whose
// department field names department D is listed in D's "tableDataSetting"
// under its table (unless D's "tableSetting" names the whole table); a row
// that leaves D is taken out again.

#include <algorithm>
#include <set>

#include "internal/app/bll/b_table_data.h"
#include "internal/app/bll/b_table_data_read.h"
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
  // A text value is parsed as JSON first, and text that is no JSON names no department. For the
  // stored text ["d1",{"id":"d2"},""] the result is d1 and d2. A value that is no list in the end,
  // such as a single object, also names none.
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
  // Three outcomes are kept apart: nothing stored gives an empty list, text that is not JSON is an
  // error so that a caller never overwrites it, and JSON that is not a list counts as empty.
  const std::string* s = v ? v->if_string() : nullptr;
  if (!s || s->empty()) return json::Array{};
  auto parsed = json::Parse(*s);
  if (!parsed) return errors::Err(parsed.error());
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
  // A department whose "tableSetting" already lists the table covers all its rows, so the single
  // row needs no entry and nothing is written.
  auto whole = StoredList(read::Find(dept, "tableSetting"));
  if (!whole) return errors::Err(whole.error());
  for (const auto& t : *whole)
    if (const std::string* id = read::TextAt(t, "id"); id && *id == def.ID) return std::optional<std::string>();
  auto entries = StoredList(read::Find(dept, "tableDataSetting"));
  if (!entries) return errors::Err(entries.error());
  json::Value record = json::Value::Object({{"id", json::Value(rowId)}, {"name", name}});
  bool found = false;
  for (auto& e : *entries) {
    // Only the first entry for this table is considered; the loop ends there either by return or
    // by break.
    if (!NamesTable(e, def.ID)) continue;
    found = true;
    json::Value* records = e.find("selectRecord");
    // Without a list under "selectRecord" there is nothing to append to, and the entry is left as
    // it stands.
    if (!records || !records->if_list()) return std::optional<std::string>();
    for (const auto& r : *records->if_list())
      if (const std::string* id = read::TextAt(r, "id"); id && *id == rowId) return std::optional<std::string>();
    // Reached only when no record has this row id, so joining twice does not list the row twice.
    records->push_back(record);
    break;
  }
  // The first row of this table in the department opens a new entry that holds the table's id and
  // title and this one record.
  if (!found)
    entries->push_back(json::Value::Object(
        {{"table", json::Value::Object({{"id", json::Value(def.ID)}, {"title", json::Value(def.Title)}})},
         {"selectRecord", json::Value::List({record})}}));
  auto text = json::MarshalValue(json::Value::List(std::move(*entries)));
  if (!text) return errors::Err(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The new "tableDataSetting" text of a department the row leaves.
errors::Result<std::optional<std::string>> Left(const json::Map& dept, const std::string& tableId,
                                                const std::string& rowId) {
  // A department that stores no setting text has nothing to take out, and nullopt keeps the caller
  // from writing to it.
  const json::Value* stored = read::Find(dept, "tableDataSetting");
  if (!stored || !stored->if_string() || stored->if_string()->empty()) return std::optional<std::string>();
  auto entries = StoredList(stored);
  if (!entries) return errors::Err(entries.error());
  json::Array kept;
  bool done = false;
  for (auto& e : *entries) {
    // Entries of other tables move over unchanged and in order. After the first entry of this
    // table is handled, done lets later ones through as well.
    if (done || !NamesTable(e, tableId)) {
      kept.push_back(std::move(e));
      continue;
    }
    done = true;
    json::Array records;
    if (const json::Value* rs = e.find("selectRecord"); rs && rs->if_list())
      for (const auto& r : *rs->if_list())
        if (const std::string* id = read::TextAt(r, "id"); id && *id != rowId) records.push_back(r);
    // An entry that loses its last record is dropped whole. With records r1 and r2, leaving r1
    // keeps the entry with r2; leaving r2 afterwards removes the entry.
    if (records.empty()) continue;
    e["selectRecord"] = json::Value::List(std::move(records));
    kept.push_back(std::move(e));
  }
  // Once a setting is stored, the list is written out again even when the row was not in it, so
  // the caller always gets a text here.
  auto text = json::MarshalValue(json::Value::List(std::move(kept)));
  if (!text) return errors::Err(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

// A null oldRow means a new row, where each named department is joined; otherwise the row is an
// update and only the difference between the old and the sent field value is applied. The sent map
// may hold just the changed columns.
errors::Result<void> TableData::RowDepartments(const Ctx& ctx, std::string_view project,
                                               const entitys::TableSchema& def, const std::string& rowId,
                                               const json::Map& sent, const json::Map* oldRow) {
  auto depts = TableSchemaModel->GetDeptTypeTable(ctx, project);
  if (!depts) return errors::Err(depts.error());
  // The ids of the department tables form a lookup set, from which the fields of def that point to
  // such a table are picked, each with its table.
  json::Map deptIDs;
  for (const auto& d : *depts) deptIDs.emplace(d.ID, json::Value(true));
  auto fields = model::TableData::GetNewTableDeptFieldMap(def, deptIDs);
  // a department field sent as null, "" or a list names its departments
  // afresh; one left out of an update keeps them
  json::Value name = oldRow ? (read::Find(*oldRow, "name") ? *read::Find(*oldRow, "name") : json::Value())
                            : (read::Find(sent, "name") ? *read::Find(sent, "name") : json::Value());
  for (const auto& [field, deptTable] : fields) {
    const json::Value* now = read::Find(sent, field);
    if (oldRow && !now) continue;
    // A field sent as null or "" yields an empty list here, which on an update turns all former
    // departments into removed ones.
    std::vector<std::string> added = now ? DepartmentsOf(*now) : std::vector<std::string>{};
    std::vector<std::string> removed;
    if (oldRow) {
      const json::Value* before = read::Find(*oldRow, field);
      std::vector<std::string> old = before ? DepartmentsOf(*before) : std::vector<std::string>{};
      // With old departments A and B and sent departments B and C, removed becomes A and added
      // shrinks to C. B stays untouched. The order matters: removed must be worked out before the
      // old ids are erased from added.
      for (const auto& id : old)
        if (!Contains(added, id)) removed.push_back(id);
      std::erase_if(added, [&](const std::string& id) { return Contains(old, id); });
    }
    if (added.empty() && removed.empty()) continue;
    // The reads below need the definition of the department table, so a field whose table is not
    // among them is passed over.
    auto deptDef = std::find_if(depts->begin(), depts->end(), [&](const auto& d) { return d.ID == deptTable; });
    if (deptDef == depts->end()) continue;
    // only the departments the row joins or leaves are read
    json::Array ids;
    for (const auto* list : {&added, &removed})
      for (const auto& id : *list) ids.emplace_back(id);
    QueryOption q;
    q.Filter["id"] = json::Value::Object({{"$in", json::Value::List(std::move(ids))}});
    // Just the id and the two settings that Joined and Left look at are fetched.
    for (const char* k : {"id", "tableSetting", "tableDataSetting"}) q.Project[k] = json::Value(std::int64_t{1});
    auto rows = TableDataModel->Query(ctx, project, deptTable, q, {}, *deptDef);
    if (!rows) return errors::Err(rows.error());
    std::vector<std::pair<std::string, json::Value>> writes;
    for (const auto& dept : rows->second) {
      const json::Value* idValue = read::Find(dept, "id");
      const std::string* id = idValue ? idValue->if_string() : nullptr;
      if (!id) continue;
      // The two lists share no id after the difference above, and the query asked for no others,
      // so a department that is not in added is one the row leaves.
      auto text = Contains(added, *id) ? Joined(dept, def, rowId, name) : Left(dept, def.ID, rowId);
      if (!text) return errors::Err(errors::Wrap400Err(text.error(), model::kCodeTransaction));
      // A nullopt from Joined or Left means the stored setting stays, and the department is kept
      // out of the writes.
      if (*text) writes.emplace_back(*id, json::Value(std::move(**text)));
    }
    // Each field is written before the next one is read, so a second field that points to the same
    // department table works on the settings just stored.
    if (auto r = TableDataModel->UpdateColumn(ctx, project, deptTable, "tableDataSetting", writes); !r) return r;
  }
  return {};
}

}  // namespace nb::internal::app::bll
