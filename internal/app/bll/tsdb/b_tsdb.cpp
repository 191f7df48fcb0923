/*
 * Narrows history queries to the rows a caller may see, hands them to the statement builder of the
 * configured database, and rounds the answered cells by the settings of their data points.
 * FindQuery puts the visible row ids into each item as "andDataId" before the builder runs, so the
 * narrowing rests on that key. The shaping goes through convert, which changes the results in
 * place and finds aliased columns under the "<table>|<alias>" keys that formatTagAliasMap writes,
 * so the alias map has to be filled first. ManualSendData takes a separate path: it checks ids and
 * visibility, then publishes the message on the topic of its row.
 */
#include "internal/app/bll/tsdb/b_tsdb.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "errors/format.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/tsdb/detail/b_tsdb_influxql.h"
#include "internal/app/model/model/m_realtime.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/module/require.h"
#include "logger/logger.h"
#include "pkg/utils/number.h"
#include "service/mq/mq.h"
#include "service/util/formatx/formatx.h"
#include "service/util/numberx/numberx.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace timex = service::util::timex;

// Of the two tag readers only Row is demanded here, while TsdbShape demands both.
errors::Result<std::shared_ptr<Tsdb>> Tsdb::New(Deps d) {
  NB_TRY(module::Check("bll::Tsdb", {module::Required("History", d.History),
                                     module::Required("bll::RowReads", d.Reads),
                                     module::Required("bll::RowContext", d.Context),
                                     module::Required("model::TableSchema", d.TableModel),
                                     module::Required("model::TableData", d.TableDataModel),
                                     module::Required("model::Realtime", d.RealtimeModel),
                                     module::Required("MQ", d.Mq),
                                     module::Need{"TagReaders", static_cast<bool>(d.Tags.Row)},
                                     module::Required("Clock", d.Clock)}));
  // The constructor is private, so std::make_shared cannot reach it; the dependencies are moved
  // only after the check has read them.
  return std::shared_ptr<Tsdb>(new Tsdb(std::move(d)));
}

errors::Result<std::shared_ptr<TsdbHistory>> TsdbHistory::New(Deps d) {
  NB_TRY(module::Check("bll::TsdbHistory", {module::Required("TSDB", d.TSDBClient),
                                            module::Required("bll::TsdbShape", d.Shape),
                                            module::Required("Clock", d.Clock)}));
  return std::shared_ptr<TsdbHistory>(new TsdbHistory(std::move(d)));
}

// Both readers are needed because convert calls Row for results that have a row id and Table for
// those that have only a table.
errors::Result<std::shared_ptr<TsdbShape>> TsdbShape::New(Deps d) {
  NB_TRY(module::Check("bll::TsdbShape", {module::Need{"TagReaders", d.Tags.Row && d.Tags.Table}}));
  return std::shared_ptr<TsdbShape>(new TsdbShape(std::move(d)));
}

json::Time TsdbHistory::now() const { return timex::Now(*d_.Clock); }
json::Time Tsdb::now() const { return timex::Now(*d_.Clock); }

