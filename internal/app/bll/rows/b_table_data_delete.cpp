// Row deletes: the single delete with its two flow phases, cache drop,
// department upkeep, attachment removal and log; the bulk delete by filter
// and the table check behind "drop"; and what the bulk writes share (filter
// rewriting, the narrowing of bulk filters).

#include <set>

#include "internal/app/bll/rows/b_row_bulk.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/rows/detail/b_table_data_bulk.h"
#include "internal/app/bll/rows/detail/b_table_data_write.h"
#include "internal/app/bll/rows/b_table_data_read.h"
#include "internal/app/executor/executor.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/util/formatx/formatx.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace formatx = service::util::formatx;
namespace timex = service::util::timex;
using Ctx = nb::logger::Context;
using service::reldb::QueryOption;

// Deletes rows one at a time or by filter, with the local writes inside a store transaction, and
// rewrites caller filters for the row store. RowWrites::Delete checks, reads and plans first,
// commits the row and department changes together, and only then removes attachment files, logs
// and starts the second flow phase. Departments merely works out writes; the transaction applies
// them. PrepareDeleteMany returns a step that DeleteMany runs in a transaction. Narrow limits both
// paths to rows the caller may edit, except for "service" requests.
inline constexpr std::int64_t kCodeDeptRowID = 120200005;

namespace {

constexpr std::string_view kArchiveSuffix = "_@archive";
constexpr std::string_view kProjectMarker = "/__project_id__/";

// Gives 0 to 15, or -1 for any other character, which makes Unescaped keep a broken escape such as
// "%zz" as plain text.
int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// %-escapes decoded and "\\" read as "/", before any path test.
std::string Unescaped(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, the code of "/". The index then moves past both digits,
        // and the loop itself past the "%".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i] == '\\' ? '/' : s[i];
  }
  return out;
}

// A time read from text with the layout its form suggests (local zone).
errors::Result<json::Time> TimeOf(const std::string& s) {
  return timex::ConvertStringToTime(timex::FormatTimeFormat(s), s, timex::Zone::Local());
}

// Every text entry of an object value (or a text value itself) as a time;
// strict: a text that does not read fails.
errors::Result<void> TimesOf(json::Value& v, bool strict) {
  if (const std::string* s = v.if_string()) {
    auto t = TimeOf(*s);
    if (t) v = json::Value(*t);
    return {};
  }
  json::Map* m = v.if_map();
  if (!m) return {};
  // {"$gte":"2024-01-02"} gets its text replaced by a time in place. Entries that are not text,
  // such as a list under "$in", are left alone.
  for (auto& [_, e] : *m) {
    const std::string* s = e.if_string();
    if (!s) continue;
    auto t = TimeOf(*s);
    if (t) {
      e = json::Value(*t);
    } else if (strict) {
      return errors::Err(errors::Wrap400Err(t.error(), kCodeTimeCondition));
    }
  }
  return {};
}

// Tells an operator object such as {"$in":[...]} from a plain nested object by a "$" in one of its
// direct keys.
bool HasDollar(const json::Value& v) {
  if (const json::Map* m = v.if_map())
    for (const auto& [k, _] : *m)
      if (k.find('$') != std::string::npos) return true;
  return false;
}

void EraseFirst(std::string& s, std::string_view what) {
  if (auto at = s.find(what); at != std::string::npos) s.erase(at, what.size());
}

// The key renamings of one filter object: "creatorId"/"modifyUserId" with
// their projections, other "...Id" keys without.
void RenameKeys(json::Map& obj, json::Map& proj) {
  // The keys are copied first because the loop below erases and inserts in obj, which a walk over
  // the map itself would not survive.
  std::vector<std::string> keys;
  for (const auto& [k, _] : obj) keys.push_back(k);
  for (const auto& k : keys) {
    if (k == "_id") {
      json::Value v = std::move(obj[k]);
      obj.erase(k);
      obj["id"] = std::move(v);
      continue;
    }
    // The key "Id" alone is passed over, since nothing would be left of its name.
    if (k.size() <= 2 || !k.ends_with("Id")) continue;
    std::string n = k;
    EraseFirst(n, "Id");
    if (k == "creatorId" || k == "modifyUserId") {
      proj[n + ".id"] = json::kOne;
      proj[n + ".name"] = json::kOne;
    }
    auto it = obj.find(k);
    // Only a text or an operator object moves to the new key: "creatorId" with "u1" becomes
    // "creator" with "u1". Other values keep their old key; the projections above are added in
    // either case.
    if (it->second.is_string() || HasDollar(it->second)) {
      json::Value v = std::move(it->second);
      obj.erase(it);
      obj[n] = std::move(v);
    }
  }
}

