// The TDengine dialect of the history planner: each item becomes one
// statement, or one statement per period or quarter window (months and
// years are TDengine's own intervals). Tables are named
// `<project>`.`<table>` with the time column ts, as the writer makes them.

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <regex>

#include "errors/format.h"
#include "internal/app/bll/tsdb/b_tsdb.h"
#include "internal/app/bll/tsdb/detail/b_tsdb_influxql.h"
#include "internal/app/bll/tsdb/detail/b_tsdb_items.h"
#include "internal/app/bll/tsdb/detail/b_tsdb_plan.h"
#include "logger/logger.h"
#include "pkg/utils/number.h"
#include "pkg/utils/time.h"
#include "service/util/formatx/formatx.h"
#include "service/util/numberx/numberx.h"
#include "service/util/timex/timex.h"
#include "json/text.h"

namespace nb::internal::app::bll {

namespace q = influxql;
namespace timex = service::util::timex;
namespace formatx = service::util::formatx;
namespace plan = tsdbplan;
using tsdbitem::Member;

namespace {

// A backquote inside the name is doubled so that it cannot end the name: a`b becomes `a``b`.
std::string Backquoted(std::string_view s) {
  std::string out = "`";
  for (char ch : s) {
    if (ch == '`') out.push_back('`');
    out.push_back(ch);
  }
  return out + "`";
}

// A like pattern inside a literal: the wildcards and the escapes of both
// kept literal.
std::string LikeText(std::string_view s) {
  // The text is read twice, by the string literal and by like. A % or _ gets one backslash, a
  // quote one, and a backslash becomes four so that one is left after both readings.
  std::string out;
  for (char ch : s) {
    if (ch == '%' || ch == '_') out.push_back('\\');
    else if (ch == '\\') out += "\\\\\\";
    else if (ch == '\'') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// The id pattern of a department or row element: its last 18 characters,
// a shorter id whole.
std::string TextOf(const json::Value& v) {
  if (const auto* s = v.if_string()) return *s;
  if (const auto* n = v.if_number_text()) return *n;
  return formatx::InterfaceTypeToString(v);
}

std::string Pattern(const json::Value& v) {
  std::string s = TextOf(v);
  return s.size() > 18 ? s.substr(s.size() - 18) : s;
}

bool Word(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }

// Whole words outside quotes replaced.
std::string ReplaceWords(std::string_view s, std::string_view from, std::string_view to) {
  // Copies the text byte by byte and remembers the open quote, so quoted values and names stay as
  // they are. from must not be empty, since its last character is read. Replacing time by ts
  // leaves mytime and time_x alone and turns time > 1 into ts > 1.
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < s.size();) {
    char ch = s[i];
    if (quote) {
      out.push_back(ch);
      // A backslash takes the next character with it, so an escaped quote does not end the quoted
      // part. Inside backquotes a backslash is an ordinary character.
      if (ch == '\\' && quote != '`' && i + 1 < s.size()) {
        out.push_back(s[i + 1]);
        i += 2;
        continue;
      }
      if (ch == quote) quote = 0;
      ++i;
      continue;
    }
    if (ch == '\'' || ch == '"' || ch == '`') {
      quote = ch;
      out.push_back(ch);
      ++i;
      continue;
    }
    // The character after the match is tested just when from ends in a word character. now() ends
    // in a parenthesis, so whatever follows it is accepted.
    if (s.substr(i, from.size()) == from && (i == 0 || !Word(s[i - 1])) &&
        (i + from.size() == s.size() || !Word(s[i + from.size()]) || !Word(from.back()))) {
      out += to;
      i += from.size();
      continue;
    }
    out.push_back(ch);
    ++i;
  }
  return out;
}

errors::Result<plan::Tail> TaosTail(const json::Map& item) {
  plan::Tail t;
  if (const auto* f = Member(item, "fill"); f && f->if_string()) {
    // The fill must be a single word or a number as a whole, because it goes into the statement
    // unquoted. A number needs the value form: 0 gives fill(value,0), while null gives fill(null).
    const std::string v = nb::text::Trim(*f->if_string());
    static const std::regex kFill(R"(^([A-Za-z_]+|-?\d+(\.\d+)?)$)");
    if (!std::regex_match(v, kFill)) return errors::Err(plan::Refused("fill", *f->if_string()));
    t.fill = service::util::numberx::IsNumber(v) ? "fill(value," + v + ")" : "fill(" + v + ")";
  }
  if (const auto* o = Member(item, "order"); o && o->if_string()) {
    // Takes one column with an optional direction in lower or upper case; a second column or a
    // spelling such as Desc is refused.
    static const std::regex kOrder(R"(^\s*[A-Za-z_][A-Za-z0-9_]*(\s+(asc|desc|ASC|DESC))?\s*$)");
    if (!std::regex_match(*o->if_string(), kOrder)) return errors::Err(plan::Refused("order", *o->if_string()));
    t.order = "order by " + *o->if_string();
  }
  t.limit = plan::LimitOf(item);
  t.offset = plan::OffsetOf(item);
  return t;
}

// A where text as TDengine reads it: a nanosecond bound on time in
// milliseconds, time as ts, now() as now.
std::string TaosWhere(const std::string& w) {
  std::string out = w;
  // Two-character operators come before their one-character beginnings, or time >= 5 would be cut
  // at the > and leave the = on the value side. The first operator found ends the search.
  for (const char* op : {">=", ">", "<=", "<"}) {
    auto p = w.find(op);
    if (p == std::string::npos) continue;
    std::string before = w.substr(0, p), after = w.substr(p + std::string_view(op).size());
    // Dropping the last six digits turns nanoseconds into milliseconds: time >=
    // 1672531200000000000 becomes time >= 1672531200000. Quoted times are no numbers and stay.
    if (nb::text::Trim(before) == "time" && service::util::numberx::IsNumber(nb::text::Trim(after)) && nb::text::Trim(after).size() > 6)
      out = before + op + after.substr(0, after.size() - 6);
    break;
  }
  // The rename follows the cut because the test above looks for the name time, and the cut would
  // otherwise overwrite the renamed text.
  out = ReplaceWords(out, "time", "ts");
  return ReplaceWords(out, "now()", "now");
}

// The lower bound of the where list as the group formatter's start time.
std::string StartTimeOf(const std::vector<std::string>& where) {
  // Splits at the quotes and takes the last but one piece: time >= '2023-01-01 00:00:00' gives
  // three pieces with the date in the middle. A bound without quotes gives one piece and is passed
  // over, and of several matching texts the last one counts.
  std::string out;
  for (const auto& w : where) {
    if (w.find("time") == std::string::npos || w.find('>') == std::string::npos) continue;
    std::vector<std::string> pieces;
    std::string cur;
    for (char ch : w) {
      if (ch == '\'') {
        pieces.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(ch);
      }
    }
    pieces.push_back(cur);
    if (pieces.size() < 3) continue;
    std::string v = pieces[pieces.size() - 2];
    if (service::util::numberx::IsNumber(v) && v.size() > 6) v = v.substr(0, v.size() - 6);
    out = v;
  }
  return out;
}

// The texts of the group list, empty ones left out.
std::vector<std::string> GroupTexts(const json::Map& item) {
  std::vector<std::string> out;
  if (const auto* g = Member(item, "group"); g && g->if_list())
    for (auto& t : formatx::InterfaceListToStringList(*g->if_list()))
      if (!t.empty()) out.push_back(std::move(t));
  return out;
}

// An empty group list still counts as a group here, unlike an absent one; GroupTexts returns
// nothing for both. The difference helps decide whether ts is selected and whether the null tests
// are added.
bool NoGroup(const json::Map& item) {
  const json::Value* g = Member(item, "group");
  return !g || !g->if_list();
}

// No select item is an aggregate call.
bool NoAggregate(const std::vector<std::string>& fieldTexts) {
  return std::none_of(fieldTexts.begin(), fieldTexts.end(),
                      [](const std::string& f) { return f.find('(') != std::string::npos; });
}

// An alternative of the department tests over the id's pattern.
std::string DepartmentLike(const json::Value& v, bool spaced) {
  // An empty pattern needs the equality, since like '%%' would match whatever department a row
  // has.
  std::string p = Pattern(v);
  if (p.empty()) return "department = '' ";
  return std::string(spaced ? "department  like '%" : "department like '%") + LikeText(p) + "%' ";
}

std::string DepartmentAlternatives(const json::Array& list, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < list.size(); ++i) out += " or " + DepartmentLike(list[i], false);
  return out;
}

class TaosDialect final : public plan::Dialect {
 public:
  explicit TaosDialect(std::string project) : project_(std::move(project)) {}
  q::Dialect Grammar() const override { return q::Dialect::Taos; }
  std::vector<std::string> Groups(const json::Map& item) const override { return GroupTexts(item); }
  std::string TimeColumn() const override { return "ts"; }
  std::string CalendarBound(const json::Time& t) const override { return q::RFC3339Own(timex::GetUTCTimeNow(t)); }
  std::string RewriteWhere(const std::string& w) const override { return TaosWhere(w); }
  // Minute buckets get no offset, a now() bound stops the search and a zero bucket is skipped; the
  // test BucketOffsetFollowsTheRule works through the same values.
  plan::OffsetRule Offset() const override { return {.units = "dhw", .nowMovesOn = false, .zeroMovesOn = true}; }

