#pragma once
// Scans of JSON text that decode nothing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nb::json {

// The first text value of a JSON document longer than limit bytes as
// written (escapes counted as sent): the member it belongs to, "" outside
// any object; nullopt when there is none. A linear scan, no decoding, so a
// caller can refuse a body before it builds anything of it.
std::optional<std::string> TextValueOver(std::string_view text, std::size_t limit);

}  // namespace nb::json
