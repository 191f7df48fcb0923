/*
 * Turns the filter text a subscriber sends into a function that is later run on events and answers
 * the payload to send, or nothing when the event is not for that subscriber. Text that cannot be
 * used gives a Refusal in place of the function. Parsing and the comparison with the viewer's
 * Scope happen once, at compile time; their result is copied into the returned function, so a
 * Scope changed afterwards has no effect on it. Admitted rows are mostly kept as text keys: "T"
 * stands for the whole table T, "T|R" for its row R.
 */
#include "internal/app/bll/realtime/b_realtime_filter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "internal/app/bll/rows/b_row_context.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/number.h"
#include "pkg/utils/relate_query.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll::realtime {

namespace {

using service::util::formatx::InterfaceTypeToString;

// The text form in which ids enter the "table|id" keys. Both sides of a comparison must reach the
// same text, since the events bring their row id as text.
std::string Text(const json::Value& v) { return InterfaceTypeToString(v); }
// For log lines only: a value that cannot be marshalled becomes an empty text instead of an error.
std::string Dump(const json::Value& v) { return json::MarshalValue(v).value_or(""); }

// Builds the failing half of a Compiled: no function, only the refusal. The message is logged
// before it is moved into the Refusal; the other way round the log line would be empty or
// unspecified.
Compiled Refuse(const Viewer& v, std::string name, std::string message) {
  logger::WithContext(v.Ctx).Warnf("%s", message);
  return {nullptr, Refusal{std::move(name), std::move(message)}};
}

// The filter text decoded, or the refusal every type answers for it.
errors::Result<json::Value> Decode(const std::string& text) {
  // A text of "null" parses and is returned as a null value. The callers let it through their kind
  // checks, where it mostly acts as a filter without entries.
  auto parsed = json::Parse(text);
  if (!parsed) return errors::Err(errors::Errorf("websocket请求参数解序列化失败:%s", parsed.error().Error()));
  return *parsed;
}

// The answer points into m and is valid only as long as m lives and is unchanged. Null covers both
// a missing member and one that is not text, so callers cannot tell the two apart.
const std::string* TextMember(const json::Value& m, std::string_view key) {
  const auto* v = m.find(key);
  return v ? v->if_string() : nullptr;
}

// Compares the JSON values themselves, without going through Text first. Anything but a list in
// ids holds nothing, so the answer is false.
bool Listed(const json::Value& ids, const json::Value& id) {
  if (const auto* list = ids.if_list())
    for (const auto& d : *list)
      if (d == id) return true;
  return false;
}

}  // namespace

// Rounds by printing the number with the wanted decimals and reading it back, which gives the
// double closest to the shown decimal text. With fixed = 2, 3.14159 prints as "3.14" and returns
// as 3.14. It fails when fixed is no usable number or lies outside 0 to 300.
errors::Result<double> RoundForPoint(double value, const json::Value& fixed, const std::string& row,
                                     const std::string& tagId) {
  // No setting means three decimals, which is not the same as a setting of 0: 3.14159 gives 3.142
  // here and 3 with 0.
  if (fixed.is_null()) return nb::pkg::utils::FormatFloatThreeDigit(value);
  auto n = nb::pkg::utils::GetFloatNumber(fixed);
  if (!n) return errors::Err(errors::Errorf("设备(%s)的数据点(%s)转换小数字位为数字失败:%s", row, tagId, n.error().Error()));
  // A fractional setting is cut towards zero, not rounded: 1.9 means one decimal, so 2.26 becomes
  // 2.3.
  auto digits = static_cast<long long>(std::trunc(*n));
  char buf[512];
  if (digits < 0 || digits > 300)
    return errors::Err(errors::Errorf("资产(%s)的数据点(%s)小数位数保留失败:%s", row, tagId,
                                      "小数位数" + std::to_string(digits) + "不可用"));
  // A double has at most 309 digits before the point, so a text too long for buf loses only far
  // decimals, never whole digits.
  std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(digits), value);
  char* end = nullptr;
  double back = std::strtod(buf, &end);
  if (end == buf) return errors::Err(errors::Errorf("资产(%s)的数据点(%s)小数位数保留失败:%s", row, tagId, std::string(buf)));
  return back;
}