  // Only quarters are cut into windows; the last quarter text decides.
  std::string CalendarUnit(const std::vector<std::string>& groups, std::string* decides) const override {
    // Months and years return an empty unit and so go out as one statement with an interval of
    // their own. A text with mo is ruled out even when it holds a q.
    std::string unit;
    for (const auto& g : groups)
      if (g.find("time(") != std::string::npos && g.find('q') != std::string::npos && g.find("mo") == std::string::npos) {
        unit = "q";
        *decides = g;
      }
    return unit;
  }

  // The scopes are built in the order Statement writes them, because the first Open opens the
  // clause. A period item asks for ts in front even when it has a group list.
  errors::Result<plan::Head> HeadOf(const json::Map& item, plan::Path path) const override {
    plan::Head h;
    NB_TRY(SelectList(item, NoGroup(item) || path == plan::Path::Period, h));
    h.table = q::TableOfItem(item);
    h.from = Backquoted(project_) + "." + Backquoted(h.table);
    if (const auto* id = Member(item, "id")) {
      h.idText = formatx::InterfaceTypeToString(*id);
      if (h.table.empty())
        return errors::Err(errors::New400ErrResponse(kCodeTsdbIDNoTable, json::Value(json::Map{{"id", h.idText}}), ""));
      h.scopes[0] = h.Open() + "id  = '" + q::EscapeLiteral(h.idText) + "' ";
    }
    bool depts = false;
    if (const auto* d = Member(item, "department"); d && d->if_list() && !d->if_list()->empty()) {
      // more than one alternative in one pair of parentheses, so that they cannot escape the scopes
      const auto& list = *d->if_list();
      const bool multi = list.size() > 1;
      h.scopes[1] = h.Open() + (multi ? "( " : " ") + DepartmentLike(list[0], true) + DepartmentAlternatives(list, 1) +
                    (multi ? " ) " : "");
      depts = true;
    }
    auto deptScope = plan::ScopeList(item, "andDeptId");
    NB_TRY(deptScope);
    // ScopeList refuses an empty list, so the first element can be read. Without a department
    // filter in the item, rows with an empty department are let through as well.
    if (const auto* list = *deptScope)
      h.scopes[2] = h.Open() + "( " + DepartmentLike((*list)[0], false) + DepartmentAlternatives(*list, 1) +
                    (depts ? " ) " : " or department = '' ) ");
    auto rowScope = plan::ScopeList(item, "andDataId");
    NB_TRY(rowScope);
    if (const auto* list = *rowScope) {
      // Record ids are compared whole, not by their last 18 characters as departments are.
      std::string ids;
      for (const auto& v : *list) ids += (ids.empty() ? "'" : ",'") + q::EscapeLiteral(TextOf(v)) + "'";
      h.scopes[3] = h.Open() + "( id IN (" + ids + ") ) ";
    }
    return h;
  }

