#pragma once
// The warning service's rule query, as the core calls it: one connection to
// the service, dialled on first use, the project in the call metadata.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "logger/context.h"

namespace grpc {
class Channel;
}

namespace nb::apiclient::warning {

class RuleClient {
 public:
  // target: the service's address ("host:port"); timeout bounds each call
  // (120 s when 0).
  RuleClient(std::string target, std::chrono::seconds timeout);

  struct Reply {
    std::int64_t count = 0;
    std::string result;  // the reply's JSON result
  };
  // Sends the query option (its JSON text) to "/warning.RuleService/Query".
  // Failures: "获取客户端错误,%s" (no connection), "请求错误, %s" (the call
  // failed) and, for a reply that is not successful, 400 with the reply's
  // code and "响应不成功, %s" with its detail.
  nb::errors::Result<Reply> QueryRule(const nb::logger::Context& ctx, std::string_view project,
                                      const std::string& queryJSON);

 private:
  nb::errors::Result<std::shared_ptr<grpc::Channel>> channel();
  std::string target_;
  std::chrono::seconds timeout_;
  std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace nb::apiclient::warning
