/*
 * Reads and writes the rows of work tables together with the side tables kept beside them: parent
 * links, focus flags and department members. Scans over a table definition find the properties
 * that point to other tables, and their results steer both sides. A list read goes through
 * ReadRows, which rewrites the projection, reads a page, gathers the ids in it and swaps them for
 * records, with one read per kind of id. Row writes run inside RunTransaction, so a row and its
 * side rows succeed or fail together; the methods ending in Tx hold the steps and can join a
 * transaction the caller already has. The id, name and unique value checks are separate calls that
 * the write methods do not make, so a caller runs them beforehand. The methods share no state but
 * the store and the optional source of warnings.
 */
#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/m_embed.h"

#include <algorithm>
#include <set>

#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/m_wrap.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "service/util/formatx/formatx.h"
#include "json/text.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

// Row ids travel as values; the link tables keep them as text.
std::string IDText(const json::Value& id) {
  // An object id is written as its hex text, so links and focus flags are stored and looked up
  // under one spelling of the id.
  if (id.kind() == json::Kind::ObjectID) return id.if_object_id()->Hex();
  return service::util::formatx::InterfaceTypeToString(id);
}

// The side table layouts handed to RunTransaction by the methods that write rows. A side table
// that such a write starts to touch belongs in this list too.
std::vector<reldb::TableLayout> RowSideTables() {
  return {reldb::TableOf<entitys::TableDataParent>(), reldb::TableOf<entitys::TableDataStatusFocus>(),
          reldb::TableOf<entitys::UserDept>()};
}

// Takes part in the caller's transaction. No parents means no statement at all, which is the
// normal case for a row without relations.
errors::Result<void> InsertParents(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                   const std::vector<entitys::TableDataParent>& parents) {
  if (parents.empty()) return {};
  // The insert works on a copy, so the caller's list stays const and can be used again if the
  // transaction function runs once more.
  std::vector<entitys::TableDataParent> rows = parents;
  NB_TRY(reldb::InsertAs(tx, ctx, project, rows));
  return {};
}

// The steps that follow the row write of an update or a replace: the null
// columns, the parent links when they changed, the caller's focus flag.
errors::Result<void> AfterRowWrite(reldb::Tx& tx, const nb::logger::Context& ctx, const entity::InputParam& in,
                                   const reldb::Layout& rowLayout, const std::vector<entitys::TableDataParent>& parents,
                                   const entitys::TableSchema& def, const json::Map& setColumns, bool deviceTable,
                                   bool parentsChanged) {
  // Project, table, row and user all come from the input here, while the parent links below are
  // filtered by the id of the definition. Both must speak of the same table.
  const std::string& project = in.ProjectID;
  std::string rowId = IDText(in.ID);
  // These columns need a statement of their own: an update writes the row with Columns::NonEmpty,
  // which passes over empty values, so a column to be cleared has to be named outright.
  if (!setColumns.empty()) {
    std::vector<std::string> nulls;
    // The keys of setColumns serve twice, as the values to write and as the list of columns
    // allowed to change, so no other column of the row is touched.
    for (const auto& [k, _] : setColumns) nulls.push_back(k);
    NB_TRY(
        tx.UpdateByID(ctx, project, in.TableId, in.ID, setColumns, rowLayout, reldb::Columns::Only(std::move(nulls))));
  }
  // The old links go before the new ones come in, because the delete filters on the row alone and
  // would take fresh links with it. It spares none of the row's links, so parents must hold the
  // full set; an empty list simply leaves the row without parents.
  if (parentsChanged) {
    QueryOption q;
    q.Filter["tableDataId"] = json::Value(rowId);
    q.Filter["tableId"] = json::Value(def.ID);
    NB_TRY(reldb::DeleteManyAs<entitys::TableDataParent>(tx, ctx, project, std::move(q)));
    if (auto p = InsertParents(tx, ctx, project, parents); !p) return p;
  }
  // A focus flag belongs to a user and a row together. Nothing is written unless the document
  // holds a boolean "focus", so leaving the key out keeps the present flag. This is an update and
  // adds no entry; CreateWrapTx inserts the one it relies on.
  if (deviceTable) {
    auto focus = in.Doc.find("focus");
    if (focus != in.Doc.end() && focus->second.is_bool()) {
      QueryOption q;
      q.Filter["userId"] = json::Value(in.UserID);
      q.Filter["tableId"] = json::Value(in.TableId);
      q.Filter["tableDataId"] = json::Value(rowId);
      entitys::TableDataStatusFocus set;
      set.Focus = *focus->second.if_bool();
      // named, so that false is written too
      NB_TRY(reldb::UpdateManyAs(tx, ctx, project, std::move(q), set, reldb::Columns::Only({"focus"})));
    }
  }
  return {};
}

}  // namespace

// The way to build the object, and the place where a missing store is refused, so the other
// methods use store_ without a test. The warning source may be null: reads of "warning" then
// answer empty.
errors::Result<std::shared_ptr<TableData>> TableData::New(std::shared_ptr<reldb::Store> store,
                                                          std::shared_ptr<WarningSource> warnings) {
  if (!store) return errors::Err(MissingCollaborator("model::TableData", "DB"));
  return std::shared_ptr<TableData>(new TableData(std::move(store), std::move(warnings)));
}

