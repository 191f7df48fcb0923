/*
 * Issues HMAC-signed JWTs and turns incoming ones back into a project, a user and a custom claim.
 * GenerateToken fills the claims from one clock reading and hands them to SignClaims. Parsing runs
 * through verify, which checks size, form, method and signature before it decodes the claims, then
 * compares their times with the clock; userOf follows with the store of destroyed tokens and the
 * project rule. CheckSigned and ParseChecked split that path in two, so the signature work can be
 * done ahead of the store lookup. The constructor prepares the encoded headers and signers that
 * the const methods later read.
 */
#include "service/pkg/auth/jwtauth/jwtauth.h"

#include <cmath>

#include "service/util/projectx/projectx.h"

namespace nb::service::pkg::auth::jwtauth {

namespace {

using Clock = clock::TimePoint::clock;

// Gives the failures found while verifying one shape, status 401 with kCodeTokenParse, so callers
// tell them apart by the text alone.
errors::ResponseError parse_error(std::string_view text) {
  return errors::NewResponse(401, errors::kCodeTokenParse, std::nullopt, "%s", text);
}

// The result indexes signers_ and header_, which have three slots, so a new method needs a value
// in range and larger arrays.
int index_of(SigningMethod m) { return static_cast<int>(m); }

// Tokens this platform issues are a few hundred bytes with a header of a few
// dozen; anything far beyond is refused before any of it is decoded.
constexpr std::size_t kMaxTokenSize = 8 * 1024;
// Counts base64url characters, not decoded bytes: 1024 characters stand for 768 bytes of JSON.
constexpr std::size_t kMaxHeaderSize = 1024;

// Accepts the URL alphabet without padding, so "e30=" fails on its '='. An empty segment passes,
// which is why verifySigned tests for a missing header separately.
bool base64url_text(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Rounds down, also before the epoch: 100.999 s gives 100 and -0.5 s gives -1. Issuing and
// checking both use it, so a token is not ahead of the clock that issued it.
std::int64_t unix_seconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// ---- claims -----------------------------------------------------------------

void CustomClaims::MarshalJSON(json::Writer& w) const {
  // The order of the calls below is the order in the token text, which is then signed as written.
  w.BeginObject();
  auto text = [&](const char* k, const std::string& v) {
    if (v.empty()) return;
    w.Key(k);
    w.String(v);
  };
  // Zero counts as absent. An exp of 0 is therefore not written, and checkTimes refuses such a
  // token as one without an expiry.
  auto num = [&](const char* k, const std::optional<std::int64_t>& v) {
    if (!v || *v == 0) return;
    w.Key(k);
    w.Int(*v);
  };
  text("aud", Audience);
  num("exp", ExpiresAt);
  text("jti", Id);
  num("iat", IssuedAt);
  text("iss", Issuer);
  num("nbf", NotBefore);
  text("sub", Subject);
  w.Key("projectId");
  w.String(ProjectId);
  w.Key("custom");
  Custom.MarshalJSON(w);
  w.EndObject();
}

errors::Result<void> CustomClaims::UnmarshalJSON(const json::Value& v) {
  if (!v.is_map_kind()) return errors::Err(errors::Plain("token claims are not a JSON object"));
  // A missing or null claim leaves the field as it was and is no error; a value of another type is
  // refused with the claim's name.
  auto text = [&](const char* k, std::string& out) -> errors::Result<void> {
    const json::Value* m = v.find(k);
    if (!m || m->is_null()) return {};
    const std::string* s = m->if_string();
    if (!s) return errors::Err(errors::Plain(errors::Sprintf("invalid type for claim %s", k)));
    out = *s;
    return {};
  };
  auto num = [&](const char* k, std::optional<std::int64_t>& out) -> errors::Result<void> {
    const json::Value* m = v.find(k);
    if (!m || m->is_null()) return {};
    auto n = m->get_number();
    // NaN and infinities are refused here because converting them to an integer is undefined.
    if (!n || !std::isfinite(*n)) return errors::Err(errors::Plain(errors::Sprintf("invalid type for claim %s", k)));
    // Fractional times are cut down to the whole second: an exp of 100.9 becomes 100, the unit
    // checkTimes compares in.
    out = static_cast<std::int64_t>(std::floor(*n));
    return {};
  };
  // The braces run all eight readers, in this order, before the loop looks at a result. When
  // several claims are wrong, the first in the list is the one reported.
  for (auto r : {text("aud", Audience), num("exp", ExpiresAt), text("jti", Id), num("iat", IssuedAt),
                 text("iss", Issuer), num("nbf", NotBefore), text("sub", Subject), text("projectId", ProjectId)})
    if (!r) return r;
  // Without a "custom" member the field keeps its default, so its absence does not refuse the
  // token.
  if (const json::Value* c = v.find("custom")) return Custom.UnmarshalJSON(*c);
  return {};
}

// ---- token info ---------------------------------------------------------------

void tokenInfo::MarshalJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("access_token");
  w.String(AccessToken);
  w.Key("token_type");
  w.String(TokenType);
  w.Key("expires_at");
  w.Int(ExpiresAt);
  w.EndObject();
}

// json::Marshal reaches the fields through MarshalJSON above, so a change of the reply's form
// belongs there.
errors::Result<std::string> tokenInfo::EncodeToJSON() const { return json::Marshal(*this); }

// ---- options ------------------------------------------------------------------

Option SetExpired(std::int64_t seconds) {
  // This is a lifetime, not a moment: GenerateToken adds it to the current second, so 7200 at
  // 1700000000 gives an exp of 1700007200.
  return [seconds](Options& o) { o.expired = seconds; };
}
Option SetSigningKey(std::string key) {
  // The key is copied into the options rather than moved out of the closure, so one Option can be
  // applied to several services.
  return [key = std::move(key)](Options& o) { o.signingKey = key; };
}
Option SetKeyfunc(Keyfunc f) {
  return [f = std::move(f)](Options& o) { o.keyfunc = f; };
}
Option SetSigningMethod(SigningMethod m) {
  return [m](Options& o) { o.signingMethod = m; };
}
Option SetClock(std::shared_ptr<clock::Clock> c) {
  return [c = std::move(c)](Options& o) { o.clock = c; };
}

Keyfunc HMACKeyfunc(std::string key) {
  return [key = std::move(key)](const TokenHeader& h) -> errors::Result<std::string> {
    // A header without "alg" arrives with an empty Alg, which names no method and is refused like
    // "none".
    if (!MethodOf(h.Alg)) return errors::Err(auth::ErrInvalidToken);
    return key;
  };
}

// ---- JWTAuth ------------------------------------------------------------------

JWTAuth::JWTAuth(Options opts, std::shared_ptr<Storer> store) : opts_(std::move(opts)), store_(std::move(store)) {
  // The default key function takes its own copy of the key. It must be set before the first
  // verification, since verifySigned calls keyfunc without testing it.
  if (!opts_.keyfunc) opts_.keyfunc = HMACKeyfunc(opts_.signingKey);
  if (!opts_.clock) opts_.clock = clock::System();
  for (SigningMethod m : {SigningMethod::HS256, SigningMethod::HS384, SigningMethod::HS512}) {
    // Signers for all three methods are made up front over signingKey, so that key need not be
    // prepared again for each token.
    signers_[index_of(m)] = std::make_unique<Signer>(m, opts_.signingKey);
    // The header is stored already encoded. SignClaims puts it in front of the claims, and
    // verifySigned recognises it by comparing text, so both must use this exact form.
    header_[index_of(m)] = Base64URLEncode(std::string("{\"alg\":\"") + std::string(Alg(m)) + "\",\"typ\":\"JWT\"}");
  }
}

std::shared_ptr<JWTAuth> New(std::shared_ptr<Storer> store, const std::vector<Option>& opts) {
  Options o;
  // Options run in the order given, so a later one overrides an earlier one that sets the same
  // field.
  for (const auto& f : opts) f(o);
  return std::make_shared<JWTAuth>(std::move(o), std::move(store));
}

const Signer* JWTAuth::signer(SigningMethod m, std::string_view key) const {
  // Returns null when the prepared signer does not match, as when a key function hands out another
  // key. The caller must then sign with that key itself or fail.
  const Signer* s = signers_[index_of(m)].get();
  return s && s->Matches(m, key) ? s : nullptr;
}

errors::Result<std::string> JWTAuth::SignClaims(const CustomClaims& claims) const {
  auto payload = json::Marshal(claims);
  if (!payload) return errors::Err(errors::NewResponse(401, errors::kCodeTokenSign, std::nullopt, "%s", payload.error().Error()));
  SigningMethod m = opts_.signingMethod;
  // The signature covers the text "header.claims" in encoded form, dot included, so out must hold
  // exactly that when SignEncoded is called.
  std::string out = header_[index_of(m)];
  out += '.';
  out += Base64URLEncode(*payload);
  const Signer* s = signer(m, opts_.signingKey);
  auto sig = s ? s->SignEncoded(out) : errors::Result<std::string>(errors::Err(errors::Plain("HMAC key setup failed")));
  if (!sig) return errors::Err(errors::NewResponse(401, errors::kCodeTokenSign, std::nullopt, "%s", sig.error().Error()));
  out += '.';
  out += *sig;
  return out;
}

errors::Result<CustomClaims> JWTAuth::verify(std::string_view token) const {
  auto claims = verifySigned(token);
  NB_TRY(claims);
  // Times come second, so a forged token is reported for its signature and not for its dates.
  NB_TRY(checkTimes(*claims));
  return claims;
}

errors::Result<CustomClaims> JWTAuth::verifySigned(std::string_view token) const {
  if (token.size() > kMaxTokenSize)
    return errors::Err(parse_error("token is longer than " + std::to_string(kMaxTokenSize) + " bytes"));
  // Exactly two dots are required. With no first dot d2 becomes npos too, so a single test catches
  // both missing separators; the second find catches a third dot.
  auto d1 = token.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return errors::Err(parse_error("token contains an invalid number of segments"));
  std::string_view signing_input = token.substr(0, d2);
  std::string_view sig_text = token.substr(d2 + 1);
  // The form of header and claims before either is decoded (the signature is
  // only ever compared as text).
  if (d1 == 0 || d1 > kMaxHeaderSize) return errors::Err(parse_error("token header is missing or too long"));
  if (!base64url_text(token.substr(0, d1)) || !base64url_text(token.substr(d1 + 1, d2 - d1 - 1)))
    return errors::Err(parse_error("token is not made of base64url segments"));

  // Header: which method, and with it which key. The headers this service
  // writes are recognised by their text.
  TokenHeader header;
  std::string_view hdr_seg = token.substr(0, d1);
  bool known = false;
  // A match here spares the decoding and JSON parsing. A header with the same meaning but other
  // text, such as one with a "kid", takes the slower path below.
  for (SigningMethod m : {SigningMethod::HS256, SigningMethod::HS384, SigningMethod::HS512}) {
    if (hdr_seg == header_[index_of(m)]) {
      header.Alg = std::string(Alg(m));
      header.Typ = "JWT";
      known = true;
      break;
    }
  }
  if (!known) {
    auto hdr_text = Base64URLDecode(hdr_seg);
    if (!hdr_text) return errors::Err(parse_error("token header: " + hdr_text.error().Error()));
    auto hdr = json::Parse(*hdr_text);
    if (!hdr || !hdr->is_map_kind()) return errors::Err(parse_error("token header is not a JSON object"));
    const json::Value& h = *hdr;
    // A member that is absent or not a string leaves the field empty, and the key function then
    // decides about it.
    if (const std::string* a = h["alg"].if_string()) header.Alg = *a;
    if (const std::string* t = h["typ"].if_string()) header.Typ = *t;
  }
  // The key function runs before the method is checked, so its refusal is the one reported when
  // both would fail.
  auto key = opts_.keyfunc(header);
  if (!key) return errors::Err(parse_error(key.error().Error()));
  auto method = MethodOf(header.Alg);
  if (!method) return errors::Err(parse_error("signing method " + header.Alg + " is unavailable"));
  // Only the configured method verifies: a service signing with HS512 must
  // not take a token that someone signed with a weaker digest.
  if (*method != opts_.signingMethod) return errors::Err(parse_error(auth::ErrInvalidToken.Message));

  // Signature before anything of the payload is read.
  errors::Result<std::string> want;
  // The prepared signer serves the service's own key. For another key from the key function, Sign
  // computes the HMAC afresh; both branches end in base64url text.
  if (const Signer* s = signer(*method, *key)) {
    want = s->SignEncoded(signing_input);
  } else {
    auto raw = Sign(*method, *key, signing_input);
    want = raw ? errors::Result<std::string>(Base64URLEncode(*raw)) : errors::Result<std::string>(errors::Err(raw.error()));
  }
  if (!want) return errors::Err(parse_error(want.error().Error()));
  // Comparing text demands the one spelling this service would write: a correct signature with '='
  // appended is refused.
  if (!SignatureEqual(*want, sig_text)) return errors::Err(parse_error("signature is invalid"));

  auto payload = Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload) return errors::Err(parse_error("token claims: " + payload.error().Error()));
  auto pv = json::Parse(*payload);
  if (!pv) return errors::Err(parse_error("token claims: " + pv.error().Error()));
  CustomClaims claims;
  if (auto r = claims.UnmarshalJSON(*pv); !r) return errors::Err(parse_error(r.error().Error()));
  return claims;
}

errors::Result<void> JWTAuth::checkTimes(const CustomClaims& claims) const {
  // Time claims in whole seconds, without leeway. A token without an expiry
  // would be valid for good.
  std::int64_t now = unix_seconds(opts_.clock->Now());
  // With now at 100, an exp of 100 still passes and 99 is expired; an iat or nbf of 100 passes and
  // 101 is too early.
  if (!claims.ExpiresAt) return errors::Err(parse_error("token has no expiry"));
  if (*claims.ExpiresAt < now) return errors::Err(parse_error("token is expired"));
  if (claims.IssuedAt && *claims.IssuedAt > now) return errors::Err(parse_error("token used before issued"));
  if (claims.NotBefore && *claims.NotBefore > now) return errors::Err(parse_error("token is not valid yet"));
  return {};
}

errors::Result<CustomClaims> JWTAuth::Verify(std::string_view token) const { return verify(token); }

errors::Result<std::shared_ptr<auth::TokenInfo>> JWTAuth::GenerateToken(const logger::Context&,
                                                                       const auth::Custom& custom,
                                                                       std::string_view projectID,
                                                                       std::string_view userID) {
  // One reading feeds iat, nbf and exp, so they cannot fall in different seconds: 1700000000 with
  // the default lifetime gives an exp of 1700007200.
  std::int64_t now = unix_seconds(opts_.clock->Now());
  CustomClaims claims;
  claims.IssuedAt = now;
  claims.NotBefore = now;
  claims.ExpiresAt = now + opts_.expired;
  claims.Subject = std::string(userID);
  claims.ProjectId = std::string(projectID);
  claims.Custom = custom;
  auto signed_text = SignClaims(claims);
  NB_TRY(signed_text);
  auto info = std::make_shared<tokenInfo>();
  info->AccessToken = std::move(*signed_text);
  info->TokenType = opts_.tokenType;
  info->ExpiresAt = *claims.ExpiresAt;
  return std::shared_ptr<auth::TokenInfo>(std::move(info));
}

errors::Result<auth::TokenUser> JWTAuth::ParseUserID(const logger::Context& ctx, std::string_view token) {
  // An empty token gets ErrInvalidToken with its own code, not the parse code that verify would
  // give.
  if (token.empty()) return errors::Err(auth::ErrInvalidToken);
  auto claims = verify(token);
  NB_TRY(claims);
  return userOf(ctx, token, std::move(*claims));
}

errors::Result<auth::TokenUser> JWTAuth::userOf(const logger::Context& ctx, std::string_view token,
                                                CustomClaims claims) {
  // Without a store no token counts as destroyed. With one, a failed lookup refuses the token
  // instead of letting it through.
  if (store_) {
    auto destroyed = store_->CheckFor(ctx, token, claims.ProjectId, claims.Subject);
    if (!destroyed)
      return errors::Err(errors::NewResponse(401, errors::kCodeTokenStore, std::nullopt, "store错误,%s",
                                             destroyed.error().Error()));
    if (*destroyed) return errors::Err(auth::ErrInvalidToken);
  }
  // The project of a token names databases and key prefixes further on.
  if (!claims.ProjectId.empty() && !util::projectx::ValidProjectID(claims.ProjectId))
    return errors::Err(errors::New400Response(errors::kCodeBodyParse, "无效的项目id: %q", claims.ProjectId));
  auth::TokenUser u;
  u.Custom = std::make_shared<const auth::Custom>(std::move(claims.Custom));
  u.ProjectID = std::move(claims.ProjectId);
  u.UserID = std::move(claims.Subject);
  return u;
}

namespace {
// The claims of a token whose signature one service checked, and which token.
struct SignedClaims final : auth::CheckedToken {
  // Serves as an identity mark: it is compared with this and not dereferenced, and it does not
  // keep the service alive.
  const JWTAuth* by = nullptr;
  // An owned copy, because the caller's string_view may be gone when ParseChecked compares it.
  std::string token;
  CustomClaims claims;
};
}  // namespace

errors::Result<std::shared_ptr<const auth::CheckedToken>> JWTAuth::CheckSigned(std::string_view token) {
  if (token.empty()) return errors::Err(auth::ErrInvalidToken);
  // The store is not asked here, so a destroyed token still passes this step and is refused in
  // ParseChecked.
  auto claims = verify(token);
  NB_TRY(claims);
  auto checked = std::make_shared<SignedClaims>();
  checked->by = this;
  checked->token = std::string(token);
  checked->claims = std::move(*claims);
  return std::shared_ptr<const auth::CheckedToken>(std::move(checked));
}

errors::Result<auth::TokenUser> JWTAuth::ParseChecked(const logger::Context& ctx, std::string_view token,
                                                      const auth::CheckedToken* checked) {
  // only what this service checked, for this very token; the times again,
  // since a worker may take it up in a later second
  const auto* mine = dynamic_cast<const SignedClaims*>(checked);
  // A null or foreign check makes the cast yield null. That, another service or another token
  // falls back to a full parse, so a wrong check costs time but does not change the answer.
  if (!mine || mine->by != this || mine->token != token) return ParseUserID(ctx, token);
  NB_TRY(checkTimes(mine->claims));
  // The claims are copied, since checked is const and may be presented again.
  return userOf(ctx, token, mine->claims);
}

errors::Result<void> JWTAuth::DestroyToken(const logger::Context& ctx, std::string_view token) {
  // Verifying first keeps forged and expired tokens out of the store; they return their parse
  // error instead.
  auto claims = verify(token);
  NB_TRY(claims);
  if (!store_) return {};
  // a verified token always has an expiry
  auto now = opts_.clock->Now();
  auto exp = Clock::time_point(std::chrono::seconds(*claims->ExpiresAt));
  std::chrono::nanoseconds expiry = exp - now;
  // In its last second (exp not yet passed in whole seconds) the token is
  // still accepted: remember it until that second ends, never without expiry.
  if (expiry <= std::chrono::nanoseconds::zero()) expiry = exp + std::chrono::seconds(1) - now;
  if (expiry <= std::chrono::nanoseconds::zero()) return {};  // expired meanwhile
  return store_->Set(ctx, token, expiry);
}

}  // namespace nb::service::pkg::auth::jwtauth
