#pragma once
// The JWT implementation of the token service: HMAC-signed tokens carrying
// the project id, the user id (sub) and the custom claim, with destroyed
// tokens remembered by a Storer until they would expire anyway.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "logger/context.h"
#include "service/clock/clock.h"
#include "service/pkg/auth/auth.h"
#include "service/pkg/auth/jwtauth/jwt.h"

namespace nb::service::pkg::auth::jwtauth {

// The claims of a token, in the order they are written. Registered claims
// are left out when empty or zero; projectId and custom are always written.
struct CustomClaims {
  std::string Audience;                  // "aud"
  std::optional<std::int64_t> ExpiresAt;  // "exp", Unix seconds
  std::string Id;                        // "jti"
  std::optional<std::int64_t> IssuedAt;   // "iat"
  std::string Issuer;                    // "iss"
  std::optional<std::int64_t> NotBefore;  // "nbf"
  std::string Subject;                   // "sub"
  std::string ProjectId;                 // "projectId"
  auth::Custom Custom;                   // "custom"

  void MarshalJSON(json::Writer& w) const;
  errors::Result<void> UnmarshalJSON(const json::Value& v);
};

// The TokenInfo handed out by GenerateToken.
class tokenInfo final : public auth::TokenInfo {
 public:
  std::string AccessToken;
  std::string TokenType;
  std::int64_t ExpiresAt = 0;

  errors::Result<std::string> EncodeToJSON() const override;
  std::string GetAccessToken() const override { return AccessToken; }
  std::int64_t GetExpiresAt() const override { return ExpiresAt; }
  std::string GetTokenType() const override { return TokenType; }
  void MarshalJSON(json::Writer& w) const;
};

// Remembers destroyed tokens.
class Storer {
 public:
  virtual ~Storer() = default;
  // True when the token was destroyed.
  virtual errors::Result<bool> Check(const logger::Context& ctx, std::string_view token) = 0;
  // The same for a verified token of project and user, which a store may
  // send with reads that later steps of the request need.
  virtual errors::Result<bool> CheckFor(const logger::Context& ctx, std::string_view token,
                                        std::string_view /*project*/, std::string_view /*user*/) {
    return Check(ctx, token);
  }
  virtual errors::Result<void> Set(const logger::Context& ctx, std::string_view token,
                                   std::chrono::nanoseconds expiry) = 0;
};

// Hands the verification key for a token's header; its error refuses the token.
using Keyfunc = std::function<errors::Result<std::string>(const TokenHeader& header)>;

struct Options {
  SigningMethod signingMethod = SigningMethod::HS512;
  std::string signingKey;
  Keyfunc keyfunc;  // unset: signingKey for any HMAC method, refusal otherwise
  std::int64_t expired = 7200;  // seconds
  std::string tokenType = "Bearer";
  std::shared_ptr<clock::Clock> clock;  // the time claims are read on; unset: the system clock
};
using Option = std::function<void(Options&)>;

Option SetExpired(std::int64_t seconds);
Option SetSigningKey(std::string key);
Option SetKeyfunc(Keyfunc f);
Option SetSigningMethod(SigningMethod m);
Option SetClock(std::shared_ptr<clock::Clock> c);

// The key function of the service: the key for HS256, HS384 and HS512,
// auth::ErrInvalidToken for any other method (none included). Whatever the
// key function hands, only the configured signing method verifies.
Keyfunc HMACKeyfunc(std::string key);

class JWTAuth final : public auth::Auther {
 public:
  JWTAuth(Options opts, std::shared_ptr<Storer> store);

  errors::Result<void> DestroyToken(const logger::Context& ctx, std::string_view token) override;
  errors::Result<std::shared_ptr<auth::TokenInfo>> GenerateToken(const logger::Context& ctx,
                                                                 const auth::Custom& custom,
                                                                 std::string_view projectID,
                                                                 std::string_view userID) override;
  errors::Result<auth::TokenUser> ParseUserID(const logger::Context& ctx, std::string_view token) override;
  errors::Result<std::shared_ptr<const auth::CheckedToken>> CheckSigned(std::string_view token) override;
  errors::Result<auth::TokenUser> ParseChecked(const logger::Context& ctx, std::string_view token,
                                               const auth::CheckedToken* checked) override;

  // Verifies signature and time claims ("exp" required); failures are 401
  // with code 100010001.
  errors::Result<CustomClaims> Verify(std::string_view token) const;
  // Signs the claims into the compact form (code 100010004 on failure).
  errors::Result<std::string> SignClaims(const CustomClaims& claims) const;

  const Options& options() const { return opts_; }

 private:
  errors::Result<CustomClaims> verify(std::string_view token) const;
  // verify without the time claims, and those alone
  errors::Result<CustomClaims> verifySigned(std::string_view token) const;
  errors::Result<void> checkTimes(const CustomClaims& claims) const;
  // What ParseUserID does after verify: the token store and the project.
  errors::Result<auth::TokenUser> userOf(const logger::Context& ctx, std::string_view token, CustomClaims claims);
  const Signer* signer(SigningMethod m, std::string_view key) const;

  Options opts_;
  std::shared_ptr<Storer> store_;
  std::unique_ptr<Signer> signers_[3];  // per method, over signingKey
  std::string header_[3];               // encoded header per method
};

std::shared_ptr<JWTAuth> New(std::shared_ptr<Storer> store, const std::vector<Option>& opts = {});

}  // namespace nb::service::pkg::auth::jwtauth
