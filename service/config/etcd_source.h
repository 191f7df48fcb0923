#pragma once
// The etcd source of the configuration: every key under a prefix holds one
// document, whose format is named by the extension of the key's last path
// element ("/core/config/app.yaml" is YAML).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace nb::service::config {

struct EtcdKV {
  std::string key;
  std::string value;
};

// The part of an etcd client the loader needs.
class EtcdReader {
 public:
  virtual ~EtcdReader() = default;
  // Every key that begins with prefix, in key order.
  virtual errors::Result<std::vector<EtcdKV>> GetPrefix(const std::string& prefix) = 0;
  virtual errors::Result<void> Close() = 0;
};

// Connects to etcd; dial_timeout in seconds, 0 waits without limit. With a
// user name the client logs in.
errors::Result<std::unique_ptr<EtcdReader>> ConnectEtcd(const std::vector<std::string>& endpoints,
                                                        std::int64_t dial_timeout, const std::string& user,
                                                        const std::string& password);

}  // namespace nb::service::config
