// The warning service's rule client, shared before the domains that merge
// global rules (definitions, asset records, the data gateway): dialled on
// the "grpc" endpoint of the service's instance in the etcd registry. With
// no instance registered at start-up there is no client and reads go
// without global rules.

#include <algorithm>
#include <vector>

#include "apiclient/warning/rule_client.h"
#include "internal/app/module/module.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/app/registrar.h"
#include "service/etcd/etcd.h"

namespace nb::internal::app::module {

errors::Result<void> BuildWarning(Deps& d, Offer&) {
  if (!d.Etcd) return {};
  auto found = d.Etcd->GetPrefix(std::string(service::app::kRegistryNamespace) + "/warning/");
  if (!found) {
    logger::Errorf("报警服务注册信息查询错误,%s", found.error().Error());
    return {};
  }
  // the newest registration first: an instance that registered again
  // replaces its older entry
  std::vector<service::etcd::KeyValue> entries = std::move(*found);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.create_revision > b.create_revision; });
  for (const auto& kv : entries) {
    auto ins = json::Parse(kv.value);
    if (!ins) continue;
    const json::Value* eps = ins->find("endpoints");
    if (!eps || !eps->if_list()) continue;
    for (const auto& ep : *eps->if_list()) {
      const std::string* url = ep.if_string();
      if (!url) continue;
      auto parts = service::app::ParseEndpoint(*url);
      if (!parts || parts->scheme != "grpc") continue;
      std::string host = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
      d.Share(std::make_shared<apiclient::warning::RuleClient>(host + ":" + parts->port,
                                                               std::chrono::seconds(0)));
      return {};
    }
  }
  return {};
}

}  // namespace nb::internal::app::module
