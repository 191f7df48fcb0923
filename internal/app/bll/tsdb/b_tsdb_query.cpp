// The InfluxQL dialect of the history planner: measurements in double
// quotes, regular expressions for the department and record scopes, and
// statements batched in the order of the answer: plain items together at
// the end or before a calendar item, period and calendar items each as a
// batch of their own.

#include "errors/format.h"
#include "internal/app/bll/tsdb/b_tsdb.h"
#include "internal/app/bll/tsdb/detail/b_tsdb_influxql.h"
#include "internal/app/bll/tsdb/detail/b_tsdb_items.h"
#include "internal/app/bll/tsdb/detail/b_tsdb_plan.h"
#include "logger/logger.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace q = influxql;
namespace plan = tsdbplan;
using tsdbitem::Member;

namespace {

// Regular-expression alternatives of the ids, joined by `sep`.
std::string Alternatives(const std::vector<std::string>& ids, const char* sep) {
  // The separator stands just between ids, so the caller writes what goes before the first and
  // after the last. With "$|^" and the caller's "/^" and "$/" the ids a and b give /^a$|^b$/,
  // which matches whole ids.
  std::string joined;
  for (const auto& s : ids) joined += (joined.empty() ? "" : sep) + q::EscapeRegex(s);
  return joined;
}

std::vector<std::string> DepartmentTexts(const json::Array& list) {
  return service::util::formatx::InterfaceListToStringList(list);
}

std::vector<std::string> RecordTexts(const json::Array& list) {
  std::vector<std::string> out;
  for (const auto& v : list)
    out.push_back(v.if_string() ? *v.if_string() : service::util::formatx::InterfaceTypeToString(v));
  return out;
}

class InfluxDialect final : public plan::Dialect {
 public:
  InfluxDialect(std::string project, bool sharding) : project_(std::move(project)), sharding_(sharding) {}
  q::Dialect Grammar() const override { return q::Dialect::Influx; }
  bool HasGeo() const override { return true; }
  std::string TimeColumn() const override { return "time"; }
  std::string CalendarBound(const json::Time& t) const override { return q::RFC3339Own(t); }

  // mo, y or q of a time( text; the last such text decides.
  std::string CalendarUnit(const std::vector<std::string>& groups, std::string* decides) const override {
    std::string unit;
    for (const auto& g : groups) {
      // Just a time( text is looked at, so a tag such as city does not count as years because of
      // its y.
      if (g.find("time(") == std::string::npos) continue;
      std::string u;
      if (g.find("mo") != std::string::npos) u = "mo";
      else if (g.find('y') != std::string::npos) u = "y";
      else if (g.find('q') != std::string::npos) u = "q";
      if (!u.empty()) {
        unit = u;
        *decides = g;
      }
    }
    return unit;
  }