// Compiles a list of items naming a row and either one tag or all of them. A malformed item
// refuses the whole filter, even after good ones, while an item outside the viewer's Scope is
// merely left out. When every item is left out the subscription still stands and passes nothing.
Compiled CompileData(const std::string& text, const Viewer& v, PointLookup lookup,
                     std::function<std::int64_t()> nowMs) {
  auto doc = Decode(text);
  if (!doc) return Refuse(v, "query", doc.error().Error());
  std::map<std::string, nb::pkg::utils::DataQueryMapWebsocketMap> rows;
  json::Array refused;
  if (!doc->is_null() && !doc->if_list()) return Refuse(v, "query", "websocket请求参数解序列化失败:the filter is no list");
  if (const auto* items = doc->if_list()) {
    for (const auto& item : *items) {
      if (!item.is_map_kind()) return Refuse(v, "query", "websocket请求参数解序列化失败:a filter item is no object");
      const json::Value& id = item["id"];
      std::string table = item["tableId"].get_string().value_or("");
      std::string tag = item["tagId"].get_string().value_or("");
      // Only a real true counts; a missing allTag or one of another kind is false, and the item
      // then needs a tagId.
      bool all = item["allTag"].if_bool() && *item["allTag"].if_bool();
      if (Text(id).empty())
        return Refuse(v, "id", v.Admin ? "请求的请求参数query中id字段为空" : "请求的请求参数query中id字段不存在或为空");
      if (table.empty()) return Refuse(v, "table", "请求的请求参数query中工作表ID字段为空");
      if (tag.empty() && !all) return Refuse(v, "id", "请求的请求参数query中allTag为false的情况下tagId字段不存在或为空");
      // a scope entry holding its table whole admits every row of it, as
      // the row-change subscription and the caller's lists do
      bool admitted = v.Admin;
      // An admin starts out admitted, so the Scope is not consulted. For others one matching entry
      // is enough, either for the whole table or with this id in its Data.
      for (const auto& s : v.Scope)
        if (!admitted && s.TableId == table && (s.All || Listed(s.Data, id))) admitted = true;
      if (!admitted) {
        refused.push_back(item);
        continue;
      }
      std::string key = table + "|" + Text(id);
      if (all) {
        // Asking for all tags replaces whatever single tags earlier items gathered for the same
        // row.
        rows[key] = nb::pkg::utils::DataQueryMapWebsocketMap{std::nullopt, true};
      } else {
        nb::pkg::utils::MergeDataQueryTagMap(table, json::Value(Text(id)), tag, rows);
      }
    }
  }
  if (!refused.empty())
    logger::WithContext(v.Ctx).Warnf("请求参数中部分资产没有查看权限:%s", Dump(json::Value(refused)));
  logger::WithContext(v.Ctx).Debugf("数据订阅处理开始");

  auto ctx = v.Ctx;
  auto project = v.Project;
  auto key = v.Key;
  // Runs for each event offered to this subscriber and works from the captured rows alone.
  // Malformed events are logged; events of rows nobody asked for here are ordinary traffic and are
  // dropped silently.
  return {[rows = std::move(rows), lookup = std::move(lookup), nowMs = std::move(nowMs), ctx, project,
           key](const json::Value& e) -> std::optional<json::Value> {
            auto log = logger::WithContext(ctx);
            if (!e.is_map_kind()) {
              log.Warnf("ID为(%s)收到的消息格式不正确", key);
              return std::nullopt;
            }
            const auto* uid = TextMember(e, "id");
            if (!uid || uid->empty()) {
              log.Warnf("ID为(%s)收到的消息uid字段不存在或类型错误", key);
              return std::nullopt;
            }
            std::string table = e["tableId"].get_string().value_or("");
            auto it = rows.find(table + "|" + *uid);
            if (it == rows.end()) return std::nullopt;
            const auto& entry = it->second;
            // An entry with neither all tags nor a named one can show nothing. This check also
            // guarantees that Tags has a value wherever the loop below dereferences it.
            if (!entry.AllTag && (!entry.Tags || entry.Tags->empty())) return std::nullopt;
            const auto* fields = e.find("fields");
            if (!fields || !fields->is_map_kind() || fields->empty()) {
              log.Warnf("收到的消息fields字段不存在或类型错误");
              return std::nullopt;
            }
            json::Map out;
            // Fields are handled one by one, so a field whose data point cannot be read or rounded
            // is left out while the others are still sent.
            for (const auto& [k, val] : *fields->if_map()) {
              if (!entry.AllTag && !entry.Tags->count(k)) continue;
              // Booleans are shown as 1 or 0 and need no data point: {"on":true} is sent as
              // {"on":1}.
              if (const auto* b = val.if_bool()) {
                out[k] = json::Value(static_cast<std::int64_t>(*b ? 1 : 0));
                continue;
              }
              if (!val.is_number()) {
                out[k] = val;
                continue;
              }
              // Only numbers need the data point, for its Fixed decimals. An empty lookup function
              // is turned into an ordinary error here, because calling it would throw.
              auto point = lookup ? lookup(ctx, project, table, e["tableDataId"], k)
                                  : errors::Result<std::shared_ptr<const service::entitys::Tag>>(
                                        errors::Err(errors::New("no data points")));
              if (!point) {
                log.Warnf(entry.AllTag ? "获取设备(%s)的数据点(%s)缓存失败:%s" : "获取设备(%+v)的数据点(%s)缓存失败:%s",
                          *uid, k, point.error().Error());
                continue;
              }
              auto rounded = RoundForPoint(val.get_number().value_or(0), (*point)->Fixed, *uid, k);
              if (!rounded) {
                log.Warnf("%s", rounded.error().Error());
                continue;
              }
              out[k] = json::Value(*rounded);
            }
            // When no field is left after the tag filter and the failures, no frame is sent at
            // all.
            if (out.empty()) return std::nullopt;
            // The event is shared by the subscribers of the project and is const, so the filtered
            // fields go into a copy; each subscriber may have asked for different tags.
            json::Value payload = e;
            payload["fields"] = json::Value(std::move(out));
            // An event without a usable time, or with time 0, gets the current time from nowMs.
            if (payload["time"].get_int().value_or(0) == 0) payload["time"] = json::Value(nowMs());
            return payload;
          },
          std::nullopt};
}

