/*
 * Answers items that carry a region by way of Flux: it writes a query, has a supplied runner
 * execute it and turns the records into the series form the shaper takes. Statement gathers
 * pipeline stages in order and joins them with "|>", checking or escaping item text as it goes.
 * Collect then pivots the records, which hold one field each, into rows with one column per field.
 * Road binds these steps into one callable: statement, remaining time, run, collect, shape; an
 * error in any step ends the call.
 */
#include "internal/app/bll/tsdb/b_tsdb_geo.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <utility>

#include "internal/app/bll/tsdb/detail/b_tsdb_influxql.h"
#include "internal/app/bll/tsdb/detail/b_tsdb_items.h"
#include "logger/logger.h"
#include "pkg/utils/analyze.h"
#include "pkg/utils/number.h"
#include "service/util/formatx/formatx.h"
#include "json/text.h"

namespace nb::internal::app::bll::geo {

namespace {

namespace q = influxql;
using tsdbitem::Member;

// The key names the part of the item at fault and the reason quotes or describes it; both go into
// the message.
errors::ResponseError Refused(std::string_view key, const std::string& why) {
  return errors::New400Response(kCodeTsdbClientText, kMsgTsdbClientText, std::string(key), why);
}

// A Flux string literal's content.
std::string FluxString(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    // In Flux "${...}" inside a string is evaluated, so the dollar sign is escaped too: a"${x}
    // becomes a\"\${x}.
    if (c == '$') {
      out += "\\$";  // no interpolation
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Exact match only, so an expression such as "now() - 1h" is not taken as a bound.
bool IsNow(const std::string& b) { return b == "now()"; }

// Date "T" clock with "Z" or an offset, as the bound reader takes it.
bool IsRfc3339Time(const std::string& b) { return b.find('T') != std::string::npos && q::ReadBound(b).has_value(); }

// An optional sign, then number-unit pairs ("-1h30m"), ending in a unit.
bool IsDuration(std::string_view s) {
  // For "-1h30m" the sign is dropped, the rest starts with a digit and ends in a letter, and it
  // passes. "1h30" fails for want of a last unit. Letters are looked up one at a time, which is
  // how "mo" and "ms" get through.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front())) ||
      std::isdigit(static_cast<unsigned char>(s.back())))
    return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)) && std::string_view("nsumhdwoy").find(c) == std::string_view::npos)
      return false;
  return true;
}

// A range bound: an RFC 3339 time, a duration or now().
errors::Result<void> CheckBound(const std::string& b) {
  // Flux writes times, durations and now() without quotes, so a bound goes into the query bare and
  // must have one of these three shapes.
  if (IsNow(b) || IsRfc3339Time(b) || IsDuration(b)) return {};
  return errors::Err(Refused("where", "时间范围 " + b));
}

