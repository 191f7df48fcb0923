#include "service/config/render.h"

namespace nb::service::config {

void RenderValue(std::string& out, const std::string& s, bool secret) {
  if (secret && !s.empty()) out += kMask;
  else out += s;
}

void RenderValue(std::string& out, bool b, bool) { out += b ? "true" : "false"; }

void WriteMasked(json::Writer& w, const std::string& s, bool secret) {
  if (secret && !s.empty()) w.String(kMask);
  else w.String(s);
}

}  // namespace nb::service::config
