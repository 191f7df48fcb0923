/*
 * Signs requests to the SMS service and sends them as GET calls. Call joins the common parameters
 * with the caller's, has SmsSignature sign the text from SmsStringToSign, and appends the
 * signature before sending. The reply then becomes either a JSON object or an error that carries
 * the service's reason.
 */
#include "pkg/utils/sms_api.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

#include "json/json.h"
#include "service/app/registrar.h"

namespace nb::pkg::utils {

std::string SmsStringToSign(std::string_view method, Params params) {
  // Works on a by-value copy, so the caller's order neither changes nor affects the signature.
  std::sort(params.begin(), params.end());
  // The query is encoded twice: its "=" becomes "%3D", and a "%" from the first pass becomes
  // "%25".
  return std::string(method) + "&" + HttpsClient::Escape("/") + "&" +
         HttpsClient::Escape(HttpsClient::EncodeQuery(params));
}

std::string SmsSignature(std::string_view method, const Params& params, std::string_view secret) {
  const std::string text = SmsStringToSign(method, params);
  const std::string key = std::string(secret) + "&";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  // Base64 takes 4 characters per started group of 3 bytes: a 20-byte SHA-1 MAC needs 4 * (22 / 3)
  // = 28.
  std::string out(4 * ((len + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {
std::string UTCNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}
}  // namespace

errors::Result<json::Value> SmsClient::Call(std::string_view action, const Params& own) const {
  Params params{{"AccessKeyId", keyId_},
                {"Action", std::string(action)},
                {"Format", "JSON"},
                {"RegionId", region_},
                {"SignatureMethod", "HMAC-SHA1"},
                {"SignatureNonce", service::app::NewRandomUUID()},
                {"SignatureVersion", "1.0"},
                {"Timestamp", UTCNow()},
                {"Version", kSmsVersion}};
  // The caller's parameters must be in before signing, or the signature would not cover them.
  params.insert(params.end(), own.begin(), own.end());
  std::sort(params.begin(), params.end());
  params.emplace_back("Signature", SmsSignature("GET", params, secret_));
  auto reply = https_.Get(base_, "/", params);
  NB_TRY(reply);
  auto body = json::Parse(reply->Body);
  if (!body || !body->is_map_kind())
    return errors::Err(errors::Errorf(kMsgSmsFailed, "HTTP " + std::to_string(reply->Status)));
  const auto code = (*body)["Code"].get_string();
  // Without a "Code", the HTTP status alone decides.
  if (reply->Status >= 400 || (code && *code != "OK")) {
    std::string why = code.value_or("HTTP " + std::to_string(reply->Status));
    if (auto m = (*body)["Message"].get_string(); m && !m->empty()) why += ", " + *m;
    return errors::Err(errors::Errorf(kMsgSmsFailed, why));
  }
  return std::move(*body);
}

}  // namespace nb::pkg::utils
