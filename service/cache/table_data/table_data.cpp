/*
 * Forgets cached work-table rows and reads the online state of rows straight from Redis. A
 * deletion drops the row's local entry, then the data points built from the row, then its Redis
 * field. The online reads share no state with the row cache.
 */
#include "service/cache/table_data/table_data.h"

#include "service/cache/tag/tag.h"
#include "service/redisdb/redisdb.h"

namespace nb::service::cache::table_data {

LocalCache& TableDataCache() {
  static LocalCache cache;
  return cache;
}

std::string Key(std::string_view project, std::string_view tableName, std::string_view id) {
  return LocalKey(project, {tableName, id});
}

errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                   std::string_view tableName, const json::Value& idRaw) {
  // Converted once, so that the local key, the data-point prefix and the Redis field all use the
  // same text.
  std::string id = IDText(idRaw);
  TableDataCache().Delete(Key(project, tableName, id));
  tag::ForgetRow(project, tableName, id);
  return Delete(ctx, cli, project, tableName, id);
}

errors::Result<entitys::OnlineStatus> GetOnline(const nb::logger::Context& ctx, redisdb::Client& cli,
                                                std::string_view project, std::string_view tableName,
                                                const json::Value& idRaw) {
  entitys::OnlineStatus out;
  out.ID = IDText(idRaw);
  auto g = cli.HGet(ctx, GetKey({project, tableName, "dataOnline"}), out.ID);
  // A missing field is an answer, not a failure: the caller gets a state that holds only the row
  // id.
  if (redisdb::IsNil(g.Err())) return out;
  if (g.Err()) return errors::Err(errors::Errorf("查询内存数据库错误,%s", g.Err()->Error()));
  entitys::OnlineStatus stored;
  if (auto r = json::Unmarshal(g.Val(), stored); !r)
    return errors::Err(errors::Errorf("解析内存数据库数据错误,%s", r.error().Error()));
  return stored;
}

// Makes one HGET per item, one after another. An empty list gives an empty result without a Redis
// call, and a failure on the third item discards the two states already read.
errors::Result<std::vector<entitys::OnlineStatus>> GetOnlineByList(const nb::logger::Context& ctx,
                                                                    redisdb::Client& cli, std::string_view project,
                                                                    const std::vector<entitys::DataIDTableName>& list) {
  std::vector<entitys::OnlineStatus> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    auto one = GetOnline(ctx, cli, project, item.TableId, item.ID);
    NB_TRY(one);
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace nb::service::cache::table_data
