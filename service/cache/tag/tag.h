#pragma once
// The data points of rows: the row's own data-point settings laid over its
// work table's, kept in process for 60 s from their build. Invalidating the
// row or the definition drops them.

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/value.h"
#include "logger/context.h"
#include "service/cache/cache.h"
#include "service/entitys/table.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::service::cache::tag {

using Tag = std::shared_ptr<const entitys::Tag>;

LocalCache& TagCache();

// The data point tagID of row dataID of work table tableName.
errors::Result<Tag> FindLocalCache(const nb::logger::Context& ctx, redisdb::Client& cli, DataAquisitionClient& data,
                                   std::string_view project, std::string_view tableName, const json::Value& dataID,
                                   std::string_view tagID);

// The row's data point laid over the table's (the fields the row may set).
entitys::Tag Overlay(const entitys::Tag& table, const entitys::Tag& row);

// Drop the data points of one row, or of every row of a table, in this process.
void ForgetRow(std::string_view project, std::string_view tableName, std::string_view id);
void ForgetTable(std::string_view project, std::string_view tableName);

}  // namespace nb::service::cache::tag
