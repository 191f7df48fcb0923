#pragma once
// The core's time helpers for grouped time-series queries and the workbook
// import: future times that keep the clock time of the reference, period
// boundaries of a custom schedule, times anchored at midnight of UTC+8, and
// reading patterns for dates written with slashes or hyphens.

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/value.h"
#include "service/util/timex/timex.h"

namespace nb::pkg::utils {

// With a given clock time these behave as the kit's.
using service::util::timex::GetFutureDayTimeSpecific;
using service::util::timex::GetFutureHourTimeSpecific;
using service::util::timex::GetFutureMinuteTimeSpecific;
using service::util::timex::GetFutureMonthTimeSpecific;
using service::util::timex::GetFutureYearTimeSpecific;

// i units after the reference, keeping its clock time to the second (the
// fraction is dropped); built in the local zone from the reference's own
// fields, so 31 January + 1 month is 3 March (2 March in a leap year).
json::Time GetFutureMinuteTime(const json::Time& ref, std::int64_t i);
json::Time GetFutureHourTime(const json::Time& ref, std::int64_t i);
json::Time GetFutureDayTime(const json::Time& ref, std::int64_t i);
json::Time GetFutureMonthTime(const json::Time& ref, std::int64_t i);
json::Time GetFutureYearTime(const json::Time& ref, std::int64_t i);

// Day 1 of the reference's month + i (1 January of its year + i) at 00:00 of
// UTC+8, viewed in UTC.
json::Time GetFutureMonthTimeUTC(const json::Time& ref, std::int64_t i);
json::Time GetFutureYearTimeUTC(const json::Time& ref, std::int64_t i);

// Same calendar day, each time read in its own offset.
bool IsSameDay(const json::Time& a, const json::Time& b);

// start modulo interval, the remainder taking the sign of start; 0 for an
// interval of 0.
std::int64_t GetInfluxOffset(std::int64_t start, std::int64_t interval);

// The next boundary after start of a schedule ("minute", "hour", "day",
// "week", "month", "year") whose setting (a map) holds the clock members.
// Any other schedule type gives start itself.
errors::Result<json::Time> GetSpecificTime(std::string_view schedule_type, const json::Value& setting,
                                           const json::Time& start);
// The boundary of the schedule within start's own unit.
errors::Result<json::Time> GetSpecificStartTime(std::string_view schedule_type, const json::Value& setting,
                                                const json::Time& start);

// Reading patterns (see timex::ConvertStringToTime) for dates written with
// "/" and with "-".
std::string FormatTimeFormatSlash(std::string_view sample);
std::string FormatTimeFormatMDY(std::string_view sample);

}  // namespace nb::pkg::utils
