/*
 * Reads numbers out of dynamic JSON values and out of texts. The map and document readers first
 * pick a member, then share read_number with GetFloatNumber, so they agree on which kinds count as
 * numbers and on the error texts. GetFloat takes its own path: it accepts texts, booleans and
 * unsigned integers but does not follow references. The text readers check the syntax themselves
 * before or after std::from_chars, whose grammar differs from the one accepted here. No state is
 * kept between calls apart from two compiled patterns.
 */
#include "service/util/numberx/numberx.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "json/text.h"

namespace nb::service::util::numberx {

namespace {

// These texts reach callers as the whole error message, and numberx_test.cpp compares them
// literally, so a change here needs the same change there.
constexpr std::string_view kNotNumber = "该字段不是数字";
constexpr std::string_view kEmpty = "该字段值为空";
constexpr std::string_view kNotFloat = "不能转浮点数,数据类型未知或错误";


errors::ResponseError syntax_error(std::string_view text) {
  return errors::Plain(errors::Sprintf("parsing %q: invalid syntax", text));
}
errors::ResponseError range_error(std::string_view text) {
  return errors::Plain(errors::Sprintf("parsing %q: value out of range", text));
}

// Integers truncate toward zero; values beyond 64 bits saturate (NaN gives 0)
// rather than being undefined.
std::int64_t truncate(double f) {
  // NaN compares false with everything, so without this line it would pass both bounds below and
  // reach the cast, which is undefined for it.
  if (std::isnan(f)) return 0;
  // The bound is 2^63, which a double holds exactly while the largest int64 is not representable;
  // hence >= here. -2^63 is itself a valid int64, hence the strict < below.
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// A number as the shared readers see it: signed integers, floats and
// references to them.
struct Number {
  // Selects which of the two members below holds the value; the other stays 0. Integers are kept
  // apart from f because a double cannot hold all 64-bit values.
  bool is_float = false;
  std::int64_t i = 0;
  double f = 0;
};

errors::Result<Number> read_number(const json::Value* v) {
  if (v == nullptr || v->is_null()) return errors::Err(errors::Plain(kEmpty));
  if (v->kind() == json::Kind::Ref) {
    const auto& target = *v->if_ref();
    if (!target) return errors::Err(errors::Plain(kEmpty));
    // Only one level of reference is followed, so the recursion below runs at most once.
    if (target->kind() == json::Kind::Ref) return errors::Err(errors::Plain(kNotNumber));
    return read_number(target.get());
  }
  if (const auto* i = v->if_int()) return Number{false, *i, 0};
  if (const auto* d = v->if_double()) return Number{true, 0, *d};
  return errors::Err(errors::Plain(kNotNumber));
}

const json::Value* member(const json::Value& container, json::Kind kind, std::string_view key) {
  // A container of another kind yields null, which read_number reports as an empty field and not
  // as a wrong type.
  if (container.kind() != kind) return nullptr;
  return container.find(key);
}

errors::Result<std::int64_t> int_member(const json::Value* v) {
  auto n = read_number(v);
  NB_TRY(n);
  // The integer is returned without a detour through double, so 9007199254740993 (2^53 + 1) keeps
  // its last digit.
  return n->is_float ? truncate(n->f) : n->i;
}

errors::Result<double> float_member(const json::Value* v) {
  auto n = read_number(v);
  NB_TRY(n);
  return n->is_float ? n->f : static_cast<double>(n->i);
}

}  // namespace

std::string FieldType::String() const {
  if (value == "string" || value == "boolean" || value == "integer" || value == "float") return value;
  return "UNKNOWN";
}

errors::Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return errors::Err(syntax_error(text));
  std::uint64_t u = 0;
  // With the digits checked first, from_chars can fail only because the value exceeds 64 bits, so
  // its failure is reported as a range error. A second sign, as in "+-5", stops here as a syntax
  // error.
  for (char c : s) {
    if (c < '0' || c > '9') return errors::Err(syntax_error(text));
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  if (ec == std::errc::result_out_of_range || p != s.data() + s.size()) return errors::Err(range_error(text));
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    // A negative number may have a magnitude one larger than a positive one:
    // "-9223372036854775808" passes, while the same digits without the minus fail below.
    if (u > kMaxPos + 1) return errors::Err(range_error(text));
    // The magnitude 2^63 does not fit in an int64 before negation, so that one case returns the
    // minimum directly.
    return u == kMaxPos + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(u);
  }
  if (u > kMaxPos) return errors::Err(range_error(text));
  return static_cast<std::int64_t>(u);
}

errors::Result<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (text::EqualFold(s, "inf") || text::EqualFold(s, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (text::EqualFold(s, "nan")) {
    if (s.size() != text.size()) return errors::Err(syntax_error(text));  // no sign on NaN
    return std::numeric_limits<double>::quiet_NaN();
  }
  // from_chars would itself accept a minus and further spellings of infinity and NaN; requiring a
  // digit or point first keeps out "+-5".
  if (s.empty() || !((s.front() >= '0' && s.front() <= '9') || s.front() == '.')) {
    return errors::Err(syntax_error(text));
  }
  double f = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), f, std::chars_format::general);
  // Tested before the range, so a malformed text is a syntax error even when its number is too
  // large. "1e" also ends here, because from_chars stops in front of the "e".
  if (ec == std::errc::invalid_argument || p != s.data() + s.size()) return errors::Err(syntax_error(text));
  // from_chars gives one code for too large and too small and leaves f unchanged, so the text is
  // examined again: "1e400" fails and "1e-400" gives 0.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is a range failure.
    bool nonzero_digit = false;
    for (char c : s) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') nonzero_digit = true;
    }
    const auto e = s.find_first_of("eE");
    const bool neg_exp = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    if (!nonzero_digit || neg_exp) return neg ? -0.0 : 0.0;
    return errors::Err(range_error(text));
  }
  return neg ? -f : f;
}

