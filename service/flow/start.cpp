/*
 * Turns one trigger's data into a single run request for the flow engine. StartFlow checks the
 * definition and the settings first, so a failure there leaves the caller's data unchanged; then
 * it writes the trigger type and user into data, puts it under the flow's id and sends everything
 * through the peer client. The job answered is dropped, so success says that the run call went
 * through and nothing about how the flow ends.
 */
#include "service/flow/start.h"

#include "apiclient/client/client.h"
#include "json/json.h"
#include "service/flow/engine/uu_time/uu_time.h"

namespace nb::service::flow {

errors::Result<void> StartFlow(const logger::Context& ctx, apiclient::Client& peers, const json::Value& config,
                               std::string_view project, std::string_view flowType, const std::string& flowId,
                               const std::string& triggerType, const std::string& userId, json::Map& data,
                               const json::Value& settings) {
  if (config.is_null()) return errors::Err(errors::New("流程配置为空"));
  auto configText = json::MarshalValue(config);
  if (!configText) return errors::Err(errors::Errorf("流程配置序列化错误,%s", configText.error().Error()));
  auto settingsText = json::MarshalValue(settings);
  NB_TRY(settingsText);
  auto decoded = json::Parse(*settingsText);
  NB_TRY(decoded);
  // A list or a number serializes without error, so the object check needs the parsed form.
  if (!decoded->is_map_kind()) return errors::Err(errors::Plain("json: cannot unmarshal into map[string]interface {}"));

  const std::string startedAt = json::Time::FromUnixNano(engine::uu_time::GetTime(), true).RFC3339Nano();
  data["__triggerType__"] = json::Value(triggerType);
  data["__user__"] = json::Value(userId);

  json::Map variables;
  variables["#project"] = json::Value(std::string(project));
  variables["#startTimestamp"] = json::Value(startedAt);
  // Built from data as it stands, so both markers have to be set before this line.
  variables[flowId] = json::Value(data);
  // id, type, _config in this order
  std::string element;
  json::Writer w(element);
  w.BeginObject();
  w.Key("id");
  w.String(flowId);
  w.Key("type");
  w.String(flowType);
  w.Key("_config");
  w.Value(*decoded);
  w.EndObject();
  if (!w.error().empty()) return errors::Err(errors::Plain(w.error()));
  auto variablesText = json::Marshal(variables);
  if (!variablesText) return errors::Err(errors::Errorf("流程触发失败:%s", "序列化变量错误," + variablesText.error().Error()));
  auto job = peers.Run(ctx, project, *configText, element, *variablesText);
  if (!job) return errors::Err(errors::Errorf("流程触发失败:%s", job.error().Error()));
  return {};
}

}  // namespace nb::service::flow
