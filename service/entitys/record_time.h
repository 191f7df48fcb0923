#pragma once
// How records read and write time texts. Twins carry times as texts; a text
// is read with the pattern derived from its own shape and taken as the
// wall-clock time it shows, in the service's local zone (or in UTC for the
// records that say so); rows give times back as RFC 3339 to the second.

#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/value.h"

namespace nb::service::entitys {

// Reads a record time text. An offset or "Z" in the text is matched as
// literal text, so the result is always the shown wall-clock time in the
// local zone (utc=false) or in UTC (utc=true).
errors::Result<json::Time> ParseRecordTime(std::string_view text, bool utc);

// RFC 3339 to the second, with the value's own offset ("Z" for zero).
std::string FormatRecordTime(const json::Time& t);
// The same for an optional time; absent gives the empty text.
std::string FormatRecordTime(const std::optional<json::Time>& t);

// Reads an RFC 3339 text honouring its offset (row JSON, store values); also
// accepts "YYYY-MM-DD HH:MM:SS[.fff]" as local wall-clock time.
errors::Result<json::Time> ParseRFC3339(std::string_view text);

}  // namespace nb::service::entitys
