/*
 * Turns schedule text into Schedule objects and works out their due times. Parse splits the text
 * at whitespace, then either builds an EverySchedule from "@every", swaps a named descriptor for
 * its six-field expression, or passes the text on to ParseFields. There ParseField, ParseRange and
 * Value reduce each field to a bit mask, and SpecSchedule::Next walks the local calendar until a
 * date and time fits all the masks. Next only reads what parsing stored, so one schedule can be
 * asked again and again.
 */
#include "service/cron/schedule.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "json/civil.h"
#include "json/text.h"

namespace nb::service::cron {

namespace {

// The inclusive range of one field. Values become bit positions in Field::bits, so max has to stay
// below 64.
struct Bounds {
  int min, max;
  const char* const* names;  // lower-case names for min..max, or nullptr
  const char* what;
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kSeconds{0, 59, nullptr, "second"};
constexpr Bounds kMinutes{0, 59, nullptr, "minute"};
constexpr Bounds kHours{0, 23, nullptr, "hour"};
constexpr Bounds kDom{1, 31, nullptr, "day of month"};
constexpr Bounds kMonths{1, 12, kMonthNames, "month"};
constexpr Bounds kDow{0, 6, kDayNames, "day of week"};

// Bit v is set when value v matches: "1-5" sets bits 1 to 5, which is 62.
struct Field {
  std::uint64_t bits = 0;
  bool star = false;  // "*" or "?" without a step: matches everything
  bool Has(int v) const { return (bits >> v) & 1u; }
};

// Keeps empty parts, so "1,,2" gives three and Value then refuses the middle one. The result has
// at least one element, which is why callers read index 0 unchecked. The parts are views into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // Trailing whitespace ends with j == i and adds no field; blank text therefore gives an empty
    // list.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Tries names before numbers: "Mon" is lowered, found at index 1 and returned as 1. The upper and
// lower bounds of the field are left to ParseRange.
errors::Result<int> Value(std::string_view text, const Bounds& b) {
  if (b.names) {
    std::string lower = text::ToLower(text);
    for (int v = b.min; v <= b.max; ++v) {
      if (lower == b.names[v - b.min]) return v;
    }
  }
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Requiring p to reach the end refuses "5x", which would otherwise read as 5. A number too big
  // for int fails through ec.
  if (text.empty() || ec != std::errc{} || p != text.data() + text.size() || v < 0) {
    return errors::Err(errors::Errorf("failed to parse %s %q", b.what, text));
  }
  return v;
}

// One comma-separated part: "*", "?", "a", "a-b", each optionally "/step".
errors::Result<void> ParseRange(std::string_view expr, const Bounds& b, Field& f) {
  auto range_step = Split(expr, '/');
  if (range_step.size() > 2) return errors::Err(errors::Errorf("too many slashes: %q", expr));
  auto lo_hi = Split(range_step[0], '-');
  if (lo_hi.size() > 2) return errors::Err(errors::Errorf("too many hyphens: %q", expr));
  int start = 0, end = 0, step = 1;
  bool any = false;
  if (lo_hi[0] == "*" || lo_hi[0] == "?") {
    if (lo_hi.size() != 1) return errors::Err(errors::Errorf("a range cannot start with %q: %q", lo_hi[0], expr));
    start = b.min;
    end = b.max;
    any = true;
  } else {
    auto s = Value(lo_hi[0], b);
    NB_TRY(s);
    start = end = *s;
    if (lo_hi.size() == 2) {
      auto e = Value(lo_hi[1], b);
      NB_TRY(e);
      end = *e;
    }
  }
  if (range_step.size() == 2) {
    int st = 0;
    auto text = range_step[1];
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), st);
    if (text.empty() || ec != std::errc{} || p != text.data() + text.size() || st <= 0) {
      return errors::Err(errors::Errorf("bad step in %q", expr));
    }
    // In the seconds field "5/20" gives 5, 25 and 45, while "5-30/20" gives only 5 and 25.
    step = st;
    // "a/n" runs from a to the end of the field.
    if (lo_hi.size() == 1 && !any) end = b.max;
  }
  // Has to come before the loop that sets bits, as it keeps every shift inside the 64-bit mask.
  if (start < b.min || end > b.max) {
    return errors::Err(errors::Errorf("%s out of range (%d-%d): %q", b.what, b.min, b.max, expr));
  }
  if (start > end) return errors::Err(errors::Errorf("beginning of range after end: %q", expr));
  for (int v = start; v <= end; v += step) f.bits |= std::uint64_t{1} << v;
  if (any && step == 1) f.star = true;
  return {};
}

// The parts of a list add to the same mask, so overlaps do no harm: "1,1-3" sets bits 1, 2 and 3.
// One bad part fails the whole field.
errors::Result<Field> ParseField(std::string_view text, const Bounds& b) {
  Field f;
  for (auto part : Split(text, ',')) {
    NB_TRY(ParseRange(part, b, f));
  }
  return f;
}

// 0 = Sunday.
int Weekday(int y, int m, int d) {
  return json::WeekdayOfDays(json::DaysFromCivil<std::int64_t>(y, static_cast<unsigned>(m), static_cast<unsigned>(d)));
}

class SpecSchedule final : public Schedule {
 public:
  Field sec, min, hour, dom, month, dow;