// A column counts as a time column when its schema entry has a non-empty "format". A key without a
// column does not count.
bool TimeColumn(const json::Map& cols, const std::string& key) {
  const json::Value* col = read::Find(cols, key);
  const std::string* fmt = col ? read::TextAt(*col, "format") : nullptr;
  return fmt && !fmt->empty();
}

// The result goes to logger::Dropped and not to the caller, so a text that does not read as a time
// stays in the filter as text.
void LenientTimes(json::Map& obj, const json::Map& cols) {
  for (auto& [k, v] : obj)
    if (TimeColumn(cols, k)) logger::Dropped(TimesOf(v, false), "时间条件的转换");
}

// Renaming comes first, so that LenientTimes looks the columns up under the new names.
void NestedObjects(json::Map& obj, const json::Map& cols, json::Map& proj) {
  RenameKeys(obj, proj);
  LenientTimes(obj, cols);
}

// A key such as "creator.name" puts the same path into the projection. "creator" without a dot, or
// a path below another field, adds nothing.
void ProjectUsers(const json::Map& obj, json::Map& proj) {
  for (const auto& [k, _] : obj) {
    auto dot = k.find('.');
    if (dot == std::string::npos) continue;
    std::string head = k.substr(0, dot);
    if (head == "creator" || head == "modifyUser") proj[k] = json::kOne;
  }
}

// A stored JSON list column: text decoded, a list as it is, anything else
// (null, "") none. A text that is no JSON list fails.
errors::Result<json::Array> StoredList(const json::Value* v) {
  if (!v) return json::Array{};
  if (const json::Array* a = v->if_list()) return *a;
  const std::string* s = v->if_string();
  if (!s || s->empty()) return json::Array{};
  auto parsed = json::Parse(*s);
  NB_TRY(parsed);
  // Valid JSON of another kind, such as an object or a number, is an error and not an empty list.
  // Departments then stops before it could write over a value it does not understand.
  if (json::Array* a = parsed->if_list()) return std::move(*a);
  return errors::Err(errors::Plain("json: cannot unmarshal " + std::string(json::KindName(parsed->kind())) +
                                   " into array"));
}

}  // namespace

