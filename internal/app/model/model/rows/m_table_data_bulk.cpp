// Data access of row deletes and bulk writes. Every step takes a store
// handle, so that the same removals and inserts run in the logic's own
// transaction or in one a caller opened around several steps.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/m_wrap.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "json/json.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
using Ctx = nb::logger::Context;

namespace {

// Both tables have the columns of TableRecord; the archive flag of the delete methods picks
// between them.
constexpr const char* kRecords = "table_record";
constexpr const char* kArchivedRecords = "table_record_archive";
// Rows per insert statement: well inside every dialect's bound-value limit
// for the widths of work tables.
constexpr std::size_t kInsertChunk = 1000;
// Upper limit for rows times columns in one insert; ChunkOf turns it into a row count.
constexpr std::size_t kMaxBoundValues = 30000;

// Layouts that Transaction hands to RunTransaction as its repair list. They are the side tables
// the steps here write to, so a step that touches a further table needs its layout added here or
// passed as extra. The archived records have no type of their own, hence the layout built from a
// name and the columns of TableRecord.
std::vector<reldb::TableLayout> BulkSideTables() {
  return {reldb::TableOf<entitys::TableDataParent>(), reldb::TableOf<entitys::TableDataStatusFocus>(),
          reldb::TableOf<entitys::TableRecord>(),
          reldb::TableLayout::Lasting(kArchivedRecords, entitys::TableRecord::GetColumns()),
          reldb::TableOf<entitys::UserDept>()};
}

// Drops the row count, so a statement that reports 0 rows still counts as a success and an error
// alone is passed on.
errors::Result<void> Removed(errors::Result<std::int64_t> r) {
  NB_TRY(r);
  return {};
}

// The filter alone limits what is deleted. Side tables hold the rows of many work tables, so
// callers name the table id beside the row id.
errors::Result<void> Remove(reldb::Tx& tx, const Ctx& ctx, std::string_view project, const std::string& table,
                            json::Map filter) {
  QueryOption q;
  q.Filter = std::move(filter);
  return Removed(tx.DeleteMany(ctx, project, table, std::move(q)));
}

// Rows per statement for a layout: at most kInsertChunk, fewer for wide rows.
std::size_t ChunkOf(const reldb::Layout& layout) {
  // A layout without columns counts as one wide, which keeps the division below from dividing by
  // zero.
  std::size_t width = std::max<std::size_t>(layout.size(), 1);
  // 20 columns give 30000 / 20 = 1500, cut to 1000; 60 columns give 500; more than 30000 columns
  // would give 0, raised to 1 so that the loop in InsertChunked still moves on.
  return std::clamp<std::size_t>(kMaxBoundValues / width, 1, kInsertChunk);
}

// Inserts rows of one layout given as cells (one per layout column, row
// after row), in statements of ChunkOf rows.
errors::Result<void> InsertChunked(reldb::Tx& tx, const Ctx& ctx, std::string_view project, const std::string& table,
                                   std::vector<json::Value>& cells, const reldb::Layout& layout) {
  const std::size_t width = layout.size();
  // No columns means nothing to insert, and the next line divides by width.
  if (width == 0) return {};
  // The cells have to be whole rows: the division rounds down, so a partial row at the end would
  // not be written.
  const std::size_t rows = cells.size() / width, chunk = ChunkOf(layout);
  const std::span<json::Value> all(cells);
  // With 2500 rows of 10 columns and a chunk of 1000, the statements take 1000, 1000 and 500 rows;
  // the last starts at cell 20000 and spans 5000 cells. A failing statement ends the loop, and
  // undoing the earlier ones is left to the transaction.
  for (std::size_t at = 0; at < rows; at += chunk)
    NB_TRY(tx.InsertCells(ctx, project, table, all.subspan(at * width, std::min(chunk, rows - at) * width), layout));
  return {};
}

// Dynamic rows grouped by their column list, in order of first appearance.
errors::Result<void> InsertDynRows(reldb::Tx& tx, const Ctx& ctx, std::string_view project, const std::string& table,
                                   std::vector<DynRow*>& rows) {
  // One entry per distinct column list, with the first row type seen for it; that type's layout
  // serves the whole group.
  std::vector<std::pair<const reldb::RowType*, std::vector<DynRow*>>> groups;
  // Joined column names to the index of their group. Two type objects with the same names in the
  // same order share a group, while another order makes a new one.
  std::map<std::string, std::size_t> byShape;
  // rows of a batch share a few types: each type's column list is read once
  std::map<const reldb::RowType*, std::size_t> byType;
  for (DynRow* r : rows) {
    auto known = byType.find(&r->Type());
    if (known == byType.end()) {
      // The separator after each name keeps lists such as "ab","c" and "a","bc" from giving the
      // same key.
      std::string shape;
      for (const auto& c : r->Columns()) shape += c.name + '\x1f';
      // For a known shape emplace leaves the map alone and returns the old index. For a new one
      // the stored index is groups.size(), which is right only because the group is appended at
      // once on the next line.
      auto [it, fresh] = byShape.emplace(shape, groups.size());
      if (fresh) groups.emplace_back(&r->Type(), std::vector<DynRow*>{});
      known = byType.emplace(&r->Type(), it->second).first;
    }
    // Rows keep their batch order inside a group, but rows of different shapes may be written in
    // another order than they came in.
    groups[known->second].second.push_back(r);
  }
  for (auto& [type, members] : groups) {
    // the statements run while the batch lives: its texts are bound where they lie
    const std::size_t width = type->Columns().size();
    // One flat block with row k starting at k * width: 3 rows of 4 columns make 12 cells, and the
    // last row starts at cell 8. The cells borrow from the rows, so members must not change until
    // InsertChunked returns.
    std::vector<json::Value> cells(members.size() * width);
    for (std::size_t k = 0; k < members.size(); ++k) members[k]->LentCells(cells.data() + k * width);
    if (auto r = InsertChunked(tx, ctx, project, table, cells, type->Columns()); !r) return r;
  }
  return {};
}

}  // namespace

