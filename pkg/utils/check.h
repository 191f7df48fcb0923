#pragma once
// Checks run on what users type before it is stored: identifier alphabets,
// reserved field names, password strength and JSON equality.

#include <string_view>

#include "errors/errors.h"
#include "json/value.h"

namespace nb::pkg::utils {

// Each is true when the text holds at least one character outside its
// alphabet (invalid UTF-8 counts as such a character); the empty text is false.
// Row and table ids: ASCII letters and digits, ! @ $ ( ) : - _ and Han characters.
bool HasSpecialCharacterUid(std::string_view s);
// System-variable ids: as HasSpecialCharacterUid without the parentheses.
bool HasSpecialCharacterUidSystemVar(std::string_view s);
// Names of log retention plans: ASCII letters and digits, Han characters
// and @ ! # $ % ^ & * ( ) - = _ +.
bool HasSpecialCharacter(std::string_view s);
// Data-point ids: ASCII letters and digits and $ : - _.
bool HasSpecialCharacterTagID(std::string_view s);

// True for a purely numeric data-point id: digits, an optional point, digits.
bool HasOnlyNumTagID(std::string_view s);
// True when the field name begins with "_" or "$" (reserved for the system).
bool HasIllegealSchema(std::string_view s);

// Number of character classes (digit, lower-case, upper-case, mark) present,
// 0 to 4; fails for a password shorter than 4 bytes.
errors::Result<int> CheckPasswordStrength(std::string_view password);

// True when both values encode to the same JSON (sorted keys, 1.0 as 1).
// Fails when either cannot be encoded (NaN, infinities).
errors::Result<bool> IsEqualObject(const json::Value& a, const json::Value& b);

inline constexpr const char* kErrPasswordTooShort = "密码长度小于4";

}  // namespace nb::pkg::utils
