#pragma once
// The token service seen by handlers, gRPC providers and both token
// middlewares: issue a token for a login, read the user out of a token on
// every request that needs one, and destroy a token at logout.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/json.h"
#include "logger/context.h"

namespace nb::service::pkg::auth {

// The kind of a token: "project" tokens are issued here; "spm" tokens come
// from the platform management service (same key) and are converted.
using TokenType = std::string;
inline constexpr std::string_view kTokenTypeProject = "project";
inline constexpr std::string_view kTokenTypeSpm = "spm";

// Refusal of an empty, unknown-method or destroyed token.
extern const errors::ResponseError ErrInvalidToken;
// A token whose type is neither "project" nor "spm"; the HTTP and the gRPC
// token checks refuse it alike.
extern const errors::ResponseError ErrUnknownTokenType;
// A project token used on a request of another project; the HTTP and the
// gRPC token checks give the same code and text.
extern const errors::ResponseError ErrProjectMismatch;

// The custom claim of a token.
struct Custom {
  auth::TokenType TokenType;

  void MarshalJSON(json::Writer& w) const;
  errors::Result<void> UnmarshalJSON(const json::Value& v);
};

// An issued token as handed to the client.
class TokenInfo {
 public:
  virtual ~TokenInfo() = default;
  // {"access_token":..,"token_type":..,"expires_at":..}
  virtual errors::Result<std::string> EncodeToJSON() const = 0;
  virtual std::string GetAccessToken() const = 0;
  virtual std::int64_t GetExpiresAt() const = 0;  // Unix seconds
  virtual std::string GetTokenType() const = 0;
};

// What ParseUserID reads out of a valid token.
struct TokenUser {
  std::shared_ptr<const auth::Custom> Custom;  // never null on success
  std::string ProjectID;
  std::string UserID;
};

// Whether a verified token may act on a request of project: a platform token
// ("spm") on any project, a project token on its own project only
// (ErrProjectMismatch), any other type on none (ErrUnknownTokenType). Every
// road that accepts a token (HTTP, gRPC, handlers reading it themselves)
// asks here.
errors::Result<void> CheckTokenFor(const TokenUser& user, std::string_view project);

// What an Auther's CheckSigned found good in a token, for its ParseChecked.
class CheckedToken {
 public:
  virtual ~CheckedToken() = default;
};

// The token service. Implementations are immutable after construction and
// safe for concurrent use.
class Auther {
 public:
  virtual ~Auther() = default;
  virtual errors::Result<void> DestroyToken(const logger::Context& ctx, std::string_view token) = 0;
  virtual errors::Result<std::shared_ptr<TokenInfo>> GenerateToken(const logger::Context& ctx,
                                                                   const Custom& custom,
                                                                   std::string_view projectID,
                                                                   std::string_view userID) = 0;
  virtual errors::Result<TokenUser> ParseUserID(const logger::Context& ctx, std::string_view token) = 0;
  // The checks of ParseUserID that wait on nothing (the token's form,
  // signature and times), for the I/O thread: a token refused here
  // ParseUserID refuses with the same error; one passed here may still be
  // refused there. What it hands back (null by default, where every token
  // passes) lets ParseChecked skip the signature.
  virtual errors::Result<std::shared_ptr<const CheckedToken>> CheckSigned(std::string_view /*token*/) {
    return std::shared_ptr<const CheckedToken>();
  }
  // ParseUserID of a token CheckSigned passed, with what it handed back (or
  // null): the same answer, without checking the signature a second time.
  virtual errors::Result<TokenUser> ParseChecked(const logger::Context& ctx, std::string_view token,
                                                 const CheckedToken* /*checked*/) {
    return ParseUserID(ctx, token);
  }
};

}  // namespace nb::service::pkg::auth
