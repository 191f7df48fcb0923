/*
 * Reads and writes a project's backup records and backup plans through a shared relational store,
 * with the project passed on each call. Both classes come from a factory that refuses a null
 * store, so the methods dereference store_ without checking it. Typed calls convert between rows
 * and entities, while row-level calls pass the table name and column layout themselves. Several
 * methods turn a 404 from the store into an empty result or a quiet success; other errors go back
 * to the caller. CheckName and the plan writes take no lock themselves, so a caller has to keep
 * HoldNames held across both.
 */
#include "internal/app/model/model/backup/m_backup.h"

#include "internal/app/module/require.h"
#include "json/text.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

errors::Result<std::shared_ptr<Backup>> Backup::New(std::shared_ptr<reldb::Store> store) {
  NB_TRY(module::Check("model::Backup", {module::Required("DB", store)}));
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<Backup>(new Backup(std::move(store)));
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::Backup>>> Backup::Query(const Ctx& ctx,
                                                                                   std::string_view project,
                                                                                   reldb::QueryOption query) {
  query.Project["id"] = json::Value(std::int64_t{1});
  query.Project["name"] = json::Value(std::int64_t{1});
  // Set whatever the caller chose, because the count is half of the result.
  query.WithCount = true;
  std::vector<entitys::Backup> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), rows);
  NB_TRY(n);
  return std::make_pair(*n, std::move(rows));
}

errors::Result<json::Map> Backup::GetRow(const Ctx& ctx, std::string_view project, const std::string& id) {
  reldb::Row row;
  auto r = store_->FindByID(ctx, project, entitys::Backup::TableName(), json::Value(id), row,
                            reldb::LayoutOf<entitys::Backup>());
  if (!r) {
    if (r.error().StatusCode == 404) return json::Map{};  // no backup was ever stored here
    return errors::Err(r.error());
  }
  return row;
}

errors::Result<std::optional<entitys::Backup>> Backup::Find(const Ctx& ctx, std::string_view project,
                                                            const std::string& id) {
  entitys::Backup b;
  if (auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(id), b); !r) {
    if (r.error().StatusCode == 404) return std::optional<entitys::Backup>{};
    return errors::Err(r.error());
  }
  // A record read back with an empty id also counts as absent, so a returned value has its ID set.
  if (b.ID.empty()) return std::optional<entitys::Backup>{};
  return std::optional<entitys::Backup>(std::move(b));
}

// The insert works on a one-element copy that is moved back only on success, so a failed insert
// leaves the caller's record as it was.
errors::Result<void> Backup::Save(const Ctx& ctx, std::string_view project, entitys::Backup& record) {
  std::vector<entitys::Backup> one{record};
  NB_TRY(reldb::InsertAs(*store_, ctx, project, one));
  record = std::move(one[0]);
  return {};
}

errors::Result<void> Backup::UpdateByID(const Ctx& ctx, std::string_view project, const entitys::Backup& record) {
  // Taking the columns from the layout means a column added there is written too. Empty fields
  // overwrite stored values, so pass a complete record; createTime keeps its stored value.
  std::vector<std::string> all;
  for (const auto& col : reldb::LayoutOf<entitys::Backup>())
    if (col.name != "id" && col.name != "createTime") all.push_back(col.name);
  NB_TRY(reldb::UpdateByIDAs(*store_, ctx, project, json::Value(record.ID), record, reldb::Columns::Only(all)));
  return {};
}

errors::Result<void> Backup::UpdateTexts(const Ctx& ctx, std::string_view project, const std::string& id,
                                         const std::vector<std::pair<std::string, std::string>>& columns) {
  if (columns.empty()) return {};
  reldb::Row row;
  std::vector<std::string> named;
  // The row holds the values and the name list limits the update to them, so both must be filled
  // together.
  for (const auto& [col, v] : columns) {
    row[col] = json::Value(v);
    named.push_back(col);
  }
  auto r = store_->UpdateByID(ctx, project, entitys::Backup::TableName(), json::Value(id), row,
                              reldb::LayoutOf<entitys::Backup>(), reldb::Columns::Only(named));
  if (!r && r.error().StatusCode == 404) return {};
  NB_TRY(r);
  return {};
}

