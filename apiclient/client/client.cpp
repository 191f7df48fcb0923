#include "apiclient/client/client.h"

#include "apiclient/warning/rule_client.h"

namespace nb::apiclient {

Client::R PendingClient::missing(std::string_view service) {
  return nb::errors::Err(nb::errors::Errorf("获取客户端错误,%s", std::string(service) + " service has no client"));
}

Client::R PendingClient::QueryRule(const Ctx& ctx, std::string_view project, const std::string& query) {
  if (!rules_) return missing("warning");
  auto r = rules_->QueryRule(ctx, project, query);
  NB_TRY(r);
  return Reply{r->count, std::move(r->result)};
}

}  // namespace nb::apiclient
