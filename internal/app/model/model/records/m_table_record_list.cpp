// The asset record listings with their related objects, the focus rows of
// a caller and the realtime and online states of the listed rows.

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "internal/app/model/model/m_embed.h"
#include "internal/app/model/model/m_realtime.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "internal/app/model/model/m_wrap.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/cache/cache.h"
#include "service/entitys/user.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/typed.h"
#include "service/util/formatx/formatx.h"
#include "service/util/numberx/numberx.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

inline constexpr std::int64_t kCodeRecordCreators = 120050024;


using json::Member;

// A list held by a row field: the list, or the JSON text of one as the
// row table stores it.
std::optional<json::Array> ListOf(const json::Value* v) {
  // Yields a copy, so the result does not depend on the row it came from. The list ["a","b"] and
  // the text of the same list both give two elements, while a plain id such as "d1" gives nothing.
  // The test for "[" spares plain ids a parse.
  if (!v) return std::nullopt;
  if (const json::Array* a = v->if_list()) return *a;
  if (const std::string* s = v->if_string(); s && !s->empty() && s->front() == '[')
    if (auto parsed = json::Parse(*s); parsed && parsed->if_list()) return *parsed->if_list();
  return std::nullopt;
}

// The ids a department field names: its elements as texts, else the "id"
// texts of its objects.
std::vector<std::string> DepartmentIDs(const json::Array& list) {
  auto ids = service::util::formatx::InterfaceListToStringList(list);
  // The object form is tried only when the first pass found no text, so [{"id":"d1"}] ends up as
  // "d1".
  if (!ids.empty()) return ids;
  for (const auto& e : list)
    if (const json::Value* id = e.find("id"); id && id->if_string()) ids.push_back(*id->if_string());
  return ids;
}

// Schema is free JSON, so each level is tested: without a "properties" object there is no
// property, and no error either.
bool HasProperty(const entitys::TableSchema& def, const char* key) {
  const json::Value* props = def.Schema.find("properties");
  return props && props->if_map() && props->contains(key);
}

// The field that labels the rows of a table without "name": its display
// field, else the first field of its form.
std::string DisplayField(const entitys::TableSchema& def) {
  if (!def.ShowField.empty()) return def.ShowField;
  const json::Value* form = def.Schema.find("form");
  if (!form || !form->if_list()) return "";
  // Takes the first form entry that has a text; entries that turn into an empty string are passed
  // over. An empty result means the table has nothing to label its rows with.
  for (const auto& f : *form->if_list()) {
    std::string s = service::util::formatx::InterfaceTypeToString(f);
    if (!s.empty()) return s;
  }
  return "";
}

// Has to choose the same table as the single read in m_table_record.cpp, otherwise a listed record
// could not be opened with the same archive flag.
std::string RecordListTable(std::string_view archive) {
  return archive == "true" ? kRecordArchiveTable : kRecordTable;
}

inline constexpr const char* kCreator = "creator";
inline constexpr const char* kModifier = "modifyUser";
inline constexpr const char* kTableInfo = "tableInfo";
inline constexpr const char* kTableData = "tableData";
inline constexpr const char* kDepartment = "department";

// The state of one listing between its reads: what the projection asks,
// the ids the page names and the objects read for them.
struct RecordPage {
  // The page borrows the caller's context, definition and shape and the store, so it must not
  // outlive the List call that builds it.
  const nb::logger::Context& ctx;
  std::string_view project;
  std::string_view archive;
  const entitys::TableSchema& def;
  const RecordShape& shape;
  reldb::Store& store;

  std::map<std::string, entitys::TableSchema> deptTables;  // the department-type tables
  // The same table ids as deptTables, in the form GetNewTableDeptFieldMap takes them. List fills
  // both together.
  json::Map deptTableSet;
  // Filled while the projection is planned; each later step asks it what to read and embed.
  SplitProjection split;
  // fields of the rows without their work table: the work table is read
  // for that alone and leaves the records again (unless bare shows it)
  bool rowsAlone = false;
  bool tableInfoShown = false;
  bool nameIsOne = false;  // "tableData.name" is 1

