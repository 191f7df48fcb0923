/*
 * Reads and writes the project's setting rows and keeps copies of them per project while a stamp
 * in Redis stays the same. Current compares the stamp and falls back to Query; the writes go to
 * the store first and then call Changed, which puts a new stamp so that older copies no longer
 * match. CreateByTx is the exception: it runs in a caller's transaction and leaves the stamp to
 * that caller. Without Redis no copy is used and no stamp is put.
 */
#include "internal/app/model/model/m_setting.h"

#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/m_wrap.h"
#include "logger/logger.h"
#include "service/cache/stamp.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {
// Current and Changed must use the same kind, or a write would not make the kept copies old.
constexpr std::string_view kStampKind = "setting";

// The primary key doesn't count as a column here, so neither Update nor Clear can put the id on
// its write list.
bool IsColumn(const std::string& name) {
  for (const auto& c : reldb::LayoutOf<entitys::Setting>())
    if (c.name == name && !c.primary) return true;
  return false;
}
}  // namespace

struct Setting::Kept {
  service::cache::StampedCopies<std::vector<entitys::Setting>> rows;
};

Setting::Setting(std::shared_ptr<reldb::Store> store, std::shared_ptr<service::redisdb::Client> redis)
    : store_(std::move(store)), redis_(std::move(redis)), kept_(std::make_shared<Kept>()) {}

errors::Result<std::shared_ptr<Setting>> Setting::New(std::shared_ptr<reldb::Store> store,
                                                      std::shared_ptr<service::redisdb::Client> redis) {
  if (!store) return errors::Err(MissingCollaborator("model::Setting", "DB"));
  return std::shared_ptr<Setting>(new Setting(std::move(store), std::move(redis)));
}

errors::Result<Setting::Rows> Setting::Current(const nb::logger::Context& ctx, std::string_view project) {
  // the stamp before the rows: rows read under a stamp are never newer
  // than a change that put the next one
  std::string stamp;
  if (redis_) {
    // A stamp that can't be read leaves the text empty, which skips both the lookup here and the
    // Put below; the rows then come from the store.
    if (auto s = service::cache::CurrentStamp(ctx, *redis_, project, kStampKind)) stamp = std::move(*s);
    if (!stamp.empty())
      if (auto kept = kept_->rows.Get(std::string(project), stamp)) return kept;
  }
  // Say the stamp is S1 and a write lands before this read: the new rows are kept under S1, the
  // write puts S2, and the next call misses and reads again. Reading the rows first could keep old
  // rows under S2 until the next change.
  auto rows = Query(ctx, project, {});
  NB_TRY(rows);
  // The kept copy and the caller share this one vector, which is why it is const.
  Rows out = std::make_shared<const std::vector<entitys::Setting>>(std::move(rows->second));
  if (!stamp.empty()) kept_->rows.Put(std::string(project), stamp, out);
  return out;
}

void Setting::Changed(const nb::logger::Context& ctx, std::string_view project) {
  if (!redis_) return;
  // A failure here is logged and not returned, because the row write before it has already
  // succeeded and its caller should still see that.
  if (auto r = service::cache::NewStamp(ctx, *redis_, project, kStampKind); !r)
    logger::WithContext(ctx).Errorf("更新设置印记错误, %s", r.error().Error());
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::Setting>>> Setting::Query(const nb::logger::Context& ctx,
                                                                                      std::string_view project,
                                                                                      reldb::QueryOption query) {
  std::vector<entitys::Setting> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), rows);
  NB_TRY(n);
  return std::pair{*n, std::move(rows)};
}

errors::Result<entitys::Setting> Setting::Get(const nb::logger::Context& ctx, std::string_view project,
                                              const std::string& id) {
  entitys::Setting s;
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(id), s));
  return s;
}

errors::Result<std::int64_t> Setting::Count(const nb::logger::Context& ctx, std::string_view project) {
  return reldb::CountAs<entitys::Setting>(*store_, ctx, project, {});
}

errors::Result<void> Setting::Save(const nb::logger::Context& ctx, std::string_view project, entitys::Setting* row) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  // The id is set on the caller's record before the insert, so it stays there even when the insert
  // fails. The other members are copied back only on success.
  if (row->ID.empty()) row->ID = json::ObjectID::New().Hex();
  std::vector<entitys::Setting> rows{*row};
  NB_TRY(reldb::InsertAs(*store_, ctx, project, rows));
  Changed(ctx, project);
  *row = std::move(rows.front());
  return {};
}

errors::Result<void> Setting::Create(const nb::logger::Context& ctx, std::string_view project,
                                     entitys::Setting* row) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  // Choosing the id outside the callback means that a rerun after a table repair inserts the same
  // id again.
  if (row->ID.empty()) row->ID = json::ObjectID::New().Hex();
  auto r = RunTransaction(*store_, project, {reldb::TableOf<entitys::Setting>()},
                          [&](reldb::Tx& tx) { return CreateByTx(tx, ctx, project, row); });
  // The stamp changes only after the commit. Put inside the transaction, it would let a reader
  // keep the old rows under the new stamp.
  if (r) Changed(ctx, project);
  return r;
}

errors::Result<void> Setting::CreateByTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                         entitys::Setting* row) {
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  if (row->ID.empty()) row->ID = json::ObjectID::New().Hex();
  reldb::QueryOption others;
  others.Filter["id"] = json::Value(json::Map{{"$ne", json::Value("")}});
  // The delete has to come before the insert, or it could remove the row just written. Both run in
  // tx, so a failed insert also brings the old rows back once the caller rolls back.
  NB_TRY(reldb::DeleteManyAs<entitys::Setting>(tx, ctx, project, std::move(others)));
  std::vector<entitys::Setting> rows{*row};
  NB_TRY(reldb::InsertAs(tx, ctx, project, rows));
  *row = std::move(rows.front());
  return {};
}

errors::Result<void> Setting::Update(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                     entitys::Setting row) {
  row.ID = id;
  auto item = row.ToValueRow();
  std::vector<std::string> present;
  for (const auto& [k, v] : item)
    if (!v.is_null() && IsColumn(k) && !(k == "name" && row.Name.empty())) present.push_back(k);
  // With nothing to write this is a success that touches neither the store nor the stamp, so kept
  // copies stay valid.
  if (present.empty()) return {};
  NB_TRY(store_->UpdateByID(ctx, project, entitys::Setting::TableName(), json::Value(id), item,
                            reldb::LayoutOf<entitys::Setting>(), reldb::Columns::Only(present)));
  Changed(ctx, project);
  return {};
}

errors::Result<void> Setting::Clear(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                    const std::vector<std::string>& names) {
  std::vector<std::string> columns;
  reldb::Row nulls;
  for (const auto& n : names)
    if (IsColumn(n) && n != "name") {
      columns.push_back(n);
      nulls[n] = json::Value();
    }
  if (columns.empty()) return {};
  NB_TRY(store_->UpdateByID(ctx, project, entitys::Setting::TableName(), json::Value(id), nulls,
                            reldb::LayoutOf<entitys::Setting>(), reldb::Columns::Only(columns)));
  Changed(ctx, project);
  return {};
}

errors::Result<void> Setting::Replace(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                      entitys::Setting row) {
  // The id argument wins over one in the record. Unlike Update, no column list is passed below, so
  // null members aren't filtered out first.
  row.ID = id;
  auto item = row.ToValueRow();
  NB_TRY(store_->ReplaceByID(ctx, project, entitys::Setting::TableName(), json::Value(id), item,
                             reldb::LayoutOf<entitys::Setting>()));
  Changed(ctx, project);
  return {};
}

}  // namespace nb::internal::app::model
