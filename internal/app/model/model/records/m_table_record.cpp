/*
 * Checks, reads and writes asset records through a shared store, whose absence is reported by each
 * operation that needs it and not at construction. A record goes in as a filled row and comes out
 * as a JSON document, in which Get swaps the stored ids of users, linked row and work table for
 * the objects themselves. The uniqueness checks count matching rows before a write, while
 * PairTaken recognises the error of a write the index refused. Cached copies are dropped by
 * separate calls; the writes here leave them alone.
 */
#include "internal/app/model/model/records/m_table_record.h"

#include <utility>
#include <vector>

#include "internal/app/model/model/m_wrap.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/cache/table/table.h"
#include "service/cache/table_data/table_data.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "json/text.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

// Only the exact text "true" selects the archive; "", "1" or "True" all read the live table.
std::string RecordTableOf(std::string_view archive) {
  return archive == "true" ? kRecordArchiveTable : kRecordTable;
}

// The user of a "creator" or "modifyUser" id, without its password; an
// unreadable or unknown user is an empty one.
json::Value UserOf(reldb::Store& store, const Ctx& ctx, std::string_view project, const std::string& id) {
  entitys::User u;
  // A failed read may have filled part of u, so it is reset and the failure goes no further: a
  // missing user must not make the record unreadable.
  if (auto r = reldb::FindByIDAs(store, ctx, project, json::Value(id), u); !r) u = entitys::User{};
  auto v = json::ToValue(u);
  if (!v || !v->if_map()) return json::Value::Object();
  // The password is removed from the converted object, before anything of the user reaches a
  // document.
  v->erase("password");
  return std::move(*v);
}

}  // namespace

// Only the definitions are demanded here. A null store is accepted and surfaces later through
// NeedStore, and a null redis turns the cache drops into no-ops.
errors::Result<std::shared_ptr<TableRecord>> TableRecord::New(std::shared_ptr<TableSchema> definitions,
                                                              std::shared_ptr<reldb::Store> store,
                                                              std::shared_ptr<service::redisdb::Client> redis) {
  if (!definitions) return errors::Err(MissingCollaborator("model::TableRecord", "model::TableSchema"));
  // The constructor is private, so std::make_shared could not call it.
  auto made = std::shared_ptr<TableRecord>(new TableRecord(std::move(definitions), std::move(store), std::move(redis)));
  return made;
}

// Guards each method that dereferences store_; it has to run before the first use of the pointer.
errors::Result<void> TableRecord::NeedStore() const {
  if (!store_) return errors::Err(MissingCollaborator("model::TableRecord", "DB"));
  return {};
}

// The linked row's layout follows the columns of its own work table, while GetTableEmptyStruct
// below gives the layout of the record that points to it. Mixing the two would read a row with the
// wrong columns.
DynRow TableRecord::GetTableDataEmptyStruct(const entitys::TableSchema& def) {
  return DynRow(LinkedRowReadType(def));
}
DynRows TableRecord::GetTableDataEmptyStructList(const entitys::TableSchema& def) {
  return DynRows(LinkedRowReadType(def));
}
DynRow TableRecord::GetTableEmptyStruct(const entitys::TableSchema& def) { return DynRow(RecordReadType(def)); }
DynRows TableRecord::GetTableEmptyStructList(const entitys::TableSchema& def) {
  return DynRows(RecordReadType(def));
}

// Goes through the definition data access and not through store_, so it works without NeedStore.
// The function names found decide how FillRecordRow lays out the document.
errors::Result<DynRow> TableRecord::GetExtStruct(const nb::logger::Context& ctx, std::string_view project,
                                                 const std::string& tableId, json::Map& doc) {
  // Only the function list of the definition is needed.
  reldb::QueryOption q;
  q.Filter["id"] = json::Value(tableId);
  q.Project["function"] = json::Value(std::int64_t{1});
  auto found = definitions_->Query(ctx, project, std::move(q));
  NB_TRY(found);
  const auto& rows = found->second;
  std::vector<std::string> functions;
  // A work table without a definition, or one whose function list is unset, leaves functions
  // empty; the row is then filled without feature names instead of failing.
  if (!rows.empty()) {
    entitys::TableSchema def;
    NB_TRY(def.FromEntity(&rows.front()));
    if (def.Function) functions = std::move(*def.Function);
  }
  return FillRecordRow(doc, functions);
}

// ---- one record per row ----

