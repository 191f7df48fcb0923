/*
 * Refuses an empty token, then sorts the three callback inputs, joins them without a separator and
 * hashes the result.
 */
#include "pkg/utils/wechat_util.h"

#include <algorithm>
#include <array>

#include "service/util/hash/hash.h"

namespace nb::pkg::utils {

errors::Result<std::string> MakeSignature(std::string_view token, std::string_view timestamp,
                                          std::string_view nonce) {
  if (token.empty()) return errors::Err(errors::New(kErrNoCallbackToken));
  // The views borrow the arguments, so sorting reorders the views and copies no text.
  std::array<std::string_view, 3> parts{token, timestamp, nonce};
  std::sort(parts.begin(), parts.end());
  std::string joined;
  joined.reserve(token.size() + timestamp.size() + nonce.size());
  for (auto p : parts) joined += p;
  std::string sig = service::util::hash::SHA1(joined);
  if (sig.empty()) return errors::Err(errors::New("计算签名失败"));
  return sig;
}

}  // namespace nb::pkg::utils
