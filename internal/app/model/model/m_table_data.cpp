/*
 * Writes one work-table row together with its side rows: the parent links and, for device tables,
 * the caller's focus row. A public Wrap method turns a null row away and passes a lambda to
 * RunWithRepair along with the two side-table layouts; the lambda calls the matching Tx method,
 * which opens the transaction and runs its steps in order. The row is written first and the side
 * rows follow, and a failing step returns its error and skips the later ones. Update and replace
 * differ in the row write alone and share AfterRowWrite.
 */
#include "internal/app/model/model/m_table_data.h"

#include "internal/app/model/model/m_table_schema.h"
#include "internal/app/model/model/m_wrap.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

// Row ids travel as values; the link tables keep them as text.
std::string IDText(const json::Value& id) {
  // An ObjectID becomes its hex text; other kinds go through the common formatter. Links and focus
  // rows are later found by this text, so writers and filters must form it the same way.
  if (id.kind() == json::Kind::ObjectID) return id.if_object_id()->Hex();
  return service::util::formatx::InterfaceTypeToString(id);
}

// The layouts handed to RunWithRepair next to the project: the two tables, besides the work table
// itself, that the lambdas below write to.
std::vector<SideTable> RowSideTables() {
  return {{entitys::TableDataParent::TableName(), entitys::TableDataParent::GetColumns()},
          {entitys::TableDataStatusFocus::TableName(), entitys::TableDataStatusFocus::GetColumns()}};
}

errors::Result<void> InsertParents(reldb::SimpleClient& tx, const nb::logger::Context& ctx, std::string_view project,
                                   const std::vector<entitys::TableDataParent>& parents) {
  // A row without parents is normal and needs no insert statement.
  if (parents.empty()) return {};
  reldb::Rows rows;
  for (const auto& p : parents) rows.push_back(p.ToValueRow());
  if (auto c = tx.Create(ctx, project, entitys::TableDataParent::TableName(), rows,
                         entitys::TableDataParent::GetColumns());
      !c)
    return errors::Err(c.error());
  return {};
}

// The steps that follow the row write of an update or a replace: the null
// columns, the parent links when they changed, the caller's focus flag.
errors::Result<void> AfterRowWrite(reldb::SimpleClient& tx, const nb::logger::Context& ctx,
                                   const entity::InputParam& in,
                                   const std::vector<entitys::TableDataParent>& parents,
                                   const entitys::TableSchema& def, const json::Map& setColumns, bool deviceTable,
                                   bool parentsChanged) {
  const std::string& project = in.ProjectID;
  // The link and focus filters compare with this text, while the update of the row itself takes
  // the id in its own kind.
  std::string rowId = IDText(in.ID);
  // These columns go in an update of their own, after the row write; an empty map saves the
  // statement.
  if (!setColumns.empty())
    if (auto u = tx.Update(ctx, project, in.TableId, in.ID, setColumns, {}); !u) return errors::Err(u.error());
  // The links are replaced as a whole. The delete must come before the insert, because its filter
  // names just the row and its table and would match the new links too. With an empty parent list
  // the row ends up without links.
  if (parentsChanged) {
    QueryOption q;
    q.Filter["tableDataId"] = json::Value(rowId);
    q.Filter["tableId"] = json::Value(def.ID);
    if (auto d = tx.DeleteFilter(ctx, project, entitys::TableDataParent::TableName(), std::move(q)); !d)
      return errors::Err(d.error());
    if (auto p = InsertParents(tx, ctx, project, parents); !p) return p;
  }
  if (deviceTable) {
    // Three cases: true and false are both written, while a missing or non-boolean "focus" leaves
    // the stored flag as it was.
    auto focus = in.Doc.find("focus");
    if (focus != in.Doc.end() && focus->second.is_bool()) {
      QueryOption q;
      // The user id is part of the filter, so the flags other users hold on the same row stay
      // untouched.
      q.Filter["userId"] = json::Value(in.UserID);
      q.Filter["tableId"] = json::Value(in.TableId);
      q.Filter["tableDataId"] = json::Value(rowId);
      // a plain map writes the flag also when it is false
      reldb::Row set{{"focus", json::Value(*focus->second.if_bool())}};
      if (auto u = tx.UpdateMany(ctx, project, entitys::TableDataStatusFocus::TableName(), std::move(q), set, {}); !u)
        return errors::Err(u.error());
    }
  }
  return {};
}

}  // namespace

// Checks the pointer before RunWithRepair starts, so the Tx method can take the row by reference.
// The lambda captures its arguments by reference and may run again on the retry, so they must stay
// valid for the whole call.
errors::Result<void> TableData::CreateWrap(const nb::logger::Context& ctx, const json::Value& rowId, DynRow* row,
                                           const entity::InputParam& in,
                                           const std::vector<entitys::TableDataParent>& parents, bool deviceTable) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunWithRepair(*DB, in.ProjectID, RowSideTables(),
                       [&] { return CreateWrapTx(ctx, rowId, *row, in, parents, deviceTable); });
}