errors::Result<void> TableRecord::CheckTableNode(const Ctx& ctx, std::string_view project, const std::string& id,
                                                 const std::string& tableId, const std::string& rowId) {
  // The blank tests come before the store test, so bad input gets its own code even when no store
  // is set.
  if (nb::text::IsBlank(tableId))
    return errors::Err(errors::New400Response(kCodeRecordTableBlank, "关联工作表ID为空"));
  if (nb::text::IsBlank(rowId)) return errors::Err(errors::New400Response(kCodeRecordRowBlank, "关联资产ID为空"));
  if (auto r = NeedStore(); !r) return r;
  QueryOption q;
  // Excludes the record being checked: when record r1 is saved again with its own pair, the count
  // is 0 and the check passes. Archived records are not counted.
  q.Filter["id"] = json::Value::Object({{"$ne", json::Value(id)}});
  q.Filter["tableInfo"] = json::Value(tableId);
  q.Filter["tableData"] = json::Value(rowId);
  auto n = store_->Count(ctx, project, kRecordTable, std::move(q), reldb::LayoutOf<entitys::TableRecord>());
  NB_TRY(n);
  // The count and a later insert are separate steps, so another request can take the pair in
  // between. The unique index then refuses the insert, which PairTaken recognises.
  if (*n > 0) return errors::Err(errors::New400Response(kCodeRecordPairTaken, ""));
  return {};
}

// Counts the rows of any table whose field equals value, leaving out the row id itself so that an
// unchanged row can be saved again. The field name becomes a filter key as it is, so it must name
// a column of that table.
errors::Result<void> TableRecord::CheckUniqueField(const Ctx& ctx, std::string_view project, const std::string& table,
                                                   const std::string& id, const std::string& field,
                                                   const json::Value& value, const json::Value& title) {
  if (auto r = NeedStore(); !r) return r;
  QueryOption q;
  q.Filter["id"] = json::Value::Object({{"$ne", json::Value(id)}});
  q.Filter[field] = value;
  auto n = store_->Count(ctx, project, table, std::move(q), {});
  NB_TRY(n);
  if (*n > 0) {
    // the finished text is not formatted again: a "%" in it stays
    std::string msg = "[" + json::ToDisplayString(title) + "]的值[" + json::ToDisplayString(value) + "]已被占用";
    // The title also travels as data beside the text. With title "Code" and value "A1" the message
    // starts with "[Code]" and carries "[A1]".
    return errors::Err(errors::NewResponse(400, kCodeRecordValueTaken, json::Value::Object({{"title", title}}), "%s", msg));
  }
  return {};
}

// Databases word a duplicate differently: MySQL names the index, SQLite names the columns, as in
// "UNIQUE constraint failed: table_record.tableInfo". Both spellings are looked for, in the full
// error text and in the bare message. Renaming the index or the column means changing this test
// too.
bool TableRecord::PairTaken(const errors::ResponseError& e) {
  for (const std::string& t : {e.Error(), e.Message})
    if (t.find(kRecordPairIndex) != std::string::npos || t.find("table_record.tableInfo") != std::string::npos)
      return true;
  return false;
}

// ---- reads ----

errors::Result<json::Map> TableRecord::Get(const Ctx& ctx, std::string_view project, std::string_view archive,
                                           const std::string& id, const entitys::TableSchema& def) {
  NB_TRY(NeedStore());
  DynRow row = GetTableEmptyStruct(def);
  NB_TRY(reldb::FindByIDDyn(*store_, ctx, project, RecordTableOf(archive), json::Value(id), row));
  auto doc = row.ToMap();
  NB_TRY(doc);
  // Each id held as text costs one user read. A member that is absent or not a string stays as it
  // is.
  for (const char* who : {"creator", "modifyUser"})
    if (auto it = doc->find(who); it != doc->end())
      if (const std::string* uid = it->second.if_string()) it->second = UserOf(*store_, ctx, project, *uid);
  // Without a function list the links stay plain ids, and the two steps below are skipped.
  if (!def.Function) return doc;
  if (auto it = doc->find("tableData"); it != doc->end())
    if (const std::string* rowId = it->second.if_string()) {
      DynRow linked = GetTableDataEmptyStruct(def);
      // Archived records link to archived rows, so the suffix is added to the work table's id as
      // well; a live record reads the table named by the id alone.
      std::string table = archive == "true" ? def.ID + kArchiveSuffix : def.ID;
      NB_TRY(reldb::FindByIDDyn(*store_, ctx, project, table, json::Value(*rowId), linked));
      auto m = linked.ToMap();
      NB_TRY(m);
      // Replaces the string rowId points to, so it must come after the last use of rowId.
      it->second = json::Value::Object(std::move(*m));
    }
  // The definition passed in is embedded without comparing its id with the stored one, so the
  // caller has to pass the definition of the record's own work table.
  if (auto it = doc->find("tableInfo"); it != doc->end() && !it->second.is_null()) {
    auto v = json::ToValue(def);
    NB_TRY(v);
    it->second = std::move(*v);
  }
  return doc;
}

// The definition is not used: grouped results need not have the record's columns, so they are
// taken as plain maps with an empty layout. Only the live table is read.
errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> TableRecord::QueryGroup(
    const Ctx& ctx, std::string_view project, const entitys::TableSchema&, QueryOption query) {
  using Out = std::pair<std::int64_t, std::vector<json::Map>>;
  NB_TRY(NeedStore());
  reldb::ResultSet rs;
  auto n = store_->FindMany(ctx, project, kRecordTable, std::move(query), rs, {});
  NB_TRY(n);
  return Out{*n, rs.TakeMaps()};
}

