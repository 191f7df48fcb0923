#include "internal/app/bll/b_relation_filter.h"

#include <algorithm>

#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace {

namespace timex = service::util::timex;

bool HasPrefix(const std::string& k, const RelationKeys& r) {
  return std::any_of(r.prefixes.begin(), r.prefixes.end(),
                     [&](const std::string& p) { return k.find(p) != std::string::npos; });
}
bool Contains(const std::vector<std::string>& l, const std::string& k) {
  return std::find(l.begin(), l.end(), k) != l.end();
}
void Project(json::Map& project, const std::string& k) { project[k] = std::int64_t{1}; }

// The "online" condition of one alternative: what the list gains after it.
void OnlineRule(json::Map& f, const json::Time& now, json::Array& appended) {
  auto it = f.find("online");
  if (it == f.end() || !it->second.is_bool()) return;
  const bool online = *it->second.if_bool();
  f.erase(it);
  auto notOff = json::Value(json::Map{
      {"$or", json::Value(json::Array{json::Value(json::Map{{"off", json::Value(false)}}),
                                      json::Value(json::Map{{"off", json::Value(json::Map{
                                                                        {"$exists", json::Value(false)}})}})})}});
  if (online) {
    f["timeoutTime"] = json::Value(json::Map{{"$gte", json::Value(now)}});
    appended.push_back(std::move(notOff));
    return;
  }
  appended.push_back(std::move(notOff));
  appended.push_back(json::Value(json::Map{
      {"$or", json::Value(json::Array{
                  json::Value(json::Map{{"timeoutTime", json::Value(json::Map{{"$lt", json::Value(now)}})}}),
                  json::Value(json::Map{{"timeoutTime", json::Value(json::Map{{"$exists", json::Value(false)}})}})})}}));
}

// Each alternative of an "$or" list: the online rule, then its related keys projected.
void OrAlternatives(json::Array& list, const RelationKeys& r, json::Map& project, const json::Time& now) {
  json::Array appended;
  for (auto& f : list)
    if (json::Map* fm = f.if_map()) {
      OnlineRule(*fm, now, appended);
      for (const auto& [k, v] : *fm)
        if (HasPrefix(k, r)) Project(project, k);
    }
  for (auto& a : appended) list.push_back(std::move(a));
}

bool HasOperator(const json::Value& v) {
  const json::Map* m = v.if_map();
  if (!m) return false;
  return std::any_of(m->begin(), m->end(), [](const auto& kv) { return kv.first.find('$') != std::string::npos; });
}

std::string BaseOf(const std::string& key) {
  std::string base = key;
  if (auto at = base.find("Id"); at != std::string::npos) base.erase(at, 2);
  return base;
}

// A relation key of one filter level: its related id and name projected,
// a text or an operator object moved to the base column.
void MoveRelationKeys(json::Map& level, const RelationKeys& r, json::Map& project) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : level)
    if (Contains(r.keys, k)) keys.push_back(k);
  for (const auto& k : keys) {
    if (r.onKey) {
      // The hook may write to the level, which moves its members: it gets
      // the value out of the level, and what it leaves of it goes back when
      // the key is still there.
      json::Value taken = std::move(level[k]);
      const bool handled = r.onKey(k, taken, level);
      if (auto it = level.find(k); it != level.end()) it->second = std::move(taken);
      if (handled) continue;
    }
    auto& v = level[k];
    const std::string base = BaseOf(k);
    Project(project, base + ".id");
    if (!Contains(r.idOnly, k)) Project(project, base + ".name");
    if (v.is_string() || HasOperator(v)) {
      json::Value moved = std::move(v);
      level.erase(k);
      level[base] = std::move(moved);
    }
  }
}

errors::Result<void> TimeTexts(json::Value& v) {
  json::Map* m = v.if_map();
  if (!m) return {};
  for (auto& [op, x] : *m)
    if (const auto* s = x.if_string()) {
      auto tm = timex::ReadTimeText(*s, timex::Zone::Local());
      if (!tm) return errors::Err(errors::Wrap400Err(tm.error(), kCodeRelationTime));
      x = json::Value(*tm);
    }
  return {};
}

}  // namespace

errors::Result<void> RewriteRelationKeys(service::reldb::QueryOption& query, const RelationKeys& r,
                                         const json::Time& now) {
  json::Map& filter = query.Filter;
  json::Map& project = query.Project;
  // first pass: related keys projected, the online rule
  for (auto& [k, v] : filter) {
    if (HasPrefix(k, r)) Project(project, k);
    if (k == "$and")
      if (json::Array* list = v.if_list())
        for (auto& e : *list)
          if (json::Map* em = e.if_map())
            for (auto& [ek, ev] : *em) {
              if (HasPrefix(ek, r)) Project(project, ek);
              if (ek.find("$or") != std::string::npos)
                if (json::Array* l = ev.if_list()) OrAlternatives(*l, r, project, now);
            }
    if (k == "$or")
      if (json::Array* list = v.if_list()) OrAlternatives(*list, r, project, now);
  }
  // second pass: relation keys moved, time texts read
  MoveRelationKeys(filter, r, project);
  for (auto& [k, v] : filter) {
    if (Contains(r.timeKeys, k)) NB_TRY(TimeTexts(v));
    if (k != "$and" && k != "$or") continue;
    json::Array* list = v.if_list();
    if (!list) continue;
    for (auto& e : *list) {
      json::Map* em = e.if_map();
      if (!em) continue;
      MoveRelationKeys(*em, r, project);
      if (k != "$and") continue;
      for (auto& [ek, ev] : *em)
        if (ek.find("$or") != std::string::npos)
          if (json::Array* l = ev.if_list())
            for (auto& f : *l)
              if (json::Map* fm = f.if_map()) MoveRelationKeys(*fm, r, project);
    }
  }
  return {};
}

}  // namespace nb::internal::app::bll