namespace {

// Order and duplicates are kept; the list serves as the value of an id filter.
json::Value TextList(const std::vector<std::string>& ids) {
  json::Array a;
  a.reserve(ids.size());
  for (const auto& id : ids) a.emplace_back(id);
  return json::Value::List(std::move(a));
}

// The result points into v, so it must not outlive v or a change to its map. Null stands both for
// a value that is no map and for a missing key, which lets lookups be chained without tests in
// between.
const json::Value* MapMember(const json::Value& v, std::string_view key) {
  const json::Map* m = v.if_map();
  if (!m) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

// Null when the member is missing or is not a text, so callers need one test for both.
const std::string* TextMember(const json::Value& v, std::string_view key) {
  const json::Value* m = MapMember(v, key);
  return m ? m->if_string() : nullptr;
}

// Calls f(key, property) for each object entry of schema.properties.
template <class F>
void EachProperty(const entitys::TableSchema& def, F&& f) {
  // A definition without a "properties" map is treated as one with no properties: f is not called
  // and the scans return their empty result.
  const json::Value* props = MapMember(def.Schema, "properties");
  if (!props || !props->if_map()) return;
  for (const auto& [k, p] : *props->if_map())
    if (p.if_map()) {
      // True from f ends the walk. Scans that look for the first match return true on a hit, and
      // scans that collect matches return false throughout.
      if (f(k, p)) return;
    }
}

// A property can relate to another table as a single record ("object") or as a list of records
// ("array").
bool IsRelationType(const json::Value& p) {
  const std::string* t = TextMember(p, "type");
  return t && (*t == "object" || *t == "array");
}

// relate.id of a property, when it is a text.
const std::string* RelateID(const json::Value& p) {
  const json::Value* r = MapMember(p, "relate");
  return r ? TextMember(*r, "id") : nullptr;
}

// A record in its JSON form, as the dynamic reads hand records on.
template <class T>
errors::Result<json::Value> ToValue(const T& rec) {
  // The record goes through its JSON text and back, so the value has exactly the keys and forms
  // that the encoder of the type gives.
  auto text = json::Marshal(rec);
  NB_TRY(text);
  return json::Parse(*text);
}

template <class T>
errors::Result<json::Map> ToMapOf(const T& rec) {
  auto v = ToValue(rec);
  NB_TRY(v);
  if (json::Map* m = v->if_map()) return std::move(*m);
  return json::Map{};
}

// The API twin of a platform record, in its JSON form.
template <class Schema, class R>
errors::Result<json::Value> Converted(const R& rec) {
  Schema s;
  // The conversion can fail, and that failure is returned in place of a half-filled record.
  NB_TRY(s.FromEntity(&rec));
  return ToValue(s);
}

// Gives the user conversion a plain name for Get, which expands users one at a time.
errors::Result<json::Value> ConvertedUser(const entitys::User& u) { return Converted<entitys::UserSchema>(u); }

// The records of a platform table by id, in their API form, one read.
template <class R, class Schema>
errors::Result<std::map<std::string, json::Value>> PlatformByIDs(reldb::Store& db, const Ctx& ctx,
                                                                 std::string_view project, json::Value ids,
                                                                 const json::Map& proj, std::int64_t code) {
  // The filter takes the whole id list, so the cost is one read however many rows of the page
  // share the kind.
  QueryOption q = reldb::ByField("id", std::move(ids));
  q.Project = proj;
  std::vector<R> found;
  // The code tells the client which kind of record could not be read, for example creators as
  // against modifiers, though both come from the user table.
  if (auto r = reldb::FindManyAs(db, ctx, project, std::move(q), found); !r)
    return errors::Err(errors::Wrap400Err(r.error(), code));
  std::map<std::string, json::Value> out;
  for (const auto& rec : found) {
    auto v = Converted<Schema>(rec);
    NB_TRY(v);
    // Keyed by the id of the record. An id that was not found has no entry, and it is up to the
    // caller what then happens to the cell that held it.
    out.emplace(rec.ID, std::move(*v));
  }
  // The map owns its values; callers copy them into as many rows as refer to the same id.
  return out;
}

// The text form of a relation element (object elements by their "id").
std::string ElementID(const json::Value& v) {
  // A text is its own id, so the plain id "a" and the object {"id":"a"} both give "a" and find the
  // same record. An object without a text id gives the empty string.
  if (const std::string* s = v.if_string()) return *s;
  if (v.if_map()) {
    const std::string* id = TextMember(v, "id");
    return id ? *id : std::string();
  }
  return service::util::formatx::InterfaceTypeToString(v);
}

// Splits "creator" / "creator.x" into the creator projection.
bool TakeUserKey(const std::string& key, const json::Value& v, std::string_view prefix, json::Map& proj,
                 json::Map& users) {
  // False leaves proj and users untouched, so the caller can go on to try the next prefix with the
  // same key.
  if (!UnderKey(key, prefix)) return false;
  proj[std::string(prefix)] = json::kOne;
  // The id and name of the user are read even when the projection asks for neither, or asks for
  // the bare prefix.
  users["id"] = json::kOne;
  users["name"] = json::kOne;
  // For "creator.phone" the prefix has 7 characters, so the rest starts at 8 and users gains
  // "phone" beside id and name. The bare "creator" adds nothing more.
  if (key.size() > prefix.size()) users[key.substr(prefix.size() + 1)] = v;
  return true;
}

// These three have fixed record types and an API form. Other names, apart from "warning", are work
// tables whose columns come from their definition.
bool IsPlatformTable(std::string_view t) { return t == "user" || t == "dept" || t == "role"; }

// A value that never counts as taken.
bool IsEmptyValue(const json::Value& v) {
  // The text "[]" counts as empty because a list may be held in its text form. Null, numbers and
  // booleans reach the last line and count as real values, so 0 and false can be taken.
  if (const std::string* s = v.if_string()) return s->empty() || *s == "[]";
  if (const json::Array* a = v.if_list()) return a->empty();
  if (const json::Map* m = v.if_map()) return m->empty();
  return false;
}

}  // namespace

// ---- checks ----

errors::Result<void> TableData::CheckCollection(const Ctx& ctx, std::string_view project, const std::string& tableId) {
  // The blank test comes first and saves a query that could not match a usable table. A missing
  // table is an answer for the client with the id in it, while a failed count is passed on as it
  // is.
  if (text::IsBlank(tableId)) return errors::Err(errors::New400Response(kCodeTableIDEmpty, "表id为空"));
  auto n = reldb::CountAs<entitys::Table>(*store_, ctx, project, reldb::ByField("id", json::Value(tableId)));
  NB_TRY(n);
  if (*n == 0)
    return errors::Err(errors::New400ErrResponse(
        kCodeTableNotFound, json::Value::Object({{"id", json::Value(tableId)}}), "表ID[%s]不存在", tableId));
  return {};
}

// Holds the wording for a taken id in one place. CreateWrapTx does not use it: it reports the fact
// through idTaken and returns the error of the store.
errors::ResponseError TableData::IDTaken(const std::string& id) {
  return errors::New400ErrResponse(kCodeRowIDTaken, json::Value::Object({{"id", json::Value(id)}}), "编号[%s]已被占用",
                                   id);
}

// Decides whether id can be given to a row. The blank test applies in every case, even when the
// lookup is skipped.
errors::Result<void> TableData::CheckID(const Ctx& ctx, std::string_view project, std::string_view table,
                                        const std::string& id, const std::string& oldId, reldb::Access* s,
                                        bool byKey) {
  if (text::IsBlank(id)) return errors::Err(errors::New400Response(kCodeRowIDBlank, ""));
  // A row that keeps its id would find itself, so an unchanged id passes. With byKey the lookup is
  // left to the primary key at the insert, where CreateWrapTx turns a clash into idTaken.
  if (id == oldId || byKey) return {};
  // ids compare exactly, letter case included, on every store (MariaDB's
  // id columns have a binary collation): one lookup of the primary key
  QueryOption q;
  // Only the id is filtered, so any row of the table that holds it counts as a clash.
  q.Filter["id"] = json::Value(id);
  // With s given, the count runs through that access, for instance within work already begun; with
  // null it goes straight to the store.
  auto n = (s ? *s : *store_).Count(ctx, project, table, std::move(q), {});
  NB_TRY(n);
  if (*n > 0) return errors::Err(IDTaken(id));
  return {};
}

// Names are unique within a table. The count leaves out the row's own id, so saving a row under
// its present name is no clash.
errors::Result<void> TableData::CheckName(const Ctx& ctx, std::string_view project, std::string_view table,
                                          const std::string& id, const std::string& name) {
  if (text::IsBlank(name)) return errors::Err(errors::New400Response(kCodeRowNameBlank, ""));
  QueryOption q;
  // For a row "r1" named "Pump" the filter reads id not "r1" and name "Pump"; a count of 1
  // therefore means that another row has the name.
  q.Filter["id"] = json::Value::Object({{"$ne", json::Value(id)}});
  q.Filter["name"] = json::Value(name);
  auto n = store_->Count(ctx, project, table, std::move(q), {});
  NB_TRY(n);
  if (*n > 0)
    return errors::Err(errors::New400ErrResponse(kCodeRowNameTaken, json::Value::Object({{"name", json::Value(name)}}),
                                                 "名称[%s]已被占用", name));
  return {};
}

// Works like CheckName for a field chosen by the caller, with the title used in the message. The
// value is compared as given, so it must have the form in which the column stores it.
errors::Result<void> TableData::CheckUniqueField(const Ctx& ctx, std::string_view project, std::string_view table,
                                                 const json::Value& rowId, const std::string& field,
                                                 const json::Value& value, const json::Value& title,
                                                 reldb::Access* s) {
  // Many rows may leave the same unique field empty, so an empty value passes without a query.
  if (IsEmptyValue(value)) return {};
  QueryOption q;
  // The row itself is left out, so an update that repeats its own value passes.
  q.Filter["id"] = json::Value::Object({{"$ne", rowId}});
  q.Filter[field] = value;
  auto n = (s ? *s : *store_).Count(ctx, project, table, std::move(q), {});
  NB_TRY(n);
  if (*n > 0) return errors::Err(ValueTaken(field, value, title));
  return {};
}

// Lets callers that test several values on their own skip the same ones as CheckUniqueField. The
// two must agree, or a value could pass one check and fail the other.
bool TableData::NeverTaken(const json::Value& value) { return IsEmptyValue(value); }

// Builds the error for a clash and ties it to the field, so a form can show the message beside the
// right input.
errors::ResponseError TableData::ValueTaken(const std::string& field, const json::Value& value,
                                            const json::Value& title) {
  // a property without a title is named by its key
  const std::string* t = title.if_string();
  // Null and the empty text both fall back to the key: with field "code" and no title the message
  // names [code]. A title that is neither null nor a text is shown as it stands.
  json::Value shown = title.is_null() || (t && t->empty()) ? json::Value(field) : title;
  return errors::WrapField(errors::New400ErrResponse(kCodeValueTaken, json::Value::Object({{"title", shown}}),
                                                     "[%+v]的值[%+v]已被占用", shown, value),
                           field);
}

// ---- reads ----

errors::Result<std::optional<entitys::TableSchema>> TableData::RelatedDefinition(const Ctx& ctx,
                                                                                 std::string_view project,
                                                                                 const std::string& table) {
  // There are three outcomes to tell apart: a definition, an empty optional when no table has this
  // id, and an error when the read or the conversion failed.
  std::vector<entitys::Table> defs;
  QueryOption q = reldb::ByField("id", json::Value(table));
  q.Limit = 1;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, std::move(q), defs));
  if (defs.empty()) return std::optional<entitys::TableSchema>();
  entitys::TableSchema def;
  NB_TRY(def.FromEntity(&defs.front()));
  return std::optional<entitys::TableSchema>(std::move(def));
}

