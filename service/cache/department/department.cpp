/*
 * Ties the shared invalidation to the department map and its hash suffix.
 */
#include "service/cache/department/department.h"

namespace nb::service::cache::department {

namespace {
constexpr std::string_view kHash = "dept";
}

LocalCache& DeptCache() {
  // Built on the first call; C++ guarantees one initialization even when threads race here.
  static LocalCache cache;
  return cache;
}

errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& redis, std::string_view project,
                                   std::string_view id) {
  return cache::TriggerDelete(DeptCache(), ctx, redis, project, kHash, id);
}

}  // namespace nb::service::cache::department
