#include "internal/app/bll/b_time.h"

#include <chrono>

namespace nb::internal::app::bll {

errors::Result<std::int64_t> Time::GetTime() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::int64_t>(ns.count() / 1000000);
}

}  // namespace nb::internal::app::bll
