/*
 * Builds the colon-joined keys, writes and removes single fields of Redis hashes, and implements
 * the in-process map whose entries expire by an injected clock. A record can sit in both levels:
 * in the map under project and id, and in the hash of its project and kind with the id as field.
 * Get, Set, Delete and Size take the mutex themselves, while sweep relies on its caller holding
 * it.
 */
#include "service/cache/cache.h"

#include "service/redisdb/redisdb.h"

namespace nb::service::cache {

std::string GetKey(const std::vector<std::string_view>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ':';
    out += keys[i];
  }
  return out;
}

errors::Result<void> Update(const logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                            std::string_view tableName, std::string_view id, std::string_view data) {
  auto r = cli.HMSet(ctx, GetKey({project, tableName}), redisdb::Arg(id), redisdb::Arg(data));
  if (r.Err()) return errors::Err(errors::Errorf("更新缓存数据错误, %v", r.Err()->Error()));
  return {};
}

errors::Result<void> Delete(const logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                            std::string_view tableName, std::string_view id) {
  auto r = cli.HDel(ctx, GetKey({project, tableName}), id);
  if (r.Err()) return errors::Err(errors::Errorf("删除缓存数据错误, %v", r.Err()->Error()));
  return {};
}

errors::Result<void> TriggerDelete(LocalCache& local, const logger::Context& ctx, redisdb::Client& cli,
                                   std::string_view project, std::string_view kind, std::string_view id) {
  local.Delete(GetKey({project, id}));
  // The local entry is already gone at this point, so an error from here concerns only the Redis
  // copy.
  return Delete(ctx, cli, project, kind, id);
}

std::optional<std::any> LocalCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The bound is inclusive: an entry set at 0 s with a 60 s life is already a miss at exactly 60
  // s.
  if (clock_() >= it->second.expires) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.value;
}

void LocalCache::Set(const std::string& key, std::any value, std::chrono::steady_clock::duration life) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  sweep(now);
  entries_[key] = Entry{std::move(value), now + life};
}

void LocalCache::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

std::size_t LocalCache::Size() {
  std::lock_guard lock(mu_);
  // Forced, because expired entries may still sit in the map between two timed sweeps and would be
  // counted.
  sweep(clock_(), true);
  return entries_.size();
}

void LocalCache::sweep(std::chrono::steady_clock::time_point now, bool force) {
  // Unforced sweeps walk the map at most once per kEntryLife, so a run of Set calls does not pay
  // for a full scan each time.
  if (!force && now < next_sweep_) return;
  for (auto it = entries_.begin(); it != entries_.end();)
    it = now >= it->second.expires ? entries_.erase(it) : std::next(it);
  next_sweep_ = now + kEntryLife;
}

}  // namespace nb::service::cache
