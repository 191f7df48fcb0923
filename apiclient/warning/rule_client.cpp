/*
 * Queries warning rules over one lazily created channel that later calls share. QueryRule gets the
 * channel, makes a stub and a ClientContext for the one call, and turns each kind of failure into
 * an error with its own text. The mutex covers creating the channel, not the call, so queries can
 * run side by side.
 */
#include "apiclient/warning/rule_client.h"

#include <grpcpp/grpcpp.h>

#include "apiclient/errors/errors.h"
#include "apiclient/metadata/metadata.h"
#include "warning/warning.grpc.pb.h"

namespace nb::apiclient::warning {

// A negative timeout also becomes 120 seconds.
RuleClient::RuleClient(std::string target, std::chrono::seconds timeout)
    : target_(std::move(target)), timeout_(timeout.count() > 0 ? timeout : std::chrono::seconds(120)) {}

nb::errors::Result<std::shared_ptr<grpc::Channel>> RuleClient::channel() {
  std::lock_guard l(mu_);
  if (channel_) return channel_;
  if (target_.empty())
    return nb::errors::Err(errors::NewMsg("获取客户端错误,%s", "warning service has no address").ToError());
  // gRPC connects lazily, so an unreachable address surfaces as a failed call in QueryRule, not
  // here.
  channel_ = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
  if (!channel_) return nb::errors::Err(errors::NewMsg("获取客户端错误,%s", "dial " + target_).ToError());
  return channel_;
}

nb::errors::Result<RuleClient::Reply> RuleClient::QueryRule(const nb::logger::Context&, std::string_view project,
                                                           const std::string& queryJSON) {
  auto ch = channel();
  NB_TRY(ch);
  auto stub = ::warning::RuleService::NewStub(*ch);
  grpc::ClientContext call;
  // A gRPC deadline is a point in time, so it is computed afresh for each call.
  call.set_deadline(std::chrono::system_clock::now() + timeout_);
  call.AddMetadata(metadata::kProject, project.empty() ? std::string("default") : std::string(project));
  ::api::QueryRequest req;
  req.set_query(queryJSON);
  ::api::Response res;
  grpc::Status st = stub->Query(&call, req, &res);
  if (!st.ok()) return nb::errors::Err(errors::NewMsg("请求错误, %s", st.error_message()).ToError());
  // The transport can succeed while the service refuses; the reply's own status decides.
  if (!res.status())
    return nb::errors::Err(
        nb::errors::NewResponseWithField(400, "", res.code(), std::nullopt, "响应不成功, %s", res.detail()));
  return Reply{res.count(), res.result()};
}

}  // namespace nb::apiclient::warning
