#pragma once
// The server's clock.

#include <cstdint>
#include <memory>

#include "errors/errors.h"
#include "service/clock/clock.h"

namespace nb::internal::app::bll {

class Time {
 public:
  explicit Time(std::shared_ptr<service::clock::Clock> clock) : clock_(std::move(clock)) {}
  // Milliseconds since 1970-01-01T00:00:00 UTC, rounded toward zero.
  errors::Result<std::int64_t> GetTime() const;

 private:
  std::shared_ptr<service::clock::Clock> clock_;
};

}  // namespace nb::internal::app::bll
