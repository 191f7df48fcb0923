#include "service/contextx/contextx.h"

namespace nb::service::contextx {

namespace {
const char trace_key = 0;
}

logger::Context NewTraceID(const logger::Context& ctx, std::string trace_id) { return ctx.With(&trace_key, std::move(trace_id)); }

std::string FromTraceID(const logger::Context& ctx) {
  auto p = ctx.Get<std::string>(&trace_key);
  return p ? *p : std::string();
}

}  // namespace nb::service::contextx
