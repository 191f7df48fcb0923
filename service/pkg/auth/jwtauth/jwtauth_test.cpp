/*
 * Tests the token code from its encoding up to the service. The JWTCodec cases compare base64url,
 * HMAC and method names with fixed values. The JWTAuth cases issue tokens through the service or
 * build them with craft, which signs any text, so that a token can be right in all but the one
 * point under test. Most refusals go through expect_refused, which checks status, code and, if
 * given, the message. Cases that depend on the exact second use a ManualClock, while the others
 * read the system clock and leave room in the expiry.
 */
#include "service/pkg/auth/jwtauth/jwtauth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace nb::service::pkg::auth::jwtauth {
namespace {

const logger::Context ctx;
// Shared by service() and craft(), so crafted tokens verify unless a case passes another key.
const std::string kKey = "test-signing-key";

// Rounds down as the service does, so a value taken here can be compared with the claims directly.
std::int64_t now_s() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Bytes are read as unsigned char because a negative char would index before the table. The byte
// 0xaf gives d[10] and d[15], "af".
std::string hex(std::string_view raw) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// A token over exactly these texts, signed with the given method and key.
std::string craft(std::string_view header, std::string_view claims, SigningMethod m = SigningMethod::HS512,
                  std::string_view key = kKey) {
  // Neither text is parsed, so broken JSON can still be signed correctly and reach the checks that
  // come after the signature.
  std::string input = Base64URLEncode(header) + "." + Base64URLEncode(claims);
  return input + "." + Base64URLEncode(*Sign(m, key, input));
}

// Empty parts are kept: "a.b." gives three segments, the last one empty.
std::vector<std::string> segments(const std::string& token) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto dot = token.find('.', start);
    // For the last segment dot is npos, and npos minus start is still at least the length that
    // remains, so substr stops at the end of the token.
    out.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

std::shared_ptr<JWTAuth> service(std::vector<Option> opts = {}) {
  // The key goes in front so that an option passed by a test is applied later and can replace it.
  opts.insert(opts.begin(), SetSigningKey(kKey));
  // With a null store no token counts as destroyed, so these tests see the verifier and the
  // project rule alone.
  return New(nullptr, opts);
}

void expect_refused(const errors::Result<auth::TokenUser>& r, std::int64_t code, std::string_view message,
                    const std::string& what) {
  // The error may be read only from a failed result, so this has to be an ASSERT. It leaves this
  // helper, not the calling test, which lets a loop of cases go on.
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().StatusCode, 401) << what;
  EXPECT_EQ(r.error().Code, code) << what;
  if (!message.empty()) {
    EXPECT_EQ(r.error().Message, message) << what;
  }
}

TEST(JWTCodec, Base64URLWithoutPadding) {
  struct Case {
    // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63 and so cover both URL
    // characters, "-_-_". The last case passes its length because a plain literal would end at the
    // zero byte.
    std::string raw, text;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
               {"\xfb\xff\xbf", "-_-_"}, {std::string("\0\x01", 2), "AAE"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.raw), c.text);
    auto back = Base64URLDecode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.raw);
  }
  // Refused are padding, the '+' and '/' of the ordinary alphabet, white space, and a lone
  // character, whose six bits cannot fill a byte.
  for (const char* bad : {"Zg==", "Zm9v+", "Zm9v/", "Z", "Zm 9", "Zm9v\n"}) EXPECT_FALSE(Base64URLDecode(bad)) << bad;
}

