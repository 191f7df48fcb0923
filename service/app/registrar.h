#pragma once
// Registration of this service instance in the etcd service registry, where
// the platform's other services find it: one leased entry per instance
// under "/microservices/<name>/<id>", kept alive while the process runs and
// written again under a new lease whenever the lease is lost.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "service/clock/clock.h"
#include "service/config/config.h"

namespace nb::service::etcd {
class Client;
class LeaseKeeper;
}  // namespace nb::service::etcd

namespace nb::service::app {

using Millis = std::chrono::milliseconds;

// A service instance as stored in the registry.
struct ServiceInstance {
  std::string ID;
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> Metadata;
  std::vector<std::string> Endpoints;
  // {"id","name","version","metadata","endpoints"}
  void MarshalJSON(json::Writer& w) const;
};

inline constexpr const char* kRegistryNamespace = "/microservices";
inline constexpr std::int64_t kRegistryTTL = 15;            // seconds
inline constexpr Millis kRegisterTimeout{10000};             // register and deregister at start and stop
inline constexpr Millis kReRegisterTryTimeout{3000};         // one try after a lost lease

// The registry key of an instance: "/microservices/<name>/<id>".
std::string InstanceKey(const ServiceInstance& ins);

// The etcd registry. All entries of one registry share one lease that a
// background keeper renews; when it is lost every entry is written again
// under a new lease, each try limited to 3 s, retried without limit after
// random pauses of 1, 2, 4 ... (at most 64) seconds.
class Registry {
 public:
  struct Options {
    std::int64_t ttl = kRegistryTTL;
    Millis try_timeout = kReRegisterTryTimeout;
    // The pauses between tries are waited on this clock.
    std::shared_ptr<clock::Clock> clock = clock::System();
  };
  explicit Registry(std::shared_ptr<etcd::Client> client);
  Registry(std::shared_ptr<etcd::Client> client, Options opt);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  errors::Result<void> Register(const ServiceInstance& ins, Millis timeout = kRegisterTimeout);
  // Removes the instance's entry; the others stay.
  errors::Result<void> Deregister(const ServiceInstance& ins, Millis timeout = kRegisterTimeout);
  // Stops the keep-alive and the re-registration; entries still standing
  // go when the lease lapses.
  void Close();
  // The lease the entries are held by (0 before the first registration).
  std::int64_t LeaseID() const;
  // Whether a keeper renews that lease now.
  bool KeepingAlive() const;

 private:
  errors::Result<void> EnsureLease(std::chrono::steady_clock::time_point deadline);
  void OnLost(std::int64_t lease);
  void Worker();

  std::shared_ptr<etcd::Client> client_;
  Options opt_;
  // Serialises every registry write: registration, removal, re-registration.
  mutable std::mutex op_mu_;
  std::map<std::string, std::string> entries_;  // key -> JSON value
  std::int64_t lease_ = 0;
  std::shared_ptr<etcd::LeaseKeeper> keeper_;
  // Signals from the keeper to the worker.
  std::mutex sig_mu_;
  std::condition_variable sig_cv_;
  std::int64_t lost_lease_ = 0;
  bool closing_ = false;
  std::thread worker_;
};

// Registers the main instance and one further instance per configured
// endpoint with a host.
class Registrar {
 public:
  Registrar(std::shared_ptr<Registry> registry, std::vector<config::EndpointConf> endpoints)
      : registry_(std::move(registry)), endpoints_(std::move(endpoints)) {}

  // The main instance first (a failure is returned at once); then, taking
  // the HTTP and gRPC ports from the main instance's endpoints, one instance
  // per configured endpoint with a non-empty host, with a new random id.
  errors::Result<void> Register(const ServiceInstance& ins, Millis timeout = kRegisterTimeout);
  // Removes the main instance and stops the registry's keep-alive, so the
  // further instances go when the lease lapses.
  errors::Result<void> Deregister(const ServiceInstance& ins, Millis timeout = kRegisterTimeout);

 private:
  std::shared_ptr<Registry> registry_;
  std::vector<config::EndpointConf> endpoints_;
};

std::shared_ptr<Registrar> NewRegistrar(std::shared_ptr<Registry> registry,
                                        std::vector<config::EndpointConf> endpoints);

// A time-based (version 1) UUID in its 36-character text form.
std::string NewTimeUUID();
// A random (version 4) UUID in its 36-character text form.
std::string NewRandomUUID();

// "host:port", with a host that contains ":" put in square brackets.
std::string JoinHostPort(const std::string& host, const std::string& port);
// The registry URL of a listening server: scheme "http" or "grpc", with an
// unspecified address ("", "0.0.0.0", "::") replaced by an address of this machine.
std::string EndpointURL(const std::string& scheme, const std::string& host, std::int64_t port);

// The main instance: a new time-based id, name ServerName, empty version,
// metadata Server.Metadata and the given endpoints.
ServiceInstance NewInstance(const config::Config& conf, std::vector<std::string> endpoints);

// Scheme and port of an endpoint URL ("grpc://10.0.0.5:9090"); fails when it is not a URL.
struct EndpointParts {
  std::string scheme;
  std::string host;
  std::string port;
};
errors::Result<EndpointParts> ParseEndpoint(const std::string& url);

}  // namespace nb::service::app