  bool DayMatches(int y, int m, int d) const {
    bool dom_ok = dom.Has(d);
    bool dow_ok = dow.Has(Weekday(y, m, d));
    // With either day field unrestricted both must match; with both
    // restricted either one is enough.
    if (dom.star || dow.star) return dom_ok && dow_ok;
    // Day of month 13 with day of week 5 matches each 13th and each Friday; 13 with "?" matches
    // the 13th alone.
    return dom_ok || dow_ok;
  }

  TimePoint Next(TimePoint after) const override {
    // The first whole second strictly later than after: both 10:00:00 and 10:00:00.5 give
    // 10:00:01.
    auto base = std::chrono::floor<std::chrono::seconds>(after) + std::chrono::seconds(1);
    std::time_t t0 = Clock::to_time_t(base);
    std::tm lt{};
    localtime_r(&t0, &lt);
    const int sy = lt.tm_year + 1900, smo = lt.tm_mon + 1, sd = lt.tm_mday, sh = lt.tm_hour, smi = lt.tm_min,
              ss = lt.tm_sec;
    // Walk the civil calendar field by field from the start time; a candidate
    // is turned into an instant by the zone (a wall time skipped by a clock
    // change moves forward, a repeated one is taken once).
    for (int y = sy; y <= sy + 5; ++y) {
      // The ty, tmo, td, th and tmi flags say that all larger fields still equal the start time.
      // Only then does a smaller field begin at its start value; otherwise it begins at its
      // minimum. For "0 0/30 * * * *" after 10:59:30, minute 59 does not match, hour 11 begins at
      // minute 0, and the result is 11:00:00.
      const bool ty = y == sy;
      for (int mo = ty ? smo : 1; mo <= 12; ++mo) {
        const bool tmo = ty && mo == smo;
        if (!month.Has(mo)) continue;
        // Days past the end of a month are not tried, so day 31 skips the shorter months.
        for (int d = tmo ? sd : 1; d <= json::DaysInMonth(y, mo); ++d) {
          const bool td = tmo && d == sd;
          if (!DayMatches(y, mo, d)) continue;
          for (int h = td ? sh : 0; h <= 23; ++h) {
            const bool th = td && h == sh;
            if (!hour.Has(h)) continue;
            for (int mi = th ? smi : 0; mi <= 59; ++mi) {
              const bool tmi = th && mi == smi;
              if (!min.Has(mi)) continue;
              for (int s = tmi ? ss : 0; s <= 59; ++s) {
                if (!sec.Has(s)) continue;
                // Filled anew for each candidate, because mktime normalizes the struct in place.
                std::tm c{};
                c.tm_year = y - 1900;
                c.tm_mon = mo - 1;
                c.tm_mday = d;
                c.tm_hour = h;
                c.tm_min = mi;
                c.tm_sec = s;
                // Lets mktime work out whether daylight saving time applies to this date.
                c.tm_isdst = -1;
                std::time_t t = std::mktime(&c);
                if (t == -1) continue;
                auto tp = Clock::from_time_t(t);
                // When clocks go back, mktime may resolve a repeated wall time to its first pass,
                // which can lie at or before after. Such a candidate is passed over to keep the
                // result strictly later.
                if (tp > after) return tp;
              }
            }
          }
        }
      }
    }
    // Reached by expressions that fit no date in the years tried, such as February 30. Cron::Run
    // passes over an entry with this value.
    return TimePoint{};
  }
};

class EverySchedule final : public Schedule {
 public:
  explicit EverySchedule(std::chrono::seconds d) : delay(d) {}
  std::chrono::seconds delay;
  TimePoint Next(TimePoint after) const override {
    // Counts from the time given, with its fraction dropped: 10:00:00.5 and a delay of 1 s give
    // 10:00:01. The result is later than after only if delay is at least one second, which Parse
    // ensures.
    return std::chrono::floor<std::chrono::seconds>(after) + delay;
  }
};

errors::Result<std::shared_ptr<const Schedule>> ParseFields(std::string_view spec) {
  auto fs = Fields(spec);
  if (fs.size() != 6) {
    return errors::Err(errors::Errorf("expected exactly 6 fields, found %d: %s", static_cast<int>(fs.size()), spec));
  }
  auto s = std::make_shared<SpecSchedule>();
  // The order here is the order of the fields in the text.
  const std::array<std::pair<Field*, const Bounds*>, 6> parts{{{&s->sec, &kSeconds},
                                                              {&s->min, &kMinutes},
                                                              {&s->hour, &kHours},
                                                              {&s->dom, &kDom},
                                                              {&s->month, &kMonths},
                                                              {&s->dow, &kDow}}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto f = ParseField(fs[i], *parts[i].second);
    NB_TRY(f);
    *parts[i].first = *f;
  }
  return std::shared_ptr<const Schedule>(s);
}

}  // namespace

