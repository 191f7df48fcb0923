#pragma once
// The request record that handlers and other logic pass to the row logic.

#include <string>
#include <vector>

#include "json/json.h"
#include "json/value.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::entity {

struct InputParam {
  std::string ProjectID;
  std::string RemoteAddr;
  std::string RequestType = "user";  // "user", or "service" for calls of other platform services
  std::string UserID;
  std::string TableId;  // the work-table id, also the name of its row table
  json::Value ID;       // the row id (text from the HTTP and gRPC handlers)
  // The query as the caller sent it (JSON text); the row query reads the
  // caller's own filter from it when it narrows.
  std::string QueryString;
  service::reldb::QueryOption Query;
  json::Map Doc;                // the row document
  std::vector<json::Map> Docs;  // the rows of a bulk save
  std::string NotSkip;          // workbook import: "true" updates rows whose id is taken
  std::string ReplaceAll;       // workbook import: "true" empties the table first
  std::string PropString;       // asset-property workbook update: form field "prop"
  std::string IndexString;      // form field "index"
  std::string Override;         // form field "override"
  std::string Columns;          // form field "columns" (carried only)
  std::string Archive;          // "true": archived rows
  std::string Attachment;       // "true": a delete also removes the row's stored files
  std::string File;             // workbook import: the uploaded file's content
  std::string FileName;         // workbook import: the uploaded file's name as sent

  bool ArchiveRows() const { return Archive == "true"; }
  // The row table a read or delete addresses.
  std::string RowTable() const { return ArchiveRows() ? TableId + "_@archive" : TableId; }
  // Sets the query and its JSON text together, as internal callers hand
  // both.
  void SetQuery(service::reldb::QueryOption q) {
    QueryString = json::Marshal(q).value_or("");
    Query = std::move(q);
  }
};

}  // namespace nb::internal::app::entity
