// The TDengine builder: each item becomes one statement, or one statement
// per period or quarter window. Every item is built before the first
// statement runs, so a refused item sends nothing. Tables are named
// `<project>`.`<table>` with the time column ts, as the writer makes them.

#include <algorithm>
#include <cmath>
#include <map>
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
#include "service/util/numberx/numberx.h"
#include "service/util/timex/timex.h"
#include "json/text.h"

namespace nb::internal::app::bll {

namespace q = influxql;
namespace timex = service::util::timex;
namespace formatx = service::util::formatx;
using tsdbitem::Member;
using tsdbitem::Texts;

namespace {

errors::ResponseError Refused(std::string_view key, std::string_view why) {
  return errors::New400Response(kCodeTsdbClientText, kMsgTsdbClientText, std::string(key), std::string(why));
}

// A backquote inside the name is doubled so that it cannot end the quoted name: a`b becomes
// `a``b`.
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
  std::string out;
  for (char ch : s) {
    // A wildcard or a single quote gets one backslash. A backslash becomes four, because the
    // literal halves them to two and the pattern halves those to one. So a_b is sent as a\_b.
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
  // Strings and numbers are taken in their own text before the general conversion is tried, so a
  // long numeric id keeps its digits.
  if (const auto* s = v.if_string()) return *s;
  if (const auto* n = v.if_number_text()) return *n;
  return formatx::InterfaceTypeToString(v);
}

// The cut counts bytes, and the result is still raw text: LikeText has to run after it, since
// escaping first would change which 18 characters remain.
std::string Pattern(const json::Value& v) {
  std::string s = TextOf(v);
  return s.size() > 18 ? s.substr(s.size() - 18) : s;
}

// The cast is needed because isalnum is undefined for negative char values, which the bytes of
// non-ASCII text can be.
bool Word(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }

// Whole words outside quotes replaced.
std::string ReplaceWords(std::string_view s, std::string_view from, std::string_view to) {
  // Walks the text once, with quote holding the open quote character or 0 outside quotes. The word
  // in from must not be empty, as its last character is read.
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < s.size();) {
    char ch = s[i];
    if (quote) {
      out.push_back(ch);
      // Inside single or double quotes a backslash takes the next character with it, so an escaped
      // quote does not end the quoted part. Backquoted names have no such escape.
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
    // A match needs a word boundary on both sides, so time is left alone in mytime and timestamp.
    // When from itself ends in a non-word character, as now() does, whatever follows is accepted.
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

// Accepts an optional sign followed by digits only; an empty string or a lone sign is an error.
errors::Result<std::int64_t> Atoi(std::string_view s) {
  std::string t(s);
  std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  // The limit of 18 characters, sign included, keeps the value within 64 bits, so atoll below
  // cannot overflow.
  if (i == t.size() || t.size() > 18 || t.find_first_not_of("0123456789", i) != std::string::npos)
    return errors::Err(errors::Errorf("strconv.Atoi: parsing %q: invalid syntax", t));
  return std::atoll(t.c_str());
}

// The pieces every statement of an item shares: select list and the
// conditions of slots 5 to 8.
struct Common {
  std::string select, from;
  std::array<std::string, 4> conds;  // id, department, department scope, row scope
  // True once a condition has been opened. It decides between where and and, so code that adds a
  // condition without open() has to set it itself.
  bool written = false;
  // Turns false as soon as one field contains a parenthesis, which means the item selects a call
  // and not just plain columns.
  bool noPloy = true;
  // The field strings as the item gave them, without empty ones; they feed the alias map and the
  // null filter of the plain path.
  std::vector<std::string> fieldTexts;
  std::string table, idText;
  // Returns " where " on the first call and " and " afterwards, so calls must come in the order in
  // which the conditions stand in the finished statement.
  std::string open() {
    std::string s = written ? " and " : " where ";
    written = true;
    return s;
  }
};

// Fills conds in the order in which Statement prints them, since each one takes its where or and
// from open(). The two flags only decide whether ts is selected in front of the fields.
errors::Result<Common> CommonOf(const json::Map& item, const std::string& project, bool noGroup, bool period) {
  Common c;
  const json::Value* fields = Member(item, "fields");
  if (!fields) {
    c.select = "*";
  } else if (const auto* list = fields->if_list()) {
    // This first pass only looks for a call and stops at the first one. An entry that is not text
    // before that point is refused with its index counted from 1; later ones are caught by the
    // second pass.
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto* s = (*list)[i].if_string();
      if (!s) {
        const auto n = static_cast<std::int64_t>(i + 1);
        return errors::Err(errors::New400ErrResponse(kCodeTsdbField, json::Value(json::Map{{"index", n}}), ""));
      }
      if (s->find('(') != std::string::npos) {
        c.noPloy = false;
        break;
      }
    }
    std::vector<std::string> items;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto* s = (*list)[i].if_string();
      if (!s) return errors::Err(q::FieldNotText(i));
      // The code below adds backquotes of its own, so one already in the field would break the
      // pairing.
      if (s->find('`') != std::string::npos) return errors::Err(Refused("fields", *s));
      NB_TRY(q::SelectItem(*s));
      std::string e = *s;
      // InfluxQL's mean is TDengine's avg. The replacement does not contain the searched text, so
      // the search can resume at the same position and still ends.
      for (const char* m : {"MEAN(", "mean("})
        for (auto p = e.find(m); p != std::string::npos; p = e.find(m, p)) e.replace(p, 5, "avg(");
      // Names already in double quotes only swap them for backquotes: MEAN("v") has become
      // avg("v") and ends as avg(`v`).
      if (e.find('"') != std::string::npos) {
        for (auto& ch : e)
          if (ch == '"') ch = '`';
      } else if (e.find('(') != std::string::npos) {
        // A call without quotes gets backquotes just inside its parentheses, so mean(v) ends as
        // avg(`v`).
        std::string out;
        for (char ch : e) {
          if (ch == ')') out.push_back('`');
          out.push_back(ch);
          if (ch == '(') out.push_back('`');
        }
        e = out;
      } else {
        e = "`" + e + "`";
      }
      items.push_back(e);
    }
    // ts is added only for plain columns, and then only without a group or for period windows. A
    // call or a grouped item outside the period path gets its fields alone.
    const bool ts = c.noPloy && (noGroup || period);
    std::string sel = ts ? "ts" : "";
    // Fields a and b give "ts, `a`, `b`" with the time column and " `a`, `b`" without it.
    for (std::size_t i = 0; i < items.size(); ++i) sel += (ts || i > 0 ? ", " : " ") + items[i];
    c.select = sel;
    c.fieldTexts = formatx::InterfaceListToStringList(*list);
    std::erase(c.fieldTexts, std::string());
  } else {
    return errors::Err(q::FieldNotText(0));
  }
  c.table = q::TableOfItem(item);
  c.from = Backquoted(project) + "." + Backquoted(c.table);
  if (const auto* id = Member(item, "id")) {
    c.idText = formatx::InterfaceTypeToString(*id);
    if (c.table.empty())
      return errors::Err(errors::New400ErrResponse(kCodeTsdbIDNoTable, json::Value(json::Map{{"id", c.idText}}), ""));
    c.conds[0] = c.open() + "id  = '" + q::EscapeLiteral(c.idText) + "' ";
  }
  // Builds one department test. The spaced flag changes only the number of blanks before like, not
  // the meaning.
  auto alternative = [](const json::Value& v, bool spaced) {
    std::string p = Pattern(v);
    // An empty id has to match rows without a department. As a pattern it would become '%%', which
    // matches any text.
    if (p.empty()) return std::string("department = '' ");
    return std::string(spaced ? "department  like '%" : "department like '%") + LikeText(p) + "%' ";
  };
  bool depts = false;
  // The department filter is optional: an empty list adds no condition here, unlike the two scope
  // lists below.
  if (const auto* d = Member(item, "department"); d && d->if_list() && !d->if_list()->empty()) {
    const auto& list = *d->if_list();
    const bool multi = list.size() > 1;
    // Several departments are joined with or and need the parentheses, because and binds tighter.
    // With a and b and no id the result is: where ( department like '%a%' or department like '%b%'
    // ), apart from extra blanks.
    std::string frag = c.open() + (multi ? "( " : " ") + alternative(list[0], true);
    for (std::size_t i = 1; i < list.size(); ++i) frag += " or " + alternative(list[i], false);
    if (multi) frag += " ) ";
    c.conds[1] = frag;
    depts = true;
  }
  if (const auto* d = Member(item, "andDeptId"); d && d->if_list()) {
    const auto& list = *d->if_list();
    // An empty scope means that nothing is permitted. Leaving the condition out would widen the
    // query to rows of other departments, so the item is refused.
    if (list.empty()) return errors::Err(errors::New400Response(kCodeTsdbNoScope, kMsgTsdbNoScope));
    std::string frag = c.open() + "( " + alternative(list[0], false);
    for (std::size_t i = 1; i < list.size(); ++i) frag += " or " + alternative(list[i], false);
    // Without a department filter, rows with an empty department also pass the scope. With one
    // they do not, unless the filter itself asks for them.
    frag += depts ? " ) " : " or department = '' ) ";
    c.conds[2] = frag;
  }
  if (const auto* d = Member(item, "andDataId"); d && d->if_list()) {
    const auto& list = *d->if_list();
    // As with the department scope, an empty list is refused and not dropped, which would return
    // rows outside the scope.
    if (list.empty()) return errors::Err(errors::New400Response(kCodeTsdbNoScope, kMsgTsdbNoScope));
    std::string ids;
    for (const auto& v : list) {
      std::string s = TextOf(v);
      // Builds a quoted list with a comma before each id but the first: ids 1 and 2 give '1','2'.
      ids += (ids.empty() ? "'" : ",'") + q::EscapeLiteral(s) + "'";
    }
    c.conds[3] = c.open() + "( id IN (" + ids + ") ) ";
  }
  return c;
}

struct Tail {
  std::string fill, order, limit, offset;
};

// Fill and order go into the statement as text and so must match a strict pattern first. Limit and
// offset are taken only as numbers and printed without decimals. A key that is absent or of
// another type leaves its piece empty.
errors::Result<Tail> TailOf(const json::Map& item) {
  Tail t;
  if (const auto* f = Member(item, "fill"); f && f->if_string()) {
    const std::string v = nb::text::Trim(*f->if_string());
    static const std::regex kFill(R"(^([A-Za-z_]+|-?\d+(\.\d+)?)$)");
    if (!std::regex_match(v, kFill)) return errors::Err(Refused("fill", *f->if_string()));
    // TDengine wants a constant as fill(value,0), while a mode word is passed on as it is, for
    // example fill(prev).
    t.fill = service::util::numberx::IsNumber(v) ? "fill(value," + v + ")" : "fill(" + v + ")";
  }
  if (const auto* o = Member(item, "order"); o && o->if_string()) {
    // One column name with an optional direction, the direction in all lower or all upper case:
    // "ts desc" passes, "ts Desc" and "ts, v" are refused.
    static const std::regex kOrder(R"(^\s*[A-Za-z_][A-Za-z0-9_]*(\s+(asc|desc|ASC|DESC))?\s*$)");
    if (!std::regex_match(*o->if_string(), kOrder)) return errors::Err(Refused("order", *o->if_string()));
    t.order = "order by " + *o->if_string();
  }
  if (const auto* l = Member(item, "limit"); l && l->get_number())
    t.limit = errors::Sprintf("limit %.0f", *l->get_number());
  if (const auto* o = Member(item, "offset"); o && o->get_number())
    t.offset = errors::Sprintf("offset %.0f", *o->get_number());
  return t;
}

// "otherCondition" checked as one condition.
errors::Result<std::string> Other(const json::Map& item, bool written) {
  // The pieces are joined with blanks before the check, so what is checked is the same text that
  // is sent.
  auto texts = Texts(Member(item, "otherCondition"));
  if (texts.empty()) return std::string();
  std::string joined;
  for (const auto& t : texts) joined += (joined.empty() ? "" : " ") + t;
  NB_TRY(q::CheckConditionIn(q::Dialect::Taos, "otherCondition", joined));
  // The parentheses keep an or inside the text from loosening the conditions before it. The flag
  // is only read here; a caller that adds further conditions must set it.
  return std::string(written ? " and ( " : " where ( ") + joined + " ) ";
}

// Puts the pieces in the one order the statement uses. Empty pieces leave just a blank. The where
// argument must already begin with its own where or and, chosen to follow the four shared
// conditions.
std::string Statement(const Common& c, const std::string& where, const std::string& interval,
                      const std::string& groupBy, const Tail& t) {
  std::string out = "select " + c.select + " from " + c.from + " ";
  for (const std::string* s : {&c.conds[0], &c.conds[1], &c.conds[2], &c.conds[3], &where, &interval, &groupBy,
                               &t.fill, &t.order, &t.limit, &t.offset})
    out += " " + *s;
  return out + " ;";
}

// A where text as TDengine reads it: a nanosecond bound on time in
// milliseconds, time as ts, now() as now.
std::string TaosWhere(const std::string& w) {
  std::string out = w;
  // The two-character operators come before their one-character forms, otherwise ">=" would be
  // split after ">". Only the first operator found in this order is handled.
  for (const char* op : {">=", ">", "<=", "<"}) {
    auto p = w.find(op);
    if (p == std::string::npos) continue;
    std::string before = w.substr(0, p), after = w.substr(p + std::string_view(op).size());
    // Dropping the last six digits turns nanoseconds into milliseconds: "time >
    // 1700000000000000000" becomes "time > 1700000000000", and the rename below makes it "ts >
    // 1700000000000".
    if (nb::text::Trim(before) == "time" && service::util::numberx::IsNumber(nb::text::Trim(after)) && nb::text::Trim(after).size() > 6)
      out = before + op + after.substr(0, after.size() - 6);
    break;
  }
  // Both renames skip quoted parts, so a literal such as 'time' keeps its text.
  out = ReplaceWords(out, "time", "ts");
  return ReplaceWords(out, "now()", "now");
}

// Bucket length of time(Nd|Nh|Nw) in seconds; 0 for other units.
errors::Result<std::int64_t> OffsetBucket(const std::string& g) {
  // Cuts out the first argument: "time(2h,30m)" is reduced to "2h", which gives 2 * 3600 = 7200.
  // An empty argument gives 0.
  std::string t = g;
  if (auto p = t.find("time("); p != std::string::npos) t.erase(0, p + 5);
  t = t.substr(0, t.find(')'));
  t = nb::text::Trim(t.substr(0, t.find(',')));
  if (t.empty()) return 0;
  // The two-letter month unit is tested first; otherwise 3mo would be split into the unit o and
  // the number text 3m, which Atoi refuses.
  std::string unit = t.ends_with("mo") ? "mo" : t.substr(t.size() - 1);
  auto n = Atoi(t.substr(0, t.size() - unit.size()));
  if (!n) return errors::Err(errors::Wrap400Err(n.error(), kCodeTsdbBucketNumber));
  if (unit == "d") return *n * 86400;
  if (unit == "h") return *n * 3600;
  if (unit == "w") return *n * 604800;
  return 0;
}

// The lower bound of the where list as the group formatter's start time.
std::string StartTimeOf(const std::vector<std::string>& where) {
  // If several conditions qualify, the last one wins; with none the result is empty.
  std::string out;
  for (const auto& w : where) {
    if (w.find("time") == std::string::npos || w.find('>') == std::string::npos) continue;
    std::vector<std::string> pieces;
    std::string cur;
    for (char ch : w) {
      // Splitting at single quotes makes the second to last piece the last quoted text. "time >
      // '1700000000000000000'" gives three pieces, and the middle one is shortened to
      // 1700000000000.
      if (ch == '\'') {
        pieces.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(ch);
      }
    }
    pieces.push_back(cur);
    // Fewer than three pieces means that there is no complete quoted value to take.
    if (pieces.size() < 3) continue;
    std::string v = pieces[pieces.size() - 2];
    if (service::util::numberx::IsNumber(v) && v.size() > 6) v = v.substr(0, v.size() - 6);
    out = v;
  }
  return out;
}

enum class Path { Plain, Period, Quarter };

// What the building pass hands to the running pass. Plain holds exactly one statement, the window
// paths one per window. The group fields and startTime are set only for Plain, labels only for
// Quarter.
struct Planned {
  Path path = Path::Plain;
  std::vector<std::string> statements;
  std::vector<std::string> labels;  // quarter windows
  std::string table, idText;
  bool withoutOtherGroup = true, hasTime = false;
  std::vector<std::string> groupTags;
  std::string startTime;
};

}  // namespace

json::Array formatGroupData(const std::vector<std::string>& columns, const std::vector<json::Array>& rows,
                            const std::string& name, const std::vector<std::string>& tags) {
  // nullopt means that no time column is added. An empty string would still add one, with empty
  // cells.
  return formatGroupWithStartTimeData(columns, rows, name, std::nullopt, tags);
}

json::Array formatGroupWithStartTimeData(const std::vector<std::string>& columns, const std::vector<json::Array>& rows,
                                         const std::string& name, const std::optional<std::string>& startTime,
                                         const std::vector<std::string>& tags) {
  // Splits flat rows into one series per distinct set of tag values. The tag values must be the
  // last cells of a row, in the order of tags. With tag d and start time T, columns v, d and row
  // 5, "a" give columns time, v, the values T, 5 and the point d = a.
  json::Array out;
  const std::size_t n = tags.size();
  if (n == 0) return out;
  std::vector<std::string> cols;
  if (startTime) cols.push_back("time");
  // Column names are dropped by name but cells by position, so the two agree only while the tag
  // columns stand last.
  for (const auto& c : columns)
    if (std::find(tags.begin(), tags.end(), c) == tags.end()) cols.push_back(c);
  std::vector<std::string> order;
  std::map<std::string, std::pair<json::Map, json::Array>> groups;
  for (const auto& row : rows) {
    if (row.size() < n) continue;
    json::Map point;
    std::string key;
    bool ok = true;
    for (std::size_t k = 0; k < n; ++k) {
      // A tag cell that is not text, null included, drops the whole row.
      const auto* s = row[row.size() - n + k].if_string();
      if (!s) {
        ok = false;
        break;
      }
      point[tags[k]] = *s;
      // The separator keeps different sets apart: "ab","c" and "a","bc" would otherwise share a
      // key.
      key += *s + '\x1f';
    }
    // With a single tag, a key of length 1 is the separator alone, so rows with an empty tag are
    // dropped. With several tags, empty values are kept.
    if (!ok || (n == 1 && key.size() == 1)) continue;
    json::Array cells;
    if (startTime) cells.emplace_back(*startTime);
    cells.insert(cells.end(), row.begin(), row.end() - static_cast<std::ptrdiff_t>(n));
    // The first row of a group supplies its point. The keys are also listed in order, because the
    // map sorts them and the answer keeps the order of first appearance.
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
  // Returns the caller's own vector, not a copy, so the pointer is valid only as long as that
  // vector.
  return &results;
}

errors::Result<json::Value> TsdbHistory::taosFindFilterV2(const Caller& c, const json::Array& items) {
  const std::string& project = c.ProjectID;
  // One alias map serves the whole request. It is filled while the items are built, so the first
  // result is already converted with the aliases of later items present.
  AliasMap alias;
  std::vector<Planned> plan;
  for (const auto& v : items) {
    const json::Map* itemp = v.if_map();
    // Entries that are not maps are skipped without an answer entry, so positions in the answer
    // need not match positions in items.
    if (!itemp) continue;
    // A working copy, because the period path writes the parts of hms back into startTime.
    json::Map item = *itemp;
    const json::Value* groupV = Member(item, "group");
    const bool noGroup = !groupV || !groupV->if_list();
    std::vector<std::string> groups;
    if (groupV && groupV->if_list())
      for (auto& g : formatx::InterfaceListToStringList(*groupV->if_list()))
        if (!g.empty()) groups.push_back(g);
    for (const auto& g : groups) NB_TRY(q::CheckGroup(g));
    auto where = Texts(Member(item, "where"));
    for (const auto& w : where) NB_TRY(q::CheckConditionIn(q::Dialect::Taos, "where", w));
    bool quarter = false;
    // A quarter group is a time( group containing q but not mo, such as time(1q). Only the Quarter
    // path splits it into calendar windows.
    for (const auto& g : groups)
      if (g.find("time(") != std::string::npos && g.find('q') != std::string::npos && g.find("mo") == std::string::npos)
        quarter = true;

    Planned p;
    if (item.contains("type")) {
      // period windows
      const auto* type = Member(item, "type")->if_string();
      json::Value* st = nullptr;
      if (auto it = item.find("startTime"); it != item.end() && it->second.is_map_kind()) st = &it->second;
      // A type that is not text, or a startTime that is not a map, skips the item without an error
      // or an answer entry.
      if (!type || !st) continue;
      if (const auto* hms = st->find("hms"); hms && hms->if_string()) {
        // Starting with one empty part means that an empty hms reaches Atoi as an empty string and
        // is refused.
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
        // Two parts are minute and second; otherwise the parts count from the hour. So "30:00"
        // sets minute 30 and second 0, and "08:30:00" sets hour 8, minute 30 and second 0.
        if (nums.size() == 2) {
          (*st)["minute"] = nums[0];
          (*st)["second"] = nums[1];
        } else {
          const char* names[] = {"hour", "minute", "second"};
          for (std::size_t i = 0; i < nums.size() && i < 3; ++i) (*st)[names[i]] = nums[i];
        }
      }
      auto common = CommonOf(item, project, noGroup, true);
      NB_TRY(common);
      std::optional<json::Time> lower, upper;
      q::BoundForm form;
      for (const auto& w : where) {
        // Bounds written with now are not read on this path, so an item that has only such a bound
        // on one side is refused below.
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
      auto windows = q::PeriodWindows(*type, *st, *lower, *upper, kTsdbMaxWindows);
      NB_TRY(windows);
      // Passing true is right even when nothing was written before, because the window's own ts
      // range always comes first.
      auto other = Other(item, true);
      NB_TRY(other);
      auto tail = TailOf(item);
      NB_TRY(tail);
      p.path = Path::Period;
      for (const auto& win : *windows) {
        // The range is half open, so a row exactly on a boundary falls into one window and not
        // two. The flag is not changed in the loop, so each window begins with the same word.
        std::string cond = errors::Sprintf(common->written ? " and ts >= '%s' and ts < '%s' "
                                                           : " where ts >= '%s' and ts < '%s' ",
                                           q::WriteBound(win.start, form), q::WriteBound(win.end, form)) +
                           *other;
        p.statements.push_back(Statement(*common, cond, "", "", *tail));
      }
      formatTagAliasMap(common->fieldTexts, alias, common->table);
      p.table = common->table;
      p.idText = common->idText;
      plan.push_back(std::move(p));
      continue;
    }

    std::string interval, groupBy;
    std::vector<std::string> tags;
    // Groups that do not mention time are the tags; they form the group by list, while the time
    // group becomes the interval.
    for (const auto& g : groups)
      if (g.find("time") == std::string::npos) tags.push_back(g);
    for (std::size_t i = 0; i < tags.size(); ++i) groupBy += (i == 0 ? " group by " : ",") + tags[i];
    // Turns the time group into an interval clause; the last one wins. time(1d) with offset 57600
    // becomes interval(1d,57600s), and time(1mo) without an offset becomes interval(1n).
    auto intervalOf = [&](std::int64_t offset) {
      std::string out;
      for (const auto& g : groups) {
        if (g.find("time") == std::string::npos) continue;
        std::string t = g;
        for (auto at = t.find("time"); at != std::string::npos; at = t.find("time")) t.erase(at, 4);
        // TDengine writes months as n, as m stands for minutes.
        for (auto at = t.find("mo"); at != std::string::npos; at = t.find("mo", at)) t.replace(at, 2, "n");
        if (offset != 0) {
          t = nb::text::Trim(t);
          // The closing parenthesis goes first so that the offset can be added inside it.
          std::erase(t, ')');
          t += "," + std::to_string(offset) + "s)";
        }
        out = "interval" + t;
      }
      return out;
    };

    if (quarter) {
      auto common = CommonOf(item, project, noGroup, false);
      NB_TRY(common);
      std::optional<std::int64_t> count;
      std::optional<json::Time> lower, upper;
      // Splits a group into its number text and its unit, so time(1q) gives 1 and q. A group in
      // another unit, such as minutes, does not match and is passed over.
      static const std::regex kBucket(R"(^\s*time\(\s*([^)]*?)(q|w|y|d|h|mo)\s*\)\s*$)");
      for (const auto& w : where) {
        for (const auto& g : groups) {
          std::smatch m;
          if (!std::regex_match(g, m, kBucket)) continue;
          auto n = Atoi(m[1].str());
          if (!n) return errors::Err(errors::Errorf("InfluxDB SQL时间分组参数的数字部分不是整数:%+v", n.error().Error()));
          if (m[2] == "q") count = *n;
          std::string b;
          if (w.find("now") == std::string::npos && q::LowerBoundText(w, &b) && w.find('>') != std::string::npos) {
            // A bound containing Z is read as UTC, any other in local time. The upper bound below
            // follows the same rule.
            auto zone = b.find('Z') != std::string::npos ? timex::Zone::UTC() : timex::Zone::Local();
            auto tm = timex::ConvertStringToTime(timex::FormatTimeFormat(b), b, zone);
            if (!tm) return errors::Err(errors::Errorf("UTC时间转time.Time失败:%s", tm.error().Error()));
            lower = *tm;
            break;
          }
        }
        std::string b;
        if (w.find('<') != std::string::npos && q::UpperBoundText(w, &b)) {
          // An upper bound on now takes the current time. A lower bound on now is not read above,
          // so another condition has to supply it or the item is refused.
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
      auto tail = TailOf(item);
      NB_TRY(tail);
      const std::string iv = intervalOf(0);
      p.path = Path::Quarter;
      for (const auto& win : *windows) {
        // The label is the month in which the window starts, in UTC+8: a start of 2023-12-31 16:00
        // UTC is labelled 2024-01.
        auto cn = timex::CivilOf(json::Time{win.start.UnixNano(), 8 * 3600});
        p.labels.push_back(errors::Sprintf("%04d-%02d", cn.year, static_cast<std::int64_t>(cn.month)));
        std::string cond =
            errors::Sprintf(common->written ? " and ts >= '%s' and ts < '%s' " : " where ts >= '%s' and ts < '%s' ",
                            q::RFC3339Own(timex::GetUTCTimeNow(win.start)), q::RFC3339Own(timex::GetUTCTimeNow(win.end))) +
            *other;
        p.statements.push_back(Statement(*common, cond, iv, groupBy, *tail));
      }
      formatTagAliasMap(common->fieldTexts, alias, common->table);
      p.table = common->table;
      p.idText = common->idText;
      plan.push_back(std::move(p));
      continue;
    }

    // one statement
    std::int64_t offset = 0;
    // Looks for the interval offset from a lower bound and the bucket length. Each condition is
    // tried against the first time group with a non-zero length, and a later usable bound replaces
    // an earlier one.
    for (const auto& w : where) {
      for (const auto& g : groups) {
        if (!nb::pkg::utils::IsTimeGroup(g)) continue;
        auto len = OffsetBucket(g);
        NB_TRY(len);
        if (*len == 0) continue;
        std::string b;
        if (w.find("now") == std::string::npos && w.find('>') != std::string::npos && q::LowerBoundText(w, &b)) {
          // An unreadable bound is an error only if it contains Z. Otherwise the offset stays as
          // it was.
          auto t = q::ReadBound(b);
          if (t) offset = nb::pkg::utils::GetInfluxOffset(t->Unix(), *len);
          else if (b.find('Z') != std::string::npos) return errors::Err(t.error());
        }
        break;
      }
    }
    auto common = CommonOf(item, project, noGroup, false);
    NB_TRY(common);
    std::string cond;
    for (const auto& w : where) {
      // The check is repeated to learn whether the condition has an or at its top level. Such a
      // text needs parentheses, or the and around it would bind to only one side: a = 1 or b = 2
      // is sent as ( a = 1 or b = 2 ).
      bool topOr = false;
      NB_TRY(q::CheckConditionIn(q::Dialect::Taos, "where", w, &topOr));
      std::string t = TaosWhere(w);
      cond += common->open() + (topOr ? "( " + t + " )" : t);
    }
    auto other = Other(item, common->written);
    NB_TRY(other);
    // Other does not set the flag, so it is set here; otherwise the null filter below would open a
    // second where.
    if (!other->empty()) common->written = true;
    cond += *other;
    const json::Value* fields = Member(item, "fields");
    if (noGroup && common->noPloy && fields && fields->if_list())
      for (const auto& f : common->fieldTexts) {
        // Reduces the field to its column name, since the filter needs the column and not its
        // alias: "v" AS x becomes v and adds v<> 'null'. The tests are joined with and, so a row
        // must pass for each field.
        std::string name = f;
        std::erase(name, '\\');
        std::erase(name, '"');
        for (const char* as : {" as ", " AS "})
          if (auto at = name.find(as); at != std::string::npos) name = name.substr(0, at);
        name = nb::text::Trim(name);
        // Plain names go in unquoted; one with other characters, such as a-b, is put in
        // backquotes.
        const bool bare = std::all_of(name.begin(), name.end(), [](char ch) { return Word(ch); });
        cond += common->open() + (bare ? name : Backquoted(name)) + "<> 'null' ";
      }
    auto tail = TailOf(item);
    NB_TRY(tail);
    p.statements.push_back(Statement(*common, cond, intervalOf(offset), groupBy, *tail));
    formatTagAliasMap(common->fieldTexts, alias, common->table);
    p.table = common->table;
    p.idText = common->idText;
    p.hasTime = std::any_of(groups.begin(), groups.end(), [](const std::string& g) {
      return g.find("time") != std::string::npos;
    });
    p.withoutOtherGroup = tags.empty();
    p.groupTags = tags;
    // Used only when there are tags but no time group, where the rows get this start time as their
    // time cell.
    p.startTime = StartTimeOf(where);
    plan.push_back(std::move(p));
  }

  // Everything is built: run the statements in order.
  json::Array answer;
  service::tsdb::Call call{.Log = c.Ctx, .Deadline = c.Deadline};
  // An error in any statement ends the request, and the results gathered so far are not returned.
  for (auto& p : plan) {
    if (p.path == Path::Plain) {
      logger::Debugf("tsdb查询sql: %s", p.statements[0]);
      auto res = d_.TSDBClient->Query(call, project, p.statements[0]);
      NB_TRY(res);
      // Only the success of the conversion is checked here; the columns and rows are read from
      // res, which was passed by reference.
      auto conv = d_.Shape->InfluxResultConvertMapTaos(c, *res, {p.idText}, {p.table}, alias);
      NB_TRY(conv);
      std::vector<std::string> columns;
      std::vector<json::Array> values;
      if (!res->empty() && !(*res)[0].Series.empty()) {
        columns = (*res)[0].Series[0].Columns;
        values = (*res)[0].Series[0].Values;
      }
      json::Array series;
      // Without tags the rows stay together in one series, present even when there are none. With
      // tags the rows are split per tag set, and no rows give an empty list.
      if (p.withoutOtherGroup) {
        json::Array rows;
        for (auto& r : values) rows.emplace_back(std::move(r));
        series.emplace_back(json::Map{{"columns", json::Value::StringList(columns)},
                                      {"name", p.table},
                                      {"values", std::move(rows)}});
      } else if (p.hasTime) {
        series = formatGroupData(columns, values, p.table, p.groupTags);
      } else {
        series = formatGroupWithStartTimeData(columns, values, p.table, p.startTime, p.groupTags);
      }
      answer.emplace_back(json::Map{{"series", std::move(series)}});
      continue;
    }
    // Both lists grow by one entry per statement and are not reset, so the converter sees as many
    // entries as statements run so far for this item.
    std::vector<std::string> ids, tables;
    for (std::size_t k = 0; k < p.statements.size(); ++k) {
      const auto& s = p.statements[k];
      ids.push_back(p.idText);
      tables.push_back(p.table);
      logger::Debugf(p.path == Path::Period ? "sqlString:%s" : "tsdb查询sql: %s", s);
      auto res = d_.TSDBClient->Query(call, project, s);
      // A failed window statement is wrapped with the database code, whereas the plain path
      // returns the client's error as it is.
      if (!res) return errors::Err(errors::Wrap400Err(res.error(), kCodeTsdbDatabase));
      auto shaped = d_.Shape->InfluxResultConvertMapMoAndY(c, *res, ids, tables, alias);
      NB_TRY(shaped);
      if (p.path == Path::Period) {
        // the window's entry holds the converter's list as it is
        answer.emplace_back(json::Map{{"series", std::move(*shaped)}});
        continue;
      }
      // A window without data still gets an entry with an empty series, so the number of windows
      // in the answer stays constant.
      json::Value merged = shaped->empty() ? json::Value(json::Map{{"series", json::Array{}}}) : (*shaped)[0];
      // Each window receives the labels of the whole item, not just its own.
      NB_TRY(q::FillLabels(merged, p.labels));
      answer.push_back(std::move(merged));
    }
  }
  return json::Value(json::Map{{"results", std::move(answer)}});
}

}  // namespace nb::internal::app::bll