errors::Result<std::pair<std::int64_t, RowMaps>> TableData::QueryPlatform(const Ctx& ctx, std::string_view project,
                                                                          std::string_view table, QueryOption query) {
  // One body serves the three record types. It moves the query away, which is sound because
  // exactly one of the calls below runs.
  auto read = [&]<class R, class Schema>(std::int64_t code) -> errors::Result<std::pair<std::int64_t, RowMaps>> {
    std::vector<R> found;
    auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), found);
    if (!n) return errors::Err(errors::Wrap400Err(n.error(), code));
    RowMaps rows;
    rows.reserve(found.size());
    for (const auto& rec : found) {
      auto v = Converted<Schema>(rec);
      NB_TRY(v);
      // A record whose JSON form is no map becomes an empty map, so the result keeps one entry per
      // record found.
      rows.push_back(v->if_map() ? std::move(*v->if_map()) : json::Map{});
    }
    // The count is the one the store reported for the query, not the length of rows.
    return std::pair{*n, std::move(rows)};
  };
  if (table == "user") return read.template operator()<entitys::User, entitys::UserSchema>(kCodeReadUsers);
  if (table == "dept") return read.template operator()<entitys::Dept, entitys::DeptSchema>(kCodeReadDepts);
  // Any name other than "user" and "dept" ends up here, so callers test IsPlatformTable first.
  return read.template operator()<entitys::Role, entitys::RoleSchema>(kCodeReadRoles);
}

// For a caller that still needs its query. The filter stays usable, but for a work table ReadRows
// replaces query.Project with the rewritten projection, and the caller sees that change.
errors::Result<std::pair<std::int64_t, RowMaps>> TableData::Query(const Ctx& ctx, std::string_view project,
                                                                  std::string_view table, QueryOption& query,
                                                                  const RelateMapping& relate,
                                                                  const entitys::TableSchema& def) {
  return ReadRows(ctx, project, table, query, relate, def, false);
}

// For a caller that is done with its query: the read may take its contents, so it must not be used
// afterwards.
errors::Result<std::pair<std::int64_t, RowMaps>> TableData::Query(const Ctx& ctx, std::string_view project,
                                                                  std::string_view table, QueryOption&& query,
                                                                  const RelateMapping& relate,
                                                                  const entitys::TableSchema& def) {
  return ReadRows(ctx, project, table, query, relate, def, true);
}

namespace {

// The page as the text of its maps once list.cell and list.members are
// applied; nullopt where only the maps say a row (a column named as a
// member, what ToMap settles by its walk in field order, a failed value).
std::optional<std::string> PageText(const DynRows& page, const ListText& list) {
  // The columns come from the layout of the page and are the same for all rows, which is why the
  // key texts can be prepared once, ahead of the loop.
  const auto& fields = page.Type().Fields();
  for (const auto& f : fields)
    if (list.members.count(f.col.json_key)) return std::nullopt;
  // the text of each member ("key":value) and of each column's key, made
  // once for the page; the rows then join them as the encoder would
  std::vector<std::string> members;
  // The members are the same in every row, so their text is made once. One that fails to encode
  // gives up the whole text, and the caller falls back to the maps.
  for (const auto& [k, v] : list.members) {
    std::string t;
    json::AppendQuoted(t, k);
    t += ':';
    json::Writer w(t);
    w.Value(v);
    if (w.failed()) return std::nullopt;
    members.push_back(std::move(t));
  }
  // per column: its key's text and how many members sort before its key,
  // which is where the column goes among them in every row
  struct Column {
    // Points to the key held by the layout, not to a copy, since the row loop recognises a column
    // by the address of this string.
    const std::string* key;
    std::string quoted;
    std::size_t membersBefore;
  };
  std::vector<Column> columns;
  columns.reserve(fields.size());
  for (const auto& f : fields) {
    std::string t;
    json::AppendQuoted(t, f.col.json_key);
    // With members "a" and "m" and a column "f", lower_bound stops at "m" and the distance is 1:
    // the row writes "a", then "f", then "m".
    auto before = list.members.lower_bound(f.col.json_key);
    columns.push_back(Column{&f.col.json_key, std::move(t += ':'),
                             static_cast<std::size_t>(std::distance(list.members.begin(), before))});
  }
  std::string text;
  // A rough size that saves repeated growth: 10 rows with 2 members and 3 columns reserve 64 + 10
  // * 32 * 5 = 1664 bytes. A wrong guess costs time, not correctness.
  text.reserve(64 + page.Items().size() * 32 * (members.size() + columns.size()));
  text += '[';
  // one writer for every cell: at the top level it adds no separators
  json::Writer cells(text);
  for (const auto& row : page.Items()) {
    // The text holds just the opening bracket before the first row, so a size above 1 means that a
    // row precedes this one and a comma is due.
    if (text.size() > 1) text += ',';
    text += '{';
    bool first = true;
    auto put = [&](const std::string& piece) {
      if (!first) text += ',';
      first = false;
      text += piece;
    };
    // The next member to write in this row. It moves forward only, so no member is written twice,
    // and it starts again at 0 for the next row.
    std::size_t member = 0;
    bool known = true;
    bool whole = row.EachMember([&](const std::string& key, json::Value cell) {
      // False from list.cell leaves the column out of this row. The members that sort before it
      // are not lost: the next column, or the loop after the walk, writes them.
      if (list.cell && !list.cell(key, cell)) return;
      // Compares addresses, not texts, so it relies on EachMember handing on the key string of the
      // layout itself. A key from elsewhere clears known, and the text is given up.
      auto column = std::find_if(columns.begin(), columns.end(), [&](const Column& c) { return c.key == &key; });
      if (column == columns.end()) {
        known = false;
        return;
      }
      // Writes the waiting members that sort before this column, which merges the two sets of keys
      // into one order.
      for (; member < column->membersBefore; ++member) put(members[member]);
      put(column->quoted);
      cells.Value(cell);
    });
    // A page is answered as text in full or not at all. What has been written so far is dropped
    // with the local string, and the caller builds the maps from the same page.
    if (!whole || !known || cells.failed()) return std::nullopt;
    // Members that sort after the last written column are still due; for a row with no cells that
    // means all of them.
    for (; member < members.size(); ++member) put(members[member]);
    text += '}';
  }
  text += ']';
  return text;
}

}  // namespace

// Gives the page either as text or as maps. When text is set, the returned rows are empty and the
// count still holds; when it is not set, the rows must be used. So look at text before judging the
// page empty.
errors::Result<std::pair<std::int64_t, RowMaps>> TableData::QueryText(const Ctx& ctx, std::string_view project,
                                                                      std::string_view table, QueryOption&& query,
                                                                      const RelateMapping& relate,
                                                                      const entitys::TableSchema& def,
                                                                      const ListText& list,
                                                                      std::optional<std::string>& text) {
  return ReadRows(ctx, project, table, query, relate, def, true, &list, &text);
}