namespace {

// Goes through unsigned char because toupper is undefined for negative values, which the bytes of
// non-ASCII text can be where char is signed.
std::string Upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

// A caller who is not narrowed has the items passed on as sent. For a narrowed caller each item
// gets the ids of the visible rows of its table, and only then is the dialect chosen, so one
// narrowing serves the three builders.
errors::Result<json::Value> Tsdb::FindQuery(const Caller& c, json::Array items) {
  auto narrowed = d_.Context->Narrowed(c);
  NB_TRY(narrowed);
  if (*narrowed) {
    auto scope = d_.Context->GetFilterIDs(c);
    NB_TRY(scope);
    // No visible row at all ends the request here with an empty object, before any statement is
    // built.
    if (scope->empty()) return json::Value(json::Map{});
    std::map<std::string, const service::entitys::FilterTableAndData*> byTable;
    // The map holds pointers into *scope, so scope must stay alive and unchanged while the items
    // are walked.
    for (const auto& e : *scope) byTable[e.TableId] = &e;  // the last entry counts
    // Keyed by table: ten items on one fully visible table cause one definition read and one row
    // query, not ten.
    std::map<std::string, json::Array> allRows;             // read once per request
    json::Array scoped;
    for (auto& v : items) {
      json::Map* item = v.if_map();
      if (!item) continue;  // no object to carry the scope: dropped
      const std::string table = influxql::TableOfItem(*item);
      json::Array ids;
      auto it = byTable.find(table);
      // "All" carries no id list, so the ids are read from the table itself with an empty query
      // option, and the builder still gets explicit ids.
      if (it != byTable.end() && it->second->All) {
        auto cached = allRows.find(table);
        if (cached == allRows.end()) {
          auto def = d_.TableModel->Get(c.Ctx, c.ProjectID, table);
          if (!def)
            return errors::Err(errors::Wrap400ErrResponse(def.error(), kCodeTsdbAllTable,
                                                          json::Value(json::Map{{"id", table}}), ""));
          service::entitys::TableSchema schema;
          NB_TRY(schema.FromEntity(&*def));
          service::reldb::QueryOption opt;
          auto rows = d_.TableDataModel->Query(c.Ctx, c.ProjectID, table, opt, {}, schema);
          NB_TRY(rows);
          json::Array got;
          // Rows without an id, or with a null one, add nothing to the list.
          for (const auto& row : rows->second)
            if (auto id = row.find("id"); id != row.end() && !id->second.is_null()) got.push_back(id->second);
          cached = allRows.emplace(table, std::move(got)).first;
        }
        // Copied, not moved: later items of the same table read the cached list again.
        ids = cached->second;
      } else if (it != byTable.end()) {
        // When Data is no list, ids stays empty, as it does for a table outside the scope; the
        // item is still sent on, with an empty "andDataId".
        if (const auto* list = it->second->Data.if_list()) ids = *list;
      }
      (*item)["andDataId"] = json::Value(std::move(ids));
      // item points into v, so v may be moved only after "andDataId" is set. The assignment also
      // replaces an "andDataId" the client sent.
      scoped.push_back(std::move(v));
    }
    items = std::move(scoped);
  }
  // The type is compared in upper case, so "TDengine" and "tdengine" choose the same builder. A
  // type that is neither of the two named below, an empty one included, is treated as InfluxDB.
  const std::string type = Upper(d_.DBType);
  if (type == "TDENGINE") {
    auto r = d_.History->taosFindFilterV2(c, items);
    if (!r) return errors::Err(errors::Wrap400Err(r.error(), kCodeTsdbTaos));
    return r;
  }
  if (type == "CASSANDRA") {
    auto r = d_.History->cassandraFindFilter(c, items);
    if (!r) return errors::Err(errors::Wrap400Err(r.error(), kCodeTsdbQuery));
    return r;
  }
  auto r = d_.History->influxDBFindFilterV2(c, items);
  if (!r) return errors::Err(errors::Wrap400Err(r.error(), kCodeTsdbQuery));
  return r;
}

namespace {

// Writes v recursively. With series set, v is one element of a "series" list and its known members
// come first in the fixed order; the flag is not handed down, so objects inside "tags" or "values"
// keep the map's order. A map ordered "columns", "name", "values" is thus written "name",
// "columns", "values".
void WriteOrdered(json::Writer& w, const json::Value& v, bool series) {
  if (const auto* m = v.if_map()) {
    w.BeginObject();
    static const char* const kOrder[] = {"name", "tags", "columns", "values", "partial"};
    if (series)
      for (const char* k : kOrder)
        if (auto it = m->find(k); it != m->end()) {
          w.Key(k);
          WriteOrdered(w, it->second, false);
        }
    for (const auto& [k, e] : *m) {
      // These members were written by the loop above; without the skip they would appear twice in
      // the object.
      if (series && std::find(std::begin(kOrder), std::end(kOrder), k) != std::end(kOrder)) continue;
      w.Key(k);
      // The one place that turns the series order on, at whatever depth the key occurs, provided
      // its value is a list.
      if (k == "series" && e.if_list()) {
        w.BeginArray();
        for (const auto& s : *e.if_list()) WriteOrdered(w, s, true);
        w.EndArray();
      } else {
        WriteOrdered(w, e, false);
      }
    }
    w.EndObject();
    return;
  }
  if (const auto* l = v.if_list(); l && v.is_list_kind()) {
    w.BeginArray();
    for (const auto& e : *l) WriteOrdered(w, e, false);
    w.EndArray();
    return;
  }
  w.Value(v);
}

}  // namespace

void TsdbAnswer::MarshalJSON(json::Writer& w) const { WriteOrdered(w, v, false); }

// ---- save ----

errors::Result<void> Tsdb::ManualSendData(const Caller& c, const json::Map& message) {
  // A non-empty text "id" wins; otherwise "tableDataId" is turned into text. An "id" of another
  // type counts as absent, so {"id": 7, "tableDataId": "r1"} is sent for row "r1".
  std::string rowId;
  if (auto it = message.find("id"); it != message.end() && it->second.if_string()) rowId = *it->second.if_string();
  const json::Value* tableDataId = nullptr;
  if (auto it = message.find("tableDataId"); it != message.end() && !it->second.is_null()) tableDataId = &it->second;
  if (rowId.empty() && tableDataId) rowId = service::util::formatx::InterfaceTypeToString(*tableDataId);
  if (rowId.empty()) return errors::Err(errors::New400Response(kCodeTsdbNoRowID, kMsgTsdbNoRowID));
  std::string table;
  if (auto it = message.find("tableId"); it != message.end() && it->second.if_string()) table = *it->second.if_string();
  // ids name topic levels: no level separators, wildcards or control characters
  const std::string_view bad = d_.RabbitMQ ? "/+#.*" : "/+#";
  // With RabbitMQ "a.b" is refused, since "." would split it into two topic levels; without it the
  // same id passes. The bytes are read as unsigned char so that those of UTF-8 text, negative as
  // signed char, do not count as below 0x20.
  for (const auto& part : {table, rowId})
    for (unsigned char ch : part)
      if (bad.find(static_cast<char>(ch)) != std::string_view::npos || ch < 0x20 || ch == 0x7f)
        return errors::Err(errors::New400Response(100020001, "解析请求参数发生错误 - %s",
                                                  errors::Sprintf("id[%s]含有不允许的字符", part)));
  // root, administrators, or the row within the caller's visible rows
  auto seen = d_.Reads->ViewableRows(c, table, json::Array{json::Value(rowId)});
  NB_TRY(seen);
  if (!seen->contains(rowId)) return errors::Err(errors::ErrNoPerm);
  // the message as it was sent, with the keys of the data message
  json::Map payload;
  // Only these keys are published and others in the message are dropped; a missing one is sent as
  // null, so the six keys are present in the payload whatever was sent.
  for (const char* k : {"tableId", "tableDataId", "fields", "id", "time", "inputMap"}) {
    auto it = message.find(k);
    payload[k] = it == message.end() ? json::Value() : it->second;
  }
  // The two ids are sent as text even when absent or of another type. The payload's "id" can
  // therefore be "" while the topic names the row taken from "tableDataId".
  if (!payload["tableId"].if_string()) payload["tableId"] = "";
  if (!payload["id"].if_string()) payload["id"] = "";
  auto text = json::MarshalValue(json::Value(std::move(payload)));
  NB_TRY(text);
  // The error text is passed as an argument of "%s", so a percent sign in it is not read as a
  // format.
  if (auto r = d_.Mq->Publish(c.Ctx, {"data", c.ProjectID, table, rowId}, *text); !r)
    return errors::Err(errors::New400Response(400, "%s", r.error().Error()));
  return {};
}

// ---- shaping ----

void formatTagAliasMap(const std::vector<std::string>& fields, AliasMap& alias, const std::string& table) {
  // Takes the expression from the first pair of brackets and the alias from the text after "AS ":
  // for table "tb", the item mean("t1") AS a is recorded as "tb|a" -> "t1". Items without brackets
  // record nothing, and a repeated alias of one table keeps the last expression.
  for (const auto& f : fields) {
    auto open = f.find('(');
    if (open == std::string::npos) continue;
    auto close = f.find(')', open);
    if (close == std::string::npos) continue;
    std::string expr = f.substr(open + 1, close - open - 1);
    std::erase(expr, '"');
    std::erase(expr, '(');
    // Cuts the item at the first occurrence of word and removes word from the rest: "AS a" becomes
    // "a". nullopt means the word does not occur, an empty text that nothing follows it.
    auto aliasOf = [&](const std::string& word) -> std::optional<std::string> {
      auto p = f.find(word);
      if (p == std::string::npos) return std::nullopt;
      std::string a = f.substr(p);
      for (auto q = a.find(word); q != std::string::npos; q = a.find(word)) a.erase(q, word.size());
      return a;
    };
    auto a = aliasOf("AS ");
    if (!a) continue;
    if (a->empty()) a = aliasOf("as ");
    if (a && !a->empty()) alias[table + "|" + *a] = expr;
  }
}

namespace {

// Upper-cased data-point id -> data point.
using PointMap = std::map<std::string, json::Map>;

// Entries that are no object or have no text id are left out; of two ids that differ only in case
// the later one stays. Lookups have to upper-case their key too.
PointMap PointsOf(const json::Array& tags) {
  PointMap out;
  for (const auto& t : tags)
    if (const auto* m = t.if_map())
      if (auto id = m->find("id"); id != m->end() && id->second.if_string()) out[Upper(*id->second.if_string())] = *m;
  return out;
}

// A member that is missing or of the wrong type leaves the default of ShowSetting in place.
nb::pkg::utils::ShowSetting ShowOf(const json::Map& p) {
  nb::pkg::utils::ShowSetting s;
  if (auto it = p.find("showSetting"); it != p.end())
    if (const auto* m = it->second.if_map()) {
      if (auto u = m->find("unit"); u != m->end() && u->second.if_string()) s.unit = *u->second.if_string();
      if (auto f = m->find("fixed"); f != m->end() && f->second.get_number()) s.fixed = *f->second.get_number();
      if (auto q = m->find("policy"); q != m->end() && q->second.if_string()) s.policy = *q->second.if_string();
    }
  return s;
}

// The number written with d decimals, read back.
std::optional<double> Fixed(double v, std::int64_t d) {
  // Keeps the precision between 0 and 30 digits, so -1 counts as 0 and 40 as 30. With d = 2,
  // 1234.5678 is written "1234.57" and read back as 1234.57.
  if (d < 0) d = 0;
  if (d > 30) d = 30;
  std::string s = errors::Sprintf("%." + std::to_string(d) + "f", v);
  char* end = nullptr;
  double back = std::strtod(s.c_str(), &end);
  if (!end || *end) return std::nullopt;
  return back;
}

// The value rule of one cell with its data point.
errors::Result<void> ConvertCell(json::Value& cell, const json::Map& p, const std::string& rowId) {
  // A cell that reads as no number is logged and left as it is, and the call still succeeds, so
  // one odd value does not lose the whole answer.
  auto n = nb::pkg::utils::GetFloatNumber(cell);
  if (!n) {
    logger::Warnf("(%s)数值(%+v)转float失败:%s", rowId, json::ToDisplayString(cell), n.error().Error());
    return {};
  }
  auto stats = p.find("statsMethod");
  // The runtime rule comes first: such a point is written by its "showSetting", and its "fixed" is
  // not looked at.
  if (stats != p.end() && stats->second.if_string() && *stats->second.if_string() == "runtime") {
    auto v = nb::pkg::utils::FormatRuntimeUnit(ShowOf(p), *n);
    if (!v) {
      logger::Warnf("资产(%s)的运行时长数据点(%+v)小数位数保留失败:%s", rowId, json::ToDisplayString(cell),
                    v.error().Error());
      return {};
    }
    cell = *v;
    return {};
  }
  if (auto f = p.find("fixed"); f != p.end() && !f->second.is_null()) {
    auto d = service::util::numberx::GetFloatNumber(f->second);
    // Unlike an unreadable cell, an unreadable "fixed" is an error, which ends the conversion of
    // all results.
    if (!d) return errors::Err(errors::Errorf(kMsgTsdbFixed, d.error().Error()));
    // A fractional setting is cut, not rounded: 2.9 gives 2 decimals.
    auto v = Fixed(*n, static_cast<std::int64_t>(std::trunc(*d)));
    if (!v) {
      logger::Warnf("资产(%s)的数据点(%+v)小数位数保留失败:%s", rowId, json::ToDisplayString(cell), "read back");
      return {};
    }
    cell = *v;
    return {};
  }
  // Points without a "fixed" setting, or with a null one, get this default rounding.
  cell = nb::pkg::utils::FormatFloatThreeDigit(*n);
  return {};
}

}  // namespace

// ids and tables run parallel to results: entry i names the row and table that result i was
// queried for, and a missing entry counts as "". On an error the results may already be partly
// converted, since cells are changed in place.
errors::Result<void> TsdbShape::convert(const Caller& c, std::vector<service::tsdb::QueryResult>& results,
                                   const std::vector<std::string>& ids, const std::vector<std::string>& tables,
                                   const AliasMap& alias, bool rewriteTimes) const {
  // Data points are read once per call for each row ("table|row") or table ("table"), however many
  // series share them. References into a std::map stay valid as it grows, so pm may point into it.
  std::map<std::string, PointMap> points;
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto& res = results[i];
    // Skipped without removal, so i still matches ids and tables for the results that follow.
    if (!res.Err.empty()) continue;
    const std::string r = i < ids.size() ? ids[i] : "";
    const std::string t = i < tables.size() ? tables[i] : "";
    for (auto& s : res.Series) {
      // integer time cells: the UTC+8 clock of the instant
      for (std::size_t col = 0; rewriteTimes && col < s.Columns.size(); ++col) {
        if (s.Columns[col] != "time") continue;
        for (auto& row : s.Values) {
          if (col >= row.size()) continue;
          std::optional<std::int64_t> ms;
          if (auto i64 = row[col].if_int()) ms = *i64;
          // Only digits and minus signs are accepted: "1700000000000" is taken as milliseconds,
          // while "12.5" leaves the cell unchanged.
          if (auto nt = row[col].if_number_text();
              nt && !nt->empty() && nt->find_first_not_of("-0123456789") == std::string::npos)
            ms = std::atoll(nt->c_str());
          if (!ms) continue;
          // Milliseconds times 1'000'000 are the nanoseconds FromUnixNano takes.
          row[col] = json::Value(influxql::ChinaClockMillis(json::Time::FromUnixNano(*ms * 1'000'000)));
        }
        // Only the first "time" column is rewritten.
        break;
      }
      const PointMap* pm = nullptr;
      static const PointMap kNone;
      // A row id takes precedence over the table, so the row's own data points decide the rounding
      // when both are known.
      if (!r.empty()) {
        std::string key = t + "|" + r;
        auto it = points.find(key);
        if (it == points.end()) {
          auto tags = d_.Tags.Row(c.Ctx, c.ProjectID, t, json::Value(r));
          if (!tags)
            return errors::Err(errors::Wrap400ErrResponse(tags.error(), kCodeTsdbRowTags,
                                                          json::Value(json::Map{{"dataID", r}}), ""));
          it = points.emplace(key, PointsOf(*tags)).first;
        }
        pm = &it->second;
      } else if (!t.empty()) {
        auto it = points.find(t);
        if (it == points.end()) {
          auto tags = d_.Tags.Table(c.Ctx, c.ProjectID, t);
          if (!tags)
            return errors::Err(errors::Wrap400ErrResponse(tags.error(), kCodeTsdbTableTags,
                                                          json::Value(json::Map{{"tableID", t}}), ""));
          it = points.emplace(t, PointsOf(*tags)).first;
        }
        pm = &it->second;
      } else {
        // With neither row nor table there is no data point to go by, and the cells of the series
        // keep their values.
        pm = &kNone;
      }
      for (auto& row : s.Values) {
        // Cells are matched to column names by position, so a row of another length is left
        // unconverted.
        if (row.size() != s.Columns.size()) continue;
        for (std::size_t col = 0; col < row.size(); ++col) {
          const std::string& name = s.Columns[col];
          if (name == "time") continue;
          // The column name itself is tried as a data-point id first, then the alias. In table
          // "tb" the column "a" leads over "tb|a" -> "t1" to the point "T1"; a column that neither
          // way finds stays as it is.
          auto p = pm->find(Upper(name));
          if (p == pm->end()) {
            auto a = alias.find(t + "|" + name);
            if (a == alias.end()) continue;
            p = pm->find(Upper(a->second));
            if (p == pm->end()) continue;
          }
          if (auto rr = ConvertCell(row[col], p->second, r); !rr) return rr;
        }
      }
    }
  }
  return {};
}

