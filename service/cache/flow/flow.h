#pragma once
// The flows of one type per project, held in process only for 60 s and never
// invalidated: the flow triggers see a changed flow list within a minute.

#include <memory>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "service/cache/cache.h"
#include "service/entitys/flow.h"

namespace nb::service::cache::flow {

LocalCache& FlowTypeCache();

using Flows = std::shared_ptr<const std::vector<entitys::FlowSchema>>;

// The flows whose type is flowType; on a miss the gateway's Query("flow"),
// run without the caller's cancellation ("按类型查询流程错误,%s").
errors::Result<Flows> GetByType(DataAquisitionClient& data, std::string_view project, std::string_view flowType);
// Whether GetByType answers from the copy held here (no gateway call).
bool Held(std::string_view project, std::string_view flowType);

}  // namespace nb::service::cache::flow
