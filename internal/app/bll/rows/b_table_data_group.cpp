// Grouped row reads: the store's grouping with relation values resolved and
// group values converted for display, and the aggregates of realtime values
// that the store cannot group (the rows are grouped here and their current
// values read through the realtime data access, one pipeline per aggregate
// and group).

#include <cmath>
#include <optional>
#include <set>

#include "internal/app/bll/rows/b_table_data_read.h"
#include "internal/app/bll/rows/detail/b_table_data_write.h"
#include "internal/app/model/model/m_realtime.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/number.h"
#include "service/util/formatx/formatx.h"
#include "service/util/numberx/numberx.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace formatx = service::util::formatx;
using namespace read;
using service::reldb::QueryOption;

namespace {

// One realtime aggregate asked for under an alias: op keeps its leading "$", as Result compares it
// that way, and point is the field looked up in a row's realtime hash.
struct Aggregate {
  std::string op;
  std::string point;
};

// alias -> (operator, data point) of the "$param-" operands
std::map<std::string, Aggregate> RealtimeAggregates(json::Map& groupFields, bool take) {
  std::map<std::string, Aggregate> out;
  for (auto& [alias, v] : groupFields) {
    json::Map* m = v.if_map();
    if (!m) continue;
    for (auto it = m->begin(); it != m->end(); ++it) {
      const std::string* s = it->second.if_string();
      // Only a "$" operator whose operand is text starting with "$param-" counts; ordinary store
      // aggregates are passed over. The empty check has to come before the first character is
      // read.
      if (it->first.empty() || it->first[0] != '$' || !s || s->rfind("$param-", 0) != 0) continue;
      std::string rest = s->substr(7);
      // The data point ends at the next "-": "$param-temp-1" leaves "temp-1" and gives "temp".
      // Without a further "-" find returns npos and the whole rest is taken.
      out[alias] = Aggregate{it->first, rest.substr(0, rest.find('-'))};
      if (take) m->erase(it);
      // One aggregate is kept per alias, the first match in map order. The break is also needed
      // after the erase, which leaves the iterator invalid.
      break;
    }
  }
  return out;
}

// Brings the shapes a relation value can have down to a list of ids. The text ["d1","d2"] gives
// two ids and plain d1 gives one. A text list holding anything but strings, such as [1,2], is kept
// whole as a single id. Null, numbers and other kinds give no ids.
std::vector<std::string> IdsOfValue(const json::Value& v) {
  std::vector<std::string> ids;
  if (const std::string* s = v.if_string()) {
    auto parsed = json::Parse(*s);
    bool texts = parsed && parsed->if_list();
    if (texts)
      for (const auto& e : *parsed->if_list()) texts = texts && e.is_string();
    if (texts) {
      for (const auto& e : *parsed->if_list()) ids.push_back(*e.if_string());
    } else {
      ids.push_back(*s);
    }
  } else if (const json::Array* a = v.if_list()) {
    for (const auto& e : *a) ids.push_back(formatx::InterfaceTypeToString(e));
  }
  return ids;
}

json::Value TextList(const std::vector<std::string>& ids) {
  json::Array a;
  for (const auto& s : ids) a.emplace_back(s);
  return json::Value::List(std::move(a));
}

// Computes one aggregate from the values already collected. known turns false only for an operator
// not handled here, which lets the caller tell "no such operator" from a true 0. Empty input gives
// 0 for every handled operator.
double Result(const std::string& op, const std::vector<double>& values, bool firstCounted, bool lastCounted,
              double first, double last, bool& known) {
  known = true;
  if (op == "$avg" || op == "$mean") {
    // no values: 0, as NaN is no JSON number
    if (values.empty()) return 0;
    double sum = 0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
  }
  if (op == "$sum") {
    double sum = 0;
    for (double v : values) sum += v;
    return sum;
  }
  // The empty check is required: max_element on an empty range returns end, which must not be
  // dereferenced.
  if (op == "$max") return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  if (op == "$min") return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
  // First and last belong to the first and last row of the group, not to the first and last value
  // found, so a missing reading on that row gives 0.
  if (op == "$first") return firstCounted ? first : 0;
  if (op == "$last") return lastCounted ? last : 0;
  known = false;
  return 0;
}

}  // namespace