// The common path of Query and QueryText, in the order projection, read, gathering of ids, one
// read per kind, replacement. The order matters: the projection decides which relations are
// expanded, and ids can be gathered only from rows already read.
errors::Result<std::pair<std::int64_t, RowMaps>> TableData::ReadRows(const Ctx& ctx, std::string_view project,
                                                                     std::string_view table, QueryOption& query,
                                                                     const RelateMapping& relate,
                                                                     const entitys::TableSchema& def, bool handOver,
                                                                     const ListText* list,
                                                                     std::optional<std::string>* text) {
  // Platform tables skip the rewrite and the relations. QueryPlatform takes its own copy, so the
  // caller's query stays unchanged on this path.
  if (IsPlatformTable(table)) return QueryPlatform(ctx, project, table, query);
  if (table == "warning") {
    // Without a warning source the answer is an empty page, not an error.
    if (!warnings_) return std::pair{std::int64_t{0}, RowMaps{}};
    auto w = warnings_->QueryWarn(ctx, project, query, "false", "");
    if (!w) return errors::Err(errors::Wrap400Err(w.error(), kCodeReadWarnings));
    // The count is 0 on this path whatever the number of rows, so it says nothing about how many
    // warnings came back.
    return std::pair{std::int64_t{0}, std::move(*w)};
  }

  // projection rewrite
  json::Map creatorProj, modifierProj;
  // Holds the wanted columns per relation field. A field enters this map only after it was found
  // in relate, which the later relate.at(field) depends on.
  std::map<std::string, json::Map> relProj;
  json::Map proj;
  for (const auto& [k, v] : query.Project) {
    if (TakeUserKey(k, v, "creator", proj, creatorProj) || TakeUserKey(k, v, "modifyUser", proj, modifierProj))
      continue;
    // A key without a dot gives npos, and substr(0, npos) is the whole key. With "owner" related
    // to "user", "owner.phone" is cut at 5 into the field "owner" and the wanted column "phone".
    auto dot = k.find('.');
    std::string field = k.substr(0, dot);
    auto rel = relate.find(field);
    // A key that names no relation goes to the store as it came, dot included.
    if (rel == relate.end()) {
      proj[k] = v;
      continue;
    }
    if (dot == std::string::npos) proj[k] = v;
    // Warnings are asked for without a projection, so an empty entry is enough to mark the field
    // for expansion.
    if (rel->second == "warning") {
      relProj[field] = json::Map{};
      continue;
    }
    json::Map& rp = relProj[field];
    // The id is needed to match the records read later with the ids in the rows, so it is read
    // even if it was not asked for.
    rp["id"] = json::kOne;
    if (dot != std::string::npos) rp[k.substr(dot + 1)] = v;
  }
  // A plain read returns the id of each row. A grouped read is left alone, as the id would ask for
  // a column outside the groups.
  if (query.GroupBy.empty()) proj["id"] = json::kOne;
  query.Project = std::move(proj);

  // read
  DynRows page(RowReadType(def));
  // With handOver the query is moved and must not be touched below this point. Without it the
  // caller keeps its query, with the projection set above.
  auto count = handOver ? FindSelected(*store_, ctx, project, table, std::move(query), page)
                         : FindSelected(*store_, ctx, project, table, query, page);
  NB_TRY(count);
  // rows with nothing to replace can be answered as read
  if (list && text && creatorProj.empty() && modifierProj.empty() && relProj.empty()) {
    *text = PageText(page, *list);
    // The text stands for the rows, so the maps stay empty. If PageText gave up, the same page
    // goes on to the maps without a second read.
    if (*text) return std::pair{*count, RowMaps{}};
  }
  auto maps = page.ToMaps();
  NB_TRY(maps);
  RowMaps rows = std::move(*maps);

  // ids of the page, per kind
  std::vector<std::string> creatorIds, modifierIds;
  // Ids per relation field, not per target table: two fields that both relate to "user" lead to
  // two reads, since each may want other columns.
  std::map<std::string, std::vector<std::string>> fieldIds;
  for (auto& row : rows) {
    // Ids are gathered only if the projection asked for the creator; otherwise a cell keeps its
    // plain id. Repeated ids are harmless in the filter.
    if (auto it = row.find("creator"); !creatorProj.empty() && it != row.end() && it->second.is_string())
      creatorIds.push_back(*it->second.if_string());
    if (auto it = row.find("modifyUser"); !modifierProj.empty() && it != row.end() && it->second.is_string())
      modifierIds.push_back(*it->second.if_string());
    for (const auto& [field, _] : relProj) {
      // The entry is made even if no row has a value for the field, so the lists can be empty and
      // the read below tests for that.
      std::vector<std::string>& gathered = fieldIds[field];
      auto it = row.find(field);
      if (it == row.end() || !it->second.is_string()) continue;
      std::vector<std::string> own;
      std::set<std::string> seen;
      // A cell holds either a plain id or a list in text form. The text ["a","b","a"] parses to a
      // list and gives the ids a and b; a text that does not parse to a list is taken as one id.
      auto parsed = json::Parse(*it->second.if_string());
      if (parsed && parsed->is_list_kind()) {
        for (const auto& e : *parsed->if_list()) {
          std::string id = service::util::formatx::InterfaceTypeToString(e);
          if (seen.insert(id).second) own.push_back(id);
        }
        // The row keeps the parsed list in place of its text. The replacement step depends on this
        // to tell a list from a single id.
        it->second = std::move(*parsed);
      } else {
        own.push_back(*it->second.if_string());
      }
      // Duplicates are removed within a row but not across rows, so the gathered list may repeat
      // an id.
      gathered.insert(gathered.end(), own.begin(), own.end());
    }
  }
  // Nothing refers to another record, so the rows are complete as read.
  if (creatorIds.empty() && modifierIds.empty() && fieldIds.empty()) return std::pair{*count, std::move(rows)};

  // one read per kind
  std::map<std::string, json::Value> creators, modifiers;
  if (!creatorIds.empty()) {
    auto r = PlatformByIDs<entitys::User, entitys::UserSchema>(*store_, ctx, project, TextList(creatorIds),
                                                               creatorProj, kCodeReadCreators);
    NB_TRY(r);
    creators = std::move(*r);
  }
  if (!modifierIds.empty()) {
    auto r = PlatformByIDs<entitys::User, entitys::UserSchema>(*store_, ctx, project, TextList(modifierIds),
                                                               modifierProj, kCodeReadModifiers);
    NB_TRY(r);
    modifiers = std::move(*r);
  }
  std::map<std::string, std::map<std::string, json::Value>> related;
  for (const auto& [field, ids] : fieldIds) {
    // Without ids there is no read and no entry in related, so the replacement step passes over
    // the field.
    if (ids.empty()) continue;
    const std::string& target = relate.at(field);
    const json::Map& rp = relProj[field];
    // The entry exists from here on even if nothing is found. For list cells that matters: their
    // unmatched elements are dropped, and the list may end up empty.
    std::map<std::string, json::Value>& found = related[field];
    errors::Result<std::map<std::string, json::Value>> r = std::map<std::string, json::Value>{};
    if (target == "dept")
      r = PlatformByIDs<entitys::Dept, entitys::DeptSchema>(*store_, ctx, project, TextList(ids), rp, kCodeReadDepts);
    else if (target == "role")
      r = PlatformByIDs<entitys::Role, entitys::RoleSchema>(*store_, ctx, project, TextList(ids), rp, kCodeReadRoles);
    else if (target == "user")
      r = PlatformByIDs<entitys::User, entitys::UserSchema>(*store_, ctx, project, TextList(ids), rp, kCodeReadUsers);
    else if (target == "warning") {
      if (warnings_) {
        auto w = warnings_->QueryWarn(ctx, project, reldb::ByField("id", TextList(ids)), "false", "");
        if (!w) return errors::Err(errors::Wrap400Err(w.error(), kCodeReadWarnings));
        for (auto& m : *w)
          if (auto id = m.find("id"); id != m.end() && id->second.is_string())
            found.emplace(*id->second.if_string(), json::Value::Object(m));
      }
      // Found is already filled. Going on would reach the assignment below and overwrite it with
      // the empty r.
      continue;
    } else {
      // rows of another work table, through its own row layout; a target
      // that names no work table reads nothing
      auto relDef = RelatedDefinition(ctx, project, target);
      NB_TRY(relDef);
      // Found stays empty here, so a text cell keeps its id and a list cell loses its elements.
      if (!*relDef) continue;
      QueryOption q = reldb::ByField("id", TextList(ids));
      q.Project["id"] = json::kOne;
      // Whatever value the projection gave, the column is simply asked for with 1.
      for (const auto& [k, _] : rp) q.Project[k] = json::kOne;
      // the linked layout: only what was read, no empty insert time
      DynRows relRows(LinkedRowReadType(**relDef));
      NB_TRY(reldb::FindManyDyn(*store_, ctx, project, target, std::move(q), relRows));
      auto relMaps = relRows.ToMaps();
      NB_TRY(relMaps);
      for (auto& m : *relMaps)
        if (auto id = m.find("id"); id != m.end() && id->second.is_string())
          found.emplace(*id->second.if_string(), json::Value::Object(std::move(m)));
      continue;
    }
    // Reached by the dept, role and user branches, which leave their result or their failure in r.
    NB_TRY(r);
    found = std::move(*r);
  }

  // replace
  for (auto& row : rows) {
    // A user that was not found leaves the id in the cell, so a deleted creator still shows up as
    // its id.
    if (auto it = row.find("creator"); it != row.end() && it->second.is_string())
      if (auto u = creators.find(*it->second.if_string()); u != creators.end()) it->second = u->second;
    if (auto it = row.find("modifyUser"); it != row.end() && it->second.is_string())
      if (auto u = modifiers.find(*it->second.if_string()); u != modifiers.end()) it->second = u->second;
    for (const auto& [field, found] : related) {
      auto it = row.find(field);
      if (it == row.end()) continue;
      // A single id and a list treat a missing record differently: an unknown single id stays as
      // text, while an unknown list element is left out. With only "b" found, ["a","b"] becomes a
      // list holding the record of b.
      if (const std::string* id = it->second.if_string()) {
        if (auto f = found.find(*id); f != found.end()) it->second = f->second;
      } else if (const json::Array* list = it->second.if_list()) {
        json::Array out;
        for (const auto& e : *list) {
          // Elements that are neither text nor object are left out before any lookup.
          if (!e.is_string() && !e.if_map()) continue;
          if (auto f = found.find(ElementID(e)); f != found.end()) out.push_back(f->second);
        }
        it->second = json::Value::List(std::move(out));
      }
    }
  }
  return std::pair{*count, std::move(rows)};
}

