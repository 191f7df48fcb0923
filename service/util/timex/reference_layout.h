#pragma once
// Time texts in layouts written as the rendering of the reference moment
// (Mon Jan 2 15:04:05 -0700 MST 2006), as definitions store them for
// custom time columns.

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/value.h"
#include "service/util/timex/timex.h"

namespace nb::service::util::timex {

// Reads text with such a layout: "2006-01-02 15:04:05", "15:04",
// "02/01/06 3PM", ... Without a zone element the wall time is taken in
// zone. Missing date elements give January 1st 1970 (times hold
// the instants of 1678 to 2262 only).
errors::Result<json::Time> ParseLayout(std::string_view layout, std::string_view text, const Zone& zone);

// The text of t (in its own offset) written in such a layout; the inverse
// of ParseLayout for the elements it reads.
std::string FormatLayout(std::string_view layout, const json::Time& t);

}  // namespace nb::service::util::timex
