#pragma once
// The read cache of roles: an in-process entry per "<project>:<id>" (kept
// 60 s) in front of the Redis hash "<project>:role".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/cache/cache.h"
#include "service/entitys/user.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::service::cache::role {

// The process's map of role entries, keyed "<project>:<id>".
LocalCache& RoleCache();

// One role by id: in process, then "<project>:role", then the gateway's
// Get("role"). The record is shared by every reader.
errors::Result<std::shared_ptr<const entitys::RoleSchema>> Get(const nb::logger::Context& ctx, redisdb::Client& cli,
                                                          DataAquisitionClient& data, std::string_view project,
                                                          std::string_view id);
// Get of each id in order (duplicates kept); the first failure ends the call.
errors::Result<std::vector<std::shared_ptr<const entitys::RoleSchema>>> GetByList(const nb::logger::Context& ctx,
                                                                             redisdb::Client& cli,
                                                                             DataAquisitionClient& data,
                                                                             std::string_view project,
                                                                             const std::vector<std::string>& ids);

// Forgets one role in this process and in Redis.
errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& redis, std::string_view project,
                                   std::string_view id);

}  // namespace nb::service::cache::role
