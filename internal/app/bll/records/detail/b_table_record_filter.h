#pragma once
// The asset record list's filter rewriting and its in-memory stage.
//
// Rewriting: a filter may speak of what a record does not store (realtime
// values "param-<tag>", the online state, followed rows, the users,
// departments and parent rows of its row). Those conditions are taken out
// into side values or resolved through the neighbours into conditions on
// "tableInfo" and "tableData", at the top level, in the elements of the
// top-level "$and" (and of the lists under its keys holding "$or") and in
// the elements of the top-level "$or"; nothing deeper is walked. A relation
// resolved inside an "$or" element is required beside the element's other
// keys. Relation operands: "$in"/"$eq" take a list or one value; "$nin",
// "$ne" and "$not" are refused (400, 100020001).
//
// In-memory stage: the realtime filters, the online filter and the page the
// store could not apply.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "json/value.h"
#include "service/entitys/table.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::bll::record_filter {

using Scope = std::vector<service::entitys::FilterTableAndData>;

inline constexpr std::int64_t kCodeNoParentTable = 120220004;
inline constexpr std::int64_t kCodeRelatedRead = 120060004;
inline constexpr std::int64_t kCodeTimeText = 120050006;
inline constexpr std::int64_t kCodeNoTableID = 120220005;
inline constexpr std::int64_t kCodeNoRowID = 120220006;
inline constexpr std::int64_t kCodeResult = 120220007;
inline constexpr std::int64_t kCodeOnline = 120220008;
inline constexpr std::int64_t kCodeLogicKind = 120220012;
inline constexpr std::int64_t kCodeLogicValue = 120220013;
inline constexpr std::int64_t kCodePageLimit = 120220014;
inline constexpr std::int64_t kCodePageSkip = 120220015;

// What the rewriting asks of other domains.
struct Neighbours {
  // The scope the data settings of these users grant.
  std::function<errors::Result<Scope>(const std::vector<std::string>& userIds)> Users;
  // The scope these department rows of the department-type table grant
  // ("": the built-in departments).
  std::function<errors::Result<Scope>(const std::string& deptTable, const json::Array& ids)> Depts;
  // The child rows of these parent rows of the parent table.
  std::function<errors::Result<Scope>(const std::string& parentTable, const json::Array& ids)> Children;
  // The rows the caller follows with this "focus" condition, as
  // {"tableInfo", "tableData"} conditions.
  std::function<errors::Result<json::Array>(const json::Value& focus)> Focus;
};

// What the rewriting reads and leaves behind.
struct State {
  std::vector<std::string> DeptTables;  // ids of the department-type tables
  bool HasDeptTable = false;            // one of them is "department"
  std::optional<bool> Online;           // the online filter
  std::map<std::string, json::Value> Params;  // tag id -> logic object
  bool HasFocus = false;
};

// The scope's conditions: {"tableInfo"} for a whole table, else with
// "tableData" {"$in": rows}.
json::Array ScopeConditions(const Scope& scope);
// Requires the filter and one of the alternatives.
void RequireOneOf(json::Map& filter, const json::Array& alternatives);

// The head: related keys of the filter into the projection, the id keys
// ("creatorId", "tableDataId", "tableInfoId", "modifyUserId") renamed, the
// top-level "createTime"/"modifyTime" texts read as local times (120050006).
errors::Result<void> Head(service::reldb::QueryOption& q);

// The rewriting. False: a relation resolved to no row, the answer is empty.
errors::Result<bool> Rewrite(service::reldb::QueryOption& q, State& st, const Neighbours& n);

// The record key "tableId|rowId"; none for a record without "tableInfo"
// (120220005 / 120220006 for embedded objects without a text "id").
errors::Result<std::optional<std::pair<std::string, std::string>>> RecordKey(const json::Map& rec);
// The same of a record's "tableInfo" and "tableData" members (null: absent).
errors::Result<std::optional<std::pair<std::string, std::string>>> RecordKey(const json::Value* tableInfo,
                                                                            const json::Value* tableData);
// Whether "table|row" is the key's text, without joining either.
bool SameKey(std::string_view table, std::string_view row, const std::pair<std::string, std::string>& key);

// A listed record as the filters see it: its key (null: none) and the
// state read for it (null: none).
struct Listed {
  const std::pair<std::string, std::string>* key = nullptr;
  const model::TableRecord::RowState* state = nullptr;
};
// The realtime and online filters and the page over the records, by
// position: the count (after the filters when params is not empty, else
// count) and the positions of the page, in order. Errors are 400 with their
// own codes.
errors::Result<std::pair<std::int64_t, std::vector<std::size_t>>> KeptPositions(
    std::optional<bool> online, const std::vector<Listed>& records, const std::map<std::string, json::Value>& params,
    const json::Map& page, std::int64_t count, std::int64_t nowMilli);

}  // namespace nb::internal::app::bll::record_filter