  std::vector<json::Map> records;
  IDSet creatorIDs, modifierIDs, tableIDs, deptIDs;
  std::map<std::string, IDSet> rowIDs;  // work table -> its row ids
  ObjectsByID creators, modifiers, tables, depts;
  // Kept whole beside the trimmed copies in tables, because the row layout is built from the full
  // entity with its schema.
  std::vector<entitys::Table> tableRows;
  std::map<std::string, ObjectsByID> linked;                 // work table -> its rows by id
  // With table t1 and row r7 the key is "t1|r7". The order of the ids is the order the row holds
  // them in.
  std::map<std::string, std::vector<std::string>> rowDepts;  // "<table>|<row>" -> its department ids
  // PlanRows fills this for a work table before its rows are read; gathering and embedding depend
  // on it.
  std::map<std::string, std::map<std::string, std::string>> deptFieldsOf;  // work table -> dept table -> field
  std::map<std::string, IDSet> deptRowIDs;                                 // department-type table -> ids
  std::map<std::string, std::map<std::string, json::Value>> deptRows;

  bool Asked(std::string_view key) const { return split.Asked(key); }
  // the fields read of a relation (none when it was not asked)
  const json::Map& Fields(std::string_view key) const { return split.Fields(key); }
  // Work tables are also needed when just the rows' fields were asked for, since a row id says
  // nothing about the table it lives in.
  bool TablesRead() const { return Asked(kTableInfo) || rowsAlone; }
};

// The relations a record listing of the shape knows.
std::vector<Relation> RecordRelations(const RecordPage& p) {
  // The second member is the record column that holds the id. The relations added below have an
  // empty one, because what they name is not found in a column of the record itself.
  std::vector<Relation> out = {{kCreator, kCreator, {"id", "name"}},
                               {kModifier, kModifier, {"id", "name"}},
                               {kTableInfo, kTableInfo, {}},
                               {kTableData, kTableData, {}}};
  if (p.shape.platformDepartments) out.push_back({kDepartment, "", {"id", "name"}});
  out.push_back({"parent", "", {}});  // named by clients, embedded by no listing
  // Each department-type table becomes a relation under its own id, so deptTables has to be filled
  // before the projection is split.
  if (p.shape.departmentRows)
    for (const auto& [id, d] : p.deptTables) out.push_back({id, "", {"id", "name"}});
  return out;
}

// The store's projection of the records: the relations' columns, the
// record columns named, "id" and the bare columns the filters read.
void PlanRecordProjection(RecordPage& p, QueryOption& query, const DynRows& rows,
                          const std::vector<std::string>& bare) {
  // Built from nothing, so whatever the caller named gets to the store only through the steps
  // below. An empty projection ends up as "id" plus the bare columns.
  json::Map store;
  if (!query.Project.empty()) {
    const auto relations = RecordRelations(p);
    p.split = Split(query.Project, relations);
    std::set<std::string, std::less<>> columns;
    for (const auto& col : rows.Columns()) columns.insert(col.name);
    for (const auto& r : relations)
      if (!r.column.empty()) columns.insert(r.column);
    // A key that is no column of the record is left out here and not sent to the store, where it
    // would name a missing column.
    for (auto& [k, v] : p.split.own)
      if (columns.count(k)) store[k] = v;
  }
  // Must be decided before "id" is added to the fields below, because after that the test for
  // empty fields would no longer tell a plain "tableData" from one with fields. For
  // "tableData.name" alone it is true, and "tableInfo" is added to the read to find the rows'
  // table.
  p.rowsAlone = p.Asked(kTableData) && !p.Asked(kTableInfo) && !p.Fields(kTableData).empty();
  p.tableInfoShown = std::find(bare.begin(), bare.end(), kTableInfo) != bare.end();
  if (p.rowsAlone) store.emplace(kTableInfo, json::kOne);
  // a user never answers its password; the id and name are always read
  for (const char* key : {kCreator, kModifier, kDepartment}) {
    // Without this test the operator[] below would create an entry for a relation that nobody
    // asked for.
    if (!p.Asked(key)) continue;
    json::Map& fields = p.split.asked[key];
    // Dropped before the two required fields are set, so a projection naming just the password
    // still answers with id and name.
    fields.erase("password");
    fields["id"] = json::kOne;
    fields["name"] = json::kOne;
  }
  // The id is needed to match each object read with the record that refers to it.
  for (const char* key : {kTableInfo, kTableData})
    if (p.Asked(key)) p.split.asked[key]["id"] = json::kOne;
  store["id"] = json::kOne;
  // read for the filters in memory, never embedded
  for (const auto& b : bare) store.emplace(b, json::kOne);
  // The caller's option now holds what the store is asked, which List passes on to the read.
  query.Project = std::move(store);
}

