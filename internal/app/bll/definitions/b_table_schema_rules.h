#pragma once
// The document rules of the work-table definition writes that need no store:
// generated data-point fields, built-in fields merged into the field layouts,
// property-key rules, the old feature views, global warning settings, the
// scheduled computed data points, role permission renames and the names the
// platform keeps for itself.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "internal/pkg/ctag/ctag.h"
#include "json/value.h"
#include "service/entitys/flow.h"
#include "service/entitys/table.h"

namespace nb::internal::app::bll {

// Codes of the definition writes.
inline constexpr std::int64_t kCodeChangeID = 120200002;          // "工作表id字段不存在或非字符串"
inline constexpr std::int64_t kCodePropertyNumeric = 120200010;   // data {"id": key}
inline constexpr std::int64_t kCodePropertyReserved = 120200011;  // data {"id": key}
inline constexpr std::int64_t kCodeMigrateRows = 120200012;
inline constexpr std::int64_t kCodeMigrateRecord = 120200013;
inline constexpr std::int64_t kCodeMigrateTable = 120200014;
inline constexpr std::int64_t kCodeBuildRow = 120200015;
inline constexpr std::int64_t kCodeTableIDTakenByPlatform = 120200028;
inline constexpr std::int64_t kCodePermissionContext = 120080001;
inline constexpr std::int64_t kCodeFilterTime = 120050006;
inline constexpr std::int64_t kCodeDriverIDEmpty = 120200001;
inline constexpr std::int64_t kCodeListedDeviceTable = 120200003;
inline constexpr std::int64_t kCodeAssetID = 120200005;
inline constexpr std::int64_t kCodeReadChildTables = 120200016;
inline constexpr std::int64_t kCodeMappedTableID = 120200017;
inline constexpr std::int64_t kCodeMappedAssetID = 120200018;
inline constexpr std::int64_t kCodeMappedTable = 120200019;
inline constexpr std::int64_t kCodeMappedAsset = 120200020;
// The delete's log conversion failed (the definition is gone already).
inline constexpr std::int64_t kCodeDeleteLog = 123456789;

inline constexpr std::string_view kSuperRoleName = "超级管理员";

inline constexpr std::string_view kMsgChangeID = "工作表id字段不存在或非字符串";
inline constexpr std::string_view kMsgTableIDTaken = "表标识[%s]已被占用";
inline constexpr std::string_view kMsgRelateTableMissing = "关联工作表[%s]不存在";

inline constexpr std::string_view kLogTableAdd = "表增加";
inline constexpr std::string_view kLogTableEdit = "表修改";
inline constexpr std::string_view kLogTableDelete = "表删除";

// The generated field of one shown data point: the 18 attributes, key
// "tags_" + id, title the data point's name.
json::Value DataPointField(const std::string& id, const std::string& name);

// The layout written for a definition without one.
json::Value LayoutTemplate(json::Array form, json::Array listFields, json::Map properties, json::Array required);

// Merges built-in entries (key to property) into one layout (`schema` or
// `draft`): "name" then "id" first in form, listFields and required; the
// others in key order, into required when `need` and into listFields when
// `listFields` is true; the layout's own list entries follow without
// repeats. An absent or empty layout becomes the layout template.
void MergeBuiltInFields(json::Value& layout, const json::Map& builtIns);

// Removes the keys from the layout's properties and from its form,
// listFields and required lists (also dropping repeated entries; a member
// that is not a list becomes the empty list). Nothing for an empty layout.
void RemoveBuiltInFields(json::Value& layout, const std::vector<std::string>& keys);

// Which built-in entries an update added (new lacks in old) and removed
// (old has, new lacks); entries in both are left alone.
struct BuiltInChanges {
  json::Map added;
  std::vector<std::string> removed;
};
BuiltInChanges DiffBuiltIns(const json::Value& oldDefaults, const json::Value& newDefaults);

// The property-key rules of one layout: a purely numeric key is refused
// (120200010), one beginning with "_" or "$" too (120200011), both with the
// key as data {"id": key}. With clean, blanks and "#" are removed from the
// keys (an existing entry of the cleaned name is overwritten); the cleaned
// key must obey the rules as well.
errors::Result<void> CheckPropertyKeys(json::Value& layout, bool clean);

// The data points of the typed view by id, device ones first (a later one
// with the same id replaces an earlier one).
std::map<std::string, service::entitys::Tag> DataPointsByID(
    const std::optional<service::entitys::Device>& device, const std::optional<service::entitys::Computed>& computed);

// Create: the field of every shown data point into defaultProperties.
void AddShownDataPointFields(json::Value& defaultProperties, const service::entitys::TableFunctionSchemaStruct& view);

// Update and replace: adds the fields of data points that became shown,
// removes those of data points no longer shown or gone; a data point that
// stays shown keeps its field. defaultProperties becomes an object when a
// field is added to none.
void MaintainDataPointFields(json::Value& defaultProperties, const service::entitys::TableFunctionSchemaStruct& now,
                             const service::entitys::TableFunctionSchemaStruct& old);

// The members of the stored definition row that form its old feature views
// (see the feature columns of "table"); decoding the function text may fail.
errors::Result<json::Map> OldFeatureMap(const json::Map& oldRow);

// A data point of "device".tags whose timeoutWarn or sameValueWarn holds a
// non-null "isGlobal" gets an empty object there (the global rule is merged
// in when read, never stored).
void ClearGlobalWarnSettings(json::Map& doc);

// The entries of computed.tags that are objects with an object "startTime".
json::Array ScheduledComputedTags(const json::Value& computed);

// Replace reads missing device and computed members as empty ones (for the
// checks only).
json::Value CompletedDevice(const json::Value& device);
json::Value CompletedComputed(const json::Value& computed);

// The data points of the related tables with computed.auto set must repeat
// no id or name of this table's data points nor of each other's; the sets
// grow with every table checked.
errors::Result<void> CheckRelatedDataPoints(
    const std::map<std::string, std::vector<service::entitys::TableDeviceComputedStruct>>& related,
    pkg::ctag::StringSet& deviceIDs, pkg::ctag::StringSet& deviceNames, pkg::ctag::StringSet& computedIDs,
    pkg::ctag::StringSet& computedNames);

// A role permission list names the table when an entry equals its id.
bool PermissionsNameTable(const std::vector<std::string>& permissions, const std::string& oldId);
// The entries that grant nothing on the table, in order: every entry whose
// text before the first "." is neither the table id nor its visibility
// grant "ext_<id>" is kept.
std::vector<std::string> PermissionsWithout(const std::vector<std::string>& permissions, const std::string& id);
// The same, nullopt when no entry names the table (the list stays).
std::optional<std::vector<std::string>> GrantsWithoutTable(const std::vector<std::string>& permissions,
                                                           const std::string& id);
// Entries "<oldId>" and "<oldId>.<rest>" renamed to the new id.
std::vector<std::string> RenamePermissions(const std::vector<std::string>& permissions, const std::string& oldId,
                                           const std::string& newId);

// The names of the platform's own tables (the record catalogue); a work
// table may not take one, whatever its letter case, since some stores fold
// the case of table names.
const std::vector<std::string>& PlatformTableNames();
bool IsPlatformTableName(std::string_view id);
// 400, 120200028, "表标识[%s]已被占用".
errors::ResponseError PlatformTableNameTaken(const std::string& id);

// A feature entry names a column of "table_record" and of "table"; it may
// not be one of the asset record's own columns ("id", "creator",
// "tableInfo", "tableData").
errors::Result<void> CheckFeatureEntries(const service::entitys::TableSchema& def);

// The tables that relateTo names besides the platform kinds ("Node",
// "Model", "User", "Department", "Role", "Warning"), from the layout's
// properties, without repeats; they must be work tables.
std::vector<std::string> RelateToWorkTables(const json::Value& layout);

// The log record as a map, prepared for the flows of table events: "time"
// now as local "2006-01-02 15:04:05" text, "table" the definition id,
// "tableTitle" the title.
json::Map FlowDataOfLog(json::Map logRecord, const std::string& tableId, const std::string& title,
                        const json::Time& now);

// The listing filter in the stored columns' terms: "catalogId" and
// "creatorId" (text, or an operator object) become "catalog" and "creator",
// also inside "$and" (and its "$or" lists) and "$or"; time texts in the
// objects of "createTime" and "modifyTime" become times (120050006 when one
// does not parse).
errors::Result<void> RewriteDefinitionFilter(json::Map& filter);

// Merges global warning rules into the device data points of a definition
// map: for "同数据报警" the rule's "sameValueWarn", for "长时间不上数报警" its
// "timeoutWarn" (with "isGlobal" true on the rule's object). With a table
// id (one definition read) a range tag matches on the data point's id
// alone; without (a listing) its table must be the definition's too.
void MergeGlobalRules(json::Map& def, const std::vector<service::entitys::RuleDetailOutput>& rules,
                      const std::string* readTableId);

// The same merge into one asset record (its "device" data points): only
// the "tableData" rules with an entry naming the record's work table and
// row, and those entries only.
void MergeRecordGlobalRules(json::Map& record, const std::vector<service::entitys::RuleDetailOutput>& rules,
                            const std::string& tableId, const std::string& rowId);

// The merge into a record of a listing, for rules already chosen for the
// page: the work table and row are read from its "tableInfo" and
// "tableData" (an id or an object with one); a record without them keeps
// its data points (logged).
void MergeListedRecordGlobalRules(json::Map& record, const std::vector<service::entitys::RuleDetailOutput>& rules);

// Encodes src as JSON and decodes the text into dst; the decoder's error as
// it is.
template <class D>
errors::Result<void> DecodeView(const json::Map& src, D& dst);

}  // namespace nb::internal::app::bll

#include "json/json.h"

namespace nb::internal::app::bll {
template <class D>
errors::Result<void> DecodeView(const json::Map& src, D& dst) {
  auto text = json::Marshal(src);
  NB_TRY(text);
  return json::Unmarshal(*text, dst);
}
}  // namespace nb::internal::app::bll
