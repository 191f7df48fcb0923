// The asset record list: the caller's scope, the filter rewriting, the store
// listing and the result processing.

#include <chrono>
#include <set>
#include <unordered_map>
#include <utility>

#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/bll/records/b_table_record.h"
#include "internal/app/bll/records/detail/b_table_record_filter.h"
#include "internal/app/bll/definitions/b_table_schema_rules.h"
#include "internal/app/model/model/m_realtime.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/m_wrap.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace rf = record_filter;
using service::reldb::QueryOption;

namespace {

// Milliseconds since 1970 as a time; seconds and the rest apart, so that
// times past 2262 (beyond nanoseconds in 64 bits) stay right.
json::Time TimeOfMillis(std::int64_t ms) {
  std::int64_t sec = ms / 1000, rest = ms % 1000;
  if (rest < 0) sec -= 1, rest += 1000;
  return json::Time::FromUnix(sec, rest * 1'000'000);
}

std::string KeyOf(const std::pair<std::string, std::string>& k) { return k.first + "|" + k.second; }

}  // namespace

bool TableRecord::MissingColumn(const errors::ResponseError& e) { return model::TableRecord::MissingColumn(e); }

errors::Result<TableRecord::Listing> TableRecord::Query(const Caller& c, std::string_view archive, QueryOption& q) {
  return query(c, archive, q, false);
}

errors::Result<TableRecord::Listing> TableRecord::QueryV2(const Caller& c, std::string_view archive, QueryOption& q) {
  return query(c, archive, q, true);
}

