/*
 * Reads JSON numbers as double, rounds them for display and converts run times from seconds to a
 * display unit. Rounding goes through decimal text: the value is printed with a fixed number of
 * decimals and parsed back, which gives the double nearest to the shown number. The functions keep
 * no state apart from one compiled pattern.
 */
#include "pkg/utils/number.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdio>

namespace nb::pkg::utils {

namespace numberx = service::util::numberx;

namespace {

// f in decimal with exactly digits decimals, correctly rounded.
std::string fixed_text(double f, int digits) {
  if (digits < 0) digits = 0;
  // The first call only measures. One more byte is needed for the terminating zero, which the
  // resize then removes.
  const int n = std::snprintf(nullptr, 0, "%.*f", digits, f);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", digits, f);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

double fixed_round(double f, int digits) {
  auto r = numberx::ParseFloat(fixed_text(f, digits));
  // A text that does not read back yields 0 here, while FormatRuntimeUnit reports it as an error.
  return r ? *r : 0;
}

int decimals(double fixed) {
  if (std::isnan(fixed) || fixed < 0) return 0;
  if (fixed > 300) return 300;  // beyond any double's decimals
  return static_cast<int>(fixed);
}

}  // namespace

errors::Result<double> GetFloatNumber(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Int32:
    case json::Kind::Int64:
      return static_cast<double>(*v.if_int());
    case json::Kind::Float32:
    case json::Kind::Float64:
      return *v.if_double();
    case json::Kind::NumberText: {
      auto f = numberx::ParseFloat(*v.if_number_text());
      if (!f) return errors::Err(errors::Plain(""));
      return *f;
    }
    default:
      return errors::Err(errors::Plain("该字段不是数字"));
  }
}

double FormatFloatThreeDigit(double f) { return fixed_round(f, 3); }

double FormatFloatFourDigit(double f) { return fixed_round(f, 4); }

// Rounds twice: 1.2349 to 2 digits becomes 1.235 first, then 123.5 rounds to 124 and gives 1.24,
// where a single rounding would give 1.23.
double RoundFloat(int digits, double f) {
  const double a = fixed_round(f, digits + 1);
  const double p = std::pow(10.0, digits);
  return std::round(a * p) / p;
}

errors::Result<double> FormatRuntimeUnit(const ShowSetting& show, double v) {
  double value = v;
  // Seconds need no conversion but still go through the policy below, unlike an unknown unit,
  // which returns at once.
  if (show.unit == "s") {
  } else if (show.unit == "m") {
    value = v / 60;
  } else if (show.unit == "h") {
    value = v / 3600;
  } else if (show.unit == "d") {
    value = v / 86400;
  } else {
    return v;
  }
  const int fixed = decimals(show.fixed);
  // "ceil" and "floor" go to whole numbers and ignore the decimals setting.
  if (show.policy == "ceil") return std::ceil(value);
  if (show.policy == "floor") return std::floor(value);
  if (show.policy == "round") return RoundFloat(fixed, value);
  // Prints one decimal too many and drops it: 100 s in minutes with 1 decimal is "1.67", then
  // "1.6". The printing itself rounds, so 1.99 with 0 decimals is "2.0", then "2.", and gives 2.
  std::string text = fixed_text(value, fixed + 1);
  text.pop_back();
  auto r = numberx::ParseFloat(text);
  NB_TRY(r);
  return *r;
}

bool IsTimeGroup(std::string_view text) {
  // Compiled on the first call and then shared. In RE2 "$" matches only at the very end of the
  // text, so a trailing newline does not pass.
  static const RE2 re(R"(^time\(\d+(s|m|h|d|w|mo|y|n)\)$)");
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace nb::pkg::utils
