#include "internal/app/model/model/m_realtime.h"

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
    if (cmds[i].Err() && !service::redisdb::IsNil(cmds[i].Err())) {
      h.Err = cmds[i].Err();
    } else {
      anyReply = true;
      h.Fields = cmds[i].Val();
    }
    out.push_back(std::move(h));
  }
  if (!exec) {
    const std::string why = exec.error().Error();
    if (!anyReply || why.find("lacked sufficient buffer space") != std::string::npos ||
        why.find("No buffer space available") != std::string::npos)
      return errors::Err(exec.error());
  }
  return out;
}

}  // namespace nb::internal::app::model