// Compiles the row-change filter into a set of "T" and "T|R" keys. An admin gets what the items
// name; for others the keys come from the Scope entries of the named tables. An item that yields
// no key is only logged and does not refuse the subscription.
Compiled CompileTableData(const std::string& text, const Viewer& v) {
  auto doc = Decode(text);
  if (!doc) return Refuse(v, "query", doc.error().Error());
  if (!doc->is_null() && !doc->if_list())
    return Refuse(v, "query", "websocket请求参数解序列化失败:the filter is no list");
  std::set<std::string> admitted;
  std::vector<std::string> refused;
  if (const auto* items = doc->if_list()) {
    for (const auto& item : *items) {
      std::string table = item["tableId"].get_string().value_or("");
      const json::Value& id = item["id"];
      bool all = item["all"].if_bool() && *item["all"].if_bool();
      if (v.Admin) {
        admitted.insert(all ? table : table + "|" + Text(id));
        continue;
      }
      bool added = false;
      for (const auto& s : v.Scope) {
        if (s.TableId != table) continue;
        if (s.All) {
          admitted.insert(table);
          added = true;
          continue;
        }
        // The caller holds single rows of this table. With all set, each of them is admitted: Data
        // [a, b] of table T gives "T|a" and "T|b". Otherwise only the row equal to id is.
        if (const auto* ids = s.Data.if_list())
          for (const auto& d : *ids)
            if (all || d == id) {
              admitted.insert(table + "|" + Text(d));
              added = true;
            }
      }
      if (!added) refused.push_back(table);
    }
  }
  if (!refused.empty())
    logger::WithContext(v.Ctx).Warnf("请求参数中部分资产没有查看权限:%s", Dump(json::Value::StringList(refused)));
  logger::WithContext(v.Ctx).Debugf("资产变更订阅处理开始");
  auto ctx = v.Ctx;
  auto key = v.Key;
  return {[admitted = std::move(admitted), ctx, key](const json::Value& e) -> std::optional<json::Value> {
            auto log = logger::WithContext(ctx);
            if (!e.is_map_kind()) {
              log.Warnf("ID为(%s)收到的消息格式不正确", key);
              return std::nullopt;
            }
            const auto* uid = TextMember(e, "uid");
            if (!uid) {
              log.Warnf("ID为(%s)收到的消息uid字段不存在或类型错误", key);
              return std::nullopt;
            }
            const auto* table = TextMember(e, "tableId");
            if (!table) {
              log.Warnf("ID为(%s)收到的消息tableId字段不存在或类型错误", key);
              return std::nullopt;
            }
            // Two lookups cover both kinds of key: the table held whole, then this one row. The
            // event passes unchanged.
            if (!admitted.count(*table) && !admitted.count(*table + "|" + *uid)) return std::nullopt;
            return e;
          },
          std::nullopt};
}

