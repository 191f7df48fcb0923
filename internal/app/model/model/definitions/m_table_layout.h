#pragma once
// Row layouts built from a work-table definition: the rows of its row table,
// of its asset records ("table_record") and of the definition itself
// ("table"). Every builder makes its type afresh from the definition in hand.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "service/entitys/table.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

using service::reldb::DynRow;
using service::reldb::DynRows;
using service::reldb::RowTypePtr;

// ---- row table ----
// Property columns (property "id" skipped), `id` (24 characters),
// `createTime_default`. Fails on property keys that collide in their
// internal names or cannot serve as column names.
errors::Result<RowTypePtr> RowTableMigrationType(const service::entitys::TableSchema& def);
// Property columns (a property "id" as primary key), `id` (unbounded text)
// unless a property "id" gave a column, `createTime_default`. Never fails:
// a colliding property is left out.
RowTypePtr RowReadType(const service::entitys::TableSchema& def);
// As the row read type, without `createTime_default`; every property column
// but "id" is left out of JSON when empty.
RowTypePtr LinkedRowReadType(const service::entitys::TableSchema& def);

// ---- asset record ("table_record") ----
// Function columns of all entries, `id` unless an entry "id", `tableInfo`
// and `tableData` (indexed, as the stored record of "table_record" declares).
errors::Result<RowTypePtr> RecordMigrationType(const service::entitys::TableSchema& def);
RowTypePtr RecordReadType(const service::entitys::TableSchema& def);
// The write type for the function entries the document holds (their values
// replaced in the document by their JSON text, "" for null) plus `id` and
// the link columns the document holds as text; the row filled from it.
errors::Result<DynRow> FillRecordRow(json::Map& doc, const std::vector<std::string>& functions);
// The same for the records of one batch: documents that hold the same
// entries and links share one write type, built once.
class RecordLayouts {
 public:
  explicit RecordLayouts(const std::vector<std::string>& functions);
  errors::Result<DynRow> Fill(json::Map& doc);

 private:
  std::vector<std::string> entries_;
  std::map<std::string, RowTypePtr, std::less<>> types_;
};

// ---- definition row ("table") ----
errors::Result<RowTypePtr> DefinitionMigrationType(const service::entitys::TableSchema& def);
// The single read type has no `createTime`; the list read type has it
// before `order`.
RowTypePtr DefinitionReadType(const service::entitys::TableSchema& def, bool list);
// The definition-row write layout filled from the document (changed in
// place as the write rules say).
errors::Result<DynRow> FillDefinitionRow(json::Map& doc, const service::entitys::TableSchema& def);

}  // namespace nb::internal::app::model