// Groups and aggregates do not fit the row layout of the table, so the cells are taken from the
// result set as they come, keyed by column name, and no relation is expanded.
errors::Result<std::pair<std::int64_t, RowMaps>> TableData::QueryGroup(const Ctx& ctx, std::string_view project,
                                                                       std::string_view table, QueryOption query) {
  reldb::ResultSet rs;
  auto n = store_->FindMany(ctx, project, table, std::move(query), rs, {});
  NB_TRY(n);
  // One empty map per result row is made up front and filled by index. If two columns share a
  // name, the later one wins.
  RowMaps rows(rs.size());
  for (std::size_t i = 0; i < rs.size(); ++i)
    for (std::size_t c = 0; c < rs.columns.size(); ++c) rows[i].insert_or_assign(rs.columns[c], std::move(rs.at(i, c)));
  return std::pair{*n, std::move(rows)};
}

// The type of value decides the shape of the answer: a text is one id and gives an object,
// anything else is used as a list of ids and gives a list. A lookup that fails gives an empty
// object or list, so a dangling link does not spoil the row that holds it.
errors::Result<json::Value> TableData::GetRelated(const Ctx& ctx, std::string_view project, const std::string& table,
                                                  const json::Value& value) {
  const std::string* one = value.if_string();
  if (IsPlatformTable(table)) {
    auto byOne = [&]<class R, class Schema>(const char* failText) -> errors::Result<json::Value> {
      if (one) {
        R rec;
        // A record that cannot be read is replaced by a default one. The caller thus gets the API
        // form of an empty record, with whatever keys that form writes.
        if (auto r = reldb::FindByIDAs(*store_, ctx, project, value, rec); !r) rec = R{};
        auto v = Converted<Schema>(rec);
        if (!v) {
          logger::WithContext(ctx).Errorf(failText, v.error().Error());
          return json::Value::Object();
        }
        return std::move(*v);
      }
      // For a list, a failed read gives an empty list, but a record that fails to convert is
      // returned as an error.
      std::vector<R> found;
      if (auto r = reldb::FindManyAs(*store_, ctx, project, reldb::ByField("id", value), found); !r)
        return json::Value::List();
      json::Array out;
      for (const auto& rec : found) {
        auto v = Converted<Schema>(rec);
        NB_TRY(v);
        out.push_back(std::move(*v));
      }
      return json::Value::List(std::move(out));
    };
    if (table == "user")
      return byOne.template operator()<entitys::User, entitys::UserSchema>("获取关联的用户转实体失败:%s");
    if (table == "dept")
      return byOne.template operator()<entitys::Dept, entitys::DeptSchema>("获取关联的部门转实体失败:%s");
    return byOne.template operator()<entitys::Role, entitys::RoleSchema>("获取关联的角色转实体失败:%s");
  }
  if (table == "warning") {
    // Without a warning source the answer still has the shape that value calls for.
    if (!warnings_) return one ? json::Value::Object() : json::Value::List();
    if (one) {
      auto w = warnings_->GetWarn(ctx, project, *one, "false");
      if (!w) {
        logger::WithContext(ctx).Errorf("获取关联的报警信息失败:%s", w.error().Error());
        return json::Value::Object();
      }
      return json::Value::Object(std::move(*w));
    }
    auto w = warnings_->QueryWarn(ctx, project, reldb::ByField("id", value), "false", "");
    if (!w) {
      logger::WithContext(ctx).Errorf("获取关联的报警信息失败:%s", w.error().Error());
      return json::Value::List();
    }
    json::Array out;
    for (auto& m : *w) out.push_back(json::Value::Object(std::move(m)));
    return json::Value::List(std::move(out));
  }
  // Kept for the log line only; it is empty when a list was asked for.
  std::string requested = one ? *one : std::string();
  auto relDef = RelatedDefinition(ctx, project, table);
  // A failed read of the definition and a missing one lead to the same empty answer, and the
  // failed read also leaves a line in the log.
  if (!relDef || !*relDef) {
    if (!relDef) logger::WithContext(ctx).Warnf("关联的工作表记录的工作表已不存在:%s,%s", table, requested);
    return one ? json::Value::Object() : json::Value::List();
  }
  if (one) {
    // The layout is built from the definition of the related table, not from that of the row that
    // holds the link.
    DynRow row(RowReadType(**relDef));
    if (auto r = reldb::FindByIDDyn(*store_, ctx, project, table, value, row); !r) {
      logger::WithContext(ctx).Warnf("关联的工作表记录已不存在:%s,%s", table, *one);
      return json::Value::Object();
    }
    auto m = row.ToMap();
    // A row that was found but cannot be turned into a map is an error, unlike a row that was not
    // found.
    NB_TRY(m);
    return json::Value::Object(std::move(*m));
  }
  DynRows rows(RowReadType(**relDef));
  if (auto r = reldb::FindManyDyn(*store_, ctx, project, table, reldb::ByField("id", value), rows); !r) {
    logger::WithContext(ctx).Warnf("关联的工作表记录已不存在:%s,%s", table, "");
    return json::Value::List();
  }
  auto ms = rows.ToMaps();
  NB_TRY(ms);
  json::Array out;
  for (auto& m : *ms) out.push_back(json::Value::Object(std::move(m)));
  return json::Value::List(std::move(out));
}

// Reads one row with its users and relations in full. Unlike GetRelated, it returns a failed
// lookup of the row itself as an error, because the row is what the caller asked for.
errors::Result<json::Map> TableData::Get(const Ctx& ctx, std::string_view project, std::string_view table,
                                         const json::Value& id, const entitys::TableSchema& def,
                                         const RelateMapping& relate) {
  std::string idText = ElementID(id);
  // These names have no work table layout. As idText is a text, GetRelated takes its single record
  // path here and a missing record gives an empty answer.
  if (IsPlatformTable(table) || table == "warning") {
    auto v = GetRelated(ctx, project, std::string(table), json::Value(idText));
    NB_TRY(v);
    if (json::Map* m = v->if_map()) return std::move(*m);
    return json::Map{};
  }
  DynRow row(RowReadType(def));
  NB_TRY(reldb::FindByIDDyn(*store_, ctx, project, table, id, row));
  auto m = row.ToMap();
  NB_TRY(m);
  json::Map out = std::move(*m);
  // A user that cannot be read becomes an empty user record, so the cell changes from an id to an
  // object either way. The list read differs: there an unknown user stays as its id.
  for (const char* key : {"creator", "modifyUser"}) {
    auto it = out.find(key);
    if (it == out.end() || !it->second.is_string()) continue;
    entitys::User user;
    if (auto r = reldb::FindByIDAs(*store_, ctx, project, it->second, user); !r) user = entitys::User{};
    auto v = ConvertedUser(user);
    NB_TRY(v);
    it->second = std::move(*v);
  }
  // Comes last and works on the map in place. It writes only to fields named in relate that the
  // row has.
  NB_TRY(ExpandRelations(ctx, project, out, relate));
  return out;
}

// Replaces the relation cells of one row. Each field costs its own lookup, which suits a single
// row; pages use the batched reads of ReadRows.
errors::Result<void> TableData::ExpandRelations(const Ctx& ctx, std::string_view project, json::Map& row,
                                                const RelateMapping& relate) {
  for (const auto& [field, target] : relate) {
    auto it = row.find(field);
    if (it == row.end() || it->second.is_null()) continue;
    // Works on a copy, so the cell is still whole if the value turns out to be nothing to look up.
    json::Value value = it->second;
    if (const std::string* s = value.if_string())
      if (auto parsed = json::Parse(*s)) value = std::move(*parsed);
    // Only a text or a list can name records; other values stay in the row as they are.
    if (!value.is_string() && !value.is_list_kind()) continue;
    auto v = GetRelated(ctx, project, target, value);
    NB_TRY(v);
    it->second = std::move(*v);
  }
  return {};
}

