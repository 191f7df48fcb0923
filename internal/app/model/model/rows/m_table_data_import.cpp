// The store steps of the workbook import.
#include "internal/app/model/model/rows/m_table_data.h"
#include "service/reldb/dynamic.h"

namespace nb::internal::app::model {

namespace reldb = service::reldb;

// Runs inside the caller's transaction and drops what InsertDyn returns on success.
errors::Result<void> TableData::CreateTableRecordTx(reldb::Tx& tx, const nb::logger::Context& ctx,
                                                    std::string_view project, DynRow& record) {
  NB_TRY(reldb::InsertDyn(tx, ctx, project, "table_record", record));
  return {};
}

// Reads the matching rows first, then writes the non-empty columns of row into each by id. The
// returned rows are therefore as they stood before the write.
errors::Result<RowMaps> TableData::UpdateWhere(const nb::logger::Context& ctx, std::string_view project,
                                               const std::string& table, const json::Map& filter, const DynRow& row,
                                               const service::entitys::TableSchema& def,
                                               service::reldb::Access* s) {
  QueryOption q;
  q.Filter = filter;
  // No projection is set, so whole rows come back; passing s here and to the writes keeps both in
  // the same transaction.
  auto rows = ReadRows(s, ctx, project, table, q, def);
  NB_TRY(rows);
  for (const auto& r : *rows) {
    auto id = r.find("id");
    if (id == r.end()) continue;
    NB_TRY(reldb::UpdateDyn(s ? *s : *store_, ctx, project, table, id->second, row, reldb::Columns::NonEmpty()));
  }
  return rows;
}

}  // namespace nb::internal::app::model