errors::Result<double> GetFloat(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::String: {
      const std::string& text = *v.if_string();
      auto f = ParseFloat(text);
      if (!f) {
        return errors::Err(errors::Plain(
            errors::Sprintf("转换值 %s 到 %s 错误,%s", text, FieldType{"float"}.String(), f.error().Error())));
      }
      return *f;
    }
    case json::Kind::Bool:
      return *v.if_bool() ? 1.0 : 0.0;
    default:
      break;
  }
  if (const auto* i = v.if_int()) return static_cast<double>(*i);
  if (const auto* u = v.if_uint()) return static_cast<double>(*u);
  if (const auto* d = v.if_double()) return *d;
  return errors::Err(errors::Plain(kNotFloat));
}

errors::Result<double> GetFloatNumber(const json::Value& v) { return float_member(&v); }

errors::Result<std::int64_t> GetIntNumberFromMongoDB(const json::Value& doc, std::string_view key) {
  return int_member(member(doc, json::Kind::Document, key));
}
errors::Result<double> GetFloat64NumberFromMongoDB(const json::Value& doc, std::string_view key) {
  return float_member(member(doc, json::Kind::Document, key));
}
errors::Result<std::int64_t> GetIntNumberFromMap(const json::Value& m, std::string_view key) {
  return int_member(member(m, json::Kind::Map, key));
}
errors::Result<double> GetFloat64NumberFromMap(const json::Value& m, std::string_view key) {
  return float_member(member(m, json::Kind::Map, key));
}

bool IsNumber(std::string_view text) {
  // "$" matches only at the very end of the text in RE2's default mode, so "12\n" is refused, and
  // \d covers ASCII digits only.
  static const RE2 re(R"(^-?\d+(\.\d+)?$)");
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::string GetNumberExp(std::string_view text) {
  // The fraction group does not capture, so the single output receives the whole number: "1.2.3"
  // gives "1.2". found points into text and is copied before returning.
  static const RE2 re(R"((-?\d+(?:\.\d+)?))");
  re2::StringPiece found;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &found)) return "";
  return std::string(found.data(), found.size());
}

errors::Result<json::Value> FormatStringToNumber(std::string_view text) {
  const std::string_view s = nb::text::TrimView(text);
  // The point alone decides the type: "1.5e3" becomes the float 1500, but "1e3" goes to ParseInt
  // and fails on the "e".
  if (s.find('.') == std::string_view::npos) {
    auto i = ParseInt(s);
    NB_TRY(i);
    return json::Value(static_cast<long long>(*i));
  }
  auto f = ParseFloat(s);
  NB_TRY(f);
  return json::Value(*f);
}

}  // namespace nb::service::util::numberx