// Finding no flags is a normal answer and gives an empty list. The test goes by the message of the
// error, so it depends on the exact wording "record not found".
errors::Result<std::vector<entitys::TableDataStatusFocus>> TableData::QueryFocus(const Ctx& ctx,
                                                                                std::string_view project,
                                                                                QueryOption query) {
  std::vector<entitys::TableDataStatusFocus> rows;
  auto r = reldb::FindManyAs(*store_, ctx, project, std::move(query), rows);
  if (!r && r.error().Error() != "record not found") return errors::Err(r.error());
  return rows;
}

// ---- relation property scans ----

std::string TableData::GetTableDeptField(const entitys::TableSchema& def) {
  // The first matching property wins, and the empty string says that the table has no such field.
  // HeldIDs relies on that to skip its read.
  std::string out;
  EachProperty(def, [&](const std::string& k, const json::Value& p) {
    const std::string* to = TextMember(p, "relateTo");
    if (!IsRelationType(p) || !to || *to != "Department") return false;
    out = k;
    return true;
  });
  return out;
}

// Accepts a single user only, so a property of type "array" is passed over, while the department
// scan above takes both types.
std::string TableData::GetTableUserField(const entitys::TableSchema& def) {
  std::string out;
  EachProperty(def, [&](const std::string& k, const json::Value& p) {
    const std::string* t = TextMember(p, "type");
    const std::string* to = TextMember(p, "relateTo");
    if (!t || *t != "object" || !to || *to != "User") return false;
    out = k;
    return true;
  });
  return out;
}

namespace {
// An "array" property relating to one of the department-type tables.
const std::string* DeptFieldTable(const json::Value& p, const json::Map& deptTables) {
  // Only the keys of deptTables matter, which are table ids; the values are not looked at. The
  // result points into p and is to be copied before the definition goes away.
  const std::string* t = TextMember(p, "type");
  if (!t || *t != "array") return nullptr;
  const std::string* id = RelateID(p);
  return id && deptTables.count(*id) ? id : nullptr;
}
}  // namespace

// Maps the property key to the id of the department table it relates to. All properties are
// visited, since a table may relate to several department tables.
std::map<std::string, std::string> TableData::GetNewTableDeptFieldMap(const entitys::TableSchema& def,
                                                                      const json::Map& deptTables) {
  std::map<std::string, std::string> out;
  EachProperty(def, [&](const std::string& k, const json::Value& p) {
    if (const std::string* id = DeptFieldTable(p, deptTables)) out[k] = *id;
    return false;
  });
  return out;
}

// The same pairs turned round, from table id to property key. If two fields relate to one table
// the later key wins: {a: T1, b: T1} becomes {T1: b}.
std::map<std::string, std::string> TableData::GetNewDeptIDTableDeptFieldMap(const entitys::TableSchema& def,
                                                                            const json::Map& deptTables) {
  std::map<std::string, std::string> out;
  for (const auto& [k, id] : GetNewTableDeptFieldMap(def, deptTables)) out[id] = k;
  return out;
}

// Scans the whole definition on each call. A caller with many keys to test does better to keep the
// map of GetNewTableDeptFieldMap.
bool TableData::IsTableDeptField(const entitys::TableSchema& def, const std::string& key,
                                 const json::Map& deptTables) {
  return GetNewTableDeptFieldMap(def, deptTables).count(key) > 0;
}

// Stops at the first "array" property that relates to the given table, whereas
// GetNewDeptIDTableDeptFieldMap keeps the last; the two can differ when a table has more than one.
std::string TableData::GetNewTableDeptField(const entitys::TableSchema& def, const std::string& deptTableId) {
  std::string out;
  EachProperty(def, [&](const std::string& k, const json::Value& p) {
    const std::string* t = TextMember(p, "type");
    const std::string* id = RelateID(p);
    if (!t || *t != "array" || !id || *id != deptTableId) return false;
    out = k;
    return true;
  });
  return out;
}

// Takes in every object or array property with a non-empty relate.id, whatever the kind of the
// target table. The result maps the property key to the id of the parent table.
std::map<std::string, std::string> TableData::GetParentRecordFieldMap(const entitys::TableSchema& def) {
  std::map<std::string, std::string> out;
  EachProperty(def, [&](const std::string& k, const json::Value& p) {
    const std::string* id = RelateID(p);
    if (IsRelationType(p) && id && !id->empty()) out[k] = *id;
    return false;
  });
  return out;
}

// For a single row. When many rows of one table are handled, the field map can be built once and
// passed to the overload below.
std::pair<std::vector<entitys::TableDataParent>, bool> TableData::GetParentRecord(const json::Value& rowId,
                                                                                   const json::Map& doc,
                                                                                   const entitys::TableSchema& def) {
  return GetParentRecord(rowId, doc, def, GetParentRecordFieldMap(def));
}

// Returns the links a document asks for, and whether the document speaks of parents at all.
// Callers pass the second part on as parentsChanged, without which the update steps leave the
// stored links alone.
std::pair<std::vector<entitys::TableDataParent>, bool> TableData::GetParentRecord(
    const json::Value& rowId, const json::Map& doc, const entitys::TableSchema& def,
    const std::map<std::string, std::string>& fields) {
  std::vector<entitys::TableDataParent> links;
  bool changed = false;
  if (fields.empty()) return {std::move(links), changed};
  std::string rowText = IDText(rowId);
  for (const auto& [key, parentTable] : fields) {
    auto it = doc.find(key);
    // A key that is missing, or whose value is no text, says nothing about parents and does not
    // set changed.
    if (it == doc.end()) continue;
    const std::string* parent = it->second.if_string();
    if (!parent) continue;
    // Set before the test for an empty text, since clearing a relation is a change as well:
    // {"owner": ""} gives no link but true, and the stored links are then deleted.
    changed = true;
    if (parent->empty()) continue;
    entitys::TableDataParent l;
    l.TableId = def.ID;
    l.TableDataId = rowText;
    l.TableParentId = parentTable;
    l.TableDataParentId = *parent;
    links.push_back(std::move(l));
  }
  return {std::move(links), changed};
}

// ---- ids held by rows ----

errors::Result<std::vector<std::string>> TableData::HeldIDs(const Ctx& ctx, std::string_view project,
                                                            const json::Array& rowIds,
                                                            const entitys::TableSchema& def, const std::string& key) {
  // Returns the distinct ids that the given rows hold in one column, in the order they are first
  // met. An empty key means the table has no such field and costs no query.
  std::vector<std::string> out;
  if (key.empty()) return out;
  QueryOption q = reldb::ByField("id", json::Value::List(rowIds));
  q.Project[key] = json::kOne;
  // The empty relation map keeps ReadRows from expanding the field, so the cells come back as the
  // stored text that the loop below expects.
  auto r = Query(ctx, project, def.ID, q, {}, def);
  NB_TRY(r);
  std::set<std::string> seen;
  for (const auto& row : r->second)
    if (auto it = row.find(key); it != row.end() && it->second.is_string())
      if (seen.insert(*it->second.if_string()).second) out.push_back(*it->second.if_string());
  return out;
}

errors::Result<std::vector<std::string>> TableData::QueryTableDataDept(const Ctx& ctx, std::string_view project,
                                                                       const json::Array& rowIds,
                                                                       const entitys::TableSchema& def) {
  return HeldIDs(ctx, project, rowIds, def, GetTableDeptField(def));
}

errors::Result<std::vector<std::string>> TableData::QueryTableDataUser(const Ctx& ctx, std::string_view project,
                                                                       const json::Array& rowIds,
                                                                       const entitys::TableSchema& def) {
  return HeldIDs(ctx, project, rowIds, def, GetTableUserField(def));
}

// ---- parent/child links ----

errors::Result<std::vector<entitys::TableDataParent>> TableData::Links(const Ctx& ctx, std::string_view project,
                                                                      bool children, const std::string& tableId,
                                                                      const json::Array& rowIds) {
  QueryOption q;
  // With children true the given rows are the parents. For a link from order o1 to customer c1,
  // customers with [c1] finds it from the parent side, and orders with [o1] finds it from the
  // child side.
  q.Filter[children ? "tableParentId" : "tableId"] = json::Value(tableId);
  q.Filter[children ? "tableDataParentId" : "tableDataId"] = json::Value::List(rowIds);
  std::vector<entitys::TableDataParent> links;
  // Any failure of the read becomes a 400 answer with the code for links; finding no links gives
  // an empty list.
  if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(q), links); !r)
    return errors::Err(errors::WrapResponseWithField(r.error(), 400, "", kCodeReadLinks, std::nullopt, ""));
  return links;
}

