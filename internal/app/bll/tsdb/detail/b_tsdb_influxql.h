#pragma once
// The pure pieces of the InfluxQL builder: the checks of the texts a client
// writes into a statement (conditions, select items, group, order, fill),
// literal escaping, the reading and writing of time bounds, and the windows
// of period and calendar items.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"

namespace nb::internal::app::bll::influxql {

// A condition text: comparisons of `time` or an identifier with a quoted
// text, a number, a duration, now() with an optional duration added or
// taken, or (for =~ and !~) a regular expression; joined by and / or, with
// balanced parentheses. Sets *topLevelOr when an or stands outside every
// parenthesis. Refused: 120170019 naming the key.
errors::Result<void> CheckCondition(std::string_view key, std::string_view text, bool* topLevelOr = nullptr);
// The same grammar in the words of another dialect: TDengine SQL (no
// regular expressions, `names`, now with or without parentheses) or CQL (no
// regular expressions, no or, quotes doubled instead of escaped).
enum class Dialect { Influx, Taos, Cql };
errors::Result<void> CheckConditionIn(Dialect d, std::string_view key, std::string_view text,
                                      bool* topLevelOr = nullptr);
// A select item as written into the statement: a data-point id, or one
// aggregate call around it, with an optional alias (AS alias).
errors::Result<std::string> SelectItem(std::string_view text);
// time(...) or a tag name.
errors::Result<void> CheckGroup(std::string_view text);
// time, time asc, time desc.
errors::Result<void> CheckOrder(std::string_view text);
// null, none, previous, linear or a number.
errors::Result<void> CheckFill(std::string_view text);

// The item's work table: "tablename" when it is a text, else "tableId".
std::string TableOfItem(const json::Map& item);

// 120170007 for the element at 0-based `index` of "fields" that is no text.
errors::ResponseError FieldNotText(std::size_t index);

// The measurement inside its double quotes.
std::string EscapeIdentifier(std::string_view s);
// A text inside single quotes.
std::string EscapeLiteral(std::string_view s);
// A text inside /.../, matched literally.
std::string EscapeRegex(std::string_view s);

// The statement from its 13 slots: select list, measurement, record id, an
// empty slot, departments, department scope, record scope, conditions,
// group by, fill, order, limit, offset.
std::string Statement(const std::array<std::string, 13>& slots);

// How a bound text was written, so that window bounds are written alike.
struct BoundForm {
  enum Kind { Plain, UTCFrac, UTC, Offset } kind = Plain;
  int frac = 0;
};
// The bound forms of the plain and period paths; a text with Z that cannot
// be read is 120170012, any other unreadable text too.
errors::Result<json::Time> ReadBound(std::string_view text, BoundForm* form = nullptr);
// A window bound, at UTC, in the form.
std::string WriteBound(const json::Time& t, const BoundForm& form);
// Date, T, clock and zone ("Z" at offset 0, else +hh:mm), in t's own offset.
std::string RFC3339Own(const json::Time& t);
// The clock of UTC+8 with milliseconds and "+08:00".
std::string ChinaClockMillis(const json::Time& t);

// The bound text of a where text: after >= or > (lower) or <= or < (upper),
// single quotes removed and blanks trimmed; false when the text has no
// such operator.
bool LowerBoundText(std::string_view where, std::string* out);
bool UpperBoundText(std::string_view where, std::string* out);

struct Window {
  json::Time start, end;
};
// The windows of a period item from lower to upper (codes 120170013 to
// 120170016 for failing period settings; 120170020 for a type outside the
// six or more windows than allowed).
errors::Result<std::vector<Window>> PeriodWindows(const std::string& type, const json::Value& settings,
                                                  const json::Time& lower, const json::Time& upper,
                                                  std::size_t max);
// The buckets of a calendar item ("mo", "y", "q") of n units each, at
// 00:00 UTC+8.
errors::Result<std::vector<Window>> CalendarBuckets(const std::string& unit, std::int64_t n, const json::Time& lower,
                                                    const json::Time& upper, std::size_t max);

// The first series of a quarter entry ({"series": [...]}) refilled with
// one row per window label ("2006-01"): the first row whose time cell
// ("time", "ts" or "_wstart") falls in the label's month, else the label's
// first day (UTC+8 clock, milliseconds) and nulls.
errors::Result<void> FillLabels(json::Value& entry, const std::vector<std::string>& labels);

}  // namespace nb::internal::app::bll::influxql