bool read::HasRealtimeAggregate(const json::Map& groupFields) {
  // The scan takes a mutable map because it can also remove operands, so the const argument is
  // copied and take stays false.
  json::Map copy = groupFields;
  return !RealtimeAggregates(copy, false).empty();
}

namespace {

// group column alias -> column, in groupBy order
using Groups = std::vector<std::pair<std::string, std::string>>;

// Relation aliases of the groups get the shown values of their related rows
// (department fields are named later, from their ids).
errors::Result<void> RelatedGroupValues(model::TableSchema& defs, model::TableData& rows, const Ctx& ctx,
                                        const std::string& project, const entitys::TableSchema& def,
                                        const json::Map& cols, const std::set<std::string>& aliases,
                                        const Groups& groups, const json::Map& deptSet, Rows& objects) {
  for (auto& obj : objects)
    for (const auto& alias : aliases) {
      auto it = obj.find(alias);
      if (it == obj.end() || it->second.is_null()) continue;
      auto ids = IdsOfValue(it->second);
      if (ids.empty()) continue;
      // Column settings are stored by column name while the row carries the alias, so the alias is
      // mapped back first. An alias that is not among the groups leaves the name empty.
      std::string column;
      for (const auto& [a, col] : groups)
        if (a == alias) column = col;
      const json::Value* col = Find(cols, column);
      if (!col) continue;
      const std::string* relateTo = TextAt(*col, "relateTo");
      const std::string* relateField = TextAt(*col, "relateField");
      const std::string* relateName = TextAt(*col, "relateName");
      if (!relateTo || relateTo->empty()) continue;
      // department fields are named below, from their ids
      if (model::TableData::IsTableDeptField(def, column, deptSet)) continue;
      // The related field to show is relateField, or relateName when that is missing or empty.
      std::string shown = relateField && !relateField->empty() ? *relateField : (relateName ? *relateName : "");
      // the related rows through their own definition, with the shown key
      auto relDef = Definition(defs, ctx, project, *relateTo);
      NB_TRY(relDef);
      // A related table without a definition is still queried, with an empty schema, rather than
      // failing the whole grouped read.
      entitys::TableSchema related = *relDef ? std::move(**relDef) : entitys::TableSchema{};
      QueryOption rq;
      rq.Filter["id"] = TextList(ids);
      if (!shown.empty()) rq.Project[shown] = json::kOne;
      auto found = rows.Query(ctx, project, *relateTo, rq, {}, related);
      NB_TRY(found);
      json::Array values;
      for (const auto& r : found->second) {
        const json::Value* v = Find(r, shown);
        // A related row lacking the shown field keeps a null in the list, so the list has one
        // entry per row found.
        values.push_back(v ? *v : json::Value());
      }
      // The value becomes a list even for a single id. Its order is that of the rows returned by
      // the query, not that of the ids.
      it->second = json::Value::List(std::move(values));
    }
  return {};
}

// One aggregate over the current values of the rows ids of a group (null
// realtime: none read); unset when the operator is unknown.
std::optional<double> AggregateOf(model::Realtime* realtime, const Ctx& ctx, const std::string& project,
                                  const std::string& rowTable, const std::vector<std::string>& ids,
                                  const Aggregate& agg) {
  // Unset here does not drop the aggregate: RealtimeGroups later fills in 0 for the operators
  // Result knows.
  if (ids.empty() || !realtime) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(ids.size());
  for (const auto& id : ids) rows.emplace_back(rowTable, id);
  // One read covers the whole group, and its answers are matched to ids by index, so rows must
  // keep the order of ids.
  auto hashes = realtime->ReadRows(ctx, project, rows);
  logger::Dropped(ctx, hashes, "分组统计的实时值读取");
  std::vector<double> values;
  bool firstCounted = false, lastCounted = false;
  double first = 0, last = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string key = model::Realtime::Key(project, rowTable, ids[i]);
    std::optional<double> value;
    // A failed read does not fail the request. If the whole read failed, every row is skipped here
    // and the aggregate is taken over no values; a single bad row only leaves itself out. Testing
    // hashes first keeps the indexing behind it valid.
    if (!hashes || (*hashes)[i].Err) {
      logger::WithContext(ctx).Warnf("Redis批量查询中查询条件为%+v的查询结果出现错误", key);
      continue;
    }
    const auto& fields = (*hashes)[i].Fields;
    // Each branch that cannot produce a number logs its reason and leaves value unset. A missing
    // data point is logged at debug level only, a malformed one as an error.
    if (auto f = fields.find(agg.point); f == fields.end() || f->second.empty()) {
      logger::WithContext(ctx).Debugf("redis查询结果未包含数据点 %s 的数据", agg.point);
    } else if (auto doc = json::Parse(f->second); !doc || !doc->if_map()) {
      logger::WithContext(ctx).Errorf("Redis批量查询中查询条件为%+v的查询结果解序列化失败:%s", key,
                                      doc ? std::string("not an object") : doc.error().Error());
    } else if (auto n = service::util::numberx::GetFloat64NumberFromMap(*doc, "value"); !n) {
      logger::WithContext(ctx).Errorf("Redis批量查询中查询条件为%+v的查询结果不是数字:%s", key,
                                      n.error().Error());
    } else if (std::isfinite(*n)) {
      value = *n;
    }
    if (!value) continue;
    values.push_back(*value);
    // Position decides, not the count of values so far. With rows a, b, c and only b readable as
    // 5, $avg is 5 while $first and $last are both 0.
    if (i == 0) {
      firstCounted = true;
      first = *value;
    }
    if (i + 1 == rows.size()) {
      lastCounted = true;
      last = *value;
    }
  }
  bool known = false;
  double r = Result(agg.op, values, firstCounted, lastCounted, first, last, known);
  if (!known) return std::nullopt;
  return r;
}

