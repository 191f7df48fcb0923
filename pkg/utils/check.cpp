#include "pkg/utils/check.h"

#include <re2/re2.h>

#include "json/json.h"

namespace nb::pkg::utils {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool has_outside(std::string_view s, const RE2& re) {
  if (!valid_utf8(s)) return true;
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool HasSpecialCharacterUid(std::string_view s) {
  static const RE2 re(R"([^0-9a-zA-Z!@$():\-_\p{Han}]+)");
  return has_outside(s, re);
}

bool HasSpecialCharacterUidSystemVar(std::string_view s) {
  static const RE2 re(R"([^0-9a-zA-Z!@$:\-_\p{Han}]+)");
  return has_outside(s, re);
}

bool HasSpecialCharacterTagID(std::string_view s) {
  static const RE2 re(R"([^0-9a-zA-Z$:\-_]+)");
  return has_outside(s, re);
}

bool HasOnlyNumTagID(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == 0) return false;
  if (i < s.size() && s[i] == '.') ++i;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i == s.size();
}

bool HasIllegealSchema(std::string_view s) { return !s.empty() && (s[0] == '_' || s[0] == '$'); }

errors::Result<int> CheckPasswordStrength(std::string_view password) {
  if (password.size() < 4) return errors::Err(errors::Plain(kErrPasswordTooShort));
  bool digit = false, lower = false, upper = false, mark = false;
  constexpr std::string_view marks = "\\.~!@#$%^&*()+_";
  for (char c : password) {
    if (is_digit(c)) digit = true;
    else if (c >= 'a' && c <= 'z') lower = true;
    else if (c >= 'A' && c <= 'Z') upper = true;
    else if (marks.find(c) != std::string_view::npos) mark = true;
  }
  return int{digit} + int{lower} + int{upper} + int{mark};
}

errors::Result<bool> IsEqualObject(const json::Value& a, const json::Value& b) {
  auto ta = json::MarshalValue(a);
  if (!ta) return errors::Err(ta.error());
  auto tb = json::MarshalValue(b);
  if (!tb) return errors::Err(tb.error());
  return *ta == *tb;
}

}  // namespace nb::pkg::utils