// Runs fc in a transaction on the own store, with the side table layouts first and the caller's
// after them. The list built here has no work table in it, so a caller whose steps write to one
// can pass its layout in extra.
errors::Result<void> TableData::Transaction(std::string_view project, const reldb::TxFunc& fc,
                                            const std::vector<reldb::TableLayout>& extra) {
  auto repair = BulkSideTables();
  repair.insert(repair.end(), extra.begin(), extra.end());
  return RunTransaction(*store_, project, repair, fc);
}

namespace {

// The fields of `type` that `read` marks, as a type of their own. A list
// with a projection reads the same few columns of the same table again and
// again: the type made for them is kept beside the type it came from (held
// weakly, so a type let go and another made at its address never meet).
errors::Result<reldb::RowTypePtr> SelectedType(const reldb::RowTypePtr& type, const std::vector<bool>& read) {
  // One remembered selection: the source type, the marks and the type made for them. The made type
  // is held strongly, so a hit can be returned without building anything.
  struct Kept {
    std::weak_ptr<const reldb::RowType> from;
    std::vector<bool> read;
    reldb::RowTypePtr type;
  };
  // Bounds the list, which lives as long as the process and is shared by all threads under mu.
  constexpr std::size_t kKept = 64;
  static std::mutex mu;
  static std::vector<Kept> kept;
  {
    // The lock covers the search and is released before the new type is built, so other reads need
    // not wait for that. Two threads may then build the same selection; either result serves, and
    // the second merely takes a slot.
    std::lock_guard lk(mu);
    // A hit needs equal marks and the same source object. Neither side ordering before the other
    // means they share one owner, which a bare address comparison could not tell.
    for (const auto& k : kept)
      if (k.read == read && !k.from.owner_before(type) && !type.owner_before(k.from) && k.from.lock() == type)
        return k.type;
  }
  auto selected = std::make_shared<reldb::RowType>();
  const auto& fields = type->Fields();
  // Here read must have one mark per field, in field order. The kept fields stay in that order
  // with their names, kinds and columns unchanged.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (read[i]) NB_TRY(selected->Add(fields[i].internal, fields[i].kind, fields[i].col));
  reldb::RowTypePtr made = std::move(selected);
  std::lock_guard lk(mu);
  // Entries whose source type is gone leave first, so that they do not push out live ones; if 64
  // still remain, the one added longest ago goes.
  std::erase_if(kept, [](const Kept& k) { return k.from.expired(); });
  if (kept.size() >= kKept) kept.erase(kept.begin());
  kept.push_back(Kept{type, read, made});
  return made;
}

}  // namespace

