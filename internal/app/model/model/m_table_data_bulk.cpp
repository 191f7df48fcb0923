// Data access of row deletes and bulk writes. Every step takes a store
// handle, so that the same removals and inserts run in the logic's own
// transaction or in one a caller opened around several steps.

#include <algorithm>
#include <map>

#include "internal/app/model/model/m_table_data.h"
#include "internal/app/model/model/m_wrap.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
using Ctx = nb::logger::Context;

namespace {

constexpr const char* kRecords = "table_record";
// Has the same columns as the live record table; the archive flag of the deletes picks between the
// two names.
constexpr const char* kArchivedRecords = "table_record_archive";
// Rows per insert statement: well inside every dialect's bound-value limit
// for the widths of work tables.
constexpr std::size_t kInsertChunk = 1000;
// Bound values are rows times columns, so wide rows need fewer rows per statement than
// kInsertChunk allows.
constexpr std::size_t kMaxBoundValues = 30000;

// The tables besides the work table that the deletes and inserts of this class touch. The archive
// shares its entity type with the live records, so its layout is put together by hand from the
// other name and the same columns.
std::vector<reldb::TableLayout> BulkSideTables() {
  return {reldb::TableOf<entitys::TableDataParent>(), reldb::TableOf<entitys::TableDataStatusFocus>(),
          reldb::TableOf<entitys::TableRecord>(),
          reldb::TableLayout{kArchivedRecords, entitys::TableRecord::GetColumns()},
          reldb::TableOf<entitys::UserDept>()};
}

// Drops the affected count and keeps the error, so that touching no row counts as success.
errors::Result<void> Removed(errors::Result<std::int64_t> r) {
  if (!r) return errors::Err(r.error());
  return {};
}

// Deletes by filter; a filter that matches nothing is no failure, as the count is dropped.
errors::Result<void> Remove(reldb::Tx& tx, const Ctx& ctx, std::string_view project, const std::string& table,
                            json::Map filter) {
  QueryOption q;
  q.Filter = std::move(filter);
  return Removed(tx.DeleteMany(ctx, project, table, std::move(q)));
}

// Inserts rows of one layout, in statements of at most kInsertChunk rows
// (fewer for wide rows).
errors::Result<void> InsertChunked(reldb::Tx& tx, const Ctx& ctx, std::string_view project, const std::string& table,
                                   reldb::Rows& rows, const reldb::Layout& layout) {
  // A layout without columns counts as one column wide, which keeps the division below from
  // dividing by zero.
  std::size_t width = std::max<std::size_t>(layout.size(), 1);
  // 20 columns give 30000 / 20 = 1500, cut to 1000 rows; 60 columns give 500. Beyond 30000 columns
  // the division gives 0, and the lower bound of 1 keeps the loop moving.
  std::size_t chunk = std::clamp<std::size_t>(kMaxBoundValues / width, 1, kInsertChunk);
  // 2500 rows in chunks of 1000 go out as 1000, 1000 and 500; an empty list sends no statement.
  for (std::size_t at = 0; at < rows.size(); at += chunk) {
    std::size_t end = std::min(rows.size(), at + chunk);
    // The rows are moved out, not copied, so the caller's list holds emptied rows afterwards and
    // must not be used again.
    reldb::Rows part(std::make_move_iterator(rows.begin() + at), std::make_move_iterator(rows.begin() + end));
    if (auto r = tx.Insert(ctx, project, table, part, layout); !r) return errors::Err(r.error());
  }
  return {};
}

// Dynamic rows grouped by their column list, in order of first appearance.
errors::Result<void> InsertDynRows(reldb::Tx& tx, const Ctx& ctx, std::string_view project, const std::string& table,
                                   std::vector<DynRow*>& rows) {
  // One insert statement has one column list, so rows of different shapes cannot share it. The
  // vector keeps the order of first appearance, which the sorted map alone would lose.
  std::vector<std::pair<const reldb::RowType*, reldb::Rows>> groups;
  std::map<std::string, std::size_t> byShape;
  for (DynRow* r : rows) {
    std::string shape;
    // The separator keeps shapes apart that would join to the same text: columns "a", "bc" and
    // columns "ab", "c" would both read "abc" without it.
    for (const auto& c : r->Columns()) shape += c.name + '\x1f';
    // The value stored is the index the new group is about to get; for a known shape emplace
    // changes nothing and returns the earlier index.
    auto [it, fresh] = byShape.emplace(shape, groups.size());
    // The group borrows the type of its first row, so the rows must outlive this function's
    // inserts.
    if (fresh) groups.emplace_back(&r->Type(), reldb::Rows{});
    groups[it->second].second.push_back(r->ToStoreRow());
  }
  for (auto& [type, stored] : groups)
    if (auto r = InsertChunked(tx, ctx, project, table, stored, type->Columns()); !r) return r;
  return {};
}

}  // namespace

// Runs the caller's function in one transaction, with the side tables named above, so that several
// of the Tx steps below succeed or fail together.
errors::Result<void> TableData::Transaction(std::string_view project, const reldb::TxFunc& fc) {
  return RunTransaction(*store_, project, BulkSideTables(), fc);
}

