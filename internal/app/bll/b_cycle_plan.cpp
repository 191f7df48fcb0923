/*
 * Turns log retention plans and one-off clean or archive requests from JSON into checked values,
 * and plans into database rows and back. A plan from a client passes through FromJSON, which notes
 * the members it carried, then Validate, which normalises it, then ToEntity; FromEntity rebuilds
 * it from its row. Validate also derives the month and weekday numbers, which neither the JSON nor
 * the row holds, so it must run before ToCronExp is of use. The remaining functions derive a log
 * query, a comparison of schedules and the Chinese texts for the operation log.
 */
#include "internal/app/bll/b_cycle_plan.h"

#include <limits>

#include <algorithm>
#include <array>
#include <cinttypes>

#include "internal/app/bll/logs/b_log_types.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll::logplan {

namespace entitys = service::entitys;
namespace timex = service::util::timex;

namespace {

struct Named {
  std::string_view abbr, full;
};
// The order matters: Validate takes the position plus one as the month number, so JAN gives 1 and
// DEC gives 12.
constexpr std::array<Named, 12> kMonths{{{"JAN", "January"},
                                         {"FEB", "February"},
                                         {"MAR", "March"},
                                         {"APR", "April"},
                                         {"MAY", "May"},
                                         {"JUN", "June"},
                                         {"JUL", "July"},
                                         {"AUG", "August"},
                                         {"SEP", "September"},
                                         {"OCT", "October"},
                                         {"NOV", "November"},
                                         {"DEC", "December"}}};
// Sunday comes first because Validate uses the position itself as the weekday number: SUN is 0 and
// SAT is 6.
constexpr std::array<Named, 7> kWeekdays{{{"SUN", "Sunday"},
                                          {"MON", "Monday"},
                                          {"TUE", "Tuesday"},
                                          {"WED", "Wednesday"},
                                          {"THU", "Thursday"},
                                          {"FRI", "Friday"},
                                          {"SAT", "Saturday"}}};

// Matches either spelling exactly, case included: "MAR" and "March" both give 2, while "mar" gives
// -1, as does an empty name.
template <std::size_t N>
int IndexOf(const std::array<Named, N>& names, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i].abbr == s || names[i].full == s) return static_cast<int>(i);
  return -1;
}

json::Value TextList(const LogTypes& types) {
  json::Array a;
  for (const auto& t : types) a.push_back(json::Value(t));
  return json::Value(std::move(a));
}

// "hh:mm:ss": two digits each, in range.
bool IsTimeOfDay(std::string_view s) {
  // Reads two digits at a fixed position without checking the length, so the size test in the
  // return below has to come first.
  auto two = [&](std::size_t at, int max) {
    if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    return (s[at] - '0') * 10 + (s[at + 1] - '0') <= max;
  };
  // The && chain stops at a wrong length before any index is read. "23:59:59" passes; "24:00:00"
  // and "7:30:00" do not.
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && two(0, 23) && two(3, 59) && two(6, 59);
}

// Gives nullptr both for a missing member and for one that is not text, so callers that must
// refuse a wrong type check it themselves. The pointer refers into the map and lives no longer
// than it.
const std::string* Text(const json::Map& m, std::string_view k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : it->second.if_string();
}

// The text carries no zone and is read as local time.
errors::Result<json::Time> ParseBound(const std::string& text) {
  return timex::ConvertStringToTime("{YYYY}-{MM}-{DD} {H}:{mm}:{ss}", text, timex::Zone::Local());
}

// The first text wins whenever it is not empty; one that fails to parse is logged and does not
// fall back to the second. A zero time therefore means either no bound or an unreadable one.
json::Time Bound(const std::string& first, const std::string& second) {
  const std::string& text = !first.empty() ? first : second;
  if (text.empty()) return json::Time{};
  auto t = ParseBound(text);
  if (!t) {
    logger::Errorf("[%s] 转换为时间格式错误: %s", text, t.error().Error());
    return json::Time{};
  }
  return *t;
}

// Despite its name, want describes the value that was found, as in "cannot unmarshal a non-text
// value into field name".
errors::ResponseError BadMember(std::string_view key, std::string_view want) {
  return errors::Errorf("json: cannot unmarshal %s into field %s", std::string(want), std::string(key));
}

}  // namespace

