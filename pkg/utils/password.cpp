#include "pkg/utils/password.h"

#include <sodium.h>

#include <string>

namespace nb::pkg::utils {

namespace {

constexpr std::string_view kArgon2idPrefix = "$argon2id$";

bool Ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Digests of both texts, so the comparison takes the same time whatever
// their lengths and contents.
bool SameText(std::string_view a, std::string_view b) {
  unsigned char da[crypto_generichash_BYTES], db[crypto_generichash_BYTES];
  crypto_generichash(da, sizeof da, reinterpret_cast<const unsigned char*>(a.data()), a.size(), nullptr, 0);
  crypto_generichash(db, sizeof db, reinterpret_cast<const unsigned char*>(b.data()), b.size(), nullptr, 0);
  return sodium_memcmp(da, db, sizeof da) == 0;
}

}  // namespace

errors::Result<std::string> HashPassword(std::string_view password) {
  if (!Ready()) return errors::Err(errors::New("密码模块初始化失败"));
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return errors::Err(errors::New("密码加密失败"));
  return std::string(out);
}

bool IsPasswordHash(std::string_view stored) {
  return stored.size() < crypto_pwhash_STRBYTES && stored.substr(0, kArgon2idPrefix.size()) == kArgon2idPrefix;
}

bool VerifyPassword(std::string_view stored, std::string_view password) {
  if (password.empty() || stored.empty() || !Ready()) return false;
  if (!IsPasswordHash(stored)) return SameText(stored, password);
  std::string text(stored);  // the library wants a terminated text
  return crypto_pwhash_str_verify(text.c_str(), password.data(), password.size()) == 0;
}

bool PasswordNeedsRehash(std::string_view stored) {
  if (!IsPasswordHash(stored) || !Ready()) return true;
  std::string text(stored);
  return crypto_pwhash_str_needs_rehash(text.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0;
}

}  // namespace nb::pkg::utils
