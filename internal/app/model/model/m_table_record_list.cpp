// The asset record listings with their related objects, the focus rows of
// a caller and the realtime and online states of the listed rows.

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "internal/app/model/model/m_realtime.h"
#include "internal/app/model/model/m_table_data.h"
#include "internal/app/model/model/m_table_record.h"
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

// Marks a failed read of the creators. The modifiers are read through the same lambda with a code
// of their own, so the two failures can be told apart.
inline constexpr std::int64_t kCodeRecordCreators = 120050024;


// What the caller's projection asks of one related kind.
struct Related {
  // Set as soon as the projection names the kind, even by its plain name, in which case no field
  // is asked for beyond the defaults.
  bool on = false;
  json::Map fields;  // the related read's projection
};

// The ids of the texts, once each, in order of first appearance.
void AddID(std::vector<std::string>& ids, std::set<std::string>& seen, const json::Value* v) {
  // An absent value, a non-text value and an empty text name nothing and are passed over.
  if (!v) return;
  const std::string* s = v->if_string();
  if (!s || s->empty()) return;
  if (seen.insert(*s).second) ids.push_back(*s);
}

// Builds the filter value for a set of ids: "a" and "b" give {"$in": ["a", "b"]}. The callers
// below check that they have ids first, so no read is sent for an empty set.
json::Value InList(const std::vector<std::string>& ids) {
  json::Array a;
  for (const auto& id : ids) a.push_back(json::Value(id));
  return json::Value::Object({{"$in", json::Value::List(std::move(a))}});
}

// The members of the object that the projection names ("id" always), empty
// ones left out.
json::Value Projected(json::Map whole, const json::Map& fields) {
  // Takes the object by value and moves the kept members out. Names are compared whole, and null
  // and empty text count as empty; false, 0 and an empty list are kept.
  json::Map out;
  for (auto& [k, v] : whole) {
    if (k != "id" && !fields.count(k)) continue;
    if (v.is_null()) continue;
    if (const std::string* s = v.if_string(); s && s->empty()) continue;
    out[k] = std::move(v);
  }
  return json::Value::Object(std::move(out));
}

using json::Member;

// A list held by a row field: the list, or the JSON text of one as the
// row table stores it.
std::optional<json::Array> ListOf(const json::Value* v) {
  // A list is copied as it is, and the text "[\"d1\"]" is parsed to a list of one. The text "d1",
  // or a text that starts with a bracket but does not parse, gives no list, so the caller can
  // treat it as a single value.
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
  // The objects are looked at only when the first conversion yields nothing.
  if (!ids.empty()) return ids;
  for (const auto& e : list)
    if (const json::Value* id = e.find("id"); id && id->if_string()) ids.push_back(*id->if_string());
  return ids;
}

// A schema without "properties", or with one that is no map, counts as not having the property.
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
  for (const auto& f : *form->if_list()) {
    // Entries that turn into empty text are skipped, so the label comes from the first usable one.
    std::string s = service::util::formatx::InterfaceTypeToString(f);
    if (!s.empty()) return s;
  }
  // Empty means that the table offers no label, and the listing then adds none.
  return "";
}

// Shared by the listings so that they agree on the rule: the exact text "true" means the archive,
// other values the live records.
std::string RecordListTable(std::string_view archive) {
  return archive == "true" ? kRecordArchiveTable : kRecordTable;
}

// True for the name itself and for a path below it. "creator" and "creator.name" are under
// "creator"; "creatorName" is not, because its character at index 7 is not a dot.
bool Under(const std::string& k, std::string_view name) {
  return k == name || (k.size() > name.size() && k.compare(0, name.size(), name) == 0 && k[name.size()] == '.');
}

}  // namespace

// The plain listing: the option goes to the store as it is, and related ids stay ids. The first
// part of the result is the count the store read returned.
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

// The three listings differ in the number passed on. The option is taken by reference and its
// projection is rewritten on the way, so a caller that wants to use it again must keep its own
// copy.
TableRecord::Listing TableRecord::Query(const nb::logger::Context& ctx, std::string_view project,
                                        std::string_view archive, const entitys::TableSchema& def,
                                        QueryOption& query, const std::vector<std::string>& bare) {
  return list(ctx, project, archive, def, query, bare, 1);
}

