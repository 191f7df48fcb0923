#pragma once
// The start of one flow on the flow engine: the published definition, the
// start element (the flow, its kind, its trigger settings) and the start
// variables (the project, the start timestamp, the trigger data under the
// flow's id) in one run request. Every trigger starts its flows here.

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/value.h"
#include "logger/context.h"

namespace nb::apiclient {
class Client;
}

namespace nb::service::flow {

inline constexpr std::string_view kElementWorksheetRecord = "worksheetRecord";
inline constexpr std::string_view kElementLogin = "login";
inline constexpr std::string_view kElementWorksheet = "worksheet";

// config: the flow's publishFlow (null: "流程配置为空"); data gets
// "__triggerType__" and "__user__" before it is sent; settings become the
// element's "_config". A failed run: "流程触发失败:%s".
errors::Result<void> StartFlow(const logger::Context& ctx, apiclient::Client& peers, const json::Value& config,
                               std::string_view project, std::string_view flowType, const std::string& flowId,
                               const std::string& triggerType, const std::string& userId, json::Map& data,
                               const json::Value& settings);

}  // namespace nb::service::flow