TEST(JWTCodec, HMACMatchesTheStandardVectors) {
  // RFC 4231, test case 2.
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  // The expected texts are 64, 96 and 128 hex digits long, for digests of 32, 48 and 64 bytes.
  EXPECT_EQ(hex(*Sign(SigningMethod::HS256, key, data)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(*Sign(SigningMethod::HS384, key, data)),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(hex(*Sign(SigningMethod::HS512, key, data)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  Signer s(SigningMethod::HS256, key);
  // verifySigned uses either a prepared Signer or Sign, depending on the key, so both must give
  // the same text.
  EXPECT_EQ(*s.SignEncoded(data), Base64URLEncode(*Sign(SigningMethod::HS256, key, data)));
  EXPECT_EQ(*s.SignEncoded(data), *s.SignEncoded(data));  // the prepared key is reusable
}

TEST(JWTCodec, MethodNamesAreExact) {
  EXPECT_EQ(MethodOf("HS256"), SigningMethod::HS256);
  EXPECT_EQ(MethodOf("HS384"), SigningMethod::HS384);
  EXPECT_EQ(MethodOf("HS512"), SigningMethod::HS512);
  // "HS5120" would pass a mere prefix match, and the empty name is what a header without "alg"
  // yields.
  for (const char* no : {"hs256", "none", "RS256", "", "HS5120"}) EXPECT_FALSE(MethodOf(no)) << no;
}

TEST(JWTAuth, TokenTextHasTheHeaderAndClaimOrder) {
  auto a = service();
  // This test runs on the system clock, so the issuing second is only known to lie between before
  // and after.
  auto before = now_s();
  auto info = a->GenerateToken(ctx, auth::Custom{"project"}, "p1", "u1");
  ASSERT_TRUE(info) << info.error().Error();
  auto after = now_s();
  // GetAccessToken returns by value; binding the result to a const reference keeps the temporary
  // alive to the end of the test.
  const std::string& token = (*info)->GetAccessToken();
  EXPECT_EQ(token.find('='), std::string::npos);
  auto seg = segments(token);
  ASSERT_EQ(seg.size(), 3u);
  EXPECT_EQ(*Base64URLDecode(seg[0]), R"({"alg":"HS512","typ":"JWT"})");

  std::string claims = *Base64URLDecode(seg[1]);
  // Zero stands for not found. The loop tries the seconds of the window until one matches the iat
  // in the text, usually the first or second.
  std::int64_t iat = 0;
  for (std::int64_t t = before; t <= after; ++t)
    if (claims.find("\"iat\":" + std::to_string(t) + ",") != std::string::npos) iat = t;
  ASSERT_NE(iat, 0) << claims;
  // Compares the whole text, so a changed order, an extra space or an empty aud, jti or iss fails.
  // The 7200 is the default lifetime from Options.
  EXPECT_EQ(claims, "{\"exp\":" + std::to_string(iat + 7200) + ",\"iat\":" + std::to_string(iat) + ",\"nbf\":" +
                        std::to_string(iat) + R"(,"sub":"u1","projectId":"p1","custom":{"tokenType":"project"}})");
  EXPECT_EQ((*info)->GetExpiresAt(), iat + 7200);
  EXPECT_EQ((*info)->GetTokenType(), "Bearer");
  // The signature is recomputed over the encoded segments, not over the JSON they stand for.
  EXPECT_EQ(seg[2], Base64URLEncode(*Sign(SigningMethod::HS512, kKey, seg[0] + "." + seg[1])));

  // No user: no "sub"; HS256 names itself in the header.
  auto a256 = service({SetSigningMethod(SigningMethod::HS256), SetExpired(60)});
  auto anon = a256->GenerateToken(ctx, auth::Custom{"project"}, "", "");
  ASSERT_TRUE(anon);
  auto s2 = segments((*anon)->GetAccessToken());
  EXPECT_EQ(*Base64URLDecode(s2[0]), R"({"alg":"HS256","typ":"JWT"})");
  std::string c2 = *Base64URLDecode(s2[1]);
  EXPECT_EQ(c2.find("\"sub\""), std::string::npos) << c2;
  // The empty project is still written while the empty user is left out, since projectId does not
  // pass through the helper that skips empty texts.
  EXPECT_NE(c2.find(R"("projectId":"","custom":{"tokenType":"project"}})"), std::string::npos) << c2;
}

TEST(JWTAuth, EveryRegisteredClaimInItsPlace) {
  // The values differ from field to field, so two claims written under each other's names would
  // show. The times 3, 1 and 2 also keep clear of zero, which would be omitted.
  CustomClaims c;
  c.Audience = "a";
  c.ExpiresAt = 3;
  c.Id = "j";
  c.IssuedAt = 1;
  c.Issuer = "i";
  c.NotBefore = 2;
  c.Subject = "s";
  c.ProjectId = "p";
  c.Custom.TokenType = "spm";
  EXPECT_EQ(*json::Marshal(c),
            R"({"aud":"a","exp":3,"jti":"j","iat":1,"iss":"i","nbf":2,"sub":"s","projectId":"p","custom":{"tokenType":"spm"}})");
  // With nothing set, the two members that are always written remain.
  EXPECT_EQ(*json::Marshal(CustomClaims{}), R"({"projectId":"","custom":{"tokenType":""}})");
}

TEST(JWTAuth, TokenInfoJSON) {
  tokenInfo t;
  t.AccessToken = "a.b.c";
  t.TokenType = "Bearer";
  t.ExpiresAt = 1700000000;
  // The expiry must appear as a plain integer, and the members in exactly this order.
  EXPECT_EQ(*t.EncodeToJSON(), R"({"access_token":"a.b.c","token_type":"Bearer","expires_at":1700000000})");
}

TEST(JWTAuth, IssuedTokenParsesBack) {
  auto a = service();
  auto info = a->GenerateToken(ctx, auth::Custom{"project"}, "p1", "u1");
  ASSERT_TRUE(info);
  // The first service() token to go the whole way round: the header is recognised by its text and
  // the prepared signer is used.
  auto u = a->ParseUserID(ctx, (*info)->GetAccessToken());
  ASSERT_TRUE(u) << u.error().Error();
  ASSERT_TRUE(u->Custom);
  EXPECT_EQ(u->Custom->TokenType, "project");
  EXPECT_EQ(u->ProjectID, "p1");
  EXPECT_EQ(u->UserID, "u1");
  // Without a store, destroying only verifies.
  EXPECT_TRUE(a->DestroyToken(ctx, (*info)->GetAccessToken()));
}

TEST(JWTAuth, OnlyTheConfiguredMethodVerifies) {
  // Only exp is required, so iat and nbf can be left out. Sixty seconds of room keep a slow run
  // from expiring the token.
  std::string claims = R"({"exp":)" + std::to_string(now_s() + 60) + R"(,"sub":"u","projectId":"p","custom":{"tokenType":"spm"}})";
  const std::pair<SigningMethod, const char*> methods[] = {
      {SigningMethod::HS256, "HS256"}, {SigningMethod::HS384, "HS384"}, {SigningMethod::HS512, "HS512"}};
  // Three services meet three methods, nine pairs in all, of which the three with equal methods
  // are accepted.
  for (auto [configured, name] : methods) {
    auto a = service({SetSigningMethod(configured)});
    for (auto [m, alg] : methods) {
      // every token is correctly signed with the service's key
      auto t = craft(std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})", claims, m);
      auto u = a->ParseUserID(ctx, t);
      if (m == configured) {
        ASSERT_TRUE(u) << name << " service, " << alg << ": " << u.error().Error();
        EXPECT_EQ(u->Custom->TokenType, "spm");
      } else {
        // The text is that of ErrInvalidToken but the code is the parse code, because verifySigned
        // passes only the message on to parse_error.
        expect_refused(u, errors::kCodeTokenParse, "无效令牌或者签名方法", std::string(name) + " service, " + alg);
      }
    }
  }
}

TEST(JWTAuth, ProjectClaimFollowsTheProjectRule) {
  auto a = service();
  std::string exp = std::to_string(now_s() + 60);
  // Each project sits in a correctly signed, unexpired token, so the refusal can come only from
  // the project rule in userOf.
  for (std::string bad : {std::string("mysql"), std::string("pg_x"), std::string(64, 'p'), std::string("a/b")}) {
    auto u = a->ParseUserID(ctx, craft(R"({"alg":"HS512","typ":"JWT"})", R"({"exp":)" + exp + R"(,"sub":"u","projectId":")" +
                                                                         bad + R"(","custom":{"tokenType":"project"}})"));
    ASSERT_FALSE(u) << bad;
    // Status 400 instead of 401 is why expect_refused is not used here.
    EXPECT_EQ(u.error().StatusCode, 400) << bad;
    EXPECT_EQ(u.error().Code, errors::kCodeBodyParse) << bad;
  }
  // platform tokens may carry no project at all
  EXPECT_TRUE(a->ParseUserID(ctx, craft(R"({"alg":"HS512","typ":"JWT"})",
                                        R"({"exp":)" + exp + R"(,"sub":"u","custom":{"tokenType":"spm"}})")));
}

TEST(JWTAuth, RefusedTokens) {
  // The cases below are one second apart from now, read on a clock that
  // stands at the last millisecond of a second.
  const std::int64_t now = now_s();
  // At 999 ms past the second, rounding down still gives now. A check that rounded up or compared
  // fractions would refuse the token with exp equal to now below.
  auto clk = std::make_shared<clock::ManualClock>(clock::TimePoint(std::chrono::seconds(now)) +
                                                   std::chrono::milliseconds(999));
  auto a = service({SetClock(clk)});
  const std::string hs512 = R"({"alg":"HS512","typ":"JWT"})";
  // The extra claims go in front, followed by a comma only when there are some, so claims_at("")
  // is valid JSON without an exp.
  auto claims_at = [](std::string extra) {
    return "{" + extra + (extra.empty() ? "" : ",") + R"("sub":"u","projectId":"p","custom":{"tokenType":"project"}})";
  };
  // The time claims have no leeway but the current second still counts.
  EXPECT_TRUE(a->ParseUserID(ctx, craft(hs512, claims_at("\"exp\":" + std::to_string(now) + ",\"nbf\":" +
                                                          std::to_string(now) + ",\"iat\":" + std::to_string(now)))));
  const std::string good_claims = claims_at("\"exp\":" + std::to_string(now + 60));
  const std::string good = craft(hs512, good_claims);
  // Shows that the base token is accepted, so the cases derived from it fail for their one change.
  ASSERT_TRUE(a->ParseUserID(ctx, good));

  // An HS512 signature of 64 bytes takes 86 characters, the last carrying two bits of it. Turning
  // 'A' into 'B' changes only bits that carry no data, which a comparison of text still notices.
  auto flip_last = [](std::string t) {
    t.back() = t.back() == 'A' ? 'B' : 'A';
    return t;
  };
  auto seg = segments(good);
  // The trailing dot gives an empty third segment, so the token has the right form and is refused
  // for its method, not for its segment count.
  std::string none_token = Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." + seg[1] + ".";
  std::string admin_claims = good_claims;
  // The 9 is the length of "sub":"u" with its quotes, so it must change if the user in claims_at
  // does.
  admin_claims.replace(admin_claims.find("\"sub\":\"u\""), 9, "\"sub\":\"admin\"");
  // The original signature now stands beside other claims, as when someone edits a token without
  // knowing the key.
  std::string forged_sub = seg[0] + "." + Base64URLEncode(admin_claims) + "." + seg[2];

  const std::string kInvalid = "无效令牌或者签名方法";
  struct Case {
    std::string name, token;
    std::int64_t code;
    std::string message;  // "" : the verifier's own text
  } cases[] = {
      {"empty", "", errors::kCodeTokenInvalid, kInvalid},
      {"alg none", none_token, errors::kCodeTokenParse, kInvalid},
      {"alg none signed", craft(R"({"alg":"none","typ":"JWT"})", good_claims), errors::kCodeTokenParse, kInvalid},
      {"alg RS256", craft(R"({"alg":"RS256","typ":"JWT"})", good_claims), errors::kCodeTokenParse, kInvalid},
      {"alg lower case", craft(R"({"alg":"hs512","typ":"JWT"})", good_claims), errors::kCodeTokenParse, kInvalid},
      {"alg missing", craft(R"({"typ":"JWT"})", good_claims), errors::kCodeTokenParse, kInvalid},
      {"tampered signature", flip_last(good), errors::kCodeTokenParse, "signature is invalid"},
      {"tampered claims", forged_sub, errors::kCodeTokenParse, "signature is invalid"},
      {"padded signature", good + "=", errors::kCodeTokenParse, "signature is invalid"},
      {"other key", craft(hs512, good_claims, SigningMethod::HS512, "other-key"), errors::kCodeTokenParse,
       "signature is invalid"},
      {"header names HS256, signed HS512", [&] {
         // The header's method is compared with the configured one before any signature is
         // computed, so the expected text is the method refusal and not "signature is invalid".
         std::string in = Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + seg[1];
         return in + "." + Base64URLEncode(*Sign(SigningMethod::HS512, kKey, in));
       }(),
       errors::kCodeTokenParse, kInvalid},
      {"HS256 on an HS512 service", craft(R"({"alg":"HS256","typ":"JWT"})", good_claims, SigningMethod::HS256),
       errors::kCodeTokenParse, kInvalid},
      {"no exp", craft(hs512, claims_at("")), errors::kCodeTokenParse, "token has no expiry"},
      {"exp null", craft(hs512, claims_at("\"exp\":null")), errors::kCodeTokenParse, "token has no expiry"},
      {"two segments", seg[0] + "." + seg[1], errors::kCodeTokenParse, ""},
      {"four segments", good + ".x", errors::kCodeTokenParse, ""},
      {"header not base64", "!!." + seg[1] + "." + seg[2], errors::kCodeTokenParse, ""},
      {"nbf one second ahead",
       craft(hs512, claims_at("\"exp\":" + std::to_string(now + 60) + ",\"nbf\":" + std::to_string(now + 1))),
       errors::kCodeTokenParse, "token is not valid yet"},
      {"iat one second ahead",
       craft(hs512, claims_at("\"exp\":" + std::to_string(now + 60) + ",\"iat\":" + std::to_string(now + 1))),
       errors::kCodeTokenParse, "token used before issued"},
      {"expired", craft(hs512, claims_at("\"exp\":" + std::to_string(now - 1))), errors::kCodeTokenParse,
       "token is expired"},
      {"exp not a number", craft(hs512, claims_at("\"exp\":\"soon\"")), errors::kCodeTokenParse, ""},
      {"claims not an object", craft(hs512, "[1]"), errors::kCodeTokenParse, ""},
  };
  for (const auto& c : cases) expect_refused(a->ParseUserID(ctx, c.token), c.code, c.message, c.name);
}

TEST(JWTAuth, SizeAndFormAreCheckedBeforeDecoding) {
  auto a = service();
  const std::string hs512 = R"({"alg":"HS512","typ":"JWT"})";
  const std::string exp = std::to_string(now_s() + 3600);
  const std::string claims = R"({"exp":)" + exp + R"(,"sub":"u","projectId":"p","custom":{"tokenType":"project"}})";
  // The "kid" makes this header differ from the stored ones, so it must be decoded and parsed, and
  // the unknown member does no harm.
  ASSERT_TRUE(a->ParseUserID(ctx, craft(R"({"alg":"HS512","typ":"JWT","kid":"k1"})", claims)));

  // The longest token that fits is taken, one byte more is not.
  auto padded = [&](std::size_t n) {
    // The claims grow by one byte per step through "jti", which the service reads but does not
    // judge.
    return craft(hs512, R"({"exp":)" + exp + R"(,"jti":")" + std::string(n, 'j') +
                            R"(","projectId":"p","custom":{"tokenType":"project"}})");
  };
  std::size_t n = 0;
  while (padded(n + 1).size() <= 8192) ++n;
  // One more byte of claims adds one or two characters after encoding, so the longest fitting
  // token has 8191 or 8192. The test makes sure the loop stopped right at the limit.
  ASSERT_GT(padded(n).size(), 8189u);
  EXPECT_TRUE(a->ParseUserID(ctx, padded(n)));
  expect_refused(a->ParseUserID(ctx, padded(n + 1)), errors::kCodeTokenParse, "token is longer than 8192 bytes",
                 "one byte too long");

  // These 20,000 bytes become more than 26,000 characters, so the length check refuses them before
  // the parser meets the nesting.
  const std::string deep_header = std::string(10'000, '[') + std::string(10'000, ']');
  // With 600 levels this passes the parser's limit of 512 yet encodes to under 2,000 characters,
  // so size does not stop it and the parser has to.
  std::string nested_claims = R"({"projectId":"p","x":)" + std::string(600, '[') + std::string(600, ']') + "}";
  // The sizes are chosen around the header limit of 1024 characters: 827 bytes encode to 1103 and
  // are refused unread, while 700 brackets encode to 934 and reach the parser.
  struct Case {
    std::string name, token, message;  // "" : any text
  } cases[] = {
      {"26 KB header of 10,000 levels", craft(deep_header, claims), "token is longer than 8192 bytes"},
      {"header past its size", craft(std::string(800, ' ') + hs512, claims), "token header is missing or too long"},
      {"header unclosed past the depth limit", craft(std::string(700, '['), claims), ""},
      {"empty header", "." + segments(craft(hs512, claims))[1] + ".x", "token header is missing or too long"},
      {"claims not base64url", segments(craft(hs512, claims))[0] + ".e30=.x", "token is not made of base64url segments"},
      {"signed claims past the depth limit", craft(hs512, nested_claims), ""},
  };
  for (const auto& c : cases) expect_refused(a->ParseUserID(ctx, c.token), errors::kCodeTokenParse, c.message, c.name);
  auto deep = a->ParseUserID(ctx, craft(hs512, nested_claims));
  ASSERT_FALSE(deep);
  // The wording belongs to the JSON parser, so only the part that names the limit is compared.
  EXPECT_NE(deep.error().Message.find("deeper than 512"), std::string::npos) << deep.error().Message;
  // DestroyToken goes through the same verification, so the size limit holds there too.
  EXPECT_FALSE(a->DestroyToken(ctx, craft(deep_header, claims)));
}

TEST(JWTAuth, KeyfuncDecidesTheKey) {
  // A key function of its own: a refusal is code 100010001 with its text.
  auto a = New(nullptr, {SetSigningKey(kKey), SetSigningMethod(SigningMethod::HS384),
                         SetKeyfunc([](const TokenHeader& h) -> errors::Result<std::string> {
                           // A header without "typ" arrives here with an empty Typ and is refused,
                           // as the last case of this test shows.
                           if (h.Typ != "JWT") return errors::Err(errors::Plain("typ must be JWT"));
                           // This differs from signingKey, so the prepared signers do not match
                           // and verifySigned computes the HMAC with the returned key.
                           return std::string("rotated");
                         })});
  std::string claims = R"({"exp":)" + std::to_string(now_s() + 60) + R"(,"projectId":"p","custom":{"tokenType":"project"}})";
  EXPECT_TRUE(a->ParseUserID(ctx, craft(R"({"alg":"HS384","typ":"JWT"})", claims, SigningMethod::HS384, "rotated")));
  // Once a key function is set, signingKey no longer verifies unless the function returns it.
  expect_refused(a->ParseUserID(ctx, craft(R"({"alg":"HS384","typ":"JWT"})", claims, SigningMethod::HS384, kKey)),
                 errors::kCodeTokenParse, "signature is invalid", "old key");
  expect_refused(a->ParseUserID(ctx, craft(R"({"alg":"HS384"})", claims, SigningMethod::HS384, "rotated")),
                 errors::kCodeTokenParse, "typ must be JWT", "keyfunc refusal");
}

// Destroyed tokens of a test, as the token store would hold them.
class ListStore final : public Storer {
 public:
  std::set<std::string> destroyed;
  // Overriding Check is enough: the service calls CheckFor, whose default passes the token on to
  // it.
  errors::Result<bool> Check(const logger::Context&, std::string_view token) override {
    return destroyed.contains(std::string(token));
  }
  // The expiry is ignored and entries stay for the life of the store, so what expires in this test
  // does so by the token's own exp.
  errors::Result<void> Set(const logger::Context&, std::string_view token, std::chrono::nanoseconds) override {
    destroyed.insert(std::string(token));
    return {};
  }
};

// A token checked on the I/O thread finishes on a worker with the answer a
// full parse gives, and what the check handed back serves that token of
// that service only.
TEST(JWTAuth, ACheckedTokenFinishesAsAFullParseWould) {
  const std::int64_t now = now_s();
  // The clock stands still until Advance, so the one-second lifetime of u1 cannot run out during
  // the first checks.
  auto clk = std::make_shared<clock::ManualClock>(clock::TimePoint(std::chrono::seconds(now)));
  auto store = std::make_shared<ListStore>();
  auto a = New(store, {SetSigningKey(kKey), SetClock(clk)});
  const std::string hs512 = R"({"alg":"HS512","typ":"JWT"})";
  auto token_of = [&](const std::string& sub, std::int64_t exp) {
    return craft(hs512, R"({"exp":)" + std::to_string(exp) + R"(,"sub":")" + sub +
                            R"(","projectId":"p","custom":{"tokenType":"project"}})");
  };
  // The lifetimes of 1 and 60 seconds are apart so that a step of two seconds expires u1 alone.
  const std::string u1 = token_of("u1", now + 1), u2 = token_of("u2", now + 60);
  auto checked = a->CheckSigned(u1);
  ASSERT_TRUE(checked) << checked.error().Error();
  // The result and the pointer inside it are tested separately, since a null check would send
  // ParseChecked into a full parse and the test would prove nothing.
  ASSERT_TRUE(*checked);
  auto user = a->ParseChecked(ctx, u1, checked->get());
  ASSERT_TRUE(user) << user.error().Error();
  EXPECT_EQ(user->UserID, "u1");
  EXPECT_EQ(user->Custom->TokenType, "project");

  // another token gets nothing from u1's check: it is parsed in full
  std::string forged = u2;
  // The token now differs from the one in the check. Had the check been used regardless, this call
  // would succeed as u1 instead of failing on the signature.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  expect_refused(a->ParseChecked(ctx, forged, checked->get()), errors::kCodeTokenParse, "signature is invalid",
                 "another token with u1's check");
  auto other = a->ParseChecked(ctx, u2, checked->get());
  ASSERT_TRUE(other);
  // The answer must come from the token passed in, u2, and not from the claims stored for u1.
  EXPECT_EQ(other->UserID, "u2");
  // nor does another service, whose key may differ
  auto b = New(nullptr, {SetSigningKey("another-key"), SetClock(clk)});
  expect_refused(b->ParseChecked(ctx, u1, checked->get()), errors::kCodeTokenParse, "signature is invalid",
                 "u1's check on another service");

  // the store and the clock still have their say after the check
  ASSERT_TRUE(a->DestroyToken(ctx, u2));
  // CheckSigned does not ask the store, so it still succeeds for a destroyed token; the refusal
  // comes with ParseChecked.
  auto u2checked = a->CheckSigned(u2);
  ASSERT_TRUE(u2checked);
  expect_refused(a->ParseChecked(ctx, u2, u2checked->get()), auth::ErrInvalidToken.Code, "", "destroyed after its check");
  // The clock now reads now + 2, past the exp of now + 1 in u1, while the check made earlier still
  // holds those claims.
  clk->Advance(std::chrono::seconds(2));
  expect_refused(a->ParseChecked(ctx, u1, checked->get()), errors::kCodeTokenParse, "token is expired",
                 "expired after its check");
  // A fresh check fails as well, since CheckSigned looks at the time claims and not only at the
  // signature.
  auto late = a->CheckSigned(u1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message, "token is expired");
}

}  // namespace
}  // namespace nb::service::pkg::auth::jwtauth
