#pragma once
// The core's number helpers: its own reader of schedule and query numbers,
// rounding for display, and run times in a data point's display unit.

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/value.h"
#include "service/util/numberx/numberx.h"

namespace nb::pkg::utils {

// Behaves as the kit's.
using service::util::numberx::FormatStringToNumber;

// 32- and 64-bit signed integers, floats, and number texts read as floats
// (a number text that does not read fails with an empty message); every
// other kind, absent included, is "该字段不是数字".
errors::Result<double> GetFloatNumber(const json::Value& v);

// The value written with exactly 3 (4) decimals, correctly rounded, read back.
double FormatFloatThreeDigit(double f);
double FormatFloatFourDigit(double f);

// f rounded half away from zero to digits decimals, after a first rounding
// at the next decimal.
double RoundFloat(int digits, double f);

// The display setting of a data point ("showSetting" of its record).
struct ShowSetting {
  std::string unit;    // "s", "m", "h" or "d"
  double fixed = 0;    // decimals, truncated toward zero
  std::string policy;  // "ceil", "floor", "round", or cut to fixed decimals
};

// A run time in seconds in the display unit with the display policy; any
// unit other than the four gives v unchanged.
errors::Result<double> FormatRuntimeUnit(const ShowSetting& show, double v);

// True for a whole time-bucket grouping key such as "time(5m)".
bool IsTimeGroup(std::string_view text);

}  // namespace nb::pkg::utils