std::string Number(double v) {
  char buf[64];
  // Fixed notation with six decimals: 120 becomes 120.000000. The decimal point makes it a float
  // in Flux, which keeps integers apart from floats.
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

// A missing key and a value that is not a number end in the same refusal, which names the key.
errors::Result<double> NumberOf(const json::Map& m, const char* key) {
  const json::Value* v = Member(m, key);
  auto n = v ? v->get_number() : std::nullopt;
  if (!n) return errors::Err(Refused("geo", std::string(key) + " 不是数字"));
  return *n;
}

// The region stage, or "" for a type without one.
errors::Result<std::string> Region(const json::Map& g) {
  const json::Value* type = Member(g, "type");
  const std::string* t = type ? type->if_string() : nullptr;
  // The empty text means "no region" rather than an error: Statement then adds neither the stage
  // nor the import. An unknown type ends the same way further down.
  if (!t) return std::string();
  std::string region;
  // "{k1: v1, k2: v2}" of the region's numbers
  auto numbers = [&](std::initializer_list<const char*> keys) -> errors::Result<std::string> {
    std::string parts;
    // For a circle this gives {lat: 31.200000, lon: 121.500000, radius: 10.000000}. The first key
    // without a number ends the whole statement, whereas a polygon just skips such a point.
    for (const char* k : keys) {
      auto n = NumberOf(g, k);
      NB_TRY(n);
      parts += std::string(parts.empty() ? "" : ", ") + k + ": " + Number(*n);
    }
    return "{" + parts + "}";
  };
  if (*t == "box" || *t == "circle") {
    auto r = *t == "box" ? numbers({"minLat", "maxLat", "minLon", "maxLon"}) : numbers({"lat", "lon", "radius"});
    NB_TRY(r);
    region = std::move(*r);
  } else if (*t == "polygon") {
    std::string points;
    if (const json::Value* ps = Member(g, "points"); ps && ps->if_list())
      for (const auto& p : *ps->if_list()) {
        const json::Map* pm = p.if_map();
        if (!pm) continue;
        const json::Value* lat = Member(*pm, "lat");
        const json::Value* lon = Member(*pm, "lon");
        auto la = lat ? lat->get_number() : std::nullopt;
        auto lo = lon ? lon->get_number() : std::nullopt;
        if (!la || !lo) continue;  // a point without both is left out
        points += std::string(points.empty() ? "" : ",") + "{lat:" + Number(*la) + ",lon:" + Number(*lo) + "}";
      }
    region = "{points: [" + points + "]}";
  } else {
    return std::string();
  }
  std::string out = "geo.filterRows(region: " + region;
  // Written only when the item sends a boolean; otherwise the library's own default applies.
  if (const json::Value* strict = Member(g, "strict"); strict && strict->if_bool())
    out += std::string(",strict:") + (*strict->if_bool() ? "true" : "false");
  return out + ")";
}

// fill(usePrevious: true|false) or fill(value: <number, quoted text, true, false>).
errors::Result<void> CheckFill(const std::string& f) {
  std::string t = nb::text::Trim(f);
  auto rest = [&](std::string_view key) -> std::optional<std::string> {
    // Reads "key : value" and hands back the trimmed value. The colon must follow the key, blanks
    // aside, so "values: 1" does not count as "value".
    if (!t.starts_with(key)) return std::nullopt;
    std::string r = nb::text::Trim(t.substr(key.size()));
    if (r.empty() || r[0] != ':') return std::nullopt;
    return nb::text::Trim(r.substr(1));
  };
  if (auto v = rest("usePrevious"); v && (*v == "true" || *v == "false")) return {};
  if (auto v = rest("value")) {
    if (*v == "true" || *v == "false") return {};
    double d = 0;
    // Both tests are needed: sscanf alone stops at the first foreign character and would accept
    // "5) x", while the character set also keeps out forms such as "nan" and "0x1A" that sscanf
    // reads as numbers.
    if (!v->empty() && std::sscanf(v->c_str(), "%lf", &d) == 1 &&
        v->find_first_not_of("0123456789+-.eE") == std::string::npos)
      return {};
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (v->size() >= 2 && v->front() == '"' && v->back() == '"') {
      std::string_view in(*v);
      in = in.substr(1, in.size() - 2);
      bool ok = true;
      for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\\') ++i;
        else if (in[i] == '"' || in[i] == '$') ok = false;
      }
      if (ok) return {};
    }
  }
  return errors::Err(Refused("fill", f));
}

// Used for the sort column, which is a bare name here: "time" passes, while "time desc" fails on
// its blank.
bool Identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// Builds a regex alternation. With whole set, each id is anchored by itself, so a and b give
// ^a$|^b$; one pair of anchors around the list would bind only the first and last id.
std::string Ids(const json::Array& ids, bool whole) {
  std::string out;
  for (const auto& id : ids) {
    std::string text = service::util::formatx::InterfaceTypeToString(id);
    if (!out.empty()) out.push_back('|');
    out += whole ? "^" + q::EscapeRegex(text) + "$" : q::EscapeRegex(text);
  }
  return out;
}

}  // namespace