// Compiles a log filter, which needs at least one level and a row id. A viewer who may not see
// that row is not refused: logKey stays empty, a warning is logged, and the function then passes
// nothing.
Compiled CompileLogs(const std::string& text, const Viewer& v) {
  auto doc = Decode(text);
  if (!doc) return Refuse(v, "query", doc.error().Error());
  if (!doc->is_null() && !doc->is_map_kind())
    return Refuse(v, "query", "websocket请求参数解序列化失败:the filter is no object");
  std::set<std::string> levels;
  // Entries that are not text are skipped, so a list such as [1, 2] ends as an empty set and is
  // refused like a missing one.
  if (const auto* l = (*doc)["level"].if_list())
    for (const auto& s : *l)
      if (const auto* t = s.if_string()) levels.insert(*t);
  if (levels.empty()) return Refuse(v, "level", "请求参数query中level字段不存在或格式错误");
  const json::Value& id = (*doc)["id"];
  std::string table = (*doc)["tableId"].get_string().value_or("");
  if (Text(id).empty()) {
    // Refuse is not used here because the logged text names uid while the answer to the client
    // names id.
    logger::WithContext(v.Ctx).Warnf("请求参数query中uid字段不存在或格式错误");
    return {nullptr, Refusal{"id", "请求参数query中id字段不存在或格式错误"}};
  }
  std::string logKey;
  if (!v.Admin) {
    // Both ways of being admitted build the same key from table and id, so the order of the Scope
    // entries does not change the result.
    for (const auto& s : v.Scope) {
      if (s.TableId != table) continue;
      if (s.All) {
        logKey = table + "|" + Text(id);
        break;
      }
      if (const auto* ids = s.Data.if_list())
        for (const auto& d : *ids)
          if (d.if_string() && *d.if_string() == Text(id)) logKey = table + "|" + *d.if_string();
    }
    if (logKey.empty()) logger::WithContext(v.Ctx).Warnf("请求参数中资产没有日志查看权限:%s", Text(id));
  }
  logger::WithContext(v.Ctx).Debugf("日志订阅处理开始");
  auto ctx = v.Ctx;
  auto key = v.Key;
  bool admin = v.Admin;
  return {[levels = std::move(levels), logKey, admin, ctx, key](const json::Value& e) -> std::optional<json::Value> {
            auto log = logger::WithContext(ctx);
            if (!e.is_map_kind()) {
              log.Warnf("ID为(%s)收到的消息格式不正确", key);
              return std::nullopt;
            }
            std::string uid = e["id"].get_string().value_or("");
            if (uid.empty()) {
              log.Warnf("ID为(%s)收到的消息uid字段不存在或类型错误", key);
              return std::nullopt;
            }
            // The row is compared only for viewers who are not admin; for an admin logKey is empty
            // by design of the block above. The level is checked afterwards, so a missing level is
            // logged only for events that get past this point.
            if (!admin && (logKey.empty() || e["tableId"].get_string().value_or("") + "|" + uid != logKey))
              return std::nullopt;
            std::string level = e["level"].get_string().value_or("");
            if (level.empty()) {
              log.Warnf("ID为(%s)收到的消息level字段不存在或类型错误", key);
              return std::nullopt;
            }
            if (!levels.count(level)) return std::nullopt;
            return e;
          },
          std::nullopt};
}

// Compiles the message filter. An event must have a wanted messageType, or all must be set, and in
// either case its user list must name this viewer. Without types and without all nothing passes,
// yet the filter is not refused.
Compiled CompileMessage(const std::string& text, const Viewer& v) {
  auto doc = Decode(text);
  if (!doc) return Refuse(v, "query", doc.error().Error());
  if (!doc->is_null() && !doc->is_map_kind())
    return Refuse(v, "query", "websocket请求参数解序列化失败:the filter is no object");
  std::set<std::string> types;
  if (const auto* l = (*doc)["type"].if_list())
    for (const auto& s : *l)
      if (const auto* t = s.if_string()) types.insert(*t);
  bool all = (*doc)["all"].if_bool() && *(*doc)["all"].if_bool();
  logger::WithContext(v.Ctx).Debugf("站内信订阅处理开始");
  auto ctx = v.Ctx;
  auto key = v.Key;
  auto user = v.UserID;
  return {[types = std::move(types), all, user, ctx, key](const json::Value& e) -> std::optional<json::Value> {
            if (!e.is_map_kind()) {
              logger::WithContext(ctx).Warnf("ID为(%s)收到的消息格式不正确", key);
              return std::nullopt;
            }
            if (!all && !types.count(e["messageType"].get_string().value_or(""))) return std::nullopt;
            // Being admin or asking for all does not lift this condition: the id of one entry in
            // the user list has to equal the viewer's UserID.
            bool mine = false;
            if (const auto* users = e["user"].if_list())
              for (const auto& u : *users)
                if (u["id"].get_string().value_or("") == user) mine = true;
            if (!mine) return std::nullopt;
            return e;
          },
          std::nullopt};
}

