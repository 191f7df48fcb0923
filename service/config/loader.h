#pragma once
// Loading of the configuration: the sources (file or folder, environment,
// optionally etcd) are merged, wrapped values resolved, the result merged
// into the process-wide settings registry and the registry decoded into the
// caller's record.
//
// Environment variable names are key paths split at ".", so a variable named
// App.JWTAuth.SigningKey sets that key. Shells cannot export such names;
// pass them with env(1): env 'App.JWTAuth.SigningKey=...' ./core.

#include <cstdint>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "service/config/decode.h"
#include "service/config/settings.h"

namespace nb::service::config {

// File and environment into the registry (the steps of ScanFile before decoding).
errors::Result<void> LoadLocal(const std::string& path);

// etcd (lowest precedence), file and environment into the registry.
errors::Result<void> LoadWithEtcd(const std::string& path, const std::string& prefix,
                                  const std::vector<std::string>& endpoints, std::int64_t dial_timeout,
                                  const std::string& user, const std::string& password);

// Loads the file (or folder) at path and the environment, then decodes the
// whole registry into target.
template <Record T>
errors::Result<void> ScanFile(const std::string& path, T& target) {
  if (auto r = LoadLocal(path); !r) return r;
  if (auto r = Decode(Settings::Global().Tree(), target); !r) {
    return errors::Err(errors::Errorf("config local decode err, %s", r.error().Error()));
  }
  return {};
}

// As ScanFile with etcd as a further, lowest-precedence source of the
// documents under prefix. With no endpoints it does nothing.
template <Record T>
errors::Result<void> Scan(const std::string& path, const std::string& prefix, const std::vector<std::string>& endpoints,
                          std::int64_t dial_timeout, const std::string& user, const std::string& password, T& target) {
  if (endpoints.empty()) return {};
  if (auto r = LoadWithEtcd(path, prefix, endpoints, dial_timeout, user, password); !r) return r;
  if (auto r = Decode(Settings::Global().Tree(), target); !r) {
    return errors::Err(errors::Errorf("config decode err, %s", r.error().Error()));
  }
  return {};
}

}  // namespace nb::service::config