// Collects the ids of the whole page first, so that related objects can be read per kind and not
// per record.
void GatherRecordIDs(RecordPage& p) {
  for (const auto& rec : p.records) {
    if (p.Asked(kCreator)) p.creatorIDs.Add(Member(rec, kCreator));
    if (p.Asked(kModifier)) p.modifierIDs.Add(Member(rec, kModifier));
    // a "tableInfo" read only for the filters embeds nothing
    if (!p.TablesRead()) continue;
    const json::Value* t = Member(rec, kTableInfo);
    // A record without a usable table id cannot have its row looked up, so its row id is not
    // collected either.
    if (!t || !t->if_string() || t->if_string()->empty()) continue;
    p.tableIDs.Add(t);
    // Row ids are grouped by work table because each work table keeps its rows in a table of its
    // own.
    if (p.Asked(kTableData)) p.rowIDs[*t->if_string()].Add(Member(rec, kTableData));
  }
}

errors::Result<ObjectsByID> ReadUsers(RecordPage& p, const char* key, std::int64_t code) {
  const json::Map fields = p.Fields(key);
  // Compares the text and not the pointer. Any key other than the creator's selects the modifiers,
  // so the function is meant for these two keys.
  const IDSet& ids = key == std::string_view(kCreator) ? p.creatorIDs : p.modifierIDs;
  // The read runs through a callback that receives the finished option; its error is wrapped with
  // the code of the relation, so a failure tells creators from modifiers.
  return ReadOnce<ObjectsByID>(ids, fields, [&](QueryOption q) -> errors::Result<ObjectsByID> {
    std::vector<entitys::User> users;
    if (auto r = reldb::FindManyAs(p.store, p.ctx, p.project, std::move(q), users); !r)
      return errors::Err(errors::Wrap400Err(r.error(), code));
    ObjectsByID byID;
    for (const auto& u : users) {
      auto uv = json::ToValue(u);
      if (!uv || !uv->if_map()) continue;
      // Removed from the object as well as from the projection, so it stays out even if the entity
      // always writes that member.
      uv->erase("password");
      byID[u.ID] = Projected(std::move(*uv->if_map()), fields);
    }
    return byID;
  });
}

errors::Result<void> ReadWorkTables(RecordPage& p) {
  // Two field lists are kept apart: read is what the store is asked, fields is what the record
  // shows. The schema and display field are needed for the rows and do not appear in the embedded
  // table unless they were asked for.
  json::Map fields = p.Fields(kTableInfo);
  fields["id"] = json::kOne;
  // the schema gives the row layout, the display field the labels
  json::Map read = fields;
  read["schema"] = json::kOne;
  if (p.shape.labels) read["showField"] = json::kOne;
  NB_ASSIGN_OR_RETURN(
      p.tableRows, ReadOnce<std::vector<entitys::Table>>(
                       p.tableIDs, read, [&](QueryOption q) -> errors::Result<std::vector<entitys::Table>> {
                         std::vector<entitys::Table> found;
                         if (auto r = reldb::FindManyAs(p.store, p.ctx, p.project, std::move(q), found); !r)
                           return errors::Err(errors::Wrap400Err(r.error(), kCodeRecordTables));
                         return found;
                       }));
  for (const auto& t : p.tableRows) {
    auto tv = json::ToValue(t);
    if (!tv || !tv->if_map()) continue;
    // Gets the trimmed copy for embedding; tableRows keeps the entity for ReadRowsOf.
    p.tables[t.ID] = Projected(std::move(*tv->if_map()), fields);
  }
  return {};
}

