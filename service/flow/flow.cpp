/*
 * Sorts requests into "service" and "user" calls, and turns a table-change message into starts of
 * the flows that watch that table. A message has its texts checked and its change name mapped to a
 * flow event; then the flows are taken in turn through event match, Eligible, range and table
 * match, data preparation and start. A bad message or a failed flow list goes back to the caller
 * as an error, while trouble with a single flow skips it and the loop goes on. Flows, starts,
 * invalidation and templates come in through hooks, and no state is kept between calls.
 */
#include "service/flow/flow.h"

#include <cstdio>
#include <utility>

#include "json/json.h"
#include "logger/logger.h"
#include "service/pkg/auth/auth.h"
#include "service/util/formatx/formatx.h"
#include "service/util/timex/timex.h"
#include "service/web/middleware/middleware.h"

namespace nb::service::flow {

TriggerType GetRequestType(const web::Context& c) {
  if (c.req.headers.Get("Request-Type") != kTriggerService) return TriggerType(kTriggerUser);
  // Only another platform service's own credentials make a call of type
  // "service"; a user's token never does, whatever its headers say.
  const auto* user = c.Get<pkg::auth::TokenUser>(std::string(web::middleware::kTokenUserKey));
  // The user must already be in the context, so the token middleware has to run before this. No
  // user, or one without Custom, gives "user".
  if (!user || !user->Custom || user->Custom->TokenType != pkg::auth::kTokenTypeSpm) return TriggerType(kTriggerUser);
  return TriggerType(kTriggerService);
}

namespace {

// The flow event of a definition change ("" for changes no flow watches).
std::string EventOf(const std::string& type) {
  // Two spellings of a change lead to one event: "表修改" and "工作表修改" both give "修改数据表". Screen
  // changes are their own event name.
  if (type == "表修改" || type == "工作表修改") return "修改数据表";
  if (type == "表删除" || type == "工作表删除") return "删除数据表";
  if (type == "新增工作表画面" || type == "编辑工作表画面" || type == "删除工作表画面") return type;
  return "";
}

// A missing key and a value that is no text both read as "", so a caller that must tell them from
// an empty text has to check the type first.
std::string Text(const json::Map& m, std::string_view key) {
  auto it = m.find(key);
  const std::string* s = it != m.end() ? it->second.if_string() : nullptr;
  return s ? *s : std::string();
}

// A missing flag or one that is no boolean reads as false, so in Eligible it does not block the
// flow.
bool True(const json::Map& m, std::string_view key) {
  auto it = m.find(key);
  const bool* b = it != m.end() ? it->second.if_bool() : nullptr;
  return b && *b;
}

// The local time as "2006-01-02 15:04:05".
std::string TimeText(const json::Time& t) {
  auto c = util::timex::CivilOf(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  return buf;
}

// The layout is derived from the text itself, then the text is read as local time.
errors::Result<json::Time> ParseLocal(const std::string& text) {
  return util::timex::ConvertStringToTime(util::timex::FormatTimeFormat(text), text, util::timex::Zone::Local());
}

}  // namespace

// The window is checked last, so a flow turned down for its status is not marked invalid here. In
// the returns, the comma operator logs first and then yields false.
bool Eligible(const nb::logger::Context& ctx, std::string_view project, const json::Map& flow,
              const Invalidator& invalidate) {
  auto log = logger::WithContext(ctx);
  std::string id = Text(flow, "id");
  if (Text(flow, "status") != "published") return log.Warnf("流程(%s)未发版", id), false;
  if (True(flow, "invalid")) return log.Warnf("流程(%s)已经失效", id), false;
  if (True(flow, "disable")) return log.Warnf("流程(%s)已经被禁用", id), false;
  auto pf = flow.find("publishFlow");
  if (pf == flow.end() || !pf->second.is_list_kind() || pf->second.empty())
    return log.Warnf("流程(%s)未发布", id), false;
  if (True(flow, "isDelete")) return log.Warnf("流程(%s)已经被回收", id), false;
  // One reading of the clock serves both bounds. The start is inside the window and the end is
  // not: from 10:00:00 to 11:00:00 a flow runs at 10:00:00 but no longer at 11:00:00. An empty
  // bound leaves that side open.
  std::int64_t now = json::Time::Now().Unix();
  if (std::string start = Text(flow, "startTime"); !start.empty()) {
    auto t = ParseLocal(start);
    if (!t) return log.Errorf("开始时间范围字段值格式错误:%s", t.error().Error()), false;
    if (now < t->Unix()) return log.Debugf("流程(%s)的定时任务开始时间未到，不执行", id), false;
  }
  if (std::string end = Text(flow, "endTime"); !end.empty()) {
    auto t = ParseLocal(end);
    if (!t) return log.Errorf("时间范围字段值格式错误:%s", t.error().Error()), false;
    if (now >= t->Unix()) {
      log.Debugf("流程(%s)的定时任务结束时间已到，不执行", id);
      // A failed update is logged and changes nothing in the answer: the flow does not run either
      // way.
      if (invalidate)
        if (auto r = invalidate(ctx, project, id); !r) log.Errorf("失效流程(%s)失败:%s", id, r.error().Error());
      return false;
    }
  }
  return true;
}

errors::Result<void> TriggerTableModifyFlow(const nb::logger::Context& ctx, const TableFlowHooks& hooks,
                                            std::string_view project, const TriggerType& requestType,
                                            const std::string& userId, const json::Map& input) {
  auto isText = [&](std::string_view k) {
    auto it = input.find(k);
    return it != input.end() && it->second.is_string();
  };
  if (!isText("table")) return errors::Err(errors::New("数据消息中table字段不存在或类型错误"));
  if (!isText("type")) return errors::Err(errors::New("数据消息中command对象中name字段不存在或类型错误"));
  if (!isText("tableTitle")) return errors::Err(errors::New("数据消息中title字段不存在或类型错误"));
  const std::string tableId = Text(input, "table");
  const std::string title = Text(input, "tableTitle");
  const std::string event = EventOf(Text(input, "type"));

  // The message is checked before this, so a bad one is refused even when no hook is set.
  if (!hooks.Flows) return {};
  auto flows = hooks.Flows(ctx, project);
  if (!flows)
    return errors::Err(errors::Errorf("获取当前工作表(%s)的工作表修改逻辑流程失败:%s", tableId, flows.error().Error()));

  auto log = logger::WithContext(ctx);
  for (const auto& flow : *flows) {
    // Each flow starts from the data as received plus its own keys.
    json::Map data = input;
    std::string id = Text(flow, "id");
    auto st = flow.find("settings");
    if (st == flow.end() || !st->second.is_map_kind()) continue;
    const json::Value* et = st->second.find("eventType");
    const std::string* event_type = et ? et->if_string() : nullptr;
    // Compared before Eligible, which logs and may mark a flow invalid; flows of other events are
    // passed over without either.
    if (!event_type || *event_type != event) continue;
    if (!Eligible(ctx, project, flow, hooks.Invalidate)) continue;

    // A copy, because the flow is const here and the next steps normalise "table" in place. The
    // start gets this copy.
    json::Value settings = st->second;
    // A flow without a range counts as "table". as_const picks the reading form of [].
    if (const std::string* range = std::as_const(settings)["eventRange"].if_string(); range && *range != "table") {
      log.Errorf("流程(%s)的流程范围字段值(%s)未匹配到", id, *range);
      continue;
    }
    if (auto r = util::formatx::FormatObjectToIDListMap(settings, "table", "id"); !r) {
      log.Warnf("流程配置的工作表对象中id字段不存在或类型错误");
      continue;
    }
    bool match = false;
    // After normalising, "table" may be one id or a list of ids; "t1" and ["t0","t1"] both match
    // table "t1".
    if (const json::Value* t = settings.find("table")) {
      if (const std::string* s = t->if_string()) match = *s == tableId;
      if (const json::Array* list = t->if_list())
        for (const auto& e : *list)
          if (const std::string* s = e.if_string(); s && *s == tableId) match = true;
    }
    if (!match) continue;

    data["time"] = json::Value(TimeText(json::Time::Now()));
    if (event == "新增工作表画面" || event == "编辑工作表画面" || event == "删除工作表画面") {
      auto dashboardRef = [&](const std::string& dashboardId) {
        data["#$dashboard"] = json::Value(json::Map{
            {dashboardId, json::Value(json::Map{{"id", json::Value(dashboardId)}, {"_tableName", json::Value("dashboard")}})}});
      };
      auto d = data.find("dashboard");
      if (d != data.end() && d->second.is_map_kind()) {
        // Copied out so that name and sid stay valid while data gains keys.
        const json::Value screen = d->second;
        const json::Value* name = screen.find("name");
        // A screen object without a name gives "", while a bare screen id sets no "dashboardName"
        // at all.
        data["dashboardName"] = json::Value(name && name->if_string() ? *name->if_string() : std::string());
        if (const json::Value* sid = screen.find("id"); sid && sid->if_string()) dashboardRef(*sid->if_string());
      } else if (d != data.end() && d->second.if_string()) {
        dashboardRef(*d->second.if_string());
      } else {
        log.Errorf("数据消息中dashboard字段类型不是字符串");
        continue;
      }
    }
    // The template sees the data at this point: "time", the screen keys, and "data" and "oldData",
    // which are erased further down. "#$table" is not there yet, so moving these steps changes
    // what templates can read.
    if (const std::string* content = std::as_const(settings)["content"].if_string(); content && hooks.Content) {
      auto encoded = json::Marshal(data);
      if (!encoded) {
        log.Errorf("工作表修改触发事件的内容序列化失败:%s", encoded.error().Error());
        continue;
      }
      auto value = hooks.Content(ctx, project, *content, *encoded);
      if (!value) {
        log.Errorf("工作表修改触发事件的内容模板替换失败:%s", value.error().Error());
        continue;
      }
      data["content"] = std::move(*value);
    }
    data["#$table"] = json::Value(json::Map{{"id", json::Value(tableId)},
                                            {"_tableName", json::Value("table")},
                                            {"title", json::Value(title)}});
    data.erase("data");
    data.erase("oldData");

    if (!hooks.Start) continue;
    // The record goes on as it was read, except for the normalised settings.
    json::Map started = flow;
    started["settings"] = settings;
    if (auto r = hooks.Start(ctx, project, started, requestType, userId, data); !r)
      log.Errorf("流程(%s)推进到下一阶段失败:%s", id, r.error().Error());
    else
      log.Debugf("流程(%s)推进到下一阶段成功", id);
  }
  return {};
}

}  // namespace nb::service::flow