errors::Result<std::string> Statement(const json::Map& item, const std::string& project, const std::string& table,
                                      const Options& o) {
  std::vector<std::string> stages;
  // With sharding each project has its own bucket and the measurement is the table alone: p and t1
  // give bucket p/autogen and measurement t1. Without it the bucket comes from DBName and the
  // measurement is p_t1.
  stages.push_back("from(bucket:\"" + FluxString(o.Sharding ? project : o.DBName) + "/autogen\")");

  if (const json::Value* where = Member(item, "where"); where && where->if_list()) {
    // Later conditions overwrite earlier ones, so the last lower and the last upper bound in the
    // list are used.
    std::string start, stop;
    for (const auto& w : *where->if_list()) {
      const std::string* text = w.if_string();
      if (!text) continue;
      // Takes what follows the operator and strips the single quotes, since a Flux time is written
      // bare: "time >= '2023-05-01T00:00:00Z'" gives 2023-05-01T00:00:00Z.
      auto after = [&](std::size_t at, std::size_t len) {
        std::string v = text->substr(at + len);
        std::erase(v, '\'');
        return nb::text::Trim(v);
      };
      // The two-character operators are tried before their one-character forms; otherwise ">"
      // would match inside ">=" and leave "=" at the front of the bound.
      if (auto p = text->find(">="); p != std::string::npos) start = after(p, 2);
      else if (auto p1 = text->find('>'); p1 != std::string::npos) start = after(p1, 1);
      else if (auto p2 = text->find("<="); p2 != std::string::npos) stop = after(p2, 2);
      else if (auto p3 = text->find('<'); p3 != std::string::npos) stop = after(p3, 1);
    }
    // Flux needs a start; without a stop the range runs to now
    if (start.empty()) return errors::Err(Refused("where", "缺少开始时间"));
    // The bounds are checked after the whole list is read, so only the ones that reach the query
    // can cause a refusal.
    NB_TRY(CheckBound(start));
    if (stop.empty()) {
      stages.push_back("range(start: " + start + ")");
    } else {
      NB_TRY(CheckBound(stop));
      stages.push_back("range(start: " + start + ", stop: " + stop + ")");
    }
  }

  // The filter stays open while the conditions below are appended, each starting with "and"; it is
  // closed just before it becomes a stage.
  std::string filter = "filter(fn: (r) => r._measurement == \"" +
                       FluxString(o.Sharding ? table : project + "_" + table) + "\" ";
  const json::Value* fields = Member(item, "fields");
  const json::Array* list = fields ? fields->if_list() : nullptr;
  // A list is required, but an empty one passes and adds no field condition.
  if (!list) return errors::Err(errors::New400Response(kCodeTsdbGeoFields, kMsgTsdbGeoFields));
  std::vector<std::string> points;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto* s = (*list)[i].if_string();
    if (!s) return errors::Err(q::FieldNotText(i));
    points.push_back(FluxString(::nb::pkg::utils::GetDataQueryField(*s)));
  }
  if (points.size() == 1) {
    filter += " and  r._field == \"" + points[0] + "\" ";
  } else if (points.size() > 1) {
    // Parentheses are needed because "and" binds tighter than "or" in Flux; without them the later
    // conditions would apply to the last field only. For a, b, c the loop writes b alone; for two
    // fields it does not run.
    filter += " and (  r._field == \"" + points[0] + "\" or ";
    for (std::size_t i = 1; i + 1 < points.size(); ++i) filter += " r._field == \"" + points[i] + "\" or ";
    filter += " r._field == \"" + points.back() + "\") ";
  }
  if (const json::Value* id = Member(item, "id")) {
    std::string text = service::util::formatx::InterfaceTypeToString(*id);
    if (table.empty())
      return errors::Err(errors::New400ErrResponse(kCodeTsdbIDNoTable, json::Value(json::Map{{"id", json::Value(text)}}),
                                                   kMsgTsdbIDNoTable, text));
    filter += " and r.id =~ /" + q::EscapeRegex(text) + "/ ";
  }
  if (const json::Value* d = Member(item, "department"); d && d->if_list() && !d->if_list()->empty())
    filter += " and r.department =~ /" + Ids(*d->if_list(), false) + "/ ";
  if (const json::Value* d = Member(item, "andDeptId"); d && d->if_list()) {
    // An empty scope is refused rather than skipped: leaving the condition out would return rows
    // of every department.
    if (d->if_list()->empty()) return errors::Err(errors::New400Response(kCodeTsdbNoScope, kMsgTsdbNoScope));
    filter += " and r.department =~ /" + Ids(*d->if_list(), false) + "/ ";
  }
  if (const json::Value* d = Member(item, "andDataId"); d && d->if_list()) {
    // Same rule as for departments, but here the ids must match in full, so a scope of r1 does not
    // admit r10.
    if (d->if_list()->empty()) return errors::Err(errors::New400Response(kCodeTsdbNoScope, kMsgTsdbNoScope));
    filter += " and r.id =~ /" + Ids(*d->if_list(), true) + "/ ";
  }
  stages.push_back(filter + " )");

  // Remembers whether the region stage was added, because the import it needs has to stand before
  // the whole pipeline.
  bool regional = false;
  if (const json::Value* g = Member(item, "geo"); g && g->if_map()) {
    auto region = Region(*g->if_map());
    NB_TRY(region);
    if (!region->empty()) {
      stages.push_back(*region);
      regional = true;
    }
  }
  if (const json::Value* f = Member(item, "fill"); f && f->if_string()) {
    NB_TRY(CheckFill(*f->if_string()));
    // The text goes in as the item sent it, so the check above must accept the complete argument,
    // key included.
    stages.push_back("fill(" + *f->if_string() + ")");
  }
  if (const json::Value* s = Member(item, "order"); s && s->if_string()) {
    if (!Identifier(*s->if_string())) return errors::Err(Refused("order", *s->if_string()));
    // Sorting comes before the limit so that the limit keeps the first rows in sorted order rather
    // than in storage order.
    stages.push_back("sort(columns:[\"" + *s->if_string() + "\"])");
  }
  if (const json::Value* l = Member(item, "limit"); l && l->get_number()) {
    char buf[64];
    // Flux wants an integer for n, so the shared number format with its decimals does not fit
    // here; 10 becomes "limit (n:10)" and fractions are rounded.
    std::snprintf(buf, sizeof buf, "limit (n:%.0f)", *l->get_number());
    stages.push_back(buf);
  }
  stages.push_back("yield()");
  std::string out = regional ? "import \"experimental/geo\"\n" : "";
  // Stages are joined in the order they were pushed, with the pipe only between them, so the
  // import line stays directly before from().
  for (std::size_t i = 0; i < stages.size(); ++i) out += (i ? " |> " : "") + stages[i];
  logger::Debugf("sqlString:%s", out);
  return out;
}

