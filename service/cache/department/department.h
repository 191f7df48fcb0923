#pragma once
// The read cache of departments: an in-process entry per "<project>:<id>"
// in front of the Redis hash "<project>:dept".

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

namespace nb::service::cache::department {

// The process's map of department entries, keyed "<project>:<id>".
LocalCache& DeptCache();

// One department by id: in process, then "<project>:dept", then the gateway's
// Get("dept"). The record is shared by every reader.
errors::Result<std::shared_ptr<const entitys::DeptSchema>> Get(const nb::logger::Context& ctx, redisdb::Client& cli,
                                                          DataAquisitionClient& data, std::string_view project,
                                                          std::string_view id);
// Get of each id in order (duplicates kept); the first failure ends the call.
errors::Result<std::vector<std::shared_ptr<const entitys::DeptSchema>>> GetByList(const nb::logger::Context& ctx,
                                                                             redisdb::Client& cli,
                                                                             DataAquisitionClient& data,
                                                                             std::string_view project,
                                                                             const std::vector<std::string>& ids);

// Forgets one department in this process and in Redis.
errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& redis, std::string_view project,
                                   std::string_view id);

}  // namespace nb::service::cache::department