namespace bulk {

std::string WorkTableOf(const std::string& table) {
  // "orders_@archive" gives "orders". A name that does not end in the suffix comes back unchanged,
  // even if it holds the suffix further in.
  if (!table.ends_with(kArchiveSuffix)) return table;
  std::string out = table;
  for (auto at = out.find(kArchiveSuffix); at != std::string::npos; at = out.find(kArchiveSuffix))
    out.erase(at, kArchiveSuffix.size());
  return out;
}

// Turns an attachment url into a path below the project's library, or nullopt when there is
// nothing to delete for it. "x/__project_id__/img/a.png" gives "img/a.png". Escapes are decoded
// before the marker is searched and the segments are tested.
std::optional<std::string> LibraryPath(const std::string& url) {
  std::string text = Unescaped(url);
  auto at = text.find(kProjectMarker);
  if (at == std::string::npos) return std::nullopt;
  std::string path = text.substr(at + kProjectMarker.size());
  // A second marker ends the path; what follows it is ignored.
  if (auto second = path.find(kProjectMarker); second != std::string::npos) path.erase(second);
  // One leading "/" is removed. If another one follows, or nothing is left, the url gives no path.
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    std::string seg = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Whole segments are compared, so a file named "a..b" passes, while a segment that is exactly
    // ".." or "." refuses the entire path.
    if (seg == ".." || seg == ".") return std::nullopt;
    // the built-in resources are shared by every project; never removed here
    if (first && seg == "内置资源") return std::nullopt;
    first = false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return path;
}

std::vector<std::string> AttachmentURLs(const json::Map& cols, const json::Map& row) {
  std::vector<std::string> out;
  // An entry carries its url either directly or inside "response". The direct one wins, so one
  // entry adds at most one url.
  auto urlOf = [&](const json::Value& obj) {
    if (const std::string* u = read::TextAt(obj, "url")) {
      out.push_back(*u);
    } else if (const json::Value* resp = obj.find("response"); resp && resp->is_map_kind()) {
      if (const std::string* u2 = read::TextAt(*resp, "url")) out.push_back(*u2);
    }
  };
  for (const auto& [key, col] : cols) {
    const std::string* type = read::TextAt(col, "type");
    const std::string* special = read::TextAt(col, "specialObj");
    // Either "type" or "specialObj" can mark a column as holding attachments.
    auto is = [&](const char* t) { return (type && *type == t) || (special && *special == t); };
    const json::Value* v = read::Find(row, key);
    if (!v) continue;
    // A cell may hold JSON as text or already decoded. The copy is replaced only when the text
    // parses; a text that does not parse stays a text and yields no url below.
    json::Value decoded = *v;
    if (const std::string* s = v->if_string(); s && !s->empty())
      if (auto p = json::Parse(*s)) decoded = std::move(*p);
    if (is("attachments")) {
      if (const json::Array* a = decoded.if_list())
        for (const auto& e : *a)
          if (e.is_map_kind()) urlOf(e);
    } else if (is("attachment")) {
      if (decoded.is_map_kind()) urlOf(decoded);
    }
  }
  return out;
}

// Changes q.Filter in place and adds to q.Project on the way. Nesting is followed into "$and",
// into "$or", and into "$or" keys inside an "$and" element, but no deeper.
errors::Result<void> RewriteFilter(QueryOption& q, const json::Map& cols) {
  json::Map& f = q.Filter;
  if (f.empty()) return {};
  // pass 1: relation projections of the user fields
  ProjectUsers(f, q.Project);
  // Calls fn on the object elements of a list and passes over the others. A value that is no list
  // is left as it is.
  auto each = [](json::Value& list, auto&& fn) {
    if (json::Array* a = list.if_list())
      for (auto& e : *a)
        if (json::Map* m = e.if_map()) fn(*m);
  };
  if (auto it = f.find("$and"); it != f.end())
    each(it->second, [&](json::Map& m) {
      ProjectUsers(m, q.Project);
      for (auto& [k, v] : m)
        if (k.find("$or") != std::string::npos) each(v, [&](json::Map& m2) { ProjectUsers(m2, q.Project); });
    });
  if (auto it = f.find("$or"); it != f.end()) each(it->second, [&](json::Map& m) { ProjectUsers(m, q.Project); });
  // pass 2: ids, relation keys, times
  RenameKeys(f, q.Project);
  for (auto& [k, v] : f) {
    if ((k == "createTime" || k == "modifyTime" || k == "createTime_default") && v.if_map()) {
      // These three times are strict as top-level keys: a text in the condition object that does
      // not read as a time ends the rewrite with a 400 error. The other conversions here are
      // lenient.
      if (auto r = TimesOf(v, true); !r) return r;
    } else if (k == "$and") {
      each(v, [&](json::Map& m) {
        // The element's keys are renamed before the walk over them starts, for the same reason as
        // at the top level.
        NestedObjects(m, cols, q.Project);
        for (auto& [k2, v2] : m)
          if (k2.find("$or") != std::string::npos)
            each(v2, [&](json::Map& m2) { NestedObjects(m2, cols, q.Project); });
      });
    } else if (k == "$or") {
      each(v, [&](json::Map& m) { NestedObjects(m, cols, q.Project); });
    } else if (TimeColumn(cols, k)) {
      logger::Dropped(TimesOf(v, false), "时间条件的转换");
    }
  }
  return {};
}

}  // namespace bulk

// ---- the narrowing of every row write ----

errors::Result<bool> RowWrites::Narrow(const Caller& c, const entitys::TableSchema& def, QueryOption& q) {
  // The bool is an answer of its own, apart from an error: EditAdmits turns false into ErrNoPerm,
  // the bulk delete into zero rows. For "service" q stays as it came.
  if (c.RequestType == "service") return true;
  // the edit conditions and visible rows, then in the row store's words
  // (creator and relation conditions on their columns)
  return d_.Context->NarrowRowFilter(c, def, "edit", q);
}

