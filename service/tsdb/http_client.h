#pragma once
// A plain-HTTP client over libcurl for servers on the service's own network
// (the time-series database): http and https URLs, optional basic
// authentication, a time limit per call and a bounded reply body. Safe for
// concurrent use: every call has its own handle.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace nb::service::tsdb {

struct HttpOptions {
  std::string Username, Password;  // basic authentication when Username is set
  std::chrono::milliseconds ConnectTimeout{10'000};
  std::size_t MaxBody = std::size_t{64} << 20;
};

struct HttpReply {
  long Status = 0;
  std::string Body;
};

inline constexpr const char* kMsgHttpFailed = "请求[%s]失败: %s";
inline constexpr const char* kMsgHttpTooLarge = "[%s]的应答超过%d字节";
inline constexpr const char* kMsgHttpScheme = "地址[%s]不是http地址";

class HttpClient {
 public:
  explicit HttpClient(HttpOptions o = {}) : opt_(std::move(o)) {}
  // One request to url (base and path joined); limit: the time the whole
  // call may take (none: no limit). Any HTTP status is a reply.
  errors::Result<HttpReply> Do(std::string_view method, const std::string& url, std::string_view body,
                               std::string_view contentType,
                               std::optional<std::chrono::milliseconds> limit) const;
  static std::string Escape(std::string_view s);

 private:
  HttpOptions opt_;
};

}  // namespace nb::service::tsdb
