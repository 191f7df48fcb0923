#pragma once
// The Redis client of the service: strings with expiry, hashes and pipelines,
// on a single server (RedisClient) or a cluster (RedisClusterClient). Every
// command returns a result holding the reply value and the error; a missing
// key or field is the distinct error Nil ("redis: nil").

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/config/config.h"

namespace nb::service::redisdb {

// The reply of a missing key or field ("redis: nil"). Callers tell it apart
// from a failure with IsNil.
extern const errors::ResponseError Nil;
bool IsNil(const errors::ResponseError& err);
bool IsNil(const errors::OptErr& err);

// The answer of a transaction whose watched key changed before EXEC
// ("redis: transaction failed"); nothing of it ran.
extern const errors::ResponseError TxFailedErr;
bool IsTxFailed(const errors::OptErr& err);

// One reply of the server.
struct Reply {
  enum class Type { Nil, Status, Error, Integer, String, Array };
  Type type = Type::Nil;
  std::string str;  // Status, Error, String
  std::int64_t integer = 0;
  std::vector<Reply> elements;
};

// A command argument as the server receives it: texts as they are, numbers in
// decimal, booleans as "1" or "0".
struct Arg {
  std::string text;
  Arg(std::string s) : text(std::move(s)) {}
  Arg(std::string_view s) : text(s) {}
  Arg(const char* s) : text(s) {}
  Arg(bool b) : text(b ? "1" : "0") {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Arg(I i) : text(std::to_string(i)) {}
  Arg(double f);
  Arg(float f) : Arg(static_cast<double>(f)) {}
};

// A command on its way to the server; filled with the reply when it comes back.
class CmdBase {
 public:
  CmdBase(std::vector<std::string> args, bool has_key) : args_(std::move(args)), has_key_(has_key) {}
  virtual ~CmdBase() = default;
  const std::vector<std::string>& Args() const { return args_; }
  // The key a cluster routes the command by; nullptr for keyless commands.
  const std::string* Key() const { return has_key_ && args_.size() > 1 ? &args_[1] : nullptr; }
  const errors::OptErr& Err() const { return err_; }
  void SetErr(errors::ResponseError e) { err_ = std::move(e); }
  // An error reply becomes the command's error; any other is decoded
  // (its texts taken).
  virtual void SetReply(Reply r) = 0;

 protected:
  std::vector<std::string> args_;
  bool has_key_;
  errors::OptErr err_;
};

template <class T>
class TypedCmd final : public CmdBase {
 public:
  using Decoder = errors::Result<T> (*)(Reply&);
  TypedCmd(std::vector<std::string> args, bool has_key, Decoder d)
      : CmdBase(std::move(args), has_key), decode_(d) {}
  void SetReply(Reply r) override {
    if (r.type == Reply::Type::Error) {
      err_ = errors::Plain(std::move(r.str));
      return;
    }
    auto v = decode_(r);
    if (v) {
      val_ = std::move(*v);
      err_.reset();
    } else {
      err_ = std::move(v.error());
    }
  }
  const T& Val() const { return val_; }
  T Take() { return std::move(val_); }

 private:
  Decoder decode_;
  T val_{};
};

// The result of one command: value and error, empty until the command ran
// (a queued pipeline command runs when the pipeline is executed).
template <class T>
class Cmd {
 public:
  explicit Cmd(std::shared_ptr<TypedCmd<T>> c) : c_(std::move(c)) {}
  const T& Val() const { return c_->Val(); }
  // The value moved out (Val is empty after), for the one reader of a result.
  T Take() const { return c_->Take(); }
  const errors::OptErr& Err() const { return c_->Err(); }
  errors::Result<T> Result() const {
    if (c_->Err()) return errors::Err(*c_->Err());
    return c_->Val();
  }

