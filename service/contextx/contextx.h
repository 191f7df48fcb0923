#pragma once
// Keys of request-scoped values that the kit keeps in the request context.

#include <string>

#include "logger/context.h"

namespace nb::service::contextx {

logger::Context NewTraceID(const logger::Context& ctx, std::string trace_id);
// "" when the context has none.
std::string FromTraceID(const logger::Context& ctx);

}  // namespace nb::service::contextx
