#pragma once
// The time form of the records whose times are taken in UTC (operation logs,
// refused-call records): the instant in UTC ("Z"), whatever zone the store's
// driver read it in; absent gives the empty text.

#include <optional>
#include <string>

#include "json/value.h"
#include "service/entitys/record_time.h"

namespace nb::service::entitys {

inline std::string FormatUTCRecordTime(const std::optional<json::Time>& t) {
  return t ? FormatRecordTime(json::Time{t->UnixNano(), 0}) : std::string();
}

}  // namespace nb::service::entitys