 private:
  std::shared_ptr<TypedCmd<T>> c_;
};

using IntCmd = Cmd<std::int64_t>;
using StringCmd = Cmd<std::string>;
using StatusCmd = Cmd<std::string>;
using BoolCmd = Cmd<bool>;
using StringStringMapCmd = Cmd<std::map<std::string, std::string>>;
// Values of HMGET: absent for a missing field.
using SliceCmd = Cmd<std::vector<std::optional<std::string>>>;

using Duration = std::chrono::nanoseconds;

namespace internal {
inline void AppendArgs(std::vector<std::string>& out, const Arg& a) { out.push_back(a.text); }
template <class K, class V, class C, class A>
void AppendArgs(std::vector<std::string>& out, const std::map<K, V, C, A>& m) {
  for (const auto& [k, v] : m) {
    out.push_back(Arg(k).text);
    out.push_back(Arg(v).text);
  }
}
template <class V, class A>
void AppendArgs(std::vector<std::string>& out, const std::vector<V, A>& l) {
  for (const auto& v : l) AppendArgs(out, v);
}
}  // namespace internal

// The commands the service uses, shared by clients and pipelines.
class Cmdable {
 public:
  using Ctx = logger::Context;
  virtual ~Cmdable() = default;

  IntCmd Del(const Ctx& ctx, const std::vector<std::string>& keys);
  template <class... K>
    requires(std::convertible_to<const K&, std::string_view> && ...)
  IntCmd Del(const Ctx& ctx, std::string_view key, const K&... more) {
    return Del(ctx, std::vector<std::string>{std::string(key), std::string(std::string_view(more))...});
  }
  IntCmd Exists(const Ctx& ctx, const std::vector<std::string>& keys);
  template <class... K>
    requires(std::convertible_to<const K&, std::string_view> && ...)
  IntCmd Exists(const Ctx& ctx, std::string_view key, const K&... more) {
    return Exists(ctx, std::vector<std::string>{std::string(key), std::string(std::string_view(more))...});
  }
  StringCmd Get(const Ctx& ctx, std::string_view key);
  // Reads the key and removes it in one step (Nil when absent).
  StringCmd GetDel(const Ctx& ctx, std::string_view key);
  IntCmd HDel(const Ctx& ctx, std::string_view key, const std::vector<std::string>& fields);
  template <class... F>
    requires(std::convertible_to<const F&, std::string_view> && ...)
  IntCmd HDel(const Ctx& ctx, std::string_view key, std::string_view field, const F&... more) {
    return HDel(ctx, key, std::vector<std::string>{std::string(field), std::string(std::string_view(more))...});
  }
  StringCmd HGet(const Ctx& ctx, std::string_view key, std::string_view field);
  StringStringMapCmd HGetAll(const Ctx& ctx, std::string_view key);
  // The length of a field's value; 0 for an absent field or key.
  IntCmd HStrLen(const Ctx& ctx, std::string_view key, std::string_view field);
  SliceCmd HMGet(const Ctx& ctx, std::string_view key, const std::vector<std::string>& fields);
  template <class... F>
    requires(std::convertible_to<const F&, std::string_view> && ...)
  SliceCmd HMGet(const Ctx& ctx, std::string_view key, std::string_view field, const F&... more) {
    return HMGet(ctx, key, std::vector<std::string>{std::string(field), std::string(std::string_view(more))...});
  }
  // Values: alternating fields and values, or maps of field to value (or both).
  template <class... V>
  BoolCmd HMSet(const Ctx& ctx, std::string_view key, const V&... values) {
    std::vector<std::string> args{"hmset", std::string(key)};
    (internal::AppendArgs(args, values), ...);
    return hmset(ctx, std::move(args));
  }
  template <class... V>
  IntCmd HSet(const Ctx& ctx, std::string_view key, const V&... values) {
    std::vector<std::string> args{"hset", std::string(key)};
    (internal::AppendArgs(args, values), ...);
    return hset(ctx, std::move(args));
  }
  BoolCmd HSetNX(const Ctx& ctx, std::string_view key, std::string_view field, const Arg& value);
  // Expiry zero: no expiry; below one second or not whole seconds: PX, else EX.
  StatusCmd Set(const Ctx& ctx, std::string_view key, const Arg& value, Duration expiry);
  // True when the key was set.
  BoolCmd SetNX(const Ctx& ctx, std::string_view key, const Arg& value, Duration expiry);
  StatusCmd Ping(const Ctx& ctx);

 protected:
  // Runs the command now (clients) or queues it (pipelines).
  virtual void Process(const Ctx& ctx, const std::shared_ptr<CmdBase>& cmd) = 0;