// Renders a value for the operation log in the style of Go's fmt, recursing into lists and maps: a
// list of a and b gives "[a b]", and the same list under $in gives "map[$in:[a b]]". Numbers and
// whatever else is left fall through to their JSON text.
std::string PlainText(const json::Value& v) {
  if (v.is_null()) return "<nil>";
  if (const auto* s = v.if_text()) return *s;
  if (const auto* b = v.if_bool()) return *b ? "true" : "false";
  if (const auto* l = v.if_list()) {
    std::string out = "[";
    for (std::size_t i = 0; i < l->size(); ++i) out += (i ? " " : "") + PlainText((*l)[i]);
    return out + "]";
  }
  if (const auto* m = v.if_map()) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, e] : *m) {
      out += (first ? "" : " ") + k + ":" + PlainText(e);
      first = false;
    }
    return out + "]";
  }
  auto text = json::MarshalValue(v);
  return text ? *text : std::string();
}

// Normalises the members to those the cycle type uses, so that ToJSON drops the others. An unknown
// cycle type is not refused here: its members stay and only the time of day is checked.
errors::Result<void> ExecTimeConfig::Validate(std::string_view cycleType) {
  // Day 28 exists in every month, so a monthly or yearly plan never skips a run: 31 becomes 28,
  // and an unset 0 becomes 1.
  Day = std::clamp<std::int64_t>(Day, 1, 28);
  if (cycleType == "year") {
    int m = IndexOf(kMonths, Month);
    if (m < 0) return errors::Err(errors::Plain(errors::Sprintf("不支持的月份: %s", Month)));
    TimeMonth = m + 1;
    Weekday.clear();
  } else if (cycleType == "week") {
    int w = IndexOf(kWeekdays, Weekday);
    if (w < 0) return errors::Err(errors::Plain(errors::Sprintf("不支持的星期: %s", Weekday)));
    TimeWeek = w;
    Month.clear();
    // Undoes the clamp above, since 0 is what ToJSON treats as no day.
    Day = 0;
  } else if (cycleType == "day") {
    Day = 0;
    Month.clear();
    Weekday.clear();
  } else if (cycleType == "month") {
    Weekday.clear();
    Month.clear();
  }
  // The scheduler and the yearly expression read hh, mm and ss by position.
  if (!IsTimeOfDay(HMS)) return errors::Err(errors::Plain(errors::Sprintf("不支持的时间格式: %s", HMS)));
  return {};
}

// Only yearly plans have an expression. TimeMonth must already have been set by Validate, as it is
// not derived from Month here.
errors::Result<std::string> ExecTimeConfig::toCronExp(std::string_view cycleType) const {
  if (cycleType != "year")
    return errors::Err(errors::Plain(errors::Sprintf("不支持的周期类型: %s", std::string(cycleType))));
  if (!IsTimeOfDay(HMS)) return errors::Err(errors::Plain(errors::Sprintf("不支持的时间格式: %s", HMS)));
  // The fields run second, minute, hour, day, month, any weekday: "02:30:05" on day 15 of month 3
  // gives "05 30 02 15 3 *". The check above makes the fixed substr positions valid.
  return errors::Sprintf("%s %s %s %d %d *", HMS.substr(6, 2), HMS.substr(3, 2), HMS.substr(0, 2), Day,
                         static_cast<std::int64_t>(TimeMonth));
}

// TimeMonth and TimeWeek are left out, so a configuration read back has to be validated again to
// regain them.
json::Value ExecTimeConfig::ToJSON() const {
  json::Map m;
  if (!Month.empty()) m["month"] = json::Value(Month);
  if (!Weekday.empty()) m["weekday"] = json::Value(Weekday);
  if (Day != 0) m["day"] = json::Value(Day);
  m["hms"] = json::Value(HMS);
  return json::Value(std::move(m));
}

// Overlays only the members that are present with a usable type; the rest keep their values.
// Merging just a day of 5 leaves month, weekday and hms alone.
void ExecTimeConfig::Merge(const json::Value& v) {
  const auto* m = v.if_map();
  if (!m) return;
  if (const auto* s = Text(*m, "month")) Month = *s;
  if (const auto* s = Text(*m, "weekday")) Weekday = *s;
  if (const auto* s = Text(*m, "hms")) HMS = *s;
  if (auto it = m->find("day"); it != m->end())
    if (auto d = it->second.get_int()) Day = *d;
}

