/*
 * Replaces time phrases inside a filter, in place, with a map of "$gte" and "$lt" bounds or with a
 * single time. RewriteTimeRanges finds the time fields at the top, in the maps of a "$or" list and
 * in "$and" lists within those; Field then passes each text to Engine::Phrase, and Apply stores
 * the outcome. The RangeWalk carries the field chooser, the profile and one clock reading, so
 * bounds computed in one walk agree with each other. The profile decides which phrases are known
 * and whether bounds are written as times or texts. A phrase that can't be read is left as it
 * stands.
 */
#include "service/util/formatx/time_range.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "logger/logger.h"
#include "service/util/numberx/numberx.h"
#include "service/util/timex/timex.h"

namespace nb::service::util::formatx {

namespace tx = service::util::timex;

namespace {

// Each of these characters takes three bytes in UTF-8, so kCurrent is six bytes long; the size
// checks further down count bytes, not characters.
constexpr std::string_view kBefore = "前";
constexpr std::string_view kAfter = "后";
constexpr std::string_view kCurrent = "当前";

// Amounts beyond this many units put every bound outside the years 1-9999,
// whatever the unit (it is the number of seconds in 10000 years); refusing
// them first keeps every later product and sum inside 64 bits.
constexpr std::int64_t kMaxAmount = std::int64_t{10000} * 366 * 86400;

// Unknown is not an error: it leads to a window with both bounds unset.
enum class Unit { Second, Minute, Hour, Day, Week, Month, Quarter, Year, Unknown };

// The whole text must match, so "天" is a day but "3天" is not; callers strip the amount and prefix
// first.
Unit UnitWord(std::string_view s) {
  if (s == "秒") return Unit::Second;
  if (s == "分") return Unit::Minute;
  if (s == "时") return Unit::Hour;
  if (s == "天") return Unit::Day;
  if (s == "周") return Unit::Week;
  if (s == "月") return Unit::Month;
  if (s == "季度") return Unit::Quarter;
  if (s == "年") return Unit::Year;
  return Unit::Unknown;
}

// Case matters: "m" is a minute and "M" a month. Anything longer than one byte is unknown, so a
// leftover character beside the letter makes the unit unknown.
Unit UnitLetter(std::string_view s) {
  if (s.size() != 1) return Unit::Unknown;
  switch (s[0]) {
    case 's': return Unit::Second;
    case 'm': return Unit::Minute;
    case 'h': return Unit::Hour;
    case 'd': return Unit::Day;
    case 'w': return Unit::Week;
    case 'M': return Unit::Month;
    case 'Q': return Unit::Quarter;
    case 'Y': return Unit::Year;
    default: return Unit::Unknown;
  }
}

std::string RemoveAll(std::string_view s, std::string_view what) {
  // An empty pattern would be found at every position without moving pos forward, and the loop
  // below would never end.
  if (what.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t at = s.find(what, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    pos = at + what.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Each blank splits, so two in a row give an empty part and an empty text gives one empty part.
// The parts are views into the caller's text, which must outlive them.
std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = s.find(' ', pos);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(pos));
      return parts;
    }
    parts.push_back(s.substr(pos, at - pos));
    pos = at + 1;
  }
}

// A window's two bounds; an unset bound is a unit the phrase did not name.
struct Window {
  std::optional<json::Time> start, end;
  bool named = false;  // a named period (the store writes its bounds as time values)
};

// Skip leaves the field untouched, while Single overwrites it even when its value is null. Skip is
// the default in Outcome, so returning an empty one means no change.
enum class Act { Range, Single, Skip };
struct Outcome {
  Act act = Act::Skip;
  json::Value value;
};

// A helper that met a field beyond what a time value holds gives the nearest
// time it can hold, far outside these years: such a bound is no bound.
bool InYears(const json::Time& t) {
  // The year is read in the local zone, as TimeText writes it, so a time near new year is judged
  // by the year that would be printed.
  const std::int64_t y = tx::CivilOf(tx::Zone::Local().View(t)).year;
  return y >= 1 && y <= 9999;
}

// Counts the months since the quarter began: month 8 gives 7, 4, 1 and -2, so the result is 1;
// months 1, 4, 7 and 10 give 0.
int QuarterOffset(int month) {
  // The smallest of month-1, month-4, month-7, month-10 that is not negative.
  int min = month - 1;
  for (int v : {month - 1, month - 4, month - 7, month - 10})
    if (v >= 0 && v < min) min = v;
  return min;
}

// The window of the current unit that holds `now`.
Window CurrentUnit(Unit u, const json::Time& now) {
  const tx::Civil c = tx::CivilOf(now);
  const int w = c.weekday;
  const int q = QuarterOffset(c.month);
  Window win;
  switch (u) {
    // The current second is not aligned: it starts at `now` itself and ends one second later.
    case Unit::Second:
      win.start = now;
      win.end = tx::AddSeconds(now, 1);
      break;
    case Unit::Minute: win.start = tx::GetFutureMinuteTime(now, 0), win.end = tx::GetFutureMinuteTime(now, 1); break;
    case Unit::Hour: win.start = tx::GetFutureHourTime(now, 0), win.end = tx::GetFutureHourTime(now, 1); break;
    case Unit::Day: win.start = tx::GetFutureDayTime(now, 0), win.end = tx::GetFutureDayTime(now, 1); break;
    // Moves back to day 1 of the week and ends seven days later: with w = 3 the offsets are -2 and
    // 5.
    case Unit::Week:
      win.start = tx::GetFutureDayTime(now, 1 - w);
      win.end = tx::GetFutureDayTime(now, 8 - w);
      break;
    case Unit::Month: win.start = tx::GetFutureMonthTime(now, 0), win.end = tx::GetFutureMonthTime(now, 1); break;
    // With q = 1, as in August, the offsets are -1 and 2 months, which gives July up to the start
    // of October.
    case Unit::Quarter:
      win.start = tx::GetFutureMonthTime(now, -q);
      win.end = tx::GetFutureMonthTime(now, 3 - q);
      break;
    case Unit::Year: win.start = tx::GetFutureYearTime(now, 0), win.end = tx::GetFutureYearTime(now, 1); break;
    case Unit::Unknown: break;
  }
  return win;
}

// N units back (last) or ahead, aligned to unit starts or anchored at `now`.
// nullopt when a bound falls outside the years a bound may name.
std::optional<Window> Span(Unit u, bool last, bool anchored, std::int64_t n, const json::Time& now) {
  Window win;
  // Comes before the amount check, so an unknown unit gives an open window whatever the amount is.
  if (u == Unit::Unknown) return win;
  // Must precede the negation below, because the smallest 64-bit integer has no positive
  // counterpart.
  if (n > kMaxAmount || n < -kMaxAmount) return std::nullopt;
  const tx::Civil c = tx::CivilOf(now);
  const std::int64_t w = c.weekday, m = c.month, q = QuarterOffset(c.month);
  const std::int64_t k = last ? -n : n;
  json::Time from = now, to = now;
  if (u == Unit::Second) {
    // Seconds have no aligned form: whole seconds counted from `now`.
    auto moved = tx::AddSeconds(now, k);
    if (!moved) return std::nullopt;
    (last ? from : to) = *moved;
  } else if (anchored) {
    // The present clock fields are handed to the helpers so that the moved bound keeps the time of
    // day instead of falling on a unit start. The other bound stays at `now`.
    json::Time moved;
    switch (u) {
      case Unit::Minute: moved = tx::GetFutureMinuteTimeSpecific(now, k, c.second); break;
      case Unit::Hour: moved = tx::GetFutureHourTimeSpecific(now, k, c.minute, c.second); break;
      case Unit::Day: moved = tx::GetFutureDayTimeSpecific(now, k, c.hour, c.minute, c.second); break;
      case Unit::Week: moved = tx::GetFutureDayTimeSpecific(now, 7 * k, c.hour, c.minute, c.second); break;
      case Unit::Month: moved = tx::GetFutureMonthTimeSpecific(now, k, c.day, c.hour, c.minute, c.second); break;
      case Unit::Quarter:
        moved = tx::GetFutureMonthTimeSpecific(now, 3 * k, c.day, c.hour, c.minute, c.second);
        break;
      case Unit::Year:
        moved = tx::GetFutureYearTimeSpecific(now, k, c.month, c.day, c.hour, c.minute, c.second);
        break;
      default: break;
    }
    (last ? from : to) = moved;
  } else {
    // The current unit's start and the start n units away; the helpers get
    // `now` so that both bounds come from the call's one clock reading.
    auto at = [&](std::int64_t units) -> json::Time {
      // The helpers count in opposite directions: GetUnixToNewTimeDay takes days ahead, while the
      // others take units back, hence the changed signs. For a week with w = 3 and units = -2 the
      // offset is 1 - 3 - 14 = -16 days. For a quarter in August, q = 1 and units = -2 give 1 + 6
      // = 7 months back, the start of January.
      switch (u) {
        case Unit::Minute: return tx::GetLastServeralMinuteFromZero(-units, now);
        case Unit::Hour: return tx::GetLastServeralHoursFromZero(-units, now);
        case Unit::Day: return tx::GetUnixToNewTimeDay(units, now);
        case Unit::Week: return tx::GetUnixToNewTimeDay(1 - w + 7 * units, now);
        case Unit::Month: return tx::GetUnixToOldYearTime(0, -units, now);
        case Unit::Quarter: return tx::GetUnixToOldYearTime(0, q - 3 * units, now);
        case Unit::Year: return tx::GetUnixToOldYearTime(-units, m - 1, now);
        default: return now;
      }
    };
    // Looking back ends where the current unit starts, and looking ahead begins there. On the
    // 10th, "前3天" covers the 7th to the 9th, whereas "后3天" covers the 10th to the 12th and so
    // includes today.
    from = last ? at(k) : at(0);
    to = last ? at(0) : at(k);
  }
  // Checked on the finished bounds, since an amount within kMaxAmount can still leave the year
  // range when the unit is large.
  if (!InYears(from) || !InYears(to)) return std::nullopt;
  win.start = from;
  win.end = to;
  return win;
}

std::optional<Window> NamedPeriod(std::string_view p, const json::Time& now) {
  // The names below are two characters of three bytes each, so any other length can be turned away
  // at once.
  if (p.size() != 6) return std::nullopt;
  const std::int64_t w = tx::CivilOf(now).weekday;
  auto days = [&](std::int64_t a, std::int64_t b) {
    return Window{tx::GetUnixToNewTimeDay(a, now), tx::GetUnixToNewTimeDay(b, now), true};
  };
  // The year periods are twelve months from day 1 of the current month.
  auto years = [&](std::int64_t a, std::int64_t b) {
    // The arguments count years back, so negative ones lie ahead: in May, "去年" runs from 1 May of
    // last year to 1 May of this year.
    return Window{tx::GetUnixToOldYearTime(a, 0, now), tx::GetUnixToOldYearTime(b, 0, now), true};
  };
  if (p == "今天") return days(0, 1);
  if (p == "昨天") return days(-1, 0);
  if (p == "明天") return days(1, 2);
  if (p == "本周") return days(1 - w, 8 - w);
  // With w = 3 this is -9 to -2, the seven days that end where the current week starts.
  if (p == "上周") return days(-(w + 6), 1 - w);
  if (p == "今年") return years(0, -1);
  if (p == "去年") return years(1, 0);
  if (p == "明年") return years(-1, -2);
  return std::nullopt;
}

// Turns one phrase into an Outcome under the settings of one walk. It keeps a reference to the
// walk, not a copy, so the walk must outlive it.
class Engine {
 public:
  explicit Engine(const RangeWalk& w) : w_(w) {}

