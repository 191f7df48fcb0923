/*
 * Shifts times by calendar units, finds the boundaries of custom schedules and derives reading
 * patterns from sample dates. The shifting functions split the reference into fields in its own
 * offset, change one field and let MakeTime carry any field that is out of range. Both schedule
 * functions go through boundary, which reads numbers from the setting and hands them to the kit's
 * functions. Both pattern functions go through derive, which judges a sample by its separators,
 * marker letters and piece lengths and does not check that the pieces are digits.
 */
#include "pkg/utils/time.h"

#include <cmath>
#include <limits>
#include <vector>

#include "pkg/utils/number.h"

namespace nb::pkg::utils {

namespace timex = service::util::timex;

namespace {

timex::Zone local() { return timex::Zone::Local(); }

// Adds as unsigned so that a huge shift wraps around; signed overflow would be undefined
// behaviour.
std::int64_t add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace

// A negative result is carried by MakeTime: 10:20 with i = -25 becomes minute -5 of hour 10, which
// is 09:55.
json::Time GetFutureMinuteTime(const json::Time& ref, std::int64_t i) {
  const auto c = timex::CivilOf(ref);
  return timex::MakeTime(c.year, c.month, c.day, c.hour, add(c.minute, i), c.second, 0, local());
}

json::Time GetFutureHourTime(const json::Time& ref, std::int64_t i) {
  const auto c = timex::CivilOf(ref);
  return timex::MakeTime(c.year, c.month, c.day, add(c.hour, i), c.minute, c.second, 0, local());
}

json::Time GetFutureDayTime(const json::Time& ref, std::int64_t i) {
  const auto c = timex::CivilOf(ref);
  return timex::MakeTime(c.year, c.month, add(c.day, i), c.hour, c.minute, c.second, 0, local());
}

// The day is passed on unchanged, so it may not exist in the target month: 31 January 2023 with i
// = -2 is 31 November 2022, which becomes 1 December.
json::Time GetFutureMonthTime(const json::Time& ref, std::int64_t i) {
  const auto c = timex::CivilOf(ref);
  return timex::MakeTime(c.year, add(c.month, i), c.day, c.hour, c.minute, c.second, 0, local());
}

// 29 February 2024 plus one year is 29 February 2025, carried to 1 March.
json::Time GetFutureYearTime(const json::Time& ref, std::int64_t i) {
  const auto c = timex::CivilOf(ref);
  return timex::MakeTime(add(c.year, i), c.month, c.day, c.hour, c.minute, c.second, 0, local());
}

// Hour -8 in UTC is midnight at UTC+8: a reference in May 2023 with i = 0 gives 30 April 16:00
// UTC. The month is the one the reference shows in its own offset, not the one at UTC+8.
json::Time GetFutureMonthTimeUTC(const json::Time& ref, std::int64_t i) {
  const auto c = timex::CivilOf(ref);
  return timex::MakeTime(c.year, add(c.month, i), 1, -8, 0, 0, 0, timex::Zone::UTC());
}

json::Time GetFutureYearTimeUTC(const json::Time& ref, std::int64_t i) {
  const auto c = timex::CivilOf(ref);
  return timex::MakeTime(add(c.year, i), 1, 1, -8, 0, 0, 0, timex::Zone::UTC());
}

bool IsSameDay(const json::Time& a, const json::Time& b) {
  const auto x = timex::CivilOf(a);
  const auto y = timex::CivilOf(b);
  return x.year == y.year && x.month == y.month && x.day == y.day;
}

// For -1 the 0 is also the true remainder, as -1 divides every integer; for 0 it is a chosen
// value.
std::int64_t GetInfluxOffset(std::int64_t start, std::int64_t interval) {
  // An interval of -1 would overflow the division of the smallest start.
  if (interval == 0 || interval == -1) return 0;
  return start % interval;
}

namespace {

// Converting a double outside the int64 range is undefined, so such values are clamped and NaN
// becomes 0. The upper test uses >= because 2^63 itself no longer fits, the lower one < because
// -2^63 still does.
std::int64_t truncate(double f) {
  if (std::isnan(f)) return 0;
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// The members of the setting in order, truncated toward zero; the first one
// that is not a number is the error.
errors::Result<std::vector<std::int64_t>> read_members(const json::Value& setting,
                                                       std::initializer_list<std::string_view> keys) {
  std::vector<std::int64_t> out;
  out.reserve(keys.size());
  static const json::Value kAbsent;
  for (auto key : keys) {
    const json::Value* v = setting.find(key);
    // A missing member is passed on as a default Value, so it fails the same way as a member that
    // is not a number.
    auto f = GetFloatNumber(v ? *v : kAbsent);
    NB_TRY(f);
    out.push_back(truncate(*f));
  }
  return out;
}

// The boundary with the unit offset i; week_start asks for the boundary in
// start's week (i is then the setting's weekday).
errors::Result<json::Time> boundary(std::string_view type, const json::Value& setting, const json::Time& start,
                                    bool first) {
  // 0 stays in start's own unit and 1 moves to the following one. With minute 30 and second 15, an
  // "hour" schedule at 10:20:30 gives 10:30:15 or 11:30:15; the result is not compared with start.
  const std::int64_t i = first ? 0 : 1;
  if (type == "minute") {
    auto m = read_members(setting, {"second"});
    NB_TRY(m);
    return GetFutureMinuteTimeSpecific(start, i, (*m)[0]);
  }
  if (type == "hour") {
    auto m = read_members(setting, {"minute", "second"});
    NB_TRY(m);
    return GetFutureHourTimeSpecific(start, i, (*m)[0], (*m)[1]);
  }
  if (type == "day") {
    auto m = read_members(setting, {"hour", "minute", "second"});
    NB_TRY(m);
    return GetFutureDayTimeSpecific(start, i, (*m)[0], (*m)[1], (*m)[2]);
  }
  if (type == "week") {
    // The next week boundary is seven days after start's date at the set clock time, so "week" is
    // neither read nor required.
    if (!first) {
      auto m = read_members(setting, {"hour", "minute", "second"});
      NB_TRY(m);
      return GetFutureDayTimeSpecific(start, 7, (*m)[0], (*m)[1], (*m)[2]);
    }
    auto m = read_members(setting, {"week", "hour", "minute", "second"});
    NB_TRY(m);
    const std::int64_t w = timex::CivilOf(start).weekday;
    // The weekday runs from Monday as 1 to Sunday as 7: on a Sunday with "week" 1 this is 1 - 7 =
    // -6, the Monday before. Unsigned subtraction keeps a setting clamped to the smallest integer
    // from overflowing.
    const std::int64_t days = static_cast<std::int64_t>(static_cast<std::uint64_t>((*m)[0]) - w);
    return GetFutureDayTimeSpecific(start, days, (*m)[1], (*m)[2], (*m)[3]);
  }
  if (type == "month") {
    auto m = read_members(setting, {"day", "hour", "minute", "second"});
    NB_TRY(m);
    return GetFutureMonthTimeSpecific(start, i, (*m)[0], (*m)[1], (*m)[2], (*m)[3]);
  }
  if (type == "year") {
    auto m = read_members(setting, {"month", "day", "hour", "minute", "second"});
    NB_TRY(m);
    return GetFutureYearTimeSpecific(start, i, (*m)[0], (*m)[1], (*m)[2], (*m)[3], (*m)[4]);
  }
  // The setting has not been read here, so an unknown type succeeds even with an empty setting.
  // Type names are matched with case.
  return start;
}

}  // namespace

errors::Result<json::Time> GetSpecificTime(std::string_view schedule_type, const json::Value& setting,
                                           const json::Time& start) {
  return boundary(schedule_type, setting, start, false);
}

errors::Result<json::Time> GetSpecificStartTime(std::string_view schedule_type, const json::Value& setting,
                                                const json::Time& start) {
  return boundary(schedule_type, setting, start, true);
}

// ---- reading patterns ---------------------------------------------------------

namespace {

// Empty pieces are kept, and even an empty string gives one piece, so callers may read element 0
// unchecked.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const auto at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

std::string year_field(std::size_t len) {
  if (len == 2) return "{YY}";
  if (len == 4) return "{YYYY}";
  return "";
}
std::string one_or_two(std::size_t len, const char* one, const char* two) {
  if (len == 1) return one;
  if (len == 2) return two;
  return "";
}

// The number of parts picks the layout. A part of unexpected length adds nothing but its separator
// stays: "2023/123/16" gives "{YYYY}//{DD}".
std::string date_pattern(std::string_view piece, char sep) {
  const auto parts = split(piece, sep);
  const std::string s(1, sep);
  switch (parts.size()) {
    case 1:
      return year_field(parts[0].size());
    case 2:
      return year_field(parts[0].size()) + s + one_or_two(parts[1].size(), "{M}", "{MM}");
    case 3:
      // Only a four-character first part means year first; otherwise the order is month, day,
      // year, so "5/6/23" gives "{M}/{D}/{YY}".
      if (parts[0].size() == 4) {
        return "{YYYY}" + s + one_or_two(parts[1].size(), "{M}", "{MM}") + s +
               one_or_two(parts[2].size(), "{D}", "{DD}");
      }
      return one_or_two(parts[0].size(), "{M}", "{MM}") + s + one_or_two(parts[1].size(), "{D}", "{DD}") + s +
             year_field(parts[2].size());
    default:
      return "";
  }
}

std::string time_pattern(std::string_view piece) {
  const auto parts = split(piece, ':');
  if (parts.empty() || parts.size() > 3) return "";
  std::string out = one_or_two(parts[0].size(), "{H}", "{H}");
  if (parts.size() >= 2) out += ":" + one_or_two(parts[1].size(), "{m}", "{mm}");
  if (parts.size() == 3) out += ":" + one_or_two(parts[2].size(), "{s}", "{ss}");
  return out;
}

// The shared derivation; hyphen is the "-" form (its own fixed patterns and
// a suffix that does not look for ":").
std::string derive(std::string_view sample, char sep, bool hyphen) {
  const std::string s(1, sep);
  const std::size_t len = sample.size();
  std::string out;
  // A "T" selects fixed fields whatever the lengths of the pieces.
  if (sample.find('T') != std::string_view::npos) {
    out = "{YYYY}" + s + "{MM}" + s + "{DD}T{H}:{mm}:{ss}";
  } else {
    const auto pieces = split(sample, ' ');
    if (pieces.size() == 1) {
      // The space stays even without a time, so "2023/5/6" gives a pattern that ends in a blank.
      out = date_pattern(pieces[0], sep) + " ";
    } else if (pieces.size() == 2) {
      out = date_pattern(pieces[0], sep) + " " + time_pattern(pieces[1]);
    } else {
      out = " ";
    }
  }
  // Length 10 overrides all that was worked out above, so "12/31/2023" also gets the year-first
  // pattern.
  if (len == 10) return "{YYYY}" + s + "{MM}" + s + "{DD}";
  if (sample.find('Z') == std::string_view::npos) {
    if (hyphen || sample.find(':') != std::string_view::npos) {
      // A full date and time takes 19 characters, so at length 25 the last six are an offset such
      // as "+08:00", copied literally.
      if (len == 25) {
        out += sample.substr(19, 6);
      } else if (len >= 27) {
        // Besides the 19 characters there are a point and a six-character offset, 26 in all;
        // length 29 therefore means three fraction digits.
        out += "{." + std::to_string(len - 26) + "}";
        out += sample.substr(len - 6);
      }
    }
  } else if (len == 20) {
    out += "Z";
  } else if (len >= 22) {
    // Here the fixed part is 19 characters, the point and the "Z", 21 in all: a sample ending in
    // "09.25Z" has length 23 and gives "{.2}Z".
    out += "{." + std::to_string(len - 21) + "}Z";
  }
  return out;
}

}  // namespace

std::string FormatTimeFormatSlash(std::string_view sample) { return derive(sample, '/', false); }

std::string FormatTimeFormatMDY(std::string_view sample) { return derive(sample, '-', true); }

}  // namespace nb::pkg::utils