// What is read of one work table's rows.
struct RowPlan {
  json::Map project;
  std::string deptField;  // the platform department field ("" none)
  std::string display;    // the field that labels the rows ("" none)
};

RowPlan PlanRows(RecordPage& p, const std::string& tableId, const entitys::TableSchema& rowDef) {
  // Starts from a copy of the asked fields, since the changes below fit this one work table and
  // must not carry over to the next.
  RowPlan plan{p.Fields(kTableData), "", ""};
  json::Map& rp = plan.project;
  // Asking for a "name" the table does not have would name a missing column. With labels and a
  // name of 1, a table whose display field is "code" turns {id, name} into {id, code}, and display
  // becomes "code". Without labels the key is simply dropped.
  if (rp.count("name") && !HasProperty(rowDef, "name")) {
    if (!p.shape.labels) {
      rp.erase("name");
    } else if (p.nameIsOne) {
      rp.erase("name");
      plan.display = DisplayField(rowDef);
      if (!plan.display.empty()) rp.emplace(plan.display, json::kOne);
    }
  }
  if (p.shape.platformDepartments && p.Asked(kDepartment)) {
    plan.deptField = TableRecord::GetTableDeptField(rowDef);
    // Read even though the client did not name it, because the department ids come from this
    // field.
    if (!plan.deptField.empty()) rp[plan.deptField] = json::kOne;
  }
  if (p.shape.departmentRows)
    for (const auto& [field, deptTable] : TableData::GetNewTableDeptFieldMap(p.def, p.deptTableSet)) {
      p.deptFieldsOf[tableId][deptTable] = field;
      if (p.Asked(deptTable)) rp[field] = json::kOne;
    }
  return plan;
}

// The department ids a row holds in its department-type fields.
void GatherDepartmentRowIDs(RecordPage& p, const std::string& tableId, const json::Map& row) {
  // Relies on PlanRows having filled the fields of this work table.
  for (const auto& [deptTable, field] : p.deptFieldsOf[tableId]) {
    if (!p.Asked(deptTable)) continue;
    const json::Value* held = Member(row, field);
    if (!held) continue;
    // An element is either the id itself or an object with a text "id"; anything else is skipped.
    auto add = [&](const json::Value& e) {
      const std::string* s = e.if_string();
      if (!s)
        if (const json::Value* eid = e.find("id")) s = eid->if_string();
      if (s) p.deptRowIDs[deptTable].Add(std::string_view(*s));
    };
    // A field may hold a list, the JSON text of a list or a single value. "d1" and ["d1"] add the
    // same id.
    if (auto list = ListOf(held))
      for (const auto& e : *list) add(e);
    else
      add(*held);
  }
}

