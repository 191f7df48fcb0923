#pragma once
// Time helpers shared by every platform service: span texts, reading a time
// text with a pattern derived from a sample, and relative times that start at
// the beginning of a unit (minute, hour, day, month, year).
//
// Times are json::Time (an instant and the offset it is viewed in). Calendar
// fields of a time are those of its own offset; times built from fields are
// built in a named zone (the process's local zone unless said otherwise).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/value.h"

namespace date {
class time_zone;
}

namespace nb::service::clock {
class Clock;
}

namespace nb::service::util::timex {

// The clock's current instant as a time viewed in the local zone.
json::Time Now(const clock::Clock& c);

// A zone of the tz database, or UTC.
class Zone {
 public:
  // The process's zone: the TZ environment variable when set (read at each
  // call, so a changed TZ takes effect), else the system's zone; UTC when
  // neither names a known zone.
  static Zone Local();
  // The fixed zone of offset 0 named "UTC".
  static Zone UTC();

  std::string Name() const;
  // Offset east of UTC in seconds at the instant.
  std::int32_t OffsetAt(std::int64_t unix_sec) const;
  // The instant at which the zone's clocks show the wall time (seconds of a
  // wall clock counted from 1970-01-01 00:00). A wall time that a change of
  // offset repeats gives the earlier instant; one that it skips gives the
  // instant of the change.
  std::int64_t UnixOfWall(std::int64_t wall_sec) const;
  // The instant viewed in this zone.
  json::Time View(std::int64_t unix_nano) const;
  // The instant sec seconds and nsec nanoseconds ([0, 1e9)) after the
  // epoch, viewed in this zone.
  json::Time ViewUnix(std::int64_t sec, std::int32_t nsec) const;
  // The instant of t viewed in this zone.
  json::Time View(const json::Time& t) const { return ViewUnix(t.sec, t.nsec); }

 private:
  explicit Zone(const date::time_zone* tz) : tz_(tz) {}
  const date::time_zone* tz_ = nullptr;  // nullptr: UTC
};

// t moved by a number of seconds, to the whole second, viewed in the local
// zone; nullopt when the result lies outside the years 1678 to 2261 (the
// 64-bit nanoseconds a stored time is read back as): such a deadline is
// refused where it is set, never stored.
std::optional<json::Time> AddSeconds(const json::Time& t, std::int64_t seconds);

// Calendar fields of a time in its own offset.
struct Civil {
  std::int64_t year = 0;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  std::int32_t nanosecond = 0;
  int weekday = 1;  // Monday 1 .. Sunday 7
};

Civil CivilOf(const json::Time& t);

// "2006-01-02 15:04:05": the wall time of t in its own offset, to the second.
std::string DateTimeText(const json::Time& t);

// A time built from fields in the zone. Fields outside their ranges carry
// into the next larger unit: months first, then days counted from day 1 of
// that month, then hours, minutes, seconds and nanoseconds are added.
json::Time MakeTime(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                    std::int64_t minute, std::int64_t second, std::int64_t nanosecond, const Zone& zone);

// "1天2小时3分4秒" for a span of seconds; parts that are 0 are left out, a
// span of 0 gives "".
std::string GetFormatTimeSpanString(std::int64_t span);

// Reads text with a pattern of fields in braces ({YYYY} {YY} {MM} {M} {DD}
// {D} {H} {mm} {m} {ss} {s} {.n}) and literal text, as the wall time it
// shows in zone.
errors::Result<json::Time> ConvertStringToTime(std::string_view pattern, std::string_view text,
                                               const Zone& zone);

// The instant a time text names, read with the pattern FormatTimeFormat
// derives from it: a text that ends in "Z" or in an offset ("+08:00") names
// the instant at that offset, any other the wall time it shows in zone. The
// result is viewed in zone. A text that reads as no time fails with
// "时间[<text>]格式错误".
errors::Result<json::Time> ReadTimeText(std::string_view text, const Zone& zone);

// The same instant viewed at offset 0 ("UTC"); the clock is not read.
json::Time GetUTCTimeNow(const json::Time& t);

// Today (local) at hour (now's hour - i), 00:00. The form with now takes the
// clock reading to use.
json::Time GetLastServeralHoursFromZero(std::int64_t i);
json::Time GetLastServeralHoursFromZero(std::int64_t i, const json::Time& now);
// Today (local) at now's hour and minute (now's minute - i), second 0.
json::Time GetLastServeralMinuteFromZero(std::int64_t i);
json::Time GetLastServeralMinuteFromZero(std::int64_t i, const json::Time& now);
// Local midnight i days before / after today.
json::Time GetUnixToOldTimeDay(std::int64_t i);
json::Time GetUnixToOldTimeDay(std::int64_t i, const json::Time& now);
json::Time GetUnixToNewTimeDay(std::int64_t i);
json::Time GetUnixToNewTimeDay(std::int64_t i, const json::Time& now);
// Local midnight of day 1 of month (now's month - m) of year (now's year - i).
json::Time GetUnixToOldYearTime(std::int64_t i, std::int64_t m);
json::Time GetUnixToOldYearTime(std::int64_t i, std::int64_t m, const json::Time& now);

// The reading pattern for a sample text (see ConvertStringToTime).
std::string FormatTimeFormat(std::string_view sample);

// Times with a given clock time: the reference's fields are read in its own
// offset, the result is built in the local zone with nanosecond 0.
json::Time GetFutureDayTimeSpecific(const json::Time& ref, std::int64_t i, std::int64_t hour,
                                    std::int64_t minute, std::int64_t second);
json::Time GetFutureHourTimeSpecific(const json::Time& ref, std::int64_t i, std::int64_t minute,
                                     std::int64_t second);
json::Time GetFutureMinuteTimeSpecific(const json::Time& ref, std::int64_t i, std::int64_t second);
json::Time GetFutureMonthTimeSpecific(const json::Time& ref, std::int64_t i, std::int64_t day, std::int64_t hour,
                                      std::int64_t minute, std::int64_t second);
json::Time GetFutureYearTimeSpecific(const json::Time& ref, std::int64_t i, std::int64_t month, std::int64_t day,
                                     std::int64_t hour, std::int64_t minute, std::int64_t second);

// The start of the unit i units after the reference's (local zone).
json::Time GetFutureMinuteTime(const json::Time& ref, std::int64_t i);
json::Time GetFutureHourTime(const json::Time& ref, std::int64_t i);
json::Time GetFutureDayTime(const json::Time& ref, std::int64_t i);
json::Time GetFutureMonthTime(const json::Time& ref, std::int64_t i);
json::Time GetFutureYearTime(const json::Time& ref, std::int64_t i);

}  // namespace nb::service::util::timex
