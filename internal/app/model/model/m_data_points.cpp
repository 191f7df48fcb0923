/*
 * Looks up the settings of a row's data point through the local cache and writes column values
 * back into rows. WriteColumns loads the table's schema, leaves out columns the table lacks,
 * updates the rest by id and then drops the row's cached copy.
 */
#include "internal/app/model/model/m_data_points.h"

#include "internal/app/model/model/m_store.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "logger/logger.h"
#include "service/cache/table/table.h"
#include "service/cache/table_data/table_data.h"
#include "service/cache/tag/tag.h"
#include "service/redisdb/redisdb.h"

namespace nb::internal::app::model {

errors::Result<std::shared_ptr<DataPoints>> DataPoints::New(
    std::shared_ptr<service::redisdb::Client> redis, std::shared_ptr<service::cache::DataAquisitionClient> gateway,
    std::shared_ptr<service::reldb::Store> store) {
  // Find and WriteColumns dereference all three collaborators unchecked, so one null among them is
  // enough to refuse construction.
  if (!redis || !gateway || !store)
    return errors::Err(errors::New("组件[model::DataPoints]缺少必需的协作者[RedisDB, DataAquisitionClient, DB]"));
  auto p = std::make_shared<DataPoints>();
  p->store_ = std::move(store);
  p->redis_ = std::move(redis);
  p->gateway_ = std::move(gateway);
  return p;
}

errors::Result<std::shared_ptr<const service::entitys::Tag>> DataPoints::Find(const logger::Context& ctx,
                                                                              const std::string& project,
                                                                              const std::string& table,
                                                                              const json::Value& rowId,
                                                                              const std::string& tagId) {
  return service::cache::tag::FindLocalCache(ctx, *redis_, *gateway_, project, table, rowId, tagId);
}

errors::Result<void> DataPoints::WriteColumns(const logger::Context& ctx, const std::string& project,
                                              const std::string& table, const std::string& row,
                                              const json::Map& columns) {
  service::entitys::TableSchema def;
  NB_TRY(service::cache::table::Get(ctx, *redis_, *gateway_, project, table, def));
  auto type = RowReadType(def);
  json::Map kept;
  std::vector<std::string> names;
  for (const auto& [k, v] : columns) {
    // "id" is left out even when the table has it, because it selects the row to update. For a
    // table with only "id" and "temp", the input {"id", "temp", "foo"} keeps just "temp".
    if (k == "id" || !type->Find(k)) {
      logger::WithContext(ctx).Warnf("工作表(%s)没有字段(%s),该值未写入记录(%s)", table, k, row);
      continue;
    }
    kept[k] = v;
    names.push_back(k);
  }
  // With nothing kept the row is unchanged, so neither the store nor the cached copy is touched.
  if (names.empty()) return {};
  auto n = store_->UpdateByID(ctx, project, table, json::Value(row), kept, type->Columns(),
                              service::reldb::Columns::Only(names));
  // The cache is dropped only after a successful write. Dropped earlier, it could be refilled with
  // the old values by a reader in between.
  NB_TRY(n);
  // A failed drop leaves the copy to run out: the write itself stands.
  logger::Dropped(ctx, service::cache::table_data::TriggerDelete(ctx, *redis_, project, table, json::Value(row)),
                  "记录缓存的清除");
  return {};
}

}  // namespace nb::internal::app::model
