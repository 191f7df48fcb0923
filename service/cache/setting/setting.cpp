/*
 * Serves a project's settings as one shared, read-only record, looked up first in process, then in
 * Redis, then at the gateway. Get does the filling, and GetByWarnKindName searches the record Get
 * returns. TriggerDelete clears both levels and also defeats fills under way, so a reader that
 * began before a change cannot put the old settings back.
 */
#include "service/cache/setting/setting.h"

#include "service/redisdb/redisdb.h"

namespace nb::service::cache::setting {

namespace {
constexpr std::string_view kHash = "setting";
constexpr std::string_view kField = "setting";
}  // namespace

LocalCache& SettingCache() {
  static LocalCache cache;
  return cache;
}

errors::Result<std::shared_ptr<const entitys::SettingSchema>> Get(const nb::logger::Context& ctx,
                                                                  redisdb::Client& cli, DataAquisitionClient& data,
                                                                  std::string_view project) {
  std::string key(project);
  auto& local = SettingCache();
  // An entry of another type makes the pointer form of any_cast yield null, so it counts as a miss
  // and is filled anew.
  if (auto hit = local.Get(key))
    if (auto* p = std::any_cast<std::shared_ptr<const entitys::SettingSchema>>(&*hit)) return *p;
  // Opened before Redis or the gateway is read, so a Delete during the read makes the later Store
  // refuse the outdated record.
  auto fill = local.BeginFill(key);
  auto source = [&]() -> errors::Result<std::string> {
    reldb::QueryOption opt;
    opt.Project = Projection<entitys::SettingSchema>();
    auto q = json::ToValue(opt);
    NB_TRY(q);
    entitys::SettingSchema rec;
    auto got = data.Query(ctx, "setting", project, *q, &rec);
    NB_TRY(got);
    // Redis receives the typed record serialized again, not the gateway's own bytes.
    auto b = json::Marshal(rec);
    if (!b) return errors::Err(errors::Errorf("序列化数据错误, %v", b.error().Error()));
    return b;
  };
  auto got = ReadThrough(ctx, cli, GetKey({project, kHash}), std::string(kField), source);
  NB_TRY(got);
  auto rec = std::make_shared<entitys::SettingSchema>();
  if (auto r = json::Unmarshal(got->bytes, *rec); !r)
    return errors::Err(errors::Errorf("解析内存数据库数据错误,%s", r.error().Error()));
  std::shared_ptr<const entitys::SettingSchema> out = std::move(rec);
  // Without keep the caller still gets the record, but it stays out of the process map.
  if (got->keep) fill.Store(out);
  return out;
}

errors::Result<std::string> GetByWarnKindName(const nb::logger::Context& ctx, redisdb::Client& cli,
                                              DataAquisitionClient& data, std::string_view project,
                                              std::string_view name) {
  auto s = Get(ctx, cli, data, project);
  NB_TRY(s);
  // Points into the shared record, which s keeps alive until the return.
  const json::Value* kinds = (*s)->Warning.find("warningkind");
  if (kinds && kinds->if_list()) {
    for (const auto& e : *kinds->if_list()) {
      const json::Value* n = e.find("name");
      const json::Value* id = e.find("id");
      // The first entry with both the name and a text id wins; one with a missing or numeric id is
      // passed over, and the search goes on.
      if (n && n->if_string() && *n->if_string() == name && id && id->if_string()) return *id->if_string();
    }
  }
  return errors::Err(errors::New("未找到数据"));
}

errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project) {
  SettingCache().Delete(std::string(project));
  // Set, then drop: the key is modified even when it was absent, so a fill
  // watching it cannot write back what it read before.
  std::string key = GetKey({project, kHash});
  // Both commands go in one transaction, so no reader sees the empty field between them.
  auto tx = cli.TxPipeline();
  tx->HSet(ctx, key, redisdb::Arg(kField), redisdb::Arg(""));
  tx->Del(ctx, key);
  NB_TRY(tx->Exec(ctx));
  return {};
}

}  // namespace nb::service::cache::setting
