#include "pkg/utils/https_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace nb::pkg::utils {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  std::size_t max = 0;
  bool overflow = false;
};

size_t OnBody(char* p, size_t n, size_t m, void* out) {
  auto* s = static_cast<Sink*>(out);
  const size_t len = n * m;
  if (s->body.size() + len > s->max) {
    s->overflow = true;
    return 0;  // ends the transfer
  }
  s->body.append(p, len);
  return len;
}

std::string Join(std::string_view base, std::string_view path) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!path.empty() && path.front() != '/') url.push_back('/');
  url.append(path);
  return url;
}

}  // namespace

std::string HttpsClient::Escape(std::string_view s) {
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

std::string HttpsClient::EncodeQuery(const Params& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out.push_back('&');
    out += Escape(k);
    out.push_back('=');
    out += Escape(v);
  }
  return out;
}

errors::Result<HttpsReply> HttpsClient::Get(std::string_view base, std::string_view path, const Params& query) const {
  std::string url = Join(base, path);
  if (!query.empty()) url += "?" + EncodeQuery(query);
  return call("GET", std::move(url), {}, {});
}

errors::Result<HttpsReply> HttpsClient::Post(std::string_view base, std::string_view path, const Params& query,
                                             std::string_view body, std::string_view contentType) const {
  std::string url = Join(base, path);
  if (!query.empty()) url += "?" + EncodeQuery(query);
  return call("POST", std::move(url), body, contentType);
}

errors::Result<HttpsReply> HttpsClient::call(std::string_view method, std::string url, std::string_view body,
                                             std::string_view contentType) const {
  // The address without its query: the query may carry credentials.
  const std::string shown = url.substr(0, url.find('?'));
  if (!url.starts_with("https://")) return errors::Err(errors::Errorf(kMsgHttpsScheme, shown));
  GlobalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return errors::Err(errors::Errorf(kMsgHttpsFailed, shown, "curl_easy_init"));
  CURL* c = h.get();
  Sink sink;
  sink.max = opt_.MaxBody;
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opt_.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opt_.CAFile.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt_.ConnectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opt_.Timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  struct curl_slist* headers = nullptr;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hold(nullptr, curl_slist_free_all);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // never a null pointer: curl would then read the body from standard input
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (!body.empty() && !contentType.empty())
      headers = curl_slist_append(headers, ("Content-Type: " + std::string(contentType)).c_str());
    // no "Expect: 100-continue" round trip
    headers = curl_slist_append(headers, "Expect:");
    hold.reset(headers);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_easy_perform(c);
  if (sink.overflow)
    return errors::Err(errors::Errorf(kMsgHttpsTooLarge, shown, static_cast<std::int64_t>(opt_.MaxBody)));
  if (rc != CURLE_OK) {
    std::string why = err[0] ? std::string(err) : std::string(curl_easy_strerror(rc));
    return errors::Err(errors::Errorf(kMsgHttpsFailed, shown, why));
  }
  HttpsReply out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.Status);
  out.Body = std::move(sink.body);
  return out;
}

}  // namespace nb::pkg::utils
