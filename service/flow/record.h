#pragma once
// The flows of a row event: after a row of a work table was created,
// changed or deleted, every published, valid table-event flow naming that
// table and that kind of change whose further conditions hold (watched
// fields, selected records, a filter a data query confirms) starts on the
// flow engine with the row prepared for it.

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/value.h"
#include "logger/context.h"
#include "service/clock/clock.h"
#include "service/entitys/flow.h"
#include "service/flow/column_map.h"
#include "service/flow/flow.h"

namespace nb::apiclient {
class Client;
}
namespace nb::jsvm {
class Runtime;
}

namespace nb::service::flow {

// The flow type of row events, as the flow service lists it.
inline constexpr std::string_view kTableEventFlows = "表事件";

// What the trigger reads and starts through. Scripts and Clock may be
// empty (templates without scripts, the system clock).
struct RecordFlowDeps {
  std::shared_ptr<cache::DataAquisitionClient> Data;
  std::shared_ptr<redisdb::Client> Redis;
  std::shared_ptr<apiclient::Client> Peers;
  std::shared_ptr<jsvm::Runtime> Scripts;
  std::shared_ptr<clock::Clock> Clock;
};

// row: the row as written, with "extFlowType" naming the change (no such
// text: nothing to do); changed in place (display values, references, the
// delete markers of the first phase of a delete). oldRow: the row before
// the change (empty for a create). operateType "add" for a created row.
// Failures before the flows are looked at are returned; a failure with one
// flow is logged and skips that flow only.
errors::Result<void> TriggerWorkTableRecordFlow(const logger::Context& ctx, const RecordFlowDeps& d,
                                                std::string_view project, const std::string& tableId,
                                                const TriggerType& triggerType, json::Map& row,
                                                const json::Map& oldRow, const std::string& operateType,
                                                const std::string& userId);

// Resolves the relative time phrases of the settings' query filter (when it
// is an object) into windows of time texts.
void FormatTableDataFilter(entitys::ExtFlowSettings& settings, const ColumnMap& columns, const std::string& flowId,
                           const clock::Clock& clk);

// Whether a watched field of an update changed (relation columns compare
// by ids); an "add" always passes, and so does an empty watch list.
bool WatchedFieldChanged(const entitys::ExtFlowSettings& settings, const ColumnMap& columns, const json::Map& row,
                         const json::Map& oldRow, const std::string& operateType);

}  // namespace nb::service::flow