// Failed results give no entry, so the answer can be shorter than results and its positions need
// not match ids. A result without series still gives an empty "series" list.
errors::Result<json::Array> TsdbShape::InfluxResultConvertMap(const Caller& c,
                                                         std::vector<service::tsdb::QueryResult>& results,
                                                         const std::vector<std::string>& ids,
                                                         const std::vector<std::string>& tables,
                                                         const AliasMap& alias) const {
  NB_TRY(convert(c, results, ids, tables, alias));
  json::Array out;
  for (const auto& res : results) {
    if (!res.Err.empty()) continue;
    json::Array series;
    for (const auto& s : res.Series) series.push_back(s.ToValue());
    out.emplace_back(json::Map{{"series", std::move(series)}});
  }
  return out;
}

// Two results with one series each, of 3 and 2 rows, become one series of 5 rows under the name
// and columns of the second. The rows are joined in result order and are not sorted or matched to
// those columns, so the results need the same column order.
errors::Result<json::Array> TsdbShape::InfluxResultConvertMapMoAndY(const Caller& c,
                                                               std::vector<service::tsdb::QueryResult>& results,
                                                               const std::vector<std::string>& ids,
                                                               const std::vector<std::string>& tables,
                                                               const AliasMap& alias) const {
  NB_TRY(convert(c, results, ids, tables, alias));
  std::vector<json::Array> rows;
  const std::vector<service::tsdb::Series>* last = nullptr;
  for (const auto& res : results) {
    if (!res.Err.empty()) continue;
    for (const auto& s : res.Series)
      for (const auto& row : s.Values) rows.push_back(row);
    // Only a result that has series is remembered, which makes copy[0] below valid. If there is
    // none, the answer is a single object with an empty "series" list.
    if (!res.Series.empty()) last = &res.Series;
  }
  json::Array series;
  if (last) {
    // A copy, so that replacing the rows of the first series leaves the caller's results
    // untouched.
    auto copy = *last;
    copy[0].Values = std::move(rows);
    for (const auto& s : copy) series.push_back(s.ToValue());
  }
  return json::Array{json::Value(json::Map{{"series", std::move(series)}})};
}

}  // namespace nb::internal::app::bll