TableRecord::Listing TableRecord::QueryV2(const nb::logger::Context& ctx, std::string_view project,
                                          std::string_view archive, const entitys::TableSchema& def,
                                          QueryOption& query, const std::vector<std::string>& bare) {
  return list(ctx, project, archive, def, query, bare, 2);
}

TableRecord::Listing TableRecord::QueryV3(const nb::logger::Context& ctx, std::string_view project,
                                          std::string_view archive, const entitys::TableSchema& def,
                                          QueryOption& query, const std::vector<std::string>& bare) {
  return list(ctx, project, archive, def, query, bare, 3);
}

// Forwards to TableData, so the rule for finding this field is kept in one place.
std::string TableRecord::GetTableDeptField(const entitys::TableSchema& def) {
  return TableData::GetTableDeptField(def);
}

errors::Result<std::map<std::string, std::string>> TableRecord::GetParentRecordFieldMap(
    const entitys::TableSchema& def) {
  return TableData::GetParentRecordFieldMap(def);
}

// Returns the parent links stored for the given rows of one table. The id list is used as the
// filter value itself, so an empty rowIds matches no link.
errors::Result<std::vector<entitys::TableDataParent>> TableRecord::QueryParentTableDataByParent(
    const nb::logger::Context& ctx, std::string_view project, const std::string& tableId,
    const std::vector<std::string>& rowIds) {
  NB_TRY(NeedStore());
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

// One algorithm for the three listings; v is 1 (Query: the row's platform
// departments as "_department"), 2 (QueryV2: display fields and "_label"
// for tables without "name") or 3 (QueryV3: the rows of department-type
// tables that the row's department fields name).
TableRecord::Listing TableRecord::list(const nb::logger::Context& ctx, std::string_view project,
                                       std::string_view archive, const entitys::TableSchema& def,
                                       QueryOption& query, const std::vector<std::string>& bare, int v) {
  using Out = std::pair<std::int64_t, std::vector<json::Map>>;
  NB_TRY(NeedStore());

  // 0. the department-type tables (QueryV3)
  std::map<std::string, entitys::TableSchema> deptTables;
  // The table ids once more as map keys, the form in which the department fields are looked up
  // later.
  json::Map deptTableSet;
  std::map<std::string, json::Map> deptFields;  // department-type table -> its rows' projection
  if (v == 3) {
    auto found = definitions_->GetDeptTypeTable(ctx, project);
    NB_TRY(found);
    for (auto& d : *found) {
      deptTableSet[d.ID] = json::Value(true);
      // The id is copied out first because d itself is moved into the map by the same call.
      std::string id = d.ID;
      deptTables.emplace(std::move(id), std::move(d));
    }
  }

  // 1. the store projection and the related ones
  Related creator, modifier, table, row, dept;
  bool schemaNamed = false, showFieldNamed = false;
  json::Map store;
  DynRows rows(RecordReadType(def));
  // Names of the columns the record layout can read; projection keys outside this set are not
  // passed to the store as columns.
  std::set<std::string, std::less<>> columns;
  for (const auto& col : rows.Columns()) columns.insert(col.name);
  if (!query.Project.empty()) {
    struct Line {
      const char* name;
      Related* rel;
      bool stored;  // the plain name is a record column to read
    };
    // Prefixes with a meaning of their own. "department" has no record column, since its ids come
    // from the linked row; "parent" has no related read, so it is recognised and then dropped.
    const Line lines[] = {{"creator", &creator, true}, {"modifyUser", &modifier, true},
                          {"tableInfo", &table, true}, {"tableData", &row, true},
                          {"department", &dept, false}, {"parent", nullptr, false}};
    for (auto& [k, val] : query.Project) {
      bool matched = false;
      for (const auto& line : lines) {
        // only the first listing knows the platform's departments
        if (line.rel == &dept && v != 1) continue;
        std::string_view name = line.name;
        if (!Under(k, name)) continue;
        matched = true;
        if (!line.rel) break;
        line.rel->on = true;
        // The record column is read even for a path: "creator.name" needs the creator's id from
        // the record before the user can be read.
        if (line.stored) store[std::string(name)] = json::kOne;
        if (k.size() > name.size()) {
          std::string f = k.substr(name.size() + 1);
          if (line.rel == &table && f == "schema") schemaNamed = true;
          if (line.rel == &table && f == "showField") showFieldNamed = true;
          // The caller's value is kept, not just the name, because QueryV2 looks at the value
          // given for the row's "name".
          line.rel->fields[f] = val;
        }
        break;
      }
      if (matched) continue;
      if (v == 3 && !deptTables.empty()) {
        auto dot = k.find('.');
        // For a key such as "T7.name", with T7 a department-type table, the head is "T7" and
        // "name" joins the projection of that table's rows. A plain "T7" asks for their id and
        // name and still passes through the column check below.
        std::string head = k.substr(0, dot);
        if (deptTables.count(head)) {
          json::Map& fp = deptFields[head];
          fp["id"] = json::kOne;
          fp["name"] = json::kOne;
          if (dot != std::string::npos) {
            fp[k.substr(dot + 1)] = val;
            continue;  // a field of the department rows, no record column
          }
        }
      }
      // the store reads only the record's own columns
      if (columns.count(k)) store[k] = val;
    }
  }
  // fields of the row without its work table: the row is still found
  // through the record's work table, read for that alone
  const bool rowsAlone = row.on && !table.on && !row.fields.empty();
  // A caller that lists "tableInfo" in bare expects it in the result, so the lookup column must
  // not be removed for it.
  const bool tableInfoShown = std::find(bare.begin(), bare.end(), "tableInfo") != bare.end();
  // emplace leaves an entry that is already there as it was.
  if (rowsAlone) store.emplace("tableInfo", json::kOne);
  for (Related* users : {&creator, &modifier}) {
    // Drops a password the caller named, so it does not reach the user projection; the read below
    // also erases it from the object.
    users->fields.erase("password");
    users->fields["id"] = json::kOne;
    users->fields["name"] = json::kOne;
  }
  dept.fields["id"] = json::kOne;
  dept.fields["name"] = json::kOne;
  table.fields["id"] = json::kOne;
  row.fields["id"] = json::kOne;
  // With this entry the projection sent is not empty: a caller that names nothing gets the id and
  // the bare columns.
  store["id"] = json::kOne;
  // read for the filters in memory, never embedded
  for (const auto& b : bare) store.emplace(b, json::kOne);
  // Written back into the caller's option, which from here on holds the store's column names
  // instead of the caller's paths.
  query.Project = store;

  // 2. the records
  auto n = reldb::FindManyDyn(*store_, ctx, project, RecordListTable(archive), query, rows);
  NB_TRY(n);
  auto maps = rows.ToMaps();
  NB_TRY(maps);
  Out out{*n, std::move(*maps)};

  // 3. the ids named by the records
  std::vector<std::string> creatorIDs, modifierIDs, tableIDs;
  std::set<std::string> seenC, seenM, seenT;
  // Row ids are kept per work table, since each work table is read on its own and an id means
  // something only within its table.
  std::map<std::string, std::vector<std::string>> rowIDs;
  std::map<std::string, std::set<std::string>> seenR;
  for (const auto& rec : out.second) {
    if (creator.on) AddID(creatorIDs, seenC, Member(rec, "creator"));
    if (modifier.on) AddID(modifierIDs, seenM, Member(rec, "modifyUser"));
    // a "tableInfo" read only for the filters embeds nothing
    if (!table.on && !rowsAlone) continue;
    const json::Value* t = Member(rec, "tableInfo");
    // Without a work-table id there is no table to look the row up in, so the record's row id is
    // not collected either.
    if (!t || !t->if_string() || t->if_string()->empty()) continue;
    AddID(tableIDs, seenT, t);
    if (row.on) AddID(rowIDs[*t->if_string()], seenR[*t->if_string()], Member(rec, "tableData"));
  }
  // the work table read only to find the rows leaves the records again
  auto dropLookup = [&] {
    // Runs before both returns of the finished list, so that neither path shows a column the
    // caller did not ask for.
    if (rowsAlone && !tableInfoShown)
      for (auto& rec : out.second) rec.erase("tableInfo");
  };
  // 4.
  if (creatorIDs.empty() && modifierIDs.empty() && tableIDs.empty()) {
    dropLookup();
    return out;
  }

  // 5. users and work tables, one read per kind
  auto readUsers = [&](const std::vector<std::string>& ids, const Related& rel,
                       std::int64_t code) -> errors::Result<std::map<std::string, json::Value>> {
    std::map<std::string, json::Value> byID;
    // A kind that was not asked for, or that no record names, costs no read.
    if (ids.empty()) return byID;
    QueryOption q;
    q.Filter["id"] = InList(ids);
    q.Project = rel.fields;
    std::vector<entitys::User> users;
    if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(q), users); !r)
      return errors::Err(errors::Wrap400Err(r.error(), code));
    for (const auto& u : users) {
      auto uv = json::ToValue(u);
      // A user left out here, or not found by the read, is absent from the map, and the record
      // then keeps the plain id.
      if (!uv || !uv->if_map()) continue;
      uv->erase("password");
      byID[u.ID] = Projected(std::move(*uv->if_map()), rel.fields);
    }
    return byID;
  };
  auto creators = readUsers(creatorIDs, creator, kCodeRecordCreators);
  NB_TRY(creators);
  auto modifiers = readUsers(modifierIDs, modifier, kCodeRecordModifiers);
  NB_TRY(modifiers);

  std::vector<entitys::Table> tableRows;
  if (!tableIDs.empty()) {
    QueryOption q;
    q.Filter["id"] = InList(tableIDs);
    q.Project = table.fields;
    // the schema gives the row layout, the display field the labels
    q.Project["schema"] = json::kOne;
    if (v == 2) q.Project["showField"] = json::kOne;
    if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(q), tableRows); !r)
      return errors::Err(errors::Wrap400Err(r.error(), kCodeRecordTables));
  }
  std::map<std::string, json::Value> tables;
  for (const auto& t : tableRows) {
    auto tv = json::ToValue(t);
    if (!tv || !tv->if_map()) continue;
    json::Map fields = table.fields;
    // the schema (and display field) only when the caller named them
    if (!schemaNamed) fields.erase("schema");
    if (!showFieldNamed) fields.erase("showField");
    // Keyed by table id, ready to replace the id in the records at step 7.
    tables[t.ID] = Projected(std::move(*tv->if_map()), fields);
  }

  // 6. the rows of each work table, in order of first appearance
  bool nameIsOne = false;
  if (v == 2 && row.fields.count("name")) {
    // The value is truncated, so 1 and 1.5 both ask for the label while 0 and 2 do not. A value
    // that is no number fails the listing.
    auto num = service::util::numberx::GetFloat(row.fields.at("name"));
    NB_TRY(num);
    nameIsOne = std::trunc(*num) == 1;
  }
  // (table, row id) -> the row; (table, row id) -> its department ids
  std::map<std::string, std::map<std::string, json::Value>> linked;
  // Keyed by both parts joined, as in "T7|42", because the same row id may occur in two work
  // tables.
  std::map<std::string, std::vector<std::string>> rowDepts;
  std::map<std::string, json::Value> depts;
  // QueryV3: per work table, department-type table -> its department field
  std::map<std::string, std::map<std::string, std::string>> deptFieldsOf;
  std::map<std::string, std::vector<std::string>> deptRowIDs;
  std::map<std::string, std::set<std::string>> seenD;
  if (row.on) {
    std::map<std::string, const entitys::Table*> byID;
    for (const auto& t : tableRows) byID.emplace(t.ID, &t);
    // Goes through the ordered id list rather than the map, which would sort the tables.
    for (const auto& tableId : tableIDs) {
      auto found = byID.find(tableId);
      const auto& ids = rowIDs[tableId];
      // The definition was not found or no record names a row in it; those records keep the row
      // id.
      if (found == byID.end() || ids.empty()) continue;
      entitys::TableSchema rowDef;
      if (auto r = rowDef.FromEntity(found->second); !r) {
        // only the listings that need the definition fail on it
        bool needed = v == 1 || (v == 2 && nameIsOne) || (v == 3 && row.fields.count("name"));
        if (needed) return errors::Err(r.error());
        // the others go on without that table's rows, as for a row table
        // that cannot be read
        logger::Dropped(ctx, r, "关联工作表定义的转换");
        continue;
      }
      // A copy per work table, as the changes below depend on that table's schema and must not
      // carry over to the next one.
      json::Map rp = row.fields;
      std::string deptField, display;
      if (rp.count("name")) {
        if (v == 1 || v == 3) {
          // A table whose schema has no such property is read without the field rather than asked
          // for it.
          if (!HasProperty(rowDef, "name")) rp.erase("name");
        } else if (nameIsOne && !HasProperty(rowDef, "name")) {
          // The display field takes the place of "name" in the read, and its name is remembered
          // for building the label from the rows.
          rp.erase("name");
          display = DisplayField(rowDef);
          if (!display.empty()) rp.emplace(display, json::kOne);
        }
      }
      if (v == 1 && dept.on) {
        // The department field is read even when the caller did not name it, since the row's
        // departments can be found through it alone.
        deptField = GetTableDeptField(rowDef);
        if (!deptField.empty()) rp[deptField] = json::kOne;
      }
      if (v == 3) {
        for (const auto& [field, deptTable] : TableData::GetNewTableDeptFieldMap(def, deptTableSet)) {
          // Turned round from field to table into table to field, because the department rows are
          // later gathered and embedded by table.
          deptFieldsOf[tableId][deptTable] = field;
          // The field is added to the read only when the caller's projection named that department
          // table.
          if (deptFields.count(deptTable)) rp[field] = json::kOne;
        }
      }
      QueryOption rq;
      rq.Filter["id"] = InList(ids);
      rq.Project = rp;
      DynRows got(LinkedRowReadType(rowDef));
      // Archived records link to archived rows, which live in a table of their own with the suffix
      // appended to the id.
      std::string name = archive == "true" ? tableId + kArchiveSuffix : tableId;
      if (auto r = reldb::FindManyDyn(*store_, ctx, project, name, std::move(rq), got); !r) {
        // a row table that cannot be read leaves its records with row ids
        // and the listing goes on
        logger::Dropped(ctx, r, "查询工作表记录");
        continue;
      }
      auto rowMaps = got.ToMaps();
      NB_TRY(rowMaps);
      std::vector<std::string> gathered;
      std::set<std::string> seenG;
      for (auto& m : *rowMaps) {
        const json::Value* id = Member(m, "id");
        if (!id) continue;
        // Taken before the row is moved into the result further down. Step 7 looks the row up by
        // the text in the record's "tableData", so both have to be in the same form.
        std::string key = service::cache::IDText(*id);
        // Tables that have "name", and those without a display field, leave display empty and get
        // no label. A row that lacks the value still gets the label object, with null inside.
        if (!display.empty() && id->if_string()) {
          const json::Value* shown = Member(m, display);
          m["_label"] = json::Value::Object({{display, shown ? *shown : json::Value()}});
        }
        if (!deptField.empty())
          if (auto list = ListOf(Member(m, deptField))) {
            auto named = DepartmentIDs(*list);
            // Gathers the ids of this work table once each for a single read, while rowDepts keeps
            // the full list per row in its own order.
            for (const auto& d : named)
              if (seenG.insert(d).second) gathered.push_back(d);
            // named is moved away here, so the gathering above has to come first.
            rowDepts[tableId + "|" + key] = std::move(named);
          }
        if (v == 3)
          for (const auto& [deptTable, field] : deptFieldsOf[tableId]) {
            if (!deptFields.count(deptTable)) continue;
            const json::Value* held = Member(m, field);
            if (!held) continue;
            // Accepts an id as text or an object that holds one under "id". The set spans the work
            // tables, so a department row named from several of them is read once.
            auto add = [&](const json::Value& e) {
              const std::string* s = e.if_string();
              if (!s)
                if (const json::Value* eid = e.find("id")) s = eid->if_string();
              if (s && !s->empty() && seenD[deptTable].insert(*s).second) deptRowIDs[deptTable].push_back(*s);
            };
            // A list, or the text of one, names several rows; otherwise the value itself is taken
            // as one id.
            if (auto list = ListOf(held))
              for (const auto& e : *list) add(e);
            else
              add(*held);
          }
        // The projection actually read, including fields added for this table, decides what the
        // embedded row keeps. The label was made here and not read, so it has to be added by name
        // or Projected would drop it.
        json::Map kept = rp;
        if (!display.empty()) kept["_label"] = json::kOne;
        linked[tableId][key] = Projected(std::move(m), kept);
      }
      // Read once per work table after its rows are known; depts collects the results over all of
      // them.
      if (!gathered.empty()) {
        QueryOption dq;
        dq.Filter["id"] = InList(gathered);
        dq.Project = dept.fields;
        std::vector<entitys::Dept> found;
        // Unlike an unreadable row table, a failure here ends the listing.
        NB_TRY(reldb::FindManyAs(*store_, ctx, project, std::move(dq), found));
        for (const auto& d : found) {
          auto dv = json::ToValue(d);
          if (dv && dv->if_map()) depts[d.ID] = Projected(std::move(*dv->if_map()), dept.fields);
        }
      }
    }
  }
  // QueryV3: the department rows, one read per department-type table
  std::map<std::string, std::map<std::string, json::Value>> deptRows;
  // Runs after the loop over the work tables, when the ids are complete; a table gets an entry
  // here only with its first id, so no read is empty.
  for (const auto& [deptTable, ids] : deptRowIDs) {
    QueryOption dq;
    dq.Filter["id"] = InList(ids);
    dq.Project = deptFields[deptTable];
    DynRows got(LinkedRowReadType(deptTables[deptTable]));
    // as the platform's departments of Query: an unreadable department
    // table fails the listing rather than answering records without them
    NB_TRY(reldb::FindManyDyn(*store_, ctx, project, deptTable, std::move(dq), got));
    auto got2 = got.ToMaps();
    NB_TRY(got2);
    for (auto& m : *got2)
      if (const json::Value* id = Member(m, "id"); id && id->if_string()) {
        // The key is copied because id points into m, which the next line moves from.
        std::string key = *id->if_string();
        deptRows[deptTable][key] = Projected(std::move(m), deptFields[deptTable]);
      }
  }

  // 7. the records take their objects
  for (auto& rec : out.second) {
    // Replaces an id by its object. A missing field, a value that is not text and an id without an
    // object are left as they are, so a deleted user still shows as an id.
    auto swap = [&](const char* key, const std::map<std::string, json::Value>& by) {
      auto it = rec.find(key);
      if (it == rec.end() || !it->second.if_string()) return;
      if (auto f = by.find(*it->second.if_string()); f != by.end()) it->second = f->second;
    };
    if (creator.on) swap("creator", *creators);
    if (modifier.on) swap("modifyUser", *modifiers);
    // Neither the work table nor a field of the row was asked for, so the users were the last
    // thing to embed.
    if (!table.on && !rowsAlone) continue;
    auto t = rec.find("tableInfo");
    if (t == rec.end() || !t->second.if_string()) continue;
    const std::string tableId = *t->second.if_string();
    if (row.on) {
      auto r = rec.find("tableData");
      if (r != rec.end() && r->second.if_string()) {
        // Copied, because the text it comes from is overwritten when the row object takes its
        // place, and the departments are looked up by it afterwards.
        const std::string rowId = *r->second.if_string();
        auto byRow = linked.find(tableId);
        if (byRow != linked.end())
          if (auto f = byRow->second.find(rowId); f != byRow->second.end()) {
            r->second = f->second;
            if (auto d = rowDepts.find(tableId + "|" + rowId); d != rowDepts.end()) {
              json::Array list;
              // Follows the order in the row's field and skips ids without a department.
              // "_department" may end up as an empty list, and it is missing when the row's field
              // held no list.
              for (const auto& id : d->second)
                if (auto got = depts.find(id); got != depts.end()) list.push_back(got->second);
              rec["_department"] = json::Value::List(std::move(list));
            }
            if (v == 3) EmbedDepartmentRows(rec, f->second, deptFieldsOf[tableId], deptRows);
          }
      }
    }
    // With rowsAlone the row is embedded by now and the work-table id stays plain until dropLookup
    // removes it.
    if (!table.on) continue;
    if (auto f = tables.find(tableId); f != tables.end()) rec["tableInfo"] = f->second;
  }
  dropLookup();
  return out;
}

