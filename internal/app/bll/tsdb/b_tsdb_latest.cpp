// Latest data-point values: the realtime hashes of the requested rows in one
// pipeline, values older than their data point's timeout marked "off",
// numbers rounded as their data point asks.

#include <cmath>
#include <cstdlib>

#include "errors/format.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/bll/tsdb/b_tsdb.h"
#include "internal/app/model/model/m_realtime.h"
#include "logger/logger.h"
#include "pkg/utils/number.h"
#include "service/util/formatx/formatx.h"
#include "service/util/numberx/numberx.h"

namespace nb::internal::app::bll {

namespace {

std::string UpperID(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Strings match only strings and numbers match by numeric value, so "5" and 5 differ; a pair of
// nulls or booleans is not equal either.
bool SameJSON(const json::Value& a, const json::Value& b) {
  if (a.if_string() || b.if_string()) return a.if_string() && b.if_string() && *a.if_string() == *b.if_string();
  auto x = a.get_number(), y = b.get_number();
  return x && y && *x == *y;
}

// The two maps are keyed differently on purpose of their lookups: rounding ignores the case of the
// id, the timeout needs it exact. Ids that differ only in case share one byUpper entry, where the
// last one read stays.
struct RowPoints {
  std::map<std::string, json::Map> byUpper;  // upper-cased id -> data point
  std::map<std::string, std::int64_t> timeout;  // exact id -> seconds
};

nb::pkg::utils::ShowSetting ShowSettingOf(const json::Map& p) {
  nb::pkg::utils::ShowSetting s;
  if (auto it = p.find("showSetting"); it != p.end())
    if (const auto* m = it->second.if_map()) {
      if (auto u = m->find("unit"); u != m->end() && u->second.if_string()) s.unit = *u->second.if_string();
      if (auto f = m->find("fixed"); f != m->end() && f->second.get_number()) s.fixed = *f->second.get_number();
      if (auto q = m->find("policy"); q != m->end() && q->second.if_string()) s.policy = *q->second.if_string();
    }
  return s;
}

}  // namespace

// Works in three passes: pick and expand the items, read the hashes of their rows in one call,
// then build the answers in item order. A failed scope, data-point or pipeline read fails the
// whole call, while a single failed row only yields nulls. Skipped items leave no gap, so the
// answer can't be matched to the request by position.
errors::Result<json::Array> Tsdb::FindQueryTagsRealtimeData(const Caller& c, json::Array items) {
  auto narrowed = d_.Context->Narrowed(c);
  NB_TRY(narrowed);
  // Left unset when the caller isn't narrowed, which means no filtering. A scope that is set but
  // has no entries drops every item.
  std::optional<RowScope> scope;
  if (*narrowed) {
    auto s = d_.Context->GetFilterIDs(c);
    NB_TRY(s);
    scope = std::move(*s);
  }
  std::map<std::string, RowPoints> rows;   // "<table>|<id>"
  std::map<std::string, std::size_t> cmd;  // "<project>|<table>|<id>" -> position
  std::vector<std::pair<std::string, std::string>> reads;
  struct Kept {
    json::Map item;
    std::string rowKey, tagId;
    // Index into reads, and therefore into the hashes that ReadRows gives back.
    std::size_t at;
  };
  std::vector<Kept> kept;
  // Fills rows[key] for the later timeout and rounding lookups, and also returns the raw points so
  // that the allTag branch can walk them in order.
  auto readPoints = [&](const std::string& table, const json::Value& id, const std::string& key) -> errors::Result<json::Array> {
    auto tags = d_.Tags.Row(c.Ctx, c.ProjectID, table, id);
    if (!tags)
      return errors::Err(errors::Wrap400ErrResponse(tags.error(), kCodeTsdbRowTags, json::Value(json::Map{{"dataID", id}}), ""));
    RowPoints rp;
    for (const auto& t : *tags)
      if (const auto* m = t.if_map())
        if (auto pid = m->find("id"); pid != m->end() && pid->second.if_string()) {
          rp.byUpper[UpperID(*pid->second.if_string())] = *m;
          // the row's points carry the timeout the row logic worked out for
          // each (the row's device settings, else the definition's, else the
          // default); a point without one has none
          std::int64_t to = 0;
          if (auto tt = m->find("timeout"); tt != m->end() && tt->second.get_number())
            to = static_cast<std::int64_t>(*tt->second.get_number());
          rp.timeout[*pid->second.if_string()] = to;
        }
    rows[key] = std::move(rp);
    return *tags;
  };
  // Points of one row share one read. Two points of a first row both get position 0, and a point
  // of the next row gets 1.
  auto queue = [&](Kept k, const std::string& table, const std::string& idText) {
    std::string ck = c.ProjectID + "|" + table + "|" + idText;
    auto it = cmd.find(ck);
    if (it == cmd.end()) {
      it = cmd.emplace(ck, reads.size()).first;
      reads.emplace_back(table, idText);
    }
    k.at = it->second;
    kept.push_back(std::move(k));
  };
  for (auto& v : items) {
    const json::Map* item = v.if_map();
    if (!item) continue;
    auto t = item->find("tableId");
    auto idIt = item->find("id");
    if (t == item->end() || !t->second.if_string() || idIt == item->end() || idIt->second.is_null()) continue;
    const std::string table = *t->second.if_string();
    const json::Value id = idIt->second;
    if (scope) {
      bool in = false;
      for (const auto& e : *scope) {
        if (e.TableId != table) continue;
        // An entry either covers its whole table or lists ids. The kinds are compared first, with
        // numbers treated as one kind.
        if (e.All) in = true;
        else if (const auto* list = e.Data.if_list())
          for (const auto& x : *list)
            if (x.kind() == id.kind() || (x.is_number() && id.is_number()))
              if (SameJSON(x, id)) in = true;
        if (in) break;
      }
      // Rows outside the scope are dropped silently rather than refused.
      if (!in) continue;
    }
    const std::string idText = service::util::formatx::InterfaceTypeToString(id);
    const std::string rowKey = table + "|" + idText;
    auto all = item->find("allTag");
    if (all != item->end() && all->second.if_bool()) {
      // A false allTag drops the item even if it names a tagId; a true one ignores the tagId. A
      // value that isn't a boolean falls through to the single-point branch.
      if (!*all->second.if_bool()) continue;
      auto tags = readPoints(table, id, rowKey);
      NB_TRY(tags);
      for (const auto& tg : *tags) {
        const auto* m = tg.if_map();
        if (!m) continue;
        auto pid = m->find("id");
        if (pid == m->end() || !pid->second.if_string()) continue;
        // Expanded items are built afresh with these three keys, whereas a single-point item keeps
        // whatever the request put in it.
        queue({json::Map{{"tableId", table}, {"id", id}, {"tagId", *pid->second.if_string()}}, rowKey,
               *pid->second.if_string(), 0},
              table, idText);
      }
      continue;
    }
    auto tag = item->find("tagId");
    if (tag == item->end() || !tag->second.if_string()) continue;
    // Points are loaded once per row here, also reusing what an earlier allTag item of the same
    // row loaded. The tagId isn't checked against them; an unknown one is still read, with timeout
    // 0 and no rounding.
    if (!rows.contains(rowKey))
      NB_TRY(readPoints(table, id, rowKey));
    queue({*item, rowKey, *tag->second.if_string(), 0}, table, idText);
  }
  json::Array out;
  if (kept.empty()) return out;
  auto hashes = d_.RealtimeModel->ReadRows(c.Ctx, c.ProjectID, reads);
  if (!hashes)
    return errors::Err(errors::Wrap400Response(hashes.error(), kCodeTsdbRedis, kMsgTsdbRedis, hashes.error().Error()));
  // Taken once, so all values of the answer are judged against the same moment.
  const std::int64_t nowSec = now().Unix();
  for (auto& k : kept) {
    const auto& h = (*hashes)[k.at];
    json::Map& item = k.item;
    std::string args;
    for (const auto& a : h.Args) args += (args.empty() ? "" : " ") + a;
    if (h.Err) {
      item["time"] = nullptr;
      item["value"] = nullptr;
      out.emplace_back(std::move(item));
      continue;
    }
    auto f = h.Fields.find(k.tagId);
    // A point with no stored value stays in the answer with nulls, but isn't marked off.
    if (f == h.Fields.end() || f->second.empty()) {
      logger::Debugf("最新数据查询结果未包含数据点 %s 的数据", k.tagId);
      item["time"] = nullptr;
      item["value"] = nullptr;
      out.emplace_back(std::move(item));
      continue;
    }
    auto doc = json::Parse(f->second);
    if (!doc || !doc->is_map_kind()) {
      logger::Errorf("Redis批量查询中查询条件为%+v的查询结果解序列化失败:%s", args,
                     doc ? std::string("not an object") : doc.error().Error());
      // Unlike a missing value, an unreadable one removes the item from the answer.
      continue;
    }
    const auto& rp = rows[k.rowKey];
    std::int64_t timeout = 0;
    if (auto to = rp.timeout.find(k.tagId); to != rp.timeout.end()) timeout = to->second;
    const json::Value& tv = (*doc)["time"];
    if (auto t = tv.get_number()) {
      item["time"] = tv;
      // Stored times are in milliseconds. For 1700000000500 the second is 1700000000; with a
      // timeout of 60 the value is off from 1700000061 on, and with 0 from the very next second.
      auto sec = static_cast<std::int64_t>(std::floor(*t / 1000));
      if (nowSec > sec + timeout) item["off"] = true;
    } else {
      logger::Warnf("Redis批量查询中查询条件为%s的查询结果没有时间字段", args);
      item["time"] = nullptr;
      item["off"] = true;
    }
    const json::Value& vv = (*doc)["value"];
    if (auto n = vv.get_number()) {
      // Starts as the raw number, which is what remains when the point is unknown or the
      // formatting below fails.
      json::Value value = *n;
      if (auto p = rp.byUpper.find(UpperID(k.tagId)); p != rp.byUpper.end()) {
        const json::Map& point = p->second;
        auto stats = point.find("statsMethod");
        auto fixed = point.find("fixed");
        // The runtime method is tested before fixed, so such a point follows its showSetting and
        // its fixed is ignored.
        if (stats != point.end() && stats->second.if_string() && *stats->second.if_string() == "runtime") {
          auto r = nb::pkg::utils::FormatRuntimeUnit(ShowSettingOf(point), *n);
          if (r) value = *r;
          else logger::Warnf("资产(%s)的运行时长数据点(%s)保留单位和小数失败:%s", k.rowKey, k.tagId, r.error().Error());
        } else if (fixed != point.end() && !fixed->second.is_null()) {
          auto d = service::util::numberx::GetFloatNumber(fixed->second);
          // A fixed that can't be read as a number fails the whole call, not just this item.
          if (!d) return errors::Err(errors::Errorf(kMsgTsdbFixed, d.error().Error()));
          // Fractions are cut, so 2.9 means 2 digits, and the result is held within 0 to 30.
          auto digits = static_cast<std::int64_t>(std::trunc(*d));
          if (digits < 0) digits = 0;
          if (digits > 30) digits = 30;
          // Rounds by printing and reading back: 3.14159 with 2 digits becomes "3.14" and then the
          // number 3.14.
          std::string s = errors::Sprintf("%." + std::to_string(digits) + "f", *n);
          char* end = nullptr;
          double back = std::strtod(s.c_str(), &end);
          if (end && !*end) value = back;
          else logger::Errorf("保留资产(%s)的数据点(%s)小数失败:%s", k.rowKey, k.tagId, s);
        } else {
          value = nb::pkg::utils::FormatFloatThreeDigit(*n);
        }
      }
      item["value"] = std::move(value);
    } else if (vv.if_string()) {
      item["value"] = vv;
    } else {
      // Booleans, objects and missing values become null, while the time and off set above stay.
      item["value"] = nullptr;
    }
    out.emplace_back(std::move(item));
  }
  return out;
}

}  // namespace nb::internal::app::bll
