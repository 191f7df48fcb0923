/*
 * Reads system variables through an in-process cache in front of a Redis hash, and forgets them in
 * both. Get leaves the whole lookup to GetRecord, while TriggerDelete drops the local entry, reads
 * the stored JSON for its uid and then removes the Redis fields.
 */
#include "service/cache/system_variable/system_variable.h"

#include "service/redisdb/redisdb.h"

namespace nb::service::cache::system_variable {

namespace {
constexpr std::string_view kHash = "system_variable";
}

LocalCache& SystemVariableCache() {
  static LocalCache cache;
  return cache;
}

errors::Result<std::shared_ptr<const entitys::SystemVariableSchema>> Get(const nb::logger::Context& ctx,
                                                                         redisdb::Client& cli,
                                                                         DataAquisitionClient& data,
                                                                         std::string_view project,
                                                                         std::string_view id) {
  return GetRecord<entitys::SystemVariableSchema>(SystemVariableCache(), ctx, cli, data, project, kHash,
                                                  "systemVariable", id);
}

errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                   std::string_view id) {
  // Comes before the Redis calls, so this process forgets the variable even when one of them
  // fails.
  SystemVariableCache().Delete(LocalKey(project, {id}));
  std::string hash = GetKey({project, kHash});
  auto g = cli.HGet(ctx, hash, id);
  if (g.Err()) return errors::Err(errors::Errorf("查询数据错误, %v", g.Err()->Error()));
  entitys::SystemVariableSchema stored;
  if (auto r = json::Unmarshal(g.Val(), stored); !r)
    return errors::Err(errors::Errorf("解序列化错误, %v", r.error().Error()));
  // The two hashes may live on different cluster nodes: each is changed in a
  // transaction of its own slot, the variable's hash being modified (set, then
  // removed) so that a fill watching it aborts.
  auto tx = cli.TxPipeline();
  // HDEL of a field that is already gone leaves the key unmodified, so the HSET before it is what
  // makes the change certain.
  tx->HSet(ctx, hash, redisdb::Arg(id), redisdb::Arg(""));
  tx->HDel(ctx, hash, id);
  // This hash is keyed by uid, not id, which is why the stored variable had to be read first.
  tx->HDel(ctx, GetKey({project, kHash, "uid"}), stored.Uid);
  if (auto r = tx->Exec(ctx); !r) return errors::Err(errors::Errorf("提交删除缓存数据事务错误, %v", r.error().Error()));
  return {};
}

}  // namespace nb::service::cache::system_variable
