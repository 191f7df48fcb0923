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
using Table = Pair;

// The process's map of definition entries, keyed "<project>:<id>".
LocalCache& TableCache();

// Definition id into result (a definition view or a json::Value). A stored
// "null" counts as absent; the source is the gateway's Get("table").
// Decoding errors: "解序列化工作表详情错误,%s".
template <class T>
errors::Result<void> Get(const nb::logger::Context& ctx, redisdb::Client& cli, DataAquisitionClient& data,
                         std::string_view project, std::string_view id, T& result) {
  constexpr std::string_view text = "解序列化工作表详情错误,%s";
  return GetPair(TableCache(), LocalKey(project, {id}), ctx, cli, GetKey({project, "table"}), std::string(id),
                 [&] { return data.Get(ctx, "table", project, id, {}); }, true, PairTexts{text, text}, result);
}

// The kind of the project's definition stamp (service/cache/stamp.h).
inline constexpr std::string_view kStampKind = "table";

// Forgets one definition in this process and in Redis, and puts a new
// definition stamp, so that every process reads its definitions again.
errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& redis, std::string_view project,
                                   std::string_view id);

}  // namespace nb::service::cache::table
