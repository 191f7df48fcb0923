#include "service/config/render.h"

namespace nb::service::config {

namespace {

// An address with credentials ("scheme://user:password@host") shows its
// password as the mask: such texts are settings too (the TDengine Addr).
std::string UrlMasked(const std::string& s) {
  auto scheme = s.find("://");
  if (scheme == std::string::npos) return s;
  auto hostStart = scheme + 3;
  auto end = s.find_first_of("/?#", hostStart);
  auto at = s.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < hostStart) return s;
  auto colon = s.find(':', hostStart);
  if (colon == std::string::npos || colon > at) return s;
  return s.substr(0, colon + 1) + std::string(kMask) + s.substr(at);
}

}  // namespace

void RenderValue(std::string& out, const std::string& s, bool secret) {
  if (secret && !s.empty()) out += kMask;
  else out += UrlMasked(s);
}

void RenderValue(std::string& out, bool b, bool) { out += b ? "true" : "false"; }

void WriteMasked(json::Writer& w, const std::string& s, bool secret) {
  if (secret && !s.empty()) w.String(kMask);
  else w.String(UrlMasked(s));
}

}  // namespace nb::service::config