  // The order of the tests matters. Named periods go first and work in every profile. The empty
  // text is settled before the prefix tests, and whatever matches no form is tried as a date last.
  Outcome Phrase(const std::string& p, bool debug_line) const {
    if (auto win = NamedPeriod(p, w_.now)) return Range(*win);
    if (debug_line) std::fputs(("originTime: " + p + "\n").c_str(), stdout);
    if (p.empty()) return Single(w_.profile == RangeProfile::Flow ? json::Value("") : json::Value());
    // In the LoopMap profile a "now" phrase is not recognised and falls through to the tests
    // below.
    if (w_.profile != RangeProfile::LoopMap && NowGate(p)) return NowPhrase(p);
    if (p.starts_with(kBefore)) return Count(p, true);
    if (p.starts_with(kAfter)) return Count(p, false);
    // "当前月" leaves "月" and gives the current month; "当前" alone leaves an empty unit and so an open
    // window.
    if (p.size() >= 6 && p.starts_with(kCurrent)) return Range(CurrentUnit(UnitWord(RemoveAll(p, kCurrent)), w_.now));
    return DateText(p);
  }

  const RangeWalk& walk() const { return w_; }

 private:
  // A bare "now" has no blank and does not pass, so it ends up being read as a date.
  static bool NowGate(std::string_view p) {
    return p.find(' ') != std::string_view::npos && p.find("now") != std::string_view::npos &&
           p.find('(') == std::string_view::npos;
  }

