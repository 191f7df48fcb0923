#pragma once
// The read cache of work-table definitions: an in-process entry per
// "<project>:<id>" (kept 60 s) in front of the Redis hash "<project>:table".

#include <string_view>

#include "errors/errors.h"
#include "logger/context.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::service::cache::table {

// Forgets one definition in this process and in Redis.
errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& redis, std::string_view project,
                                   std::string_view id);

}  // namespace nb::service::cache::table
