#include "service/util/hash/hash.h"

#include <openssl/evp.h>

namespace nb::service::util::hash {

std::string SHA1(std::string_view b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The one-shot digest of in-memory bytes only fails when the library
  // cannot allocate; the empty text then stands for "no digest".
  if (EVP_Digest(b.data(), b.size(), md, &len, EVP_sha1(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0f];
  }
  return out;
}

}  // namespace nb::service::util::hash