  Outcome NowPhrase(std::string_view p) const {
    auto parts = SplitBlanks(p);
    // "now d" gives the window of the current day, from its start to the start of the next.
    if (parts.size() == 2) return Range(CurrentUnit(UnitLetter(parts[1]), w_.now));
    // Any other shape overwrites the field with the profile's empty value, unlike an unreadable
    // amount, which leaves the phrase in place.
    if (parts.size() != 3 || (parts[1] != "-" && parts[1] != "+"))
      return Single(w_.profile == RangeProfile::Flow ? json::Value("") : json::Value());
    // Only a first part that is exactly "now" keeps the time of day; any other text there aligns
    // the window to unit starts.
    const bool anchored = parts[0] == "now";
    const std::string amount = numberx::GetNumberExp(parts[2]);
    auto n = numberx::ParseInt(amount);
    if (!n) return BadAmount(n.error().Error(), false);
    // Taking the amount out of "3d" leaves "d" as the unit letter.
    auto win = Span(UnitLetter(RemoveAll(parts[2], amount)), parts[1] == "-", anchored, *n, w_.now);
    if (!win) return BadAmount(OutOfRange(amount), false);
    return Range(*win);
  }

  Outcome Count(std::string_view p, bool last) const {
    bool anchored = false;
    std::string s(p);
    // A trailing "当前" asks for a window anchored at `now`: "前3天当前" starts three days ago at this
    // time of day, while "前3天" starts at a day boundary.
    if (s.size() >= 6 && s.ends_with(kCurrent)) {
      anchored = true;
      s = RemoveAll(s, kCurrent);
    }
    const std::string amount = numberx::GetNumberExp(s);
    auto n = numberx::ParseInt(amount);
    if (!n) return BadAmount(n.error().Error(), true);
    // Prefix and amount are removed as one run, so "前3天" leaves "天". If something stands between
    // them the run is not found, the unit stays unknown and both bounds are open.
    const std::string unit = RemoveAll(s, std::string(last ? kBefore : kAfter) + amount);
    auto win = Span(UnitWord(unit), last, anchored, *n, w_.now);
    if (!win) return BadAmount(OutOfRange(amount), true);
    return Range(*win);
  }

