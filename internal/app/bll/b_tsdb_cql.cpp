// The CQL builder: one statement per item, or one per period or quarter
// window (CQL has no time buckets). Every item is built before the first
// statement runs, so a refused item sends nothing. Tables are named
// "s_<project>_<table>" in double quotes, with the time column "time".

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>

#include "errors/format.h"
#include "internal/app/bll/b_tsdb.h"
#include "internal/app/bll/b_tsdb_influxql.h"
#include "internal/app/bll/b_tsdb_items.h"
#include "logger/logger.h"
#include "pkg/utils/number.h"
#include "pkg/utils/time.h"
#include "service/util/formatx/formatx.h"
#include "service/util/timex/timex.h"
#include "json/text.h"

namespace nb::internal::app::bll {

namespace q = influxql;
namespace timex = service::util::timex;
namespace formatx = service::util::formatx;
using tsdbitem::Member;
using tsdbitem::Texts;

namespace {

// Answers with status 400 and carries both the item's key and the refused text, so the caller can
// tell which part was turned down.
errors::ResponseError Refused(std::string_view key, std::string_view why) {
  return errors::New400Response(kCodeTsdbClientText, kMsgTsdbClientText, std::string(key), std::string(why));
}

// A CQL text literal: in single quotes, a quote doubled.
std::string Literal(const json::Value& v) {
  // A number that still has its own text is written from that text; other kinds go through the
  // general conversion. The result is quoted in every case, so the number 12 becomes '12' and the
  // text it's becomes 'it''s'.
  std::string s = v.if_string()         ? *v.if_string()
                  : v.if_number_text() ? *v.if_number_text()
                                       : formatx::InterfaceTypeToString(v);
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out.push_back('\'');
    out.push_back(ch);
  }
  return out + "'";
}

// An empty output marks the first element, which works because a literal is never shorter than its
// two quotes. The list a, 7 gives 'a','7'. An empty list would give an empty text, so CommonOf
// deals with empty lists before it calls this.
std::string Joined(const json::Array& list) {
  std::string out;
  for (const auto& v : list) out += (out.empty() ? "" : ",") + Literal(v);
  return out;
}

// Writes an identifier for CQL: a double quote inside the name is doubled and so stays part of the
// name instead of ending it.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  return out + "\"";
}

// Reads a whole decimal number with an optional sign; empty text, a lone sign, spaces and
// fractions are errors. Text over 18 characters is refused before atoll runs, because 18 digits
// fit in 64 bits and a longer number might not.
errors::Result<std::int64_t> Atoi(std::string_view s) {
  std::string t(s);
  std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  if (i == t.size() || t.size() > 18 || t.find_first_not_of("0123456789", i) != std::string::npos)
    return errors::Err(errors::Errorf("strconv.Atoi: parsing %q: invalid syntax", t));
  return std::atoll(t.c_str());
}

// The parts of a statement that do not depend on a time window. Slot 0 is the select list, 1 the
// table, 2 the id, 4 to 6 the department and id scopes, 7 the remaining conditions, 8 the
// grouping, 9 the order and 10 the limit. Slot 3 stays empty.
struct Common {
  std::array<std::string, 11> slots;  // the table's two slots in one
  bool written = false;
  std::vector<std::string> fieldTexts;
  std::string table, idText;
  // Hands out the "where" form once and the "and" form from then on. Calls must follow the order
  // of the slots, or an "and" would land in front of the "where".
  std::string open(const char* first, const char* joined) {
    std::string s = written ? joined : first;
    written = true;
    return s;
  }
};

