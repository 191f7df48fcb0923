/*
 * Keeps per-project settings of two record types in a relational store, and writes or removes rows
 * in tables whose names the caller passes at run time. The settings half is one template: its
 * typed helpers take table and columns from the record type, and every call is scoped by project.
 * Row methods come in two forms, one going straight to the shared store and one working inside a
 * transaction the caller already holds. Store errors mostly pass through unchanged; a 404 is
 * softened only when reading or partially updating a setting.
 */
#include "internal/app/model/model/rows/m_table_data_archive.h"

#include "internal/app/model/model/rows/m_table_data_clean.h"
#include "internal/app/module/require.h"
#include "json/text.h"
#include "service/reldb/dynamic.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

template <class R>
errors::Result<R> RetentionSettings<R>::Get(const Ctx& ctx, std::string_view project, const std::string& id) {
  R record;
  // Only a 404 becomes a default-constructed record, so a caller tells "nothing stored" from the
  // empty ID, not from an error. Any other status is passed on.
  if (auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(id), record); !r) {
    // a project that never stored a setting of this kind holds none
    if (r.error().StatusCode == 404) return R{};
    return errors::Err(r.error());
  }
  return record;
}

template <class R>
errors::Result<std::pair<std::int64_t, std::vector<R>>> RetentionSettings<R>::Query(const Ctx& ctx,
                                                                                    std::string_view project,
                                                                                    reldb::QueryOption query) {
  // Both projection changes override what the caller asked for: id is put in and uid taken out,
  // whatever the query held.
  query.Project["id"] = json::Value(std::int64_t{1});
  query.Project.erase("uid");
  query.WithCount = true;  // the list answers the store's count
  std::vector<R> records;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), records);
  NB_TRY(n);
  return std::make_pair(*n, std::move(records));
}

template <class R>
errors::Result<void> RetentionSettings<R>::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                                     const std::string& name) {
  // Trimming serves only the blank test. The lookup below uses the name as given, so "   " is
  // refused here while " a" is searched with its space.
  if (text::TrimView(name).empty()) return errors::Err(errors::Wrap400Err(std::nullopt, kCodeSettingNameBlank));
  reldb::QueryOption q;
  // Leaves the setting itself out of the count, so saving it under its unchanged name isn't
  // reported as a clash.
  q.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(id)}});
  q.Filter["name"] = json::Value(name);
  auto n = reldb::CountAs<R>(*store_, ctx, project, std::move(q));
  NB_TRY(n);
  if (*n > 0)
    return errors::Err(errors::New400ErrResponse(
        kCodeSettingNameTaken, json::Value::Object({{"name", json::Value(name)}}), "名称[%s]已被占用", name));
  return {};
}

template <class R>
errors::Result<void> RetentionSettings<R>::Create(const Ctx& ctx, std::string_view project, R* record) {
  if (!record) return errors::Err(errors::Wrap400Err(std::nullopt, kCodeSettingNil));
  // The new id goes into the caller's record before the copy is made, so the caller can read it
  // after the call. An id already set is kept.
  if (record->ID.empty()) record->ID = json::ObjectID::New().Hex();
  std::vector<R> one{*record};
  NB_TRY(reldb::InsertAs(*store_, ctx, project, one));
  return {};
}

template <class R>
errors::Result<void> RetentionSettings<R>::Update(const Ctx& ctx, std::string_view project, const std::string& id,
                                                  const R& record) {
  // Only what the body carries: the columns with a value (no empty name).
  reldb::Row row = record.ToValueRow();
  std::vector<std::string> named;
  // Null and empty-string values are skipped, so this call can't blank a text column; Replace
  // writes the full row. With name "" and a non-null column x, only x is named. A zero or false
  // value isn't null and still counts.
  for (const auto& [col, v] : row)
    if (col != "id" && !v.is_null() && !(v.is_string() && v.if_string()->empty())) named.push_back(col);
  if (named.empty()) return {};
  R written = record;
  // The id argument wins over any id in the record, and "id" itself is never among the named
  // columns.
  written.ID = id;
  auto r = reldb::UpdateByIDAs(*store_, ctx, project, json::Value(id), written, reldb::Columns::Only(named));
  // no table yet: no setting has the id, and nothing changes
  if (!r && r.error().StatusCode == 404) return {};
  NB_TRY(r);
  return {};
}

