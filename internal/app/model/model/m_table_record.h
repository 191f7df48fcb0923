#pragma once
// Data access of asset records ("table_record"): their read layouts, the
// read layout of the row a record links to, and the write layout filled
// from a document.
//
// Built by TableRecord::New(definitions, store); the definition data access
// is required (the write layout follows the definition's function list), the
// store is needed by Query.

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "internal/app/model/model/m_table_layout.h"
#include "internal/app/model/model/m_table_schema.h"
#include "logger/context.h"
#include "service/entitys/table.h"
#include "service/reldb/client.h"

namespace nb::internal::app::model {

class TableRecord {
 public:
  static errors::Result<std::shared_ptr<TableRecord>> New(std::shared_ptr<TableSchema> definitions,
                                                          std::shared_ptr<service::reldb::Store> store = nullptr);

  static DynRow GetTableDataEmptyStruct(const service::entitys::TableSchema& def);
  static DynRows GetTableDataEmptyStructList(const service::entitys::TableSchema& def);
  static DynRow GetTableEmptyStruct(const service::entitys::TableSchema& def);
  static DynRows GetTableEmptyStructList(const service::entitys::TableSchema& def);
  // Reads the function list of the work table (none when it has no
  // definition) and fills the asset-record write layout from the document.
  errors::Result<DynRow> GetExtStruct(const nb::logger::Context& ctx, std::string_view project,
                                      const std::string& tableId, json::Map& doc);
  // The records of the option from "table_record" (archive "true":
  // "table_record_archive") as maps; feature columns hold their JSON text.
  errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> Query(const nb::logger::Context& ctx,
                                                                        std::string_view project,
                                                                        std::string_view archive,
                                                                        const service::entitys::TableSchema& def,
                                                                        QueryOption query);

 private:
  TableRecord(std::shared_ptr<TableSchema> definitions, std::shared_ptr<service::reldb::Store> store)
      : definitions_(std::move(definitions)), store_(std::move(store)) {}
  std::shared_ptr<TableSchema> definitions_;
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
