/*
 * Holds the process-wide map of roles and forgets one role by passing that map and the Redis hash
 * name to the shared cache::TriggerDelete.
 */
#include "service/cache/role/role.h"

namespace nb::service::cache::role {

namespace {
constexpr std::string_view kHash = "role";
}

LocalCache& RoleCache() {
  static LocalCache cache;
  return cache;
}

errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& redis, std::string_view project,
                                   std::string_view id) {
  return cache::TriggerDelete(RoleCache(), ctx, redis, project, kHash, id);
}

}  // namespace nb::service::cache::role
