#pragma once
// The relative time phrases of a flow's query filter, resolved before the
// trigger evaluates the filter against a row.

#include <map>
#include <string>

#include "json/value.h"
#include "service/clock/clock.h"
#include "service/entitys/table.h"

namespace nb::service::flow {

// Rewrites in place the phrases under the filter's time fields ("createTime",
// "modifyTime", "createTime_default" and the columns with a format) at the
// top level, in "$or" items and in the "$and" lists inside them: windows of
// time texts, dates as time texts. A count that does not read is logged with
// the flow's id and leaves its entry.
void FormatTableDataFilterInMap(json::Map& filterM,
                                const std::map<std::string, entitys::ExcelColNameTypeExt>& excelColNameTypeExtMap,
                                const std::string& flowID, const clock::Clock& clk = *clock::System());

}  // namespace nb::service::flow
