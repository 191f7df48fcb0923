#pragma once
// What the row writes of the row logic share inside the logic: reading time
// texts with the layouts that definitions store, and the per-property value
// rules. Not an interface of the logic; only its own files (and tests)
// include it.

#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/value.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll::write {

// Reads text with a layout written as the rendering of the reference moment
// (Mon Jan 2 15:04:05 -0700 MST 2006): "2006-01-02 15:04:05", "15:04",
// "02/01/06 3PM", ... Without a zone element the wall time is taken in
// zone. Missing date elements give January 1st 1970 (times hold
// the instants of 1678 to 2262 only).
errors::Result<json::Time> ParseLayout(std::string_view layout, std::string_view text,
                                       const service::util::timex::Zone& zone);

// The time a time-format property ("date", "time", "datetime", "custom")
// reads from text, as the value rules and the write layout read it. A
// "custom" property without a text layout gives no time and no error
// (nullopt); a text that does not read fails with 120050006.
errors::Result<std::optional<json::Time>> PropertyTime(const json::Value& property, const std::string& text);

}  // namespace nb::internal::app::bll::write