// Consumes the reader to its end. Three records at one time with fields a, b and c become a single
// row of four cells, the time being the first.
errors::Result<service::tsdb::QueryResult> Collect(::nb::pkg::flux::QueryTableResult& reader) {
  service::tsdb::Series s;
  // The time holds place 0, so the first field seen gets place 1.
  s.Columns.push_back("time");
  std::map<std::string, std::size_t> column;  // data point -> its place
  std::map<std::string, std::size_t> rowOf;   // time text -> its row
  bool named = false;
  while (reader.Next()) {
    const json::Map& v = reader.Record().Values();
    // The series takes its name from the first record that carries one, even if that record is
    // then passed over for lack of a time or field.
    if (!named)
      if (const json::Value* m = Member(v, "_measurement"); m && m->if_string()) {
        s.Name = *m->if_string();
        named = true;
      }
    const json::Value* t = Member(v, "_time");
    const json::Value* f = Member(v, "_field");
    if (!t || !t->if_time() || !f || !f->if_string()) continue;
    json::Value value;  // a record without a value stays null
    // The value is judged before the column and row are created, so a record that is not a number
    // leaves no empty column or row behind.
    if (const json::Value* raw = Member(v, "_value")) {
      auto n = ::nb::pkg::utils::GetFloatNumber(*raw);
      if (!n) continue;  // not a number: passed over
      value = json::Value(*n);
    }
    // For a known field emplace returns the existing place and ignores the new one, which is why
    // the current width can be offered each time.
    auto [col, fresh] = column.emplace(*f->if_string(), s.Columns.size());
    if (fresh) {
      s.Columns.push_back(*f->if_string());
      // Rows made before this field appeared get a null cell for it, which keeps all rows as wide
      // as the column list.
      for (auto& row : s.Values) row.resize(s.Columns.size());
    }
    std::string key = json::Time::FromUnixNano(t->if_time()->UnixNano(), false).RFC3339();
    // The index is taken before the push, so it is the place of the row added below. Rows
    // therefore stand in order of first appearance, not sorted by time.
    auto [at, first] = rowOf.emplace(key, s.Values.size());
    if (first) {
      json::Array row(s.Columns.size());
      row[0] = json::Value(key);
      s.Values.push_back(std::move(row));
    }
    // A second record with the same time text and field replaces the first.
    s.Values[at->second][col->second] = std::move(value);
  }
  // Next() also ends the loop on a failure, so the error must be looked at afterwards; rows read
  // up to then are dropped.
  if (reader.Err())
    return errors::Err(errors::Wrap400Err(errors::Plain(*reader.Err()), kCodeTsdbDatabase));
  service::tsdb::QueryResult out;
  // The series is added even if no record arrived, so the shaper then gets one series with just
  // the time column.
  out.Series.push_back(std::move(s));
  return out;
}

