/*
 * Converts loosely typed settings values into the text, integer or flag that a settings member
 * holds, refusing numbers that are not whole or do not fit. Each converter tries the kinds a value
 * may be stored as, one after another, and ends in a Mismatch error when none applies; in the
 * number and flag converters, a usable kind with unusable content gives a CannotParse error
 * instead. The DecodeValue functions here and the templates in the header deal with null first and
 * then call these converters, passing the key's path along for the error text.
 */
#include "service/config/decode.h"

#include <charconv>
#include <cmath>

namespace nb::service::config {

namespace detail {

// An empty path is the root of the tree, so the first name gets no leading dot: "" and "App" give
// "App", then "App" and "Flow" give "App.Flow".
std::string JoinPath(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string out(path);
  out += '.';
  out += name;
  return out;
}

errors::ResponseError Mismatch(std::string_view path, std::string_view want, const json::Value& v) {
  return errors::Plain(errors::Sprintf("'%s' expected a %s, got %s", path, want, json::KindName(v.kind())));
}

}  // namespace detail

namespace {

errors::ResponseError CannotParse(std::string_view path, std::string_view type, std::string_view text) {
  return errors::Plain(errors::Sprintf("cannot parse '%s' as %s: %q", path, type, text));
}

// Succeeds only when the number spans the whole text. std::from_chars refuses a leading plus sign,
// hence the strip; a lone "+" becomes empty and fails. On failure out may already hold a partial
// result (12 for "12x"), so callers must read it only after true.
template <class I>
bool ParseWhole(std::string_view s, I& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// A JSON number text such as "3.0" or "1e3" that names a whole number.
std::optional<double> WholeFloat(std::string_view s) {
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // from_chars also reads "inf" and "nan", which the isfinite test turns away; the trunc
  // comparison rejects fractions such as 1.5.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  return d;
}

}  // namespace

errors::Result<std::string> ToText(const json::Value& v, std::string_view path) {
  if (const std::string* s = v.if_text()) return *s;
  if (const bool* b = v.if_bool()) return std::string(*b ? "true" : "false");
  if (const std::int64_t* i = v.if_int()) return std::to_string(*i);
  if (const std::uint64_t* u = v.if_uint()) return std::to_string(*u);
  // A 32-bit number arrives widened to double, where 0.1f is 0.10000000149011612; passing its
  // width tells the formatter which precision the value really had.
  if (const double* d = v.if_double()) return errors::FormatFloatV(*d, v.kind() == json::Kind::Float32 ? 32 : 64);
  return errors::Err(detail::Mismatch(path, "text", v));
}

errors::Result<std::int64_t> ToInt(const json::Value& v, std::string_view path) {
  if (const std::int64_t* i = v.if_int()) return *i;
  if (const std::uint64_t* u = v.if_uint()) {
    // Above 9223372036854775807 the cast below would yield a negative number.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return errors::Err(CannotParse(path, "int", std::to_string(*u)));
    }
    return static_cast<std::int64_t>(*u);
  }
  if (const bool* b = v.if_bool()) return std::int64_t{*b ? 1 : 0};
  if (const double* pd = v.if_double()) {
    double d = *pd;
    // The bounds are -2^63, which fits, and 2^63, which does not, hence < on one side and >= on
    // the other. The true maximum 2^63 - 1 has no exact double. The test must precede the cast,
    // since casting an out-of-range double is undefined.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
      return errors::Err(CannotParse(path, "int", errors::FormatFloatV(d)));
    }
    return static_cast<std::int64_t>(d);
  }
  if (const std::string* text = v.if_text()) {
    const auto& s = *text;
    if (s.empty()) return std::int64_t{0};
    std::int64_t i = 0;
    if (ParseWhole(s, i)) return i;
    // Only number text may take the floating-point route: the number 1e3 gives 1000, while the
    // string "1e3" is an error. The integer parse goes first because a double would round
    // 9007199254740993 to 9007199254740992.
    if (v.kind() == json::Kind::NumberText) {
      if (auto d = WholeFloat(s); d && *d >= -9.2233720368547758e18 && *d < 9.2233720368547758e18) {
        return static_cast<std::int64_t>(*d);
      }
    }
    return errors::Err(CannotParse(path, "int", s));
  }
  return errors::Err(detail::Mismatch(path, "number", v));
}

errors::Result<std::uint64_t> ToUint(const json::Value& v, std::string_view path) {
  if (const std::uint64_t* u = v.if_uint()) return *u;
  if (const std::int64_t* i = v.if_int()) {
    // A plain cast would wrap -1 to 18446744073709551615.
    if (*i < 0) return errors::Err(CannotParse(path, "uint", std::to_string(*i)));
    return static_cast<std::uint64_t>(*i);
  }
  if (const bool* b = v.if_bool()) return std::uint64_t{*b ? 1u : 0u};
  if (const double* pd = v.if_double()) {
    double d = *pd;
    // The upper bound is 2^64, one past the largest uint64, so it is itself excluded.
    if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d >= 1.8446744073709552e19) {
      return errors::Err(CannotParse(path, "uint", errors::FormatFloatV(d)));
    }
    return static_cast<std::uint64_t>(d);
  }
  if (const std::string* text = v.if_text()) {
    const auto& s = *text;
    if (s.empty()) return std::uint64_t{0};
    std::uint64_t u = 0;
    if (ParseWhole(s, u)) return u;
    if (v.kind() == json::Kind::NumberText) {
      if (auto d = WholeFloat(s); d && *d >= 0 && *d < 1.8446744073709552e19) return static_cast<std::uint64_t>(*d);
    }
    return errors::Err(CannotParse(path, "uint", s));
  }
  return errors::Err(detail::Mismatch(path, "number", v));
}

errors::Result<bool> ToBool(const json::Value& v, std::string_view path) {
  if (const bool* b = v.if_bool()) return *b;
  if (const std::int64_t* i = v.if_int()) return *i != 0;
  if (const std::uint64_t* u = v.if_uint()) return *u != 0;
  if (const double* d = v.if_double()) return *d != 0;
  if (const std::string* text = v.if_text()) {
    const auto& s = *text;
    if (s.empty()) return false;
    // Texts are compared with fixed spellings, not read as numbers: the integer 2 is true, but the
    // text "2" is an error, as is "yes".
    for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
      if (s == t) return true;
    }
    for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
      if (s == f) return false;
    }
    return errors::Err(CannotParse(path, "bool", s));
  }
  return errors::Err(detail::Mismatch(path, "flag", v));
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  // Empty items and spaces are kept: "a,,b" gives three items and "a," gives two, the last one
  // empty. On the final pass c is npos, and substr then takes the whole remainder.
  while (true) {
    auto c = s.find(',');
    out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

errors::Result<void> DecodeValue(const json::Value& v, std::string& out, std::string_view path) {
  if (v.is_null()) return {};
  auto r = ToText(v, path);
  NB_TRY(r);
  // Assigned only after a successful conversion, so a failed one leaves the member's earlier value
  // in place.
  out = std::move(*r);
  return {};
}

errors::Result<void> DecodeValue(const json::Value& v, bool& out, std::string_view path) {
  if (v.is_null()) return {};
  auto r = ToBool(v, path);
  NB_TRY(r);
  out = *r;
  return {};
}

}  // namespace nb::service::config
