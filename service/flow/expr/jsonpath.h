#pragma once
// The path reader of templates over a JSON text. A path is segments joined
// by "."; a segment names an object member ("*" and "?" match any run of
// characters and one character, the first matching member wins), or on an
// array an index; "#" is an array's length, "#." and a path the list of that
// path's values over the elements; "\" makes the next character literal.
// What is found comes back as the JSON text it has in the document.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nb::service::flow::expr {

// The segments of a path, escapes kept (they still matter for matching).
std::vector<std::string> SplitPath(std::string_view path);

// The JSON text at path in doc, verbatim; nullopt when the path reaches no
// value (a null member is a value).
std::optional<std::string> GetPath(std::string_view doc, std::string_view path);

}  // namespace nb::service::flow::expr
