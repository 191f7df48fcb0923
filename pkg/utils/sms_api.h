#pragma once
// The SMS service's RPC calls: parameters signed with HMAC-SHA1 over the
// sorted, percent-encoded parameters (signature version 1.0), sent over the
// HTTPS client.

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/value.h"
#include "pkg/utils/https_client.h"

namespace nb::pkg::utils {

inline constexpr const char* kSmsVersion = "2017-05-25";
inline constexpr const char* kMsgSmsFailed = "短信服务返回错误: %s";

// The text that is signed: method, "&", the encoded "/", "&" and the encoded
// canonical query (parameters sorted by name, each name and value encoded).
std::string SmsStringToSign(std::string_view method, Params params);
// Base64 of HMAC-SHA1 with key secret + "&".
std::string SmsSignature(std::string_view method, const Params& params, std::string_view secret);

class SmsClient {
 public:
  SmsClient(const HttpsClient& https, std::string base, std::string region, std::string keyId, std::string secret)
      : https_(https),
        base_(std::move(base)),
        region_(std::move(region)),
        keyId_(std::move(keyId)),
        secret_(std::move(secret)) {}

  // Calls action with its own parameters beside the common ones; the
  // service's answer object, or an error for a refusal (a 4xx/5xx answer or
  // a "Code" other than "OK") or a body that is not a JSON object.
  errors::Result<json::Value> Call(std::string_view action, const Params& params) const;

 private:
  const HttpsClient& https_;
  std::string base_, region_, keyId_, secret_;
};

}  // namespace nb::pkg::utils