// The rows of one work table, one read.
errors::Result<void> ReadRowsOf(RecordPage& p, const std::string& tableId, const entitys::Table& table,
                                const IDSet& ids) {
  // The definition is rebuilt from the work table's stored entity, since the rows of one page may
  // belong to tables with different columns.
  entitys::TableSchema rowDef;
  if (auto r = rowDef.FromEntity(&table); !r) {
    // only the shapes that need the definition fail on it
    const bool needed = p.shape.platformDepartments || (p.shape.labels && p.nameIsOne) ||
                        (p.shape.departmentRows && p.Fields(kTableData).count("name"));
    if (needed) return errors::Err(r.error());
    // the others go on without that table's rows, as for a row table that
    // cannot be read
    logger::Dropped(p.ctx, r, "关联工作表定义的转换");
    return {};
  }
  RowPlan plan = PlanRows(p, tableId, rowDef);
  DynRows got(LinkedRowReadType(rowDef));
  // An archived listing takes the linked rows from the work table's archive, in the same way as
  // Get.
  std::string name = p.archive == "true" ? tableId + kArchiveSuffix : tableId;
  if (auto r = reldb::FindManyDyn(p.store, p.ctx, p.project, name, ids.Option(plan.project), got); !r) {
    // a row table that cannot be read leaves its records with row ids and
    // the listing goes on
    logger::Dropped(p.ctx, r, "查询工作表记录");
    return {};
  }
  NB_ASSIGN_OR_RETURN(auto rowMaps, got.ToMaps());
  // The label is not a stored column, so it joins the kept fields after the read; otherwise
  // Projected would cut it off again.
  json::Map kept = plan.project;
  if (!plan.display.empty()) kept["_label"] = json::kOne;
  for (auto& m : rowMaps) {
    // A row without an id cannot be matched to a record.
    const json::Value* id = Member(m, "id");
    if (!id) continue;
    std::string key = service::cache::IDText(*id);
    if (!plan.display.empty() && id->if_string()) {
      const json::Value* shown = Member(m, plan.display);
      // The label names its field: with display field "code" and value "A7" it is {"code":"A7"}. A
      // row that lacks the value gets null, so the member is still there.
      m["_label"] = json::Value::Object({{plan.display, shown ? *shown : json::Value()}});
    }
    if (!plan.deptField.empty())
      if (auto list = ListOf(Member(m, plan.deptField))) {
        // The row's ids serve twice: all of them go into the page-wide set for one read, and the
        // list itself is kept to rebuild this row's departments.
        auto named = DepartmentIDs(*list);
        for (const auto& d : named) p.deptIDs.Add(std::string_view(d));
        p.rowDepts[tableId + "|" + key] = std::move(named);
      }
    if (p.shape.departmentRows) GatherDepartmentRowIDs(p, tableId, m);
    // Has to come last, because m is moved from here and the steps above still read its members.
    p.linked[tableId][key] = Projected(std::move(m), kept);
  }
  return {};
}

errors::Result<void> ReadRows(RecordPage& p) {
  if (!p.Asked(kTableData)) return {};
  if (p.shape.labels && p.Fields(kTableData).count("name")) {
    // The value of "tableData.name" steers the label and is cut to a whole number: 1.7 counts as
    // 1, 0.9 as 0. A value that cannot be read as a number fails the listing.
    NB_ASSIGN_OR_RETURN(auto num, service::util::numberx::GetFloat(p.Fields(kTableData).at("name")));
    p.nameIsOne = std::trunc(num) == 1;
  }
  // Points into tableRows, which must not change while the rows are read.
  std::map<std::string, const entitys::Table*> byID;
  for (const auto& t : p.tableRows) byID.emplace(t.ID, &t);
  for (const auto& tableId : p.tableIDs.ids()) {
    auto found = byID.find(tableId);
    const IDSet& ids = p.rowIDs[tableId];
    // A work table that was not found, or that has no row ids on this page, is passed over; its
    // records keep their row ids.
    if (found == byID.end() || ids.empty()) continue;
    NB_TRY(ReadRowsOf(p, tableId, *found->second, ids));
  }
  return {};
}

// The platform departments of the page's rows and the rows of the
// department-type tables, one read per kind. An unreadable department
// table fails the listing rather than answering records without them.
errors::Result<void> ReadDepartments(RecordPage& p) {
  // Runs after ReadRows, which has collected the ids for both reads below.
  const json::Map deptFields = p.Fields(kDepartment);
  NB_ASSIGN_OR_RETURN(p.depts, ReadOnce<ObjectsByID>(p.deptIDs, deptFields,
                                                     [&](QueryOption q) -> errors::Result<ObjectsByID> {
                                                       std::vector<entitys::Dept> found;
                                                       NB_TRY(reldb::FindManyAs(p.store, p.ctx, p.project,
                                                                                std::move(q), found));
                                                       ObjectsByID byID;
                                                       for (const auto& d : found)
                                                         if (auto dv = json::ToValue(d); dv && dv->if_map())
                                                           byID[d.ID] = Projected(std::move(*dv->if_map()),
                                                                                  deptFields);
                                                       return byID;
                                                     }));
  for (const auto& [deptTable, ids] : p.deptRowIDs) {
    const json::Map fields = p.Fields(deptTable);
    DynRows got(LinkedRowReadType(p.deptTables[deptTable]));
    // The table name is used without the archive suffix, so archived records are also shown with
    // the live rows of department-type tables.
    NB_TRY(reldb::FindManyDyn(p.store, p.ctx, p.project, deptTable, ids.Option(fields), got));
    NB_ASSIGN_OR_RETURN(auto maps, got.ToMaps());
    for (auto& m : maps)
      if (const json::Value* id = Member(m, "id"); id && id->if_string()) {
        // Copied before m is moved, since id points into m.
        std::string key = *id->if_string();
        p.deptRows[deptTable][key] = Projected(std::move(m), fields);
      }
  }
  return {};
}

