// The CQL dialect of the history planner: one statement per item, or one
// per period or quarter window (CQL has no time buckets of its own). Tables
// are named "s_<project>_<table>" in double quotes, with the time column
// "time"; every value is a text literal.

#include <algorithm>
#include <cmath>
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
#include "service/util/timex/timex.h"
#include "json/text.h"

namespace nb::internal::app::bll {

namespace q = influxql;
namespace timex = service::util::timex;
namespace formatx = service::util::formatx;
namespace plan = tsdbplan;
using tsdbitem::Member;

namespace {

// A CQL text literal: in single quotes, a quote doubled.
std::string Literal(const json::Value& v) {
  // A string keeps its characters and a number keeps its own text; other kinds go through the
  // formatter. The quotes are added either way, so the number 5 comes out as '5'.
  std::string s = v.if_string()         ? *v.if_string()
                  : v.if_number_text() ? *v.if_number_text()
                                       : formatx::InterfaceTypeToString(v);
  std::string out = "'";
  // Doubling happens per character: it's becomes 'it''s', so a quote inside the value cannot close
  // the literal.
  for (char ch : s) {
    if (ch == '\'') out.push_back('\'');
    out.push_back(ch);
  }
  return out + "'";
}

// An empty list gives an empty text, and "IN ( )" would be left without a value, so callers pass
// only lists that hold something.
std::string Joined(const json::Array& list) {
  std::string out;
  for (const auto& v : list) out += (out.empty() ? "" : ",") + Literal(v);
  return out;
}

// Doubles an inner double quote, since the table part of the name comes from the item and a bare
// quote would end the identifier early.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  return out + "\"";
}

// The condition's opening text, or its joined one after an earlier condition.
std::string Opened(plan::Head& h, const char* first, const char* joined) {
  // The flag in the head is shared by all four scopes: whichever is written first says "where" and
  // the rest say "and". A condition added without this call would break that.
  std::string s = h.written ? joined : first;
  h.written = true;
  return s;
}

// Supplies the planner with what differs in CQL. HeadOf and TailOf read an item into parts, and
// Statement puts the parts, the conditions and the grouping into one text.
class CqlDialect final : public plan::Dialect {
 public:
  explicit CqlDialect(std::string project) : project_(std::move(project)) {}
  q::Dialect Grammar() const override { return q::Dialect::Cql; }
  std::string TimeColumn() const override { return "time"; }
  // Goes to UTC before writing: local midnight of 2023-02-10 in Shanghai becomes
  // 2023-02-09T16:00:00Z.
  std::string CalendarBound(const json::Time& t) const override { return q::RFC3339Own(timex::GetUTCTimeNow(t)); }

  // Presence alone decides, not the kind of value: "type":1 makes a period item just as
  // "type":"day" does, while null counts as not sent.
  bool IsPeriod(const json::Map& item) const override {
    const auto* type = Member(item, "type");
    return type && !type->is_null();
  }

  // Only quarters are cut into windows; the first quarter text decides.
  std::string CalendarUnit(const std::vector<std::string>& groups, std::string* decides) const override {
    // Both "time(" and a q must occur in the same text. "time(1q)" answers "q"; "time(1mo)"
    // answers nothing and stays in the statement as a plain group by.
    for (const auto& g : groups)
      if (g.find("time(") != std::string::npos && g.find('q') != std::string::npos) {
        *decides = g;
        return "q";
      }
    return {};
  }

  // The scopes must be filled in slot order 0 to 3, because Statement prints them in that order
  // and the first one filled carries the "where".
  errors::Result<plan::Head> HeadOf(const json::Map& item, plan::Path) const override {
    plan::Head h;
    NB_TRY(SelectList(item, h));
    h.table = q::TableOfItem(item);
    h.from = Quoted("s_" + project_ + "_" + h.table);
    if (const auto* id = Member(item, "id")) {
      h.idText = formatx::InterfaceTypeToString(*id);
      // Only an item with an id needs a table at this point; the refusal leaves before any text
      // for the id is written.
      if (h.table.empty())
        return errors::Err(errors::New400ErrResponse(kCodeTsdbIDNoTable, json::Value(json::Map{{"id", h.idText}}),
                                                     kMsgTsdbIDNoTable, h.idText));
      h.scopes[0] = Opened(h, " where id = ", " and id = ") + Literal(json::Value(h.idText));
    }
    bool depts = false;
    // An empty list here just adds no condition, unlike the scope lists below, which go through
    // ScopeList and its own checks.
    if (const auto* d = Member(item, "department"); d && d->if_list() && !d->if_list()->empty()) {
      h.scopes[1] = Opened(h, " where  department IN ( ", " and  department IN ( ") + Joined(*d->if_list()) + " ) ";
      depts = true;
    }
    // Three outcomes: an error that ends the head, no list and so no condition, or a list to
    // write.
    auto deptScope = plan::ScopeList(item, "andDeptId");
    NB_TRY(deptScope);
    // Without a department filter the scope also admits rows whose department is empty: d1 and d2
    // give IN ( 'd1','d2' ,'' ). With a filter already written, the extra '' is left off.
    if (*deptScope)
      h.scopes[2] = Opened(h, " where  department IN ( ", " and department IN ( ") + Joined(**deptScope) +
                    (depts ? " ) " : " ,'' ) ");
    auto rowScope = plan::ScopeList(item, "andDataId");
    NB_TRY(rowScope);
    if (*rowScope) h.scopes[3] = Opened(h, " where  id IN ( ", " and  id IN ( ") + Joined(**rowScope) + " ) ";
    return h;
  }

