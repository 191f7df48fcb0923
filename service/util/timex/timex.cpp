/*
 * Converts between instants and calendar fields, either at offset 0 or in a tz database zone, and
 * builds span texts and shifted times on top. The shifting functions share one path: CivilOf
 * splits a reference into fields, one or two fields are shifted, and MakeTime carries out-of-range
 * fields over and finds the instant in the local zone. The clock-relative group first views its
 * reading in the local zone, while the GetFuture group takes the reference's fields in its own
 * offset. Zone wraps a database pointer in which null stands for UTC, so failed lookups end up as
 * UTC.
 */
#include "service/util/timex/timex.h"

#include <date/tz.h>

#include <chrono>
#include <cstdlib>
#include <limits>

#include "service/clock/clock.h"
#include "service/util/timex/civil.h"

namespace nb::service::util::timex {

namespace {

constexpr std::string_view kZoneInfoDir = "/usr/share/zoneinfo/";

// locate_zone throws for a name the database lacks. The null returned instead is what Zone treats
// as UTC, so no exception leaves Zone::Local.
const date::time_zone* find_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// Only whole seconds enter the sum, so a fraction in t is dropped. The sum and its conversion to
// nanoseconds are each checked: from 1'700'000'000, adding 7'523'372'036 gives 9'223'372'036,
// which still fits 64-bit nanoseconds, and one second more does not.
std::optional<json::Time> AddSeconds(const json::Time& t, std::int64_t seconds) {
  std::int64_t sec = 0, ns = 0;
  if (__builtin_add_overflow(t.Unix(), seconds, &sec) || __builtin_mul_overflow(sec, std::int64_t{1'000'000'000}, &ns))
    return std::nullopt;
  return json::Time::FromUnixNano(ns, true);
}

// ---- zones ------------------------------------------------------------------

Zone Zone::Local() {
  if (const char* env = std::getenv("TZ"); env != nullptr) {
    std::string_view name = env;
    // The colon has to go before the directory, so that ":/usr/share/zoneinfo/Asia/Shanghai" is
    // reduced to "Asia/Shanghai", the form the database knows.
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.starts_with(kZoneInfoDir)) name.remove_prefix(kZoneInfoDir.size());
    // An empty or unknown TZ means UTC, as the C library reads it.
    if (name.empty()) return UTC();
    return Zone(find_zone(name));
  }
  // The machine's zone is read once, as the C library does: finding it
  // reads the /etc/localtime link, and every query's time ranges ask.
  static const date::time_zone* const machine = [] () -> const date::time_zone* {
    // Catching here lets the static finish its initialisation with null, so a failed lookup is
    // also remembered as UTC. An escaping exception would leave it uninitialised and the next call
    // would try again.
    try {
      return date::current_zone();
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return Zone(machine);
}

Zone Zone::UTC() { return Zone(nullptr); }

std::string Zone::Name() const { return tz_ ? std::string(tz_->name()) : std::string("UTC"); }

// The offset is that of the period containing the instant, daylight saving included, so it must be
// asked for anew for each instant.
std::int32_t Zone::OffsetAt(std::int64_t unix_sec) const {
  if (!tz_) return 0;
  auto info = tz_->get_info(date::sys_seconds{std::chrono::seconds{unix_sec}});
  return static_cast<std::int32_t>(info.offset.count());
}

std::int64_t Zone::UnixOfWall(std::int64_t wall_sec) const {
  if (!tz_) return wall_sec;
  // Without a choose argument, to_sys throws for wall times that are repeated or skipped.
  auto st = tz_->to_sys(date::local_seconds{std::chrono::seconds{wall_sec}}, date::choose::earliest);
  return st.time_since_epoch().count();
}

json::Time Zone::View(std::int64_t unix_nano) const {
  // The offset depends on the instant, so the time is made with offset 0 first and then given the
  // real one. Setting offset_sec changes the view, not the instant.
  json::Time t(unix_nano, 0);
  t.offset_sec = OffsetAt(t.sec);
  return t;
}

json::Time Zone::ViewUnix(std::int64_t sec, std::int32_t nsec) const {
  json::Time t;
  // Seconds are stored directly, with no nanosecond count formed, since that would overflow 64
  // bits past about 9'223'372'036 seconds.
  t.sec = sec;
  t.nsec = nsec;
  t.offset_sec = OffsetAt(sec);
  return t;
}

// ---- fields -----------------------------------------------------------------

Civil CivilOf(const json::Time& t) {
  // Adding the offset first lets the rest be plain day arithmetic. Floor division keeps rem in
  // 0..86399 before 1970 too: -3600 gives day -1 and rem 82800, which is 23:00.
  const std::int64_t secs = t.sec + t.offset_sec;
  const std::int64_t days = detail::FloorDiv<std::int64_t>(secs, 86400);
  const std::int64_t rem = secs - days * 86400;
  Civil c;
  unsigned m = 0, d = 0;
  json::CivilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = t.nsec;
  // Day 0 gives 3 + 1 = 4, Thursday; day -1 gives 3, Wednesday.
  c.weekday = static_cast<int>(detail::FloorMod<std::int64_t>(days + 3, 7)) + 1;  // 1970-01-01 was a Thursday
  return c;
}

std::string DateTimeText(const json::Time& t) {
  const Civil c = CivilOf(t);
  return errors::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, static_cast<std::int64_t>(c.month),
                         static_cast<std::int64_t>(c.day), static_cast<std::int64_t>(c.hour),
                         static_cast<std::int64_t>(c.minute), static_cast<std::int64_t>(c.second));
}

json::Time MakeTime(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                    std::int64_t minute, std::int64_t second, std::int64_t nanosecond, const Zone& zone) {
  detail::Wide wall = 0, ns = 0;
  detail::WallOf(year, month, day, hour, minute, second, nanosecond, wall, ns);
  json::Time t;
  // The sign of the wall time picks the end of the range: year 9999999 gives the latest time, year
  // 0 the earliest. Callers get no sign that this happened.
  if (!detail::ToTime(wall, ns, zone, t)) {
    // Beyond what a time value holds: the nearest time it can hold.
    t = zone.ViewUnix(wall < 0 ? -detail::kMaxUnixSec : detail::kMaxUnixSec, 0);
  }
  return t;
}

// ---- spans ------------------------------------------------------------------

std::string GetFormatTimeSpanString(std::int64_t span) {
  // A unit is reduced by its remainder only when a larger one is present. 90061 gives 1 day, 25 %
  // 24 = 1 hour, 1501 % 60 = 1 minute and 1 second.
  const std::int64_t days = span / 86400;
  const std::int64_t hours = days > 0 ? span / 3600 % 24 : span / 3600;
  const std::int64_t minutes = span >= 3600 ? span / 60 % 60 : span / 60;
  const std::int64_t seconds = span % 60;
  std::string out;
  auto part = [&out](std::int64_t n, const char* unit) {
    if (n == 0) return;
    out += std::to_string(n);
    out += unit;
  };
  part(days, "天");
  part(hours, "小时");
  part(minutes, "分");
  part(seconds, "秒");
  return out;
}

// ---- clock-relative times ---------------------------------------------------

json::Time GetUTCTimeNow(const json::Time& t) {
  json::Time u = t;
  u.offset_sec = 0;
  return u;
}

json::Time Now(const clock::Clock& c) { return json::Time::FromUnixNano(clock::UnixNanos(c)); }

namespace {
// The reading may carry any offset, so it is viewed locally before its fields are taken; otherwise
// "today" could be another zone's day.
Civil local_now(const json::Time& now) { return CivilOf(Zone::Local().View(now)); }
}  // namespace

json::Time GetLastServeralHoursFromZero(std::int64_t i) { return GetLastServeralHoursFromZero(i, json::Time::Now()); }
json::Time GetLastServeralHoursFromZero(std::int64_t i, const json::Time& now) {
  const Civil c = local_now(now);
  // At 02:30 with i = 5 the hour is -3, which MakeTime carries back to 21:00 of the day before. A
  // negative i moves forward.
  return MakeTime(c.year, c.month, c.day, detail::WrapSub(c.hour, i), 0, 0, 0, Zone::Local());
}

json::Time GetLastServeralMinuteFromZero(std::int64_t i) {
  return GetLastServeralMinuteFromZero(i, json::Time::Now());
}
json::Time GetLastServeralMinuteFromZero(std::int64_t i, const json::Time& now) {
  const Civil c = local_now(now);
  return MakeTime(c.year, c.month, c.day, c.hour, detail::WrapSub(c.minute, i), 0, 0, Zone::Local());
}

json::Time GetUnixToOldTimeDay(std::int64_t i) { return GetUnixToOldTimeDay(i, json::Time::Now()); }
json::Time GetUnixToOldTimeDay(std::int64_t i, const json::Time& now) {
  const Civil c = local_now(now);
  // Shifting the day field instead of subtracting 86400 seconds per day keeps the result at
  // midnight across days of 23 or 25 hours. Day 0 is the last day of the month before.
  return MakeTime(c.year, c.month, detail::WrapSub(c.day, i), 0, 0, 0, 0, Zone::Local());
}

json::Time GetUnixToNewTimeDay(std::int64_t i) { return GetUnixToNewTimeDay(i, json::Time::Now()); }
json::Time GetUnixToNewTimeDay(std::int64_t i, const json::Time& now) {
  const Civil c = local_now(now);
  return MakeTime(c.year, c.month, detail::WrapAdd(c.day, i), 0, 0, 0, 0, Zone::Local());
}

json::Time GetUnixToOldYearTime(std::int64_t i, std::int64_t m) {
  return GetUnixToOldYearTime(i, m, json::Time::Now());
}
json::Time GetUnixToOldYearTime(std::int64_t i, std::int64_t m, const json::Time& now) {
  const Civil c = local_now(now);
  // From March 2023, i = 1 and m = 3 give month 0 of 2022, which is December 2021.
  return MakeTime(detail::WrapSub(c.year, i), detail::WrapSub(c.month, m), 1, 0, 0, 0, 0, Zone::Local());
}

// ---- future times -----------------------------------------------------------

json::Time GetFutureDayTimeSpecific(const json::Time& ref, std::int64_t i, std::int64_t hour,
                                    std::int64_t minute, std::int64_t second) {
  const Civil c = CivilOf(ref);
  return MakeTime(c.year, c.month, detail::WrapAdd(c.day, i), hour, minute, second, 0, Zone::Local());
}

json::Time GetFutureHourTimeSpecific(const json::Time& ref, std::int64_t i, std::int64_t minute,
                                     std::int64_t second) {
  const Civil c = CivilOf(ref);
  return MakeTime(c.year, c.month, c.day, detail::WrapAdd(c.hour, i), minute, second, 0, Zone::Local());
}

json::Time GetFutureMinuteTimeSpecific(const json::Time& ref, std::int64_t i, std::int64_t second) {
  const Civil c = CivilOf(ref);
  return MakeTime(c.year, c.month, c.day, c.hour, detail::WrapAdd(c.minute, i), second, 0, Zone::Local());
}

json::Time GetFutureMonthTimeSpecific(const json::Time& ref, std::int64_t i, std::int64_t day, std::int64_t hour,
                                      std::int64_t minute, std::int64_t second) {
  const Civil c = CivilOf(ref);
  // The day is counted on from day 1 of the target month, so day 31 of a 30-day month becomes day
  // 1 of the next one.
  return MakeTime(c.year, detail::WrapAdd(c.month, i), day, hour, minute, second, 0, Zone::Local());
}

json::Time GetFutureYearTimeSpecific(const json::Time& ref, std::int64_t i, std::int64_t month, std::int64_t day,
                                     std::int64_t hour, std::int64_t minute, std::int64_t second) {
  const Civil c = CivilOf(ref);
  return MakeTime(detail::WrapAdd(c.year, i), month, day, hour, minute, second, 0, Zone::Local());
}

json::Time GetFutureMinuteTime(const json::Time& ref, std::int64_t i) {
  const Civil c = CivilOf(ref);
  return MakeTime(c.year, c.month, c.day, c.hour, detail::WrapAdd(c.minute, i), 0, 0, Zone::Local());
}

json::Time GetFutureHourTime(const json::Time& ref, std::int64_t i) {
  const Civil c = CivilOf(ref);
  // Hour 10 plus 14 is 24, which carries to midnight of the next day.
  return MakeTime(c.year, c.month, c.day, detail::WrapAdd(c.hour, i), 0, 0, 0, Zone::Local());
}

json::Time GetFutureDayTime(const json::Time& ref, std::int64_t i) {
  const Civil c = CivilOf(ref);
  return MakeTime(c.year, c.month, detail::WrapAdd(c.day, i), 0, 0, 0, 0, Zone::Local());
}

json::Time GetFutureMonthTime(const json::Time& ref, std::int64_t i) {
  const Civil c = CivilOf(ref);
  // Day 1 is used in place of the reference's day: 31 January plus one month would otherwise spill
  // over into March.
  return MakeTime(c.year, detail::WrapAdd(c.month, i), 1, 0, 0, 0, 0, Zone::Local());
}

json::Time GetFutureYearTime(const json::Time& ref, std::int64_t i) {
  const Civil c = CivilOf(ref);
  return MakeTime(detail::WrapAdd(c.year, i), 1, 1, 0, 0, 0, 0, Zone::Local());
}

}  // namespace nb::service::util::timex
