#pragma once
// Resolution of wrapped settings values: a text written as "ENC(" + Base64 +
// ")" stands for the text it encodes, so a value need not appear in clear in
// a file, an environment variable or an etcd document.

#include <string>
#include <string_view>

#include "json/value.h"

namespace nb::service::config {

// Texts of the form ENC(...) become the standard Base64 decoding of what is
// between the parentheses; other texts stay. Lists are resolved element by
// element and maps value by value; other kinds are returned unchanged.
json::Value DecryptConfig(const json::Value& v);

// Standard Base64 (RFC 4648, "=" padding). A malformed text is no error: the
// result is the decoding of the complete four-character groups before the
// first malformed one.
std::string DecodeBase64Lenient(std::string_view s);

}  // namespace nb::service::config