template <class R>
errors::Result<void> RetentionSettings<R>::Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                                                   R record) {
  // Must come before ToValueRow, or the row would carry the id from the body instead of the one
  // being replaced.
  record.ID = id;
  reldb::Row row = record.ToValueRow();
  // An unknown id is inserted; the first setting of a project makes its
  // table, as the insert of a create does.
  return store_->Transaction(project, {reldb::TableOf<R>()}, [&](reldb::Tx& tx) -> errors::Result<void> {
    NB_TRY(tx.ReplaceByID(ctx, project, R::TableName(), json::Value(id), row, reldb::LayoutOf<R>()));
    return {};
  });
}

template <class R>
errors::Result<void> RetentionSettings<R>::Delete(const Ctx& ctx, std::string_view project, const std::string& id) {
  // Unlike Get and Update, a 404 isn't translated here; the caller receives the store's result as
  // it is.
  return store_->DeleteByID(ctx, project, R::TableName(), json::Value(id));
}

// The template bodies live in this source file, so each record type used elsewhere needs its own
// instantiation here, or its methods fail to link.
template class RetentionSettings<entitys::ArchiveTableDataSetting>;
template class RetentionSettings<entitys::DeleteTableDataSetting>;

errors::Result<std::shared_ptr<TableDataArchive>> TableDataArchive::New(std::shared_ptr<reldb::Store> store) {
  // The check has to precede the move below, which empties store; when it fails, no object is
  // built.
  NB_TRY(module::Check("model::TableDataArchive", {module::Required("DB", store)}));
  return std::shared_ptr<TableDataArchive>(new TableDataArchive(std::move(store)));
}

errors::Result<void> TableDataArchive::CreateRecord(const Ctx& ctx, std::string_view project, std::string_view table,
                                                   DynRow& row) {
  NB_TRY(reldb::InsertDyn(*store_, ctx, project, table, row));
  return {};
}

errors::Result<void> TableDataArchive::DeleteRecordByID(const Ctx& ctx, std::string_view project,
                                                       std::string_view table, const json::Value& id) {
  return store_->DeleteByID(ctx, project, table, id);
}

errors::Result<void> TableDataArchive::CreateRecordTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                                     std::string_view table, DynRow& row) {
  // Inserts through tx rather than store_, so the row commits or rolls back together with the
  // caller's other work in that transaction.
  NB_TRY(reldb::InsertDyn(tx, ctx, project, table, row));
  return {};
}

errors::Result<void> TableDataArchive::DeleteRecordByIDTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                                         std::string_view table, const json::Value& id) {
  return tx.DeleteByID(ctx, project, table, id);
}

errors::Result<void> TableDataArchive::DeleteRecordsOfRowTx(reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                                           std::string_view table, const std::string& tableId,
                                                           const json::Value& rowId) {
  reldb::QueryOption q;
  // Both conditions must match, so rows with the same rowId under another tableId stay. Every
  // match is removed, and rowId is compared as the JSON value given, without conversion to text.
  q.Filter["tableInfo"] = json::Value(tableId);
  q.Filter["tableData"] = rowId;
  NB_TRY(tx.DeleteMany(ctx, project, table, std::move(q)));
  return {};
}

errors::Result<std::shared_ptr<TableDataClean>> TableDataClean::New(std::shared_ptr<reldb::Store> store) {
  NB_TRY(module::Check("model::TableDataClean", {module::Required("DB", store)}));
  return std::shared_ptr<TableDataClean>(new TableDataClean(std::move(store)));
}

}  // namespace nb::internal::app::model
