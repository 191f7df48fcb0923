/*
 * Reports the instances of a service to a callback, as whole lists, from memory or from etcd. In
 * both forms Watch hands out a subscription, and a lock held during each report keeps reports in
 * order and lets Stop promise that none follows. The etcd form treats a watch event as a mere
 * signal: it ignores what the event says and reads the whole prefix again through Refresh.
 * Callbacks run under the lock, so they must not call back into the subscription.
 */
#include "apiclient/conn/discovery.h"

#include <atomic>

#include "json/json.h"
#include "logger/logger.h"
#include "service/etcd/etcd.h"

namespace nb::apiclient::conn {

// Only text that is no JSON object fails. A missing field or one of another type stays empty, and
// metadata values or endpoints that are not strings are skipped one by one.
nb::errors::Result<Instance> ParseInstance(const std::string& text) {
  auto v = json::Parse(text);
  NB_TRY(v);
  if (!v->if_map()) return nb::errors::Err(nb::errors::New("registry entry is not an object"));
  Instance ins;
  auto str = [&](const char* key) {
    const json::Value* f = v->find(key);
    const std::string* s = f ? f->if_string() : nullptr;
    return s ? *s : std::string();
  };
  ins.ID = str("id");
  ins.Name = str("name");
  ins.Version = str("version");
  if (const json::Value* md = v->find("metadata"); md && md->if_map())
    for (const auto& [k, e] : *md->if_map())
      if (const std::string* s = e.if_string()) ins.Metadata[std::string(k)] = *s;
  if (const json::Value* eps = v->find("endpoints"); eps && eps->if_list())
    for (const auto& e : *eps->if_list())
      if (const std::string* s = e.if_string()) ins.Endpoints.push_back(*s);
  return ins;
}

// ---- static ----

struct StaticDiscovery::Watchers {
  std::mutex mu;
  std::map<std::string, std::vector<Instance>> lists;
  struct Entry {
    std::string service;
    OnUpdate cb;
    // Shared with the subscription, and its address is also the identity by which Stop finds its
    // own entry.
    std::shared_ptr<std::atomic<bool>> stopped;
  };
  std::vector<Entry> entries;
};

namespace {
class StaticSubscription : public Subscription {
 public:
  StaticSubscription(std::shared_ptr<StaticDiscovery::Watchers> w, std::shared_ptr<std::atomic<bool>> stopped)
      : w_(std::move(w)), stopped_(std::move(stopped)) {}
  ~StaticSubscription() override { Stop(); }
  void Stop() override {
    // Updates are delivered under the lock: once it is taken here, none runs.
    std::lock_guard l(w_->mu);
    stopped_->store(true);
    // Entries are compared by pointer, so two subscriptions to one service do not remove each
    // other. A second Stop finds nothing to erase.
    std::erase_if(w_->entries, [&](const auto& e) { return e.stopped == stopped_; });
  }

 private:
  std::shared_ptr<StaticDiscovery::Watchers> w_;
  std::shared_ptr<std::atomic<bool>> stopped_;
};
}  // namespace

StaticDiscovery::StaticDiscovery() : w_(std::make_shared<Watchers>()) {}

void StaticDiscovery::Set(const std::string& service, std::vector<Instance> instances) {
  // Held through the callbacks. The mutex is not recursive, so a callback that calls Set, Watch or
  // Stop would block for good.
  std::lock_guard l(w_->mu);
  w_->lists[service] = instances;
  for (const auto& e : w_->entries)
    if (e.service == service && !e.stopped->load()) e.cb(instances);
}

nb::errors::Result<std::shared_ptr<Subscription>> StaticDiscovery::Watch(const std::string& service,
                                                                     std::chrono::milliseconds, OnUpdate on_update) {
  std::lock_guard l(w_->mu);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // The known list is reported before the entry is added, all under one lock, so no Set can slip
  // in between and be missed or overtaken. A service never Set gets no report.
  if (auto it = w_->lists.find(service); it != w_->lists.end()) on_update(it->second);
  w_->entries.push_back({service, std::move(on_update), stopped});
  return std::shared_ptr<Subscription>(std::make_shared<StaticSubscription>(w_, stopped));
}

// ---- etcd ----

namespace {

inline constexpr const char* kNamespace = "/microservices";

class EtcdSubscription : public Subscription {
 public:
  EtcdSubscription(std::shared_ptr<service::etcd::Client> c, std::string prefix, OnUpdate cb)
      : client_(std::move(c)), prefix_(std::move(prefix)), cb_(std::move(cb)) {}
  ~EtcdSubscription() override { Stop(); }