  Outcome DateText(const std::string& p) const {
    auto t = tx::ReadTimeText(p, tx::Zone::Local());
    // Text that is neither a phrase nor a date is left in the filter unchanged.
    if (!t) return {};
    if (w_.profile == RangeProfile::LoopMap) return Single(json::Value(*t));
    return Single(json::Value(TimeText(*t)));
  }

  static std::string OutOfRange(const std::string& amount) {
    return fmt::format("{} 超出可表示的时间范围", amount);
  }

  // Flows name themselves only in the log of the "前" and "后" phrases.
  Outcome BadAmount(const std::string& why, bool count_phrase) const {
    if (count_phrase && w_.profile == RangeProfile::Flow) logger::Errorf(kLogFlowBadAmount, w_.flow_id, why);
    else logger::Errorf(kLogBadAmount, why);
    // After logging, the phrase stays in the filter as text.
    return {};
  }

  // An unset bound is still written, as the empty text for flows and as null otherwise, so a range
  // map has both keys in every case.
  json::Value Bound(const std::optional<json::Time>& b, bool as_value) const {
    if (!b) return w_.profile == RangeProfile::Flow ? json::Value("") : json::Value();
    if (as_value) return json::Value(*b);
    return json::Value(TimeText(*b));
  }

  Outcome Range(const Window& win) const {
    const bool as_value =
        w_.profile == RangeProfile::LoopMap || (w_.profile == RangeProfile::Store && win.named);
    json::Map m;
    m.emplace("$gte", Bound(win.start, as_value));
    m.emplace("$lt", Bound(win.end, as_value));
    return {Act::Range, json::Value(std::move(m))};
  }

