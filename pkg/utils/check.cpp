#include "pkg/utils/check.h"

#include <re2/re2.h>

#include "json/json.h"

namespace nb::pkg::utils {

namespace {


bool has_outside(std::string_view s, const RE2& re) {
  if (!json::ValidUTF8(s)) return true;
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

bool HasSpecialCharacter(std::string_view s) {
  static const RE2 re(R"([^0-9a-zA-Z@!#$%^&*()\-=_+\p{Han}]+)");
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
  NB_TRY(ta);
  auto tb = json::MarshalValue(b);
  NB_TRY(tb);
  return *ta == *tb;
}

}  // namespace nb::pkg::utils