// The row is const here because the update just reads it; for parentsChanged false the given
// parents are ignored.
errors::Result<void> TableData::UpdateWrap(const nb::logger::Context& ctx, const DynRow* row,
                                           const entity::InputParam& in,
                                           const std::vector<entitys::TableDataParent>& parents,
                                           const entitys::TableSchema& def, const json::Map& setColumns,
                                           bool deviceTable, bool parentsChanged) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunWithRepair(*DB, in.ProjectID, RowSideTables(), [&] {
    return UpdateWrapTx(ctx, *row, in, parents, def, setColumns, deviceTable, parentsChanged);
  });
}

// Same path as UpdateWrap, but the row is passed on as mutable, as ReplaceDyn receives it that
// way.
errors::Result<void> TableData::ReplaceWrap(const nb::logger::Context& ctx, DynRow* row, const entity::InputParam& in,
                                            const std::vector<entitys::TableDataParent>& parents,
                                            const entitys::TableSchema& def, const json::Map& setColumns,
                                            bool deviceTable, bool parentsChanged) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunWithRepair(*DB, in.ProjectID, RowSideTables(), [&] {
    return ReplaceWrapTx(ctx, *row, in, parents, def, setColumns, deviceTable, parentsChanged);
  });
}

// Inserts the row, then its links, then the focus row. The parents are stored as given, so they
// must already name the new row; rowId serves the focus row alone.
errors::Result<void> TableData::CreateWrapTx(const nb::logger::Context& ctx, const json::Value& rowId, DynRow& row,
                                             const entity::InputParam& in,
                                             const std::vector<entitys::TableDataParent>& parents, bool deviceTable) {
  return RunTransaction(*DB, [&](reldb::SimpleClient& tx) -> errors::Result<void> {
    if (auto c = reldb::CreateDyn(tx, ctx, in.ProjectID, in.TableId, row); !c) return errors::Err(c.error());
    if (auto p = InsertParents(tx, ctx, in.ProjectID, parents); !p) return p;
    // Other tables keep no focus rows, so the work ends here for them.
    if (!deviceTable) return {};
    entitys::TableDataStatusFocus focus;
    focus.TableId = in.TableId;
    focus.TableDataId = IDText(rowId);
    focus.UserId = in.UserID;
    auto f = in.Doc.find("focus");
    // A create stores a focus row even without a "focus" in the document, with the flag false.
    // That gives the update in AfterRowWrite a row to match later on.
    focus.Focus = f != in.Doc.end() && f->second.is_bool() && *f->second.if_bool();
    reldb::Rows rows{focus.ToValueRow()};
    if (auto c = tx.Create(ctx, in.ProjectID, entitys::TableDataStatusFocus::TableName(), rows,
                           entitys::TableDataStatusFocus::GetColumns());
        !c)
      return errors::Err(c.error());
    return {};
  });
}

errors::Result<void> TableData::UpdateWrapTx(const nb::logger::Context& ctx, const DynRow& row,
                                             const entity::InputParam& in,
                                             const std::vector<entitys::TableDataParent>& parents,
                                             const entitys::TableSchema& def, const json::Map& setColumns,
                                             bool deviceTable, bool parentsChanged) {
  return RunTransaction(*DB, [&](reldb::SimpleClient& tx) -> errors::Result<void> {
    // Columns to be nulled are not part of this write; they follow from setColumns in
    // AfterRowWrite.
    if (auto u = reldb::UpdateDyn(tx, ctx, in.ProjectID, in.TableId, in.ID, row); !u) return errors::Err(u.error());
    return AfterRowWrite(tx, ctx, in, parents, def, setColumns, deviceTable, parentsChanged);
  });
}

errors::Result<void> TableData::ReplaceWrapTx(const nb::logger::Context& ctx, DynRow& row,
                                              const entity::InputParam& in,
                                              const std::vector<entitys::TableDataParent>& parents,
                                              const entitys::TableSchema& def, const json::Map& setColumns,
                                              bool deviceTable, bool parentsChanged) {
  return RunTransaction(*DB, [&](reldb::SimpleClient& tx) -> errors::Result<void> {
    // Only this call differs from UpdateWrapTx; a change to the later steps belongs in
    // AfterRowWrite, where it reaches both.
    if (auto r = reldb::ReplaceDyn(tx, ctx, in.ProjectID, in.TableId, in.ID, row); !r)
      return errors::Err(r.error());
    return AfterRowWrite(tx, ctx, in, parents, def, setColumns, deviceTable, parentsChanged);
  });
}

}  // namespace nb::internal::app::model
