/*
 * Adapts the etcd client to the small EtcdReader interface, so that the loader depends on neither
 * the client's type nor its key-value type. ConnectEtcd opens the connection and hands the caller
 * a reader that keeps the client alive.
 */
#include "service/config/etcd_source.h"

#include "service/etcd/etcd.h"

namespace nb::service::config {

namespace {

class ClientReader : public EtcdReader {
 public:
  explicit ClientReader(std::shared_ptr<etcd::Client> c) : c_(std::move(c)) {}

  errors::Result<std::vector<EtcdKV>> GetPrefix(const std::string& prefix) override {
    auto kvs = c_->GetPrefix(prefix);
    NB_TRY(kvs);
    std::vector<EtcdKV> out;
    out.reserve(kvs->size());
    // The client's result is local to this call, so its strings can be moved out instead of
    // copied.
    for (auto& kv : *kvs) out.push_back(EtcdKV{std::move(kv.key), std::move(kv.value)});
    return out;
  }

  errors::Result<void> Close() override { return c_->Close(); }

 private:
  std::shared_ptr<etcd::Client> c_;
};

}  // namespace

errors::Result<std::unique_ptr<EtcdReader>> ConnectEtcd(const std::vector<std::string>& endpoints,
                                                        std::int64_t dial_timeout, const std::string& user,
                                                        const std::string& password) {
  auto c = etcd::NewConn(endpoints, dial_timeout, user, password);
  NB_TRY(c);
  return std::unique_ptr<EtcdReader>(std::make_unique<ClientReader>(std::move(*c)));
}

}  // namespace nb::service::config