// Puts the department rows onto the record itself, under the field's name, while the linked row
// inside the record keeps its ids.
void TableRecord::EmbedDepartmentRows(json::Map& rec, const json::Value& linkedRow,
                                      const std::map<std::string, std::string>& fields,
                                      const std::map<std::string, std::map<std::string, json::Value>>& deptRows) {
  for (const auto& [deptTable, field] : fields) {
    auto rowsOf = deptRows.find(deptTable);
    // No row of this department table was read, so the record gets no such field at all.
    if (rowsOf == deptRows.end()) continue;
    const json::Value* held = linkedRow.find(field);
    if (!held) continue;
    // The field becomes a list of the objects found, in the order of the ids and possibly empty.
    // Ids without a row are left out here.
    if (auto list = ListOf(held)) {
      json::Array named;
      for (const auto& e : *list) {
        const std::string* s = e.if_string();
        if (!s)
          if (const json::Value* eid = e.find("id")) s = eid->if_string();
        if (!s) continue;
        if (auto d = rowsOf->second.find(*s); d != rowsOf->second.end()) named.push_back(d->second);
      }
      rec[field] = json::Value::List(std::move(named));
    } else if (const std::string* s = held->if_string()) {
      // A single id is embedded as one object, not as a list of one; without a match the record is
      // not changed.
      if (auto d = rowsOf->second.find(*s); d != rowsOf->second.end()) rec[field] = d->second;
    }
  }
}

