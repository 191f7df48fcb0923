#pragma once
// Trace ids of requests that arrive without one.

#include <string>

namespace nb::service::util::trace {

// "trace-id-<pid>-<local time yyyy.mm.dd.hh.mm.ss[.ms]>-<counter>", the
// milliseconds without trailing zeros (and left out when zero); the counter
// is process-wide and the first id ends in 1.
std::string NewTraceID();

}  // namespace nb::service::util::trace
