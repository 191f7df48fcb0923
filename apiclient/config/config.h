#pragma once
// The peer client's settings: node filters, where service tokens come from,
// the call deadline.

#include <cstdint>
#include <map>
#include <string>

namespace nb::apiclient::config {

using KeyType = std::string;
inline constexpr const char* kTenant = "tenant";
inline constexpr const char* kProject = "project";

struct Service {
  std::map<std::string, std::string> Metadata;  // the node filter of this one service
};

struct Config {
  std::map<std::string, std::string> Metadata;  // node filter of services without their own
  std::map<std::string, Service> Services;      // by discovery name
  KeyType Type;                                 // "tenant" or "project"
  std::string ProjectId;
  std::string AK;
  std::string SK;  // a secret: never logged
  std::uint64_t Timeout = 0;  // seconds per call; 0: 120 in the facade, 60 in a bare connection

  // The filter of one service: its own when it has a key, else the global one.
  const std::map<std::string, std::string>& FilterOf(const std::string& service) const;
  // The settings for a log line, without the secret key.
  std::string String() const;
};

}  // namespace nb::apiclient::config