errors::Result<void> RowWrites::EditAdmits(const Caller& c, const entitys::TableSchema& def,
                                           const std::string& table, const json::Value& id) {
  // Puts the id into a filter, lets Narrow add the edit conditions and reads at most one row. An
  // empty result means no permission, and a row that does not exist gets the same answer.
  QueryOption mine;
  mine.Filter["id"] = id;
  mine.Limit = 1;
  auto seen = Narrow(c, def, mine);
  NB_TRY(seen);
  if (!*seen) return errors::Err(errors::ErrNoPerm);
  // whether the row is inside is all that is asked: its values stay unread
  if (mine.Project.empty()) mine.Project["id"] = json::Value(std::int64_t{1});
  auto inside = d_.TableDataModel->ReadRows(nullptr, c.Ctx, c.ProjectID, table, std::move(mine), def);
  NB_TRY(inside);
  if (inside->empty()) return errors::Err(errors::ErrNoPerm);
  return {};
}

// ---- department upkeep ----

errors::Result<write::DepartmentWrites> RowWrites::Departments(const Ctx& ctx, std::string_view project,
                                                               const json::Value& id, const entitys::TableSchema& def,
                                                               bool deptTable, const json::Map& stored) {
  const std::string* idText = id.if_string();
  // Changes are only collected in out; nothing is written here. A deleted department is taken out
  // of the rows assigned to it, and a deleted row of another table out of the departments'
  // "tableDataSetting" lists.
  write::DepartmentWrites out;
  if (deptTable) {
    // the tables the department sees whole, and the rows it sees of others
    auto whole = StoredList(read::Find(stored, "tableSetting"));
    NB_TRY(whole);
    auto partial = StoredList(read::Find(stored, "tableDataSetting"));
    NB_TRY(partial);
    std::vector<std::string> wholeTables;
    for (const auto& e : *whole)
      if (const std::string* tid = read::TextAt(e, "id")) wholeTables.push_back(*tid);
    std::map<std::string, json::Array> rowsOf;
    for (const auto& e : *partial) {
      const json::Value* table = e.find("table");
      const std::string* tid = table ? read::TextAt(*table, "id") : nullptr;
      const json::Value* records = e.find("selectRecord");
      if (!tid || !records || !records->if_list()) continue;
      json::Array ids;
      for (const auto& r : *records->if_list())
        if (const std::string* rid = read::TextAt(r, "id")) ids.emplace_back(*rid);
      // Assignment, not appending: a later entry for the same table replaces the ids of an earlier
      // one.
      rowsOf[*tid] = std::move(ids);
    }
    // the department's member links go with it
    out.deptTable = def.ID;
    out.deptId = formatx::InterfaceTypeToString(id);
    // Set before the early return, so that a department which names no table still has its member
    // links covered.
    out.members = std::vector<std::string>{};
    if (wholeTables.empty() && rowsOf.empty()) return out;
    json::Array named;
    // A table can be named both as a whole and by single rows; seen keeps its id in the filter
    // once.
    std::set<std::string> seen;
    for (const auto& tid : wholeTables)
      if (seen.insert(tid).second) named.emplace_back(tid);
    for (const auto& [tid, _] : rowsOf)
      if (seen.insert(tid).second) named.emplace_back(tid);
    QueryOption dq;
    dq.Filter["id"] = json::Value::List(std::move(named));
    for (const char* k : {"schema", "function", "id", "title"}) dq.Project[k] = json::kOne;
    auto found = d_.TableSchemaModel->Query(ctx, project, std::move(dq));
    NB_TRY(found);
    std::map<std::string, entitys::TableSchema> defs;
    for (const auto& row : found->second) {
      entitys::TableSchema d;
      NB_TRY(d.FromEntity(&row));
      defs.emplace(d.ID, std::move(d));
    }
    // The department lists are compared as text below, so an id that is not text cannot be looked
    // for. A department that names no tables has already returned before this check.
    if (!idText)
      return errors::Err(errors::New400Response(kCodeDeptRowID, "工作表记录的id不存在或非字符串"));
    // the department leaves the department field of the rows it named
    auto leave = [&](const entitys::TableSchema& other, const json::Value* ids) -> errors::Result<void> {
      std::string field = model::TableData::GetNewTableDeptField(other, def.ID);
      // An empty name means that the other table has no field for this department table, so there
      // is nothing to leave.
      if (field.empty()) return {};
      QueryOption rq;
      // Without ids the rows are read with no filter, as the department sees the whole table; with
      // ids only the selected rows are read.
      if (ids) rq.Filter["id"] = *ids;
      rq.Project["id"] = json::kOne;
      rq.Project[field] = json::kOne;
      auto rows = d_.TableDataModel->ReadRows(nullptr, ctx, project, other.ID, std::move(rq), other);
      NB_TRY(rows);
      std::vector<std::pair<std::string, json::Value>> writes;
      for (const auto& row : *rows) {
        const json::Value* ridV = read::Find(row, "id");
        const std::string* rid = ridV ? ridV->if_string() : nullptr;
        const json::Value* v = read::Find(row, field);
        if (!rid || !v) continue;
        auto list = StoredList(v);
        if (!list) return errors::Err(errors::Wrap400Err(list.error(), model::kCodeTransaction));
        if (list->empty()) continue;
        std::vector<std::string> kept;
        for (const auto& s : formatx::InterfaceListToStringList(*list))
          if (s != *idText) kept.push_back(s);
        // Removing "d1" from ["d1","d2"] leaves 1 entry against 2, so the row is written. Equal
        // sizes mean that the department was not listed, and the row needs no write.
        if (kept.size() == list->size()) continue;
        auto text = json::MarshalValue(json::Value::StringList(kept));
        if (!text) return errors::Err(errors::Wrap400Err(text.error(), model::kCodeTransaction));
        writes.emplace_back(*rid, json::Value(std::move(*text)));
      }
      if (!writes.empty()) out.columns.push_back({other.ID, field, std::move(writes)});
      return {};
    };
    // defs holds only the definitions the query found, so a table that is named in the settings
    // but has no definition is skipped.
    for (const auto& tid : wholeTables)
      if (auto d = defs.find(tid); d != defs.end())
        NB_TRY(leave(d->second, nullptr));
    for (const auto& [tid, ids] : rowsOf)
      if (auto d = defs.find(tid); d != defs.end()) {
        json::Value list = json::Value::List(ids);
        NB_TRY(leave(d->second, &list));
      }
    return out;
  }

  // a row of a table with department fields leaves the departments' lists
  auto depts = d_.TableSchemaModel->GetDeptTypeTable(ctx, project);
  NB_TRY(depts);
  json::Map deptIDs;
  for (const auto& d : *depts) deptIDs.emplace(d.ID, json::Value(true));
  auto fields = model::TableData::GetNewTableDeptFieldMap(def, deptIDs);
  if (fields.empty()) return out;
  std::string gone = formatx::InterfaceTypeToString(id);
  std::set<std::string> done;
  // deptTable is the id of a department table here and hides the bool parameter of the same name.
  // Several fields can point at one department table; done makes sure that it is read and written
  // once.
  for (const auto& [field, deptTable] : fields) {
    if (!done.insert(deptTable).second) continue;
    auto deptDef = std::find_if(depts->begin(), depts->end(), [&](const auto& d) { return d.ID == deptTable; });
    if (deptDef == depts->end()) continue;
    QueryOption rq;
    for (const char* k : {"id", "tableSetting", "tableDataSetting"}) rq.Project[k] = json::kOne;
    // No row filter is set, because the deleted row may be listed by more than one department; the
    // projection keeps the read to the three columns.
    auto rows = d_.TableDataModel->ReadRows(nullptr, ctx, project, deptTable, std::move(rq), *deptDef);
    NB_TRY(rows);
    std::vector<std::pair<std::string, json::Value>> writes;
    for (const auto& row : *rows) {
      const json::Value* ridV = read::Find(row, "id");
      const std::string* rid = ridV ? ridV->if_string() : nullptr;
      const json::Value* setting = read::Find(row, "tableDataSetting");
      if (!rid || !setting) continue;
      auto entries = StoredList(setting);
      if (!entries) return errors::Err(errors::Wrap400Err(entries.error(), model::kCodeTransaction));
      bool changed = false;
      json::Array kept;
      for (auto& e : *entries) {
        const json::Value* table = e.find("table");
        const std::string* tid = table ? read::TextAt(*table, "id") : nullptr;
        json::Value* records = e.find("selectRecord");
        // Entries for another table, or without a record list, are carried over as they are and in
        // their order, since the whole column is written back.
        if (!tid || *tid != def.ID || !records || !records->if_list()) {
          kept.push_back(std::move(e));
          continue;
        }
        json::Array left;
        for (const auto& r : *records->if_list())
          if (const std::string* sid = read::TextAt(r, "id"); sid && *sid != gone) left.push_back(r);
        if (left.size() == records->if_list()->size()) {
          kept.push_back(std::move(e));
          continue;
        }
        changed = true;
        // An entry that loses its last record is dropped entirely. With the records r1 and r2,
        // deleting r1 leaves an entry with r2; deleting r2 as well removes the entry.
        if (left.empty()) continue;
        *records = json::Value::List(std::move(left));
        kept.push_back(std::move(e));
      }
      if (!changed) continue;
      auto text = json::MarshalValue(json::Value::List(std::move(kept)));
      if (!text) return errors::Err(errors::Wrap400Err(text.error(), model::kCodeTransaction));
      writes.emplace_back(*rid, json::Value(std::move(*text)));
    }
    if (!writes.empty()) out.columns.push_back({deptTable, "tableDataSetting", std::move(writes)});
  }
  return out;
}

