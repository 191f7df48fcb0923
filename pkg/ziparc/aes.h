#pragma once
// WinZip AES-256 of one entry: keys from the password and salt
// (PBKDF2-HMAC-SHA1, 1000 rounds), AES in counter mode with a little-endian
// counter from 1, and the HMAC-SHA1 of the ciphertext cut to 10 bytes.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace nb::pkg::ziparc::aes {

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kVerifierSize = 2;
inline constexpr std::size_t kMacSize = 10;

class Cipher {
 public:
  Cipher() = default;
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // Derives the keys; verifier receives the password check value.
  errors::Result<void> Init(std::string_view password, const std::uint8_t* salt,
                            std::array<std::uint8_t, kVerifierSize>& verifier);
  // Encrypts in place (and authenticates the ciphertext).
  errors::Result<void> Encrypt(std::string& data);
  // Authenticates the ciphertext, then decrypts it in place.
  errors::Result<void> Decrypt(std::string& data);
  // The authentication code of what passed.
  errors::Result<std::array<std::uint8_t, kMacSize>> Mac();

 private:
  errors::Result<void> xorStream(std::string& data);
  void release();
  EVP_CIPHER_CTX* ecb_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  EVP_MAC* macAlg_ = nullptr;
  std::array<std::uint8_t, 16> counter_{};
  std::array<std::uint8_t, 16> stream_{};
  std::size_t used_ = 16;  // bytes of stream_ consumed
};

}  // namespace nb::pkg::ziparc::aes