  // Without group list and aggregate, every field of a listed select is
  // asked not to be null.
  std::string PlainExtra(const json::Map& item, plan::Head& h) const override {
    // Needs the field texts that HeadOf put into h, and adds to the same head, so Open can carry
    // on the clause. The field "temp" as t is reduced to temp and gives temp<> 'null' behind the
    // opening word.
    const json::Value* fields = Member(item, "fields");
    if (!NoGroup(item) || !NoAggregate(h.fieldTexts) || !fields || !fields->if_list()) return {};
    std::string out;
    for (const auto& f : h.fieldTexts) {
      std::string name = f;
      std::erase(name, '\\');
      std::erase(name, '"');
      for (const char* as : {" as ", " AS "})
        if (auto at = name.find(as); at != std::string::npos) name = name.substr(0, at);
      name = nb::text::Trim(name);
      // A name with other characters, such as a-b, is put in backquotes so that it is not read as
      // an expression.
      const bool bare = std::all_of(name.begin(), name.end(), [](char ch) { return Word(ch); });
      out += h.Open() + (bare ? name : Backquoted(name)) + "<> 'null' ";
    }
    return out;
  }

  plan::Grouping PlainGrouping(const std::vector<std::string>& groups, std::int64_t offset) const override {
    return {.interval = Interval(groups, offset), .groupBy = GroupBy(groups)};
  }
  plan::Grouping CalendarGrouping(const std::vector<std::string>& groups) const override {
    return PlainGrouping(groups, 0);
  }
  errors::Result<plan::Tail> TailOf(const json::Map& item) const override { return TaosTail(item); }

