/*
 * Carries the keystream and authentication state of one encrypted entry on top of OpenSSL. Init
 * comes first, as it derives the keys and restarts the counter; then Encrypt or Decrypt takes the
 * entry's chunks in order, and Mac closes it. Both directions share one XOR step and feed the HMAC
 * with ciphertext, so they differ in which of the two steps runs first. Chunks may have any
 * length, because the position inside the current keystream block is kept between calls.
 */
#include "pkg/ziparc/aes.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

namespace nb::pkg::ziparc::aes {

Cipher::~Cipher() { release(); }

void Cipher::release() {
  if (ecb_) EVP_CIPHER_CTX_free(ecb_);
  if (mac_) EVP_MAC_CTX_free(mac_);
  if (macAlg_) EVP_MAC_free(macAlg_);
  ecb_ = nullptr;
  mac_ = nullptr;
  macAlg_ = nullptr;
}

errors::Result<void> Cipher::Init(std::string_view password, const std::uint8_t* salt,
                                  std::array<std::uint8_t, kVerifierSize>& verifier) {
  release();  // one cipher serves one entry after another
  std::array<std::uint8_t, 66> keys{};
  // The 66 bytes split into 32 for the AES key, 32 for the HMAC key and 2 for the password check.
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt, kSaltSize, 1000,
                             static_cast<int>(keys.size()), keys.data()) != 1)
    return errors::Err(errors::New("zip: key derivation failed"));
  ecb_ = EVP_CIPHER_CTX_new();
  if (!ecb_ || EVP_EncryptInit_ex(ecb_, EVP_aes_256_ecb(), nullptr, keys.data(), nullptr) != 1)
    return errors::Err(errors::New("zip: cipher set-up failed"));
  EVP_CIPHER_CTX_set_padding(ecb_, 0);
  macAlg_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  mac_ = macAlg_ ? EVP_MAC_CTX_new(macAlg_) : nullptr;
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (!mac_ || EVP_MAC_init(mac_, keys.data() + 32, 32, params) != 1)
    return errors::Err(errors::New("zip: authentication set-up failed"));
  verifier = {keys[64], keys[65]};
  counter_.fill(0);
  // Marks the block as used up, so the first data byte steps the counter from 0 to 1 before it is
  // encrypted.
  used_ = 16;
  return {};
}

errors::Result<void> Cipher::xorStream(std::string& data) {
  for (auto& ch : data) {
    // After Init, 20 bytes use all of block 1 and 4 bytes of block 2; the next call goes on at
    // byte 4 of block 2.
    if (used_ == 16) {
      // the counter is a little-endian number, first block 1
      for (auto& b : counter_)
        if (++b != 0) break;
      int n = 0;
      if (EVP_EncryptUpdate(ecb_, stream_.data(), &n, counter_.data(), 16) != 1 || n != 16)
        return errors::Err(errors::Plain("zip: decryption error"));
      used_ = 0;
    }
    ch = static_cast<char>(static_cast<std::uint8_t>(ch) ^ stream_[used_++]);
  }
  return {};
}

errors::Result<void> Cipher::Encrypt(std::string& data) {
  NB_TRY(xorStream(data));
  if (EVP_MAC_update(mac_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return errors::Err(errors::New("zip: authentication failed"));
  return {};
}

errors::Result<void> Cipher::Decrypt(std::string& data) {
  if (EVP_MAC_update(mac_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return errors::Err(errors::New("zip: authentication failed"));
  return xorStream(data);
}

errors::Result<std::array<std::uint8_t, kMacSize>> Cipher::Mac() {
  std::array<std::uint8_t, 20> full{};
  std::size_t n = 0;
  // HMAC-SHA1 gives 20 bytes, of which the first 10 are kept. The context is now finished, so the
  // next entry needs Init again.
  if (EVP_MAC_final(mac_, full.data(), &n, full.size()) != 1 || n < kMacSize)
    return errors::Err(errors::New("zip: authentication failed"));
  std::array<std::uint8_t, kMacSize> out{};
  for (std::size_t i = 0; i < kMacSize; ++i) out[i] = full[i];
  return out;
}

}  // namespace nb::pkg::ziparc::aes
