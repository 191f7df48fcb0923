/*
 * Forgets a work-table definition together with the data points built from it, then renews the
 * project's stamp so that copies held elsewhere go stale.
 */
#include "service/cache/table/table.h"

#include "service/cache/stamp.h"
#include "service/cache/tag/tag.h"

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
  tag::ForgetTable(project, id);
  auto dropped = cache::TriggerDelete(TableCache(), ctx, redis, project, kHash, id);
  // Runs even after a failed delete, whose error then takes precedence over this one.
  auto stamped = NewStamp(ctx, redis, project, kStampKind);
  if (!dropped) return dropped;
  return stamped;
}

}  // namespace nb::service::cache::table
