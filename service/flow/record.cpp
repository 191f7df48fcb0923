/*
 * Starts the flows that watch a table when one of its rows is added, changed or deleted. The
 * change named in the row picks the candidate flows; each is then tested for eligibility, watched
 * fields, selected records and its query before it starts. Every flow works on the caller's row,
 * which is reset from a snapshot, turned into display values and filled with references. A delete
 * with a filter needs two calls that share the row: the first, carrying _deleteTrigger, leaves a
 * marker for each matching flow, and the second starts the marked flows.
 */
#include "service/flow/record.h"

#include <algorithm>
#include <vector>

#include "json/json.h"
#include "logger/logger.h"
#include "service/cache/flow/flow.h"
#include "service/cache/gateway.h"
#include "service/cache/user/user.h"
#include "service/flow/flow_ext.h"
#include "service/flow/start.h"
#include "service/flow/template/template.h"
#include "service/util/timex/reference_layout.h"
#include "service/util/timex/timex.h"

namespace nb::service::flow {

namespace {

namespace timex = util::timex;

// The change names the row logic writes, as the event types of flow settings.
std::string EventTypeOf(const std::string& change) {
  // Several change names share one event: "表记录修改" and "工作表记录修改" both become "更新记录时". A name that
  // is not in the table gives an empty text.
  static const std::pair<std::string_view, std::string_view> kEvents[] = {
      {"表记录增加", "新增记录时"},       {"工作表记录增加", "新增记录时"},   {"表记录修改", "更新记录时"},
      {"工作表记录修改", "更新记录时"},   {"新增或更新记录时", "添加或更新记录时"},
      {"表记录删除", "删除记录时"},       {"工作表记录删除", "删除记录时"},
  };
  for (const auto& [name, event] : kEvents)
    if (change == name) return std::string(event);
  return {};
}

// Selects and Ranges split the select types of update and delete flows: the first kind compares
// the row's id with the chosen records, the second prepares the filter. A type in neither set gets
// no such step, and its query is used as it is.
bool Selects(const std::string& selectType) { return selectType == "记录选择" || selectType == "设备选择"; }
bool Ranges(const std::string& selectType) { return selectType == "范围定义" || selectType == "触发条件"; }

json::Value UserRef(const json::Value& id, const json::Value& name) {
  return json::Value(json::Map{{"#$user", json::Value(json::Map{{"id", id},
                                                                {"_tableName", json::Value("user")},
                                                                {"name", name}})}});
}

// An empty key means the column has no such setting, so it must not match a member whose name is
// empty. The pointer leads into obj and is valid only as long as obj is unchanged.
const json::Value* Member(const json::Value& obj, const std::string& key) {
  return key.empty() ? nullptr : obj.find(key);
}

// The member of a related object shown for it: the column's relation
// field first, else its relation name where the column relates to a table;
// relateName tells which one answered.
const json::Value* DisplayMember(const json::Value& obj, const entitys::ExcelColNameTypeExt& col, bool& relateName) {
  // Reset on each call, because DisplayValues reuses one flag for all the elements of a list.
  relateName = false;
  if (!col.RelateField.empty())
    if (const json::Value* m = Member(obj, col.RelateField)) return m;
  if (!col.RelateTo.empty())
    if (const json::Value* m = Member(obj, col.RelateName)) {
      relateName = true;
      return m;
    }
  return nullptr;
}

// A missing id becomes null instead of being left out, which keeps id lists the same length as the
// lists of shown values.
json::Value IdOf(const json::Value& obj) {
  const json::Value* id = obj.find("id");
  return id ? *id : json::Value();
}

// A related object's id where a user reference needs one: text only.
const std::string* TextID(const json::Value& obj) {
  const json::Value* id = obj.find("id");
  return id ? id->if_string() : nullptr;
}

// The ids a relation value names, for the changed-field test; nullopt when
// the two sides are not comparable that way.
std::optional<json::Value> RelationKey(const json::Value& v) {
  // A text is its own key and a map is known by its id, so "d1" and {"id":"d1"} count as the same
  // relation.
  if (v.is_string()) return v;
  if (v.if_map()) return IdOf(v);
  return std::nullopt;
}

// Only ids are compared, so a related object whose name alone differs is unchanged. Lists are
// compared in order: ids 1, 2 against 2, 1 is a change. List elements that are not maps are left
// out on both sides.
bool RelationChanged(const json::Value& oldV, const json::Value& newV) {
  if (oldV.if_list() && newV.if_list()) {
    auto ids = [](const json::Array& list) {
      json::Array out;
      for (const auto& e : list)
        if (e.if_map()) out.push_back(json::Value(json::Map{{"id", IdOf(e)}}));
      return out;
    };
    return !(ids(*oldV.if_list()) == ids(*newV.if_list()));
  }
  auto o = RelationKey(oldV);
  auto n = RelationKey(newV);
  if (!o || !n) return false;
  return !(*o == *n);
}

// Rewrites the time columns' texts as their format shows them.
void FormatTimes(json::Map& row, const ColumnMap& columns) {
  const timex::Zone local = timex::Zone::Local();
  for (auto& [key, value] : row) {
    const std::string* text = value.if_string();
    if (!text) continue;
    auto col = columns.find(key);
    if (col == columns.end() || col->second.Format.empty()) continue;
    // The layout is worked out from the text itself, and a text without a zone is read in the
    // local zone. Text that cannot be read as a time stays as it is.
    auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(*text), *text, local);
    if (!t) continue;
    const std::string& format = col->second.Format;
    // Layouts spell out the reference time 2006-01-02 15:04:05, so "date" turns "2024-05-06
    // 07:08:09" into "2024-05-06". An unknown format, or "custom" with no layout, leaves the value
    // alone.
    std::string layout = format == "date"       ? "2006-01-02"
                         : format == "time"     ? "15:04:05"
                         : format == "datetime" ? "2006-01-02 15:04:05"
                         : format == "custom"   ? col->second.Layout
                                                : std::string();
    if (layout.empty()) continue;
    value = json::Value(timex::FormatLayout(layout, local.View(t->UnixNano())));
  }
}

// Display values of relation and select columns, and the references of the
// row's users; only the keys present before the step are converted.
json::Map DisplayValues(const logger::Context& ctx, const RecordFlowDeps& d, std::string_view project, json::Map& row,
                        const ColumnMap& columns) {
  auto log = logger::WithContext(ctx);
  json::Map extUserMap;
  // The names are collected first because the loop below inserts new keys into row. Null values
  // have nothing to show and are left out.
  std::vector<std::string> keys;
  for (const auto& [k, v] : row)
    if (!v.is_null()) keys.push_back(k);
  for (const auto& key : keys) {
    // A copy, since row[key] is overwritten below while the id and name of the old value are still
    // needed.
    json::Value value = row[key];
    if (auto it = columns.find(key); it != columns.end()) {
      const auto& col = it->second;
      bool byName = false;
      if (value.if_map()) {
        // The object gives way to its shown member and its id moves to a second key: "dept"
        // holding {"id":"d1","name":"Sales"}, shown by name, becomes dept "Sales" and deptId "d1".
        if (const json::Value* shown = DisplayMember(value, col, byName)) {
          row[key] = *shown;
          row[key + "Id"] = IdOf(value);
          if (byName && col.RelateTo == "user")
            if (const std::string* id = TextID(value)) {
              const json::Value* name = value.find("name");
              extUserMap[key] = UserRef(json::Value(*id), name ? *name : json::Value());
            }
        }
      } else if (const json::Array* list = value.if_list()) {
        // shown and ids grow together, so position i in one belongs to position i in the other. An
        // element with nothing to show is missing from both.
        json::Array shown, ids;
        json::Map users;
        for (const auto& e : *list) {
          if (!e.if_map()) continue;
          const json::Value* m = DisplayMember(e, col, byName);
          if (!m) continue;
          shown.push_back(*m);
          ids.push_back(IdOf(e));
          if (byName && col.RelateTo == "user")
            if (const std::string* id = TextID(e)) {
              const json::Value* name = e.find("name");
              // Keyed by user id, so a user listed twice has one reference.
              users[*id] = UserRef(json::Value(*id), name ? *name : json::Value());
            }
        }
        // When no element had a member to show, the original list stays in the row.
        if (!shown.empty()) row[key] = json::Value(std::move(shown));
        if (!ids.empty()) row[key + "Id"] = json::Value(std::move(ids));
        // A list column gives a map from user id to reference, while a single user column gives
        // the reference directly.
        if (!users.empty()) extUserMap[key] = json::Value(std::move(users));
      } else if (col.FieldType == "select" && value.if_string()) {
        // The stored value's position in Enum1 picks the title. With Enum1 ["a","b"] and
        // EnumTitle1 ["A"], "a" becomes "A" and "b" stays, as it has no title.
        for (std::size_t i = 0; i < col.Enum1.size(); ++i)
          if (col.Enum1[i] == *value.if_string() && i < col.EnumTitle1.size()) {
            row[key] = json::Value(col.EnumTitle1[i]);
            break;
          }
      }
    }
    // These two keys hold users whether or not the table has a column for them. The tests below
    // look at the value from before the conversion, so an id is still found after the row shows a
    // name.
    if (key != "creator" && key != "modifyUser") continue;
    if (const std::string* id = value.if_string()) {
      auto user = cache::user::Get(ctx, *d.Redis, *d.Data, project, *id);
      if (!user || !*user) {
        log.Errorf("处理用户字段时获取用户缓存失败:%s", user ? "record not found" : user.error().Error());
        // Only the name and the reference of this key are lost; the flow itself goes on.
        continue;
      }
      row[key + "Name"] = json::Value((*user)->Name);
      extUserMap[key] = UserRef(json::Value(*id), json::Value((*user)->Name));
    } else if (value.if_map()) {
      const json::Value* name = value.find("name");
      extUserMap[key] = UserRef(IdOf(value), name ? *name : json::Value());
      // Looks at the row's present value, not the copy: after the conversion above it may be a
      // text, which has no pageSetting to remove.
      if (json::Value* now = row[key].if_map() ? &row[key] : nullptr) now->erase("pageSetting");
    }
  }
  return extUserMap;
}

// A missing filter, one that is not a map and an empty one all mean that every row matches, so the
// caller skips the query.
bool EmptyFilter(const json::Value& query) {
  const json::Value* f = query.find("filter");
  return !f || !f->if_map() || f->if_map()->empty();
}

// The table-event flows of the project that watch this table for this kind of
// change, each with its record as stored. A flow whose settings do not decode
// is skipped, not the whole list.
struct Candidate {
  entitys::FlowSchemaStruct flow;
  json::Map record;
};
errors::Result<std::vector<Candidate>> TableEventCandidates(const logger::Context& ctx,
                                                            cache::DataAquisitionClient& data, std::string_view project,
                                                            const std::string& tableId, const std::string& eventType) {
  auto log = logger::WithContext(ctx);
  auto flows = cache::flow::GetByType(data, project, kTableEventFlows);
  if (!flows) return errors::Err(errors::Errorf("获取工作表流程失败:%s", flows.error().Error()));
  std::vector<Candidate> candidates;
  for (const auto& f : **flows) {
    // One text feeds both forms of the flow: the typed settings used here and the plain map that
    // Eligible reads later.
    auto text = json::Marshal(f);
    if (!text) return errors::Err(errors::Errorf("序列化工作表流程失败:%s", text.error().Error()));
    Candidate c;
    auto parsed = json::Parse(*text);
    if (!parsed || !parsed->if_map()) {
      log.Errorf("解序列化工作表流程失败:%s", parsed ? std::string("not an object") : parsed.error().Error());
      continue;
    }
    if (auto r = json::Read(*parsed, c.flow); !r) {
      log.Errorf("流程(%s)解序列化工作表流程失败:%s", f.ID, r.error().Error());
      continue;
    }
    // The event must be the same text, so a change that maps to "更新记录时" does not pick flows set to
    // "添加或更新记录时".
    if (c.flow.Settings.EventType != eventType || c.flow.Settings.Table.ID != tableId) continue;
    // Moved out only after json::Read has filled c.flow from the same value; the other way round
    // it would read an emptied map.
    c.record = std::move(*parsed->if_map());
    candidates.push_back(std::move(c));
  }
  return candidates;
}

// The flow's query with its template variables filled in; a flow without
// query has nothing to rewrite (null decodes as no map).
errors::Result<void> ResolveFlowQuery(const logger::Context& ctx, const RecordFlowDeps& d, std::string_view project,
                                      const std::string& variablesText, entitys::FlowSchemaStruct& flow) {
  auto& settings = flow.Settings;
  if (settings.Query.is_null()) return {};
  auto queryText = json::MarshalValue(settings.Query);
  if (!queryText)
    return errors::Err(errors::Errorf("流程(%s)中序列化过滤参数失败:%s", flow.ID, queryText.error().Error()));
  std::string q = *queryText;
  // Turns each "@#$" into "$", in keys and values at any depth because it works on the serialised
  // text. The search resumes one character on, just behind the "$" that was put in, so the loop
  // moves forward with every replacement.
  for (std::size_t at = q.find("@#$"); at != std::string::npos; at = q.find("@#$", at + 1)) q.replace(at, 3, "$");
  auto query = json::Parse(q);
  if (!query || !query->if_map())
    return errors::Err(errors::Errorf("流程(%s)中解序列化过滤参数失败:%s", flow.ID,
                                      query ? std::string("json: cannot unmarshal into object")
                                            : query.error().Error()));
  // the query's templates see only the project, never the row
  auto converted = tmpl::ConvertVariable(
      tmpl::Evaluating(ctx, {.Data = d.Data, .Redis = d.Redis, .Scripts = d.Scripts, .Clock = d.Clock}, project),
      variablesText, *query);
  if (!converted) return errors::Err(errors::Errorf("流程(%s)中替换模板变量失败:%s", flow.ID, converted.error().Error()));
  // A template may replace the whole query with another type, but the filter steps need a map. The
  // flow's own query is overwritten only after this test, so a failure leaves it unchanged.
  if (!converted->if_map()) return errors::Err(errors::Errorf("流程(%s)中替换后的模板变量类型不是对象", flow.ID));
  settings.Query = std::move(*converted);
  return {};
}

}  // namespace