// The callable owns the options and the runner and shares the shape, so it can outlive the caller
// of Road.
GeoRoad Road(std::shared_ptr<const TsdbShape> shape, Options o, Runner run) {
  return [shape = std::move(shape), o = std::move(o), run = std::move(run)](
             const Caller& c, const json::Map& item, const AliasMap& given) -> errors::Result<json::Array> {
    const std::string table = q::TableOfItem(item);
    auto statement = Statement(item, c.ProjectID, table, o);
    NB_TRY(statement);
    // A copy, because aliases of this item's fields are added to it while the map passed in stays
    // as it was.
    AliasMap alias = given;
    if (const json::Value* f = Member(item, "fields"); f && f->if_list()) {
      auto texts = service::util::formatx::InterfaceListToStringList(*f->if_list());
      std::erase(texts, std::string());
      formatTagAliasMap(texts, alias, table);
    }
    std::optional<std::chrono::milliseconds> limit;
    // Whole milliseconds are kept, so 250.9 ms left gives 250 and less than one gives 0, which
    // counts as expired below. Without a deadline the limit stays empty.
    if (c.Deadline)
      limit = std::chrono::duration_cast<std::chrono::milliseconds>(*c.Deadline - Caller::Clock::now());
    // Stops before the runner is called when the time is already used up, since a zero or negative
    // limit has no useful meaning for it.
    if (limit && limit->count() <= 0) return errors::Err(errors::Wrap400Err(errors::Plain("context deadline exceeded"), kCodeTsdbDatabase));
    auto reader = run(*statement, limit);
    if (!reader) return errors::Err(errors::Wrap400Err(reader.error(), kCodeTsdbDatabase));
    auto collected = Collect(**reader);
    NB_TRY(collected);
    // There is exactly one result, so the id and table lists below hold one entry each; without an
    // id in the item its entry is an empty text.
    std::vector<service::tsdb::QueryResult> results{std::move(*collected)};
    std::string id;
    if (const json::Value* v = Member(item, "id")) id = service::util::formatx::InterfaceTypeToString(*v);
    return shape->InfluxResultConvertMap(c, results, {id}, {table}, alias);
  };
}

}  // namespace nb::internal::app::bll::geo
