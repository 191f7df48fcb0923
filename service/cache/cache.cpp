#include "service/cache/cache.h"

#include "service/redisdb/redisdb.h"
#include "service/util/formatx/formatx.h"

namespace nb::service::cache {

std::string GetKey(const std::vector<std::string_view>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ':';
    out += keys[i];
  }
  return out;
}

std::string LocalKey(std::string_view project, const std::vector<std::string_view>& parts) {
  std::string out(project);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += ':';
    if (i + 1 < parts.size()) {
      out += std::to_string(parts[i].size());
      out += ':';
    }
    out += parts[i];
  }
  return out;
}

std::string IDText(const json::Value& id) { return util::formatx::InterfaceTypeToString(id); }

errors::Result<void> Update(const logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                            std::string_view tableName, std::string_view id, std::string_view data) {
  auto r = cli.HMSet(ctx, GetKey({project, tableName}), redisdb::Arg(id), redisdb::Arg(data));
  if (r.Err()) return errors::Err(errors::Errorf("更新缓存数据错误, %v", r.Err()->Error()));
  return {};
}

errors::Result<void> Delete(const logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                            std::string_view tableName, std::string_view id) {
  std::string key = GetKey({project, tableName});
  auto tx = cli.TxPipeline();
  tx->HSet(ctx, key, redisdb::Arg(id), redisdb::Arg(""));
  tx->HDel(ctx, key, id);
  if (auto r = tx->Exec(ctx); !r) return errors::Err(errors::Errorf("删除缓存数据错误, %v", r.error().Error()));
  return {};
}

errors::Result<void> TriggerDelete(LocalCache& local, const logger::Context& ctx, redisdb::Client& cli,
                                   std::string_view project, std::string_view kind, std::string_view id) {
  local.Delete(GetKey({project, id}));
  return Delete(ctx, cli, project, kind, id);
}

std::optional<std::any> LocalCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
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
  if (auto g = gens_.find(key); g != gens_.end()) ++g->second.gen;
}


void LocalCache::DeletePrefix(const std::string& prefix) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix);)
    it = entries_.erase(it);
  for (auto it = gens_.lower_bound(prefix); it != gens_.end() && it->first.starts_with(prefix); ++it)
    ++it->second.gen;
}

void LocalCache::SpoilFills(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto g = gens_.find(key); g != gens_.end()) ++g->second.gen;
}

void LocalCache::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
  next_sweep_ = {};
}

LocalCache::Fill LocalCache::BeginFill(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& g = gens_[key];
  ++g.open;
  return Fill(this, key, g.gen);
}

void LocalCache::endFill(const std::string& key) {
  auto g = gens_.find(key);
  if (g != gens_.end() && --g->second.open == 0) gens_.erase(g);
}

LocalCache::Fill::~Fill() {
  if (!cache_) return;
  std::lock_guard lock(cache_->mu_);
  cache_->endFill(key_);
}

bool LocalCache::Fill::Store(std::any value, std::chrono::steady_clock::duration life) {
  if (!cache_) return false;
  LocalCache* c = std::exchange(cache_, nullptr);
  std::lock_guard lock(c->mu_);
  auto g = c->gens_.find(key_);
  bool current = g != c->gens_.end() && g->second.gen == gen_;
  c->endFill(key_);
  if (!current) return false;
  auto now = c->clock_();
  c->sweep(now);
  c->entries_[key_] = Entry{std::move(value), now + life};
  return true;
}

WriteBack PlainWriteBack(const std::string& hash, const std::string& field) {
  return [hash, field](redisdb::Tx& tx, const std::string& bytes) -> errors::Result<bool> {
    const logger::Context ctx;
    auto written = tx.TxPipelined(ctx, [&](redisdb::Pipeliner& p) {
      p.HMSet(ctx, hash, redisdb::Arg(field), redisdb::Arg(bytes));
    });
    if (written) return true;
    if (redisdb::IsTxFailed(written.error())) return false;
    return errors::Err(errors::Errorf("更新缓存数据错误, %v", written.error().Error()));
  };
}

errors::Result<Fetched> ReadThrough(const logger::Context& ctx, redisdb::Client& cli, const std::string& hash,
                                    const std::string& field,
                                    const std::function<errors::Result<std::string>()>& source,
                                    bool nullIsAbsent, WriteBack writeBack) {
  if (!writeBack) writeBack = PlainWriteBack(hash, field);
  auto redisFailed = [](const errors::ResponseError& e) {
    return errors::Err(errors::Errorf("查询内存数据库错误,%s", e.Error()));
  };
  auto present = [&](const redisdb::StringCmd& g) { return !g.Err() && !(nullIsAbsent && g.Val() == "null"); };
  // A hit costs one HGET; only a miss watches the hash for its write-back.
  auto g = cli.HGet(ctx, hash, field);
  if (present(g)) return Fetched{g.Val(), true, true};
  if (g.Err() && !redisdb::IsNil(g.Err())) return redisFailed(*g.Err());

  Fetched out;
  bool inner = false;  // the error was made inside the watch
  auto w = cli.Watch(ctx, [&](redisdb::Tx& tx) -> errors::Result<void> {
    inner = true;
    auto again = tx.HGet(ctx, hash, field);  // filled meanwhile by another reader
    if (present(again)) {
      out = Fetched{again.Val(), true, true};
      return {};
    }
    if (again.Err() && !redisdb::IsNil(again.Err())) return redisFailed(*again.Err());
    auto src = source();
    if (!src) return errors::Err(errors::Errorf("查询接口错误,%s", src.error().Error()));
    out.bytes = std::move(*src);
    auto written = writeBack(tx, out.bytes);
    if (!written) return errors::Err(errors::Errorf("更新内存数据库错误,%s", written.error().Error()));
    out.keep = *written;
    return {};
  }, {hash});
  if (!w) return inner ? errors::Err(w.error()) : redisFailed(w.error());
  return out;
}

std::size_t LocalCache::Size() {
  std::lock_guard lock(mu_);
  sweep(clock_(), true);
  return entries_.size();
}

void LocalCache::sweep(std::chrono::steady_clock::time_point now, bool force) {
  if (!force && now < next_sweep_) return;
  for (auto it = entries_.begin(); it != entries_.end();)
    it = now >= it->second.expires ? entries_.erase(it) : std::next(it);
  next_sweep_ = now + kEntryLife;
}

}  // namespace nb::service::cache