// The rows grouped here by their group values, in the order first met,
// each group with its realtime aggregates; the count is the rows read.
Rows RealtimeGroups(model::Realtime* realtime, const Ctx& ctx, const std::string& project,
                    const std::string& rowTable, const Groups& groups,
                    const std::map<std::string, Aggregate>& aggregates, const Rows& objects) {
  // groups kept as value tuples, so a "|" inside a value shifts nothing
  std::vector<std::vector<std::string>> keys;
  // The map finds a group by its values but sorts them, so keys separately remembers the order in
  // which the groups were first met.
  std::map<std::vector<std::string>, std::vector<std::string>> members;
  for (const auto& row : objects) {
    const json::Value* id = Find(row, "id");
    // The id is needed to address the row's realtime hash, so a row without a text id joins no
    // group.
    if (!id || !id->is_string()) continue;
    std::vector<std::string> key;
    // The key holds the values as text, in groupBy order. With no group columns the key is empty
    // for every row, and all rows fall into a single group.
    for (const auto& [_, column] : groups)
      if (const json::Value* v = Find(row, column)) key.push_back(formatx::InterfaceTypeToString(*v));
    auto [it, fresh] = members.try_emplace(key);
    if (fresh) keys.push_back(key);
    it->second.push_back(*id->if_string());
  }
  Rows out;
  for (const auto& key : keys) {
    const std::vector<std::string>& ids = members[key];
    json::Map obj;
    // Rows are read by column name but answered by alias, and the group values leave here as text:
    // a number 3 becomes "3".
    for (std::size_t i = 0; i < groups.size() && i < key.size(); ++i) obj[groups[i].first] = json::Value(key[i]);
    for (const auto& [alias, agg] : aggregates)
      if (auto r = AggregateOf(realtime, ctx, project, rowTable, ids, agg))
        obj[alias] = json::Value(nb::pkg::utils::FormatFloatThreeDigit(*r));
    // an aggregate over a group without rows (no Redis) still answers 0
    for (const auto& [alias, agg] : aggregates) {
      // Running the operator over no values yields both its zero and whether it is known at all.
      // An unknown operator leaves its alias out of the answer, and a result already computed is
      // not overwritten.
      bool known = false;
      double zero = Result(agg.op, {}, false, false, 0, 0, known);
      if (known && !obj.count(alias)) obj[alias] = json::Value(zero);
    }
    out.push_back(std::move(obj));
  }
  return out;
}

