/*
 * Answers the flows of one type in a project from a process-wide map and asks the gateway only on
 * a miss.
 */
#include "service/cache/flow/flow.h"

namespace nb::service::cache::flow {

LocalCache& FlowTypeCache() {
  static LocalCache cache;
  return cache;
}

errors::Result<Flows> GetByType(DataAquisitionClient& data, std::string_view project, std::string_view flowType) {
  std::string key = LocalKey(project, {flowType});
  auto& local = FlowTypeCache();
  if (auto hit = local.Get(key)) {
    if (auto* p = std::any_cast<Flows>(&*hit)) return *p;
    // An entry of another type is reported, not refetched, so the error lasts until that entry
    // expires.
    return errors::Err(errors::New("类型流程缓存值类型错误"));
  }
  reldb::QueryOption opt;
  opt.Filter["type"] = json::Value(std::string(flowType));
  opt.Project = Projection<entitys::FlowSchema>();
  auto list = std::make_shared<std::vector<entitys::FlowSchema>>();
  // A failure returns before Set, so the next call asks again; an empty list is kept like any
  // other.
  if (auto r = QueryInto(logger::Context{}, data, "flow", project, opt, *list); !r)
    return errors::Err(errors::Errorf("按类型查询流程错误,%s", r.error().Error()));
  Flows out = std::move(list);
  local.Set(key, out);
  return out;
}

bool Held(std::string_view project, std::string_view flowType) {
  return FlowTypeCache().Get(LocalKey(project, {flowType})).has_value();
}

}  // namespace nb::service::cache::flow
