/*
 * Sets up the shared time-range walk for a flow's filter, with the flow's profile and id, one
 * reading of the clock for the whole walk, and a callback that tells which keys are time fields.
 */
#include "service/flow/flow_ext.h"

#include "service/util/formatx/time_range.h"

namespace nb::service::flow {

namespace fx = service::util::formatx;

void FormatTableDataFilterInMap(json::Map& filterM,
                                const std::map<std::string, entitys::ExcelColNameTypeExt>& excelColNameTypeExtMap,
                                const std::string& flowID, const clock::Clock& clk) {
  fx::RangeWalk w;
  w.profile = fx::RangeProfile::Flow;
  w.flow_id = flowID;
  w.now = fx::LocalNow(clk);
  // Columns are looked up first, so a column called "createTime" with an empty format is no time
  // field.
  w.field_kind = [&excelColNameTypeExtMap](const std::string& key) {
    if (auto it = excelColNameTypeExtMap.find(key); it != excelColNameTypeExtMap.end())
      return it->second.Format.empty() ? fx::TimeFieldKind::None : fx::TimeFieldKind::Column;
    if (key == "createTime" || key == "modifyTime" || key == "createTime_default") return fx::TimeFieldKind::Fixed;
    return fx::TimeFieldKind::None;
  };
  fx::RewriteTimeRanges(filterM, w);
}

}  // namespace nb::service::flow
