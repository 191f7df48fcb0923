/*
 * Reads row hashes and online states from Redis in batches. Both readers queue their commands on a
 * pipeline, run it once with Exec and only then look at the command objects, matching replies to
 * rows by position. ReadRows hands a failed command back inside its row's answer, while RowStates
 * gives up on a failed online read.
 */
#include "internal/app/model/model/m_realtime.h"

#include "json/json.h"
#include "logger/logger.h"
#include "service/cache/cache.h"
#include "service/redisdb/redisdb.h"

namespace nb::internal::app::model {

errors::Result<std::shared_ptr<Realtime>> Realtime::New(std::shared_ptr<service::redisdb::Client> redis) {
  if (!redis) return errors::Err(errors::New("组件[model::Realtime]缺少必需的协作者[RedisDB]"));
  auto r = std::make_shared<Realtime>();
  r->redis_ = std::move(redis);
  return r;
}

std::string Realtime::Key(const std::string& project, const std::string& table, const std::string& rowId) {
  return project + ":" + table + ":" + rowId + ":data";
}

errors::Result<std::vector<RowHash>> Realtime::ReadRows(const logger::Context& ctx, const std::string& project,
                                                        const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<RowHash> out;
  if (rows.empty()) return out;
  auto pipe = redis_->Pipeline();
  std::vector<service::redisdb::StringStringMapCmd> cmds;
  cmds.reserve(rows.size());
  for (const auto& [table, id] : rows) cmds.push_back(pipe->HGetAll(ctx, Key(project, table, id)));
  auto exec = pipe->Exec(ctx);
  bool anyReply = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    RowHash h;
    h.Args = {"hgetall", Key(project, rows[i].first, rows[i].second)};
    // A nil reply counts as an answer from the server, so it sets anyReply and is not reported as
    // the row's error.
    if (cmds[i].Err() && !service::redisdb::IsNil(cmds[i].Err())) {
      h.Err = cmds[i].Err();
    } else {
      anyReply = true;
      h.Fields = cmds[i].Val();
    }
    out.push_back(std::move(h));
  }
  // An error of Exec does not fail the batch by itself, as it may stem from one command whose
  // error is already in its row. With one failure in three rows, anyReply is true and all three
  // answers are returned. Lack of buffer space is the exception and fails the read even when some
  // rows were answered.
  if (!exec) {
    const std::string why = exec.error().Error();
    if (!anyReply || why.find("lacked sufficient buffer space") != std::string::npos ||
        why.find("No buffer space available") != std::string::npos)
      return errors::Err(exec.error());
  }
  return out;
}

errors::Result<std::vector<TableRecord::RowState>> Realtime::RowStates(
    const logger::Context& ctx, const std::string& project,
    const std::vector<std::pair<std::string, std::string>>& rows, bool values, bool online) {
  std::vector<TableRecord::RowState> out(rows.size());
  if (rows.empty() || (!values && !online)) return out;
  auto pipe = redis_->Pipeline();
  std::vector<service::redisdb::StringStringMapCmd> hashes;
  if (values) {
    hashes.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out[i].Args = {"hgetall", Key(project, rows[i].first, rows[i].second)};
      hashes.push_back(pipe->HGetAll(ctx, out[i].Args[1]));
    }
  }
  // the online states of a table are one hash: its rows' fields in one read
  struct Online {
    // ids[k] and at[k] belong to the same row, so reply k goes to out[at[k]]. The rows (T,1),
    // (U,5), (T,2) give table T the ids {1,2} and at {0,2}, and its second reply lands in out[2].
    std::vector<std::string> ids;
    std::vector<std::size_t> at;  // the rows asking, as ids
    std::optional<service::redisdb::SliceCmd> read;
  };
  std::map<std::string, Online> byTable;
  if (online) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Online& o = byTable[rows[i].first];
      o.ids.push_back(rows[i].second);
      o.at.push_back(i);
    }
    for (auto& [table, o] : byTable) o.read = pipe->HMGet(ctx, service::cache::GetKey({project, table, "dataOnline"}), o.ids);
  }
  // a failed command answers for itself below
  logger::Dropped(ctx, pipe->Exec(ctx), "实时值与在线状态的批量读取");
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const auto& e = hashes[i].Err();
    if (e && !service::redisdb::IsNil(e)) continue;
    // Set only when the server answered, nil included, so a caller can tell a failed read from a
    // row that has no values.
    out[i].ValuesRead = true;
    if (!e) out[i].Values = hashes[i].Take();
  }
  for (const auto& [table, o] : byTable) {
    const auto& e = o.read->Err();
    if (e && !service::redisdb::IsNil(e)) return errors::Err(errors::Errorf("查询内存数据库错误,%s", e->Error()));
    if (e) continue;
    const auto& got = o.read->Val();
    // The second bound keeps k inside the reply if it is shorter than the list of ids.
    for (std::size_t k = 0; k < o.at.size() && k < got.size(); ++k) {
      // HMGET answers null for a field the hash lacks; such a row's Online is left untouched.
      if (!got[k]) continue;
      service::entitys::OnlineStatus stored;
      if (auto r = json::Unmarshal(*got[k], stored); !r)
        return errors::Err(errors::Errorf("解析内存数据库数据错误,%s", r.error().Error()));
      out[o.at[k]].Online = std::move(stored);
    }
  }
  return out;
}

}  // namespace nb::internal::app::model