errors::Result<std::vector<entitys::TableDataParent>> TableData::QueryChildTableData(const Ctx& ctx,
                                                                                    std::string_view project,
                                                                                    const std::string& tableId,
                                                                                    const json::Array& rowIds) {
  return Links(ctx, project, true, tableId, rowIds);
}

errors::Result<std::vector<entitys::TableDataParent>> TableData::QueryParentTableData(const Ctx& ctx,
                                                                                     std::string_view project,
                                                                                     const std::string& tableId,
                                                                                     const json::Array& rowIds) {
  return Links(ctx, project, false, tableId, rowIds);
}

namespace {
// Groups the far side of each link by its table: the child rows when children is true, else the
// parent rows. The flag must equal the one given to Links, or the rows asked about would come
// back. The map orders the groups by table id; an id linked twice appears twice.
std::vector<entitys::FilterTableAndData> Grouped(const std::vector<entitys::TableDataParent>& links, bool children) {
  std::map<std::string, json::Array> by;
  for (const auto& l : links) {
    if (children)
      by[l.TableId].emplace_back(l.TableDataId);
    else
      by[l.TableParentId].emplace_back(l.TableDataParentId);
  }
  std::vector<entitys::FilterTableAndData> out;
  for (auto& [t, ids] : by) {
    entitys::FilterTableAndData f;
    f.TableId = t;
    // Moves the ids out of the map, which is not used again after this loop.
    f.Data = json::Value::List(std::move(ids));
    out.push_back(std::move(f));
  }
  return out;
}
}  // namespace

errors::Result<std::vector<entitys::FilterTableAndData>> TableData::QueryChildTableDataByParent(
    const Ctx& ctx, std::string_view project, const std::string& tableId, const json::Array& rowIds) {
  auto l = Links(ctx, project, true, tableId, rowIds);
  NB_TRY(l);
  return Grouped(*l, true);
}

errors::Result<std::vector<entitys::FilterTableAndData>> TableData::QueryParentTableDataByParent(
    const Ctx& ctx, std::string_view project, const std::string& tableId, const json::Array& rowIds) {
  auto l = Links(ctx, project, false, tableId, rowIds);
  NB_TRY(l);
  return Grouped(*l, false);
}

// Creates a row with its links and focus flag in one transaction. The caller's steps run around
// it: first before the insert and also after it, and a failure in either undoes the whole create.
errors::Result<void> TableData::CreateWrap(const nb::logger::Context& ctx, const json::Value& rowId, DynRow* row,
                                           const entity::InputParam& in,
                                           const std::vector<entitys::TableDataParent>& parents, bool deviceTable,
                                           const reldb::TxFunc& also,
                                           const std::vector<reldb::TableLayout>& alsoRepaired,
                                           const reldb::TxFunc& first, bool* idTaken) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  auto repaired = RowSideTables();
  // The side tables of the row and those named by the caller go to RunTransaction as one list.
  repaired.insert(repaired.end(), alsoRepaired.begin(), alsoRepaired.end());
  // every step returns the store's failures: the row and its side rows may
  // go to the store with the commit
  return RunTransaction(
      *store_, in.ProjectID, repaired,
      [&](reldb::Tx& tx) -> errors::Result<void> {
        // Reset inside the function, so each run starts clean and the caller never reads a result
        // left by an earlier one.
        if (idTaken) *idTaken = false;
        if (first)
          if (auto r = first(tx); !r) return r;
        if (auto r = CreateWrapTx(tx, ctx, rowId, *row, in, parents, deviceTable, idTaken); !r) return r;
        return also ? also(tx) : errors::Result<void>{};
      },
      true);
}

// Changes a row and its side rows in one transaction, in the order first, row, also. A null row is
// refused before a transaction is opened.
errors::Result<void> TableData::UpdateWrap(const nb::logger::Context& ctx, const DynRow* row,
                                           const entity::InputParam& in,
                                           const std::vector<entitys::TableDataParent>& parents,
                                           const entitys::TableSchema& def, const json::Map& setColumns,
                                           bool deviceTable, bool parentsChanged,
                                           const reldb::TxFunc& also, const reldb::TxFunc& first) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunTransaction(*store_, in.ProjectID, RowSideTables(), [&](reldb::Tx& tx) -> errors::Result<void> {
    if (first)
      if (auto r = first(tx); !r) return r;
    if (auto r = UpdateWrapTx(tx, ctx, *row, in, parents, def, setColumns, deviceTable, parentsChanged); !r) return r;
    return also ? also(tx) : errors::Result<void>{};
  });
}

// Takes the same steps as UpdateWrap, but writes the row with ReplaceWrapTx. The row is not const
// here, as the replace takes it as a changeable value.
errors::Result<void> TableData::ReplaceWrap(const nb::logger::Context& ctx, DynRow* row, const entity::InputParam& in,
                                            const std::vector<entitys::TableDataParent>& parents,
                                            const entitys::TableSchema& def, const json::Map& setColumns,
                                            bool deviceTable, bool parentsChanged,
                                            const reldb::TxFunc& also, const reldb::TxFunc& first) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunTransaction(*store_, in.ProjectID, RowSideTables(), [&](reldb::Tx& tx) -> errors::Result<void> {
    if (first)
      if (auto r = first(tx); !r) return r;
    if (auto r = ReplaceWrapTx(tx, ctx, *row, in, parents, def, setColumns, deviceTable, parentsChanged); !r) return r;
    return also ? also(tx) : errors::Result<void>{};
  });
}

errors::Result<void> TableData::CreateWrapTx(reldb::Tx& tx, const nb::logger::Context& ctx, const json::Value& rowId,
                                             DynRow& row, const entity::InputParam& in,
                                             const std::vector<entitys::TableDataParent>& parents, bool deviceTable,
                                             bool* idTaken) {
  // the id check of a create is the row's primary key
  if (auto n = reldb::InsertDyn(tx, ctx, in.ProjectID, in.TableId, row); !n) {
    // Tells a clash on the primary key apart from other failures, so the caller can answer that
    // the id is taken. The error itself is returned in both cases.
    if (idTaken) *idTaken = reldb::KeyTaken(n.error(), "id");
    return errors::Err(n.error());
  }
  // Links are written after the row, so a row that was refused leaves none behind.
  if (auto p = InsertParents(tx, ctx, in.ProjectID, parents); !p) return p;
  if (!deviceTable) return {};
  entitys::TableDataStatusFocus focus;
  focus.TableId = in.TableId;
  focus.TableDataId = IDText(rowId);
  focus.UserId = in.UserID;
  auto f = in.Doc.find("focus");
  // A device row gets a focus entry for its creator even without "focus" in the document, and then
  // it is false. Later updates change this entry and do not add one.
  focus.Focus = f != in.Doc.end() && f->second.is_bool() && *f->second.if_bool();
  std::vector<entitys::TableDataStatusFocus> rows{focus};
  NB_TRY(reldb::InsertAs(tx, ctx, in.ProjectID, rows));
  return {};
}

// For callers that already hold a transaction. Fields without a value are skipped by NonEmpty, so
// a column that is to become null has to come in setColumns.
errors::Result<void> TableData::UpdateWrapTx(reldb::Tx& tx, const nb::logger::Context& ctx, const DynRow& row,
                                             const entity::InputParam& in,
                                             const std::vector<entitys::TableDataParent>& parents,
                                             const entitys::TableSchema& def, const json::Map& setColumns,
                                             bool deviceTable, bool parentsChanged) {
  NB_TRY(reldb::UpdateDyn(tx, ctx, in.ProjectID, in.TableId, in.ID, row, reldb::Columns::NonEmpty()));
  // The layout of the row goes along, so that the second statement treats the columns in the same
  // way as the first.
  return AfterRowWrite(tx, ctx, in, row.Columns(), parents, def, setColumns, deviceTable, parentsChanged);
}

// The Tx form of the replace. Null columns, links and the focus flag are handled just as in an
// update.
errors::Result<void> TableData::ReplaceWrapTx(reldb::Tx& tx, const nb::logger::Context& ctx, DynRow& row,
                                              const entity::InputParam& in,
                                              const std::vector<entitys::TableDataParent>& parents,
                                              const entitys::TableSchema& def, const json::Map& setColumns,
                                              bool deviceTable, bool parentsChanged) {
  NB_TRY(reldb::ReplaceDyn(tx, ctx, in.ProjectID, in.TableId, in.ID, row));
  return AfterRowWrite(tx, ctx, in, row.Columns(), parents, def, setColumns, deviceTable, parentsChanged);
}