json::Value UserInfo::ToJSON() const {
  return json::Value(json::Map{{"user", json::Value(User)}, {"remoteAddr", json::Value(RemoteAddr)}});
}

// Rewrites Type as a sorted list without empty entries, and does so before the checks, so a
// refused plan may already have been changed.
errors::Result<void> CycleConfigSchema::Validate() {
  // Once a plan has passed, later changes to its members are not checked again while Valid stays
  // true.
  if (Valid) return {};
  LogTypes types = GetTypes(Type);
  SortAndTrimEmpty(types);
  Type = TextList(types);
  if (Cycle <= 0) return errors::Err(errors::New400Response(kCodeCycleNotPositive, "cycle must be greater than 0"));
  if (PlanName.empty()) return errors::Err(errors::New400Response(kCodePlanNameEmpty, "计划名称为空"));
  NB_TRY(TimeConfig.Validate(CycleType));
  Valid = true;
  return {};
}

// Unset values take a storable form: no Disabled becomes false and no User becomes the JSON text
// "null". An empty cycle type or a null Type leaves its column unset.
entitys::CycleConfig CycleConfigSchema::ToEntity() const {
  entitys::CycleConfig row;
  row.ID = ID;
  row.PlanName = PlanName;
  row.Disabled = Disabled.value_or(false);
  if (!TaskType.empty()) row.TaskType = TaskType;
  if (!CycleType.empty()) row.CycleType = CycleType;
  row.Cycle = Cycle;
  row.CleanArchive = CleanArchive;
  if (!Type.is_null()) {
    // Whatever shape Type has, it is stored as a flat list, which is the form FromEntity expects.
    auto text = json::MarshalValue(TextList(GetTypes(Type)));
    if (text) row.Types = *text;
    else logger::Errorf("类型转换错误: %s", text.error().Error());
  }
  if (auto text = json::MarshalValue(TimeConfig.ToJSON())) row.TimeConfig = *text;
  else logger::Errorf("时间配置转换错误: %s", text.error().Error());
  row.User = User ? json::MarshalValue(User->ToJSON()).value_or("null") : "null";
  return row;
}

// Unset columns leave the members as they were, so the result depends on what the plan held before
// the call.
void CycleConfigSchema::FromEntity(const entitys::CycleConfig& row) {
  ID = row.ID;
  PlanName = row.PlanName;
  if (row.Disabled) Disabled = *row.Disabled;
  TaskType = row.TaskType;
  if (row.Cycle) Cycle = *row.Cycle;
  if (row.CycleType) CycleType = *row.CycleType;
  if (row.CleanArchive) CleanArchive = *row.CleanArchive;
  if (row.Types && !row.Types->empty()) {
    auto v = json::Parse(*row.Types);
    const auto* list = v ? v->if_list() : nullptr;
    // The stored list becomes a filter value that ToQuery can use directly: one entry becomes that
    // bare value, and two or more become a map with $in. An empty list becomes null, which ToQuery
    // leaves out.
    if (!list || list->empty()) Type = json::Value(nullptr);
    else if (list->size() == 1) Type = list->front();
    else Type = json::Value(json::Map{{"$in", *v}});
  }
  if (row.TimeConfig && !row.TimeConfig->empty())
    if (auto v = json::Parse(*row.TimeConfig)) TimeConfig.Merge(*v);
  // The user is read only when the caller has set User beforehand; otherwise the column is
  // ignored. A stored "null" is no map and changes nothing.
  if (User && row.User && !row.User->empty())
    if (auto v = json::Parse(*row.User); v && v->if_map()) {
      if (const auto* s = Text(*v->if_map(), "user")) User->User = *s;
      if (const auto* s = Text(*v->if_map(), "remoteAddr")) User->RemoteAddr = *s;
    }
}

