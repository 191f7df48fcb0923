#pragma once
// The read cache of work-table definitions: an in-process entry per
// "<project>:<id>" (kept 60 s) in front of the Redis hash "<project>:table".

#include <any>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/cache/cache.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::service::cache::table {

// One in-process entry: the definition as decoded for the reader that filled
// it, and the JSON bytes it was decoded from.
struct Table {
  std::any Data;
  std::string Bs;
};

// The process's map of definition entries, keyed "<project>:<id>".
LocalCache& TableCache();

// Forgets one definition in this process and in Redis.
errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& redis, std::string_view project,
                                   std::string_view id);

}  // namespace nb::service::cache::table
