/*
 * Picks the node filter that applies to a service and renders the settings as one line of text for
 * logs.
 */
#include "apiclient/config/config.h"

namespace nb::apiclient::config {

// The reference points into this Config, so it is valid only while the object lives and its maps
// stay unchanged.
const std::map<std::string, std::string>& Config::FilterOf(const std::string& service) const {
  auto it = Services.find(service);
  if (it != Services.end() && !it->second.Metadata.empty()) return it->second.Metadata;
  return Metadata;
}

namespace {
// Keys come out in sorted order, so equal maps give equal text: a=1 and b=2 become "map[a:1 b:2]".
std::string MapText(const std::map<std::string, std::string>& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += " ";
    first = false;
    s += k + ":" + v;
  }
  return s + "]";
}
}  // namespace

std::string Config::String() const {
  std::string services = "map[";
  bool first = true;
  for (const auto& [k, v] : Services) {
    if (!first) services += " ";
    first = false;
    services += k + ":{Metadata:" + MapText(v.Metadata) + "}";
  }
  services += "]";
  return "{Metadata:" + MapText(Metadata) + " Services:" + services + " Type:" + Type + " ProjectId:" + ProjectId +
         " AK:" + AK + " Timeout:" + std::to_string(Timeout) + "}";
}

}  // namespace nb::apiclient::config