// Compares only the members that matter to the cycle type, so two daily plans may differ in Day
// and still be equal. Month and weekday are compared as text, and an unknown cycle type never
// equals another.
bool CycleConfigSchema::IsTimeEqual(const CycleConfigSchema& o) const {
  if (Cycle != o.Cycle || CycleType != o.CycleType || TimeConfig.HMS != o.TimeConfig.HMS) return false;
  if (CycleType == "day") return true;
  if (CycleType == "week") return TimeConfig.Weekday == o.TimeConfig.Weekday;
  if (CycleType == "month") return TimeConfig.Day == o.TimeConfig.Day;
  if (CycleType == "year") return TimeConfig.Day == o.TimeConfig.Day && TimeConfig.Month == o.TimeConfig.Month;
  return false;
}

// The archive count an appears only in the text of a clean that also covers archived logs; n is
// used in all three.
OperationLog CycleConfigSchema::GenerateArcLog(std::int64_t n, std::int64_t an) const {
  const std::string types = PlainText(Type);
  if (TaskType == kArchive)
    return {"定时日志归档", "定时日志归档: " + PlanName,
            errors::Sprintf("定时日志归档计划%s执行,归档日志%d条,目标日志类型:%s", PlanName, n, types)};
  if (CleanArchive)
    return {"定时日志清除", "定时日志清除: " + PlanName,
            errors::Sprintf("定时日志清除计划%s执行, 清除日志%d条, 清除归档信息%d条, 目标日志类型:%s", PlanName, n,
                            an, types)};
  return {"定时日志清除", "定时日志清除: " + PlanName,
          errors::Sprintf("定时日志清除计划%s执行, 清除日志%d条, 目标日志类型:%s", PlanName, n, types)};
}

// An empty string stands for no expression, which is the result for every cycle type but "year".
std::string CycleConfigSchema::ToCronExp() const { return TimeConfig.toCronExp(CycleType).value_or(""); }

// Describes the first page of 100 logs together with the total count; a null Type sets no filter
// on the type.
service::reldb::QueryOption CycleConfigSchema::ToQuery() const {
  service::reldb::QueryOption q;
  if (!Type.is_null()) q.Filter["type"] = Type;
  q.Limit = 100;
  q.Skip = 0;
  q.WithCount = true;
  return q;
}

json::Value CycleConfigSchema::ToJSON() const {
  json::Map m{{"id", json::Value(ID)},
              {"disabled", Disabled ? json::Value(*Disabled) : json::Value(nullptr)},
              {"name", json::Value(PlanName)},
              {"type", Type},
              {"cycle", json::Value(Cycle)},
              {"cycle_type", json::Value(CycleType)},
              {"time_config", TimeConfig.ToJSON()},
              {"clean_archive", json::Value(CleanArchive)},
              {"task_type", json::Value(TaskType)}};
  if (User) m["user"] = User->ToJSON();
  return json::Value(std::move(m));
}

// A null member keeps its default, while a wrong type is refused for most members. Unknown members
// are accepted.
errors::Result<CycleConfigSchema> CycleConfigSchema::FromJSON(const json::Value& v) {
  const auto* m = v.if_map();
  if (!m) return errors::Err(BadMember("", "a non-object value"));
  CycleConfigSchema p;
  for (const auto& [k, e] : *m) {
    // Noted before the value is looked at, so a member sent as null still counts as carried and
    // can be told from one left out.
    p.Carried.insert(k);
    if (k == "id" || k == "name" || k == "cycle_type" || k == "task_type") {
      if (e.is_null()) continue;
      const auto* s = e.if_string();
      if (!s) return errors::Err(BadMember(k, "a non-text value"));
      (k == "id" ? p.ID : k == "name" ? p.PlanName : k == "cycle_type" ? p.CycleType : p.TaskType) = *s;
    } else if (k == "disabled") {
      if (e.is_null()) continue;
      const auto* b = e.if_bool();
      if (!b) return errors::Err(BadMember(k, "a non-boolean value"));
      p.Disabled = *b;
    } else if (k == "clean_archive") {
      if (e.is_null()) continue;
      const auto* b = e.if_bool();
      if (!b) return errors::Err(BadMember(k, "a non-boolean value"));
      p.CleanArchive = *b;
    } else if (k == "cycle") {
      if (e.is_null()) continue;
      auto n = e.get_int();
      // Text and booleans are refused explicitly, whatever get_int would make of them.
      if (!n || e.if_text() || e.if_bool()) return errors::Err(BadMember(k, "a non-integer value"));
      // the plan's interval is a 32-bit number, as its column stores it
      if (*n > std::numeric_limits<std::int32_t>::max() || *n < std::numeric_limits<std::int32_t>::min())
        return errors::Err(BadMember(k, "a number out of the range of int32"));
      p.Cycle = *n;
    } else if (k == "type") {
      p.Type = e;
    } else if (k == "time_config") {
      if (e.is_null()) continue;
      // Merge silently ignores anything but a map, so the wrong type has to be caught here.
      if (!e.if_map()) return errors::Err(BadMember(k, "a non-object value"));
      p.TimeConfig.Merge(e);
    } else if (k == "user") {
      // Unlike the other members, a user of the wrong shape is skipped without an error.
      if (const auto* u = e.if_map()) {
        UserInfo info;
        if (const auto* s = Text(*u, "user")) info.User = *s;
        if (const auto* s = Text(*u, "remoteAddr")) info.RemoteAddr = *s;
        p.User = info;
      }
    }
  }
  return p;
}

