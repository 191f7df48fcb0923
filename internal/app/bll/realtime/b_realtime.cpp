/*
 * Turns broker messages into events for the subscribers of a project and writes displayed data
 * point values into their rows. Subscribe ties topic prefixes to handlers; Consume queues a
 * message on the executor, where its handler decodes it and hands it to a channel map. Value
 * messages go further: after the push, StoreValues either writes a value at once or queues it in
 * PendingWrites. CheckFreshTimeout later collects the queued values that are due, skips those
 * WrittenValues remembers as unchanged, and writes and pushes the rest per row.
 */
#include "internal/app/bll/realtime/b_realtime.h"

#include "internal/app/model/model/m_api_permission.h"

#include <unistd.h>

#include <chrono>
#include <cmath>

#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/number.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll::realtime {

namespace {

using service::util::formatx::InterfaceTypeToString;

Event Share(json::Value v) { return std::make_shared<const json::Value>(std::move(v)); }

errors::Result<json::Value> Object(const std::string& payload) {
  auto v = json::Parse(payload);
  NB_TRY(v);
  if (!v->is_map_kind()) return errors::Err(errors::New("json: cannot unmarshal into object"));
  return v;
}

bool Short(const std::vector<std::string>& parts, std::size_t need) {
  if (parts.size() >= need) return false;
  logger::Warnf(kMsgTopicShort, static_cast<int>(parts.size()));
  return true;
}

}  // namespace

// A point that is already waiting keeps its Due and its place. With an interval of 10 s, a value
// seen at second 100 is due at 110; one arriving at 105 replaces it and is still due at 110. If
// each value moved the due time, a point reporting faster than its interval would never be
// written.
void PendingWrites::Put(PendingWrite w) {
  std::lock_guard l(mu_);
  Point point{w.ProjectID, w.TableID, w.DataID, w.TagID};
  if (auto at = index_.find(point); at != index_.end()) {
    auto& e = items_.at(at->second);
    e.Value = std::move(w.Value);
    e.Item = std::move(w.Item);
    return;
  }
  index_.emplace(std::move(point), next_);
  items_.emplace(next_++, std::move(w));
}

std::vector<PendingWrite> PendingWrites::TakeDue(std::int64_t now) {
  std::vector<PendingWrite> due;
  std::lock_guard l(mu_);
  for (auto it = items_.begin(); it != items_.end();) {
    // Entries lie in order of arrival, not of Due, so the walk cannot stop at the first one that
    // is not due yet. An entry whose Due equals now is taken.
    if (it->second.Due > now) {
      ++it;
      continue;
    }
    const auto& e = it->second;
    // The index entry has to go before the move below, which takes the strings e refers to. With
    // it gone, the next value of this point starts a new entry with its own due time.
    index_.erase(Point{e.ProjectID, e.TableID, e.DataID, e.TagID});
    due.push_back(std::move(it->second));
    it = items_.erase(it);
  }
  return due;
}

std::size_t PendingWrites::Size() const {
  std::lock_guard l(mu_);
  return items_.size();
}

bool WrittenValues::Same(const std::string& key, const json::Value& v) const {
  std::lock_guard l(mu_);
  auto it = byKey_.find(key);
  return it != byKey_.end() && it->second.value == v;
}

void WrittenValues::Put(const std::string& key, json::Value v, std::int64_t now) {
  std::lock_guard l(mu_);
  auto [it, added] = byKey_.try_emplace(key);
  // The old position is dropped before the key is appended, so each key stands in the list once
  // and the front is the one written longest ago. Expire and trim rely on this.
  if (!added) order_.erase(it->second.pos);
  order_.push_back(key);
  it->second.value = std::move(v);
  it->second.at = now;
  it->second.pos = std::prev(order_.end());
  trim();
}

void WrittenValues::Expire(std::int64_t now) {
  std::lock_guard l(mu_);
  while (!order_.empty()) {
    auto it = byKey_.find(order_.front());
    // The list runs from old to new, so the first entry young enough ends the loop. With keep_ at
    // 86400, an entry written at 1000 survives a run at 87400 and goes at 87401.
    if (it->second.at >= now - keep_) break;
    byKey_.erase(it);
    order_.pop_front();
  }
}

// The caller already holds mu_. The map entry goes first because its key is read from the list
// node that pop_front destroys.
void WrittenValues::trim() {
  while (byKey_.size() > max_) {
    byKey_.erase(order_.front());
    order_.pop_front();
  }
}

std::size_t WrittenValues::Size() const {
  std::lock_guard l(mu_);
  return byKey_.size();
}