  // Open must be called in the order of the scopes, since its first call opens the clause and
  // later ones continue it; a head without id, department and scopes leaves the opening to the
  // conditions.
  errors::Result<plan::Head> HeadOf(const json::Map& item, plan::Path path) const override {
    plan::Head h;
    const json::Value* fields = Member(item, "fields");
    if (!fields) {
      h.select = "*";
    } else if (const auto* list = fields->if_list()) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        const auto* s = (*list)[i].if_string();
        if (!s) return errors::Err(q::FieldNotText(i));
        auto e = q::SelectItem(*s);
        NB_TRY(e);
        h.select += (i == 0 ? " " : ", ") + *e;
      }
      h.fieldTexts = plan::FieldTexts(*list);
    }
    h.table = q::TableOfItem(item);
    // The project prefix is joined on before escaping, so it is escaped together with the table
    // name. With sharding the name carries no project.
    h.from = q::EscapeIdentifier(sharding_ ? h.table : project_ + "_" + h.table);
    if (const auto* id = Member(item, "id")) {
      h.idText = service::util::formatx::InterfaceTypeToString(*id);
      if (h.table.empty())
        return errors::Err(errors::New400ErrResponse(kCodeTsdbIDNoTable, json::Value(json::Map{{"id", h.idText}}),
                                                     kMsgTsdbIDNoTable, h.idText));
      h.scopes[0] = h.Open() + "id = '" + q::EscapeLiteral(h.idText) + "'";
    }
    bool depts = false;
    if (const auto* d = Member(item, "department"); d && d->if_list() && !d->if_list()->empty()) {
      // one blank before department in period statements, two in the others
      const std::string o = h.Open();
      h.scopes[1] = (path == plan::Path::Period ? o : o + " ") + "department =~ /" + Alternatives(DepartmentTexts(*d->if_list()), "|") + "/ ";
      depts = true;
    }
    auto deptScope = plan::ScopeList(item, "andDeptId");
    NB_TRY(deptScope);
    // ScopeList refuses an empty list, so the expression has at least one alternative. When the
    // item named no department itself, rows with an empty department pass too; when it did, the
    // scope admits just the listed ones.
    if (*deptScope)
      h.scopes[2] = h.Open() + "( department =~ /" + Alternatives(DepartmentTexts(**deptScope), "|") +
                    (depts ? "/ ) " : "/ or department = '' ) ");
    auto rowScope = plan::ScopeList(item, "andDataId");
    NB_TRY(rowScope);
    // The anchors make each alternative match a whole id; without them an id 12 in the scope would
    // let 123 through.
    if (*rowScope) h.scopes[3] = h.Open() + "( id =~ /^" + Alternatives(RecordTexts(**rowScope), "$|^") + "$/ ) ";
    return h;
  }

  errors::Result<plan::Tail> TailOf(const json::Map& item) const override {
    plan::Tail t;
    // fill and order go into the statement unquoted, so the checks have to pass before the text is
    // used. Values that are no strings are passed over.
    if (const auto* f = Member(item, "fill"); f && f->if_string()) {
      NB_TRY(q::CheckFill(*f->if_string()));
      t.fill = "fill(" + *f->if_string() + ")";
    }
    if (const auto* o = Member(item, "order"); o && o->if_string()) {
      NB_TRY(q::CheckOrder(*o->if_string()));
      t.order = "order by " + *o->if_string();
    }
    t.limit = plan::LimitOf(item);
    t.offset = plan::OffsetOf(item);
    return t;
  }

  std::string Statement(const plan::Head& h, const std::string& conditions, const plan::Grouping& g,
                        const plan::Tail& t) const override {
    // The list is filled by position, so its order must follow the parameters of q::Statement.
    // g.interval is not written in this dialect.
    return q::Statement({h.select, h.from, h.scopes[0], "", h.scopes[1], h.scopes[2], h.scopes[3], conditions,
                         g.groupBy, t.fill, t.order, t.limit, t.offset});
  }

 private:
  std::string project_;
  bool sharding_;
};

// One call to the database: the statements of a batch in one text.
struct Batch {
  // ids and tables run parallel to the statements in text: entry k names the record and table of
  // statement k, and the converters receive both lists with the results.
  plan::Path path = plan::Path::Plain;
  std::string text;
  std::vector<std::string> ids, tables;
  std::vector<q::Window> buckets;  // calendar: the bucket of each statement
  json::Array ready;               // geographic: the answered result maps
};

// Plain items wait in one batch that runs before a calendar item and at the
// end; every other step is a batch of its own, in its place.
std::vector<Batch> Batches(std::vector<plan::Step>& steps) {
  std::vector<Batch> out;
  Batch pending;
  // Empty text means no plain item is waiting, so no empty call is queued. The reset is needed
  // because a moved-from batch has no dependable content.
  auto flush = [&] {
    if (!pending.text.empty()) out.push_back(std::move(pending));
    pending = Batch{};
  };
  for (auto& s : steps) {
    // Just a calendar step pushes the waiting items out. Plain A, period P, plain B, calendar C
    // therefore run as P, then A with B, then C, and the answer has that order too.
    if (s.path == plan::Path::Calendar) flush();
    Batch own{.path = s.path, .buckets = s.windows, .ready = std::move(s.ready)};
    Batch& b = s.path == plan::Path::Plain ? pending : own;
    // The texts are joined without a separator, so each statement has to bring its own end.
    for (const auto& st : s.statements) {
      b.text += st;
      b.ids.push_back(s.idText);
      b.tables.push_back(s.table);
    }
    if (s.path != plan::Path::Plain) out.push_back(std::move(own));
  }
  flush();
  return out;
}