  errors::Result<plan::Tail> TailOf(const json::Map& item) const override {
    plan::Tail t;
    if (const auto* o = Member(item, "order"); o && o->if_string()) {
      // The order text enters the statement unquoted, so the whole of it must be one column name,
      // quoted or not, with an optional direction. "time desc" passes; "time desc; drop" does not.
      static const std::regex kOrder(R"(^\s*"?[A-Za-z_][A-Za-z0-9_]*"?(\s+(asc|desc|ASC|DESC))?\s*$)");
      if (!std::regex_match(*o->if_string(), kOrder)) return errors::Err(plan::Refused("order", *o->if_string()));
      t.order = "order by " + *o->if_string();
    }
    t.limit = plan::LimitOf(item);
    return t;
  }

  std::string Statement(const plan::Head& h, const std::string& conditions, const plan::Grouping& g,
                        const plan::Tail& t) const override {
    static const std::string none;
    std::string out = "select " + h.select + " from " + h.from;
    // Each part gets a blank in front, so an empty part costs only an extra blank. The sequence is
    // fixed by the grammar: conditions, then grouping, order and limit.
    for (const std::string* s : {&h.scopes[0], &none, &h.scopes[1], &h.scopes[2], &h.scopes[3], &conditions,
                                 &g.groupBy, &t.order, &t.limit})
      out += " " + *s;
    return out + ";";
  }

 private:
  static errors::Result<void> SelectList(const json::Map& item, plan::Head& h) {
    auto listed = plan::FieldList(item, h);
    NB_TRY(listed);
    const json::Array* list = *listed;
    // Without a list nothing is appended here, and a bare table ends up as "select *".
    if (!list) return {};
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto* s = (*list)[i].if_string();
      if (!s) return errors::Err(q::FieldNotText(i));
      // The check comes before the quoting, so only accepted items are rewritten: v becomes "v"
      // and mean(v) becomes avg("v").
      NB_TRY(q::SelectItem(*s));
      h.select += (i == 0 ? " " : ", ") + plan::QuotedSelect(*s, '"');
    }
    h.fieldTexts = plan::FieldTexts(*list);
    return {};
  }

  std::string project_;
};

}  // namespace

// Plans every item before the first query, so a refusal in the last item still sends nothing. A
// failing query, by contrast, drops the results already gathered.
errors::Result<json::Value> TsdbHistory::cassandraFindFilter(const Caller& c, const json::Array& items) {
  const std::string& project = c.ProjectID;
  AliasMap alias;
  auto steps = plan::PlanHistory(CqlDialect(project), items, now(), alias);
  NB_TRY(steps);

  json::Array answer;
  service::tsdb::Call call{.Log = c.Ctx, .Deadline = c.Deadline};
  for (auto& p : *steps) {
    // These three lists run in step: entry i of ids and tables belongs to result i.
    std::vector<service::tsdb::QueryResult> all;
    std::vector<std::string> ids, tables;
    for (const auto& s : p.statements) {
      logger::Debugf(p.path == plan::Path::Period ? "sqlString:%s" : "tsdb查询sql: %s", s);
      auto res = d_.TSDBClient->Query(call, project, s);
      if (!res) return errors::Err(errors::Wrap400Err(res.error(), kCodeTsdbDatabase));
      // Quarter windows are only gathered here; they are shaped together once the last window of
      // the step has answered.
      if (p.path == plan::Path::Calendar) {
        for (auto& r : *res) {
          all.push_back(std::move(r));
          ids.push_back(p.idText);
          tables.push_back(p.table);
        }
        continue;
      }
      // The shaper takes one id and one table per result, so both are repeated to the length of
      // this answer.
      std::vector<std::string> one(res->size(), p.idText), oneT(res->size(), p.table);
      // Calendar steps have already left the loop body, so the second branch serves period steps,
      // each window adding its own entries.
      auto shaped = p.path == plan::Path::Plain ? d_.Shape->InfluxResultConvertMap(c, *res, one, oneT, alias)
                                          : d_.Shape->InfluxResultConvertMapMoAndY(c, *res, one, oneT, alias);
      NB_TRY(shaped);
      for (auto& e : *shaped) answer.push_back(std::move(e));
    }
    if (p.path != plan::Path::Calendar) continue;
    auto shaped = d_.Shape->InfluxResultConvertMapMoAndY(c, all, ids, tables, alias);
    NB_TRY(shaped);
    // The gathered windows become a single entry; when shaping yields nothing, an empty series
    // list stands in so that the labels have something to work on.
    json::Value merged = shaped->empty() ? json::Value(json::Map{{"series", json::Array{}}}) : (*shaped)[0];
    // Windows without data get their row here: with values for February and July, the second
    // quarter appears as 2023-04-01 with null.
    NB_TRY(q::FillLabels(merged, p.labels));
    answer.push_back(std::move(merged));
  }
  return json::Value(json::Map{{"results", std::move(answer)}});
}

}  // namespace nb::internal::app::bll
