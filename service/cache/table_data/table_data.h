#pragma once
// The read cache of work-table rows: an in-process entry per project, table
// and row (kept 60 s) in front of the Redis hash "<project>:<table>"; and the
// online state of rows, which another service keeps in
// "<project>:<table>:dataOnline".

#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "logger/context.h"
#include "service/cache/cache.h"
#include "service/entitys/table.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::service::cache::table_data {

using TableData = Pair;

// The process's map of row entries.
LocalCache& TableDataCache();
// The in-process key of one row.
std::string Key(std::string_view project, std::string_view tableName, std::string_view id);

// Row idRaw of work table tableName into result (a row view or a json::Value);
// the source is the gateway's GetData. Errors: "解序列化工作表详情错误,%s" (an
// entry decoded for another target), "解序列化工作表记录错误,%s".
template <class T>
errors::Result<void> Get(const nb::logger::Context& ctx, redisdb::Client& cli, DataAquisitionClient& data,
                         std::string_view project, std::string_view tableName, const json::Value& idRaw,
                         T& result) {
  std::string id = IDText(idRaw);
  return GetPair(TableDataCache(), Key(project, tableName, id), ctx, cli, GetKey({project, tableName}), id,
                 [&] { return data.GetData(ctx, project, tableName, id, {}); }, false,
                 PairTexts{"解序列化工作表详情错误,%s", "解序列化工作表记录错误,%s"}, result);
}

// Forgets one row in this process and in Redis ("删除缓存数据错误, %v").
errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                   std::string_view tableName, const json::Value& idRaw);

// The online state of one row; an absent field is a state with the row id
// and zero times. Nothing is kept in process.
errors::Result<entitys::OnlineStatus> GetOnline(const nb::logger::Context& ctx, redisdb::Client& cli,
                                                std::string_view project, std::string_view tableName,
                                                const json::Value& idRaw);
// GetOnline of each item in order; the first failure ends the call.
errors::Result<std::vector<entitys::OnlineStatus>> GetOnlineByList(const nb::logger::Context& ctx,
                                                                    redisdb::Client& cli, std::string_view project,
                                                                    const std::vector<entitys::DataIDTableName>& list);

}  // namespace nb::service::cache::table_data
