/*
 * Turns the items of a history request into steps, each holding the statements to run or an answer
 * that is already there. PlanHistory checks the group and where texts of an item, then sends it
 * down the geographic, period, calendar or plain road. The roads share the same helpers for
 * bounds, windows and extra conditions, and leave to the Dialect what differs between databases,
 * such as the head, time column, tail and statement layout. Whether the text already has its
 * "where" is tracked in Head::written, so conditions must be added in the order they appear. An
 * error in one item ends the whole plan.
 */
#include "internal/app/bll/tsdb/detail/b_tsdb_plan.h"

#include <optional>

#include "errors/format.h"
#include "internal/app/bll/tsdb/detail/b_tsdb_items.h"
#include "pkg/utils/number.h"
#include "pkg/utils/time.h"
#include "service/util/formatx/formatx.h"
#include "service/util/timex/timex.h"
#include "json/text.h"

namespace nb::internal::app::bll::tsdbplan {

namespace q = influxql;
namespace timex = service::util::timex;
using tsdbitem::Member;
using tsdbitem::Texts;

// Gives the joining word and changes state: the first call returns " where ", later ones " and ".
// Call it once per condition, just before appending that condition.
std::string Head::Open() {
  std::string s = written ? " and " : " where ";
  written = true;
  return s;
}

std::vector<std::string> Dialect::Groups(const json::Map& item) const { return Texts(Member(item, "group")); }

Grouping Dialect::PlainGrouping(const std::vector<std::string>& groups, std::int64_t offset) const {
  return {.groupBy = GroupByWithOffset(groups, offset)};
}

// Takes an optional sign and digits only, so "+5" gives 5 while "", "-" and "1.5" are errors. The
// limit of 18 characters keeps the value within 64 bits, so atoll can't overflow.
errors::Result<std::int64_t> WholeNumber(std::string_view s) {
  std::string t(s);
  std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  if (i == t.size() || t.size() > 18 || t.find_first_not_of("0123456789", i) != std::string::npos)
    return errors::Err(errors::Errorf("strconv.Atoi: parsing %q: invalid syntax", t));
  return std::atoll(t.c_str());
}

// Spreads hms over the settings in place. "08:30:00" sets hour 8, minute 30 and second 0, but two
// parts are read as minute and second, so "30:15" sets minute 30 and second 15. A single part is
// the hour. Without a text hms the settings stay as they are.
errors::Result<void> ApplyHms(json::Value& settings) {
  const auto* hms = settings.find("hms");
  if (!hms || !hms->if_string()) return {};
  // Starts with one empty part, so an empty hms reaches WholeNumber as "" and is an error.
  std::vector<std::string> parts{""};
  for (char ch : *hms->if_string()) {
    if (ch == ':') parts.emplace_back();
    else parts.back().push_back(ch);
  }
  std::vector<double> nums;
  for (const auto& part : parts) {
    auto n = WholeNumber(part);
    NB_TRY(n);
    nums.push_back(static_cast<double>(*n));
  }
  if (nums.size() == 2) {
    settings["minute"] = nums[0];
    settings["second"] = nums[1];
    return {};
  }
  const char* names[] = {"hour", "minute", "second"};
  for (std::size_t i = 0; i < nums.size() && i < 3; ++i) settings[names[i]] = nums[i];
  return {};
}

namespace {

// The length in seconds of a bucket time(N unit) that IsTimeGroup accepted;
// nullopt for a unit the rule gives no length.
errors::Result<std::optional<std::int64_t>> BucketLength(const std::string& g, const OffsetRule& rule) {
  // Cuts off the 5 characters of "time(" and the closing bracket: "time(15m)" leaves "15m", which
  // ends up as 15 * 60 = 900 seconds. The arithmetic relies on the caller having passed the text
  // through IsTimeGroup.
  std::string t = g.substr(5, g.size() - 6);  // time( ... )
  // "mo" has to be tested first, or "1mo" would be split into "1m" and "o".
  std::string unit = t.ends_with("mo") ? "mo" : t.substr(t.size() - 1);
  auto n = WholeNumber(t.substr(0, t.size() - unit.size()));
  if (!n) return errors::Err(errors::Wrap400Err(n.error(), kCodeTsdbBucketNumber));
  static const std::map<std::string, std::int64_t, std::less<>> kLen = {
      {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {"w", 604800}};
  auto it = kLen.find(unit);
  // A unit needs both an entry in the table and a place in the dialect's rule; "mo" has no entry,
  // so it gives no length rather than an error.
  if (it == kLen.end() || rule.units.find(unit) == std::string_view::npos) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(*n * it->second);
}

// The form records how the bounds were written, so that the period windows can be written back the
// same way.
struct Bounds {
  std::optional<json::Time> lower, upper;
  q::BoundForm form;
};

errors::Result<void> NeedBoth(const Bounds& b) {
  if (!b.lower || !b.upper)
    return errors::Err(errors::New400Response(kCodeTsdbWindows, kMsgTsdbWindows, "需要时间的下限和上限"));
  return {};
}

// Period bounds: texts with now passed over, the bound form carried from
// bound to bound.
errors::Result<Bounds> PeriodBounds(const std::vector<std::string>& where) {
  Bounds out;
  for (const auto& w : where) {
    if (w.find("now") != std::string::npos) continue;
    std::string b;
    const bool isLower = w.find('>') != std::string::npos;
    // Texts that yield no time bound are passed over. If several give the same side, the last one
    // counts.
    if (isLower ? !q::LowerBoundText(w, &b) : !q::UpperBoundText(w, &b)) continue;
    auto t = q::ReadBound(b, &out.form);
    NB_TRY(t);
    (isLower ? out.lower : out.upper) = *t;
  }
  NB_TRY(NeedBoth(out));
  return out;
}

// Calendar bounds: each read with the layout its own text gives; an upper
// bound with now is the current time.
errors::Result<Bounds> CalendarBounds(const std::vector<std::string>& where, const json::Time& now) {
  Bounds out;
  for (const auto& w : where) {
    const bool hasNow = w.find("now") != std::string::npos;
    std::string b;
    std::optional<json::Time>* into = nullptr;
    if (w.find('>') != std::string::npos) {
      // A lower bound must be a literal time; one with now is skipped, and if no other is found
      // NeedBoth refuses the item.
      if (hasNow || !q::LowerBoundText(w, &b)) continue;
      into = &out.lower;
    } else if (w.find('<') != std::string::npos && q::UpperBoundText(w, &b)) {
      if (hasNow) {
        out.upper = now;
        continue;
      }
      into = &out.upper;
    } else {
      continue;
    }
    // A "Z" in the text means UTC; otherwise the time is read in the server's local zone.
    auto zone = b.find('Z') != std::string::npos ? timex::Zone::UTC() : timex::Zone::Local();
    auto tm = timex::ConvertStringToTime(timex::FormatTimeFormat(b), b, zone);
    if (!tm) return errors::Err(errors::Errorf("UTC时间转time.Time失败:%s", tm.error().Error()));
    *into = *tm;
  }
  NB_TRY(NeedBoth(out));
  return out;
}

// N of the calendar group text that decides the unit.
errors::Result<std::int64_t> CalendarCount(std::string t, const std::string& unit) {
  if (auto p = t.find("time("); p != std::string::npos) t.erase(p, 5);
  std::erase(t, ')');
  std::erase(t, ' ');
  // With unit "mo", "time(3mo)" has become "3mo" and leaves "3". The min keeps the length from
  // wrapping below zero when the text is shorter than the unit.
  auto n = WholeNumber(t.substr(0, t.size() - std::min(unit.size(), t.size())));
  if (!n) return errors::Err(errors::Errorf("InfluxDB SQL时间分组参数的数字部分不是整数:%+v", n.error().Error()));
  return *n;
}

// The window is half-open: a row exactly on the border of two adjoining windows belongs to the
// later one and isn't counted twice.
std::string WindowCondition(const Dialect& d, bool written, const std::string& start, const std::string& end) {
  const std::string col = d.TimeColumn();
  return (written ? " and " : " where ") + col + " >= '" + start + "' and " + col + " < '" + end + "' ";
}

// What the answer of a step needs from its head.
void Keep(Step& s, const Head& h) {
  s.table = h.table;
  s.idText = h.idText;
  s.fieldTexts = h.fieldTexts;
}

struct Item {
  json::Map item;
  std::vector<std::string> where, groups;
};

// Builds one statement per window, with statements and windows in the same order. The settings
// refer into the item itself, so ApplyHms must run first for PeriodWindows to see the hour, minute
// and second.
errors::Result<Step> PeriodStep(const Dialect& d, Item& it, json::Value& settings, const std::string& type) {
  NB_TRY(ApplyHms(settings));
  auto head = d.HeadOf(it.item, Path::Period);
  NB_TRY(head);
  auto bounds = PeriodBounds(it.where);
  NB_TRY(bounds);
  auto windows = q::PeriodWindows(type, settings, *bounds->lower, *bounds->upper, kTsdbMaxWindows);
  NB_TRY(windows);
  // Passed as already written, because the window condition placed before it always opens or
  // continues the where clause.
  auto other = OtherCondition(it.item, true, d.Grammar());
  NB_TRY(other);
  auto tail = d.TailOf(it.item);
  NB_TRY(tail);
  Step s{.path = Path::Period};
  for (const auto& win : *windows) {
    std::string cond = WindowCondition(d, head->written, q::WriteBound(win.start, bounds->form),
                                       q::WriteBound(win.end, bounds->form));
    s.statements.push_back(d.Statement(*head, cond + *other, {}, *tail));
  }
  Keep(s, *head);
  s.windows = std::move(*windows);
  return s;
}

errors::Result<Step> CalendarStep(const Dialect& d, const Item& it, const std::string& unit,
                                  const std::string& decides, const json::Time& now) {
  auto head = d.HeadOf(it.item, Path::Calendar);
  NB_TRY(head);
  auto n = CalendarCount(decides, unit);
  NB_TRY(n);
  auto bounds = CalendarBounds(it.where, now);
  NB_TRY(bounds);
  auto windows = q::CalendarBuckets(unit, *n, *bounds->lower, *bounds->upper, kTsdbMaxWindows);
  NB_TRY(windows);
  auto other = OtherCondition(it.item, true, d.Grammar());
  NB_TRY(other);
  auto tail = d.TailOf(it.item);
  NB_TRY(tail);
  const Grouping grouping = d.CalendarGrouping(it.groups);
  Step s{.path = Path::Calendar};
  for (const auto& win : *windows) {
    // Labels use the civil date at UTC+8: a window starting at 2023-12-31T16:00:00Z is labelled
    // "2024-01".
    auto cn = timex::CivilOf(json::Time{win.start.UnixNano(), 8 * 3600});
    s.labels.push_back(errors::Sprintf("%04d-%02d", cn.year, static_cast<std::int64_t>(cn.month)));
    std::string cond = WindowCondition(d, head->written, d.CalendarBound(win.start), d.CalendarBound(win.end));
    s.statements.push_back(d.Statement(*head, cond + *other, grouping, *tail));
  }
  Keep(s, *head);
  s.windows = std::move(*windows);
  return s;
}

errors::Result<Step> PlainStep(const Dialect& d, const Item& it) {
  auto head = d.HeadOf(it.item, Path::Plain);
  NB_TRY(head);
  std::string cond;
  for (const auto& w : it.where) {
    bool topOr = false;
    // PlanHistory has already checked this text; the check is repeated here to learn whether it
    // has an "or" at its top level.
    NB_TRY(q::CheckConditionIn(d.Grammar(), "where", w, &topOr));
    const std::string t = d.RewriteWhere(w);
    // The brackets keep such an "or" together, since "and" binds tighter: without them "a or b"
    // joined to "c" would read as a or (b and c).
    cond += head->Open() + (topOr ? "( " + t + " )" : t);
  }
  auto other = OtherCondition(it.item, head->written, d.Grammar());
  NB_TRY(other);
  // OtherCondition gets only a copy of the flag, so it is updated by hand before PlainExtra adds
  // its own conditions.
  if (!other->empty()) head->written = true;
  cond += *other;
  cond += d.PlainExtra(it.item, *head);
  auto offset = BucketOffset(it.where, it.groups, d.Offset());
  NB_TRY(offset);
  auto tail = d.TailOf(it.item);
  NB_TRY(tail);
  Step s{.path = Path::Plain};
  s.statements.push_back(d.Statement(*head, cond, d.PlainGrouping(it.groups, *offset), *tail));
  Keep(s, *head);
  return s;
}

}  // namespace

// Finds the shift that GROUP BY time() needs for buckets to follow the lower time bound. For each
// where text, the first group that isn't passed over decides; a later lower bound replaces the
// result of an earlier one. 0 means no shift.
errors::Result<std::int64_t> BucketOffset(const std::vector<std::string>& where,
                                          const std::vector<std::string>& groups, const OffsetRule& rule) {
  std::int64_t offset = 0;
  for (const auto& w : where) {
    for (const auto& g : groups) {
      if (!nb::pkg::utils::IsTimeGroup(g)) continue;
      auto len = BucketLength(g, rule);
      NB_TRY(len);
      // Groups without a known length are passed over. A zero length is too if the rule says so;
      // otherwise it goes on, and the test further down keeps it out of GetInfluxOffset.
      if (!*len || (**len == 0 && rule.zeroMovesOn)) continue;
      if (w.find("now") != std::string::npos) {
        // A bound relative to now gives no fixed start; the rule decides whether the next group is
        // tried or this where text is finished.
        if (rule.nowMovesOn) continue;
        break;
      }
      std::string b;
      if (q::LowerBoundText(w, &b)) {
        auto t = q::ReadBound(b);
        if (t && **len != 0) offset = nb::pkg::utils::GetInfluxOffset(t->Unix(), **len);
        else if (!t && b.find('Z') != std::string::npos) return errors::Err(t.error());
      }
      break;
    }
  }
  return offset;
}

// Adds the offset as a second argument of time(): with 300, "time(15m)" and "site" become " group
// by time(15m,300s),site". No groups give an empty text.
std::string GroupByWithOffset(const std::vector<std::string>& groups, std::int64_t offset) {
  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::string g = groups[i];
    if (offset != 0 && g.find("time(") != std::string::npos) {
      g = nb::text::Trim(g);
      std::erase(g, ')');
      g += "," + std::to_string(offset) + "s)";
    }
    out += (i == 0 ? " group by " : ",") + g;
  }
  return out;
}

// Adapts an InfluxQL select text to a dialect that says avg and quotes names with q. With a
// backtick, MEAN(temp) becomes avg(`temp`).
std::string QuotedSelect(std::string e, char q) {
  for (const char* m : {"MEAN(", "mean("})
    for (auto p = e.find(m); p != std::string::npos; p = e.find(m, p)) e.replace(p, 5, "avg(");
  // A text that already has double quotes only gets them exchanged; adding more would quote the
  // names twice.
  if (e.find('"') != std::string::npos) {
    for (auto& ch : e)
      if (ch == '"') ch = q;
    return e;
  }
  // Without a bracket the whole text is one name. Otherwise the quotes go just inside the
  // brackets, leaving the function name bare.
  if (e.find('(') == std::string::npos) return q + e + q;
  std::string out;
  for (char ch : e) {
    if (ch == ')') out.push_back(q);
    out.push_back(ch);
    if (ch == '(') out.push_back(q);
  }
  return out;
}

errors::ResponseError Refused(std::string_view key, std::string_view why) {
  return errors::New400Response(kCodeTsdbClientText, kMsgTsdbClientText, std::string(key), std::string(why));
}

// Has three outcomes: a null list with "*" selected when fields is absent, an error when it isn't
// a list, else a pointer borrowed from the item, which must outlive it. Callers have to test for
// null even on success.
errors::Result<const json::Array*> FieldList(const json::Map& item, Head& h) {
  const json::Value* fields = Member(item, "fields");
  if (!fields) {
    h.select = "*";
    return static_cast<const json::Array*>(nullptr);
  }
  if (!fields->if_list()) return errors::Err(q::FieldNotText(0));
  return fields->if_list();
}

// Empty texts are removed, so positions in the result may not match those in fields.
std::vector<std::string> FieldTexts(const json::Array& fields) {
  auto out = service::util::formatx::InterfaceListToStringList(fields);
  std::erase(out, std::string());
  return out;
}

// Only a real number counts, so 10 gives "limit 10" while the text "10" gives nothing. A fraction
// is rounded by the format.
std::string LimitOf(const json::Map& item) {
  const auto* l = Member(item, "limit");
  return l && l->get_number() ? errors::Sprintf("limit %.0f", *l->get_number()) : std::string();
}

std::string OffsetOf(const json::Map& item) {
  const auto* o = Member(item, "offset");
  return o && o->get_number() ? errors::Sprintf("offset %.0f", *o->get_number()) : std::string();
}

// The pieces are joined before the check, as one alone may not be a condition: "a > 1", "or", "b <
// 2" become " and ( a > 1 or b < 2 ) ". The brackets stop an inner "or" from loosening the
// conditions before it.
errors::Result<std::string> OtherCondition(const json::Map& item, bool written, influxql::Dialect grammar) {
  auto texts = Texts(Member(item, "otherCondition"));
  if (texts.empty()) return std::string();
  std::string joined;
  for (const auto& t : texts) joined += (joined.empty() ? "" : " ") + t;
  NB_TRY(q::CheckConditionIn(grammar, "otherCondition", joined));
  return std::string(written ? " and ( " : " where ( ") + joined + " ) ";
}

// A missing key gives null, but an empty list is refused, so that it can't be taken for no
// restriction.
errors::Result<const json::Array*> ScopeList(const json::Map& item, std::string_view key) {
  const auto* v = Member(item, key);
  if (!v || !v->if_list()) return static_cast<const json::Array*>(nullptr);
  if (v->if_list()->empty()) return errors::Err(errors::New400Response(kCodeTsdbNoScope, kMsgTsdbNoScope));
  return v->if_list();
}

// Steps come out in item order, and items that are skipped have none. The alias map is filled
// along the way.
errors::Result<std::vector<Step>> PlanHistory(const Dialect& d, const json::Array& items, const json::Time& now,
                                              AliasMap& alias, const GeoAnswer& geo) {
  std::vector<Step> plan;
  for (const auto& v : items) {
    const json::Map* itemp = v.if_map();
    if (!itemp) continue;
    Item it{.item = *itemp, .where = Texts(Member(*itemp, "where")), .groups = d.Groups(*itemp)};
    for (const auto& g : it.groups) NB_TRY(q::CheckGroup(g));
    // Done before a road is chosen, so all of them, the geographic one included, get checked
    // texts.
    for (const auto& w : it.where) NB_TRY(q::CheckConditionIn(d.Grammar(), "where", w));

    if (d.HasGeo() && it.item.contains("geo")) {
      // answered by the geographic road, in its place among the answers
      if (!geo) return errors::Err(errors::New400Response(kCodeTsdbQuery, kMsgTsdbNoGeo));
      auto r = geo(it.item, alias);
      NB_TRY(r);
      // This step carries its finished answer and has no statements to run.
      plan.push_back(Step{.path = Path::Geo, .ready = std::move(*r)});
      continue;
    }
    errors::Result<Step> step = Step{};
    std::string decides;
    if (d.IsPeriod(it.item)) {
      const auto* type = Member(it.item, "type")->if_string();
      auto st = it.item.find("startTime");
      // A period item without a text type or a startTime object is skipped, not refused.
      if (!type || st == it.item.end() || !st->second.is_map_kind()) continue;
      const std::string typeText = *type;
      step = PeriodStep(d, it, st->second, typeText);
    } else if (const std::string unit = d.CalendarUnit(it.groups, &decides); !unit.empty()) {
      step = CalendarStep(d, it, unit, decides, now);
    } else {
      step = PlainStep(d, it);
    }
    NB_TRY(step);
    // Needs the table and field texts that Keep put into the step.
    formatTagAliasMap(step->fieldTexts, alias, step->table);
    // Moved only now, because the step functions above still read them from the item.
    step->where = std::move(it.where);
    step->groups = std::move(it.groups);
    plan.push_back(std::move(*step));
  }
  return plan;
}

}  // namespace nb::internal::app::bll::tsdbplan