  static Outcome Single(json::Value v) { return {Act::Single, std::move(v)}; }

  const RangeWalk& w_;
};

// The outcome is complete before v is overwritten, which matters because the phrase text it was
// read from lives inside v.
void Apply(const Outcome& o, json::Value& v) {
  if (o.act != Act::Skip) v = o.value;
}

// Goes one level deep and ignores the operator keys; values that are not texts stay as they are.
void PhraseEach(const Engine& e, json::Map& m) {
  for (auto& [k, v] : m)
    if (const std::string* t = v.if_string()) Apply(e.Phrase(*t, false), v);
}

enum class Place { Top, Or, And };

// A text is replaced as a whole, a map has its texts replaced one by one, and any other kind is
// ignored.
void Field(const Engine& e, Place place, TimeFieldKind kind, json::Value& v) {
  const RangeWalk& w = e.walk();
  if (const std::string* t = v.if_string()) {
    const bool debug = w.profile == RangeProfile::Store && place == Place::Top && kind == TimeFieldKind::Fixed;
    Apply(e.Phrase(*t, debug), v);
    return;
  }
  json::Map* m = v.if_map();
  if (!m) return;
  if (w.profile == RangeProfile::Store) {
    // The store hands some operator maps to the smaller grammar of one
    // field's map: fixed names outside "$and" lists, columns inside them.
    const bool loop = (place == Place::And) == (kind == TimeFieldKind::Column);
    // True for a fixed name at the top or in "$or", and for a column in "$and". The remaining
    // pairs go on to PhraseEach under the store's own rules.
    if (loop) {
      // Passes on the walk's clock reading, so these bounds agree with the rest of the filter.
      FormatDynamicTimeLoopMap(*m, w.now);
      return;
    }
  }
  PhraseEach(e, *m);
}

void Entries(const Engine& e, Place place, json::Map& m) {
  for (auto& [k, v] : m) {
    TimeFieldKind kind = e.walk().field_kind(k);
    if (kind != TimeFieldKind::None) Field(e, place, kind, v);
  }
}

}  // namespace

// The reading is viewed in the local zone because weekday, hour and month are later taken straight
// from it.
json::Time LocalNow(const clock::Clock& clk) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clk.Now().time_since_epoch()).count();
  return tx::Zone::Local().View(ns);
}

