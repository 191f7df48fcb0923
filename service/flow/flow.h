#pragma once
// Flow triggering as the definition writes use it: the request type of a
// call and the start of the flows of table events.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "logger/context.h"
#include "service/web/context.h"

namespace nb::service::redisdb {
class Client;
}
namespace nb::service::cache {
class DataAquisitionClient;
}

namespace nb::service::flow {

using TriggerType = std::string;
inline constexpr std::string_view kTriggerUser = "user";
inline constexpr std::string_view kTriggerService = "service";

// "service" only when header "Request-Type" says so and the request is
// authenticated as a call of another platform service; "user" otherwise.
TriggerType GetRequestType(const web::Context& c);

// The data gateway for the triggers, bound once the module that builds it
// has run (the triggers are handed out before).
class LateGateway {
 public:
  void Bind(std::shared_ptr<cache::DataAquisitionClient> g) {
    std::lock_guard l(mu_);
    g_ = std::move(g);
  }
  std::shared_ptr<cache::DataAquisitionClient> Get() const {
    std::lock_guard l(mu_);
    return g_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<cache::DataAquisitionClient> g_;
};

// Marks a flow whose validity window has ended as invalid (the gateway's
// "flow" update with {"invalid": true}).
using Invalidator =
    std::function<errors::Result<void>(const nb::logger::Context&, std::string_view project, const std::string& flowId)>;

// Whether a flow record may run now: published, not invalid, not disabled, a
// published definition, not recycled, inside its window. A flow past its end
// is marked invalid through invalidate; a window that does not read skips the
// flow and marks nothing. Every trigger asks this first.
bool Eligible(const nb::logger::Context& ctx, std::string_view project, const json::Map& flow,
              const Invalidator& invalidate);

// Where table-event flows come from and how a matching flow is started;
// the peer-service issue supplies the real ones. Unset hooks do nothing.
struct TableFlowHooks {
  // The project's flows of type "表事件" (flow records as JSON objects).
  std::function<errors::Result<std::vector<json::Map>>(const nb::logger::Context&, std::string_view project)> Flows;
  // Starts one flow with trigger kind "worksheet" and the prepared data; the
  // flow carries its settings as normalised for the start.
  std::function<errors::Result<void>(const nb::logger::Context&, std::string_view project, const json::Map& flow,
                                     const TriggerType& requestType, const std::string& userId,
                                     const json::Map& data)>
      Start;
  // Marks a flow whose validity window has ended as invalid.
  Invalidator Invalidate;
  // Evaluates a flow's "content" template against the trigger data (JSON
  // text) of the project (its scripts run in the project's own VMs): a lone
  // expression gives its own value (number, boolean, object ...), a mixed
  // template text. Without it the data carries no "content".
  // tmpl::ContentHook makes it.
  std::function<errors::Result<json::Value>(const nb::logger::Context&, std::string_view project,
                                            const std::string& content, const std::string& dataJSON)>
      Content;
};

// Checks the data ("table", "type", "tableTitle" texts), maps the log type
// to the table event and starts every eligible matching flow.
errors::Result<void> TriggerTableModifyFlow(const nb::logger::Context& ctx, const TableFlowHooks& hooks,
                                            std::string_view project, const TriggerType& requestType,
                                            const std::string& userId, const json::Map& data);

}  // namespace nb::service::flow