// Takes no filter text and so never refuses; every event that is an object passes unchanged.
Compiled CompileSystemVariable(const Viewer& v) {
  logger::WithContext(v.Ctx).Debugf("系统变量订阅处理开始");
  auto ctx = v.Ctx;
  auto key = v.Key;
  return {[ctx, key](const json::Value& e) -> std::optional<json::Value> {
            if (!e.is_map_kind()) {
              logger::WithContext(ctx).Warnf("ID为(%s)收到的消息格式不正确", key);
              return std::nullopt;
            }
            return e;
          },
          std::nullopt};
}

namespace {

// The texts of a list, or of a single text; nothing for anything else.
std::optional<std::vector<std::string>> TextsOf(const json::Value& v) {
  // A single text counts as a list of one. An empty list is still a valid answer, different from
  // nullopt: the caller logs nullopt as malformed, while an empty list fails quietly, and only if
  // types are wanted.
  if (const auto* s = v.if_string()) return std::vector<std::string>{*s};
  const auto* list = v.if_list();
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *list) out.push_back(Text(e));
  return out;
}

// The department ids of a warning's "_department" member: the "id" texts of
// the objects of each member, named without a leading "dept_".
std::map<std::string, std::set<std::string>> DepartmentsOf(const json::Map& m) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [key, value] : m) {
    // "dept_area" and "area" end under the same name, and their ids are merged into one set.
    std::string name = key.rfind("dept_", 0) == 0 ? key.substr(5) : key;
    auto& ids = out[name];
    auto add = [&ids](const json::Value& o) {
      if (const auto* id = TextMember(o, "id")) ids.insert(*id);
    };
    // A member may hold a list of objects or one object directly; any other kind leaves its set
    // empty.
    if (const auto* list = value.if_list())
      for (const auto& e : *list) add(e);
    else if (value.is_map_kind())
      add(value);
  }
  return out;
}

}  // namespace