// The rows of the merged calendar series, one per bucket: bucket k is
// statement k, its first row; else the bucket start in the other rows' time
// form and nulls.
void FillBuckets(json::Value& merged, const std::vector<service::tsdb::QueryResult>& res,
                 const std::vector<q::Window>& buckets) {
  json::Value* series = merged.find("series");
  if (series && series->if_list() && !series->if_list()->empty()) {
    json::Value& first = (*series->if_list())[0];
    std::size_t cols = first["columns"].size();
    json::Array rows;
    std::string lastForm;  // a matched time text
    for (std::size_t k = 0; k < buckets.size(); ++k) {
      const json::Array* row = nullptr;
      // A result that is absent or carries an error counts as an empty bucket. A row must be as
      // wide as the merged columns to be taken, and a series that does not fit is passed over for
      // the next.
      if (k < res.size() && res[k].Err.empty())
        for (const auto& s : res[k].Series)
          if (!s.Values.empty() && s.Values[0].size() == cols) {
            row = &s.Values[0];
            break;
          }
      if (row) {
        // Remembers the latest matched form, so an empty bucket follows the row before it; buckets
        // ahead of the first match use the clock form.
        if (!row->empty() && (*row)[0].if_string()) lastForm = *(*row)[0].if_string();
        rows.emplace_back(*row);
        continue;
      }
      json::Array empty;
      const auto& start = buckets[k].start;
      if (lastForm.empty()) {
        empty.emplace_back(q::ChinaClockMillis(start));
      } else if (lastForm.ends_with("Z")) {
        q::BoundForm f;
        auto dot = lastForm.find('.');
        if (dot != std::string::npos) {
          f.kind = q::BoundForm::UTCFrac;
          // The two taken off are the dot and the Z: 2023-01-01T00:00:00.123Z has 24 characters
          // with the dot at 19, so 24 - 19 - 2 = 3 digits.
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
      rows.emplace_back(std::move(empty));
    }
    first["values"] = std::move(rows);
  }
}

}  // namespace

// Plans the whole list first, then queries batch by batch; a refused item or a failed batch ends
// the call with an error and no partial answer. alias starts empty, goes through the planning and
// is then handed to the converters.
errors::Result<json::Value> TsdbHistory::influxDBFindFilterV2(const Caller& c, const json::Array& items) {
  const std::string& project = c.ProjectID;
  AliasMap alias;
  plan::GeoAnswer geo;
  // Geographic items are answered during planning through this callback, so the loop below just
  // passes on their ready maps.
  if (d_.Geo) geo = [&](const json::Map& item, const AliasMap& a) { return d_.Geo(c, item, a); };
  auto steps = plan::PlanHistory(InfluxDialect(project, d_.Sharding), items, now(), alias, geo);
  NB_TRY(steps);

  // Everything is built: run the batches in order.
  json::Array answer;
  service::tsdb::Call call{.Log = c.Ctx, .Deadline = c.Deadline};
  for (auto& b : Batches(*steps)) {
    if (b.path == plan::Path::Geo) {
      for (auto& s : b.ready) answer.push_back(std::move(s));
      continue;
    }
    if (b.path == plan::Path::Period) logger::Debugf("sqlString:%s", b.text);
    else logger::Debugf("tsdb查询sql: %s", b.text);
    auto res = d_.TSDBClient->Query(call, project, b.text);
    if (!res) return errors::Err(errors::Wrap400Err(res.error(), kCodeTsdbDatabase));
    if (b.path == plan::Path::Plain) {
      auto shaped = d_.Shape->InfluxResultConvertMap(c, *res, b.ids, b.tables, alias);
      NB_TRY(shaped);
      for (auto& s : *shaped) answer.push_back(std::move(s));
      continue;
    }
    auto shaped = d_.Shape->InfluxResultConvertMapMoAndY(c, *res, b.ids, b.tables, alias);
    NB_TRY(shaped);
    if (b.path == plan::Path::Period) {
      for (auto& s : *shaped) answer.push_back(std::move(s));
      continue;
    }
    // A calendar batch becomes one entry: the first converted map, whose rows FillBuckets lines up
    // with the buckets by means of the raw results. With nothing converted the entry is an empty
    // series list.
    json::Value merged = shaped->empty() ? json::Value(json::Map{{"series", json::Array{}}}) : (*shaped)[0];
    FillBuckets(merged, *res, b.buckets);
    answer.push_back(std::move(merged));
  }
  return json::Value(json::Map{{"results", std::move(answer)}});
}

}  // namespace nb::internal::app::bll
