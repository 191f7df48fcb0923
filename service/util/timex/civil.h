#pragma once
// Calendar arithmetic behind the time helpers (proleptic Gregorian, any
// year). Sums of fields are done in 128 bits so that no field value can
// overflow before the result is checked against what a time value holds.

#include <cstdint>
#include <limits>

#include "json/civil.h"
#include "service/util/timex/timex.h"

namespace nb::service::util::timex::detail {

using Wide = __int128;

inline constexpr std::int64_t kNanosPerSec = 1'000'000'000;

template <class T>
constexpr T FloorDiv(T a, T b) {
  T q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
template <class T>
constexpr T FloorMod(T a, T b) {
  return a - FloorDiv(a, b) * b;
}

// Two's-complement sums, as the platform's integers wrap.
constexpr std::int64_t WrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
constexpr std::int64_t WrapSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// Wall-clock seconds (from 1970-01-01 00:00 of the zone) and the leftover
// nanoseconds [0, 1e9) of the normalised fields.
inline void WallOf(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour, std::int64_t minute,
                   std::int64_t second, std::int64_t nanosecond, Wide& wall, Wide& ns) {
  const Wide m0 = static_cast<Wide>(month) - 1;
  const Wide y = static_cast<Wide>(year) + FloorDiv<Wide>(m0, 12);
  const unsigned m = static_cast<unsigned>(FloorMod<Wide>(m0, 12)) + 1;
  const Wide days = json::DaysFromCivil<Wide>(y, m, 1) + (static_cast<Wide>(day) - 1);
  wall = days * 86400 + static_cast<Wide>(hour) * 3600 + static_cast<Wide>(minute) * 60 + second +
         FloorDiv<Wide>(nanosecond, kNanosPerSec);
  ns = FloorMod<Wide>(nanosecond, kNanosPerSec);
}

// The bound of the seconds a built time may have (about 25,000 years either
// side of 1970): past every four-digit year, and within the years that the
// zone database computes with.
inline constexpr std::int64_t kMaxUnixSec = 800'000'000'000;

// The time at the wall clock in the zone; false when it lies past
// kMaxUnixSec.
inline bool ToTime(Wide wall, Wide ns, const Zone& zone, json::Time& out) {
  // A day of margin for the zone's offset; the exact bound is checked below.
  if (wall < -kMaxUnixSec + 86400 || wall > kMaxUnixSec - 86400) return false;
  const Wide unix_sec = zone.UnixOfWall(static_cast<std::int64_t>(wall));
  if (unix_sec < -kMaxUnixSec || unix_sec > kMaxUnixSec) return false;
  out = zone.ViewUnix(static_cast<std::int64_t>(unix_sec), static_cast<std::int32_t>(ns));
  return true;
}

}  // namespace nb::service::util::timex::detail