// Runs the query and fills rows with exactly the fields that came back, returning the count of
// FindMany. When some columns are missing, rows is replaced by a list of a narrower type, so
// callers must not hold on to its old type or contents.
errors::Result<std::int64_t> FindSelected(reldb::Access& s, const Ctx& ctx, std::string_view project,
                                          std::string_view table, QueryOption query, DynRows& rows) {
  reldb::ResultSet got;
  // Read before the query is moved away below.
  const bool withoutBody = query.WithoutBody.value_or(false);
  auto n = s.FindMany(ctx, project, table, std::move(query), got, rows.Columns());
  NB_TRY(n);
  // The caller asked for no rows, so rows stays as it was and only the count is returned.
  if (withoutBody) return n;
  const auto& fields = rows.Type().Fields();
  std::vector<bool> read(fields.size());
  // A negative index means that the result has no such column.
  for (std::size_t i = 0; i < fields.size(); ++i) read[i] = got.ColumnIndex(fields[i].col.name) >= 0;
  if (std::find(read.begin(), read.end(), false) != read.end()) {
    auto selected = SelectedType(rows.TypePtr(), read);
    NB_TRY(selected);
    // The type has to change before the rows are filled: under the full type an unread boolean
    // would come out as false, as if that had been stored.
    rows = DynRows(std::move(*selected));
  }
  NB_TRY(rows.FromResultSet(got));
  return n;
}

// Reads rows as plain maps, through s when given (such as a caller's transaction) and otherwise
// through the own store. Relations stay as stored.
errors::Result<RowMaps> TableData::ReadRows(reldb::Access* s, const Ctx& ctx, std::string_view project,
                                            std::string_view table, QueryOption query,
                                            const entitys::TableSchema& def) {
  // Adds the id so that each row can be told apart and written back; an empty projection stays
  // empty, since it already reads whole rows.
  if (!query.Project.empty()) query.Project["id"] = json::Value(std::int64_t{1});
  DynRows list(RowReadType(def));
  NB_TRY(FindSelected(s ? *s : *store_, ctx, project, table, std::move(query), list));
  auto maps = list.ToMaps();
  NB_TRY(maps);
  return std::move(*maps);
}

// Deletes the row and then what hangs on it. With archive set, the archived records are removed
// and the method ends there; otherwise the parent links and the records go, and for a device table
// also the focus mark of userId. The first failure returns with the earlier deletes still pending
// in tx.
errors::Result<void> TableData::DeleteRowTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                            const std::string& rowTable, const std::string& tableId,
                                            const json::Value& id, bool archive, bool deviceTable,
                                            const std::string& userId) {
  if (auto r = tx.DeleteByID(ctx, project, rowTable, id); !r) return r;
  // The side tables store row ids as text, so a numeric id 12 has to be looked up as "12".
  std::string idText = service::util::formatx::InterfaceTypeToString(id);
  if (archive)
    return Remove(tx, ctx, project, kArchivedRecords,
                  {{"tableData", json::Value(idText)}, {"tableInfo", json::Value(tableId)}});
  if (auto r = Remove(tx, ctx, project, entitys::TableDataParent::TableName(),
                      {{"tableDataId", json::Value(idText)}, {"tableId", json::Value(tableId)}});
      !r)
    return r;
  if (auto r = Remove(tx, ctx, project, kRecords, {{"tableData", json::Value(idText)}, {"tableInfo", json::Value(tableId)}});
      !r)
    return r;
  if (!deviceTable) return {};
  return Remove(tx, ctx, project, entitys::TableDataStatusFocus::TableName(),
                {{"userId", json::Value(userId)}, {"tableId", json::Value(tableId)}, {"tableDataId", json::Value(idText)}});
}

