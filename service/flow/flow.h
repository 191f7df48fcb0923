#pragma once
// Flow triggering as the definition writes use it: the request type of a
// call and the start of the flows of table events.

#include <functional>
#include <memory>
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

namespace nb::service::flow {

using TriggerType = std::string;
inline constexpr std::string_view kTriggerUser = "user";
inline constexpr std::string_view kTriggerService = "service";

// "service" only when header "Request-Type" says so and the request is
// authenticated as a call of another platform service; "user" otherwise.
TriggerType GetRequestType(const web::Context& c);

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
  std::function<errors::Result<void>(const nb::logger::Context&, std::string_view project, const std::string& flowId)>
      Invalidate;
  // Evaluates a flow's "content" template against the trigger data (JSON
  // text) of the project (its scripts run in the project's own VMs); without
  // it the data carries no "content". tmpl::ContentHook makes it.
  std::function<errors::Result<std::string>(const nb::logger::Context&, std::string_view project,
                                            const std::string& content, const std::string& dataJSON)>
      Content;
};

// Checks the data ("table", "type", "tableTitle" texts), maps the log type
// to the table event and starts every eligible matching flow.
errors::Result<void> TriggerTableModifyFlow(const nb::logger::Context& ctx, const TableFlowHooks& hooks,
                                            std::string_view project, const TriggerType& requestType,
                                            const std::string& userId, const json::Map& data);

}  // namespace nb::service::flow
