#pragma once
// Calendar arithmetic of the proleptic Gregorian calendar (any year, also
// before year 1): the one place where civil dates turn into day numbers and
// back. Day 0 is 1970-01-01.

#include <cstdint>
#include <optional>

namespace nb::json {

// Nanoseconds since the epoch of secs seconds and nanos more; nullopt for an
// instant 64 bits of nanoseconds cannot hold (before 1677 or after 2262,
// such as the year-one zero time), which would otherwise wrap into another.
inline std::optional<std::int64_t> UnixNano(std::int64_t secs, std::int64_t nanos) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, nanos, &ns))
    return std::nullopt;
  return ns;
}

constexpr bool IsLeapYear(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Days of month m (1..12) in year y.
constexpr int DaysInMonth(std::int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a civil date (month 1..12, day from 1). I is any
// signed integer type wide enough for the caller's years.
template <class I>
constexpr I DaysFromCivil(I y, unsigned m, unsigned d) {
  y -= m <= 2;
  const I era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<I>(doe) - 719468;
}

// The civil date of day z since 1970-01-01.
constexpr void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Writes v as exactly n decimal digits (zero-padded, v < 10^n) at p; the
// end. Time texts are written field by field with it: a formatted print of
// each field cost more than the rest of a row's encoding.
constexpr char* PutDigits(char* p, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  return p + n;
}

// Day of the week of day z since 1970-01-01 (a Thursday), 0 = Sunday.
constexpr int WeekdayOfDays(std::int64_t z) { return static_cast<int>(z >= -4 ? (z + 4) % 7 : (z + 5) % 7 + 6); }

}  // namespace nb::json
