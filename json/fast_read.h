#pragma once
// The codec's fast reader (json.cpp's Parse tries it first).

#include <optional>
#include <string_view>

#include "json/json.h"

namespace nb::json {

// The value of text, or nullopt when the complete reader must decide: the
// text is malformed, nests deeper than kMaxDepth, or holds a number the fast
// reader does not take. A value it gives is the one the complete reader
// would give.
std::optional<Value> FastParse(std::string_view text);

}  // namespace nb::json
