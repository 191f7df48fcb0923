/*
 * Unwraps settings values by plain Base64 decoding, with no key involved. DecryptConfig walks a
 * settings tree recursively and builds a new one, handing the inside of each wrapped text to
 * DecodeBase64Lenient, which reports no errors and may therefore return a shortened text.
 */
#include "service/config/decrypt.h"

#include <array>
#include <cstdint>

namespace nb::service::config {

namespace {

// Maps a byte to its 6-bit value, or to -1 outside the alphabet; "=" is also -1, so the decoder
// must test for padding before the lookup.
constexpr std::array<std::int8_t, 256> kDecode = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& x : t) x = -1;
  const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = static_cast<std::int8_t>(i);
  return t;
}();

constexpr std::string_view kPrefix = "ENC(";

}  // namespace

std::string DecodeBase64Lenient(std::string_view s) {
  std::string out;
  // Takes whole groups only; one to three leftover characters are ignored.
  for (std::size_t i = 0; i + 4 <= s.size(); i += 4) {
    std::uint32_t bits = 0;
    int data = 0;  // characters of the group that carry data
    bool ok = true;
    for (int j = 0; j < 4; ++j) {
      unsigned char c = static_cast<unsigned char>(s[i + j]);
      if (c == '=') {
        // Padding only in the last two places of a group ("xx==" or "xxx="); it ends the text.
        if (j < 2 || (j == 2 && s[i + 3] != '=')) ok = false;
        break;
      }
      if (kDecode[c] < 0) {
        ok = false;
        break;
      }
      // The first character lands in the top six of 24 bits. "TWFu" has values 19, 22, 5 and 46,
      // which make 0x4D616E, or "Man"; "TWE=" carries three characters and yields two bytes.
      bits |= static_cast<std::uint32_t>(kDecode[c]) << (18 - 6 * j);
      ++data;
    }
    if (!ok) break;
    out += static_cast<char>((bits >> 16) & 0xff);
    if (data >= 3) out += static_cast<char>((bits >> 8) & 0xff);
    if (data == 4) out += static_cast<char>(bits & 0xff);
    if (data < 4) break;  // whatever follows padding is malformed
  }
  return out;
}

json::Value DecryptConfig(const json::Value& v) {
  if (const std::string* text = v.if_string()) {
    const auto& s = *text;
    if (s.size() >= kPrefix.size() + 1 && s.starts_with(kPrefix) && s.back() == ')') {
      // Drops the four leading characters and the closing parenthesis. The result is not examined
      // again, so a decoded text that itself looks wrapped stays as it is.
      return json::Value(DecodeBase64Lenient(std::string_view(s).substr(kPrefix.size(), s.size() - kPrefix.size() - 1)));
    }
    return v;
  }
  if (v.is_list_kind()) {
    json::Value out = v;
    for (auto& e : *out.if_list()) e = DecryptConfig(e);
    return out;
  }
  if (v.is_map_kind()) {
    json::Value out = v;
    for (auto& [k, e] : *out.if_map()) e = DecryptConfig(e);
    return out;
  }
  return v;
}

}  // namespace nb::service::config