// Removes many rows with one statement per table instead of one per row. The same list serves each
// filter unconverted, whereas DeleteRowTx first turns its single id into text.
errors::Result<void> TableData::DeleteRowsTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                             const std::string& table, const std::string& tableId,
                                             const json::Array& ids, bool archive, bool deviceTable,
                                             const std::string& focusUser) {
  // a list value matches its elements; an empty list matches no row
  json::Value list = json::Value::List(ids);
  if (auto r = Remove(tx, ctx, project, table, {{"id", list}}); !r) return r;
  if (auto r = Remove(tx, ctx, project, entitys::TableDataParent::TableName(),
                      {{"tableId", json::Value(tableId)}, {"tableDataId", list}});
      !r)
    return r;
  if (deviceTable)
    if (auto r = Remove(tx, ctx, project, entitys::TableDataStatusFocus::TableName(),
                        {{"userId", json::Value(focusUser)}, {"tableId", json::Value(tableId)}, {"tableDataId", list}});
        !r)
      return r;
  // The archive flag chooses the record table here and nothing else; the links and focus marks
  // above are removed either way.
  return Remove(tx, ctx, project, archive ? kArchivedRecords : kRecords,
                {{"tableInfo", json::Value(tableId)}, {"tableData", list}});
}

// Opens its own transaction, so unlike the Tx methods it does not take part in one the caller
// already holds.
errors::Result<void> TableData::DeleteUserDept(const Ctx& ctx, std::string_view project, const std::string& deptId,
                                               const std::string& tableId) {
  return Transaction(project, [&](reldb::Tx& tx) {
    return Remove(tx, ctx, project, entitys::UserDept::TableName(),
                  {{"departmentId", json::Value(deptId)}, {"tableId", json::Value(tableId)}});
  });
}

// Sorts the parts of the batch by target table and writes them table by table: rows, focus marks,
// parent links, records. A BatchRow may lack any of these parts.
errors::Result<void> TableData::InsertBatchTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                              const std::string& table, std::vector<BatchRow>& rows) {
  std::vector<DynRow*> main, records;
  std::vector<entitys::TableDataStatusFocus> focus;
  std::vector<entitys::TableDataParent> parents;
  for (auto& b : rows) {
    // Rows and records are collected as pointers into the batch, so the vector must not be resized
    // before this method returns; focus marks and links are copied.
    if (b.row) main.push_back(&*b.row);
    if (b.focus) focus.push_back(*b.focus);
    parents.insert(parents.end(), b.parents.begin(), b.parents.end());
    if (b.record) records.push_back(&*b.record);
  }
  if (auto r = InsertDynRows(tx, ctx, project, table, main); !r) return r;
  // Lays a list of typed records out as cells and inserts it in chunks. An empty list gives no
  // cells, hence no rows and no statement.
  auto typed = [&](auto& list) -> errors::Result<void> {
    using R = typename std::decay_t<decltype(list)>::value_type;
    const reldb::Layout& layout = reldb::LayoutOf<R>();
    std::vector<json::Value> cells(list.size() * layout.size());
    for (std::size_t k = 0; k < list.size(); ++k) list[k].ToCells(cells.data() + k * layout.size());
    return InsertChunked(tx, ctx, project, R::TableName(), cells, layout);
  };
  if (auto r = typed(focus); !r) return r;
  if (auto r = typed(parents); !r) return r;
  return InsertDynRows(tx, ctx, project, kRecords, records);
}

