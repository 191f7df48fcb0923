#include "internal/app/api/a_table_schema.h"

namespace nb::internal::app::api {

namespace {

// "host:port", "[v6]:port" or a bare host to the host.
std::string HostOf(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    return close == std::string::npos ? addr : addr.substr(1, close - 1);
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return addr;
  return addr.substr(0, colon);
}

}  // namespace

std::string CallerAddress(const service::web::Request& r) {
  std::string fwd = r.headers.Get("X-Forwarded-For");
  std::string first = fwd.substr(0, fwd.find(','));
  if (!first.empty()) return first;
  std::string real = r.headers.Get("X-Real-Ip");
  if (!real.empty()) return real;
  return HostOf(r.remote_addr);
}

SchemaPatch ParseSchemaPatch(std::string_view catchAll) {
  SchemaPatch p;
  std::string v(catchAll);
  if (v.find("change/") != std::string::npos) {
    p.change = true;
    if (auto at = v.find("/change/"); at != std::string::npos) v.erase(at, 8);
  } else if (auto at = v.find('/'); at != std::string::npos) {
    v.erase(at, 1);
  }
  p.id = std::move(v);
  return p;
}

}  // namespace nb::internal::app::api