errors::Result<RowMaps> TableData::ReadRows(reldb::Access& s, const Ctx& ctx, std::string_view project,
                                            std::string_view table, QueryOption query,
                                            const entitys::TableSchema& def) {
  // A projection that names fields gets the id added, so {"name": 1} becomes {"name": 1, "id": 1}.
  // An empty one stays empty, since adding the id would turn it into a request for the id alone.
  if (!query.Project.empty()) query.Project["id"] = json::Value(std::int64_t{1});
  DynRows list(RowReadType(def));
  if (auto n = reldb::FindManyDyn(s, ctx, project, table, std::move(query), list); !n) return errors::Err(n.error());
  auto maps = list.ToMaps();
  if (!maps) return errors::Err(maps.error());
  return std::move(*maps);
}

// Deletes one row and what hangs on it inside the caller's transaction. The first error ends the
// steps, and the caller must then give up the transaction, as earlier deletes have been sent.
errors::Result<void> TableData::DeleteRowTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                            const std::string& rowTable, const std::string& tableId,
                                            const json::Value& id, bool archive, bool deviceTable,
                                            const std::string& userId) {
  if (auto r = tx.DeleteByID(ctx, project, rowTable, id); !r) return r;
  // The side tables hold the row id as text, so their filters need this form, while the row delete
  // takes the id itself.
  std::string idText = service::util::formatx::InterfaceTypeToString(id);
  // An archived row takes just its archived records along; links, live records and focus rows are
  // left alone on this path.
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
  // Removes the focus row of the given user, not those of other users.
  return Remove(tx, ctx, project, entitys::TableDataStatusFocus::TableName(),
                {{"userId", json::Value(userId)}, {"tableId", json::Value(tableId)}, {"tableDataId", json::Value(idText)}});
}

// The list form of DeleteRowTx: one statement per table, whatever the number of ids. The parent
// links go in both modes here, and archive merely selects which record table is cleaned at the
// end.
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
  // Limited to the rows of focusUser, as in the single delete.
  if (deviceTable)
    if (auto r = Remove(tx, ctx, project, entitys::TableDataStatusFocus::TableName(),
                        {{"userId", json::Value(focusUser)}, {"tableId", json::Value(tableId)}, {"tableDataId", list}});
        !r)
      return r;
  return Remove(tx, ctx, project, archive ? kArchivedRecords : kRecords,
                {{"tableInfo", json::Value(tableId)}, {"tableData", list}});
}

// Opens its own transaction, so it must not be used as a step inside one that is already open; the
// Tx methods are there for that.
errors::Result<void> TableData::DeleteUserDept(const Ctx& ctx, std::string_view project, const std::string& deptId,
                                               const std::string& tableId) {
  return Transaction(project, [&](reldb::Tx& tx) {
    return Remove(tx, ctx, project, entitys::UserDept::TableName(),
                  {{"departmentId", json::Value(deptId)}, {"tableId", json::Value(tableId)}});
  });
}

// Sorts the parts of the batch by target table first, so that rows are written in chunks per table
// rather than one batch entry at a time. The work-table rows go in first, then focus rows, parent
// links and records.
errors::Result<void> TableData::InsertBatchTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                              const std::string& table, std::vector<BatchRow>& rows) {
  // These point into the entries of rows, which must not be resized or moved until the last insert
  // is done.
  std::vector<DynRow*> main, records;
  std::vector<entitys::TableDataStatusFocus> focus;
  std::vector<entitys::TableDataParent> parents;
  // Row, focus and record are optional in an entry, and its parents may be empty; a part that is
  // absent adds nothing.
  for (auto& b : rows) {
    if (b.row) main.push_back(&*b.row);
    if (b.focus) focus.push_back(*b.focus);
    parents.insert(parents.end(), b.parents.begin(), b.parents.end());
    if (b.record) records.push_back(&*b.record);
  }
  if (auto r = InsertDynRows(tx, ctx, project, table, main); !r) return r;
  // Shared by the two typed lists: the table name and column layout come from the element type. An
  // empty list sends no statement.
  auto typed = [&](auto& list) -> errors::Result<void> {
    using R = typename std::decay_t<decltype(list)>::value_type;
    reldb::Rows stored;
    stored.reserve(list.size());
    for (const auto& e : list) stored.push_back(e.ToValueRow());
    return InsertChunked(tx, ctx, project, R::TableName(), stored, reldb::LayoutOf<R>());
  };
  if (auto r = typed(focus); !r) return r;
  if (auto r = typed(parents); !r) return r;
  return InsertDynRows(tx, ctx, project, kRecords, records);
}

// Reads a row for update and returns it as a map. The lock belongs to tx, so the write that relies
// on the values read must go through the same tx.
errors::Result<json::Map> TableData::LockRowTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                               const std::string& table, const json::Value& id,
                                               const entitys::TableSchema& def) {
  DynRow row(RowReadType(def));
  reldb::Row stored;
  if (auto r = tx.FindByIDForUpdate(ctx, project, table, id, stored, row.Columns()); !r) return errors::Err(r.error());
  // A missing row is an empty map, not an error; callers have to test for it.
  if (stored.empty()) return json::Map{};
  if (auto r = row.FromStoreRow(stored); !r) return errors::Err(r.error());
  return row.ToMap();
}

// Hands the amounts to the store as one step instead of reading and writing back here; an affected
// count of zero is reported as success.
errors::Result<void> TableData::IncrementTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                            const std::string& table, const json::Value& id,
                                            const json::Map& amounts) {
  return Removed(tx.IncrementByID(ctx, project, table, id, amounts));
}

}  // namespace nb::internal::app::model