// Gives a row a new id and moves the links and the focus flag that name it, all in one
// transaction, so no link is left on the old id. It does not test whether newId is free; CheckID
// does that beforehand.
errors::Result<void> TableData::ChangeID(const nb::logger::Context& ctx, std::string_view project,
                                         const std::string& tableId, const std::string& oldId,
                                         const std::string& newId, const std::string& userId) {
  return RunTransaction(*store_, project, RowSideTables(), [&](reldb::Tx& tx) -> errors::Result<void> {
    reldb::Row set{{"id", json::Value(newId)}};
    // The filter uses the old id and the written row holds nothing but the new one; Only keeps the
    // other columns as they are.
    NB_TRY(tx.UpdateByID(ctx, project, tableId, json::Value(oldId), set, {}, reldb::Columns::Only({"id"})));
    // Sets one column to the new id in the rows that match the filter. No match is normal, as a
    // row need not have links.
    auto move = [&](const char* table, json::Map filter, const char* column) -> errors::Result<void> {
      QueryOption q;
      q.Filter = std::move(filter);
      reldb::Row to{{column, json::Value(newId)}};
      NB_TRY(tx.UpdateMany(ctx, project, table, std::move(q), to, {}, reldb::Columns::Only({column})));
      return {};
    };
    const std::string links = entitys::TableDataParent::TableName();
    // The row can stand on either side of a link, so there are two moves: here as the child, below
    // as the parent. Both filters name the table as well, because rows of different tables may
    // share an id.
    if (auto r = move(links.c_str(), {{"tableId", json::Value(tableId)}, {"tableDataId", json::Value(oldId)}},
                      "tableDataId");
        !r)
      return r;
    if (auto r = move(links.c_str(), {{"tableParentId", json::Value(tableId)}, {"tableDataParentId", json::Value(oldId)}},
                      "tableDataParentId");
        !r)
      return r;
    const std::string focus = entitys::TableDataStatusFocus::TableName();
    return move(focus.c_str(),
                {{"tableId", json::Value(tableId)}, {"tableDataId", json::Value(oldId)}, {"userId", json::Value(userId)}},
                "tableDataId");
  });
}

// Writes one column in many rows, each with its own value, all or nothing. An empty list returns
// before a transaction is opened.
errors::Result<void> TableData::UpdateColumn(const nb::logger::Context& ctx, std::string_view project,
                                             const std::string& table, const std::string& column,
                                             const std::vector<std::pair<std::string, json::Value>>& writes) {
  if (writes.empty()) return {};
  return RunTransaction(*store_, project, RowSideTables(),
                        [&](reldb::Tx& tx) { return UpdateColumnTx(tx, ctx, project, table, column, writes); });
}

errors::Result<void> TableData::UpdateColumnTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                               const std::string& table, const std::string& column,
                                               const std::vector<std::pair<std::string, json::Value>>& writes) {
  // Stops at the first failure and returns it; the surrounding transaction then decides the fate
  // of the writes already made.
  for (const auto& [id, value] : writes) {
    reldb::Row set{{column, value}};
    // The column is named outright, so an empty value is written as well and not passed over.
    NB_TRY(tx.UpdateByID(ctx, project, table, json::Value(id), set, {}, reldb::Columns::Only({column})));
  }
  return {};
}

// Adds one entry to the fixed table "table_record", straight through the store and outside any
// transaction of a row write.
errors::Result<void> TableData::CreateTableRecord(const nb::logger::Context& ctx, std::string_view project,
                                                 DynRow& record) {
  NB_TRY(reldb::InsertDyn(*store_, ctx, project, "table_record", record));
  return {};
}

// ---- numbered creates and department members ----

errors::Result<void> TableData::CreateWrapNumbered(const nb::logger::Context& ctx, const json::Value& rowId,
                                                   DynRow* row, const entity::InputParam& in,
                                                   const std::vector<entitys::TableDataParent>& parents,
                                                   bool deviceTable, const std::vector<std::string>& columns,
                                                   const NumberRow& fill, const reldb::TxFunc& also,
                                                   const std::vector<reldb::TableLayout>& alsoRepaired,
                                                   const reldb::TxFunc& first, bool* idTaken) {
  // A create whose row gets values that depend on the rows already there. The order is lock,
  // count, newest row, fill, and then the steps of CreateWrap.
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  auto repaired = RowSideTables();
  repaired.insert(repaired.end(), alsoRepaired.begin(), alsoRepaired.end());
  return RunTransaction(*store_, in.ProjectID, repaired, [&](reldb::Tx& tx) -> errors::Result<void> {
    if (idTaken) *idTaken = false;
    // Must come before the count. Two creates at once could otherwise both see 4 rows and draw the
    // same number; with the lock the second waits for the first to commit and then counts 5.
    if (auto l = LockTableTx(tx, ctx, in.ProjectID, in.TableId); !l) return l;
    auto count = tx.Count(ctx, in.ProjectID, in.TableId, {}, {});
    NB_TRY(count);
    QueryOption q;
    // Newest first with a limit of 1 gives the row created last, read with the columns the caller
    // named.
    q.Sort["createTime_default"] = -1;
    q.Limit = 1;
    for (const auto& c : columns) q.Project[c] = json::kOne;
    reldb::ResultSet rs;
    NB_TRY(tx.FindMany(ctx, in.ProjectID, in.TableId, std::move(q), rs, {}));
    // An empty table gives an empty map and a count of 0, so fill must be able to start a series
    // from nothing.
    json::Map newest = rs.empty() ? json::Map{} : rs.RowMap(0);
    // Runs before first and before the insert, since it writes its values into the row that is
    // about to be stored. Its failure ends the create.
    if (auto f = fill(*count, newest, *row); !f) return f;
    if (first)
      if (auto r = first(tx); !r) return r;
    if (auto r = CreateWrapTx(tx, ctx, rowId, *row, in, parents, deviceTable, idTaken); !r) return r;
    return also ? also(tx) : errors::Result<void>{};
  });
}

// Makes writers of one table take turns. It works only among callers that use it, and they must
// call it before reading what they depend on.
errors::Result<void> TableData::LockTableTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                            const std::string& tableId) {
  // Writing the definition row takes its row lock (SQLite: the write lock)
  // until the commit; the next writer of the table waits here.
  reldb::Row self{{"id", json::Value(tableId)}};
  // The id is set to itself, so the definition does not change; the statement is there for its
  // lock alone.
  NB_TRY(tx.UpdateByID(ctx, project, entitys::Table::TableName(), json::Value(tableId), self, {},
                       reldb::Columns::Only({"id"})));
  return {};
}

// Makes users the complete list of members of a department. The transaction keeps the department
// from being left empty if the insert fails after the delete.
errors::Result<void> TableData::SetDepartmentMembers(const nb::logger::Context& ctx, std::string_view project,
                                                     const std::string& tableId, const std::string& deptId,
                                                     const std::vector<std::string>& users) {
  return RunTransaction(*store_, project, {reldb::TableOf<entitys::UserDept>()},
                        [&](reldb::Tx& tx) { return SetDepartmentMembersTx(tx, ctx, project, tableId, deptId, users); });
}

// For callers with a transaction of their own. It replaces the whole list, so a user missing from
// users loses the membership.
errors::Result<void> TableData::SetDepartmentMembersTx(reldb::Tx& tx, const nb::logger::Context& ctx,
                                                       std::string_view project, const std::string& tableId,
                                                       const std::string& deptId,
                                                       const std::vector<std::string>& users) {
  QueryOption q;
  // Both parts are needed: department ids are row ids of their table, and another department table
  // may hold the same one.
  q.Filter["departmentId"] = json::Value(deptId);
  q.Filter["tableId"] = json::Value(tableId);
  NB_TRY(tx.DeleteMany(ctx, project, entitys::UserDept::TableName(), std::move(q)));
  // An empty list is valid and leaves the department without members, as the delete has already
  // run.
  if (users.empty()) return {};
  std::vector<entitys::UserDept> links;
  for (const auto& u : users) {
    entitys::UserDept l;
    l.UserId = u;
    l.DepartmentId = deptId;
    l.TableId = tableId;
    links.push_back(std::move(l));
  }
  NB_TRY(reldb::InsertAs(tx, ctx, project, links));
  return {};
}

}  // namespace nb::internal::app::model
