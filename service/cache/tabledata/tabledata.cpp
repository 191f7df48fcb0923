/*
 * Keeps one process-wide map of row entries and forgets a row there before its Redis field, so the
 * local copy goes even if Redis fails.
 */
#include "service/cache/tabledata/tabledata.h"

namespace nb::service::cache::tabledata {

LocalCache& TableDataCache() {
  static LocalCache cache;
  return cache;
}

errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& redis, std::string_view project,
                                   std::string_view table, std::string_view row) {
  TableDataCache().Delete(GetKey({project, table, row}));
  return Delete(ctx, redis, project, table, row);
}

}  // namespace nb::service::cache::tabledata