// Fills the slots that all three roads share and leaves 7 and 8 to the caller. The caller reads
// `written` afterwards to know whether its own first condition starts with "where" or "and".
errors::Result<Common> CommonOf(const json::Map& item, const std::string& project) {
  Common c;
  const json::Value* fields = Member(item, "fields");
  if (!fields) {
    c.slots[0] = "*";
  } else if (const auto* list = fields->if_list()) {
    std::string sel;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto* s = (*list)[i].if_string();
      if (!s) return errors::Err(q::FieldNotText(i));
      // SelectItem serves here as a check alone: its returned text is not used, because the item
      // is rewritten for CQL from the original text below.
      NB_TRY(q::SelectItem(*s));
      std::string e = *s;
      // CQL calls the mean avg. The replacement contains neither spelling, so searching on from
      // the same position comes to an end.
      for (const char* m : {"MEAN(", "mean("})
        for (auto p = e.find(m); p != std::string::npos; p = e.find(m, p)) e.replace(p, 5, "avg(");
      // A text that already has double quotes is taken as it stands. Otherwise the name is quoted
      // to keep its case: temp becomes "temp", and MEAN(temp), by now avg(temp), becomes
      // avg("temp").
      if (e.find('"') == std::string::npos) {
        if (e.find('(') != std::string::npos) {
          std::string out;
          for (char ch : e) {
            if (ch == ')') out.push_back('"');
            out.push_back(ch);
            if (ch == '(') out.push_back('"');
          }
          e = out;
        } else {
          e = "\"" + e + "\"";
        }
      }
      sel += (i == 0 ? " " : ", ") + e;
    }
    c.slots[0] = sel;
    // Taken from the request's list and not from the rewritten select items, so the alias map sees
    // the fields as the caller wrote them, without the empty ones.
    c.fieldTexts = formatx::InterfaceListToStringList(*list);
    std::erase(c.fieldTexts, std::string());
  } else {
    return errors::Err(q::FieldNotText(0));
  }
  c.table = q::TableOfItem(item);
  c.slots[1] = Quoted("s_" + project + "_" + c.table);
  // An id is looked up within one table, so an id without a table is refused, and the answer names
  // that id.
  if (const auto* id = Member(item, "id")) {
    c.idText = formatx::InterfaceTypeToString(*id);
    if (c.table.empty())
      return errors::Err(errors::New400ErrResponse(kCodeTsdbIDNoTable, json::Value(json::Map{{"id", c.idText}}),
                                                   kMsgTsdbIDNoTable, c.idText));
    c.slots[2] = c.open(" where id = ", " and id = ") + Literal(json::Value(c.idText));
  }
  // Remembers whether the caller chose departments. An empty "department" list counts as no choice
  // and adds no condition.
  bool depts = false;
  if (const auto* d = Member(item, "department"); d && d->if_list() && !d->if_list()->empty()) {
    c.slots[4] = c.open(" where  department IN ( ", " and  department IN ( ") + Joined(*d->if_list()) + " ) ";
    depts = true;
  }
  // This list is a scope, not a choice: leaving out an empty one would widen the answer to all
  // departments, so it is refused. When no departments were chosen, '' joins the list and rows
  // with an empty department match too, as in IN ( 'd1' ,'' ).
  if (const auto* d = Member(item, "andDeptId"); d && d->if_list()) {
    if (d->if_list()->empty()) return errors::Err(errors::New400Response(kCodeTsdbNoScope, kMsgTsdbNoScope));
    c.slots[5] = c.open(" where  department IN ( ", " and department IN ( ") + Joined(*d->if_list()) +
                 (depts ? " ) " : " ,'' ) ");
  }
  // The same rule for ids: a missing list sets no limit, while an empty one is refused instead of
  // being dropped.
  if (const auto* d = Member(item, "andDataId"); d && d->if_list()) {
    if (d->if_list()->empty()) return errors::Err(errors::New400Response(kCodeTsdbNoScope, kMsgTsdbNoScope));
    c.slots[6] = c.open(" where  id IN ( ", " and  id IN ( ") + Joined(*d->if_list()) + " ) ";
  }
  if (const auto* o = Member(item, "order"); o && o->if_string()) {
    // One column, quoted or bare, with an optional direction. "time desc" passes, while "time, id"
    // is refused because of the comma.
    static const std::regex kOrder(R"(^\s*"?[A-Za-z_][A-Za-z0-9_]*"?(\s+(asc|desc|ASC|DESC))?\s*$)");
    if (!std::regex_match(*o->if_string(), kOrder)) return errors::Err(Refused("order", *o->if_string()));
    c.slots[9] = "order by " + *o->if_string();
  }
  if (const auto* l = Member(item, "limit"); l && l->get_number())
    c.slots[10] = errors::Sprintf("limit %.0f", *l->get_number());
  return c;
}

