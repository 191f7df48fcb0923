#include "service/config/etcd_source.h"

#include <curl/curl.h>

#include "json/json.h"
#include "service/config/decrypt.h"

namespace nb::service::config {

namespace {

std::string EncodeBase64(std::string_view s) {
  static const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    std::uint32_t b = (std::uint8_t(s[i]) << 16) | (std::uint8_t(s[i + 1]) << 8) | std::uint8_t(s[i + 2]);
    for (int j = 3; j >= 0; --j) out += alpha[(b >> (6 * j)) & 63];
  }
  if (s.size() - i == 1) {
    std::uint32_t b = std::uint8_t(s[i]) << 16;
    out += alpha[(b >> 18) & 63];
    out += alpha[(b >> 12) & 63];
    out += "==";
  } else if (s.size() - i == 2) {
    std::uint32_t b = (std::uint8_t(s[i]) << 16) | (std::uint8_t(s[i + 1]) << 8);
    out += alpha[(b >> 18) & 63];
    out += alpha[(b >> 12) & 63];
    out += alpha[(b >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string PrefixEnd(std::string p) {
  while (!p.empty()) {
    if (static_cast<unsigned char>(p.back()) < 0xff) {
      p.back() = static_cast<char>(static_cast<unsigned char>(p.back()) + 1);
      return p;
    }
    p.pop_back();
  }
  return std::string(1, '\0');
}

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A reader over the JSON gateway of etcd v3 (POST /v3/...).
class GatewayReader : public EtcdReader {
 public:
  GatewayReader(std::string base, std::int64_t timeout) : base_(std::move(base)), timeout_(timeout) {}

  errors::Result<json::Value> Call(const std::string& api, const std::string& body) {
    CURL* c = curl_easy_init();
    if (!c) return errors::Err(errors::Plain("etcd: cannot create the HTTP handle"));
    std::string reply;
    struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string auth;
    if (!token_.empty()) {
      auth = "Authorization: " + token_;
      headers = curl_slist_append(headers, auth.c_str());
    }
    std::string url = base_ + api;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (timeout_ > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout_));
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) return errors::Err(errors::Plain(errors::Sprintf("etcd %s: %s", base_, curl_easy_strerror(rc))));
    auto v = json::Parse(reply);
    if (!v) return errors::Err(errors::Plain(errors::Sprintf("etcd %s: %s", base_, v.error().Error())));
    if (status != 200) {
      const auto* msg = v->find("message");
      return errors::Err(errors::Plain(errors::Sprintf("etcd %s: %s", base_, msg ? json::ToDisplayString(*msg) : reply)));
    }
    return v;
  }

  errors::Result<void> Login(const std::string& user, const std::string& password) {
    json::Value body = json::Value::Object();
    body["name"] = json::Value(user);
    body["password"] = json::Value(password);
    auto v = Call("/v3/auth/authenticate", *json::MarshalValue(body));
    if (!v) return errors::Err(v.error());
    const auto* t = v->find("token");
    if (!t || !t->is_string()) return errors::Err(errors::Plain("etcd: no token in the login reply"));
    token_ = t->as_string();
    return {};
  }

  errors::Result<std::vector<EtcdKV>> GetPrefix(const std::string& prefix) override {
    json::Value body = json::Value::Object();
    body["key"] = json::Value(EncodeBase64(prefix));
    body["range_end"] = json::Value(EncodeBase64(PrefixEnd(prefix)));
    auto v = Call("/v3/kv/range", *json::MarshalValue(body));
    if (!v) return errors::Err(v.error());
    std::vector<EtcdKV> out;
    if (const auto* kvs = v->find("kvs"); kvs && kvs->is_list_kind()) {
      for (const auto& kv : kvs->as_list()) {
        const auto* k = kv.find("key");
        const auto* val = kv.find("value");
        out.push_back(EtcdKV{k && k->is_string() ? DecodeBase64Lenient(k->as_string()) : std::string(),
                             val && val->is_string() ? DecodeBase64Lenient(val->as_string()) : std::string()});
      }
    }
    return out;
  }

  errors::Result<void> Close() override { return {}; }

 private:
  std::string base_;
  std::int64_t timeout_;
  std::string token_;
};

}  // namespace

errors::Result<std::unique_ptr<EtcdReader>> ConnectEtcd(const std::vector<std::string>& endpoints,
                                                        std::int64_t dial_timeout, const std::string& user,
                                                        const std::string& password) {
  if (endpoints.empty()) return errors::Err(errors::Plain("no available endpoints"));
  errors::OptErr last;
  for (const auto& ep : endpoints) {
    std::string base = ep.find("://") == std::string::npos ? "http://" + ep : ep;
    auto r = std::make_unique<GatewayReader>(base, dial_timeout);
    if (auto s = r->Call("/v3/maintenance/status", "{}"); !s) {
      last = s.error();
      continue;
    }
    if (!user.empty()) {
      if (auto l = r->Login(user, password); !l) return errors::Err(l.error());
    }
    return std::unique_ptr<EtcdReader>(std::move(r));
  }
  return errors::Err(*last);
}

}  // namespace nb::service::config
