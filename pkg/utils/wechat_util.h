#pragma once
// Signature of the official-account callback.

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace nb::pkg::utils {

// The error of a signature asked for while no callback token is configured.
inline constexpr std::string_view kErrNoCallbackToken = "未配置公众号回调令牌";

// SHA-1 (40 lower-case hexadecimal digits) of token, timestamp and nonce
// sorted in ascending byte order and joined. token is the configured callback
// token: without one every callback is refused, so an empty token is an
// error rather than a signature anyone could compute.
errors::Result<std::string> MakeSignature(std::string_view token, std::string_view timestamp,
                                          std::string_view nonce);

}  // namespace nb::pkg::utils