// The rows of the department-type tables in place of the ids the linked
// row's department fields hold.
void EmbedDepartmentRows(json::Map& rec, const json::Value& linkedRow,
                         const std::map<std::string, std::string>& fields,
                         const std::map<std::string, std::map<std::string, json::Value>>& deptRows) {
  // The result goes into the record under the row's field name, not into the embedded row, which
  // keeps its ids. If a row holds ["d1","d9"] and only d1 was found, the record gets a list with
  // the row of d1 alone.
  for (const auto& [deptTable, field] : fields) {
    auto rowsOf = deptRows.find(deptTable);
    if (rowsOf == deptRows.end()) continue;
    const json::Value* held = linkedRow.find(field);
    if (!held) continue;
    if (auto list = ListOf(held)) {
      json::Array named;
      for (const auto& e : *list) {
        const std::string* s = e.if_string();
        if (!s)
          if (const json::Value* eid = e.find("id")) s = eid->if_string();
        if (!s) continue;
        if (auto d = rowsOf->second.find(*s); d != rowsOf->second.end()) named.push_back(d->second);
      }
      // Set even when no id was found, so a list field answers with an empty list.
      rec[field] = json::Value::List(std::move(named));
    } else if (const std::string* s = held->if_string()) {
      // For a single id that was not found, the record gets no such member.
      if (auto d = rowsOf->second.find(*s); d != rowsOf->second.end()) rec[field] = d->second;
    }
  }
}

// The linked row of a record with its departments.
void EmbedRow(RecordPage& p, json::Map& rec, const std::string& tableId) {
  const json::Value* rowId = Member(rec, kTableData);
  if (!rowId || !rowId->if_string()) return;
  // A copy, because the next assignment to the record replaces the string rowId points to while
  // the id is still needed for the departments.
  const std::string id = *rowId->if_string();
  auto byRow = p.linked.find(tableId);
  if (byRow == p.linked.end()) return;
  auto f = byRow->second.find(id);
  // Each early return leaves the plain row id in the record, which is how an unreadable table or a
  // deleted row shows.
  if (f == byRow->second.end()) return;
  rec[kTableData] = f->second;
  if (auto d = p.rowDepts.find(tableId + "|" + id); d != p.rowDepts.end()) {
    json::Array list;
    for (const auto& dept : d->second)
      if (auto got = p.depts.find(dept); got != p.depts.end()) list.push_back(got->second);
    // Departments that were not found are left out. A row whose department field held no list gets
    // no "_department" at all.
    rec["_department"] = json::Value::List(std::move(list));
  }
  if (p.shape.departmentRows) EmbedDepartmentRows(rec, f->second, p.deptFieldsOf[tableId], p.deptRows);
}

void EmbedRecords(RecordPage& p) {
  for (auto& rec : p.records) {
    if (p.Asked(kCreator)) EmbedByID(rec, kCreator, p.creators);
    if (p.Asked(kModifier)) EmbedByID(rec, kModifier, p.modifiers);
    if (!p.TablesRead()) continue;
    const json::Value* t = Member(rec, kTableInfo);
    if (!t || !t->if_string()) continue;
    // Copied and used for the row before the work table is embedded: EmbedByID replaces the id
    // that the string came from.
    const std::string tableId = *t->if_string();
    if (p.Asked(kTableData)) EmbedRow(p, rec, tableId);
    if (p.Asked(kTableInfo)) EmbedByID(rec, kTableInfo, p.tables);
  }
}

}  // namespace