  std::string Statement(const plan::Head& h, const std::string& conditions, const plan::Grouping& g,
                        const plan::Tail& t) const override {
    std::string out = "select " + h.select + " from " + h.from + " ";
    for (const std::string* s : {&h.scopes[0], &h.scopes[1], &h.scopes[2], &h.scopes[3], &conditions, &g.interval,
                                 &g.groupBy, &t.fill, &t.order, &t.limit, &t.offset})
      out += " " + *s;
    return out + " ;";
  }

 private:
  // The select list: ts first for a plain select of a period or of an item
  // without group list.
  static errors::Result<void> SelectList(const json::Map& item, bool tsFirst, plan::Head& h) {
    auto listed = plan::FieldList(item, h);
    NB_TRY(listed);
    const json::Array* list = *listed;
    if (!list) return {};
    bool noPloy = true;
    // This pass stops at the first text with a parenthesis. A non-text element before it is
    // reported here with its position counted from 1; one behind it is left to the second loop. So
    // ["v", 5] gives index 2, and ["max(v)", 5] fails as FieldNotText(1).
    for (std::size_t i = 0; i < list->size() && noPloy; ++i) {
      const auto* s = (*list)[i].if_string();
      if (!s) {
        const auto n = static_cast<std::int64_t>(i + 1);
        return errors::Err(errors::New400ErrResponse(kCodeTsdbField, json::Value(json::Map{{"index", n}}), ""));
      }
      noPloy = s->find('(') == std::string::npos;
    }
    std::vector<std::string> items;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto* s = (*list)[i].if_string();
      if (!s) return errors::Err(q::FieldNotText(i));
      // The items are wrapped in backquotes next, so one that already holds a backquote is
      // refused. SelectItem serves as a check here; the text it returns is not used.
      if (s->find('`') != std::string::npos) return errors::Err(plan::Refused("fields", *s));
      NB_TRY(q::SelectItem(*s));
      items.push_back(plan::QuotedSelect(*s, '`'));
    }
    const bool ts = noPloy && tsFirst;
    h.select = ts ? "ts" : "";
    for (std::size_t i = 0; i < items.size(); ++i) h.select += (ts || i > 0 ? ", " : " ") + items[i];
    h.fieldTexts = plan::FieldTexts(*list);
    return {};
  }

