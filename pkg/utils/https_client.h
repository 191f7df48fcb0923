#pragma once
// The one HTTPS client of the outside services: TLS with certificate and
// host verification (against a configured CA file, else the system's trust
// store), connect and total time-outs, and a bounded reply body. Only https
// URLs are accepted. Safe for concurrent use: every call has its own handle.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace nb::pkg::utils {

struct HttpsOptions {
  std::string CAFile;  // empty: the system's trust store
  std::chrono::milliseconds ConnectTimeout{10'000};
  std::chrono::milliseconds Timeout{30'000};
  std::size_t MaxBody = 4u << 20;
};

struct HttpsReply {
  long Status = 0;
  std::string Body;
};

// Query parameters in the order they are sent.
using Params = std::vector<std::pair<std::string, std::string>>;

// The error text of a call that did not get an answer.
inline constexpr const char* kMsgHttpsFailed = "请求外部接口[%s]失败: %s";
inline constexpr const char* kMsgHttpsTooLarge = "外部接口[%s]的应答超过%d字节";
inline constexpr const char* kMsgHttpsScheme = "外部接口地址[%s]不是https地址";

class HttpsClient {
 public:
  explicit HttpsClient(HttpsOptions o = {}) : opt_(std::move(o)) {}

  // base + path, with the query encoded. The answer of any HTTP status is a
  // reply; only transport failures are errors.
  errors::Result<HttpsReply> Get(std::string_view base, std::string_view path, const Params& query) const;
  // As Get with a body (sent with its content type when not empty).
  errors::Result<HttpsReply> Post(std::string_view base, std::string_view path, const Params& query,
                                  std::string_view body, std::string_view contentType = "application/json") const;

  // RFC 3986 percent-encoding: only A-Z, a-z, 0-9, "-", "_", ".", "~" stay.
  static std::string Escape(std::string_view s);
  static std::string EncodeQuery(const Params& query);

  const HttpsOptions& Options() const { return opt_; }

 private:
  errors::Result<HttpsReply> call(std::string_view method, std::string url, std::string_view body,
                                  std::string_view contentType) const;
  HttpsOptions opt_;
};

}  // namespace nb::pkg::utils
