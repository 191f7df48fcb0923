#pragma once
// Construction of every long-lived component, in dependency order. Each
// infrastructure constructor hands back its cleanup; a failure releases what
// was built before it, newest first, and the returned cleanup releases all of
// it in the same reverse order at shutdown. The domains are built by their
// modules (internal/app/module), after the infrastructure and the
// background executor.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/config/config.h"
#include "internal/app/executor/executor.h"
#include "internal/app/module/module.h"
#include "internal/app/router/router.h"
#include "service/app/app.h"

namespace nb::service::etcd {
class Client;
}
namespace nb::service::tsdb {
class TSDB;
}
namespace nb::apiclient {
class Client;
}

namespace nb::internal::app {

using service::app::Cleanup;

template <class T>
using Built = errors::Result<std::pair<std::shared_ptr<T>, Cleanup>>;

// The constructors of the infrastructure, replaceable in tests.
struct Factories {
  std::function<Built<service::redisdb::Client>(const service::config::RedisConf&)> Redis;
  std::function<errors::Result<std::shared_ptr<service::pkg::auth::Auther>>(
      std::shared_ptr<service::redisdb::Client>, const service::config::JWTAuthConf&)>
      Auth;
  std::function<Built<service::etcd::Client>(const service::config::EtcdConf&)> Etcd;
  std::function<Built<service::reldb::DBClient>(const service::config::RelDBConf&)> DB;
  // The peer-service facade over the registry of the etcd client.
  std::function<Built<apiclient::Client>(std::shared_ptr<service::etcd::Client>, const service::config::APIConf&)>
      APIClient;
  std::function<Built<service::cron::Cron>()> Cron;
  std::function<Built<service::mq::MQ>(const service::config::MQConf&)> MQ;
  std::function<Built<service::tsdb::TSDB>(const service::config::TSDBConf&)> TSDB;

  // The real constructors.
  static Factories Default();
};

// What start-up itself uses.
struct Injector {
  std::shared_ptr<service::pkg::auth::Auther> Auth;
  std::shared_ptr<service::etcd::Client> Client;
  std::shared_ptr<router::Router> HttpRouter;
  std::shared_ptr<router::GrpcRouter> GrpcRouter;
  std::shared_ptr<service::redisdb::Client> RedisDB;
  std::shared_ptr<service::reldb::DBClient> DB;
  std::shared_ptr<apiclient::Client> APIClient;
  std::shared_ptr<service::cron::Cron> Cron;
  std::shared_ptr<service::mq::MQ> Mq;
  std::shared_ptr<service::tsdb::TSDB> TSDB;
  std::shared_ptr<executor::BoundedExecutor> Background;
  std::shared_ptr<executor::BoundedExecutor> LongRuns;
  // The modules' scheduled jobs, started once the servers serve.
  std::vector<module::Job> Jobs;
};

// Cleanups in construction order, run newest first.
class CleanupStack {
 public:
  void Push(Cleanup c) {
    if (c) items_.push_back(std::move(c));
  }
  void RunAll() {
    while (!items_.empty()) {
      auto c = std::move(items_.back());
      items_.pop_back();
      c();
    }
  }
  // Hands the whole stack over as one cleanup.
  Cleanup Release() {
    auto items = std::make_shared<std::vector<Cleanup>>(std::move(items_));
    items_.clear();
    return [items] {
      while (!items->empty()) {
        auto c = std::move(items->back());
        items->pop_back();
        c();
      }
    };
  }

 private:
  std::vector<Cleanup> items_;
};

errors::Result<std::pair<Injector, Cleanup>> BuildInjector(const config::Root& c,
                                                           const Factories& f = Factories::Default(),
                                                           const std::vector<module::Module>& modules = module::All());

}  // namespace nb::internal::app