  // Reads the whole list and reports it; reads and reports run one at a
  // time, so a list read later is never reported before an earlier one.
  nb::errors::Result<void> Refresh(std::chrono::milliseconds timeout) {
    std::lock_guard l(mu_);
    // A watch event may still arrive after Stop; it ends here without a read or a report.
    if (stopped_) return {};
    auto kvs = client_->GetPrefix(prefix_, timeout);
    NB_TRY(kvs);
    std::vector<Instance> list;
    for (const auto& kv : *kvs) {
      auto ins = ParseInstance(kv.value);
      if (!ins) {
        // One bad entry costs only itself; the rest of the list is still reported.
        logger::Warnf("grpc discovery: registry entry %s unreadable: %s", kv.key, ins.error().Error());
        continue;
      }
      list.push_back(std::move(*ins));
    }
    cb_(list);
    return {};
  }
  void SetWatcher(std::shared_ptr<service::etcd::Watcher> w) {
    std::lock_guard l(mu_);
    watcher_ = std::move(w);
  }
  void Stop() override {
    std::shared_ptr<service::etcd::Watcher> w;
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      w = std::move(watcher_);
    }
    // Stopped outside the lock: should this wait for a running callback, that callback can still
    // take mu_ in Refresh, see stopped_ and leave.
    if (w) w->Stop();
  }

 private:
  std::shared_ptr<service::etcd::Client> client_;
  std::string prefix_;
  OnUpdate cb_;
  std::mutex mu_;
  bool stopped_ = false;
  std::shared_ptr<service::etcd::Watcher> watcher_;
};

class EtcdDiscovery : public Discovery {
 public:
  explicit EtcdDiscovery(std::shared_ptr<service::etcd::Client> c) : client_(std::move(c)) {}
  nb::errors::Result<std::shared_ptr<Subscription>> Watch(const std::string& service, std::chrono::milliseconds timeout,
                                                      OnUpdate on_update) override {
    if (!client_) return nb::errors::Err(nb::errors::New("grpc discovery: no registry client"));
    const std::string prefix = std::string(kNamespace) + "/" + service + "/";
    auto sub = std::make_shared<EtcdSubscription>(client_, prefix, std::move(on_update));
    // The subscription owns the watcher and the watcher's callback refers back to it; a strong
    // pointer would keep both alive for ever.
    std::weak_ptr<EtcdSubscription> weak = sub;
    // The watch first, then the read: a change between the two is read again.
    auto w = client_->WatchPrefix(prefix, [weak](const std::vector<service::etcd::WatchEvent>&) {
      if (auto s = weak.lock())
        if (auto r = s->Refresh(service::etcd::kRequestTimeout); !r)
          logger::Warnf("grpc discovery: registry read failed: %s", r.error().Error());
    });
    NB_TRY(w);
    sub->SetWatcher(*w);
    // The first read must succeed for Watch to succeed. Later failures are only logged, and the
    // last reported list stands until the next event.
    if (auto r = sub->Refresh(timeout); !r) {
      sub->Stop();
      return nb::errors::Err(r.error());
    }
    return std::shared_ptr<Subscription>(sub);
  }

 private:
  std::shared_ptr<service::etcd::Client> client_;
};

}  // namespace

std::shared_ptr<Discovery> NewEtcdDiscovery(std::shared_ptr<service::etcd::Client> client) {
  return std::make_shared<EtcdDiscovery>(std::move(client));
}

}  // namespace nb::apiclient::conn