// The query option is empty, so the count is of the whole table; a null s means the own store.
errors::Result<std::int64_t> TableData::CountRows(reldb::Access* s, const Ctx& ctx, std::string_view project,
                                                  std::string_view table) {
  return (s ? *s : *store_).Count(ctx, project, table, QueryOption{}, {});
}

// The keys of set double as the column list, so {"a":1,"b":2} writes a and b and leaves the other
// columns alone. An empty set succeeds without a statement.
errors::Result<void> TableData::UpdateColumnsTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                                const std::string& table, const json::Value& id,
                                                const json::Map& set) {
  if (set.empty()) return {};
  std::vector<std::string> names;
  for (const auto& [k, _] : set) names.push_back(k);
  return Removed(tx.UpdateByID(ctx, project, table, id, set, {}, reldb::Columns::Only(std::move(names))));
}

// Applies the parts of change that are present, in a fixed order: the row, its parent links, the
// focus mark, the record. An absent part leaves its table untouched.
errors::Result<void> TableData::UpdateRowTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                            const std::string& table, const std::string& tableId,
                                            const json::Value& id, const RowChange& change) {
  if (change.row)
    NB_TRY(reldb::UpdateDyn(tx, ctx, project, table, id, *change.row, reldb::Columns::NonEmpty()));
  std::string idText = service::util::formatx::InterfaceTypeToString(id);
  // Absent linkTables leaves the links alone; an empty list removes none but still lets new
  // parents be added. The removal comes first, because afterwards it would also delete the new
  // links to the same parent tables.
  if (change.linkTables) {
    if (!change.linkTables->empty()) {
      json::Array parents;
      for (const auto& t : *change.linkTables) parents.emplace_back(t);
      if (auto r = Remove(tx, ctx, project, entitys::TableDataParent::TableName(),
                          {{"tableDataId", json::Value(idText)},
                           {"tableId", json::Value(tableId)},
                           {"tableParentId", json::Value::List(std::move(parents))}});
          !r)
        return r;
    }
    if (!change.parents.empty()) {
      // The change is const, so InsertAs gets a copy.
      std::vector<entitys::TableDataParent> rows = change.parents;
      NB_TRY(reldb::InsertAs(tx, ctx, project, rows));
    }
  }
  if (change.focus) {
    QueryOption q;
    q.Filter["userId"] = json::Value(change.focusUser);
    q.Filter["tableId"] = json::Value(table);
    q.Filter["tableDataId"] = json::Value(idText);
    // Limiting the write to "focus" keeps the unset fields of this record from overwriting the
    // stored ones.
    entitys::TableDataStatusFocus set;
    set.Focus = *change.focus;
    NB_TRY(reldb::UpdateManyAs(tx, ctx, project, std::move(q), set, reldb::Columns::Only({"focus"})));
  }
  if (change.record) {
    QueryOption q;
    q.Filter["tableInfo"] = json::Value(table);
    q.Filter["tableData"] = json::Value(idText);
    std::vector<std::string> names;
    // The columns that tie a record to its row are left out of the write. If the change holds
    // nothing else, no update is sent.
    for (const auto& c : change.record->Columns())
      if (c.name != "id" && c.name != "tableInfo" && c.name != "tableData") names.push_back(c.name);
    if (!names.empty()) {
      auto stored = change.record->ToStoreRow();
      NB_TRY(tx.UpdateMany(ctx, project, kRecords, std::move(q), stored, change.record->Columns(),
                           reldb::Columns::Only(std::move(names))));
    }
  }
  return {};
}

