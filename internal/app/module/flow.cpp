// Flow triggering: where table-event flows come from and how they start.
// The flows are read through the data gateway's flow cache (bound once the
// gateway exists, after the modules that take the hooks), started on the
// flow engine through the peer facade, and marked invalid through the
// gateway. The script runtime of the flow templates is built here and
// shared: its libraries compile once, at start, and one that does not
// compile stops the start; so does a start timestamp without its random
// source.

#include <atomic>

#include "apiclient/client/client.h"
#include "apiclient/peer/peer.h"
#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/module/module.h"
#include "json/json.h"
#include "jsvm/jsvm.h"
#include "service/cache/flow/flow.h"
#include "service/cache/gateway.h"
#include "service/flow/engine/uu_time/uu_time.h"
#include "service/flow/flow.h"
#include "service/flow/login.h"
#include "service/flow/record.h"
#include "service/flow/start.h"
#include "service/flow/template/template.h"

namespace nb::internal::app::module {

namespace {

std::string TextOf(const json::Map& m, std::string_view key) {
  auto it = m.find(key);
  const std::string* s = it != m.end() ? it->second.if_string() : nullptr;
  return s ? *s : std::string();
}

// The row logic's flow starts: the trigger over the gateway once it is
// bound; a failure is only logged, as the writer does not wait for it.
class RecordFlows final : public bll::RowFlows {
 public:
  RecordFlows(std::shared_ptr<service::flow::LateGateway> gateway, service::flow::RecordFlowDeps d)
      : gateway_(std::move(gateway)), d_(std::move(d)) {}

  // The gateway reads the flow list from the flow service: with no copy held
  // and no instance of it listed, the read would fail at once. That is said
  // once, until an instance is listed, instead of on every row write.
  bool Idle(const std::string& project) override {
    const bool idle = gateway_->Get() && !service::cache::flow::Held(project, service::flow::kTableEventFlows) &&
                      FlowServiceUnlisted();
    if (!idle) {
      told_.store(false, std::memory_order_relaxed);
    } else if (!told_.exchange(true, std::memory_order_relaxed)) {
      logger::Errorf("流程服务无可用节点, 工作表记录流程不触发, 直到其节点出现");
    }
    return idle;
  }

  void TriggerWorkTableRecordFlow(const nb::logger::Context& ctx, const std::string& project,
                                  const std::string& tableId, const std::string& requestType, const json::Map& row,
                                  const json::Map& oldRow, const std::string& op, const std::string& userId) override {
    json::Map own = row;
    TriggerWorkTableRecordFlowMarking(ctx, project, tableId, requestType, own, oldRow, op, userId);
  }
  void TriggerWorkTableRecordFlowMarking(const nb::logger::Context& ctx, const std::string& project,
                                         const std::string& tableId, const std::string& requestType, json::Map& row,
                                         const json::Map& oldRow, const std::string& op,
                                         const std::string& userId) override {
    service::flow::RecordFlowDeps d = d_;
    d.Data = gateway_->Get();
    errors::Result<void> r = d.Data ? service::flow::TriggerWorkTableRecordFlow(ctx, d, project, tableId, requestType,
                                                                                row, oldRow, op, userId)
                                    : errors::Result<void>(errors::Err(errors::New("数据网关未就绪")));
    if (!r) logger::WithContext(ctx).Errorf("表(%s)的记录流程触发失败:%s", tableId, r.error().Error());
  }

 private:
  bool FlowServiceUnlisted() const {
    const auto& flow = d_.Peers ? d_.Peers->Clients().FlowClient : nullptr;
    return !flow || flow->Unlisted();
  }

