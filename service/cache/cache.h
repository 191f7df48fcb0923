#pragma once
// What the read caches share: key texts, the Redis hash writes and the
// in-process expiring map (one per kind).

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::service::cache {

// Every in-process entry is served for at most this long after it was written.
inline constexpr std::chrono::seconds kEntryLife{60};

// The parts joined with ":" (no part is escaped).
std::string GetKey(const std::vector<std::string_view>& keys);

// Field id of hash "<project>:<tableName>" set to data ("更新缓存数据错误, %v").
errors::Result<void> Update(const logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                            std::string_view tableName, std::string_view id, std::string_view data);
// Field id of hash "<project>:<tableName>" removed; an absent field is no
// error ("删除缓存数据错误, %v").
errors::Result<void> Delete(const logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                            std::string_view tableName, std::string_view id);

class LocalCache;

// Forgets one record of a kind: the in-process entry "<project>:<id>" of
// local, then field id of hash "<project>:<kind>" (Delete's error).
errors::Result<void> TriggerDelete(LocalCache& local, const logger::Context& ctx, redisdb::Client& cli,
                                   std::string_view project, std::string_view kind, std::string_view id);

// A map of entries that expire; an expired entry is never returned. Safe for
// concurrent use. Expired entries are dropped when met and by Set, so the map
// stays bounded by what was written within one entry life.
class LocalCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LocalCache(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  std::optional<std::any> Get(const std::string& key);
  void Set(const std::string& key, std::any value, std::chrono::steady_clock::duration life = kEntryLife);
  void Delete(const std::string& key);
  // The number of live entries.
  std::size_t Size();

 private:
  struct Entry {
    std::any value;
    std::chrono::steady_clock::time_point expires;
  };
  void sweep(std::chrono::steady_clock::time_point now, bool force = false);

  Clock clock_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::chrono::steady_clock::time_point next_sweep_{};
};

}  // namespace nb::service::cache