// Works in place on settings.Query. A query without a filter map is left alone, so callers need
// not test for one.
void FormatTableDataFilter(entitys::ExtFlowSettings& settings, const ColumnMap& columns, const std::string& flowId,
                           const clock::Clock& clk) {
  json::Value* filter = settings.Query.find("filter");
  if (!filter || !filter->if_map()) return;
  FormatTableDataFilterInMap(*filter->if_map(), columns, flowId, clk);
}

// Decides whether an update concerns the flow. An add always does, and so does any change when no
// field is watched. A watched field that the row does not carry is passed over, and one changed
// field is enough.
bool WatchedFieldChanged(const entitys::ExtFlowSettings& settings, const ColumnMap& columns, const json::Map& row,
                         const json::Map& oldRow, const std::string& operateType) {
  if (operateType == "add") return true;
  if (settings.Field.empty()) return true;
  for (const auto& field : settings.Field) {
    auto now = row.find(field);
    if (now == row.end()) continue;
    auto before = oldRow.find(field);
    // A field the old row lacks counts as null, so a plain field going from missing to "x" is a
    // change and from missing to null is not.
    const json::Value oldV = before != oldRow.end() ? before->second : json::Value();
    auto col = columns.find(field);
    // Relation columns are compared by id, since the rest of a related object can differ without
    // the link having changed.
    if (col != columns.end() && (!col->second.RelateField.empty() || !col->second.RelateTo.empty())) {
      if (RelationChanged(oldV, now->second)) return true;
      continue;
    }
    if (!(oldV == now->second)) return true;
  }
  return false;
}

