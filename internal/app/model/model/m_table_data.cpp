#include "internal/app/model/model/m_table_data.h"

#include "internal/app/model/model/m_table_schema.h"
#include "internal/app/model/model/m_wrap.h"
#include "service/reldb/typed.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

// Row ids travel as values; the link tables keep them as text.
std::string IDText(const json::Value& id) {
  if (id.kind() == json::Kind::ObjectID) return id.if_object_id()->Hex();
  return service::util::formatx::InterfaceTypeToString(id);
}

std::vector<reldb::TableLayout> RowSideTables() {
  return {reldb::TableOf<entitys::TableDataParent>(), reldb::TableOf<entitys::TableDataStatusFocus>()};
}

errors::Result<void> InsertParents(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                   const std::vector<entitys::TableDataParent>& parents) {
  if (parents.empty()) return {};
  std::vector<entitys::TableDataParent> rows = parents;
  if (auto c = reldb::InsertAs(tx, ctx, project, rows); !c) return errors::Err(c.error());
  return {};
}

// The steps that follow the row write of an update or a replace: the null
// columns, the parent links when they changed, the caller's focus flag.
errors::Result<void> AfterRowWrite(reldb::Tx& tx, const nb::logger::Context& ctx, const entity::InputParam& in,
                                   const reldb::Layout& rowLayout, const std::vector<entitys::TableDataParent>& parents,
                                   const entitys::TableSchema& def, const json::Map& setColumns, bool deviceTable,
                                   bool parentsChanged) {
  const std::string& project = in.ProjectID;
  std::string rowId = IDText(in.ID);
  if (!setColumns.empty()) {
    std::vector<std::string> nulls;
    for (const auto& [k, _] : setColumns) nulls.push_back(k);
    if (auto u = tx.UpdateByID(ctx, project, in.TableId, in.ID, setColumns, rowLayout,
                               reldb::Columns::Only(std::move(nulls)));
        !u)
      return errors::Err(u.error());
  }
  if (parentsChanged) {
    QueryOption q;
    q.Filter["tableDataId"] = json::Value(rowId);
    q.Filter["tableId"] = json::Value(def.ID);
    if (auto d = reldb::DeleteManyAs<entitys::TableDataParent>(tx, ctx, project, std::move(q)); !d)
      return errors::Err(d.error());
    if (auto p = InsertParents(tx, ctx, project, parents); !p) return p;
  }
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
      if (auto u = reldb::UpdateManyAs(tx, ctx, project, std::move(q), set, reldb::Columns::Only({"focus"})); !u)
        return errors::Err(u.error());
    }
  }
  return {};
}

}  // namespace

errors::Result<std::shared_ptr<TableData>> TableData::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::TableData", "DB"));
  return std::shared_ptr<TableData>(new TableData(std::move(store)));
}

errors::Result<void> TableData::CreateWrap(const nb::logger::Context& ctx, const json::Value& rowId, DynRow* row,
                                           const entity::InputParam& in,
                                           const std::vector<entitys::TableDataParent>& parents, bool deviceTable) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunTransaction(*store_, in.ProjectID, RowSideTables(),
                        [&](reldb::Tx& tx) { return CreateWrapTx(tx, ctx, rowId, *row, in, parents, deviceTable); });
}

errors::Result<void> TableData::UpdateWrap(const nb::logger::Context& ctx, const DynRow* row,
                                           const entity::InputParam& in,
                                           const std::vector<entitys::TableDataParent>& parents,
                                           const entitys::TableSchema& def, const json::Map& setColumns,
                                           bool deviceTable, bool parentsChanged) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunTransaction(*store_, in.ProjectID, RowSideTables(), [&](reldb::Tx& tx) {
    return UpdateWrapTx(tx, ctx, *row, in, parents, def, setColumns, deviceTable, parentsChanged);
  });
}

errors::Result<void> TableData::ReplaceWrap(const nb::logger::Context& ctx, DynRow* row, const entity::InputParam& in,
                                            const std::vector<entitys::TableDataParent>& parents,
                                            const entitys::TableSchema& def, const json::Map& setColumns,
                                            bool deviceTable, bool parentsChanged) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  return RunTransaction(*store_, in.ProjectID, RowSideTables(), [&](reldb::Tx& tx) {
    return ReplaceWrapTx(tx, ctx, *row, in, parents, def, setColumns, deviceTable, parentsChanged);
  });
}

errors::Result<void> TableData::CreateWrapTx(reldb::Tx& tx, const nb::logger::Context& ctx, const json::Value& rowId,
                                             DynRow& row, const entity::InputParam& in,
                                             const std::vector<entitys::TableDataParent>& parents, bool deviceTable) {
  if (auto c = reldb::InsertDyn(tx, ctx, in.ProjectID, in.TableId, row); !c) return errors::Err(c.error());
  if (auto p = InsertParents(tx, ctx, in.ProjectID, parents); !p) return p;
  if (!deviceTable) return {};
  entitys::TableDataStatusFocus focus;
  focus.TableId = in.TableId;
  focus.TableDataId = IDText(rowId);
  focus.UserId = in.UserID;
  auto f = in.Doc.find("focus");
  focus.Focus = f != in.Doc.end() && f->second.is_bool() && *f->second.if_bool();
  std::vector<entitys::TableDataStatusFocus> rows{focus};
  if (auto c = reldb::InsertAs(tx, ctx, in.ProjectID, rows); !c) return errors::Err(c.error());
  return {};
}

errors::Result<void> TableData::UpdateWrapTx(reldb::Tx& tx, const nb::logger::Context& ctx, const DynRow& row,
                                             const entity::InputParam& in,
                                             const std::vector<entitys::TableDataParent>& parents,
                                             const entitys::TableSchema& def, const json::Map& setColumns,
                                             bool deviceTable, bool parentsChanged) {
  if (auto u = reldb::UpdateDyn(tx, ctx, in.ProjectID, in.TableId, in.ID, row, reldb::Columns::NonEmpty()); !u)
    return errors::Err(u.error());
  return AfterRowWrite(tx, ctx, in, row.Columns(), parents, def, setColumns, deviceTable, parentsChanged);
}

errors::Result<void> TableData::ReplaceWrapTx(reldb::Tx& tx, const nb::logger::Context& ctx, DynRow& row,
                                              const entity::InputParam& in,
                                              const std::vector<entitys::TableDataParent>& parents,
                                              const entitys::TableSchema& def, const json::Map& setColumns,
                                              bool deviceTable, bool parentsChanged) {
  if (auto r = reldb::ReplaceDyn(tx, ctx, in.ProjectID, in.TableId, in.ID, row); !r) return errors::Err(r.error());
  return AfterRowWrite(tx, ctx, in, row.Columns(), parents, def, setColumns, deviceTable, parentsChanged);
}

}  // namespace nb::internal::app::model