errors::Result<bool> TableRecord::Focus(const Ctx& ctx, std::string_view project, const std::string& userId,
                                        const std::string& tableId, const std::string& rowId) {
  NB_TRY(NeedStore());
  QueryOption q;
  q.Filter["userId"] = json::Value(userId);
  q.Filter["tableId"] = json::Value(tableId);
  q.Filter["tableDataId"] = json::Value(rowId);
  std::vector<entitys::TableDataStatusFocus> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(q), rows);
  if (!n) {
    // Having no focus row is an ordinary answer. The case is told apart by its exact error text,
    // as in FocusRows; other failures are wrapped.
    if (n.error().Error() == "record not found") return false;
    return errors::Err(errors::Wrap400Err(n.error(), kCodeRecordFocus));
  }
  // The flag itself is optional, so a row with an unset flag also counts as not focused.
  if (rows.empty() || !rows.front().Focus) return false;
  return *rows.front().Focus;
}

// ---- writes ----

errors::Result<void> TableRecord::Save(const Ctx& ctx, std::string_view project, DynRow& row) {
  if (auto r = NeedStore(); !r) return r;
  NB_TRY(reldb::InsertDyn(*store_, ctx, project, kRecordTable, row));
  return {};
}

// Empty columns of row are left out of the update, so this call cannot clear a stored value;
// ReplaceByID writes them too.
errors::Result<std::int64_t> TableRecord::UpdateByID(const Ctx& ctx, std::string_view project, const std::string& id,
                                                     const DynRow& row) {
  NB_TRY(NeedStore());
  return reldb::UpdateDyn(*store_, ctx, project, kRecordTable, json::Value(id), row, reldb::Columns::NonEmpty());
}

errors::Result<std::int64_t> TableRecord::ReplaceByID(const Ctx& ctx, std::string_view project, const std::string& id,
                                                      DynRow& row) {
  NB_TRY(NeedStore());
  return reldb::ReplaceDyn(*store_, ctx, project, kRecordTable, json::Value(id), row);
}

errors::Result<void> TableRecord::DeleteByID(const Ctx& ctx, std::string_view project, const std::string& id) {
  if (auto r = NeedStore(); !r) return r;
  return store_->DeleteByID(ctx, project, kRecordTable, json::Value(id));
}

// Turns the definition members into columns first and then runs both writes in one transaction, so
// that a record is not stored while the definition columns it relies on are missing.
errors::Result<void> TableRecord::WriteWithDefinition(const Ctx& ctx, std::string_view project,
                                                      const std::string& tableId, const json::Map* definition,
                                                      const std::string& recordId, DynRow& record, bool update) {
  if (auto r = NeedStore(); !r) return r;
  reldb::Row columns;
  if (definition)
    for (const auto& [k, v] : *definition) {
      // Every member is stored as JSON text, so the string abc becomes "abc" with its quotes. A
      // member that cannot be converted ends the call before the transaction starts.
      auto text = json::MarshalValue(v);
      NB_TRY(text);
      columns[k] = json::Value(std::move(*text));
    }
  std::vector<reldb::TableLayout> repair{{kRecordTable, reldb::SharedColumns(record.TypePtr())}};
  return RunTransaction(*store_, project, repair, [&](reldb::Tx& tx) -> errors::Result<void> {
    // An empty definition map is treated like a null one: no definition write takes place. Both
    // writes must go through tx, since a call on store_ would fall outside the transaction.
    if (!columns.empty())
      NB_TRY(tx.UpdateByID(ctx, project, entitys::Table::TableName(), json::Value(tableId), columns, {},
                           reldb::Columns::NonEmpty()));
    if (update) {
      NB_TRY(
          reldb::UpdateDyn(tx, ctx, project, kRecordTable, json::Value(recordId), record, reldb::Columns::NonEmpty()));
    } else if (auto r = reldb::InsertDyn(tx, ctx, project, kRecordTable, record); !r) {
      // The insert's error is handed on unwrapped, so its text can still be tested with PairTaken.
      return errors::Err(r.error());
    }
    return {};
  });
}

// Returns nothing: a failed drop goes to logger::Dropped, and the caller cannot see it.
void TableRecord::DropRowCache(const Ctx& ctx, std::string_view project, const std::string& tableId,
                               const std::string& rowId) {
  if (redis_) logger::Dropped(ctx, service::cache::table_data::TriggerDelete(ctx, *redis_, project, tableId, json::Value(rowId)), "数据缓存的清除");
}

void TableRecord::DropDefinitionCache(const Ctx& ctx, std::string_view project, const std::string& tableId) {
  if (redis_) logger::Dropped(ctx, service::cache::table::TriggerDelete(ctx, *redis_, project, tableId), "表定义缓存的清除");
}

}  // namespace nb::internal::app::model
