#include "internal/app/model/model/m_table_record.h"

#include <utility>
#include <vector>

#include "internal/app/model/model/m_wrap.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

errors::Result<std::shared_ptr<TableRecord>> TableRecord::New(std::shared_ptr<TableSchema> definitions) {
  if (!definitions) return errors::Err(MissingCollaborator("model::TableRecord", "model::TableSchema"));
  return std::shared_ptr<TableRecord>(new TableRecord(std::move(definitions)));
}

DynRow TableRecord::GetTableDataEmptyStruct(const entitys::TableSchema& def) {
  return DynRow(LinkedRowReadType(def));
}
DynRows TableRecord::GetTableDataEmptyStructList(const entitys::TableSchema& def) {
  return DynRows(LinkedRowReadType(def));
}
DynRow TableRecord::GetTableEmptyStruct(const entitys::TableSchema& def) { return DynRow(RecordReadType(def)); }
DynRows TableRecord::GetTableEmptyStructList(const entitys::TableSchema& def) {
  return DynRows(RecordReadType(def));
}

errors::Result<DynRow> TableRecord::GetExtStruct(const nb::logger::Context& ctx, std::string_view project,
                                                 const std::string& tableId, json::Map& doc) {
  // Only the function list of the definition is needed.
  reldb::QueryOption q;
  q.Filter["id"] = json::Value(tableId);
  q.Project["function"] = json::Value(std::int64_t{1});
  auto found = definitions_->Query(ctx, project, std::move(q));
  if (!found) return errors::Err(found.error());
  const auto& rows = found->second;
  std::vector<std::string> functions;
  if (!rows.empty()) {
    entitys::TableSchema def;
    if (auto f = def.FromEntity(&rows.front()); !f) return errors::Err(f.error());
    if (def.Function) functions = std::move(*def.Function);
  }
  return FillRecordRow(doc, functions);
}

}  // namespace nb::internal::app::model
