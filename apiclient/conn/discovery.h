#pragma once
// Where the instances of a peer service are found: the etcd registry in the
// service, a fixed list in tests. A discovery reports the whole instance
// list of a service, first as it stands and then at every change.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace nb::service::etcd {
class Client;
}

namespace nb::apiclient::conn {

// One registered instance, as the platform's services write it.
struct Instance {
  std::string ID, Name, Version;
  std::map<std::string, std::string> Metadata;
  std::vector<std::string> Endpoints;  // "grpc://host:port", "http://..."
};

using OnUpdate = std::function<void(const std::vector<Instance>&)>;

class Subscription {
 public:
  virtual ~Subscription() = default;
  // No update arrives once this returns.
  virtual void Stop() = 0;
};

class Discovery {
 public:
  virtual ~Discovery() = default;
  // Follows the instances of service. Fails when the following cannot be set
  // up within timeout; updates may arrive before this returns.
  virtual nb::errors::Result<std::shared_ptr<Subscription>> Watch(const std::string& service,
                                                              std::chrono::milliseconds timeout,
                                                              OnUpdate on_update) = 0;
};

// The etcd registry: the entries under "/microservices/<service>/", read
// whole at the start and again after every change of one of them.
std::shared_ptr<Discovery> NewEtcdDiscovery(std::shared_ptr<service::etcd::Client> client);

// A registry held in memory: Set replaces a service's list and reports it to
// its watchers; a service never Set reports nothing.
class StaticDiscovery : public Discovery {
 public:
  StaticDiscovery();
  void Set(const std::string& service, std::vector<Instance> instances);
  nb::errors::Result<std::shared_ptr<Subscription>> Watch(const std::string& service, std::chrono::milliseconds timeout,
                                                      OnUpdate on_update) override;

  struct Watchers;

 private:
  std::shared_ptr<Watchers> w_;
};

// An instance from its registry entry ({"id","name","version","metadata","endpoints"}).
nb::errors::Result<Instance> ParseInstance(const std::string& json);

}  // namespace nb::apiclient::conn
