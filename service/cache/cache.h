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
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "logger/context.h"
#include "service/cache/gateway.h"
#include "service/reldb/query_option.h"

namespace nb::service::redisdb {
class Client;
class Tx;
}

namespace nb::service::cache {

// Every in-process entry is served for at most this long after it was written.
inline constexpr std::chrono::seconds kEntryLife{60};

// The parts joined with ":" (no part is escaped).
std::string GetKey(const std::vector<std::string_view>& keys);

// The in-process key of a record: "<project>:<last>" when there is one part
// after the project (a project id holds no ":"), otherwise every middle part
// is prefixed by its length, so table "a:b" row "c" and table "a" row "b:c"
// never meet.
std::string LocalKey(std::string_view project, const std::vector<std::string_view>& parts);

// A record id as the field text of its hash: texts as they are, integers in
// decimal, floats in their shortest form without exponent, booleans as
// "true"/"false", anything else empty.
std::string IDText(const json::Value& id);

// A projection naming every member of record R with the value 1.
template <class R>
json::Map Projection() {
  json::Map out;
  for (const auto& f : R::Def().fields())
    if (!f.col.json_key.empty()) out[f.col.json_key] = json::Value(std::int64_t{1});
  return out;
}

// Query of the gateway decoded into out ("查询接口错误,%s" for either step).
template <class T>
errors::Result<void> QueryInto(const logger::Context& ctx, DataAquisitionClient& data, std::string_view table,
                               std::string_view project, const reldb::QueryOption& option, T& out) {
  auto q = json::ToValue(option);
  if (!q) return errors::Err(errors::Errorf("查询接口错误,%s", q.error().Error()));
  auto got = data.Query(ctx, table, project, *q, &out);
  if (!got) return errors::Err(errors::Errorf("查询接口错误,%s", got.error().Error()));
  return {};
}

// Field id of hash "<project>:<tableName>" set to data ("更新缓存数据错误, %v").
errors::Result<void> Update(const logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                            std::string_view tableName, std::string_view id, std::string_view data);
// Field id of hash "<project>:<tableName>" removed; an absent field is no
// error ("删除缓存数据错误, %v"). The hash is always modified (the field is
// set, then removed, in one transaction), so a fill watching it aborts.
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
//
// A fill that reads its record elsewhere first takes a ticket (BeginFill) and
// stores through it: a Delete of the key while the ticket is open makes the
// store a no-op, so a state read before an invalidation never outlives it.
class LocalCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LocalCache(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}
  // Tests move the clock of the process-wide maps.
  void SetClock(Clock clock);

  std::optional<std::any> Get(const std::string& key);
  void Set(const std::string& key, std::any value, std::chrono::steady_clock::duration life = kEntryLife);
  void Delete(const std::string& key);
  // Delete of every key that starts with prefix.
  void DeletePrefix(const std::string& prefix);
  // Keeps the entry but makes the fills of key open now store nothing (a
  // rewrite elsewhere made what they read old).
  void SpoilFills(const std::string& key);
  // The number of live entries.
  std::size_t Size();

  class Fill {
   public:
    Fill(Fill&& o) noexcept : cache_(std::exchange(o.cache_, nullptr)), key_(std::move(o.key_)), gen_(o.gen_) {}
    Fill(const Fill&) = delete;
    Fill& operator=(const Fill&) = delete;
    Fill& operator=(Fill&&) = delete;
    ~Fill();
    // Stores value unless the key was deleted since the ticket was taken;
    // true when stored. The ticket is spent either way.
    bool Store(std::any value, std::chrono::steady_clock::duration life = kEntryLife);

   private:
    friend class LocalCache;
    Fill(LocalCache* c, std::string key, std::uint64_t gen) : cache_(c), key_(std::move(key)), gen_(gen) {}
    LocalCache* cache_;
    std::string key_;
    std::uint64_t gen_;
  };
  Fill BeginFill(const std::string& key);

 private:
  struct Entry {
    std::any value;
    std::chrono::steady_clock::time_point expires;
  };
  // Generations live only while a fill of the key is open.
  struct Gen {
    std::uint64_t gen = 0;
    std::size_t open = 0;
  };
  void sweep(std::chrono::steady_clock::time_point now, bool force = false);
  void endFill(const std::string& key);

  Clock clock_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::map<std::string, Gen, std::less<>> gens_;
  std::chrono::steady_clock::time_point next_sweep_{};
};

// A record's JSON as the Redis level or the source gave it.
struct Fetched {
  std::string bytes;
  bool fromRedis = false;
  // False when an invalidation met the write-back: the caller keeps nothing.
  bool keep = true;
};

