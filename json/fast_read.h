#pragma once
// The codec's two readers: Parse tries the fast one first and leaves to the
// complete one what the fast one declines.

#include <optional>
#include <string_view>

#include "json/json.h"

namespace nb::json {

// The value of text, or nullopt when the complete reader must decide: the
// text is malformed, nests deeper than kMaxDepth, or holds a number the fast
// reader does not take. A value it gives is the one the complete reader
// would give.
std::optional<Value> FastParse(std::string_view text);

// The complete reader alone: every number rule and message of the codec.
// Parse refuses a byte-order mark before either reader runs, and NUL bytes
// (which the fast reader declines) before the complete one.
Result<Value> CompleteParse(std::string_view text, DecodeOptions opt = {});

}  // namespace nb::json
