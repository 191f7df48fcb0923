#pragma once
// The request record that handlers and other logic pass to the row logic.

#include <string>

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
  std::string QueryString;
  service::reldb::QueryOption Query;
  json::Map Doc;        // the row document
  std::string Archive;  // "true": archived rows
};

}  // namespace nb::internal::app::entity