// Writes a fetched record back on the connection that watches its hash:
// true when written, false when the watch aborted the write (or a guard
// skipped it and nothing is to be kept). Its error is wrapped in
// "更新内存数据库错误,%s".
using WriteBack = std::function<errors::Result<bool>(redisdb::Tx& tx, const std::string& bytes)>;
// The plain write-back: the bytes into field of hash ("更新缓存数据错误, %v").
WriteBack PlainWriteBack(const std::string& hash, const std::string& field);

// The Redis and source levels of a read: HGET field of hash; on a missing
// field (or, with nullIsAbsent, the text "null") the source, whose answer is
// written back under WATCH of the hash so that an invalidation in between
// aborts the write. Errors: "查询内存数据库错误,%s" (no source call),
// "查询接口错误,%s", "更新内存数据库错误,%s".
errors::Result<Fetched> ReadThrough(const logger::Context& ctx, redisdb::Client& cli, const std::string& hash,
                                    const std::string& field,
                                    const std::function<errors::Result<std::string>()>& source,
                                    bool nullIsAbsent = false, WriteBack writeBack = nullptr);

// The common read of one record kept as a shared decoded record: in process,
// then ReadThrough of "<project>:<kind>" with the gateway's Get(table); a
// stored text that does not decode: "解析内存数据库数据错误,%s".
template <class T>
errors::Result<std::shared_ptr<const T>> GetRecord(LocalCache& local, const logger::Context& ctx,
                                                   redisdb::Client& cli, DataAquisitionClient& data,
                                                   std::string_view project, std::string_view kind,
                                                   std::string_view table, std::string_view id) {
  std::string key = LocalKey(project, {id});
  if (auto hit = local.Get(key))
    if (auto* p = std::any_cast<std::shared_ptr<const T>>(&*hit)) return *p;
  auto fill = local.BeginFill(key);
  auto got = ReadThrough(ctx, cli, GetKey({project, kind}), std::string(id),
                         [&] { return data.Get(ctx, table, project, id, {}); });
  NB_TRY(got);
  auto rec = std::make_shared<T>();
  if (auto d = json::Unmarshal(got->bytes, *rec); !d)
    return errors::Err(errors::Errorf("解析内存数据库数据错误,%s", d.error().Error()));
  std::shared_ptr<const T> out = std::move(rec);
  if (got->keep) fill.Store(out);
  return out;
}

// An entry of rows and definitions: the record as decoded for the reader that
// filled it (a std::shared_ptr<const T>), and the JSON it was decoded from.
struct Pair {
  std::any Data;
  std::string Bs;
};

// Texts of a pair kind's decoding errors: of an in-process entry decoded for
// another target, and of what Redis or the source gave.
struct PairTexts {
  std::string_view entry;
  std::string_view fetched;
};

// The read of a pair kind into the caller's target: an entry filled for the
// same type is copied, one filled for another type is decoded from its JSON.
template <class T>
errors::Result<void> GetPair(LocalCache& local, const std::string& key, const logger::Context& ctx,
                             redisdb::Client& cli, const std::string& hash, const std::string& field,
                             const std::function<errors::Result<std::string>()>& source, bool nullIsAbsent,
                             PairTexts texts, T& result) {
  if (auto hit = local.Get(key)) {
    if (auto* e = std::any_cast<std::shared_ptr<const Pair>>(&*hit)) {
      if (auto* d = std::any_cast<std::shared_ptr<const T>>(&(*e)->Data)) {
        result = **d;
        return {};
      }
      if (auto r = json::Unmarshal((*e)->Bs, result); !r)
        return errors::Err(errors::Errorf(texts.entry, r.error().Error()));
      return {};
    }
  }
  auto fill = local.BeginFill(key);
  auto got = ReadThrough(ctx, cli, hash, field, source, nullIsAbsent);
  NB_TRY(got);
  if (auto r = json::Unmarshal(got->bytes, result); !r)
    return errors::Err(errors::Errorf(texts.fetched, r.error().Error()));
  if (got->keep) {
    auto pair = std::make_shared<Pair>();
    pair->Data = std::shared_ptr<const T>(std::make_shared<T>(result));
    pair->Bs = std::move(got->bytes);
    fill.Store(std::shared_ptr<const Pair>(std::move(pair)));
  }
  return {};
}

// Each record of ids in order by get; the first failure ends the call.
template <class T, class G>
errors::Result<std::vector<std::shared_ptr<const T>>> GetList(const std::vector<std::string>& ids, G&& get) {
  std::vector<std::shared_ptr<const T>> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto r = get(id);
    NB_TRY(r);
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace nb::service::cache