// A group value of a time column in the text of its format.
void ShowTime(const json::Value& col, json::Value& v) {
  // Only real time values are changed. Text, including the keys written by RealtimeGroups, passes
  // through, as does a time whose column has no format or one not handled below.
  const json::Time* t = v.if_time();
  if (!t) return;
  const std::string* fmt = TextAt(col, "format");
  auto civil = service::util::timex::CivilOf(*t);
  char buf[64];
  if (fmt && *fmt == "date") {
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(civil.year), civil.month, civil.day);
    v = json::Value(std::string(buf));
  } else if (fmt && *fmt == "time") {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", civil.hour, civil.minute, civil.second);
    v = json::Value(std::string(buf));
  } else if (fmt && *fmt == "custom") {
    // A custom format without a layout leaves the time value as it is.
    if (const std::string* layout = TextAt(col, "layout")) v = json::Value(write::FormatLayout(*layout, *t));
  } else if (fmt && *fmt == "datetime") {
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(civil.year),
                  civil.month, civil.day, civil.hour, civil.minute, civil.second);
    v = json::Value(std::string(buf));
  }
}

// A group value of a selector column as its title.
void ShowTitle(const json::Value& col, json::Value& v) {
  // The column setting must be an object, as it is dereferenced unchecked. enum1 and enum_title1
  // are matched by index: with values ["a","b"] and titles ["A","B"], "b" is found at 1 and shown
  // as "B". If the title list is shorter, the raw value stays.
  const json::Value* e = Find(*col.if_map(), "enum1");
  if (!e || !e->if_list() || !v.is_string()) return;
  const json::Value* titles = Find(*col.if_map(), "enum_title1");
  const json::Array& values = *e->if_list();
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i] == v) {
      if (titles && titles->if_list() && i < titles->if_list()->size()) v = (*titles->if_list())[i];
      // Stopping at the first match matters, since v now holds the title and could match a later
      // value in the list.
      break;
    }
}

}  // namespace

