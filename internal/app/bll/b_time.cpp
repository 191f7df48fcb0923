/*
 * Reads the injected clock and passes its milliseconds or its error on.
 */
#include "internal/app/bll/b_time.h"

namespace nb::internal::app::bll {

errors::Result<std::int64_t> Time::GetTime() const { return service::clock::UnixMillis(*clock_); }

}  // namespace nb::internal::app::bll