 private:
  BoolCmd hmset(const Ctx& ctx, std::vector<std::string> args);
  IntCmd hset(const Ctx& ctx, std::vector<std::string> args);
};

// A batch of commands sent in one exchange. Belongs to the thread that builds it.
class Pipeliner : public Cmdable {
 public:
  // Sends the queued commands (wrapped in MULTI/EXEC for a transactional
  // pipeline), fills every queued result and empties the queue. Returns the
  // first command error, the nil reply included, as the results carry it.
  virtual errors::Result<void> Exec(const Ctx& ctx) = 0;
  virtual std::size_t Len() const = 0;
};

// One connection that watches keys: its commands run at once on it, and
// TxPipelined sends the queued ones in MULTI/EXEC there, which fails with
// TxFailedErr (running none of them) when a watched key changed since WATCH.
// Belongs to the Watch callback that receives it.
class Tx : public Cmdable {
 public:
  virtual errors::Result<void> TxPipelined(const Ctx& ctx, const std::function<void(Pipeliner&)>& fill) = 0;
};

// The Redis client shared by the whole service; safe for concurrent use.
class Client : public Cmdable {
 public:
  virtual std::unique_ptr<Pipeliner> Pipeline() = 0;
  virtual std::unique_ptr<Pipeliner> TxPipeline() = 0;
  // WATCHes keys on one connection, runs fn with it and UNWATCHes. On a
  // cluster the keys must share one slot. fn's result is the answer.
  virtual errors::Result<void> Watch(const Ctx& ctx, const std::function<errors::Result<void>(Tx&)>& fn,
                                     const std::vector<std::string>& keys) = 0;
  // Closes every pooled connection; later commands fail.
  virtual errors::Result<void> Close() = 0;
};

// Connection settings of both clients.
struct Options {
  std::vector<std::string> Addrs;  // host:port
  std::string Password;
  std::int64_t PoolSize = 0;  // per node; 0: ten per core
  Duration DialTimeout = std::chrono::seconds(10);
  Duration ReadTimeout = std::chrono::seconds(10);  // also the write timeout
};

class Pool;
class ClusterCore;

// A single server (the first of Addrs).
class RedisClient final : public Client {
 public:
  explicit RedisClient(const Options& opt);
  ~RedisClient() override;
  std::unique_ptr<Pipeliner> Pipeline() override;
  std::unique_ptr<Pipeliner> TxPipeline() override;
  errors::Result<void> Watch(const Ctx& ctx, const std::function<errors::Result<void>(Tx&)>& fn,
                             const std::vector<std::string>& keys) override;
  errors::Result<void> Close() override;

 protected:
  void Process(const Ctx& ctx, const std::shared_ptr<CmdBase>& cmd) override;

 private:
  std::shared_ptr<Pool> pool_;
};

// A cluster reached through its seed nodes (all of Addrs). Commands go to the
// master of their key's slot; MOVED and ASK redirections are followed and a
// MOVED reloads the slot map (CLUSTER SLOTS).
class RedisClusterClient final : public Client {
 public:
  explicit RedisClusterClient(const Options& opt);
  ~RedisClusterClient() override;
  std::unique_ptr<Pipeliner> Pipeline() override;
  std::unique_ptr<Pipeliner> TxPipeline() override;
  errors::Result<void> Watch(const Ctx& ctx, const std::function<errors::Result<void>(Tx&)>& fn,
                             const std::vector<std::string>& keys) override;
  errors::Result<void> Close() override;

 protected:
  void Process(const Ctx& ctx, const std::shared_ptr<CmdBase>& cmd) override;

 private:
  std::shared_ptr<ClusterCore> core_;
};

// The cluster slot of a key: CRC16 of the key, or of the text inside its
// first non-empty {hash tag}, modulo 16384.
int Slot(std::string_view key);

using Cleanup = std::function<void()>;

// Builds the client the settings select ("CLUSTER" in any case: cluster),
// pings it at once and returns it with the cleanup that closes it.
errors::Result<std::pair<std::shared_ptr<Client>, Cleanup>> NewRedisDB(const config::RedisConf& c);
// The same with explicit timeouts (tests).
errors::Result<std::pair<std::shared_ptr<Client>, Cleanup>> NewRedisDB(const config::RedisConf& c,
                                                                      Duration dial_timeout,
                                                                      Duration read_timeout);

}  // namespace nb::service::redisdb
