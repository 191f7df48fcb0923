// The InfluxQL builder: every item becomes its statements first (so that a
// refused item sends nothing), then the batches run in the order of the
// answer: plain items together at the end or before a calendar item,
// period and calendar items each as a batch of their own.

#include <cmath>

#include "errors/format.h"
#include "internal/app/bll/b_tsdb.h"
#include "internal/app/bll/b_tsdb_influxql.h"
#include "internal/app/bll/b_tsdb_items.h"
#include "logger/logger.h"
#include "pkg/utils/number.h"
#include "pkg/utils/time.h"
#include "service/util/formatx/formatx.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace q = influxql;
namespace timex = service::util::timex;
using tsdbitem::Member;
using tsdbitem::Texts;

namespace {

// Plain, Period and Calendar batches are sent to the database and differ in how their results are
// shaped. A Geo batch is already answered when it enters the plan.
enum class Path { Plain, Period, Calendar, Geo };

// One query's text, which may hold many statements. ids[k], tables[k] and, for a calendar item,
// buckets[k] belong to statement k, so all of them must grow together.
struct Batch {
  Path path = Path::Plain;
  std::string text;
  std::vector<std::string> ids, tables;
  std::vector<q::Window> buckets;  // calendar: the bucket of each statement
  json::Array ready;               // geographic: the answered result maps
};

// A calendar unit of the item's group texts (the last one decides), with
// its text.
std::string CalendarUnit(const std::vector<std::string>& groups, std::string* text) {
  std::string unit;
  for (const auto& g : groups) {
    if (g.find("time(") == std::string::npos) continue;
    std::string u;
    // time(5m) contains none of the three, so minutes and the other fixed lengths stay on the
    // plain road. The text is stored together with its unit, because the caller cuts the number
    // out of that same text.
    if (g.find("mo") != std::string::npos) u = "mo";
    else if (g.find('y') != std::string::npos) u = "y";
    else if (g.find('q') != std::string::npos) u = "q";
    if (!u.empty()) {
      unit = u;
      *text = g;
    }
  }
  return unit;
}

// The common part of every statement of an item: select list, measurement
// and conditions (a) to (d), with `written` telling whether one opened the
// clause.
struct Common {
  // Slot 0 is the select list, 1 the measurement, 2 the id, 4 to 6 the department and id scopes, 7
  // the remaining conditions, 8 the grouping, and 9 to 12 are filled by Tail. Slot 3 is not filled
  // here.
  std::array<std::string, 13> slots;
  bool written = false;
  std::vector<std::string> fieldTexts;
};

// Leaves slots 7 and 8 to the caller and the last four to Tail. `periodPath` changes nothing but a
// space in the department condition.
errors::Result<Common> CommonOf(const json::Map& item, const std::string& project, bool sharding, bool periodPath) {
  Common c;
  const json::Value* fields = Member(item, "fields");
  if (!fields) {
    c.slots[0] = "*";
  } else if (const auto* list = fields->if_list()) {
    std::string sel;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto* s = (*list)[i].if_string();
      if (!s) return errors::Err(q::FieldNotText(i));
      // Inside this loop `item` is the checked select text and hides the request's map of the same
      // name. Unlike the CQL builder, this one puts the returned text into the statement.
      auto item = q::SelectItem(*s);
      NB_TRY(item);
      sel += (i == 0 ? " " : ", ") + *item;
    }
    c.slots[0] = sel;
    // Keeps the fields as the caller wrote them, for the alias map; the select list above holds
    // the returned texts instead.
    c.fieldTexts = service::util::formatx::InterfaceListToStringList(*list);
    std::erase(c.fieldTexts, std::string());
  }
  const std::string table = q::TableOfItem(item);
  // With sharding the measurement is the table's name alone. Otherwise the project is part of it:
  // project p1 and table meter give p1_meter. Escaping comes last, so it covers the joined name.
  c.slots[1] = q::EscapeIdentifier(sharding ? table : project + "_" + table);
  // Gives " where " on the first call and " and " afterwards. The conditions below must be built
  // in slot order, because the slots are later joined in that order.
  auto open = [&c]() -> std::string {
    std::string s = c.written ? " and " : " where ";
    c.written = true;
    return s;
  };
  // An id without a table is refused, with the id in the answer, since it could not be looked up
  // in any measurement.
  if (const auto* id = Member(item, "id")) {
    std::string text = service::util::formatx::InterfaceTypeToString(*id);
    if (table.empty())
      return errors::Err(errors::New400ErrResponse(kCodeTsdbIDNoTable, json::Value(json::Map{{"id", text}}),
                                                   kMsgTsdbIDNoTable, text));
    c.slots[2] = open() + "id = '" + q::EscapeLiteral(text) + "'";
  }
  bool depts = false;
  // The departments become the alternatives of one regular expression, such as /d1|d2/, with each
  // name escaped so that its characters stand for themselves. An empty list adds no condition.
  if (const auto* d = Member(item, "department"); d && d->if_list() && !d->if_list()->empty()) {
    std::string joined;
    for (const auto& s : service::util::formatx::InterfaceListToStringList(*d->if_list()))
      joined += (joined.empty() ? "" : "|") + q::EscapeRegex(s);
    std::string o = open();
    c.slots[4] = (periodPath ? o : o + " ") + "department =~ /" + joined + "/ ";
    depts = true;
  }
  // An empty scope list is refused, because skipping it would lift the restriction. If no
  // departments were chosen above, rows with an empty department are let in as well, which is why
  // the brackets around the "or" are needed.
  if (const auto* d = Member(item, "andDeptId"); d && d->if_list()) {
    if (d->if_list()->empty()) return errors::Err(errors::New400Response(kCodeTsdbNoScope, kMsgTsdbNoScope));
    std::string joined;
    for (const auto& s : service::util::formatx::InterfaceListToStringList(*d->if_list()))
      joined += (joined.empty() ? "" : "|") + q::EscapeRegex(s);
    c.slots[5] = open() + "( department =~ /" + joined + (depts ? "/ ) " : "/ or department = '' ) ");
  }
  if (const auto* d = Member(item, "andDataId"); d && d->if_list()) {
    if (d->if_list()->empty()) return errors::Err(errors::New400Response(kCodeTsdbNoScope, kMsgTsdbNoScope));
    std::string joined;
    for (const auto& v : *d->if_list()) {
      std::string s = v.if_string() ? *v.if_string() : service::util::formatx::InterfaceTypeToString(v);
      // The separator closes one alternative and opens the next, so ids a and b give /^a$|^b$/.
      // Every id is matched in full, and a does not match ab.
      joined += (joined.empty() ? "" : "$|^") + q::EscapeRegex(s);
    }
    c.slots[6] = open() + "( id =~ /^" + joined + "$/ ) ";
  }
  return c;
}