// Adds up number and unit pairs: "1m30s" is 60e9 + 30e9 = 90e9 ns. Negative results are allowed
// here; Parse refuses them for "@every".
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string orig(text);
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return errors::Err(errors::Errorf("invalid duration %q", orig));
  struct Unit {
    std::string_view name;
    double ns;
  };
  static constexpr Unit kUnits[] = {{"ns", 1},          {"us", 1e3},  {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3},
                                    {"ms", 1e6},        {"s", 1e9},   {"m", 60e9},        {"h", 3600e9}};
  double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
    }
    if (!digits) return errors::Err(errors::Errorf("invalid duration %q", orig));
    double num = 0;
    if (auto [end, ec] = std::from_chars(s.data(), s.data() + i, num); ec != std::errc() || end != s.data() + i)
      return errors::Err(errors::Errorf("invalid duration %q", orig));
    s.remove_prefix(i);
    // A unit runs to the next digit or dot. The number scan takes no exponent, so "1e3s" fails on
    // the unknown unit "e".
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    if (u == 0) return errors::Err(errors::Errorf("missing unit in duration %q", orig));
    auto name = s.substr(0, u);
    const Unit* found = nullptr;
    for (const auto& unit : kUnits)
      if (unit.name == name) found = &unit;
    if (!found) return errors::Err(errors::Errorf("unknown unit %q in duration %q", name, orig));
    total += num * found->ns;
    s.remove_prefix(u);
  }
  // Keeps the sum within the range of int64 before it is rounded and converted.
  if (total > 9.2e18) return errors::Err(errors::Errorf("invalid duration %q", orig));
  auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(total)));
  // The sign covers the whole sum: "-1m30s" is minus 90 seconds.
  return neg ? -ns : ns;
}

errors::Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec) {
  auto fs = Fields(spec);
  if (fs.empty()) return errors::Err(errors::New("empty spec string"));
  if (fs[0].starts_with("@")) {
    static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
        {"@yearly", "0 0 0 1 1 *"},  {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
        {"@weekly", "0 0 0 * * 0"},  {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
        {"@hourly", "0 0 * * * *"},
    };
    if (fs[0] == "@every") {
      // The duration must be a single word, so "@every 1h 30m" is refused and "@every 1h30m" is
      // accepted.
      if (fs.size() != 2) return errors::Err(errors::Errorf("failed to parse duration %s", spec));
      auto d = ParseDuration(fs[1]);
      if (!d) return errors::Err(errors::Errorf("failed to parse duration %s: %s", spec, d.error().Error()));
      if (d->count() <= 0) return errors::Err(errors::Errorf("the duration of %s must be positive", spec));
      // Runs are whole seconds apart, at least one.
      auto secs = std::max(std::chrono::floor<std::chrono::seconds>(*d), std::chrono::seconds(1));
      // "1.5s" becomes 1 s, and "250ms" floors to 0 and is raised to 1 s.
      return std::shared_ptr<const Schedule>(std::make_shared<EverySchedule>(secs));
    }
    // Descriptors must stand alone and match exactly, including case. "@weekly" leaves the day of
    // month at "*", so DayMatches needs both day fields to match and only Sundays remain.
    if (fs.size() == 1) {
      for (const auto& [name, expr] : kNamed)
        if (fs[0] == name) return ParseFields(expr);
    }
    return errors::Err(errors::Errorf("unrecognized descriptor: %s", spec));
  }
  return ParseFields(spec);
}

}  // namespace nb::service::cron