// Unlike BackupCycle::Delete, this passes a 404 from the store on to the caller.
errors::Result<void> Backup::Delete(const Ctx& ctx, std::string_view project, const std::string& id) {
  return store_->DeleteByID(ctx, project, entitys::Backup::TableName(), json::Value(id));
}

errors::Result<std::shared_ptr<BackupCycle>> BackupCycle::New(std::shared_ptr<reldb::Store> store) {
  NB_TRY(module::Check("model::BackupCycle", {module::Required("DB", store)}));
  return std::shared_ptr<BackupCycle>(new BackupCycle(std::move(store)));
}

errors::Result<void> BackupCycle::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                            const std::string& name) {
  // Trimming serves the blank test only; the query below compares the name exactly as given.
  if (text::TrimView(name).empty()) return errors::Err(errors::Wrap400Err(std::nullopt, 120010002));
  reldb::QueryOption q;
  // Leaving out the plan's own row lets it keep its name. If plan p1 is called nightly, checking
  // nightly for p1 counts 0 and passes, while checking it for p2 counts 1 and is refused.
  q.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(id)}});
  q.Filter["name"] = json::Value(name);
  auto n = reldb::CountAs<entitys::BackupCycle>(*store_, ctx, project, std::move(q));
  NB_TRY(n);
  if (*n > 0)
    return errors::Err(errors::New400ErrResponse(120010003, json::Value::Object({{"name", json::Value(name)}}),
                                                 "名称[%s]已被占用", name));
  return {};
}

errors::Result<void> BackupCycle::Create(const Ctx& ctx, std::string_view project, entitys::BackupCycle* record) {
  if (!record) return errors::Err(errors::Wrap400Err(std::nullopt, 120050015));
  // The new id goes into the caller's record before the copy is made, so the caller can read it
  // afterwards.
  if (record->ID.empty()) record->ID = json::ObjectID::New().Hex();
  std::vector<entitys::BackupCycle> one{*record};
  NB_TRY(reldb::InsertAs(*store_, ctx, project, one));
  return {};
}

errors::Result<void> BackupCycle::Update(const Ctx& ctx, std::string_view project, const std::string& id,
                                         const entitys::BackupCycle& record) {
  // A record with only Name and Cycle set writes disable, name and cycle. An empty name or
  // fileName therefore cannot clear the stored one.
  std::vector<std::string> named{"disable"};
  if (!record.Name.empty()) named.push_back("name");
  if (!record.FileName.empty()) named.push_back("fileName");
  if (record.Item) named.push_back("item");
  if (record.Cycle) named.push_back("cycle");
  entitys::BackupCycle written = record;
  written.ID = id;
  // As disable is always written, leaving it out stores false even over a stored true.
  if (!written.Disable) written.Disable = false;
  auto r = reldb::UpdateByIDAs(*store_, ctx, project, json::Value(id), written, reldb::Columns::Only(named));
  if (!r && r.error().StatusCode == 404) return {};
  NB_TRY(r);
  return {};
}

errors::Result<entitys::BackupCycle> BackupCycle::Get(const Ctx& ctx, std::string_view project, const std::string& id) {
  entitys::BackupCycle c;
  if (auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(id), c); !r) {
    if (r.error().StatusCode == 404) return entitys::BackupCycle{};
    return errors::Err(r.error());
  }
  return c;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::BackupCycle>>> BackupCycle::Query(
    const Ctx& ctx, std::string_view project, reldb::QueryOption query) {
  // Unlike in Backup::Query, name is not added: an empty projection becomes id alone.
  query.Project["id"] = json::Value(std::int64_t{1});
  query.WithCount = true;
  std::vector<entitys::BackupCycle> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), rows);
  NB_TRY(n);
  return std::make_pair(*n, std::move(rows));
}

errors::Result<void> BackupCycle::Delete(const Ctx& ctx, std::string_view project, const std::string& id) {
  auto r = store_->DeleteByID(ctx, project, entitys::BackupCycle::TableName(), json::Value(id));
  // Deleting a plan that is already gone succeeds, so a delete can be repeated.
  if (!r && r.error().StatusCode == 404) return {};
  return r;
}

}  // namespace nb::internal::app::model