errors::Result<void> TriggerWorkTableRecordFlow(const logger::Context& ctx, const RecordFlowDeps& d,
                                                std::string_view project, const std::string& tableId,
                                                const TriggerType& triggerType, json::Map& row,
                                                const json::Map& oldRow, const std::string& operateType,
                                                const std::string& userId) {
  auto ext = row.find("extFlowType");
  // A row without a change name has no flows to start. This comes before the dependency test, so
  // such a call succeeds even when the dependencies are not set.
  if (ext == row.end() || !ext->second.if_string()) return {};
  const std::string eventType = EventTypeOf(*ext->second.if_string());
  if (!d.Data || !d.Redis || !d.Peers) return errors::Err(errors::New("流程触发的依赖未就绪"));
  const clock::Clock& clk = d.Clock ? *d.Clock : *clock::System();
  auto log = logger::WithContext(ctx);

  auto candidates = TableEventCandidates(ctx, *d.Data, project, tableId, eventType);
  NB_TRY(candidates);

  json::Map variables{{"#project", json::Value(std::string(project))}};
  auto variablesText = json::Marshal(variables);
  NB_TRY(variablesText);
  // Taken before the loop, because each flow replaces values in row with texts for display and the
  // next one needs the raw values back.
  auto snapshot = json::Marshal(row);
  NB_TRY(snapshot);
  log.Debugf("表(%s)开始遍历流程列表:%d", tableId, static_cast<std::int64_t>(candidates->size()));

  Invalidator invalidate = [&d](const logger::Context& c, std::string_view p,
                                const std::string& id) -> errors::Result<void> {
    json::Map result;
    return d.Data->Update(c, "flow", p, id, json::Value(json::Map{{"invalid", json::Value(true)}}), &result);
  };

  // A flow that fails is logged and skipped; when every flow of the change
  // failed, the caller hears of it too.
  std::size_t failed = 0;
  std::string lastFailure;
  // Only records the failure; the caller has to leave the flow with continue. The count and the
  // last message feed the error after the loop.
  auto fail = [&](std::string_view format, const auto&... args) {
    lastFailure = errors::Sprintf(format, args...);
    log.Errorf("%s", lastFailure);
    ++failed;
  };
  for (auto& cand : *candidates) {
    auto& flow = cand.flow;
    auto& settings = flow.Settings;
    // every flow starts from the row as it came, keeping what earlier
    // flows added
    auto restored = json::Parse(*snapshot);
    NB_TRY(restored);
    // Overwrites the keys the row came with and removes none, which is how the delete markers of
    // earlier flows stay in the row for the second call.
    if (json::Map* m = restored->if_map())
      for (auto& [k, v] : *m) row[k] = std::move(v);

    // the candidates name this table already
    if (!Eligible(ctx, project, cand.record, invalidate)) continue;
    log.Debugf("开始分析流程 %s", flow.Name);

    auto columns = getTableSchemaColsNameMap(ctx, *d.Redis, *d.Data, project, settings.Table.ID);
    if (!columns) {
      fail("流程(%s)中解析工作表字段失败:%s", flow.ID, columns.error().Error());
      continue;
    }

    if (auto r = ResolveFlowQuery(ctx, d, project, *variablesText, flow); !r) {
      fail("%s", r.error().Error());
      continue;
    }

    // The old row is copied through JSON, so its values have the same forms as the restored row
    // they are compared with. It stays empty when there is no old row.
    json::Map before;
    if (!oldRow.empty()) {
      auto text = json::Marshal(oldRow);
      if (!text) {
        fail("流程(%s)中序列化旧值失败:%s", flow.ID, text.error().Error());
        continue;
      }
      auto copy = json::Parse(*text);
      if (!copy || !copy->if_map()) {
        fail("流程(%s)中解序列化旧值失败:%s", flow.ID,
                   copy ? std::string("json: cannot unmarshal into object") : copy.error().Error());
        continue;
      }
      before = std::move(*copy->if_map());
    }

    const std::string& ev = settings.EventType;
    // True when the row's id is a text found among the chosen records. Updates log a missing id,
    // deletes pass over it quietly.
    auto selected = [&](bool logMissing) {
      auto id = row.find("id");
      if (id == row.end() || !id->second.if_string()) {
        if (logMissing) log.Errorf("不存在ID:%s", json::MarshalValue(json::Value(row)).value_or(""));
        return false;
      }
      return std::any_of(settings.SelectRecord.begin(), settings.SelectRecord.end(),
                         [&](const entitys::GeneralIDName& r) { return r.ID == *id->second.if_string(); });
    };
    if (ev == "新增记录时") {
      FormatTableDataFilter(settings, *columns, flow.ID, clk);
    } else if (ev == "更新记录时" || ev == "添加或更新记录时") {
      // Tested first, so an update that touches no watched field costs no filter work and no
      // query.
      if (!WatchedFieldChanged(settings, *columns, row, before, operateType)) continue;
      // An add can arrive under an update event as well. It then gets the filter step whatever the
      // select type, as a new record does.
      if (operateType == "add") {
        FormatTableDataFilter(settings, *columns, flow.ID, clk);
      } else if (Selects(settings.SelectType)) {
        if (!selected(true)) continue;
      } else if (Ranges(settings.SelectType)) {
        FormatTableDataFilter(settings, *columns, flow.ID, clk);
      }
    } else if (ev == "删除记录时") {
      if (Selects(settings.SelectType)) {
        if (!selected(false)) continue;
      } else if (Ranges(settings.SelectType)) {
        FormatTableDataFilter(settings, *columns, flow.ID, clk);
      }
    }

    // The row is rewritten only here, since the watched-field test above needs the raw values.
    // From this point it holds formatted times and shown names.
    FormatTimes(row, *columns);
    json::Map extUserMap = DisplayValues(ctx, d, project, row, *columns);

    // The flow id is part of the key, so one row can carry marks for several flows, such as
    // "_isValid|f1" and "_isValid|f2".
    const std::string marker = "_isValid|" + flow.ID;
    const bool firstPhase = row.count("_deleteTrigger") > 0;
    bool matched = true;
    // Without a filter the flow matches and no query is made.
    if (!EmptyFilter(settings.Query)) {
      json::Array found;
      if (auto r = d.Data->QueryData(ctx, project, tableId, settings.Query, &found); !r) {
        fail("查询工作表记录失败:%s", r.error().Error());
        continue;
      }
      auto id = row.find("id");
      if (id == row.end()) {
        fail("工作表记录ID字段不存在");
        continue;
      }
      // The query runs on the whole table, so a match means that this row's id is among the
      // records found.
      const bool holds = std::any_of(found.begin(), found.end(), [&](const json::Value& r) {
        const json::Value* rid = r.find("id");
        return rid && *rid == id->second;
      });
      if (ev == "新增记录时" || ev == "更新记录时" || ev == "添加或更新记录时") {
        matched = holds;
      } else if (ev == "删除记录时") {
        // The first call asks the store and keeps the answer in the row, but starts nothing. In
        // the second call the marker decides, because a row that is already gone cannot be found
        // by a query.
        if (firstPhase) {
          if (holds) row[marker] = json::Value(true);
          matched = false;
        } else {
          matched = row.count(marker) > 0;
        }
      } else {
        matched = false;
      }
    }
    // The second part also holds back delete flows without a filter, which matched without a query
    // and leave no marker; they start in the second call.
    if (!matched || (ev == "删除记录时" && firstPhase)) continue;

    // Old values fill only the keys the row lacks, so new values win. This has to precede the null
    // fill below, which would otherwise occupy those keys.
    for (const auto& [k, v] : before)
      if (!row.count(k)) row[k] = v;
    // After this each column of the table has a key, null where neither row had a value.
    for (const auto& [k, _] : *columns)
      if (!row.count(k)) row[k] = json::Value();
    // The marker is bookkeeping between the two delete calls and must not reach the engine with
    // the row.
    row.erase(marker);
    row["flowTriggerUser"] = json::Value(userId);
    row["extUserMap"] = json::Value(extUserMap);

    auto user = cache::user::Get(ctx, *d.Redis, *d.Data, project, userId);
    // Stricter than the lookup for creator and modifyUser: without the triggering user the flow
    // counts as failed and does not start.
    if (!user || !*user) {
      fail("处理用户字段时获取用户缓存失败:%s", user ? std::string("record not found") : user.error().Error());
      continue;
    }
    row["flowTriggerUserMap"] = UserRef(json::Value(userId), json::Value((*user)->Name));
    // The table reference is added only for a row that names its table; a missing title becomes
    // null.
    if (auto t = row.find("_table"); t != row.end()) {
      auto title = row.find("_title");
      row["#$table"] = json::Value(json::Map{{"id", t->second},
                                             {"_tableName", json::Value("table")},
                                             {"title", title != row.end() ? title->second : json::Value()}});
    }

    // the engine gets the trigger settings' own members only
    auto started = json::ToValue(settings);
    if (!started) {
      fail("流程(%s)推进到下一阶段失败:%s", flow.ID, started.error().Error());
      continue;
    }
    if (auto r = StartFlow(ctx, *d.Peers, flow.PublishFlow, project, kElementWorksheetRecord, flow.ID, triggerType,
                           userId, row, *started);
        !r)
      fail("流程(%s)推进到下一阶段失败:%s", flow.ID, r.error().Error());
    else
      log.Debugf("流程(%s)推进到下一阶段成功", flow.ID);
  }
  // Flows passed over by a test do not count as failed, so two failures and one skip out of three
  // candidates still return success. No candidates at all is also a success, hence the test for
  // more than zero.
  if (failed > 0 && failed == candidates->size())
    return errors::Err(errors::Errorf("表(%s)的%d个流程全部触发失败,最后一个:%s", tableId,
                                      static_cast<std::int64_t>(failed), lastFailure));
  return {};
}

}  // namespace nb::service::flow
