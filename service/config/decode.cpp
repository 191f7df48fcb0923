#include "service/config/decode.h"

#include <charconv>
#include <cmath>

namespace nb::service::config {

namespace detail {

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

bool IsText(const json::Value& v) { return v.kind() == json::Kind::String || v.kind() == json::Kind::NumberText; }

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
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  return d;
}

}  // namespace

errors::Result<std::string> ToText(const json::Value& v, std::string_view path) {
  if (IsText(v)) return v.as_string();
  if (v.is_bool()) return std::string(v.as_bool() ? "true" : "false");
  if (v.is_signed()) return std::to_string(v.as_int());
  if (v.is_unsigned()) return std::to_string(v.as_uint());
  if (v.is_float()) return errors::FormatFloatV(v.as_double(), v.kind() == json::Kind::Float32 ? 32 : 64);
  return errors::Err(detail::Mismatch(path, "text", v));
}

errors::Result<std::int64_t> ToInt(const json::Value& v, std::string_view path) {
  if (v.is_signed()) return v.as_int();
  if (v.is_unsigned()) {
    if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return errors::Err(CannotParse(path, "int", std::to_string(v.as_uint())));
    }
    return static_cast<std::int64_t>(v.as_uint());
  }
  if (v.is_bool()) return std::int64_t{v.as_bool() ? 1 : 0};
  if (v.is_float()) {
    double d = v.as_double();
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
      return errors::Err(CannotParse(path, "int", errors::FormatFloatV(d)));
    }
    return static_cast<std::int64_t>(d);
  }
  if (IsText(v)) {
    const auto& s = v.as_string();
    if (s.empty()) return std::int64_t{0};
    std::int64_t i = 0;
    if (ParseWhole(s, i)) return i;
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
  if (v.is_unsigned()) return v.as_uint();
  if (v.is_signed()) {
    if (v.as_int() < 0) return errors::Err(CannotParse(path, "uint", std::to_string(v.as_int())));
    return static_cast<std::uint64_t>(v.as_int());
  }
  if (v.is_bool()) return std::uint64_t{v.as_bool() ? 1u : 0u};
  if (v.is_float()) {
    double d = v.as_double();
    if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d >= 1.8446744073709552e19) {
      return errors::Err(CannotParse(path, "uint", errors::FormatFloatV(d)));
    }
    return static_cast<std::uint64_t>(d);
  }
  if (IsText(v)) {
    const auto& s = v.as_string();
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
  if (v.is_bool()) return v.as_bool();
  if (v.is_signed()) return v.as_int() != 0;
  if (v.is_unsigned()) return v.as_uint() != 0;
  if (v.is_float()) return v.as_double() != 0;
  if (IsText(v)) {
    const auto& s = v.as_string();
    if (s.empty()) return false;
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
  if (!r) return errors::Err(r.error());
  out = std::move(*r);
  return {};
}

errors::Result<void> DecodeValue(const json::Value& v, bool& out, std::string_view path) {
  if (v.is_null()) return {};
  auto r = ToBool(v, path);
  if (!r) return errors::Err(r.error());
  out = *r;
  return {};
}

}  // namespace nb::service::config
