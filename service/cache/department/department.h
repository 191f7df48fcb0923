#pragma once
// The read cache of departments: an in-process entry per "<project>:<id>"
// in front of the Redis hash "<project>:dept".

#include <string_view>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/cache/cache.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::service::cache::department {

// The process's map of department entries, keyed "<project>:<id>".
LocalCache& DeptCache();

// Forgets one department in this process and in Redis.
errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& redis, std::string_view project,
                                   std::string_view id);

}  // namespace nb::service::cache::department
