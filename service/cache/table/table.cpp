#include "service/cache/table/table.h"

namespace nb::service::cache::table {

namespace {
constexpr std::string_view kHash = "table";
}

LocalCache& TableCache() {
  static LocalCache cache;
  return cache;
}

errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& redis, std::string_view project,
                                   std::string_view id) {
  return cache::TriggerDelete(TableCache(), ctx, redis, project, kHash, id);
}

}  // namespace nb::service::cache::table
