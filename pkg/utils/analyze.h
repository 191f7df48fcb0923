#pragma once
// Comparison of realtime values with condition documents, merges of data
// messages and data-point lists, and the old/new picks of updates.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"

namespace nb::pkg::utils {

// True when v meets every member of conditions ("$eq", "$neq", "$gt", "$gte",
// "$lt", "$lte" to a number; other keys set no condition). Every member must
// hold a number ("该字段值为空" for null, "该字段不是数字" otherwise).
errors::Result<bool> AnalyzeRealValueByLogicRelation(const json::Value& conditions, double v);

// Merges message's "fields" into the entry of list with the same "modelId"
// and "nodeId", or appends message when no entry matches.
void MergeDataMapList(const json::Value& message, json::Array& list);

// Appends each plain-map tag with a text "id" that is neither excluded nor
// already in points (as a document). The WithTimeout form first sets the
// tag's "timeout".
void NonRepTagAppendWithTimeout(json::Array& points, json::Array& tags, const std::vector<std::string>& excluded,
                                std::int64_t timeout);
void NonRepTagAppend(json::Array& points, json::Array& tags, const std::vector<std::string>& excluded);

// Fills the plain-map point of the same id with the tag's non-empty members,
// or appends the tag as the functions above do. The WithTimeout form sets the
// tag's "timeout" when no point matched.
void NonRepTagAppendWithTimeoutNode(json::Array& points, json::Array& tags, std::int64_t timeout);
void NonRepTagAppendNode(json::Array& points, json::Array& tags);

// For every key of newData that oldData has, oldData's value.
errors::Result<json::Map> GenerateTotalMatchOldData(const json::Value& oldData, const json::Value& newData);
// Every member of newData that oldData lacks or holds with another kind or value.
errors::Result<json::Map> GenerateTotalMatchOldDataMap(const json::Value& oldData, const json::Value& newData);

// The field inside an aggregate select item: mean(temp) gives temp.
std::string GetDataQueryField(std::string_view item);

inline constexpr const char* kErrOldNotMap = "旧数据不是bson.M类型";
inline constexpr const char* kErrNewNotMap = "新数据不是bson.M类型";
inline constexpr const char* kErrFieldNull = "该字段值为空";
inline constexpr const char* kErrFieldNotNumber = "该字段不是数字";

}  // namespace nb::pkg::utils
