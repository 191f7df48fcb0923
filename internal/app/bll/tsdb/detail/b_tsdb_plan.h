#pragma once
// The history-query planner every time-series dialect shares: each item is
// routed to the geographic, period, calendar or plain path, its windows are
// cut, its conditions are written in the one order of the request, and its
// statements are built by the dialect. Nothing runs here: every item is
// planned before the first statement is sent, so a refused item sends
// nothing. A dialect says only what differs between the databases: quoting,
// the time column, interval and group texts, and the statement template.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/tsdb/b_tsdb.h"
#include "internal/app/bll/tsdb/detail/b_tsdb_influxql.h"
#include "json/value.h"

namespace nb::internal::app::bll::tsdbplan {

enum class Path { Plain, Period, Calendar, Geo };

// The pieces every statement of one item shares.
struct Head {
  std::string select, from;
  std::array<std::string, 4> scopes;  // record id, departments, department scope, record scope
  bool written = false;               // a condition has opened the clause
  std::vector<std::string> fieldTexts;  // the select items, empty ones left out
  std::string table, idText;
  // " where " for the first condition written, " and " after it.
  std::string Open();
};

struct Tail {
  std::string fill, order, limit, offset;
};

struct Grouping {
  std::string interval, groupBy;
};

// How the plain path aligns its time bucket to the lower bound.
struct OffsetRule {
  std::string_view units = "smhdw";  // the bucket units with a length of their own
  bool nowMovesOn = true;            // a where text with now tries the next group item; else it ends the scan
  bool zeroMovesOn = false;          // a bucket of length 0 tries the next group item; else no offset
};

class Dialect {
 public:
  virtual ~Dialect() = default;
  // The condition grammar of "where" and "otherCondition".
  virtual influxql::Dialect Grammar() const = 0;
  // Items with "geo" take the geographic road (else they are routed like any other).
  virtual bool HasGeo() const { return false; }
  virtual std::vector<std::string> Groups(const json::Map& item) const;
  virtual bool IsPeriod(const json::Map& item) const { return item.contains("type"); }
  // The calendar unit ("mo", "y" or "q") the dialect cuts into windows
  // itself, with the group text that decides it; empty when none.
  virtual std::string CalendarUnit(const std::vector<std::string>& groups, std::string* decides) const = 0;
  virtual errors::Result<Head> HeadOf(const json::Map& item, Path path) const = 0;
  virtual std::string TimeColumn() const = 0;
  // A calendar window bound as the statement writes it.
  virtual std::string CalendarBound(const json::Time& t) const = 0;
  // A "where" text as the database reads it.
  virtual std::string RewriteWhere(const std::string& w) const { return w; }
  // Conditions the plain path writes after "otherCondition".
  virtual std::string PlainExtra(const json::Map&, Head&) const { return {}; }
  virtual OffsetRule Offset() const { return {}; }
  virtual Grouping PlainGrouping(const std::vector<std::string>& groups, std::int64_t offset) const;
  virtual Grouping CalendarGrouping(const std::vector<std::string>&) const { return {}; }
  virtual errors::Result<Tail> TailOf(const json::Map& item) const = 0;
  virtual std::string Statement(const Head& h, const std::string& conditions, const Grouping& g,
                                const Tail& t) const = 0;
};

// One planned item: its statements in order and what its answer needs.
struct Step {
  Path path = Path::Plain;
  std::vector<std::string> statements;
  std::vector<influxql::Window> windows;  // calendar: the window of each statement
  std::vector<std::string> labels;        // calendar: each window start's "2006-01" at UTC+8
  std::string table, idText;
  std::vector<std::string> fieldTexts;  // the select items, empty ones left out
  std::vector<std::string> where, groups;
  json::Array ready;  // geographic: the answered result maps
};

// The geographic road: the item's shaped result maps.
using GeoAnswer = std::function<errors::Result<json::Array>(const json::Map& item, const AliasMap& alias)>;

// Every item planned in list order ("startTime" of a copy set from "hms");
// the aliases of the select items recorded in `alias`. `now` is the upper
// bound a calendar where text with now stands for.
errors::Result<std::vector<Step>> PlanHistory(const Dialect& d, const json::Array& items, const json::Time& now,
                                              AliasMap& alias, const GeoAnswer& geo = nullptr);

// A whole decimal number, refused as the strconv conversion words it.
errors::Result<std::int64_t> WholeNumber(std::string_view s);
// "hms" of a period's settings: two parts set minute and second, else the
// parts set hour, minute and second (later parts ignored).
errors::Result<void> ApplyHms(json::Value& settings);
// The bucket offset of the plain path, in seconds (0: none).
errors::Result<std::int64_t> BucketOffset(const std::vector<std::string>& where,
                                          const std::vector<std::string>& groups, const OffsetRule& rule);
// " group by " and the group texts joined by ","; with an offset every
// time(...) text ends ",<offset>s)".
std::string GroupByWithOffset(const std::vector<std::string>& groups, std::int64_t offset);
// A select item quoted with `q`: a text with double quotes has them
// replaced by `q`, else an aggregate call gets `q` inside its parentheses,
// else the whole text is quoted; mean( becomes avg( first.
std::string QuotedSelect(std::string e, char q);
// 120170019: a client text that cannot stand in a statement.
errors::ResponseError Refused(std::string_view key, std::string_view why);
// The "fields" list of an item: nullptr, with the select list "*", when
// absent; 120170007 when it is no list.
errors::Result<const json::Array*> FieldList(const json::Map& item, Head& h);
// The select items kept for the aliases: the texts of the list, empty ones left out.
std::vector<std::string> FieldTexts(const json::Array& fields);
// "limit %.0f" and "offset %.0f" of the numbers; empty for another kind.
std::string LimitOf(const json::Map& item);
std::string OffsetOf(const json::Map& item);
// "otherCondition" joined by blanks inside " where ( " or " and ( " and " ) ",
// checked as one condition of the grammar; empty when it has no text.
errors::Result<std::string> OtherCondition(const json::Map& item, bool written, influxql::Dialect grammar);
// The list of a scope key ("andDeptId", "andDataId"): nullptr when absent
// or not a list, 120170010 when empty.
errors::Result<const json::Array*> ScopeList(const json::Map& item, std::string_view key);

}  // namespace nb::internal::app::bll::tsdbplan