errors::Result<TableRecord::Listing> TableRecord::query(const Caller& c, std::string_view archive, QueryOption& q,
                                                        bool v2) {
  const Listing none{0, {}};
  // the feature keys of every work table make the record's columns
  QueryOption defs;
  defs.Project["function"] = json::Value(std::int64_t{1});
  auto tables = d_.TableModel->Query(c.Ctx, c.ProjectID, std::move(defs));
  NB_TRY(tables);
  std::vector<std::string> allFunction;
  std::set<std::string> seen;
  for (const auto& t : tables->second) {
    entitys::TableSchema def;
    NB_TRY(def.FromEntity(&t));
    if (def.Function)
      for (const auto& f : *def.Function)
        if (seen.insert(f).second) allFunction.push_back(f);
  }
  entitys::TableSchema tableInfo;
  tableInfo.Function = allFunction;

  NB_TRY(rf::Head(q));

  // Who asks: the archive grants nothing, its callers are scoped as for
  // live records.
  bool root = !c.UserID.empty() && c.UserID == d_.RootUserName;
  bool restricted = false;
  if (!root) {
    auto narrowed = Narrowed(c);
    NB_TRY(narrowed);
    restricted = *narrowed;
  }
  if (restricted) {
    auto scope = d_.Context->GetFilterIDs(c);
    NB_TRY(scope);
    if (scope->empty()) return none;
    rf::RequireOneOf(q.Filter, rf::ScopeConditions(*scope));
  }

  bool hasFocus = q.Project.count("focus") > 0;
  // nothing orders by the parent row
  if (!q.Project.empty()) q.Sort.erase("parent");

  auto depts = d_.TableModel->GetDeptTypeTable(c.Ctx, c.ProjectID);
  NB_TRY(depts);
  rf::State st;
  for (const auto& d : *depts) {
    st.DeptTables.push_back(d.ID);
    if (d.ID == "department") st.HasDeptTable = true;
  }
  rf::Neighbours n;
  n.Users = [&](const std::vector<std::string>& ids) {
    return d_.Context->QueryTableDataUserByUser(c, ids);
  };
  n.Depts = [&](const std::string& table, const json::Array& ids) {
    return d_.Context->QueryTableDataDeptByDept(c, table, ids);
  };
  n.Children = [&](const std::string& table, const json::Array& ids) {
    return d_.TableDataModel->QueryChildTableDataByParent(c.Ctx, c.ProjectID, table, ids);
  };
  n.Focus = [&](const json::Value& focus) -> errors::Result<json::Array> {
    auto rows = d_.TableRecordModel->FocusRows(c.Ctx, c.ProjectID,
                                            json::Map{{"userId", json::Value(c.UserID)}, {"focus", focus}});
    NB_TRY(rows);
    json::Array conds;
    for (const auto& r : *rows)
      conds.push_back(json::Value::Object(
          {{"tableInfo", json::Value(r.TableId)}, {"tableData", json::Value(r.TableDataId)}}));
    return conds;
  };
  auto go = rf::Rewrite(q, st, n);
  NB_TRY(go);
  if (!*go) return none;
  hasFocus = hasFocus || st.HasFocus;
  q.Filter.erase("connectTime");

  // with realtime filters the store answers every match and the page is
  // cut after filtering
  json::Map page;
  if (!st.Params.empty()) {
    if (q.Limit) page["limit"] = json::Value(*q.Limit);
    if (q.Skip) page["skip"] = json::Value(*q.Skip);
    q.Limit.reset();
    q.Skip.reset();
  }
  if (!restricted) logger::WithContext(c.Ctx).Debugf("query: %s", json::MarshalValue(q.Filter).value_or(""));

  if (!q.GroupBy.empty()) return d_.TableRecordModel->QueryGroup(c.Ctx, c.ProjectID, tableInfo, q);

  // the second listing labels rows by their display field, the first
  // answers the platform departments of the rows
  const model::RecordShape shape = v2 ? model::RecordShape{.labels = true}
                                      : model::RecordShape{.platformDepartments = true};
  auto list = [&](QueryOption& o, const std::vector<std::string>& bare) {
    return d_.TableRecordModel->List(c.Ctx, c.ProjectID, archive, tableInfo, o, bare, shape);
  };
  if (st.Params.empty()) {
    // the online filter needs the record's table and row, embedded or not
    std::vector<std::string> bare;
    if (st.Online) bare = {"tableInfo", "tableData"};
    auto stored = list(q, bare);
    NB_TRY(stored);
    Found found{.count = stored->first};
    auto& records = stored->second;
    found.keys.reserve(records.size());
    for (const auto& rec : records) {
      auto k = rf::RecordKey(rec);
      NB_TRY(k);
      found.keys.push_back(std::move(*k));
    }
    found.page = [&](const std::vector<std::size_t>& at) -> errors::Result<std::vector<json::Map>> {
      std::vector<json::Map> out;
      out.reserve(at.size());
      for (std::size_t i : at) out.push_back(std::move(records[i]));
      return out;
    };
    return processResult(c, restricted, hasFocus, st.Online, st.Params, page, std::move(found));
  }
  // With realtime filters the store answers every match: those are read
  // as their table and row alone, and the page the filters keep is read
  // again with the related objects the projection names.
  auto refs = d_.TableRecordModel->ListRefs(c.Ctx, c.ProjectID, archive, tableInfo, q);
  NB_TRY(refs);
  Found found{.count = refs->first};
  found.keys.reserve(refs->second.size());
  for (const auto& r : refs->second) {
    auto k = rf::RecordKey(r.tableInfo ? &*r.tableInfo : nullptr, r.tableData ? &*r.tableData : nullptr);
    NB_TRY(k);
    found.keys.push_back(std::move(*k));
  }
  found.page = [&](const std::vector<std::size_t>& at) -> errors::Result<std::vector<json::Map>> {
    std::vector<const json::Value*> kept;
    json::Array ids;
    for (std::size_t i : at)
      if (const auto& id = refs->second[i].id) {
        kept.push_back(&*id);
        ids.push_back(*id);
      }
    if (at.empty()) return std::vector<json::Map>{};
    QueryOption again = q;
    again.Filter = json::Map{{"id", json::Value::Object({{"$in", json::Value::List(std::move(ids))}})}};
    again.WithCount.reset();
    // the table and row stay as stored beside the related objects, as the
    // online filter's listing leaves them
    auto full = list(again, {"tableInfo", "tableData"});
    NB_TRY(full);
    q.Project = std::move(again.Project);
    // in the order the filters kept; a record removed meanwhile leaves the page
    std::map<std::string, json::Map> byID;
    for (auto& rec : full->second)
      if (auto id = rec.find("id"); id != rec.end()) byID.emplace(json::MarshalValue(id->second).value_or(""), std::move(rec));
    std::vector<json::Map> out;
    for (const json::Value* id : kept)
      if (auto f = byID.find(json::MarshalValue(*id).value_or("")); f != byID.end()) out.push_back(std::move(f->second));
    return out;
  };
  return processResult(c, restricted, hasFocus, st.Online, st.Params, page, std::move(found));
}

