// The system keys the row reads add to each row: parents, table, label,
// departments, user and department records inside warning values, decoded
// JSON texts, and the table records under `_settings`.

#include <optional>

#include "internal/app/bll/rows/b_table_data_read.h"
#include "json/json.h"
#include "logger/logger.h"

namespace nb::internal::app::bll::read {

namespace entitys = service::entitys;
using service::reldb::QueryOption;

// Adds system members to rows already read, working from a DecorationInputs value built out of the
// table definition. DecorationInputs::Of reads the department-type tables only when Local reports
// that the definition alone is not enough. Decorate then changes one row in place, while
// PlainDecorations prepares a fixed set of members and a cell function for tables whose rows lead
// to no other record. AttachSettings takes a whole list of rows, runs one query against the table
// records and joins the result back by row id.
errors::Result<DecorationInputs> DecorationInputs::Of(model::TableSchema& defs, const Ctx& ctx,
                                                      std::string_view project, const entitys::TableSchema& def,
                                                      const json::Map& cols) {
  bool whole = false;
  DecorationInputs in = Local(def, cols, whole);
  if (whole) return in;
  auto deptTables = defs.GetDeptTypeTable(ctx, project);
  NB_TRY(deptTables);
  // The map serves as a set: the ids are keys with a constant true, the form both field lookups
  // below take. A table with the id "department" also sets departmentTable, which makes
  // WarningValue leave department ids unresolved.
  for (const auto& t : *deptTables) {
    in.deptTables[t.ID] = json::Value(true);
    if (t.ID == "department") in.departmentTable = true;
  }
  in.deptFields = model::TableData::GetNewTableDeptFieldMap(def, in.deptTables);
  for (const auto& [table, field] : model::TableData::GetNewDeptIDTableDeptFieldMap(def, in.deptTables))
    in.deptTableAndField[table] = json::Value(field);
  return in;
}

// Collects what the definition alone can tell. whole comes back true when that is already complete
// and Of can return it as it is; false means the department maps still have to be filled.
DecorationInputs DecorationInputs::Local(const entitys::TableSchema& def, const json::Map& cols, bool& whole) {
  DecorationInputs in;
  // The stored bool tells the two JSON kinds apart: true for "array", false for "object". Columns
  // of other types get no entry, so DecodeJsonColumn leaves them alone.
  for (const auto& [k, col] : cols)
    if (const std::string* type = TextAt(col, "type"); type && (*type == "array" || *type == "object"))
      in.jsonColumns.emplace(k, *type == "array");
  in.parents = model::TableData::GetParentRecordFieldMap(def);
  // The department-type tables matter only to "array" relations to work
  // tables (department fields) and to warning values; without either
  // nothing is read.
  bool deptFieldsPossible = false;
  // One parent column whose schema entry has the type "array" is enough to need the department
  // tables. A column without an entry under "properties" counts as no array.
  for (const auto& [k, table] : in.parents) {
    const json::Map* schema = def.Schema.if_map();
    const json::Value* props = schema ? Find(*schema, "properties") : nullptr;
    const json::Value* p = props && props->if_map() ? Find(*props->if_map(), k) : nullptr;
    const std::string* type = p ? TextAt(*p, "type") : nullptr;
    deptFieldsPossible = deptFieldsPossible || (type && *type == "array");
  }
  whole = !deptFieldsPossible && RelationsOf(def).warnings.empty();
  return in;
}

namespace {

// Compares the first ten characters only, so "0001-01-01T00:00:00Z" and the bare date both match,
// while shorter texts and values that are not text do not.
bool IsZeroDate(const json::Value& v) {
  const std::string* s = v.if_string();
  return s && s->size() >= 10 && s->compare(0, 10, "0001-01-01") == 0;
}

// A user of a warning value as the user record (never with a password).
json::Value UserRecord(model::TableData& rows, const Ctx& ctx, std::string_view project, const std::string& id,
                       const char* failText) {
  auto u = rows.Get(ctx, project, "user", json::Value(id), {}, {});
  // A failed read is logged and answered with a default value, so one user that cannot be read
  // does not fail the whole row.
  if (!u) {
    logger::WithContext(ctx).Errorf(failText, u.error().Error());
    return json::Value();
  }
  return json::Value::Object(std::move(*u));
}

void WarningValue(model::TableData& rows, const Ctx& ctx, std::string_view project, const DecorationInputs& in,
                  json::Map& warning) {
  for (const auto& [key, text] : {std::pair{"confirmUser", "确认用户缓存数组从Redis获取失败:%s"},
                                  std::pair{"handleUser", "处理用户缓存数组从Redis获取失败:%s"}}) {
    auto it = warning.find(key);
    // Only a non-empty text is taken as a user id; a member that holds anything else stays
    // untouched.
    if (it == warning.end() || !it->second.is_string() || it->second.if_string()->empty()) continue;
    it->second = UserRecord(rows, ctx, project, *it->second.if_string(), text);
  }
  auto dept = warning.find("department");
  // The ids must come as a list, because that list itself becomes the id filter below. With a
  // "department" table in the project they stay plain ids.
  if (dept == warning.end() || !dept->second.if_list() || in.departmentTable) return;
  QueryOption q;
  q.Filter["id"] = dept->second;
  auto found = rows.Query(ctx, project, "dept", q, {}, {});
  if (!found) {
    logger::WithContext(ctx).Errorf("部门缓存数组从Redis获取失败:%s", found.error().Error());
    dept->second = json::Value();
    return;
  }
  json::Array list;
  for (auto& d : found->second) list.push_back(json::Value::Object(std::move(d)));
  dept->second = json::Value::List(std::move(list));
}

// Appends "table|id" texts to out. For the table "orders", the values {"id":"7"} and "7" both give
// "orders|7", and so does a list element {"id":"7"}. A text inside a list is appended as it
// stands, without the table in front. Other values add nothing.
void ParentEntries(const std::string& table, const json::Value& v, json::Array& out) {
  auto entry = [&](const std::string& id) { out.emplace_back(table + "|" + id); };
  if (const std::string* id = TextAt(v, "id")) {
    entry(*id);
  } else if (const std::string* s = v.if_string()) {
    entry(*s);
  } else if (const json::Array* list = v.if_list()) {
    for (const auto& e : *list) {
      if (const std::string* id = TextAt(e, "id")) entry(*id);
      else if (const std::string* s = e.if_string()) out.emplace_back(*s);
    }
  }
}

}  // namespace

// Replaces v only when the text parses and its kind agrees with the column: in an "array" column
// "[1]" becomes a list, while "{}" stays text. The "id" column is never decoded.
void DecodeJsonColumn(const DecorationInputs& in, const std::string& key, json::Value& v) {
  if (key == "id") return;
  const std::string* s = v.if_string();
  if (!s || s->empty()) return;
  auto col = in.jsonColumns.find(key);
  if (col == in.jsonColumns.end()) return;
  if (auto parsed = json::Parse(*s); parsed && (col->second ? parsed->is_list_kind() : parsed->is_map_kind()))
    v = std::move(*parsed);
}

std::optional<model::ListText> PlainDecorations(model::TableData& rows, const Ctx& ctx, std::string_view project,
                                                const DecorationInputs& in, const std::string& tableId,
                                                const json::Map& callerProj) {
  // Parents, department fields, warning values and the label depend on the values of each row, so
  // one of them is enough to rule out a shared answer.
  if (!in.parents.empty() || !in.deptFields.empty() || !in.rel.warnings.empty() || !in.rel.label.empty())
    return std::nullopt;
  // what Decorate adds to a list row whose members lead to no other record:
  // what it adds to a row without members
  model::ListText out;
  Decorate(rows, ctx, project, in, tableId, callerProj, /*single=*/false, out.members);
  out.members["editPermission"] = json::Value(true);
  out.members["deletePermission"] = json::Value(true);
  // The function holds in by reference, so in must outlive the returned ListText. For one value it
  // does what the walks of Decorate do: false drops a zero date, true keeps the value, decoded
  // where its column is JSON.
  out.cell = [&in](const std::string& key, json::Value& v) {
    if (IsZeroDate(v)) return false;
    DecodeJsonColumn(in, key, v);
    return true;
  };
  return out;
}

// Walks the row twice. The first walk fills warning values, drops zero dates and collects parents;
// the second decodes JSON columns and gathers the label and department values. The last three
// members are written after both walks, so neither takes them for columns.
void Decorate(model::TableData& rows, const Ctx& ctx, std::string_view project, const DecorationInputs& in,
              const std::string& tableId, const json::Map& callerProj, bool single, json::Map& row) {
  // both walks take the members the row was read with: "_parent" and
  // "_table" added between them are not walked unless the row had them
  const bool hadParent = row.count("_parent") > 0, hadTable = row.count("_table") > 0;
  json::Array parents;
  for (auto it = row.begin(); it != row.end();) {
    const std::string& k = it->first;
    if (!in.rel.warnings.empty() && in.rel.warnings.count(k))
      if (json::Map* w = it->second.if_map()) WarningValue(rows, ctx, project, in, *w);
    if (IsZeroDate(it->second)) {
      it = row.erase(it);
      continue;
    }
    if (!in.parents.empty())
      if (auto p = in.parents.find(k); p != in.parents.end()) ParentEntries(p->second, it->second, parents);
    ++it;
  }
  // A list row gets "_parent" even when there are no entries; a single row gets it only with at
  // least one.
  if (!single || !parents.empty()) row["_parent"] = json::Value::List(std::move(parents));
  row["_table"] = json::Value(tableId);

  json::Map label, departments;
  for (auto it = row.begin(); it != row.end();) {
    const std::string& k = it->first;
    if ((!hadParent && k == "_parent") || (!hadTable && k == "_table")) {
      ++it;
      continue;
    }
    // the value as read goes to the department and label maps; only their
    // keys pay for a copy
    const auto dept = in.deptFields.empty() ? in.deptFields.end() : in.deptFields.find(k);
    const bool labelled = !in.rel.label.empty() && k == in.rel.label;
    std::optional<json::Value> asRead;
    // Copied before DecodeJsonColumn can overwrite the value, so "_department" and "_label" carry
    // a JSON text undecoded.
    if (dept != in.deptFields.end() || labelled) asRead = it->second;
    DecodeJsonColumn(in, k, it->second);
    // The key is the department table, not the column. When two columns point at the same table,
    // the one walked later wins.
    if (dept != in.deptFields.end()) departments[dept->second] = *asRead;
    if (labelled) {
      label[k] = std::move(*asRead);
      // A list row loses the label column itself unless the caller's projection names it; its
      // value lives on in "_label".
      if (!single && !callerProj.count(k)) {
        it = row.erase(it);
        continue;
      }
    }
    ++it;
  }
  row["_label"] = json::Value::Object(std::move(label));
  row["_department"] = json::Value::Object(std::move(departments));
  row["_deptTableAndField"] = json::Value::Object(in.deptTableAndField);
}

namespace {

// The row's part of one table record.
json::Map SettingsOf(const json::Map& record, json::Map& row) {
  json::Map out;
  for (const auto& [k, v] : record) {
    if (k == "id" || k == "tableData" || k == "tableInfo") continue;
    // The record's times are not copied into the settings. A zero time in the record removes the
    // same key from the row itself, which is why row is changed here.
    if (k == "createTime" || k == "modifyTime") {
      if (const std::string* s = v.if_string(); s && s->size() >= 10 && s->compare(0, 10, "0001-01-01") == 0)
        row.erase(k);
      continue;
    }
    if (v.is_map_kind() || v.is_list_kind()) {
      out[k] = v;
      continue;
    }
    const std::string* s = v.if_string();
    if (!s) continue;
    // An empty text becomes {}, so the key is still present. A text that does not parse, or is
    // neither object nor list, leaves no key.
    if (s->empty()) {
      out[k] = json::Value::Object();
      continue;
    }
    auto parsed = json::Parse(*s);
    if (parsed && (parsed->is_map_kind() || parsed->is_list_kind())) out[k] = std::move(*parsed);
  }
  return out;
}

}  // namespace

// The projection starts with "tableData", the link that joins records to rows. For a list, a
// caller's "_settings" covers every function of the table; otherwise "_settings." plus the
// function name, or the bare name, selects one. A function named in none of these ways is left
// out.
QueryOption SettingsQuery(const entitys::TableSchema& def, const json::Map& callerProj, bool single) {
  QueryOption q;
  q.Project["tableData"] = json::kOne;
  if (def.Function)
    for (const auto& f : *def.Function) {
      if (single) {
        q.Project[f] = json::kOne;
      } else if (const json::Value* all = Find(callerProj, "_settings")) {
        q.Project[f] = *all;
      } else if (const json::Value* one = Find(callerProj, "_settings." + f)) {
        q.Project[f] = *one;
      } else if (const json::Value* own = Find(callerProj, f)) {
        q.Project[f] = *own;
      }
    }
  return q;
}

errors::Result<void> AttachSettings(model::TableRecord* records, const Ctx& ctx, std::string_view project,
                                    std::string_view archive, const entitys::TableSchema& def,
                                    const json::Map& callerProj, bool single, const json::Value& singleId,
                                    Rows& rows) {
  if (rows.empty()) return {};
  // Without a record model a single row that has an id still gets an empty "_settings"; list rows
  // get no such key.
  if (!records) {
    if (single)
      for (auto& row : rows)
        if (row.count("id")) row["_settings"] = json::Value::Object();
    return {};
  }
  QueryOption q = SettingsQuery(def, callerProj, single);
  // SettingsQuery sets one key by itself, so a size of 1 means that no function was selected and
  // the query can be spared.
  if (q.Project.size() == 1 && !single) return {};
  q.Filter["tableData"] = single ? singleId : json::Value::List(IdsOfRows(rows));
  q.Filter["tableInfo"] = json::Value(def.ID);
  auto found = records->Query(ctx, project, archive, def, q);
  NB_TRY(found);
  // Holds pointers into found, which must stay alive until the rows are done. emplace keeps the
  // first record when two of them link to the same row.
  std::map<std::string, const json::Map*> byRow;
  for (const auto& r : found->second) {
    const json::Value* link = Find(r, "tableData");
    if (!link) continue;
    if (const std::string* s = link->if_string()) byRow.emplace(*s, &r);
    else if (const std::string* id = TextAt(*link, "id")) byRow.emplace(*id, &r);
  }
  for (auto& row : rows) {
    const json::Value* id = Find(row, "id");
    if (!id) continue;
    const std::string* s = id->if_string();
    auto rec = s ? byRow.find(*s) : byRow.end();
    if (rec != byRow.end()) row["_settings"] = json::Value::Object(SettingsOf(*rec->second, row));
    else if (single) row["_settings"] = json::Value::Object();
  }
  return {};
}

}  // namespace nb::internal::app::bll::read