  // "interval" and the last time text, months as n; with an offset the
  // bucket ends ",<offset>s)".
  static std::string Interval(const std::vector<std::string>& groups, std::int64_t offset) {
    std::string out;
    for (const auto& g : groups) {
      if (g.find("time") == std::string::npos) continue;
      std::string t = g;
      // time(1mo) becomes (1mo) and then (1n). With an offset of 1800, time(1h) loses its closing
      // parenthesis and gets ",1800s)" instead, so the result reads interval(1h,1800s).
      for (auto at = t.find("time"); at != std::string::npos; at = t.find("time")) t.erase(at, 4);
      for (auto at = t.find("mo"); at != std::string::npos; at = t.find("mo", at)) t.replace(at, 2, "n");
      if (offset != 0) {
        t = nb::text::Trim(t);
        std::erase(t, ')');
        t += "," + std::to_string(offset) + "s)";
      }
      out = "interval" + t;
    }
    return out;
  }

  static std::string GroupBy(const std::vector<std::string>& groups) {
    std::string out;
    for (const auto& tag : TagsOf(groups)) out += (out.empty() ? " group by " : ",") + tag;
    return out;
  }

 public:
  // The group items that are no time bucket.
  static std::vector<std::string> TagsOf(const std::vector<std::string>& groups) {
    std::vector<std::string> tags;
    for (const auto& g : groups)
      if (g.find("time") == std::string::npos) tags.push_back(g);
    return tags;
  }

 private:
  std::string project_;
};

}  // namespace

json::Array formatGroupData(const std::vector<std::string>& columns, const std::vector<json::Array>& rows,
                            const std::string& name, const std::vector<std::string>& tags) {
  return formatGroupWithStartTimeData(columns, rows, name, std::nullopt, tags);
}

json::Array formatGroupWithStartTimeData(const std::vector<std::string>& columns, const std::vector<json::Array>& rows,
                                         const std::string& name, const std::optional<std::string>& startTime,
                                         const std::vector<std::string>& tags) {
  // Splits rows by their last n cells, which must be the tag values in the order of tags. With the
  // tag id, the rows [t1, 5, a], [t1, 7, b] and [t2, 6, a] give series a with [t1, 5] and [t2, 6]
  // and series b with [t1, 7]. point holds the tag values of a series.
  json::Array out;
  const std::size_t n = tags.size();
  if (n == 0) return out;
  std::vector<std::string> cols;
  if (startTime) cols.push_back("time");
  // Tag columns are removed by name but tag cells by position, so the tags have to be the last
  // columns for headings and cells to agree.
  for (const auto& c : columns)
    if (std::find(tags.begin(), tags.end(), c) == tags.end()) cols.push_back(c);
  // Keeps the order in which groups first appear; the map alone would sort them by key.
  std::vector<std::string> order;
  std::map<std::string, std::pair<json::Map, json::Array>> groups;
  for (const auto& row : rows) {
    if (row.size() < n) continue;
    json::Map point;
    std::string key;
    bool ok = true;
    for (std::size_t k = 0; k < n; ++k) {
      const auto* s = row[row.size() - n + k].if_string();
      if (!s) {
        ok = false;
        break;
      }
      point[tags[k]] = *s;
      // The separator ends each value, so the tag pairs a, bc and ab, c get different keys.
      key += *s + '\x1f';
    }
    // A key of one character is the bare separator, which means an empty tag. That drops the row
    // when there is one tag; with several, empty values are kept.
    if (!ok || (n == 1 && key.size() == 1)) continue;
    json::Array cells;
    if (startTime) cells.emplace_back(*startTime);
    cells.insert(cells.end(), row.begin(), row.end() - static_cast<std::ptrdiff_t>(n));
    auto [it, fresh] = groups.try_emplace(key, std::move(point), json::Array{});
    if (fresh) order.push_back(key);
    it->second.second.emplace_back(std::move(cells));
  }
  for (const auto& key : order) {
    auto& g = groups[key];
    out.emplace_back(json::Map{{"name", name},
                               {"columns", json::Value::StringList(cols)},
                               {"values", std::move(g.second)},
                               {"point", std::move(g.first)}});
  }
  return out;
}