// Converts to the local zone whatever zone t carries, and drops fractions of a second.
std::string TimeText(const json::Time& t) {
  const tx::Civil c = tx::CivilOf(tx::Zone::Local().View(t));
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

void RewriteTimeRanges(json::Map& filter, const RangeWalk& walk) {
  // Without a field chooser nothing can be selected, so the filter stays as it is.
  if (filter.empty() || !walk.field_kind) return;
  Engine e(walk);
  // Only values are assigned during the walk; no key is added to or removed from the map being
  // iterated, so the loop stays valid.
  for (auto& [key, val] : filter) {
    TimeFieldKind kind = walk.field_kind(key);
    if (kind != TimeFieldKind::None) Field(e, Place::Top, kind, val);
    if (key != "$or") continue;
    json::Array* items = val.if_list();
    if (!items) continue;
    for (auto& item : *items) {
      json::Map* im = item.if_map();
      if (!im) continue;
      for (auto& [ok, ov] : *im) {
        // Inside a "$or" item, "$and" is treated purely as a list to descend into and is not
        // offered to the field chooser.
        if (ok != "$and") {
          TimeFieldKind k = walk.field_kind(ok);
          if (k != TimeFieldKind::None) Field(e, Place::Or, k, ov);
          continue;
        }
        json::Array* ands = ov.if_list();
        if (!ands) continue;
        for (auto& a : *ands)
          if (json::Map* am = a.if_map()) Entries(e, Place::And, *am);
      }
    }
  }
}

bool IsStoreFixedTimeName(std::string_view key) {
  // The size must equal the number of names: a spare slot would hold an empty name and match an
  // empty key.
  static constexpr std::array<std::string_view, 14> kNames = {
      "time",        "startTime",   "endTime",     "printTime",   "createTime",  "exportTime",  "handleTime",
      "modifyTime",  "updateTime",  "confirmTime", "connectTime", "processTime", "timeoutTime", "createTime_default"};
  for (auto n : kNames)
    if (n == key) return true;
  return false;
}

void FormatDynamicTimeRangeMap(json::Map& filter, const json::Map* columns, const clock::Clock& clk) {
  // The clock is not read for an empty filter; otherwise one reading serves the whole call.
  if (!filter.empty()) FormatDynamicTimeRangeMap(filter, columns, LocalNow(clk));
}

void FormatDynamicTimeRangeMap(json::Map& filter, const json::Map* columns, const json::Time& now) {
  if (filter.empty()) return;
  RangeWalk w;
  w.profile = RangeProfile::Store;
  w.now = now;
  w.field_kind = [columns](const std::string& key) {
    if (columns) {
      // A described column overrides the fixed names: if "createTime" is listed without a
      // non-empty "format" text, it is not treated as a time field. The fixed names count only for
      // keys absent from columns.
      if (auto it = columns->find(key); it != columns->end()) {
        const json::Map* desc = it->second.if_map();
        if (!desc) return TimeFieldKind::None;
        auto f = desc->find("format");
        const std::string* fmt = f == desc->end() ? nullptr : f->second.if_string();
        return fmt && !fmt->empty() ? TimeFieldKind::Column : TimeFieldKind::None;
      }
    }
    return IsStoreFixedTimeName(key) ? TimeFieldKind::Fixed : TimeFieldKind::None;
  };
  RewriteTimeRanges(filter, w);
}

void FormatDynamicTimeLoopMap(json::Map& inner, const clock::Clock& clk) { FormatDynamicTimeLoopMap(inner, LocalNow(clk)); }

void FormatDynamicTimeLoopMap(json::Map& inner, const json::Time& now) {
  // No field chooser is set because PhraseEach never asks for one: each text in the map is tried
  // as a phrase, and bounds come out as time values.
  RangeWalk w;
  w.profile = RangeProfile::LoopMap;
  w.now = now;
  Engine e(w);
  PhraseEach(e, inner);
}

}  // namespace nb::service::util::formatx
