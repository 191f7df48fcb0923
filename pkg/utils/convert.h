#pragma once
// The core's value helpers: scalar to text and the path setter used for asset
// records. They behave as the kit's (service/util/formatx).

#include <string>

#include "errors/errors.h"
#include "json/value.h"

namespace nb::pkg::utils {

// The text of a scalar; the empty text for kinds without one.
std::string InterfaceTypeToString(const json::Value& v);

// Sets value at path (segments joined by separator, "." when blank) inside
// nested maps and lists, creating what is missing.
errors::Result<void> BaseSet(json::Value& m, const std::string& path, const std::string& separator,
                             const json::Value& value);

}  // namespace nb::pkg::utils
