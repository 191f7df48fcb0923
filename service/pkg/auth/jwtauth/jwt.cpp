/*
 * Signs data with HMAC through OpenSSL and converts between bytes and unpadded base64url text.
 * Both signing paths get a context from keyed_ctx and end in finish: Sign makes and frees one per
 * call, while Signer keeps one and duplicates it for each signature. SignEncoded returns the
 * signature as text, the form SignatureEqual is meant to compare.
 */
#include "service/pkg/auth/jwtauth/jwt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>

namespace nb::service::pkg::auth::jwtauth {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> decode_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  // Stops at 64, before the array's terminating zero, so a zero byte keeps its -1 and is refused
  // like other foreign characters.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = decode_table();

const char* digest_name(SigningMethod m) {
  switch (m) {
    case SigningMethod::HS256: return "SHA256";
    case SigningMethod::HS384: return "SHA384";
    case SigningMethod::HS512: return "SHA512";
  }
  return "SHA512";
}

EVP_MAC* hmac() {
  // Fetched once, on first use, and kept for the life of the process; a failed fetch also stays,
  // as null.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// The caller owns the returned context and must free it; null means that some step of the setup
// failed.
EVP_MAC_CTX* keyed_ctx(SigningMethod m, std::string_view key) {
  EVP_MAC* mac = hmac();
  if (!mac) return nullptr;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name(m)), 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is passed as one zero-length buffer that is not null.
  static const unsigned char empty = 0;
  const unsigned char* k = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx, k, key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Uses up the context, since a finished MAC takes no more data until it is initialised again, but
// leaves freeing it to the caller.
errors::Result<std::string> finish(EVP_MAC_CTX* ctx, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  bool ok = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
            EVP_MAC_final(ctx, out, &len, sizeof out) == 1;
  if (!ok) return errors::Err(errors::Plain("HMAC signing failed"));
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string_view Alg(SigningMethod m) {
  switch (m) {
    case SigningMethod::HS256: return "HS256";
    case SigningMethod::HS384: return "HS384";
    case SigningMethod::HS512: return "HS512";
  }
  return "HS512";
}

std::optional<SigningMethod> MethodOf(std::string_view alg) {
  if (alg == "HS256") return SigningMethod::HS256;
  if (alg == "HS384") return SigningMethod::HS384;
  if (alg == "HS512") return SigningMethod::HS512;
  return std::nullopt;
}

std::string Base64URLEncode(std::string_view data) {
  // Rounds up to the unpadded length: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  std::string out((data.size() * 4 + 2) / 3, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0, n = data.size();
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // A single byte fills two characters, the second padded with zero bits: "f" (0x66) gives 25 and
  // 32, so "Zg".
  if (n - i == 1) {
    std::uint32_t v = in[i] << 16;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

errors::Result<std::string> Base64URLDecode(std::string_view text) {
  // One character left over holds only 6 bits, too few for a byte, so no encoding has this length.
  if (text.size() % 4 == 1) return errors::Err(errors::Plain("illegal base64 data: bad length"));
  std::string out(text.size() * 3 / 4, '\0');
  char* o = out.data();
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::int8_t d = kDecode[static_cast<unsigned char>(text[i])];
    if (d < 0) return errors::Err(errors::Plain("illegal base64 data at input byte " + std::to_string(i)));
    // Bits collect here until a byte is full. For "Zg", 25 and 32 make 1632 in 12 bits; shifting
    // out the 4 spare ones leaves 102, "f".
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

errors::Result<std::string> Sign(SigningMethod m, std::string_view key, std::string_view data) {
  EVP_MAC_CTX* ctx = keyed_ctx(m, key);
  if (!ctx) return errors::Err(errors::Plain("HMAC key setup failed"));
  auto r = finish(ctx, data);
  EVP_MAC_CTX_free(ctx);
  return r;
}

// A failed key setup leaves ctx_ null, and SignEncoded reports it on each call.
Signer::Signer(SigningMethod m, std::string_view key) : method_(m), key_(key), ctx_(keyed_ctx(m, key)) {}

Signer::~Signer() {
  if (ctx_) EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_));
}

errors::Result<std::string> Signer::SignEncoded(std::string_view data) const {
  if (!ctx_) return errors::Err(errors::Plain("HMAC key setup failed"));
  // Works on a copy, so the kept context stays keyed and unused for the next signature.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(static_cast<const EVP_MAC_CTX*>(ctx_));
  if (!ctx) return errors::Err(errors::Plain("HMAC context copy failed"));
  auto r = finish(ctx, data);
  EVP_MAC_CTX_free(ctx);
  if (!r) return r;
  return Base64URLEncode(*r);
}

bool SignatureEqual(std::string_view expected, std::string_view got) {
  // CRYPTO_memcmp reads the same length from both sides, so unequal sizes must be ruled out first.
  if (expected.size() != got.size()) return false;
  return CRYPTO_memcmp(expected.data(), got.data(), expected.size()) == 0;
}

}  // namespace nb::service::pkg::auth::jwtauth