errors::Result<std::shared_ptr<Realtime>> Realtime::New(Deps d) {
  if (!d.Mq || !d.Ex || !d.Maps) return errors::Err(errors::New("realtime: broker, executor and channel maps are required"));
  // The object must belong to a shared_ptr before Subscribe runs, as Consume calls
  // shared_from_this; subscribing therefore cannot move into the constructor.
  std::shared_ptr<Realtime> r(new Realtime(std::move(d)));
  NB_TRY(r->Subscribe());
  r->d_.Mq->Callback(r);
  return r;
}

std::int64_t Realtime::Now() const {
  if (d_.NowMs) return d_.NowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

errors::Result<void> Realtime::Consume(const std::string& prefix, int parts, Fn fn) {
  logger::Context ctx;
  // RabbitMQ: a queue of this process per subscription, so that every
  // instance gets every message and no prefix reads another's.
  if (!d_.QueueBase.empty())
    ctx = service::mq::WithQueue(ctx, d_.QueueBase + "." + prefix + "." + std::to_string(::getpid()));
  // The broker callback and the queued task hold the service weakly, so a message handled after
  // the service has gone does nothing. The executor is held strongly, since the callback submits
  // to it without going through the service. A message the executor refuses is dropped with a
  // warning, not retried.
  std::weak_ptr<Realtime> weak = shared_from_this();
  auto ex = d_.Ex;
  return d_.Mq->Consume(ctx, {prefix, "#"}, parts,
                        [weak, ex, fn](const std::string& topic, const std::vector<std::string>& p,
                                       const std::string& payload) {
                          auto r = ex->SubmitSized([weak, fn, p, payload] {
                            if (auto self = weak.lock()) ((*self).*fn)(p, payload);
                          }, payload.size());
                          if (!r) logger::Warnf(kMsgRealtimeFull, topic);
                        });
}

// The numbers match the least count of topic parts each handler checks for before it indexes them,
// so change both together.
errors::Result<void> Realtime::Subscribe() {
  NB_TRY(Consume("data", 4, &Realtime::OnData));
  NB_TRY(Consume("warning", 4, &Realtime::OnWarn));
  NB_TRY(Consume("logs", 5, &Realtime::OnLog));
  NB_TRY(Consume("tabledata", 4, &Realtime::OnNode));
  NB_TRY(Consume("systemvariable", 3, &Realtime::OnSystemVariable));
  NB_TRY(Consume("message", 3, &Realtime::OnMessage));
  if (d_.Refusals) NB_TRY(Consume("apipermission", 3, &Realtime::OnApiPermission));
  return {};
}

errors::Result<void> Realtime::Connect(service::mq::MQ&) {
  logger::Debugf("连接后订阅实时数据");
  return Subscribe();
}

errors::Result<void> Realtime::Lost(service::mq::MQ&) { return {}; }

void Realtime::OnData(const std::vector<std::string>& parts, const std::string& payload) {
  if (Short(parts, 4)) return;
  auto msg = Object(payload);
  if (!msg) return logger::Warnf(kMsgDecode, msg.error().Error());
  const std::string &project = parts[1], &table = parts[2], &row = parts[3];
  // The record as the subscribers see it: its six members, the row named by the topic.
  // read without adding members: an added one would move the others
  const json::Value& in = *msg;
  const json::Value& time = in["time"];
  const json::Value& fieldsIn = in["fields"];
  const json::Value& online = in["onlineType"];
  if ((!time.is_null() && !time.get_int()) || (!fieldsIn.is_null() && !fieldsIn.is_map_kind()) ||
      (!online.is_null() && !online.is_string()))
    return logger::Warnf(kMsgDecode, std::string("json: cannot unmarshal into the value message"));
  json::Map fields;
  if (const auto* f = fieldsIn.if_map()) fields = *f;
  const std::string onlineType = online.get_string().value_or("");
  json::Map record{{"tableId", json::Value(table)},
                   {"tableDataId", json::Value(row)},
                   {"id", json::Value(row)},
                   {"fields", fieldsIn.is_null() ? json::Value() : json::Value(fields)},
                   {"time", json::Value(time.get_int().value_or(0))},
                   {"onlineType", json::Value(onlineType)}};
  const std::int64_t now = Now();
  // A message with an online state takes a path of its own: its fields are written to the row, and
  // it is neither pushed to the data subscribers nor passed to StoreValues.
  if (!onlineType.empty()) {
    if (!d_.Write) return;
    if (auto w = d_.Write({}, project, table, row, fields); !w)
      return logger::Warnf("修改设备(%s)的在线状态失败:%s", row, w.error().Error());
    return logger::Debugf("更新设备(%s)在线状态成功", row);
  }
  std::weak_ptr<Realtime> weak = shared_from_this();
  // StoreValues is given to Range as the follow-up of the push, so it runs when no subscriber has
  // the event parked any longer. The time was taken before, so waiting for slow readers does not
  // shift the due times.
  d_.Maps->Data.Range(project, Share(json::Value(std::move(record))), [weak, project, table, row, fields = std::move(fields), now] {
    if (auto self = weak.lock()) self->StoreValues(project, table, row, fields, now);
  });
}

void Realtime::StoreValues(const std::string& project, const std::string& table, const std::string& row,
                           const json::Map& fields, std::int64_t nowMs) {
  if (!d_.Points) return;
  json::Map immediate;
  // a data point that cannot be looked up or read is skipped alone: the
  // other values of the message are still shown
  for (const auto& [tagId, value] : fields) {
    auto point = d_.Points({}, project, table, json::Value(row), tagId);
    if (!point) {
      logger::Warnf("获取设备(%s)的数据点(%s)缓存失败:%s", row, tagId, point.error().Error());
      continue;
    }
    const auto& show = (*point)->ShowInTableSetting;
    if (!show.ShowInTable) continue;
    json::Value shown = value;
    if (value.is_number()) {
      // Rounding happens before the text is made, so the row, the push and the later comparison
      // all work on the rounded value.
      auto rounded = RoundForPoint(value.get_number().value_or(0), (*point)->Fixed, row, tagId);
      if (!rounded) {
        logger::Warnf("%s", rounded.error().Error());
        continue;
      }
      shown = json::Value(*rounded);
    }
    std::string text = InterfaceTypeToString(shown);
    const std::string column = "tags_" + tagId;
    double interval = 0;
    if (!show.FreshInterval.is_null()) {
      auto n = nb::pkg::utils::GetFloatNumber(show.FreshInterval);
      if (!n) {
        logger::Warnf("设备(%s)的数据点(%s)刷新间隔转数字失败:%s", row, tagId, n.error().Error());
        continue;
      }
      interval = *n;
    }
    if (interval == 0) {
      immediate[column] = json::Value(text);
      continue;
    }
    // The due time is in whole seconds: at nowMs 12500 an interval of 2.7 gives 12 + 2 = 14. An
    // interval of 0.5 adds nothing but still takes this path, so the value waits for the next
    // refresh run.
    PendingWrite w{project, table, row, tagId, nowMs / 1000 + static_cast<std::int64_t>(std::trunc(interval)),
                   json::Value(text), json::Map{{column, json::Value(text)}}};
    pending_.Put(std::move(w));
  }
  if (immediate.empty()) return;
  // The three identifying members belong to the pushed event alone; Write gets the map without
  // them, so they are not taken for columns. The push comes first and does not depend on the write
  // succeeding.
  json::Map change = immediate;
  change["tableDataId"] = json::Value(row);
  change["tableId"] = json::Value(table);
  change["uid"] = json::Value(row);
  d_.Maps->Node.Range(project, Share(json::Value(std::move(change))));
  if (!d_.Write) return;
  if (auto w = d_.Write({}, project, table, row, immediate); !w)
    logger::Warnf("存储设备(%s)的数据点值到记录失败:%s", row, w.error().Error());
}

void Realtime::CheckFreshTimeout(std::int64_t now) {
  written_.Expire(now);
  auto due = pending_.TakeDue(now);
  if (due.empty()) return;
  struct RowWrite {
    PendingWrite merged;
    std::vector<std::pair<std::string, json::Value>> values;  // cache key -> value, once written
  };
  std::map<std::string, std::map<std::string, RowWrite>> batch;
  {
    for (auto& e : due) {
      std::string key = e.ProjectID + "|" + e.TableID + "|" + e.DataID + "|" + e.TagID;
      if (written_.Same(key, e.Value)) continue;
      // Rows are grouped so that each is written once: points a and b of row r in table t, due in
      // the same run, both land under "t|r" and become one write with tags_a and tags_b, followed
      // by one push.
      auto& row = batch[e.ProjectID][e.TableID + "|" + e.DataID];
      if (row.merged.Item.empty()) {
        row.merged = e;
      } else {
        for (auto& [k, v] : e.Item) row.merged.Item[k] = v;
      }
      row.values.emplace_back(std::move(key), e.Value);
    }
  }
  for (auto& [project, rows] : batch) {
    for (auto& [rowKey, w] : rows) {
      const auto& m = w.merged;
      if (m.Item.empty()) continue;
      if (d_.Write) {
        // A failed write skips the push as well, unlike in StoreValues. Without a Write function
        // the values are pushed and remembered all the same.
        if (auto r = d_.Write({}, project, m.TableID, m.DataID, m.Item); !r) {
          logger::Warnf("存储设备(%s)的数据点值到记录失败:%s", m.DataID, r.error().Error());
          continue;
        }
      }
      // Only a written value counts as written: a failed write is tried
      // again when the same value comes back.
      for (auto& [k, v] : w.values) written_.Put(k, v, now);
      json::Map change = m.Item;
      change["tableDataId"] = json::Value(m.DataID);
      change["tableId"] = json::Value(m.TableID);
      change["uid"] = json::Value(m.DataID);
      d_.Maps->Node.Range(project, Share(json::Value(std::move(change))));
    }
  }
}

namespace {

// A row's event from "<kind>/<project>/<table>/<row>", named by its row and
// table, to every subscriber of the project on map.
void PushRowEvent(ChannelMap& map, const std::vector<std::string>& parts, const std::string& payload) {
  if (Short(parts, 4)) return;
  auto msg = Object(payload);
  if (!msg) return logger::Warnf(kMsgDecode, msg.error().Error());
  (*msg)["tableDataId"] = json::Value(parts[3]);
  (*msg)["tableId"] = json::Value(parts[2]);
  (*msg)["uid"] = json::Value(parts[3]);
  // The ids from the topic are set before this point and replace any the payload carried; once
  // shared, the event is const.
  map.Range(parts[1], Share(std::move(*msg)));
}

}  // namespace

void Realtime::OnWarn(const std::vector<std::string>& parts, const std::string& payload) {
  PushRowEvent(d_.Maps->Warn, parts, payload);
}

void Realtime::OnNode(const std::vector<std::string>& parts, const std::string& payload) {
  PushRowEvent(d_.Maps->Node, parts, payload);
}

// Here the level comes before the table: logs/p/error/t/7 gives project p, level error, table t
// and id 7.
void Realtime::OnLog(const std::vector<std::string>& parts, const std::string& payload) {
  if (parts.size() < 5) return logger::Warnf("解析topic失败，topic长度为%d小于5", static_cast<int>(parts.size()));
  auto msg = Object(payload);
  if (!msg) return logger::Warnf(kMsgDecode, msg.error().Error());
  (*msg)["id"] = json::Value(parts[4]);
  (*msg)["tableId"] = json::Value(parts[3]);
  (*msg)["level"] = json::Value(parts[2]);
  d_.Maps->Log.Range(parts[1], Share(std::move(*msg)));
}

void Realtime::OnSystemVariable(const std::vector<std::string>& parts, const std::string& payload) {
  if (Short(parts, 3)) return;
  auto msg = Object(payload);
  if (!msg) return logger::Warnf(kMsgDecode, msg.error().Error());
  d_.Maps->SystemVariable.Range(parts[1], Share(std::move(*msg)));
}

void Realtime::OnMessage(const std::vector<std::string>& parts, const std::string& payload) {
  if (Short(parts, 3)) return;
  auto msg = Object(payload);
  if (!msg) return logger::Warnf(kMsgDecode, msg.error().Error());
  d_.Maps->Message.Range(parts[1], Share(std::move(*msg)));
}

void Realtime::OnApiPermission(const std::vector<std::string>& parts, const std::string& payload) {
  if (parts.size() < 3) return logger::Warnf("解析topic失败，topic长度为%d", static_cast<int>(parts.size()));
  const std::string& project = parts[1];
  auto msg = Object(payload);
  if (!msg) return logger::Errorf("接收的数据解序列化为对象失败:%s", msg.error().Error());
  // A user sent as a bare string is turned into an object, "u1" into {"id":"u1"}, so that the
  // schema is decoded from an object; a user that is already one is left alone.
  if (const auto* user = (*msg)["user"].if_string()) (*msg)["user"] = json::Value(json::Map{{"id", json::Value(*user)}});
  auto text = json::MarshalValue(*msg);
  if (!text) return logger::Errorf("序列化处理后的越权对象失败:%s", text.error().Error());
  service::entitys::APIPermissionSchema rec;
  if (auto r = json::Unmarshal(*text, rec); !r)
    return logger::Errorf("接收的数据解序列化为越权结构体失败:%s", r.error().Error());
  auto row = rec.ToEntity();
  if (!row) return logger::Errorf("接收的数据转换为接口越权实体失败:%s", row.error().Error());
  // The moment of storing, whatever the sender stamped; a record without id
  // gets one, so that two such records do not clash.
  row->Time.reset();
  if (row->ID.empty()) row->ID = json::ObjectID::New().Hex();
  if (auto r = d_.Refusals->Save({}, project, *row); !r)
    logger::Errorf("项目 %s api越权调用记录保存失败:%s", project, r.error().Error());
}

}  // namespace nb::internal::app::bll::realtime