// Runs the grouped read in a fixed order: query, related values, realtime grouping, display. It
// changes plan.query as it goes, so the plan's query is not the caller's original afterwards.
errors::Result<CountRows> RowReads::QueryGrouped(const Caller& c, const entity::InputParam& in, ReadPlan& plan) {
  const Ctx& ctx = c.Ctx;
  const std::string& project = in.ProjectID;
  QueryOption& q = plan.query;
  q.Project = plan.callerProj;

  Groups groups;
  // Collects only plain column references: {"kind":"$type"} gives alias kind and column type,
  // while other expressions are passed over. This must happen before GroupBy is cleared below, as
  // the realtime grouping still needs the columns.
  for (const auto& [alias, v] : q.GroupBy)
    if (const std::string* s = v.if_string(); s && !s->empty() && (*s)[0] == '$') groups.emplace_back(alias, s->substr(1));

  // realtime aggregates: the rows are read ungrouped and grouped here
  auto aggregates = RealtimeAggregates(q.GroupFields, true);
  if (!aggregates.empty()) {
    // One realtime operand switches the whole request: the store's grouping and all its group
    // fields are dropped, and only realtime aggregates are computed.
    q.GroupFields.clear();
    q.GroupBy.clear();
    // RealtimeGroups reads the group columns and the id from each row, so they are added to
    // whatever the caller's projection holds.
    for (const auto& [_, column] : groups) q.Project[column] = json::kOne;
    q.Project["id"] = json::kOne;
  }
  auto read = d_.TableDataModel->QueryGroup(ctx, project, plan.rowTable, q);
  NB_TRY(read);
  Rows objects = std::move(read->second);
  std::int64_t count = read->first;

  auto deptTables = d_.TableSchemaModel->GetDeptTypeTable(ctx, project);
  NB_TRY(deptTables);
  json::Map deptSet;
  // The map serves as a set of department table ids, so that a relation can be tested as a
  // department field without a further read.
  for (const auto& t : *deptTables) deptSet[t.ID] = json::Value(true);

  if (!plan.relationAliases.empty()) {
    NB_TRY(RelatedGroupValues(*d_.TableSchemaModel, *d_.TableDataModel, ctx, project, plan.def, plan.cols,
                              plan.relationAliases, groups, deptSet, objects));
  }

  if (!aggregates.empty()) {
    // the count of an aggregate read is its rows
    count = static_cast<std::int64_t>(objects.size());
    // Five rows in two groups therefore return a count of 5 with two objects. The realtime model
    // may be null, in which case the known aggregates answer 0.
    objects = RealtimeGroups(d_.RealtimeModel.get(), ctx, project, plan.rowTable, groups, aggregates, objects);
  }
  // Comes last because it looks values up by alias, which the realtime rows carry only after
  // grouping, and because it replaces the raw values the grouping works on.
  NB_TRY(ShowGroupValues(c, plan, groups, deptSet, objects));
  return CountRows{count, std::move(objects)};
}

// Group values for display: selector titles, times in their format, and
// department fields as the names of their departments (read as root).
errors::Result<void> RowReads::ShowGroupValues(const Caller& c, const ReadPlan& plan,
                                                const std::vector<std::pair<std::string, std::string>>& groups,
                                                const json::Map& deptSet, Rows& objects) {
  const std::string& project = c.ProjectID;
  Caller root = c;
  // Department names are looked up as root, so they do not depend on which department rows the
  // caller may see.
  root.UserID = d_.RootUserName;
  for (auto& obj : objects)
    for (const auto& [alias, column] : groups) {
      auto it = obj.find(alias);
      if (it == obj.end()) continue;
      const json::Value* col = Find(plan.cols, column);
      if (!col) continue;
      json::Value& v = it->second;
      ShowTitle(*col, v);
      ShowTime(*col, v);
      const std::string* relateTo = TextAt(*col, "relateTo");
      if (!relateTo || relateTo->empty() || !model::TableData::IsTableDeptField(plan.def, column, deptSet)) continue;
      auto ids = IdsOfValue(v);
      // Decides between a list of names and a single name. A text such as ["d1"] counts as a list
      // even with one id, while plain d1 takes the single read below.
      bool many = v.if_list() || (v.is_string() && json::Parse(*v.if_string()).value_or(json::Value()).if_list());
      if (many) {
        entity::InputParam rin;
        rin.ProjectID = project;
        rin.UserID = d_.RootUserName;
        rin.TableId = *relateTo;
        QueryOption rq;
        rq.Filter["id"] = TextList(ids);
        rq.Project["name"] = json::kOne;
        rin.SetQuery(std::move(rq));
        auto rows = Query(root, std::move(rin));
        NB_TRY(rows);
        json::Array names;
        // Departments without a text name are left out, so the list can be shorter than the ids.
        for (const auto& r : rows->second)
          if (const json::Value* n = Find(r, "name"); n && n->is_string()) names.push_back(*n);
        v = json::Value::List(std::move(names));
      } else if (v.is_string()) {
        // The empty archive argument selects the live table. Get answers an empty map for an id it
        // does not find, and the raw id then stays as the value; a real error ends the whole
        // grouped read.
        auto row = Get(root, "", v, *relateTo);
        NB_TRY(row);
        if (const json::Value* n = Find(*row, "name"); n && n->is_string()) v = *n;
      }
    }
  return {};
}

}  // namespace nb::internal::app::bll
