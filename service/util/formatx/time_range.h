#pragma once
// Relative time phrases in filters ("今天", "前3天", "now - 1h", "当前季度")
// turned into windows {"$gte": start, "$lt": end} when a query runs. One
// engine serves the store's filters, the flows' filters and the operator
// maps of one field; the profile carries every point in which they differ.
// Every window of one call comes from one reading of the clock.

#include <functional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "service/clock/clock.h"

namespace nb::service::util::formatx {

// Who rewrites: the store's filter, a flow's filter, or one operator map of
// a store filter's time field.
enum class RangeProfile { Store, Flow, LoopMap };

// What a filter key is: no time field, a column with a format, or one of the
// profile's fixed time names that is no column.
enum class TimeFieldKind { None, Column, Fixed };

struct RangeWalk {
  RangeProfile profile = RangeProfile::Store;
  std::function<TimeFieldKind(const std::string& key)> field_kind;
  std::string flow_id;  // Flow: named in the log line of a bad amount
  json::Time now;       // the one clock reading of the call, local zone
};

// The local view of the clock's present.
json::Time LocalNow(const clock::Clock& clk);

// The walk over a filter's top level, its "$or" items and the "$and" lists
// inside them, rewriting the time fields' text values in place.
void RewriteTimeRanges(json::Map& filter, const RangeWalk& walk);

// The fourteen keys that are time fields of store filters when no column
// names them.
bool IsStoreFixedTimeName(std::string_view key);

// The store's rewrite. columns: title to column description as JSON (its
// "format" member marks date and time columns); null or empty: only the
// fixed names are time fields.
void FormatDynamicTimeRangeMap(json::Map& filter, const json::Map* columns,
                               const clock::Clock& clk = *clock::System());
// The same against one reading of a clock (LocalNow).
void FormatDynamicTimeRangeMap(json::Map& filter, const json::Map* columns, const json::Time& now);

// Rewrites every text value of one operator map: no "now" phrases, bounds
// and dates as time values, "" as null.
void FormatDynamicTimeLoopMap(json::Map& inner, const clock::Clock& clk = *clock::System());
void FormatDynamicTimeLoopMap(json::Map& inner, const json::Time& now);

// The local wall time to the second, "2024-03-05 07:08:09".
std::string TimeText(const json::Time& t);

inline constexpr const char* kLogBadAmount = "时间周期转数字失败:%s";
inline constexpr const char* kLogFlowBadAmount = "流程(%s)时间周期转数字失败:%s";

}  // namespace nb::service::util::formatx