// Compiles the warning filter from up to five optional members: two table settings, levels, types
// and departments. An absent or null member sets no restriction. The conditions are joined by
// "and": an event has to be of an admitted row and meet every restriction that was set.
Compiled CompileWarning(const std::string& text, const Viewer& v) {
  auto doc = Decode(text);
  if (!doc) return Refuse(v, "query", doc.error().Error());
  if (!doc->is_null() && !doc->is_map_kind())
    return Refuse(v, "query", "websocket请求参数解序列化失败:the filter is no object");
  std::vector<service::entitys::GeneralTable> tables;
  std::vector<service::entitys::DataSetting> settings;
  std::vector<std::string> levels, types;
  json::Value departments;
  if (doc->is_map_kind()) {
    // Leaves out untouched when the member is absent or null, so the empty container later means
    // "not restricted". A member of the wrong shape is an error and refuses the filter.
    auto read = [&](const char* key, auto& out) -> errors::Result<void> {
      const json::Value* m = doc->find(key);
      if (!m || m->is_null()) return {};
      return json::Read(*m, out);
    };
    for (auto r : {read("tableSetting", tables), read("tableDataSetting", settings), read("level", levels),
                   read("type", types)})
      if (!r) return Refuse(v, "query", "websocket请求参数解序列化失败:" + r.error().Error());
    if (const json::Value* m = doc->find("departmentFilter"); m && !m->is_null()) {
      if (!m->is_map_kind()) return Refuse(v, "query", "websocket请求参数解序列化失败:departmentFilter is no object");
      departments = *m;
    }
  }
  RowScope filter;
  if (auto r = RowContext::AnalyzeFilterDataSetting(tables, settings, filter); !r)
    return Refuse(v, "query", "解析获取数据过滤权限失败:" + r.error().Error());

  std::map<std::string, std::set<std::string>> deptFilter;
  if (const auto* m = departments.if_map())
    for (const auto& [key, list] : *m) {
      // The name is entered even when it has no ids. That keeps deptFilter from being empty, so
      // the department check stays on and this name can match nothing.
      auto& ids = deptFilter[key];
      if (const auto* l = list.if_list())
        for (const auto& id : *l) ids.insert(Text(id));
    }
  const std::set<std::string> levelSet(levels.begin(), levels.end()), typeSet(types.begin(), types.end());

  bool passAll = false;
  std::set<std::string> admitted;
  // A whole-table entry adds the bare table key; otherwise one key per id is added, so Data [a, b]
  // of T gives "T|a" and "T|b".
  auto addEntry = [&admitted](const service::entitys::FilterTableAndData& e) {
    if (e.All) return void(admitted.insert(e.TableId));
    if (const auto* ids = e.Data.if_list())
      for (const auto& d : *ids) admitted.insert(e.TableId + "|" + Text(d));
  };
  // Without a table restriction an admin sees the warnings of every row, which passAll records
  // because no key stands for "all tables". Others get their whole Scope, and an empty Scope
  // admits nothing.
  if (filter.empty()) {
    if (v.Admin) passAll = true;
    else
      for (const auto& s : v.Scope) addEntry(s);
  } else {
    for (const auto& f : filter) {
      if (v.Admin) {
        addEntry(f);
        continue;
      }
      // The caller's own rows of each table the filter names.
      for (const auto& s : v.Scope)
        if (s.TableId == f.TableId) addEntry(s);
    }
  }
  logger::WithContext(v.Ctx).Debugf("报警订阅处理开始");
  auto ctx = v.Ctx;
  auto key = v.Key;
  return {[passAll, admitted = std::move(admitted), levelSet, typeSet, deptFilter = std::move(deptFilter), ctx,
           key](const json::Value& e) -> std::optional<json::Value> {
            auto log = logger::WithContext(ctx);
            if (!e.is_map_kind()) {
              log.Warnf("ID为(%s)收到的消息格式不正确", key);
              return std::nullopt;
            }
            const auto* table = TextMember(e, "tableId");
            if (!table) {
              log.Warnf("ID为(%s)收到的消息tableId字段不存在或类型错误", key);
              return std::nullopt;
            }
            const auto* uid = TextMember(e, "uid");
            if (!uid) {
              log.Warnf("ID为(%s)收到的消息uid字段不存在或类型错误", key);
              return std::nullopt;
            }
            // Rows are checked before level, type and department, so faults in those members are
            // logged only for events of rows this subscriber may see.
            if (!passAll && !admitted.count(*table) && !admitted.count(*table + "|" + *uid)) return std::nullopt;
            const auto* level = TextMember(e, "level");
            if (!level) {
              log.Warnf("报警消息中level字段不存在或格式错误");
              return std::nullopt;
            }
            // An empty set lets every level through, unlike in CompileLogs, where a filter without
            // levels is refused.
            if (!levelSet.empty() && !levelSet.count(*level)) return std::nullopt;
            const json::Value* type = e.find("type");
            auto got = type ? TextsOf(*type) : std::nullopt;
            if (!got) {
              log.Warnf("报警消息中type字段不存在或格式错误");
              return std::nullopt;
            }
            // One shared type is enough: an event of types [a, b] passes a filter for [b, c]. An
            // event with an empty type list fails as soon as any type is wanted.
            if (!typeSet.empty() &&
                std::none_of(got->begin(), got->end(), [&](const std::string& t) { return typeSet.count(t) > 0; }))
              return std::nullopt;
            if (!deptFilter.empty()) {
              const json::Value* dept = e.find("_department");
              const json::Map* m = dept ? dept->if_map() : nullptr;
              if (!m) {
                log.Warnf("报警消息中_department字段不存在或格式错误");
                return std::nullopt;
              }
              // One wanted id in one department name is enough. With the filter {"area":["d1"]},
              // an event whose _department is {"dept_area":[{"id":"d1"},{"id":"d2"}]} passes;
              // names the filter does not hold are ignored.
              bool in = false;
              for (const auto& [name, ids] : DepartmentsOf(*m)) {
                auto wanted = deptFilter.find(name);
                if (wanted == deptFilter.end()) continue;
                for (const auto& id : ids) in = in || wanted->second.count(id) > 0;
              }
              if (!in) return std::nullopt;
            }
            return e;
          },
          std::nullopt};
}

}  // namespace nb::internal::app::bll::realtime