// ---- single delete ----

errors::Result<void> RowWrites::Delete(const Caller& c, entity::InputParam& in) {
  const Ctx& ctx = c.Ctx;
  const std::string& project = in.ProjectID;
  const bool archive = in.ArchiveRows();
  const std::string rowTable = in.RowTable();

  // the work table, its definition, a data interface instead
  if (auto r = d_.TableDataModel->CheckCollection(ctx, project, in.TableId); !r) return r;
  auto found = WriteDefinition(c, in.TableId);
  NB_TRY(found);
  // A table without a stored definition goes on with an empty def; the row delete below then uses
  // in.TableId in place of def.ID.
  entitys::TableSchema def = *found ? std::move(**found) : entitys::TableSchema{};
  // A table with a delete interface is handed to the peer, and the method ends there: no local
  // row, log entry or flow is involved.
  if (def.DataSource && !def.DataSource->Delete.empty()) {
    if (!d_.Peer) return errors::Err(errors::New400Response(kCodeSourceCount, "数据接口不可用"));
    auto reply =
        d_.Peer->DataInterfaceProxy(ctx, project, def.DataSource->Delete, json::Value::Object({{"id", in.ID}}));
    if (!reply) return errors::Err(errors::Wrap400Err(reply.error(), kCodeSourceCount));
    return {};
  }
  auto [isDevice, isDept] = GoverningFeature(def);

  // the row as root sees it; it must exist and lie in the caller's edit rows
  auto old = d_.Reads->Get(ForUser(c, d_.RootUserName), in.Archive, in.ID, in.TableId);
  NB_TRY(old);
  const json::Value* oldId = read::Find(*old, "id");
  if (old->empty() || !oldId || oldId->is_null() || (oldId->if_string() && oldId->if_string()->empty()))
    return errors::Err(errors::ErrNotFound);
  if (auto r = EditAdmits(c, def, rowTable, in.ID); !r) return r;
  // Taken before the flow phase can add its marks; this copy is what the log entry receives.
  json::Value oldRow = formatx::DeepCopy(json::Value::Object(*old));
  // the stored row, for the department upkeep: its ids as stored, also
  // those that name no row any more
  auto stored = d_.TableDataModel->Get(ctx, project, in.TableId, in.ID, def, {});
  NB_TRY(stored);

  // the work context: the writes below within WriteTimeout (0: unbounded)
  auto started = std::chrono::steady_clock::now();
  // Tested between steps and not during them: with a timeout of 5 seconds and 6 gone, the next
  // test fails. Before the transaction that ends the delete; after it, only the attachment work is
  // skipped.
  auto late = [&]() -> errors::Result<void> {
    if (d_.WriteTimeout.count() > 0 && std::chrono::steady_clock::now() - started >= d_.WriteTimeout)
      return errors::Err(errors::Plain("context deadline exceeded"));
    return {};
  };

  // the first flow phase sees the row before it goes
  json::Map record = *old;
  record["extFlowType"] = json::Value(kFlowRowDelete);
  record["_deleteTrigger"] = json::Value(true);
  record["_title"] = json::Value(def.Title);
  // flows that cannot start now get neither phase
  const bool flows = d_.Flows && !d_.Flows->Idle(project);
  if (flows) {
    nb::logger::Context bg;
    json::Map before = record;
    // before keeps the state without marks, while record takes them and is used again by the
    // second phase.
    d_.Flows->TriggerWorkTableRecordFlowMarking(bg, project, in.TableId, c.RequestType, record, before, "", in.UserID);
  }

  // one transaction: the row, what refers to it and the department
  // upkeep (worked out before it), so that both go or neither
  write::DepartmentWrites depts;
  // For an archived row depts stays empty, so the transaction has only the row itself to handle.
  if (!archive) {
    auto planned = Departments(ctx, project, in.ID, def, isDept, *stored);
    NB_TRY(planned);
    depts = std::move(*planned);
  }
  if (auto r = late(); !r) return r;
  if (auto r = d_.TableDataModel->Transaction(project,
                                           [&](service::reldb::Tx& tx) -> errors::Result<void> {
                                             if (auto d = d_.TableDataModel->DeleteRowTx(
                                                     tx, ctx, project, rowTable, def.ID.empty() ? in.TableId : def.ID,
                                                     in.ID, archive, isDevice, in.UserID);
                                                 !d)
                                               return d;
                                             return write::ApplyDepartmentsTx(tx, ctx, project, depts);
                                           });
      !r)
    return r;
  // the row cache forgets the row
  DropRowCache(c, in.TableId, formatx::InterfaceTypeToString(in.ID));

  // the attachments; the row is gone, so a failure here still
  // leaves the log and the second flow phase to run before it is answered
  errors::Result<void> upkeep;
  if (!archive) upkeep = late();
  // The flag is a text, and only exactly "true" asks for the files to be removed.
  if (upkeep && in.Attachment == "true") {
    auto cols = d_.Reads->getTableSchemaColsNameMap(c, in.TableId);
    if (!cols) {
      upkeep = errors::Err(cols.error());
    } else if (d_.Files) {
      // The urls come from the row as read at the start, since the stored row is gone by now. A
      // file that cannot be deleted is logged and the loop goes on; unlike a failed column lookup,
      // it does not change the answer.
      for (const auto& url : bulk::AttachmentURLs(*cols, *old)) {
        auto path = bulk::LibraryPath(url);
        if (!path) continue;
        logger::WithContext(ctx).Debugf("要删除项目 %s 路径 %s 的媒体库文件", project, *path);
        if (auto r = d_.Files->Delete(ctx, project, d_.RootUserName, in.RemoteAddr, *path); !r)
          logger::WithContext(ctx).Errorf("删除项目 %s 路径 %s 的媒体库文件失败 %s", project, *path, r.error().Error());
      }
    }
  }

  // the contexts of a deleted department's members lose it
  if (isDept && !archive) d_.Context->RefreshDepartmentUsers(c, in.TableId, {formatx::InterfaceTypeToString(in.ID)});

  // the log; then the second flow phase, with the first phase's marks
  if (c.RequestType != "service")
    writeExtDeleteLog(Author(c, in), kLogRowDelete, kLogRowDelete, in.ID, oldRow,
                      in.TableId);
  // The trigger key belongs to the first phase, so it leaves record before the task below copies
  // it.
  record.erase("_deleteTrigger");
  if (flows && d_.Background) {
    // The task takes copies because it may run after Delete has returned, when c and in can no
    // longer be used. It also makes its own context for the same reason.
    auto task = [flows = d_.Flows, project, tableId = in.TableId, requestType = c.RequestType, record, userId = in.UserID] {
      nb::logger::Context bg;
      flows->TriggerWorkTableRecordFlow(bg, project, tableId, requestType, record, record, "", userId);
    };
    // A task that is refused is only logged; the row is already deleted and the answer stays the
    // same.
    if (auto r = d_.Background->Submit(std::move(task)); !r)
      logger::WithContext(ctx).Errorf("工作表记录流程未能启动, %s", r.error().Error());
  }
  return upkeep;
}