// Reads the page first, then the users, work tables, rows and departments its ids name, and puts
// them into the records at the end. The related reads grow with the kinds and work tables on the
// page, not with the number of records.
TableRecord::Listing TableRecord::List(const nb::logger::Context& ctx, std::string_view project,
                                       std::string_view archive, const entitys::TableSchema& def,
                                       QueryOption& query, const std::vector<std::string>& bare,
                                       const RecordShape& shape) {
  NB_TRY(NeedStore());
  RecordPage p{ctx, project, archive, def, shape, *store_};
  if (shape.departmentRows) {
    // The department-type tables must be known before the projection is planned, because each of
    // them is a key the projection may use.
    NB_ASSIGN_OR_RETURN(auto found, definitions_->GetDeptTypeTable(ctx, project));
    for (auto& d : found) {
      p.deptTableSet[d.ID] = json::Value(true);
      // The id is copied first, so that moving d into the map cannot empty the key.
      std::string id = d.ID;
      p.deptTables.emplace(std::move(id), std::move(d));
    }
  }
  DynRows rows(RecordReadType(def));
  // Planning rewrites query, so it has to come before the read that uses it.
  PlanRecordProjection(p, query, rows, bare);
  NB_ASSIGN_OR_RETURN(std::int64_t n,
                      reldb::FindManyDyn(*store_, ctx, project, RecordListTable(archive), query, rows));
  NB_ASSIGN_OR_RETURN(p.records, rows.ToMaps());
  GatherRecordIDs(p);
  // A page that names no related ids needs no further reads, and its records are returned as they
  // were stored.
  if (!p.creatorIDs.empty() || !p.modifierIDs.empty() || !p.tableIDs.empty()) {
    NB_ASSIGN_OR_RETURN(p.creators, ReadUsers(p, kCreator, kCodeRecordCreators));
    NB_ASSIGN_OR_RETURN(p.modifiers, ReadUsers(p, kModifier, kCodeRecordModifiers));
    // The order matters from here: the rows need the schemas of the work tables, the departments
    // need the ids found in the rows, and embedding needs everything.
    NB_TRY(ReadWorkTables(p));
    NB_TRY(ReadRows(p));
    NB_TRY(ReadDepartments(p));
    EmbedRecords(p);
  }
  // the work table read only to find the rows leaves the records again
  if (p.rowsAlone && !p.tableInfoShown)
    for (auto& rec : p.records) rec.erase(kTableInfo);
  return std::pair{n, std::move(p.records)};
}

errors::Result<std::pair<std::int64_t, std::vector<TableRecord::RecordRef>>> TableRecord::ListRefs(
    const nb::logger::Context& ctx, std::string_view project, std::string_view archive,
    const entitys::TableSchema& def, QueryOption query) {
  NB_TRY(NeedStore());
  // the store's projection List makes without one of the caller's
  query.Project = json::Map{{"id", json::kOne}, {kTableInfo, json::kOne}, {kTableData, json::kOne}};
  DynRows rows(RecordReadType(def));
  NB_ASSIGN_OR_RETURN(std::int64_t n,
                      reldb::FindManyDyn(*store_, ctx, project, RecordListTable(archive), std::move(query), rows));
  std::vector<RecordRef> out;
  out.reserve(rows.Items().size());
  for (const auto& row : rows.Items()) {
    RecordRef ref;
    // Members other than the three are ignored. One that is not delivered stays unset, which is
    // not the same as a stored null.
    auto take = [&](const std::string& key, json::Value cell) {
      if (key == "id") ref.id = std::move(cell);
      else if (key == kTableInfo) ref.tableInfo = std::move(cell);
      else if (key == kTableData) ref.tableData = std::move(cell);
    };
    // the members of the record's map, without the map; what only the map
    // settles comes from it
    if (!row.EachMember(take)) {
      // Some members may already have been taken before the walk gave up, so the reference starts
      // empty again and is filled from the map.
      ref = {};
      NB_ASSIGN_OR_RETURN(auto m, row.ToMap());
      for (auto& [k, v] : m) take(k, std::move(v));
    }
    out.push_back(std::move(ref));
  }
  return std::pair{n, std::move(out)};
}

