#pragma once
// The read cache of roles: an in-process entry per "<project>:<id>" (kept
// 60 s) in front of the Redis hash "<project>:role".

#include <string_view>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/cache/cache.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::service::cache::role {

// The process's map of role entries, keyed "<project>:<id>".
LocalCache& RoleCache();

// Forgets one role in this process and in Redis.
errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& redis, std::string_view project,
                                   std::string_view id);

}  // namespace nb::service::cache::role
