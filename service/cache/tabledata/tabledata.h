#pragma once
// The read cache of work-table rows: an in-process entry per
// "<project>:<table>:<row>" (kept 60 s) in front of the Redis hash
// "<project>:<table>", one field per row id.

#include <string_view>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/cache/cache.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::service::cache::tabledata {

// The process's map of row entries, keyed "<project>:<table>:<row>".
LocalCache& TableDataCache();

// Forgets one row in this process and in Redis.
errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& redis, std::string_view project,
                                   std::string_view table, std::string_view row);

}  // namespace nb::service::cache::tabledata