// fill, order, limit, offset
errors::Result<void> Tail(const json::Map& item, Common& c) {
  // Fill and order are texts that go into the statement nearly as they come, so both are checked
  // first, and a refusal leaves the remaining slots unset.
  if (const auto* f = Member(item, "fill"); f && f->if_string()) {
    if (auto r = q::CheckFill(*f->if_string()); !r) return r;
    c.slots[9] = "fill(" + *f->if_string() + ")";
  }
  if (const auto* o = Member(item, "order"); o && o->if_string()) {
    if (auto r = q::CheckOrder(*o->if_string()); !r) return r;
    c.slots[10] = "order by " + *o->if_string();
  }
  // Printing without decimals keeps a fraction or an exponent out of the statement: 10.0 becomes
  // limit 10.
  if (const auto* l = Member(item, "limit"); l && l->get_number())
    c.slots[11] = errors::Sprintf("limit %.0f", *l->get_number());
  if (const auto* o = Member(item, "offset"); o && o->get_number())
    c.slots[12] = errors::Sprintf("offset %.0f", *o->get_number());
  return {};
}

// "otherCondition" joined and checked as one condition.
errors::Result<std::string> Other(const json::Map& item, bool written) {
  auto texts = Texts(Member(item, "otherCondition"));
  if (texts.empty()) return std::string();
  std::string joined;
  for (const auto& t : texts) joined += (joined.empty() ? "" : " ") + t;
  // The check sees the joined text, since a single entry such as "or b = 2" is no condition by
  // itself.
  NB_TRY(q::CheckCondition("otherCondition", joined));
  return std::string(written ? " and ( " : " where ( ") + joined + " ) ";
}

// A whole decimal number, as the conversion of Go reads it.
errors::Result<std::int64_t> Atoi(std::string_view s) {
  std::string t(s);
  std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  // The limit of 18 characters, sign included, keeps atoll within 64 bits. An empty text and a
  // lone sign fail as well.
  if (i == t.size() || t.size() > 18 || t.find_first_not_of("0123456789", i) != std::string::npos)
    return errors::Err(errors::Errorf("strconv.Atoi: parsing %q: invalid syntax", t));
  return std::atoll(t.c_str());
}

