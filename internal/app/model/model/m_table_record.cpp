/*
 * Reads asset records from the live or the archive table and builds the typed rows for reading and
 * writing them. The read layouts come straight from a table definition, through static methods.
 * The write layout takes one more step: the definition is fetched by table id, and its function
 * list goes with the document into FillRecordRow.
 */
#include "internal/app/model/model/m_table_record.h"

#include <utility>
#include <vector>

#include "internal/app/model/model/m_wrap.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

// Refuses missing definitions at once but accepts a null store, which Query checks for itself;
// GetExtStruct works without one.
errors::Result<std::shared_ptr<TableRecord>> TableRecord::New(std::shared_ptr<TableSchema> definitions,
                                                              std::shared_ptr<reldb::Store> store) {
  if (!definitions) return errors::Err(MissingCollaborator("model::TableRecord", "model::TableSchema"));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<TableRecord>(new TableRecord(std::move(definitions), std::move(store)));
}

errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> TableRecord::Query(const nb::logger::Context& ctx,
                                                                                   std::string_view project,
                                                                                   std::string_view archive,
                                                                                   const entitys::TableSchema& def,
                                                                                   QueryOption query) {
  if (!store_) return errors::Err(MissingCollaborator("model::TableRecord", "DB"));
  DynRows rows(RecordReadType(def));
  // Just the exact text "true" selects the archive; other values, such as "True" or "1", read the
  // live table.
  std::string table = archive == "true" ? "table_record_archive" : "table_record";
  auto n = reldb::FindManyDyn(*store_, ctx, project, table, std::move(query), rows);
  if (!n) return errors::Err(n.error());
  auto maps = rows.ToMaps();
  if (!maps) return errors::Err(maps.error());
  return std::pair{*n, std::move(*maps)};
}

// Layout of the row a record links to, as opposed to GetTableEmptyStruct, which gives the layout
// of the record itself.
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
  // Limits the read to one field, so the definition built below must be used for its function list
  // alone.
  q.Project["function"] = json::Value(std::int64_t{1});
  auto found = definitions_->Query(ctx, project, std::move(q));
  if (!found) return errors::Err(found.error());
  const auto& rows = found->second;
  std::vector<std::string> functions;
  // With no definition found the list stays empty and the document is still filled, so an unknown
  // table id is no error here.
  if (!rows.empty()) {
    entitys::TableSchema def;
    if (auto f = def.FromEntity(&rows.front()); !f) return errors::Err(f.error());
    // The field is optional; def is local, so its list can be moved out.
    if (def.Function) functions = std::move(*def.Function);
  }
  return FillRecordRow(doc, functions);
}

}  // namespace nb::internal::app::model
