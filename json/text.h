#pragma once
// Small text helpers every layer uses: trimming, ASCII letter case, joining
// and quoting. Letter case and white space are ASCII only (the C locale's
// classes), as header names, keys and settings words need. Header-only, so
// the lowest libraries (values, errors) can use them too.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace nb::text {

namespace detail {
constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace detail

// s without leading and trailing white space (space, \t, \n, \v, \f, \r).
inline std::string_view TrimView(std::string_view s) {
  while (!s.empty() && detail::IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && detail::IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = detail::Lower(c);
  return out;
}

inline std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = detail::Upper(c);
  return out;
}

// Equal when ASCII letters are compared without regard to case.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (detail::Lower(a[i]) != detail::Lower(b[i])) return false;
  return true;
}

inline std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// s between two q, every q inside doubled: the quoting of SQL identifiers
// and string literals.
inline std::string Enclose(std::string_view s, char q) {
  std::string out(1, q);
  for (char c : s) {
    out += c;
    if (c == q) out += q;
  }
  out += q;
  return out;
}

// Appends the short escape of c (\" \\ \n \r \t), which JSON texts and
// quoted texts share; false when c has none.
inline bool AppendShortEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: return false;
  }
}

// s in double quotes with ", \ and control characters escaped (\n, \r, \t,
// else \xNN): the quoted form of texts in messages and log records.
inline void AppendQuote(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (AppendShortEscape(out, c)) continue;
    if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

inline std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

// Empty or white space only (the characters TrimView removes).
inline bool IsBlank(std::string_view s) { return TrimView(s).empty(); }

inline std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

}  // namespace nb::text