// Adds amounts to members of the JSON object held in column, for each record of the row: {"a":2}
// with amounts {"a":3,"b":1} becomes {"a":5,"b":1}. Records whose column is null or empty text are
// skipped, not started from zero. An error may come after earlier records were written, so undoing
// them is up to the caller's transaction.
errors::Result<void> TableData::IncrementRecordTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                                  const std::string& tableId, const std::string& id,
                                                  const std::string& column, const json::Map& amounts) {
  QueryOption q;
  q.Filter["tableInfo"] = json::Value(tableId);
  q.Filter["tableData"] = json::Value(id);
  // Reads just the column to change and the id that the write back needs.
  q.Project["id"] = json::Value(std::int64_t{1});
  q.Project[column] = json::Value(std::int64_t{1});
  reldb::ResultSet rs;
  NB_TRY(tx.FindMany(ctx, project, kRecords, std::move(q), rs, {}));
  for (std::size_t i = 0; i < rs.size(); ++i) {
    reldb::Row rec = rs.RowMap(i);
    auto it = rec.find(column);
    if (it == rec.end() || it->second.is_null()) continue;
    json::Value obj = it->second;
    // The value may arrive as text or already as JSON; text is parsed so that both take the same
    // path.
    if (const std::string* text = it->second.if_string()) {
      if (text->empty()) continue;
      auto parsed = json::Parse(*text);
      NB_TRY(parsed);
      obj = std::move(*parsed);
    }
    // A list or a bare number here is an error, unlike the empty values skipped above.
    json::Map* m = obj.if_map();
    if (!m) return errors::Err(errors::Plain("该字段不是数字"));
    for (const auto& [sub, amount] : amounts) {
      // The second test refuses amounts that are not of number type, even if get_number could read
      // them.
      auto a = amount.get_number();
      if (!a || !amount.is_number()) return errors::Err(errors::Plain("该字段不是数字"));
      auto cur = m->find(sub);
      // An absent or null member counts as 0, while one of another type stops the whole call. The
      // sum is made in double.
      double base = 0;
      if (cur != m->end() && !cur->second.is_null()) {
        if (!cur->second.is_number()) return errors::Err(errors::Plain("该字段不是数字"));
        base = *cur->second.get_number();
      }
      (*m)[sub] = json::Value(base + *a);
    }
    // Written back as text whichever form was read.
    auto text = json::MarshalValue(obj);
    NB_TRY(text);
    const json::Value* rid = json::Value::Object(rec).find("id");
    if (!rid) continue;
    reldb::Row set{{column, json::Value(std::move(*text))}};
    NB_TRY(tx.UpdateByID(ctx, project, kRecords, *rid, set, {}, reldb::Columns::Only({column})));
  }
  return {};
}

// Writes the non-empty columns of row into each row the query selects; matching none is no error.
errors::Result<void> TableData::UpdateManyTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                             const std::string& table, QueryOption query, const DynRow& row) {
  auto stored = row.ToStoreRow();
  return Removed(tx.UpdateMany(ctx, project, table, std::move(query), stored, row.Columns(), reldb::Columns::NonEmpty()));
}

// Reads one row under a lock that lasts as long as tx, so a caller can decide on its values and
// then write without another writer coming between. An empty map means that there is no such row;
// otherwise every column of the definition is a key, null where nothing was stored.
errors::Result<json::Map> TableData::LockRowTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                               const std::string& table, const json::Value& id,
                                               const entitys::TableSchema& def) {
  DynRow row(RowReadType(def));
  reldb::Row stored;
  NB_TRY(tx.FindByIDForUpdate(ctx, project, table, id, stored, row.Columns()));
  if (stored.empty()) return json::Map{};
  NB_TRY(row.FromStoreRow(stored));
  auto out = row.ToMap();
  if (!out) return out;
  // a NULL the store read stays null (the row's form would make it a zero)
  for (const auto& [k, v] : stored)
    if (v.is_null()) (*out)[k] = json::Value();
  // Here emplace leaves existing keys alone, so this only adds the columns that are still absent:
  // with id and n present and a column x not returned, x is added as null.
  for (const auto& c : row.Columns()) out->emplace(c.name, json::Value());
  return out;
}

// Adds to plain columns through the store's own increment, without reading the row here; amounts
// inside a JSON column go through IncrementRecordTx.
errors::Result<void> TableData::IncrementTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                            const std::string& table, const json::Value& id,
                                            const json::Map& amounts) {
  return Removed(tx.IncrementByID(ctx, project, table, id, amounts));
}

}  // namespace nb::internal::app::model
