/*
 * Turns time texts into json::Time and back along two separate paths. ParseRecordTime derives a
 * pattern from the text's shape and hands both to timex with the zone the caller chose.
 * ParseRFC3339 scans the text by hand from left to right, checks the ranges, and lets the suffix
 * decide: none means local wall-clock time, resolved through the C library, while an offset is
 * subtracted from the wall clock.
 */
#include "service/entitys/record_time.h"

#include "json/civil.h"
#include "service/util/timex/timex.h"

#include <cctype>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace nb::service::entitys {

namespace {

struct Civil {
  std::int64_t year = 0;
  int month = 1, day = 1, hour = 0, min = 0, sec = 0;
  std::int64_t nanos = 0;
};

// Seconds since the epoch of a wall-clock time in the local zone; the zone's
// rules come from the C library (TZ).
std::int64_t local_unix(const Civil& c, std::int32_t& offset) {
  std::int64_t as_utc = json::DaysFromCivil<std::int64_t>(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.min * 60 + c.sec;
  // Two passes find the offset valid at that local time.
  std::int64_t guess = as_utc;
  // The first pass looks up the offset as if the wall clock were UTC, which can fall on the wrong
  // side of a zone change; the second looks again at the corrected instant. For 2023-05-06
  // 07:08:09 in Shanghai, 1683356889 minus 28800 gives 1683328089, and the second pass leaves it
  // there.
  for (int i = 0; i < 2; ++i) {
    std::time_t t = static_cast<std::time_t>(guess);
    std::tm tm{};
    localtime_r(&t, &tm);
    guess = as_utc - tm.tm_gmtoff;
  }
  // Looked up once more so that the reported offset is the one in force at the returned instant.
  std::time_t t = static_cast<std::time_t>(guess);
  std::tm tm{};
  localtime_r(&t, &tm);
  offset = static_cast<std::int32_t>(tm.tm_gmtoff);
  return guess;
}

// Reads between min and max decimal digits at pos. On failure pos stays put, but out has already
// been overwritten. Callers ask for at most nine digits, so out cannot overflow.
bool digits(std::string_view s, std::size_t& pos, int min, int max, std::int64_t& out) {
  int n = 0;
  out = 0;
  while (n < max && pos + n < s.size() && std::isdigit(static_cast<unsigned char>(s[pos + n]))) {
    out = out * 10 + (s[pos + n] - '0');
    ++n;
  }
  if (n < min) return false;
  pos += static_cast<std::size_t>(n);
  return true;
}

}  // namespace

errors::Result<json::Time> ParseRecordTime(std::string_view text, bool utc) {
  namespace timex = util::timex;
  return timex::ConvertStringToTime(timex::FormatTimeFormat(text), text,
                                    utc ? timex::Zone::UTC() : timex::Zone::Local());
}

std::string FormatRecordTime(const json::Time& t) { return t.RFC3339(); }
std::string FormatRecordTime(const std::optional<json::Time>& t) { return t ? t->RFC3339() : std::string(); }

errors::Result<json::Time> ParseRFC3339(std::string_view text) {
  // Date and time, then optional fraction, then "Z" or an offset.
  auto bad = [&] { return errors::Err(errors::Errorf("parsing time %q as %q: cannot parse", std::string(text),
                                                     std::string("2006-01-02T15:04:05Z07:00"))); };
  std::size_t pos = 0;
  Civil c;
  std::int64_t v = 0;
  if (!digits(text, pos, 4, 4, v)) return bad();
  c.year = v;
  if (pos >= text.size() || text[pos++] != '-' || !digits(text, pos, 2, 2, v)) return bad();
  c.month = static_cast<int>(v);
  if (pos >= text.size() || text[pos++] != '-' || !digits(text, pos, 2, 2, v)) return bad();
  c.day = static_cast<int>(v);
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != ' ')) return bad();
  ++pos;
  if (!digits(text, pos, 2, 2, v)) return bad();
  c.hour = static_cast<int>(v);
  if (pos >= text.size() || text[pos++] != ':' || !digits(text, pos, 2, 2, v)) return bad();
  c.min = static_cast<int>(v);
  if (pos >= text.size() || text[pos++] != ':' || !digits(text, pos, 2, 2, v)) return bad();
  c.sec = static_cast<int>(v);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    if (!digits(text, pos, 1, 9, v)) return bad();
    // Pads the fraction to nanoseconds: .5 reads as 5 and is multiplied by ten eight times, giving
    // 500000000. A tenth digit stays unread and is then refused as a bad suffix.
    for (std::size_t i = pos - start; i < 9; ++i) v *= 10;
    c.nanos = v;
  }
  // The month is tested first because DaysInMonth depends on it. A second of 60 is refused.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > json::DaysInMonth(c.year, c.month) || c.hour > 23 || c.min > 59 ||
      c.sec > 59)
    return bad();
  std::int64_t wall = json::DaysFromCivil<std::int64_t>(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.min * 60 + c.sec;
  json::Time t;
  if (pos == text.size()) {
    std::int32_t off = 0;
    auto ns = json::UnixNano(local_unix(c, off), c.nanos);
    if (!ns) return bad();
    t = json::Time(*ns, off);
    return t;
  }
  std::int32_t off = 0;
  if (text[pos] == 'Z' && pos + 1 == text.size()) {
    off = 0;
  } else if ((text[pos] == '+' || text[pos] == '-') && pos + 6 == text.size() && text[pos + 3] == ':') {
    std::size_t p = pos + 1;
    std::int64_t h = 0, m = 0;
    if (!digits(text, p, 2, 2, h)) return bad();
    ++p;
    if (!digits(text, p, 2, 2, m)) return bad();
    off = static_cast<std::int32_t>(h * 3600 + m * 60) * (text[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // Offsets east of UTC are positive, so subtracting one turns the wall clock into UTC seconds.
  auto ns = json::UnixNano(wall - off, c.nanos);
  if (!ns) return bad();
  t = json::Time(*ns, off);
  return t;
}

}  // namespace nb::service::entitys
