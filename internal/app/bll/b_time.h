#pragma once
// The server's clock.

#include <cstdint>

#include "errors/errors.h"

namespace nb::internal::app::bll {

class Time {
 public:
  // Milliseconds since 1970-01-01T00:00:00 UTC, rounded toward zero.
  errors::Result<std::int64_t> GetTime() const;
};

}  // namespace nb::internal::app::bll
