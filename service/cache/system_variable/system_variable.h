#pragma once
// The read cache of system variables: an in-process entry per
// "<project>:<id>" in front of the Redis hash "<project>:system_variable";
// the hash "<project>:system_variable:uid" (kept by other services) loses a
// variable's uid when the variable is forgotten.

#include <memory>
#include <string_view>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/cache/cache.h"
#include "service/entitys/system_variable.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::service::cache::system_variable {

LocalCache& SystemVariableCache();

// One variable by id; the source is the gateway's Get("systemVariable").
errors::Result<std::shared_ptr<const entitys::SystemVariableSchema>> Get(const nb::logger::Context& ctx,
                                                                         redisdb::Client& cli,
                                                                         DataAquisitionClient& data,
                                                                         std::string_view project,
                                                                         std::string_view id);

// Forgets one variable here and, reading the stored variable for its uid, in
// both hashes in one transaction. A variable not in Redis: "查询数据错误, %v",
// nothing removed there.
errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                   std::string_view id);

}  // namespace nb::service::cache::system_variable