  std::shared_ptr<service::flow::LateGateway> gateway_;
  service::flow::RecordFlowDeps d_;
  std::atomic<bool> told_{false};
};

}  // namespace

errors::Result<void> BuildFlow(Deps& d, Offer&) {
  constexpr std::string_view kName = "flow";
  NB_TRY(service::flow::engine::uu_time::Init());
  auto peers = d.Need<apiclient::Client>(kName, "apiclient::Client");
  NB_TRY(peers);
  auto scripts = jsvm::Runtime::New({.Script = d.Conf ? d.Conf->Script : jsvm::Options{},
                                     .Clock = d.Clock ? d.Clock : service::clock::System(),
                                     .Libraries = jsvm::BundledLibraries()});
  NB_TRY(scripts);
  d.Share<jsvm::Runtime>(*scripts);

  auto gateway = std::make_shared<service::flow::LateGateway>();
  d.Share<service::flow::LateGateway>(gateway);
  auto hooks = std::make_shared<service::flow::TableFlowHooks>();
  hooks->Flows = [gateway](const logger::Context&,
                           std::string_view project) -> errors::Result<std::vector<json::Map>> {
    auto g = gateway->Get();
    if (!g) return errors::Err(errors::New("数据网关未就绪"));
    NB_ASSIGN_OR_RETURN(auto flows, service::cache::flow::GetByType(*g, project, service::flow::kTableEventFlows));
    std::vector<json::Map> out;
    out.reserve(flows->size());
    for (const auto& f : *flows) {
      auto text = json::Marshal(f);
      if (!text) continue;
      auto v = json::Parse(*text);
      if (v && v->if_map()) out.push_back(*v->if_map());
    }
    return out;
  };
  hooks->Start = [peers = *peers](const logger::Context& ctx, std::string_view project, const json::Map& flow,
                                  const service::flow::TriggerType& requestType, const std::string& userId,
                                  const json::Map& data) -> errors::Result<void> {
    json::Map started = data;
    auto pf = flow.find("publishFlow");
    auto st = flow.find("settings");
    return service::flow::StartFlow(ctx, *peers, pf != flow.end() ? pf->second : json::Value(), project,
                                    service::flow::kElementWorksheet, TextOf(flow, "id"), requestType, userId,
                                    started, st != flow.end() ? st->second : json::Value(json::Map{}));
  };
  hooks->Invalidate = [gateway](const logger::Context& ctx, std::string_view project,
                                const std::string& flowId) -> errors::Result<void> {
    auto g = gateway->Get();
    if (!g) return errors::Err(errors::New("数据网关未就绪"));
    json::Map result;
    return g->Update(ctx, "flow", project, flowId, json::Value(json::Map{{"invalid", json::Value(true)}}), &result);
  };
  hooks->Content = [gateway, redis = d.RedisDB, scripts = *scripts, clock = d.Clock ? d.Clock : service::clock::System()](
                       const logger::Context& ctx, std::string_view project, const std::string& content,
                       const std::string& dataJSON) -> errors::Result<json::Value> {
    auto hook = service::flow::tmpl::ContentHook(
        {.Data = gateway->Get(), .Redis = redis, .Scripts = scripts, .Clock = clock});
    return hook(ctx, project, content, dataJSON);
  };
  d.Share<service::flow::TableFlowHooks>(hooks);

  auto login = std::make_shared<service::flow::LoginFlowHook>();
  login->Start = [gateway, redis = d.RedisDB, peers = *peers](
                     const logger::Context& ctx, std::string_view project, const json::Map& data,
                     const service::flow::DeptMemberships& memberships) -> errors::Result<void> {
    auto g = gateway->Get();
    if (!g || !redis) return errors::Err(errors::New("数据网关未就绪"));
    return service::flow::TriggerLoginFlow(ctx, *redis, *g, *peers, project, data, memberships);
  };
  d.Share<service::flow::LoginFlowHook>(login);

  d.Share<bll::RowFlows>(std::static_pointer_cast<bll::RowFlows>(std::make_shared<RecordFlows>(
      gateway, service::flow::RecordFlowDeps{.Redis = d.RedisDB,
                                             .Peers = *peers,
                                             .Scripts = *scripts,
                                             .Clock = d.Clock ? d.Clock : service::clock::System()})));
  return {};
}

}  // namespace nb::internal::app::module
