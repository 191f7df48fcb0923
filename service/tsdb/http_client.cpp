#include "service/tsdb/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace nb::service::tsdb {

namespace {

void CurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string body;
  std::size_t max = 0;
  bool overflow = false;
};

size_t OnReplyBody(char* p, size_t n, size_t m, void* out) {
  auto* s = static_cast<BodySink*>(out);
  const size_t len = n * m;
  if (s->body.size() + len > s->max) {
    s->overflow = true;
    return 0;
  }
  s->body.append(p, len);
  return len;
}

}  // namespace

std::string HttpClient::Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xf]);
    }
  }
  return out;
}

errors::Result<HttpReply> HttpClient::Do(std::string_view method, const std::string& url, std::string_view body,
                                         std::string_view contentType,
                                         std::optional<std::chrono::milliseconds> limit) const {
  const std::string shown = url.substr(0, url.find('?'));
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return errors::Err(errors::Errorf(kMsgHttpScheme, shown));
  if (limit && limit->count() <= 0)
    return errors::Err(errors::Errorf(kMsgHttpFailed, shown, "context deadline exceeded"));
  CurlInit();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return errors::Err(errors::Errorf(kMsgHttpFailed, shown, "curl_easy_init"));
  CURL* c = h.get();
  BodySink sink;
  sink.max = opt_.MaxBody;
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt_.ConnectTimeout.count()));
  if (limit) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnReplyBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  std::string userpwd;
  if (!opt_.Username.empty()) {
    userpwd = opt_.Username + ":" + opt_.Password;
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERPWD, userpwd.c_str());
  }
  curl_slist* headers = nullptr;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hold(nullptr, curl_slist_free_all);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (!contentType.empty())
      headers = curl_slist_append(headers, ("Content-Type: " + std::string(contentType)).c_str());
    headers = curl_slist_append(headers, "Expect:");
    hold.reset(headers);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_easy_perform(c);
  if (sink.overflow)
    return errors::Err(errors::Errorf(kMsgHttpTooLarge, shown, static_cast<std::int64_t>(opt_.MaxBody)));
  if (rc != CURLE_OK) {
    std::string why = err[0] ? std::string(err) : std::string(curl_easy_strerror(rc));
    return errors::Err(errors::Errorf(kMsgHttpFailed, shown, why));
  }
  HttpReply out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.Status);
  out.Body = std::move(sink.body);
  return out;
}

}  // namespace nb::service::tsdb