// The texts are joined before the check because one of them may be a mere fragment: "a = 1" and
// "or b = 2" make sense only together. The brackets keep such an "or" from reaching past the
// conditions in front of it.
errors::Result<std::string> Other(const json::Map& item, bool written) {
  auto texts = Texts(Member(item, "otherCondition"));
  if (texts.empty()) return std::string();
  std::string joined;
  for (const auto& t : texts) joined += (joined.empty() ? "" : " ") + t;
  NB_TRY(q::CheckConditionIn(q::Dialect::Cql, "otherCondition", joined));
  return std::string(written ? " and ( " : " where ( ") + joined + " ) ";
}

// Empty slots leave nothing but extra spaces, so the slots can be joined without asking which of
// them are filled.
std::string Statement(const std::array<std::string, 11>& s) {
  std::string out = "select " + s[0] + " from " + s[1];
  for (std::size_t i = 2; i < s.size(); ++i) out += " " + s[i];
  return out + ";";
}

// Length of a time bucket in seconds: time(5m) gives 300. An empty bucket or a unit without a
// fixed length returns 0 with `known` false, which tells the caller to work out no offset.
errors::Result<std::int64_t> BucketSeconds(const std::string& g, bool* known) {
  std::string t = g;
  if (auto p = t.find("time("); p != std::string::npos) t.erase(0, p + 5);
  t = nb::text::Trim(t.substr(0, t.find(')')));
  *known = false;
  if (t.empty()) return 0;
  // "mo" has to be tested before the last letter is taken. Otherwise 1mo would split into the
  // number 1m and the unit o, and the number would fail to parse.
  std::string unit = t.ends_with("mo") ? "mo" : t.substr(t.size() - 1);
  // The number is parsed before the unit is looked up, so a bad number is an error even when the
  // unit is unknown.
  auto n = Atoi(t.substr(0, t.size() - unit.size()));
  if (!n) return errors::Err(errors::Wrap400Err(n.error(), kCodeTsdbBucketNumber));
  static const std::map<std::string, std::int64_t> kLen = {{"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {"w", 604800}};
  auto it = kLen.find(unit);
  if (it == kLen.end()) return 0;
  *known = true;
  return *n * it->second;
}

// The road decides how results are shaped: Plain and Period shape the results of one statement at
// a time, Quarter gathers those of all its statements and shapes them once.
enum class Path { Plain, Period, Quarter };

// One item ready to run. On the quarter road labels[i] belongs to statements[i]; on the other
// roads the labels stay empty.
struct Planned {
  Path path = Path::Plain;
  std::vector<std::string> statements, labels;
  std::string table, idText;
};

}  // namespace

// Works in two passes: the first turns items into `plan`, the second runs the plan in item order.
// `alias` collects the fields of all items during the first pass, so it is complete before any
// result is shaped.
errors::Result<json::Value> TsdbHistory::cassandraFindFilter(const Caller& c, const json::Array& items) {
  const std::string& project = c.ProjectID;
  AliasMap alias;
  std::vector<Planned> plan;
  for (const auto& v : items) {
    const json::Map* itemp = v.if_map();
    if (!itemp) continue;
    // A copy, because "hms" is written back into the item's "startTime" below and the caller's
    // items are const.
    json::Map item = *itemp;
    auto where = Texts(Member(item, "where"));
    auto groups = Texts(Member(item, "group"));
    for (const auto& w : where) NB_TRY(q::CheckConditionIn(q::Dialect::Cql, "where", w));
    for (const auto& g : groups) NB_TRY(q::CheckGroup(g));
    Planned p;
    // A non-null "type" selects the period road. If it is not text, or "startTime" is not a map,
    // the item is skipped and leaves no entry in the answer.
    if (const auto* type = Member(item, "type"); type && !type->is_null()) {
      json::Value* st = nullptr;
      if (auto it = item.find("startTime"); it != item.end() && it->second.is_map_kind()) st = &it->second;
      if (!type->if_string() || !st) continue;
      // Splits at the colons: "30:15" sets minute 30 and second 15, "8:30:15" sets the hour as
      // well, and a single number sets the hour alone. An empty part is not a number and refuses
      // the request.
      if (const auto* hms = st->find("hms"); hms && hms->if_string()) {
        std::vector<std::string> parts{""};
        for (char ch : *hms->if_string()) {
          if (ch == ':') parts.emplace_back();
          else parts.back().push_back(ch);
        }
        std::vector<double> nums;
        for (const auto& part : parts) {
          auto n = Atoi(part);
          NB_TRY(n);
          nums.push_back(static_cast<double>(*n));
        }
        if (nums.size() == 2) {
          (*st)["minute"] = nums[0];
          (*st)["second"] = nums[1];
        } else {
          const char* names[] = {"hour", "minute", "second"};
          for (std::size_t i = 0; i < nums.size() && i < 3; ++i) (*st)[names[i]] = nums[i];
        }
      }
      auto common = CommonOf(item, project);
      NB_TRY(common);
      std::optional<json::Time> lower, upper;
      // Shared by both bounds: ReadBound notes here how a bound was written, and WriteBound later
      // writes the window edges in that form.
      q::BoundForm form;
      // The where texts supply nothing but the two bounds on this road. A ">" marks the lower one,
      // texts with "now" are passed over, and a later bound replaces an earlier one of the same
      // side.
      for (const auto& w : where) {
        if (w.find("now") != std::string::npos) continue;
        std::string b;
        const bool isLower = w.find('>') != std::string::npos;
        if (isLower ? !q::LowerBoundText(w, &b) : !q::UpperBoundText(w, &b)) continue;
        auto t = q::ReadBound(b, &form);
        NB_TRY(t);
        (isLower ? lower : upper) = *t;
      }
      if (!lower || !upper)
        return errors::Err(errors::New400Response(kCodeTsdbWindows, kMsgTsdbWindows, "需要时间的下限和上限"));
      auto windows = q::PeriodWindows(*type->if_string(), *st, *lower, *upper, kTsdbMaxWindows);
      NB_TRY(windows);
      // Passing true is right even when CommonOf wrote no condition, since the window's time
      // condition always comes first.
      auto other = Other(item, true);
      NB_TRY(other);
      p.path = Path::Period;
      for (const auto& win : *windows) {
        // Each window starts from a fresh copy of the shared slots and changes slot 7 alone. The
        // start is included and the end is not, so a row on the edge between two adjoining windows
        // is counted once.
        auto slots = common->slots;
        slots[7] = errors::Sprintf(common->written ? " and time >= '%s' and time < '%s' "
                                                   : " where time >= '%s' and time < '%s' ",
                                   q::WriteBound(win.start, form), q::WriteBound(win.end, form)) +
                   *other;
        p.statements.push_back(Statement(slots));
      }
      formatTagAliasMap(common->fieldTexts, alias, common->table);
      p.table = common->table;
      p.idText = common->idText;
      plan.push_back(std::move(p));
      continue;
    }

    // The first time group that contains a "q" puts the item on the quarter road.
    std::string quarter;
    for (const auto& g : groups)
      if (g.find("time(") != std::string::npos && g.find('q') != std::string::npos && quarter.empty()) quarter = g;
    if (!quarter.empty()) {
      auto common = CommonOf(item, project);
      NB_TRY(common);
      // Splits time(2q) into the number 2 and the unit q. Groups in minutes or seconds do not
      // match and are passed over.
      static const std::regex kBucket(R"(^\s*time\(\s*([^)]*?)(q|w|y|d|h|mo)\s*\)\s*$)");
      std::optional<std::int64_t> count;
      std::optional<json::Time> lower, upper;
      for (const auto& w : where) {
        // The break at the end stops at the first matching group for each where text. The lower
        // bound is read inside this loop, so it needs a matching group; the upper bound below does
        // not.
        for (const auto& g : groups) {
          std::smatch m;
          if (!std::regex_match(g, m, kBucket)) continue;
          auto n = Atoi(m[1].str());
          if (!n) return errors::Err(errors::Errorf("InfluxDB SQL时间分组参数的数字部分不是整数:%+v", n.error().Error()));
          if (m[2] == "q" && !count) count = *n;
          std::string b;
          if (w.find("now") == std::string::npos && w.find('>') != std::string::npos && q::LowerBoundText(w, &b)) {
            // A "Z" in the text means UTC; without it the bound is read in the local zone.
            auto zone = b.find('Z') != std::string::npos ? timex::Zone::UTC() : timex::Zone::Local();
            auto tm = timex::ConvertStringToTime(timex::FormatTimeFormat(b), b, zone);
            if (!tm) return errors::Err(errors::Errorf("UTC时间转time.Time失败:%s", tm.error().Error()));
            lower = *tm;
          }
          break;
        }
        std::string b;
        if (w.find('<') != std::string::npos && q::UpperBoundText(w, &b)) {
          // An upper bound relative to "now" becomes the current time, so a quarter query may run
          // up to the present. A lower bound needs a fixed time.
          if (w.find("now") != std::string::npos) {
            upper = now();
          } else {
            auto zone = b.find('Z') != std::string::npos ? timex::Zone::UTC() : timex::Zone::Local();
            auto tm = timex::ConvertStringToTime(timex::FormatTimeFormat(b), b, zone);
            if (!tm) return errors::Err(errors::Errorf("UTC时间转time.Time失败:%s", tm.error().Error()));
            upper = *tm;
          }
        }
      }
      if (!lower || !upper)
        return errors::Err(errors::New400Response(kCodeTsdbWindows, kMsgTsdbWindows, "需要时间的下限和上限"));
      auto windows = q::CalendarBuckets("q", count.value_or(0), *lower, *upper, kTsdbMaxWindows);
      NB_TRY(windows);
      auto other = Other(item, true);
      NB_TRY(other);
      p.path = Path::Quarter;
      for (const auto& win : *windows) {
        // The label is taken from the window's start at eight hours ahead of UTC:
        // 2023-12-31T16:00:00Z is already January 1 there, so the label is 2024-01 and not
        // 2023-12.
        auto cn = timex::CivilOf(json::Time{win.start.UnixNano(), 8 * 3600});
        p.labels.push_back(errors::Sprintf("%04d-%02d", cn.year, static_cast<std::int64_t>(cn.month)));
        auto slots = common->slots;
        slots[7] = errors::Sprintf(common->written ? " and time >= '%s' and time < '%s' "
                                                   : " where time >= '%s' and time < '%s' ",
                                   q::RFC3339Own(timex::GetUTCTimeNow(win.start)),
                                   q::RFC3339Own(timex::GetUTCTimeNow(win.end))) +
                   *other;
        p.statements.push_back(Statement(slots));
      }
      formatTagAliasMap(common->fieldTexts, alias, common->table);
      p.table = common->table;
      p.idText = common->idText;
      plan.push_back(std::move(p));
      continue;
    }

    // one statement
    auto common = CommonOf(item, project);
    NB_TRY(common);
    std::string cond;
    std::int64_t offset = 0;
    // Each where text goes into the statement as written. The inner loop serves only to find a
    // bucket offset, from a fixed lower bound and a time group of known length; the last one found
    // is used.
    for (const auto& w : where) {
      for (const auto& g : groups) {
        if (!nb::pkg::utils::IsTimeGroup(g)) continue;
        bool known = false;
        auto len = BucketSeconds(g, &known);
        NB_TRY(len);
        if (!known || w.find("now") != std::string::npos) continue;
        std::string b;
        if (w.find('>') != std::string::npos && q::LowerBoundText(w, &b)) {
          auto t = q::ReadBound(b);
          // A bound that cannot be read refuses the request only if it contains a "Z". Otherwise
          // the offset stays as it was and the condition is still sent.
          if (t && *len != 0) offset = nb::pkg::utils::GetInfluxOffset(t->Unix(), *len);
          else if (!t && b.find('Z') != std::string::npos) return errors::Err(t.error());
        }
        break;
      }
      cond += common->open(" where ", " and ") + w;
    }
    auto other = Other(item, common->written);
    NB_TRY(other);
    common->slots[7] = cond + *other;
    std::string groupBy;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      std::string g = groups[i];
      // Takes the closing bracket off, adds the offset and closes again: with an offset of 1800,
      // time(1h) becomes time(1h,1800s). Other groups, and all groups when the offset is 0, stay
      // as written.
      if (offset != 0 && g.find("time(") != std::string::npos) {
        g = nb::text::Trim(g);
        std::erase(g, ')');
        g += "," + std::to_string(offset) + "s)";
      }
      groupBy += (i == 0 ? " group by " : ",") + g;
    }
    common->slots[8] = groupBy;
    p.statements.push_back(Statement(common->slots));
    formatTagAliasMap(common->fieldTexts, alias, common->table);
    p.table = common->table;
    p.idText = common->idText;
    plan.push_back(std::move(p));
  }

  json::Array answer;
  service::tsdb::Call call{.Log = c.Ctx, .Deadline = c.Deadline};
  for (auto& p : plan) {
    std::vector<service::tsdb::QueryResult> all;
    std::vector<std::string> ids, tables;
    for (const auto& s : p.statements) {
      logger::Debugf(p.path == Path::Period ? "sqlString:%s" : "tsdb查询sql: %s", s);
      // The first failing statement ends the whole request, and results gathered so far are not
      // returned.
      auto res = d_.TSDBClient->Query(call, project, s);
      if (!res) return errors::Err(errors::Wrap400Err(res.error(), kCodeTsdbDatabase));
      // The shaper takes ids and tables in parallel with the results, so one of each is added per
      // result, not per statement.
      if (p.path == Path::Quarter) {
        for (auto& r : *res) {
          all.push_back(std::move(r));
          ids.push_back(p.idText);
          tables.push_back(p.table);
        }
        continue;
      }
      // A statement may return several results; they all belong to this item, so its id and table
      // are repeated for each.
      std::vector<std::string> one(res->size(), p.idText), oneT(res->size(), p.table);
      auto shaped = p.path == Path::Plain ? d_.Shape->InfluxResultConvertMap(c, *res, one, oneT, alias)
                                          : d_.Shape->InfluxResultConvertMapMoAndY(c, *res, one, oneT, alias);
      NB_TRY(shaped);
      for (auto& e : *shaped) answer.push_back(std::move(e));
    }
    if (p.path != Path::Quarter) continue;
    auto shaped = d_.Shape->InfluxResultConvertMapMoAndY(c, all, ids, tables, alias);
    NB_TRY(shaped);
    // All quarters of the item share one entry in the answer. With nothing shaped, an empty series
    // list stands in, so the labels still have a map to go to.
    json::Value merged = shaped->empty() ? json::Value(json::Map{{"series", json::Array{}}}) : (*shaped)[0];
    NB_TRY(q::FillLabels(merged, p.labels));
    answer.push_back(std::move(merged));
  }
  return json::Value(json::Map{{"results", std::move(answer)}});
}

}  // namespace nb::internal::app::bll