// ---- bulk delete ----

errors::Result<RowBulk::DeleteStep> RowBulk::PrepareDeleteMany(const Caller& c, const std::string& table,
                                                               QueryOption& query) {
  const Ctx& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  // Columns, definition and permission are looked up under the work table, also when the rows lie
  // in its archive. table keeps the name that the rows are read from and deleted in.
  std::string tableId = bulk::WorkTableOf(table);
  NB_TRY(d_.TableDataModel->CheckCollection(ctx, project, tableId));
  auto cols = d_.Reads->getTableSchemaColsNameMap(c, tableId);
  NB_TRY(cols);
  QueryOption dq;
  dq.Filter["id"] = json::Value(tableId);
  for (const char* k : {"schema", "function", "permission"}) dq.Project[k] = json::kOne;
  auto found = d_.TableSchemaModel->Query(ctx, project, std::move(dq));
  NB_TRY(found);
  entitys::TableSchema def;
  if (!found->second.empty())
    NB_TRY(def.FromEntity(&found->second.front()));
  bool device = read::HasFunction(def, "device");
  // Comes before Narrow, so that only the caller's conditions are translated and those added by
  // Narrow are not run through the rewrite.
  NB_TRY(bulk::RewriteFilter(query, *cols));
  // Narrow and ReadRows both receive def, so it gets the work table's id even when the query found
  // no definition.
  if (def.ID.empty()) def.ID = tableId;
  auto seen = d_.Writes->Narrow(c, def, query);
  NB_TRY(seen);
  bool archive = table.ends_with(kArchiveSuffix);
  // The step owns copies of its values and can run after this call has returned, but it also holds
  // this, so the RowBulk must outlive it.
  return DeleteStep([this, ctx, project = std::string(project), table, tableId, def, device, archive, none = !*seen,
                     query](service::reldb::Tx& tx) mutable -> errors::Result<std::int64_t> {
    // When Narrow found nothing the caller may edit, the step reports 0 without reading or
    // deleting.
    if (none) return 0;
    // a copy: the store may run the step once more after a repair
    auto rows = d_.TableDataModel->ReadRows(&tx, ctx, project, table, query, def);
    NB_TRY(rows);
    // Rows are first read by the filter and then deleted by id in the same transaction. A row
    // whose id is not text is neither deleted nor counted.
    json::Array ids;
    for (const auto& r : *rows)
      if (const json::Value* id = read::Find(r, "id"); id && id->is_string()) ids.push_back(*id);
    if (ids.empty()) return 0;
    NB_TRY(d_.TableDataModel->DeleteRowsTx(tx, ctx, project, table, tableId, ids, archive, device, d_.RootUserName));
    return static_cast<std::int64_t>(ids.size());
  });
}

