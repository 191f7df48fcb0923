#pragma once
// The etcd v3 client of the service kit: key-value reads and writes, leases
// with background keep-alive, prefix watches and user/password login. One
// client is shared by every component that needs etcd; it is safe for
// concurrent use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace nb::service::etcd {

using Cleanup = std::function<void()>;
using Millis = std::chrono::milliseconds;

// Limit of one request when the caller gives none.
inline constexpr Millis kRequestTimeout{5000};

struct KeyValue {
  std::string key;
  std::string value;
  std::int64_t create_revision = 0;
  std::int64_t mod_revision = 0;
  std::int64_t version = 0;
  std::int64_t lease = 0;
};

struct WatchEvent {
  enum class Type { Put, Delete };
  Type type = Type::Put;
  KeyValue kv;  // for a delete only the key and mod_revision are set
};

class Client;

// Keeps one lease alive from a thread of its own until stopped. When the
// lease is gone (expired, revoked, or no keep-alive got through within its
// TTL) the keeper ends and calls its on_lost callback once, on its thread.
class LeaseKeeper {
 public:
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  std::int64_t ID() const { return id_; }
  // False once the lease is known to be lost or the keeper was stopped.
  bool Alive() const;
  // Stops sending keep-alives (the lease itself is left to lapse). Callable
  // from any thread, also from the on_lost callback.
  void Stop();

  struct State;

 private:
  friend class Client;
  LeaseKeeper(std::int64_t id, std::shared_ptr<State> st) : id_(id), st_(std::move(st)) {}
  std::int64_t id_;
  std::shared_ptr<State> st_;
};

// A running watch of a key prefix; events arrive on its own thread.
class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  void Stop();

  struct State;

 private:
  friend class Client;
  explicit Watcher(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Opens the client and waits until one endpoint answers. dial_timeout is
  // in seconds; 0 waits without limit. With a user name the client logs in
  // and sends the token with every request.
  static errors::Result<std::shared_ptr<Client>> Connect(const std::vector<std::string>& endpoints,
                                                         std::int64_t dial_timeout, const std::string& user,
                                                         const std::string& password);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The value at key, or nullopt when the key does not exist.
  errors::Result<std::optional<KeyValue>> Get(const std::string& key, Millis timeout = kRequestTimeout);
  // Every key that begins with prefix, in key order.
  errors::Result<std::vector<KeyValue>> GetPrefix(const std::string& prefix, Millis timeout = kRequestTimeout);
  // Writes key; lease 0 means none.
  errors::Result<void> Put(const std::string& key, const std::string& value, std::int64_t lease = 0,
                           Millis timeout = kRequestTimeout);
  // Removes key; returns the number of keys removed (0 or 1).
  errors::Result<std::int64_t> Delete(const std::string& key, Millis timeout = kRequestTimeout);
  errors::Result<std::int64_t> DeletePrefix(const std::string& prefix, Millis timeout = kRequestTimeout);

  // A new lease of ttl seconds; returns its id.
  errors::Result<std::int64_t> Grant(std::int64_t ttl, Millis timeout = kRequestTimeout);
  // Ends the lease at once and removes every key attached to it.
  errors::Result<void> Revoke(std::int64_t lease, Millis timeout = kRequestTimeout);
  // Seconds the lease has left, or -1 when it no longer exists.
  errors::Result<std::int64_t> TimeToLive(std::int64_t lease, Millis timeout = kRequestTimeout);
  // Starts keeping the lease alive in the background. Fails when the lease
  // does not exist.
  errors::Result<std::shared_ptr<LeaseKeeper>> KeepAlive(std::int64_t lease, std::function<void()> on_lost = {});

  // Watches every key under prefix from now on. The callback runs on the
  // watcher's thread, one call per batch of events.
  errors::Result<std::shared_ptr<Watcher>> WatchPrefix(const std::string& prefix,
                                                       std::function<void(const std::vector<WatchEvent>&)> on_events);

  // Stops every keeper and watcher of this client; later requests fail.
  errors::Result<void> Close();

  struct Impl;

 private:
  friend struct LeaseKeeper::State;
  friend struct Watcher::State;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects as Client::Connect. An empty endpoint list fails at once with
// "no available endpoints".
errors::Result<std::shared_ptr<Client>> NewConn(const std::vector<std::string>& endpoints, std::int64_t dial_timeout,
                                                const std::string& user, const std::string& password);

// NewConn with the cleanup that closes the client ("etcd close error: %s" is
// logged when closing fails).
errors::Result<std::pair<std::shared_ptr<Client>, Cleanup>> New(const std::vector<std::string>& endpoints,
                                                                std::int64_t dial_timeout, const std::string& user,
                                                                const std::string& password);

// The first key after every key that begins with prefix (the range end of a
// prefix read).
std::string PrefixEnd(const std::string& prefix);

}  // namespace nb::service::etcd
