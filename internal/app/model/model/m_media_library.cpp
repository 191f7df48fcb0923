/*
 * Reads and writes upload chunk rows keyed by catalog, file hash and index, and checks names
 * against the recycle bin table, all through one shared store. The two chunk reads build their
 * filter with OfFile and turn a missing table or database into an empty result, while the writes
 * hand store errors back. ReplaceFileChunk picks update or insert from a flag, so its caller has
 * to find out first whether the row is there, for example with GetFileChunk.
 */
#include "internal/app/model/model/m_media_library.h"

#include "internal/app/model/model/m_display.h"
#include "internal/app/model/model/m_wrap.h"
#include "logger/logger.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

// Only these two errors count as "no chunks yet"; a read that fails for another reason still
// returns its error.
bool Missing(const errors::ResponseError& e) {
  return errors::Is(e, reldb::ErrTableNotExist) || errors::Is(e, reldb::ErrDBNotExist);
}

// Both columns are needed: the same content hash under two catalogs means two separate sets of
// chunks.
reldb::QueryOption OfFile(const std::string& catalog, const std::string& hash) {
  reldb::QueryOption q;
  q.Filter["file_hash"] = json::Value(hash);
  q.Filter["catalog"] = json::Value(catalog);
  return q;
}

// The recycle bin's items: the record's columns and the two its name
// checks compare, which the record does not hold.
const reldb::TableLayout& RecycledTable() {
  // Built once, on the first call; initialising a local static is thread-safe, and the returned
  // reference stays valid afterwards.
  static const reldb::TableLayout t = [] {
    reldb::Layout columns = reldb::LayoutOf<entitys::MediaLibraryRecycled>();
    columns.push_back(entitys::Col("name"));
    columns.push_back(entitys::Col("catalog"));
    return reldb::TableLayout("mediaLibraryRecycled", std::move(columns));
  }();
  return t;
}

}  // namespace

// The filter holds the user alone, so a name used in one catalog is also taken for the user's
// other catalogs.
errors::Result<void> MediaLibraryRecycled::CheckName(const nb::logger::Context& ctx, std::string_view project,
                                                     const std::string& userId, const std::string& id,
                                                     const std::string& name) {
  return CheckNameIn(*store_, ctx, project, RecycledTable(), id, name, {{"user", json::Value(userId)}});
}

errors::Result<void> MediaLibraryRecycled::CheckNameInCatalog(const nb::logger::Context& ctx,
                                                              std::string_view project, const std::string& userId,
                                                              const std::string& catalog, const std::string& id,
                                                              const std::string& name) {
  // With the catalog in the filter, "a.png" in "img" does not block "a.png" in "doc".
  return CheckNameIn(*store_, ctx, project, RecycledTable(), id, name,
                     {{"user", json::Value(userId)}, {"catalog", json::Value(catalog)}});
}

errors::Result<std::shared_ptr<MediaLibraryRecycled>> MediaLibraryRecycled::New(std::shared_ptr<reldb::Store> store) {
  // Refusing a null store here is what lets the other methods dereference store_ without a check.
  if (!store) return errors::Err(MissingCollaborator("model::MediaLibraryRecycled", "DB"));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<MediaLibraryRecycled>(new MediaLibraryRecycled(std::move(store)));
}

errors::Result<std::optional<entitys::MediaLibraryFileChunk>> MediaLibraryRecycled::GetFileChunk(
    const nb::logger::Context& ctx, std::string_view project, const std::string& catalog, const std::string& hash,
    std::int64_t index) {
  auto q = OfFile(catalog, hash);
  q.Filter["index"] = json::Value(index);
  q.Limit = 1;
  std::vector<entitys::MediaLibraryFileChunk> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(q), rows);
  // This has to come before NB_TRY, which would return the missing table to the caller as an
  // error.
  if (!n && Missing(n.error())) return std::optional<entitys::MediaLibraryFileChunk>();
  NB_TRY(n);
  if (rows.empty()) return std::optional<entitys::MediaLibraryFileChunk>();
  return std::optional<entitys::MediaLibraryFileChunk>(std::move(rows.front()));
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::MediaLibraryFileChunk>>> MediaLibraryRecycled::QueryFileChunk(
    const nb::logger::Context& ctx, std::string_view project, const std::string& catalog, const std::string& hash) {
  auto q = OfFile(catalog, hash);
  // Without a sort the database may return the chunks in any order.
  q.Sort["index"] = 1;
  std::vector<entitys::MediaLibraryFileChunk> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(q), rows);
  if (!n && Missing(n.error())) return std::pair<std::int64_t, std::vector<entitys::MediaLibraryFileChunk>>{0, {}};
  NB_TRY(n);
  return std::pair{*n, std::move(rows)};
}

errors::Result<void> MediaLibraryRecycled::UpdateFileChunk(const nb::logger::Context& ctx, std::string_view project,
                                                           const entitys::MediaLibraryFileChunk& row) {
  auto q = OfFile(row.Catalog.value_or(""), row.FileHash);
  q.Filter["index"] = json::Value(row.Index);
  // Only the listed columns are written, so a column added to the record must be added here too,
  // or updates leave its old value. The key columns are in the list but keep their values, since
  // the filter was built from the same row.
  NB_TRY(reldb::UpdateManyAs(*store_, ctx, project, std::move(q), row,
                             reldb::Columns::Only({"file_hash", "chunk_name", "file_name", "status", "catalog",
                                                   "chunk_num", "start", "end", "total", "index"})));
  return {};
}

// Does not look for an existing row with the same key; that choice is made in ReplaceFileChunk.
errors::Result<void> MediaLibraryRecycled::CreateFileChunk(const nb::logger::Context& ctx, std::string_view project,
                                                           entitys::MediaLibraryFileChunk row) {
  std::vector<entitys::MediaLibraryFileChunk> rows{std::move(row)};
  NB_TRY(reldb::InsertAs(*store_, ctx, project, rows));
  return {};
}

errors::Result<void> MediaLibraryRecycled::ReplaceFileChunk(const nb::logger::Context& ctx, std::string_view project,
                                                            const entitys::MediaLibraryFileChunk& row, bool exists) {
  // The flag is taken as given, with no lookup here, so it must match the table at the time of the
  // call.
  auto r = exists ? UpdateFileChunk(ctx, project, row) : CreateFileChunk(ctx, project, row);
  // Only the text of the store's error goes into the new one, so callers cannot test for the cause
  // with errors::Is.
  if (!r) return errors::Err(errors::Errorf("更新FileChunk记录错误: %s", r.error().Error()));
  return {};
}

}  // namespace nb::internal::app::model