// Tells a missing column from other store failures. The store's typed errors are tested first,
// then the message text, for driver errors that arrive without a type; the texts are matched with
// their exact case.
bool TableRecord::MissingColumn(const errors::ResponseError& e) {
  if (errors::Is(e, reldb::ErrUnknownColumn) || errors::Is(e, reldb::ErrLackColumn)) return true;
  const std::string text = e.Error();
  for (const char* t : {"Unknown column", "no such column", "does not exist", "has no column named"})
    if (text.find(t) != std::string::npos) return true;
  return false;
}

errors::Result<std::vector<entitys::TableDataStatusFocus>> TableRecord::FocusRows(const nb::logger::Context& ctx,
                                                                                  std::string_view project,
                                                                                  json::Map filter) {
  NB_TRY(NeedStore());
  QueryOption q;
  q.Filter = std::move(filter);
  std::vector<entitys::TableDataStatusFocus> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(q), rows);
  if (!n) {
    // Finding nothing is a normal answer and yields an empty list; this case is recognised by the
    // exact message text.
    if (n.error().Error() == "record not found") return rows;
    return errors::Err(errors::Wrap400Err(n.error(), kCodeRecordFocus));
  }
  return rows;
}

// Reads realtime values and online states for many rows in one Redis round trip. The result has
// one entry per given row at the same index, also for rows with nothing stored.
errors::Result<std::vector<TableRecord::RowState>> TableRecord::RowStates(
    const nb::logger::Context& ctx, std::string_view project,
    const std::vector<std::pair<std::string, std::string>>& rows, bool values, bool online) {
  std::vector<RowState> out(rows.size());
  // Comes before the check for Redis, so a call that asks for nothing works without a connection.
  if (rows.empty() || (!values && !online)) return out;
  if (!redis_) return errors::Err(MissingCollaborator("model::TableRecord", "RedisDB"));
  auto pipe = redis_->Pipeline();
  std::vector<service::redisdb::StringStringMapCmd> hashes;
  std::vector<service::redisdb::StringCmd> states;
  const std::string p(project);
  // Queues at most one command of a kind per row, in row order, so index i in hashes and states
  // belongs to rows[i]. Skipping a row here would shift the later answers.
  for (const auto& [table, id] : rows) {
    if (values) hashes.push_back(pipe->HGetAll(ctx, Realtime::Key(p, table, id)));
    if (online) states.push_back(pipe->HGet(ctx, service::cache::GetKey({project, table, "dataOnline"}), id));
  }
  // a failed command answers for itself below
  logger::Dropped(ctx, pipe->Exec(ctx), "实时值与在线状态的批量读取");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    RowState& s = out[i];
    if (values) {
      // Records the command and key used for this row, also when the read failed.
      s.Args = {"hgetall", Realtime::Key(p, rows[i].first, rows[i].second)};
      const auto& e = hashes[i].Err();
      // ValuesRead tells an empty answer from a failed one: Redis answers HGETALL on a missing key
      // with an empty hash, which counts as read. A real error leaves it false and does not stop
      // the other rows.
      if (!e || service::redisdb::IsNil(e)) {
        s.ValuesRead = true;
        if (!e) s.Values = hashes[i].Val();
      }
    }
    if (online) {
      const auto& e = states[i].Err();
      // No stored state is no error; Online stays unset for this row. Other errors here, unlike
      // those of the values, fail the whole call.
      if (service::redisdb::IsNil(e)) continue;
      if (e) return errors::Err(errors::Errorf("查询内存数据库错误,%s", e->Error()));
      entitys::OnlineStatus stored;
      // A stored state that cannot be parsed also fails the call, rather than passing as a row
      // without a state.
      if (auto r = json::Unmarshal(states[i].Val(), stored); !r)
        return errors::Err(errors::Errorf("解析内存数据库数据错误,%s", r.error().Error()));
      s.Online = std::move(stored);
    }
  }
  return out;
}

}  // namespace nb::internal::app::model
