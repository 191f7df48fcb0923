/*
 * Builds the data point of one row by laying the row's settings over those of its table, and keeps
 * the result in a process-wide map. FindLocalCache answers from that map or calls build, which
 * reads the definition and the row through their own caches and merges them with Overlay. The
 * delete functions of those two caches call ForgetTable and ForgetRow, since an entry here depends
 * on both sources.
 */
#include "service/cache/tag/tag.h"

#include "service/cache/table/table.h"
#include "service/cache/table_data/table_data.h"

namespace nb::service::cache::tag {

namespace {

bool has(const json::Value& v) { return !v.is_null(); }
bool hasMembers(const json::Value& v) { return v.if_map() && !v.if_map()->empty(); }
// A value that is not a number is never zero, so a text "0" counts as set.
bool isZero(const json::Value& v) {
  if (auto* i = v.if_int()) return *i == 0;
  if (auto* u = v.if_uint()) return *u == 0;
  if (auto* d = v.if_double()) return *d == 0;
  return false;
}

// The first match wins, with list a searched before b. The pointer aims into the caller's vector
// and is valid only while that vector lives unchanged.
const entitys::Tag* find(const std::vector<entitys::Tag>* a, const std::vector<entitys::Tag>* b, std::string_view id) {
  for (const auto* list : {a, b}) {
    if (!list) continue;
    for (const auto& t : *list)
      if (t.ID == id) return &t;
  }
  return nullptr;
}

// Device data points come before computed ones, so an id present in both yields the device's.
template <class D, class C>
const entitys::Tag* findIn(const std::optional<D>& device, const std::optional<C>& computed, std::string_view id) {
  return find(device ? &device->Tags : nullptr, computed ? &computed->Tags : nullptr, id);
}

errors::Result<entitys::Tag> build(const nb::logger::Context& ctx, redisdb::Client& cli, DataAquisitionClient& data,
                                   std::string_view project, std::string_view tableName, const json::Value& dataID,
                                   const std::string& rowText, std::string_view tagID) {
  entitys::Tag fromTable;
  entitys::TableFunctionSchemaStruct def;
  // A definition that cannot be read leaves the row's own data point.
  if (table::Get(ctx, cli, data, project, tableName, def))
    if (const auto* t = findIn(def.Device, def.Computed, tagID)) fromTable = *t;
  entitys::TableFunctionDataSchemaStruct row;
  // Unlike the definition, an unreadable row ends the build, even when the table alone could have
  // supplied the data point.
  if (auto r = table_data::Get(ctx, cli, data, project, tableName, dataID, row); !r)
    return errors::Err(errors::Errorf("工作表:%s 记录:%s 中未找到tag:%s 错误详情 %s", std::string(tableName), rowText,
                                      std::string(tagID), r.error().Error()));
  const entitys::Tag* own = row.Settings ? findIn(row.Settings->Device, row.Settings->Computed, tagID) : nullptr;
  if (own) return Overlay(fromTable, *own);
  // The id is still empty when the definition was unreadable or had no match.
  if (!fromTable.ID.empty()) return fromTable;
  return errors::Err(errors::Errorf("工作表:%s 记录:%s 中未找到tag:%s", std::string(tableName), rowText,
                                    std::string(tagID)));
}

// The empty last part ends the prefix with a separator, so forgetting row "1" leaves row "12"
// alone.
std::string rowPrefix(std::string_view project, std::string_view tableName, std::string_view id) {
  return LocalKey(project, {tableName, id, ""});
}

}  // namespace

LocalCache& TagCache() {
  static LocalCache cache;
  return cache;
}

// Starts from a copy of the table's data point and replaces only what the row sets, with a
// different test of "set" for each group of fields. Fields not named here, such as TimeoutWarn,
// stay the table's.
entitys::Tag Overlay(const entitys::Tag& table, const entitys::Tag& row) {
  entitys::Tag out = table;
  for (auto [mine, theirs] : {std::pair{&out.ID, &row.ID}, {&out.DataType, &row.DataType}, {&out.Type, &row.Type},
                              {&out.Name, &row.Name}, {&out.Policy, &row.Policy}, {&out.Groupname, &row.Groupname},
                              {&out.Unit, &row.Unit}, {&out.FormulaLogic, &row.FormulaLogic},
                              {&out.StatsMethod, &row.StatsMethod}, {&out.StatsTag, &row.StatsTag},
                              {&out.StatsInterval, &row.StatsInterval}, {&out.IntervalType, &row.IntervalType},
                              {&out.JsLogic, &row.JsLogic}, {&out.Remark, &row.Remark}})
    if (!theirs->empty()) *mine = *theirs;
  // Only null counts as unset here, so a row's 0, false or empty text does replace the table's
  // value.
  for (auto [mine, theirs] : {std::pair{&out.Value, &row.Value}, {&out.Interval, &row.Interval},
                              {&out.StatsVal, &row.StatsVal}, {&out.Total, &row.Total},
                              {&out.TimeBase, &row.TimeBase}, {&out.Filter, &row.Filter}, {&out.Itemid, &row.Itemid}})
    if (has(*theirs)) *mine = *theirs;
  for (auto [mine, theirs] : {std::pair{&out.Logic, &row.Logic}, {&out.Mapping, &row.Mapping},
                              {&out.StartTime, &row.StartTime}, {&out.EndTime, &row.EndTime}})
    if (hasMembers(*theirs)) *mine = *theirs;
  // The flags can only be turned on: a row's false looks the same as one not given.
  if (row.NotExtend) out.NotExtend = true;
  if (row.Filterfl) out.Filterfl = true;
  if (has(row.Fixed) && !isZero(row.Fixed)) out.Fixed = row.Fixed;
  // The limits are taken as a set: a table with low 2 and a row with only high 7 give high 7 and
  // no low.
  const auto& r = row.Rules;
  if (has(r.Llow) || has(r.Low) || has(r.Hhigh) || has(r.High)) out.Rules = r;
  return out;
}

errors::Result<Tag> FindLocalCache(const nb::logger::Context& ctx, redisdb::Client& cli, DataAquisitionClient& data,
                                   std::string_view project, std::string_view tableName, const json::Value& dataID,
                                   std::string_view tagID) {
  std::string rowText = IDText(dataID);
  std::string key = LocalKey(project, {tableName, rowText, tagID});
  auto& local = TagCache();
  if (auto hit = local.Get(key)) {
    if (auto* p = std::any_cast<Tag>(&*hit)) return *p;
    return errors::Err(errors::New("类型事件缓存值类型错误"));
  }
  // Begun before build reads anything, so that the fill spans both the definition and the row
  // read.
  auto fill = local.BeginFill(key);
  auto built = build(ctx, cli, data, project, tableName, dataID, rowText, tagID);
  // Returns before Store, so a failed lookup is not kept and the next call builds again.
  if (!built) return errors::Err(errors::Errorf("按类型查询事件错误,%s", built.error().Error()));
  Tag out = std::make_shared<const entitys::Tag>(std::move(*built));
  fill.Store(out);
  return out;
}

void ForgetRow(std::string_view project, std::string_view tableName, std::string_view id) {
  TagCache().DeletePrefix(rowPrefix(project, tableName, id));
}

void ForgetTable(std::string_view project, std::string_view tableName) {
  TagCache().DeletePrefix(LocalKey(project, {tableName, ""}));
}

}  // namespace nb::service::cache::tag