errors::Result<TableRecord::Listing> TableRecord::processResult(const Caller& c, bool restricted, bool hasFocus,
                                                                std::optional<bool> online,
                                                                const std::map<std::string, json::Value>& params,
                                                                const json::Map& page, Found found) {
  // the distinct record keys, each with its place in the pipeline's rows
  std::unordered_map<std::string, std::size_t> slotOf;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::optional<std::size_t>> slots;
  slots.reserve(found.keys.size());
  for (auto& k : found.keys) {
    if (!k) {
      slots.emplace_back();
      continue;
    }
    auto [at, added] = slotOf.emplace(KeyOf(*k), pairs.size());
    if (added) pairs.push_back(std::move(*k));
    slots.emplace_back(at->second);
  }
  if (found.keys.empty()) return Listing{found.count, {}};

  // the global rules naming a listed record, in one request
  auto rules = GlobalRules(d_.QueryRule, c);
  std::vector<entitys::RuleDetailOutput> chosen;
  for (auto& r : rules) {
    if (r.Range.Type != "tableData") continue;
    for (const auto& t : r.Range.Tags)
      if (slotOf.count(t.Table.ID + "|" + t.TableData.ID)) {
        chosen.push_back(std::move(r));
        break;
      }
  }

  // the caller's focus flags, in one read
  std::map<std::string, bool> focus;
  if (hasFocus) {
    std::set<std::string> tableIds;
    for (const auto& p : pairs) tableIds.insert(p.first);
    json::Array ids;
    for (const auto& t : tableIds) ids.push_back(json::Value(t));
    auto rows = d_.TableRecordModel->FocusRows(
        c.Ctx, c.ProjectID,
        json::Map{{"userId", json::Value(c.UserID)},
                  {"tableId", json::Value::Object({{"$in", json::Value::List(std::move(ids))}})}});
    NB_TRY(rows);
    for (const auto& r : *rows) focus.emplace(r.TableId + "|" + r.TableDataId, r.Focus.value_or(false));
  }

  // realtime values and online states in one pipeline
  errors::Result<std::vector<model::TableRecord::RowState>> states = std::vector<model::TableRecord::RowState>{};
  if (!pairs.empty())
    states = d_.RealtimeModel ? d_.RealtimeModel->RowStates(c.Ctx, c.ProjectID, pairs, !params.empty(), true)
                              : errors::Err(model::MissingCollaborator("model::TableRecord", "RedisDB"));
  if (!states) {
    auto cause = errors::Wrap400Err(states.error(), rf::kCodeOnline);
    return errors::Err(online ? errors::Wrap400Err(cause, rf::kCodeResult) : cause);
  }
  std::vector<rf::Listed> listed(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i]) listed[i] = {&pairs[*slots[i]], &(*states)[*slots[i]]};
  const std::int64_t now = service::clock::UnixMillis(*d_.Clock);
  auto kept = rf::KeptPositions(online, listed, params, page, found.count, now);
  if (!kept) return errors::Err(errors::Wrap400Err(kept.error(), rf::kCodeResult));
  auto records = found.page(kept->second);
  NB_TRY(records);

  // each record of the page
  for (auto& rec : *records) {
    auto k = rf::RecordKey(rec);
    NB_TRY(k);
    if (hasFocus) {
      bool on = false;
      if (*k)
        if (auto f = focus.find(KeyOf(**k)); f != focus.end()) on = f->second;
      rec["focus"] = json::Value(on);
    }
    if (*k) {
      auto s = slotOf.find(KeyOf(**k));
      const model::TableRecord::RowState* state = s == slotOf.end() ? nullptr : &(*states)[s->second];
      if (state && state->Online && rf::SameKey(state->Online->TableId, state->Online->ID, **k)) {
        const auto& o = *state->Online;
        if (o.ConnectTime != 0) rec["connectTime"] = json::Value(TimeOfMillis(o.ConnectTime));
        if (o.TimeoutTime != 0) rec["timeoutTime"] = json::Value(TimeOfMillis(o.TimeoutTime));
        rec["online"] = json::Value(o.TimeoutTime >= now);
      }
    }
    DecodeFeatures(rec);
    if (!chosen.empty()) MergeListedRecordGlobalRules(rec, chosen);
    if (restricted) MaskSecrets(rec);
  }
  return Listing{kept->first, std::move(*records)};
}

}  // namespace nb::internal::app::bll