// No related objects are read and the caller's projection goes to the store unchanged, so a copy
// made from the result holds ids and not embedded objects.
errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> TableRecord::Records(
    const nb::logger::Context& ctx, std::string_view project, std::string_view archive,
    const entitys::TableSchema& def, QueryOption query) {
  NB_TRY(NeedStore());
  DynRows rows(RecordReadType(def));
  auto n = reldb::FindManyDyn(*store_, ctx, project, RecordListTable(archive), std::move(query), rows);
  NB_TRY(n);
  auto maps = rows.ToMaps();
  NB_TRY(maps);
  return std::pair{*n, std::move(*maps)};
}

TableRecord::Listing TableRecord::Query(const nb::logger::Context& ctx, std::string_view project,
                                        std::string_view archive, const entitys::TableSchema& def,
                                        QueryOption& query, const std::vector<std::string>& bare) {
  // The shape is a temporary that lives until the call returns, which is as long as the page
  // inside List refers to it.
  return List(ctx, project, archive, def, query, bare, {.platformDepartments = true});
}

TableRecord::Listing TableRecord::QueryV2(const nb::logger::Context& ctx, std::string_view project,
                                          std::string_view archive, const entitys::TableSchema& def,
                                          QueryOption& query, const std::vector<std::string>& bare) {
  return List(ctx, project, archive, def, query, bare, {.labels = true});
}

TableRecord::Listing TableRecord::QueryV3(const nb::logger::Context& ctx, std::string_view project,
                                          std::string_view archive, const entitys::TableSchema& def,
                                          QueryOption& query, const std::vector<std::string>& bare) {
  // This shape costs one more read per call, for the list of department-type tables, even if the
  // projection names none of them.
  return List(ctx, project, archive, def, query, bare, {.departmentRows = true});
}

std::string TableRecord::GetTableDeptField(const entitys::TableSchema& def) {
  return TableData::GetTableDeptField(def);
}

errors::Result<std::map<std::string, std::string>> TableRecord::GetParentRecordFieldMap(
    const entitys::TableSchema& def) {
  return TableData::GetParentRecordFieldMap(def);
}

errors::Result<std::vector<entitys::TableDataParent>> TableRecord::QueryParentTableDataByParent(
    const nb::logger::Context& ctx, std::string_view project, const std::string& tableId,
    const std::vector<std::string>& rowIds) {
  NB_TRY(NeedStore());
  // All row ids go into one filter, so the links are fetched with a single read. An empty rowIds
  // still sends an empty list.
  json::Array ids;
  for (const auto& id : rowIds) ids.push_back(json::Value(id));
  QueryOption q;
  q.Filter["tableDataId"] = json::Value::List(std::move(ids));
  q.Filter["tableId"] = json::Value(tableId);
  std::vector<entitys::TableDataParent> links;
  if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(q), links); !r)
    return errors::Err(errors::WrapResponseWithField(r.error(), 400, "", kCodeReadLinks, std::nullopt, ""));
  return links;
}

// Tests the store's own error kinds first and then the database's wording: MySQL says "Unknown
// column", SQLite "no such column" or "has no column named", PostgreSQL "does not exist". The
// texts are matched by case, so they must stay as the databases write them.
bool TableRecord::MissingColumn(const errors::ResponseError& e) {
  if (errors::Is(e, reldb::ErrUnknownColumn) || errors::Is(e, reldb::ErrLackColumn)) return true;
  const std::string text = e.Error();
  for (const char* t : {"Unknown column", "no such column", "does not exist", "has no column named"})
    if (text.find(t) != std::string::npos) return true;
  return false;
}

// The filter is the caller's, so one read can cover many rows, where Focus asks about a single
// one.
errors::Result<std::vector<entitys::TableDataStatusFocus>> TableRecord::FocusRows(const nb::logger::Context& ctx,
                                                                                  std::string_view project,
                                                                                  json::Map filter) {
  NB_TRY(NeedStore());
  QueryOption q;
  q.Filter = std::move(filter);
  std::vector<entitys::TableDataStatusFocus> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(q), rows);
  if (!n) {
    // Nothing was found, so the still empty list is returned as a success.
    if (n.error().Error() == "record not found") return rows;
    return errors::Err(errors::Wrap400Err(n.error(), kCodeRecordFocus));
  }
  return rows;
}

}  // namespace nb::internal::app::model