// Length of a bucket in seconds, with `known` false when there is none to use. Groups that
// CalendarUnit recognises never get here, because their items take the calendar road first.
errors::Result<std::int64_t> BucketSeconds(const std::string& g, bool* known) {
  std::string t = g;
  if (auto p = t.find("time("); p != std::string::npos) t.erase(p, 5);
  std::erase(t, ')');
  // Cuts off an offset the group already has: time(1h,15m) is read as 1h and gives 3600.
  t = t.substr(0, t.find(','));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  *known = false;
  if (t.empty()) return 0;
  char unit = t.back();
  std::string num = t.substr(0, t.size() - 1);
  // Parsed before the unit is judged, so a bad number is an error even with an unknown unit.
  auto n = Atoi(num);
  if (!n) return errors::Err(errors::Wrap400Err(n.error(), kCodeTsdbBucketNumber));
  auto N = *n;
  *known = true;
  switch (unit) {
    case 's': return N;
    case 'm': return 60 * N;
    case 'h': return 3600 * N;
    case 'd': return 86400 * N;
    case 'w': return 604800 * N;
    default: *known = false; return 0;
  }
}

}  // namespace

// Plans all items, then runs the batches. A calendar item flushes the waiting plain items ahead of
// itself; period and geographic items do not. So plain A, period B, plain C and calendar D are
// answered in the order B, A with C, D. One alias map serves them all.
errors::Result<json::Value> TsdbHistory::influxDBFindFilterV2(const Caller& c, const json::Array& items) {
  const std::string& project = c.ProjectID;
  AliasMap alias;
  std::vector<Batch> plan;
  Batch pending;
  // Moves the waiting plain statements into the plan and starts an empty batch. Without a
  // statement nothing is added, so no empty query is sent.
  auto flush = [&] {
    if (!pending.text.empty()) plan.push_back(std::move(pending));
    pending = Batch{};
  };
  for (const auto& v : items) {
    const json::Map* itemp = v.if_map();
    if (!itemp) continue;
    // Copied because "hms" changes the item's "startTime" below.
    json::Map item = *itemp;
    const std::string table = q::TableOfItem(item);
    const std::string idText =
        Member(item, "id") ? service::util::formatx::InterfaceTypeToString(*Member(item, "id")) : std::string();
    auto where = Texts(Member(item, "where"));
    auto groups = Texts(Member(item, "group"));
    // Both kinds of text are checked before a road is chosen, so the roads below can put them into
    // statements or take bounds from them.
    for (const auto& w : where)
      NB_TRY(q::CheckCondition("where", w));
    for (const auto& g : groups)
      NB_TRY(q::CheckGroup(g));

    if (item.contains("geo")) {
      // answered by the geographic road, in its place among the answers
      if (!d_.Geo) return errors::Err(errors::New400Response(kCodeTsdbQuery, kMsgTsdbNoGeo));
      // Called while the plan is still being read. Its maps wait in the batch until the second
      // pass reaches them, and it may add to the shared alias map.
      auto r = d_.Geo(c, item, alias);
      NB_TRY(r);
      Batch geo;
      geo.path = Path::Geo;
      geo.ready = std::move(*r);
      plan.push_back(std::move(geo));
      continue;
    }

    if (item.contains("type")) {
      const auto* type = Member(item, "type")->if_string();
      json::Value* st = nullptr;
      if (auto it = item.find("startTime"); it != item.end() && it->second.is_map_kind()) st = &it->second;
      // Without a text type or a "startTime" map there is no period to build, so the item is
      // skipped and adds nothing to the answer.
      if (!type || !st) continue;
      // "hms": minute and second, or hour, minute and second
      if (const auto* hms = st->find("hms"); hms && hms->if_string()) {
        std::vector<std::string> parts;
        std::string cur;
        for (char ch : *hms->if_string()) {
          if (ch == ':') {
            parts.push_back(cur);
            cur.clear();
          } else {
            cur.push_back(ch);
          }
        }
        parts.push_back(cur);
        std::vector<double> nums;
        for (const auto& p : parts) {
          auto n = Atoi(p);
          NB_TRY(n);
          nums.push_back(static_cast<double>(*n));
        }
        // Two parts are minute and second, so "30:15" sets minute 30 and second 15. Any other
        // count is read from the hour on, and parts after the third are ignored.
        if (nums.size() == 2) {
          (*st)["minute"] = nums[0];
          (*st)["second"] = nums[1];
        } else {
          const char* names[] = {"hour", "minute", "second"};
          for (std::size_t i = 0; i < nums.size() && i < 3; ++i) (*st)[names[i]] = nums[i];
        }
      }
      auto common = CommonOf(item, project, d_.Sharding, true);
      NB_TRY(common);
      std::optional<json::Time> lower, upper;
      // Filled while the bounds are read and used again for the window edges, so the database gets
      // times in the form the caller used.
      q::BoundForm form;
      for (const auto& w : where) {
        // A time relative to "now" is no fixed edge for a period. If no other text gives that
        // bound, the item is refused below.
        if (w.find("now") != std::string::npos) continue;
        std::string b;
        bool isLower = w.find('>') != std::string::npos;
        if (isLower ? !q::LowerBoundText(w, &b) : !q::UpperBoundText(w, &b)) continue;
        auto t = q::ReadBound(b, &form);
        NB_TRY(t);
        (isLower ? lower : upper) = *t;
      }
      if (!lower || !upper)
        return errors::Err(errors::New400Response(kCodeTsdbWindows, kMsgTsdbWindows, "需要时间的下限和上限"));
      auto windows = q::PeriodWindows(*type, *st, *lower, *upper, kTsdbMaxWindows);
      NB_TRY(windows);
      // Run once before the loop so that a refused condition stops the item before any statement
      // is built. True is passed because the window's time condition always precedes it.
      auto other = Other(item, true);
      NB_TRY(other);
      NB_TRY(Tail(item, *common));
      Batch b;
      b.path = Path::Period;
      for (const auto& win : *windows) {
        auto slots = common->slots;
        // The end is left out, so a row on the edge of two adjoining windows is not counted twice.
        slots[7] = errors::Sprintf(common->written ? " and time >= '%s' and time < '%s' " : " where time >= '%s' and time < '%s' ",
                                   q::WriteBound(win.start, form), q::WriteBound(win.end, form));
        // The same input has already passed the check before the loop, so the result is used
        // without another one.
        auto o = Other(item, true);
        slots[7] += *o;
        b.text += q::Statement(slots);
        b.ids.push_back(idText);
        b.tables.push_back(table);
        formatTagAliasMap(common->fieldTexts, alias, table);
      }
      plan.push_back(std::move(b));
      continue;
    }

    std::string calText;
    const std::string unit = CalendarUnit(groups, &calText);
    if (!unit.empty()) {
      // Sends the plain items read so far into the plan first, which keeps their answers in front
      // of this one.
      flush();
      auto common = CommonOf(item, project, d_.Sharding, false);
      NB_TRY(common);
      // N of the deciding bucket
      std::string t = calText;
      if (auto p = t.find("time("); p != std::string::npos) t.erase(p, 5);
      std::erase(t, ')');
      std::erase(t, ' ');
      // With brackets and spaces gone, time(2mo) is 2mo, and cutting the unit's length off the end
      // leaves 2. A bucket with an offset, such as time(1mo,8h), leaves "1mo," and is refused as
      // not a number.
      std::string num = t.substr(0, t.size() - unit.size());
      auto n = Atoi(num);
      if (!n) return errors::Err(errors::Errorf("InfluxDB SQL时间分组参数的数字部分不是整数:%+v", n.error().Error()));
      std::optional<json::Time> lower, upper;
      for (const auto& w : where) {
        std::string b;
        if (w.find('>') != std::string::npos) {
          if (w.find("now") != std::string::npos || !q::LowerBoundText(w, &b)) continue;
        } else if (w.find('<') != std::string::npos) {
          // An upper bound relative to "now" is taken as the current time. A lower bound of that
          // kind is passed over, so a fixed start is required.
          if (w.find("now") != std::string::npos) {
            upper = now();
            continue;
          }
          if (!q::UpperBoundText(w, &b)) continue;
        } else {
          continue;
        }
        // A "Z" marks the text as UTC; otherwise it is read in the local zone.
        auto zone = b.find('Z') != std::string::npos ? timex::Zone::UTC() : timex::Zone::Local();
        auto tm = timex::ConvertStringToTime(timex::FormatTimeFormat(b), b, zone);
        if (!tm) return errors::Err(errors::Errorf("UTC时间转time.Time失败:%s", tm.error().Error()));
        (w.find('>') != std::string::npos ? lower : upper) = *tm;
      }
      if (!lower || !upper)
        return errors::Err(errors::New400Response(kCodeTsdbWindows, kMsgTsdbWindows, "需要时间的下限和上限"));
      auto buckets = q::CalendarBuckets(unit, static_cast<std::int64_t>(*n), *lower, *upper, kTsdbMaxWindows);
      NB_TRY(buckets);
      auto other = Other(item, true);
      NB_TRY(other);
      NB_TRY(Tail(item, *common));
      Batch b;
      b.path = Path::Calendar;
      // Kept with the batch because a bucket without rows still needs its start time when the
      // answer is put together.
      b.buckets = *buckets;
      for (const auto& win : *buckets) {
        auto slots = common->slots;
        slots[7] = errors::Sprintf(common->written ? " and time >= '%s' and time < '%s' " : " where time >= '%s' and time < '%s' ",
                                   q::RFC3339Own(win.start), q::RFC3339Own(win.end)) +
                   *other;
        b.text += q::Statement(slots);
        b.ids.push_back(idText);
        b.tables.push_back(table);
        formatTagAliasMap(common->fieldTexts, alias, table);
      }
      plan.push_back(std::move(b));
      continue;
    }

    // plain
    auto common = CommonOf(item, project, d_.Sharding, false);
    NB_TRY(common);
    std::string cond;
    for (const auto& w : where) {
      bool topOr = false;
      // checked when the plan was read; only its top-level "or" is asked here
      logger::Dropped(q::CheckCondition("where", w, &topOr), "查询条件的检查");
      std::string o = common->written ? " and " : " where ";
      common->written = true;
      // "and" binds tighter than "or": without brackets, id = 'x' and a = 1 or b = 2 would also
      // return rows of other ids. The first condition is wrapped too, because more may follow it.
      cond += o + (topOr ? "( " + w + " )" : w);
    }
    auto other = Other(item, common->written);
    NB_TRY(other);
    cond += *other;
    common->slots[7] = cond;
    // Shifts the buckets to fit the start of the queried range. It needs a bucket of known length
    // and a fixed lower bound; if several where texts give one, the last decides.
    std::int64_t offset = 0;
    for (const auto& w : where) {
      for (const auto& g : groups) {
        if (!nb::pkg::utils::IsTimeGroup(g)) continue;
        bool known = false;
        auto len = BucketSeconds(g, &known);
        NB_TRY(len);
        if (!known) continue;
        if (w.find("now") != std::string::npos) continue;
        std::string b;
        if (q::LowerBoundText(w, &b)) {
          auto t = q::ReadBound(b);
          if (t && *len != 0) {
            // A bucket length of 0 never gets here, so the offset is not worked out against zero.
            offset = nb::pkg::utils::GetInfluxOffset(t->Unix(), *len);
          } else if (!t && b.find('Z') != std::string::npos) {
            // An unreadable bound is an error only when it contains a "Z"; other texts leave the
            // offset unchanged.
            return errors::Err(t.error());
          }
        }
        break;
      }
    }
    std::string groupBy;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      std::string g = groups[i];
      if (offset != 0 && g.find("time(") != std::string::npos) {
        std::string t = g;
        while (!t.empty() && t.front() == ' ') t.erase(0, 1);
        while (!t.empty() && t.back() == ' ') t.pop_back();
        // The bracket is removed and put back after the offset: with 1800 seconds, time(1h)
        // becomes time(1h,1800s).
        std::erase(t, ')');
        g = t + "," + std::to_string(offset) + "s)";
      }
      groupBy += (i == 0 ? " group by " : ",") + g;
    }
    common->slots[8] = groupBy;
    NB_TRY(Tail(item, *common));
    // Plain items share one query text. The id and the table are added in the same step, since
    // results are matched to them by position.
    pending.text += q::Statement(common->slots);
    pending.ids.push_back(idText);
    pending.tables.push_back(table);
    formatTagAliasMap(common->fieldTexts, alias, table);
  }
  // Plain items after the last calendar item are still waiting here and would otherwise never be
  // sent.
  flush();

  // Everything is built: run the batches in order.
  json::Array answer;
  // One call value serves all batches, so they share a single deadline instead of getting one
  // each.
  service::tsdb::Call call{.Log = c.Ctx, .Deadline = c.Deadline};
  for (auto& b : plan) {
    if (b.path == Path::Geo) {
      for (auto& s : b.ready) answer.push_back(std::move(s));
      continue;
    }
    if (b.path == Path::Period) logger::Debugf("sqlString:%s", b.text);
    else logger::Debugf("tsdb查询sql: %s", b.text);
    // A failed batch ends the whole request, and answers from earlier batches are not returned.
    auto res = d_.TSDBClient->Query(call, project, b.text);
    if (!res) return errors::Err(errors::Wrap400Err(res.error(), kCodeTsdbDatabase));
    if (b.path == Path::Plain) {
      auto shaped = d_.Shape->InfluxResultConvertMap(c, *res, b.ids, b.tables, alias);
      NB_TRY(shaped);
      for (auto& s : *shaped) answer.push_back(std::move(s));
      continue;
    }
    if (b.path == Path::Period) {
      auto shaped = d_.Shape->InfluxResultConvertMapMoAndY(c, *res, b.ids, b.tables, alias);
      NB_TRY(shaped);
      for (auto& s : *shaped) answer.push_back(std::move(s));
      continue;
    }
    // calendar: bucket k is statement k, its first row; else the bucket
    // start in the other rows' time form and nulls
    auto shapedOne = d_.Shape->InfluxResultConvertMapMoAndY(c, *res, b.ids, b.tables, alias);
    NB_TRY(shapedOne);
    // The shaped map supplies the frame of the answer, such as its columns; the rows are rebuilt
    // below from the raw results, one for each bucket.
    json::Value merged = shapedOne->empty() ? json::Value(json::Map{{"series", json::Array{}}}) : (*shapedOne)[0];
    json::Value* series = merged.find("series");
    // Without a series there are no columns to fill, so the map goes out as it is and no empty
    // buckets are added.
    if (series && series->if_list() && !series->if_list()->empty()) {
      json::Value& first = (*series->if_list())[0];
      std::size_t cols = first["columns"].size();
      json::Array rows;
      std::string lastForm;  // a matched time text
      for (std::size_t k = 0; k < b.buckets.size(); ++k) {
        const json::Array* row = nullptr;
        // There may be fewer results than buckets, and a single statement may have failed; both
        // count as an empty bucket. A row of another width is passed over because it would not fit
        // the columns of the first series.
        if (k < res->size() && (*res)[k].Err.empty())
          for (const auto& s : (*res)[k].Series)
            if (!s.Values.empty() && s.Values[0].size() == cols) {
              row = &s.Values[0];
              break;
            }
        if (row) {
          // Updated as rows are found, so an empty bucket copies the time form of the nearest
          // filled bucket before it. Those ahead of the first filled one have no pattern and use
          // ChinaClockMillis.
          if (!row->empty() && (*row)[0].if_string()) lastForm = *(*row)[0].if_string();
          rows.emplace_back(*row);
          continue;
        }
        json::Array empty;
        const auto& start = b.buckets[k].start;
        if (lastForm.empty()) {
          empty.emplace_back(q::ChinaClockMillis(start));
        } else if (lastForm.ends_with("Z")) {
          q::BoundForm f;
          auto dot = lastForm.find('.');
          if (dot != std::string::npos) {
            f.kind = q::BoundForm::UTCFrac;
            // Counts the digits between the dot and the final Z: 2024-01-01T00:00:00.123Z has 24
            // characters with the dot at index 19, and 24 - 19 - 2 gives 3.
            f.frac = static_cast<int>(lastForm.size() - dot - 2);
          } else {
            f.kind = q::BoundForm::UTC;
          }
          empty.emplace_back(f.frac > 0 || f.kind == q::BoundForm::UTC ? q::WriteBound(start, f)
                                                                        : q::RFC3339Own(start));
        } else {
          empty.emplace_back(q::ChinaClockMillis(start));
        }
        while (empty.size() < cols) empty.emplace_back(nullptr);
        // By now the row is padded with nulls to the full width, so filled and empty buckets have
        // the same number of cells.
        rows.emplace_back(std::move(empty));
      }
      // Replaces the shaped values, so row k of the answer always stands for bucket k.
      first["values"] = std::move(rows);
    }
    answer.push_back(std::move(merged));
  }
  return json::Value(json::Map{{"results", std::move(answer)}});
}

}  // namespace nb::internal::app::bll
