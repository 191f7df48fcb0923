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

// The time at the wall clock in the zone; false when it lies outside what a
// time value (nanoseconds in 64 bits) holds.
inline bool ToTime(Wide wall, Wide ns, const Zone& zone, json::Time& out) {
  constexpr Wide kMaxSec = std::numeric_limits<std::int64_t>::max() / kNanosPerSec;
  // A day of margin for the zone's offset; the exact bound is checked below.
  if (wall < -kMaxSec + 86400 || wall > kMaxSec - 86400) return false;
  const Wide unix_sec = zone.UnixOfWall(static_cast<std::int64_t>(wall));
  const Wide total = unix_sec * kNanosPerSec + ns;
  if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max()) {
    return false;
  }
  out = zone.View(static_cast<std::int64_t>(total));
  return true;
}

}  // namespace nb::service::util::timex::detail