errors::Result<std::vector<service::tsdb::QueryResult>*> TsdbShape::InfluxResultConvertMapTaos(
    const Caller& c, std::vector<service::tsdb::QueryResult>& results, const std::vector<std::string>& ids,
    const std::vector<std::string>& tables, const AliasMap& alias) const {
  NB_TRY(convert(c, results, ids, tables, alias, false));
  return &results;
}


namespace {

// The one series list of a plain item: as it is, per group value, or per
// group value from the lower bound on.
json::Array PlainSeries(const plan::Step& s, std::vector<service::tsdb::QueryResult>& res) {
  // Reads just the first series of the first result, as a plain step sends one statement. No
  // result gives empty columns and values, which without tags still make one series with the
  // table's name.
  std::vector<std::string> columns;
  std::vector<json::Array> values;
  if (!res.empty() && !res[0].Series.empty()) {
    columns = res[0].Series[0].Columns;
    values = res[0].Series[0].Values;
  }
  const auto tags = TaosDialect::TagsOf(s.groups);
  if (tags.empty()) {
    json::Array rows;
    for (auto& r : values) rows.emplace_back(std::move(r));
    json::Array series;
    series.emplace_back(
        json::Map{{"columns", json::Value::StringList(columns)}, {"name", s.table}, {"values", std::move(rows)}});
    return series;
  }
  const bool hasTime = std::any_of(s.groups.begin(), s.groups.end(),
                                   [](const std::string& g) { return g.find("time") != std::string::npos; });
  if (hasTime) return formatGroupData(columns, values, s.table, tags);
  // Without a time bucket each row gets the lower bound of the where list as its time; when no
  // quoted bound is found that cell is an empty text.
  return formatGroupWithStartTimeData(columns, values, s.table, StartTimeOf(s.where), tags);
}

}  // namespace

// Plans the whole list before the first query, so a refused item costs no database call. Then the
// steps are answered in their order, one query per statement instead of the batches of the
// InfluxQL side, and an error ends the call without a partial answer.
errors::Result<json::Value> TsdbHistory::taosFindFilterV2(const Caller& c, const json::Array& items) {
  const std::string& project = c.ProjectID;
  AliasMap alias;
  auto steps = plan::PlanHistory(TaosDialect(project), items, now(), alias);
  NB_TRY(steps);

  // Everything is built: run the statements in order.
  json::Array answer;
  service::tsdb::Call call{.Log = c.Ctx, .Deadline = c.Deadline};
  for (auto& p : *steps) {
    if (p.path == plan::Path::Plain) {
      logger::Debugf("tsdb查询sql: %s", p.statements[0]);
      auto res = d_.TSDBClient->Query(call, project, p.statements[0]);
      NB_TRY(res);
      // The conversion changes *res itself, so PlainSeries has to read it afterwards.
      NB_TRY(d_.Shape->InfluxResultConvertMapTaos(c, *res, {p.idText}, {p.table}, alias));
      answer.emplace_back(json::Map{{"series", PlainSeries(p, *res)}});
      continue;
    }
    std::vector<std::string> ids, tables;
    for (const auto& s : p.statements) {
      ids.push_back(p.idText);
      tables.push_back(p.table);
      logger::Debugf(p.path == plan::Path::Period ? "sqlString:%s" : "tsdb查询sql: %s", s);
      auto res = d_.TSDBClient->Query(call, project, s);
      if (!res) return errors::Err(errors::Wrap400Err(res.error(), kCodeTsdbDatabase));
      auto shaped = d_.Shape->InfluxResultConvertMapMoAndY(c, *res, ids, tables, alias);
      NB_TRY(shaped);
      if (p.path == plan::Path::Period) {
        // the window's entry holds the converter's list as it is
        answer.emplace_back(json::Map{{"series", std::move(*shaped)}});
        continue;
      }
      json::Value merged = shaped->empty() ? json::Value(json::Map{{"series", json::Array{}}}) : (*shaped)[0];
      NB_TRY(q::FillLabels(merged, p.labels));
      answer.push_back(std::move(merged));
    }
  }
  return json::Value(json::Map{{"results", std::move(answer)}});
}

}  // namespace nb::internal::app::bll
