#pragma once
// Digests shared by the platform services.

#include <string>
#include <string_view>

namespace nb::service::util::hash {

// The SHA-1 digest of b as 40 lower-case hexadecimal digits.
std::string SHA1(std::string_view b);

}  // namespace nb::service::util::hash