errors::Result<std::int64_t> RowBulk::DeleteMany(const Caller& c, const std::string& table, QueryOption& query) {
  const std::string_view project = c.ProjectID;
  auto step = PrepareDeleteMany(c, table, query);
  NB_TRY(step);
  std::int64_t n = 0;
  auto r = d_.TableDataModel->Transaction(project, [&](service::reldb::Tx& tx) -> errors::Result<void> {
    auto done = (*step)(tx);
    NB_TRY(done);
    // Assigned and not added, so that n holds the count of the last run if the store repeats the
    // callback.
    n = *done;
    return {};
  });
  NB_TRY(r);
  // deleted department rows leave their members' contexts
  if (n > 0 && !table.ends_with(kArchiveSuffix)) d_.Context->RefreshDepartmentUsers(c, table, {});
  return n;
}

errors::Result<void> RowBulk::Drop(const Caller& c, const std::string& table) {
  // Only the collection check runs here; success means that the table passed it, not that anything
  // was removed.
  return d_.TableDataModel->CheckCollection(c.Ctx, c.ProjectID, table);
}

errors::Result<void> RowBulk::InTransaction(const Caller& c, const TxFunc& fc) {
  // fc gets the transaction itself, so several writes, such as a prepared delete step, can share
  // it and commit together.
  return d_.TableDataModel->Transaction(c.ProjectID, fc);
}

}  // namespace nb::internal::app::bll
