#pragma once
// The columns of a work table as the record flows read them: time columns
// (their format), relation columns (the member holding a related object's
// display value) and select columns (their option titles), by column key.

#include <map>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/table.h"

namespace nb::service::redisdb {
class Client;
}
namespace nb::service::cache {
class DataAquisitionClient;
}

namespace nb::service::flow {

using ColumnMap = std::map<std::string, entitys::ExcelColNameTypeExt>;

// The column map of the work table, its definition read through the table
// cache; a failed read fails with the cache's text.
errors::Result<ColumnMap> getTableSchemaColsNameMap(const logger::Context& ctx, redisdb::Client& redis,
                                                    cache::DataAquisitionClient& data, std::string_view project,
                                                    std::string_view tableId);

// The same from the definition's "schema" member.
ColumnMap ColumnsOfSchema(const json::Value& schema);

}  // namespace nb::service::flow
