#pragma once
// The compact JSON Web Token form with HMAC signatures: base64url segments
// without padding, header.payload.signature, signed with HS256/384/512.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace nb::service::pkg::auth::jwtauth {

enum class SigningMethod { HS256, HS384, HS512 };

// "HS256", "HS384", "HS512".
std::string_view Alg(SigningMethod m);
// The method of an algorithm name (exact, case included); nullopt for any other.
std::optional<SigningMethod> MethodOf(std::string_view alg);

std::string Base64URLEncode(std::string_view data);
// Unpadded base64url only; padding or any other character fails.
errors::Result<std::string> Base64URLDecode(std::string_view text);

// The HMAC of data under key with the method's digest, raw bytes.
errors::Result<std::string> Sign(SigningMethod m, std::string_view key, std::string_view data);

// An HMAC key prepared once for many signatures with one method.
class Signer {
 public:
  Signer(SigningMethod m, std::string_view key);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  SigningMethod method() const { return method_; }
  bool Matches(SigningMethod m, std::string_view key) const { return m == method_ && key == key_; }
  // The base64url text of the signature of data.
  errors::Result<std::string> SignEncoded(std::string_view data) const;

 private:
  SigningMethod method_;
  std::string key_;
  void* ctx_ = nullptr;  // the keyed MAC context, duplicated per signature
};

// The header of a token.
struct TokenHeader {
  std::string Alg;
  std::string Typ;
};

// Compares the signature text of a token with the expected one in constant time.
bool SignatureEqual(std::string_view expected, std::string_view got);

}  // namespace nb::service::pkg::auth::jwtauth