// The inclusive bound takes precedence: with both Gte and Gt given, Gt is ignored. The time
// returned does not tell which of them it came from.
json::Time OperationTime::GetStartTime() const { return Bound(Gte, Gt); }
json::Time OperationTime::GetEndTime() const { return Bound(Lte, Lt); }

OperationLog OnetimeConfig::GenerateLog(std::int64_t n, std::int64_t an) const {
  // A request without a type covers all of them, so the text shows the name for all instead of
  // "<nil>".
  const std::string types = Type.is_null() ? std::string(kLogTypeAll) : PlainText(Type);
  if (TaskType == kArchive)
    return {"一次性日志归档", "一次性日志归档",
            errors::Sprintf("一次性日志归档指令下发成功, 归档日志%d条, 目标日志类型:%s", n, types)};
  if (CleanArchive)
    return {"一次性日志清除", "一次性日志清除",
            errors::Sprintf("一次性日志清除计划执行, 清除日志%d条, 清除归档信息%d条, 目标日志类型:%s", n, an, types)};
  return {"一次性日志清除", "一次性日志清除",
          errors::Sprintf("一次性日志清除计划执行, 清除日志%d条, 目标日志类型:%s", n, types)};
}

// TaskType is not read from the JSON, so the caller has to set it before GenerateLog can choose
// the archive text.
errors::Result<OnetimeConfig> OnetimeConfig::FromJSON(const json::Value& v) {
  const auto* m = v.if_map();
  if (!m) return errors::Err(BadMember("", "a non-object value"));
  OnetimeConfig o;
  if (auto it = m->find("type"); it != m->end()) o.Type = it->second;
  if (auto it = m->find("time"); it != m->end() && !it->second.is_null()) {
    const auto* t = it->second.if_map();
    if (!t) return errors::Err(BadMember("time", "a non-object value"));
    // Each key is paired with a pointer to its target, so the loop writes straight into o. The
    // bounds are only checked to be text here; GetStartTime and GetEndTime parse them later.
    for (auto [key, into] : {std::pair<const char*, std::string*>{"$lt", &o.Time.Lt}, {"$gt", &o.Time.Gt},
                             {"$lte", &o.Time.Lte}, {"$gte", &o.Time.Gte}}) {
      auto b = t->find(key);
      if (b == t->end() || b->second.is_null()) continue;
      const auto* s = b->second.if_string();
      if (!s) return errors::Err(BadMember(std::string("time.") + key, "a non-text value"));
      *into = *s;
    }
  }
  if (auto it = m->find("clean_archive"); it != m->end() && !it->second.is_null()) {
    const auto* b = it->second.if_bool();
    if (!b) return errors::Err(BadMember("clean_archive", "a non-boolean value"));
    o.CleanArchive = *b;
  }
  if (auto it = m->find("user"); it != m->end())
    if (const auto* u = it->second.if_map()) {
      UserInfo info;
      if (const auto* s = Text(*u, "user")) info.User = *s;
      if (const auto* s = Text(*u, "remoteAddr")) info.RemoteAddr = *s;
      o.User = info;
    }
  return o;
}

}  // namespace nb::internal::app::bll::logplan
