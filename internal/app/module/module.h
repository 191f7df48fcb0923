#pragma once
// Domain modules. Each domain has one module file that builds its
// data-access, logic and handler objects from the wiring's Deps and offers
// its HTTP routes, gRPC provider and scheduled jobs. The wiring builds the
// modules of All() in their order; a module may share objects with the
// modules after it (the role logic, the log data access, ...).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "errors/errors.h"
#include "internal/app/config/config.h"
#include "internal/app/module/require.h"

namespace nb::service::pkg::auth {
class Auther;
}
namespace nb::service::redisdb {
class Client;
}
namespace nb::service::reldb {
class DBClient;
}
namespace nb::service::cron {
class Cron;
}
namespace nb::service::clock {
class Clock;
}
namespace nb::service::mq {
class MQ;
}
namespace nb::service::etcd {
class Client;
}
namespace nb::service::tsdb {
class TSDB;
}
namespace nb::internal::app::executor {
class Executor;
}
namespace nb::internal::app::router {
struct Router;
class GrpcRouter;
}  // namespace nb::internal::app::router

namespace nb::internal::app::module {

// Start-up's line for an optional collaborator nobody provides.
inline constexpr const char* kMsgOff = "组件[%s]的可选协作者[%s]未提供,已关闭";

// What the wiring hands every module.
class Deps {
 public:
  const config::Root* Conf = nullptr;
  std::shared_ptr<service::pkg::auth::Auther> Auth;
  std::shared_ptr<service::redisdb::Client> RedisDB;
  std::shared_ptr<service::reldb::DBClient> DB;
  std::shared_ptr<service::cron::Cron> Cron;
  // The time every component reads (token times, freezes, signatures, the
  // server time, due dates); tests hand a clock they move.
  std::shared_ptr<service::clock::Clock> Clock;
  std::shared_ptr<service::mq::MQ> Mq;
  // Optional: the service registry (peer services are found there).
  std::shared_ptr<service::etcd::Client> Etcd;
  std::shared_ptr<service::tsdb::TSDB> TSDB;  // the time-series client
  // Short tasks a request does not wait for (flow starts, publications).
  std::shared_ptr<executor::Executor> Background;
  // Long runs (archive and clean runs): a pool of their own, so that they
  // never hold back the short tasks.
  std::shared_ptr<executor::Executor> LongRuns;

  // Offers obj to the modules built later (one object per type). The type
  // is named at the call, d.Share<bll::Role>(role): it is the key the later
  // modules ask by, and scripts/wiring_check.sh matches it against theirs.
  template <class T>
  void Share(std::type_identity_t<std::shared_ptr<T>> obj) {
    shared_[std::type_index(typeid(T))] = std::move(obj);
  }
  // What an earlier module shared, for an optional collaborator: nullptr
  // when none did, and then start-up logs once that `what` is off in
  // `module`, so a missing piece is never silent.
  template <class T>
  std::shared_ptr<T> Optional(std::string_view module, std::string_view what) {
    if (auto p = shared<T>()) return p;
    Off(module, what);
    return nullptr;
  }
  // Start-up's one line that `what`, an optional collaborator the wiring
  // left out (Redis, the registry), is off in `module`.
  void Off(std::string_view module, std::string_view what);
  // What is off so far, one "<module>: <what>" each, in build order.
  const std::vector<std::string>& Offs() const { return offs_; }
  // What an earlier module shared; an error naming `name` when none did.
  template <class T>
  errors::Result<std::shared_ptr<T>> Need(std::string_view module, std::string_view name) const {
    if (auto p = shared<T>()) return p;
    return errors::Err(errors::Errorf(kMsgMissing, std::string(module), std::string(name)));
  }

 private:
  template <class T>
  std::shared_ptr<T> shared() const {
    auto it = shared_.find(std::type_index(typeid(T)));
    return it == shared_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  std::map<std::type_index, std::shared_ptr<void>> shared_;
  std::vector<std::string> offs_;
};

// A scheduled job's start; run once the servers serve.
using Job = std::function<errors::Result<void>()>;

// What a module's objects do at shutdown; run newest first, once the
// servers no longer serve and before the components are closed.
using Stop = std::function<void()>;

// Where a module puts what it offers.
struct Offer {
  router::Router& Http;
  router::GrpcRouter& Grpc;
  std::vector<Job>& Jobs;
  std::vector<Stop>* Stops = nullptr;  // none: the objects are not stopped
};

struct Module {
  std::string_view Name;
  errors::Result<void> (*Build)(Deps& d, Offer& o);
};

// The modules of the service, in build order (modules.cpp).
const std::vector<Module>& All();

}  // namespace nb::internal::app::module
