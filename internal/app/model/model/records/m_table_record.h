#pragma once
// Data access of asset records ("table_record"): their read layouts, the
// read layout of the row a record links to, the write layout filled from a
// document, the one-record-per-row test, the single read with its related
// objects, the listing, the writes, the caller's focus flag of the row, the
// row's cache entry and the merge of the warning service's global rules.
//
// Built by TableRecord::New(definitions, store, redis); the definition data
// access is required (the write layout follows the definition's function
// list), the store is needed by every read and write, Redis by the row-cache
// drop (without it nothing is dropped).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "logger/context.h"
#include "service/entitys/flow.h"
#include "service/entitys/table.h"
#include "internal/app/model/model/m_store.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::internal::app::model {

// Tables and codes of the asset records.
inline constexpr const char* kRecordTable = "table_record";
inline constexpr const char* kRecordArchiveTable = "table_record_archive";
// One record per row: the unique index of "table_record" (not its archive).
inline constexpr const char* kRecordPairIndex = "ix_table_record_row";
inline constexpr std::int64_t kCodeRecordTableBlank = 120220016;
inline constexpr std::int64_t kCodeRecordRowBlank = 120220017;
inline constexpr std::int64_t kCodeRecordPairTaken = 120220031;
inline constexpr std::int64_t kCodeRecordValueTaken = 120010008;
inline constexpr std::int64_t kCodeRecordFocus = 120220009;
inline constexpr std::int64_t kCodeRecordModifiers = 120050025;
inline constexpr std::int64_t kCodeRecordTables = 120050012;

// What a record listing embeds beside the creators, modifiers, work tables
// and rows its projection names.
struct RecordShape {
  // "department" keys add "_department", the platform departments the
  // row's department field names (one read for the page).
  bool platformDepartments = false;
  // a "tableData.name" of 1 labels the rows of tables without "name" by
  // their display field ("_label").
  bool labels = false;
  // keys "<department-type table>" or "<department-type table>.<field>"
  // replace the department fields of the definition by the rows of that
  // table they name, read once per such table.
  bool departmentRows = false;
};

class TableRecord {
 public:
  static errors::Result<std::shared_ptr<TableRecord>> New(std::shared_ptr<TableSchema> definitions,
                                                          std::shared_ptr<service::reldb::Store> store = nullptr,
                                                          std::shared_ptr<service::redisdb::Client> redis = nullptr);

  static DynRow GetTableDataEmptyStruct(const service::entitys::TableSchema& def);
  static DynRows GetTableDataEmptyStructList(const service::entitys::TableSchema& def);
  static DynRow GetTableEmptyStruct(const service::entitys::TableSchema& def);
  static DynRows GetTableEmptyStructList(const service::entitys::TableSchema& def);
  // Reads the function list of the work table (none when it has no
  // definition) and fills the asset-record write layout from the document.
  errors::Result<DynRow> GetExtStruct(const nb::logger::Context& ctx, std::string_view project,
                                      const std::string& tableId, json::Map& doc);
  using Listing = errors::Result<std::pair<std::int64_t, std::vector<json::Map>>>;
  // A record's "id", "tableInfo" and "tableData" as a listing without a
  // projection answers them (absent where it leaves the member out).
  struct RecordRef {
    std::optional<json::Value> id, tableInfo, tableData;
  };
  // The records of a listing without a projection, as their references
  // alone: what List answers for it with "tableInfo" and "tableData" bare,
  // without a map per record (the filters in memory read thousands).
  errors::Result<std::pair<std::int64_t, std::vector<RecordRef>>> ListRefs(const nb::logger::Context& ctx,
                                                                          std::string_view project,
                                                                          std::string_view archive,
                                                                          const service::entitys::TableSchema& def,
                                                                          QueryOption query);
  // The records of the option from "table_record" (archive "true":
  // "table_record_archive") as stored: feature columns hold their JSON
  // text, links their ids. For the copies the archive run makes.
  Listing Records(const nb::logger::Context& ctx, std::string_view project, std::string_view archive,
                  const service::entitys::TableSchema& def, QueryOption query);

  // The listings with their related objects. The projection keys
  // "creator", "modifyUser", "tableInfo", "tableData" (plain or followed by
  // "." and a field) read those columns and replace them in each record by
  // the user (never its password), work table or row holding "id" and the
  // fields named, one store read per kind and one per work table; rows are
  // read only for records whose "tableInfo" was read. Without a projection
  // only ids are read. The projection is rewritten in place into the one
  // the store read. Columns in bare are read and left as they are stored
  // (for the filters applied after the read).
  // The listing with the related objects shape names; the choice of shape
  // is the caller's (logic).
  Listing List(const nb::logger::Context& ctx, std::string_view project, std::string_view archive,
               const service::entitys::TableSchema& def, QueryOption& query, const std::vector<std::string>& bare,
               const RecordShape& shape);
  // List with the platform departments.
  Listing Query(const nb::logger::Context& ctx, std::string_view project, std::string_view archive,
                const service::entitys::TableSchema& def, QueryOption& query,
                const std::vector<std::string>& bare = {});
  // List with the labels.
  Listing QueryV2(const nb::logger::Context& ctx, std::string_view project, std::string_view archive,
                  const service::entitys::TableSchema& def, QueryOption& query,
                  const std::vector<std::string>& bare = {});
  // List with the rows of the department-type tables.
  Listing QueryV3(const nb::logger::Context& ctx, std::string_view project, std::string_view archive,
                  const service::entitys::TableSchema& def, QueryOption& query,
                  const std::vector<std::string>& bare = {});
  // The field of def relating to the platform departments ("" none).
  static std::string GetTableDeptField(const service::entitys::TableSchema& def);
  // Relation field key -> the work table it relates to.
  static errors::Result<std::map<std::string, std::string>> GetParentRecordFieldMap(
      const service::entitys::TableSchema& def);
  // The parent links of the rows of tableId (120210033 when unreadable).
  errors::Result<std::vector<service::entitys::TableDataParent>> QueryParentTableDataByParent(
      const nb::logger::Context& ctx, std::string_view project, const std::string& tableId,
      const std::vector<std::string>& rowIds);

  // Whether a listing failed on a filter or projection key that names no
  // column of the record table (every dialect's missing-column class).
  static bool MissingColumn(const errors::ResponseError& e);
  // The focus rows of the filter ("record not found" reads as none;
  // another failure 120220009).
  errors::Result<std::vector<service::entitys::TableDataStatusFocus>> FocusRows(const nb::logger::Context& ctx,
                                                                                std::string_view project,
                                                                                json::Map filter);

  // ---- realtime values and online states of rows ----
  // One row's realtime hash ("<project>:<table>:<row>:data") and online
  // state ("<project>:<table>:dataOnline").
  struct RowState {
    bool ValuesRead = false;                   // the hash command got its reply
    std::map<std::string, std::string> Values;  // data-point id -> its JSON text
    std::vector<std::string> Args;             // the hash command as sent
    std::optional<service::entitys::OnlineStatus> Online;  // absent: none stored
  };

  // ---- one record per row ----
  // No live record other than id holds the pair (tableId, rowId): blank
  // (trimmed) ids are 120220016 / 120220017, a pair held elsewhere 120220031.
  errors::Result<void> CheckTableNode(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                      const std::string& tableId, const std::string& rowId);
  // No row of table other than id holds value in field: else 120010008,
  // "[title]的值[value]已被占用".
  errors::Result<void> CheckUniqueField(const nb::logger::Context& ctx, std::string_view project,
                                        const std::string& table, const std::string& id, const std::string& field,
                                        const json::Value& value, const json::Value& title);
  // Whether a failed insert into "table_record" was refused by the
  // one-record-per-row index.
  static bool PairTaken(const errors::ResponseError& e);

  // ---- reads ----
  // One record (archive "true": of the archive) as its document: feature
  // members as JSON text, "creator" and "modifyUser" as their users without
  // password; with a feature list in def, "tableData" as the row and
  // "tableInfo" as def. An unknown id is {"id": ""}.
  errors::Result<json::Map> Get(const nb::logger::Context& ctx, std::string_view project, std::string_view archive,
                                const std::string& id, const service::entitys::TableSchema& def);
  // The grouped records of "table_record" as the store answers the option.
  errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> QueryGroup(
      const nb::logger::Context& ctx, std::string_view project, const service::entitys::TableSchema& def,
      QueryOption query);
  // The user's focus flag of the row (false without one); 120220009 when
  // the read fails.
  errors::Result<bool> Focus(const nb::logger::Context& ctx, std::string_view project, const std::string& userId,
                             const std::string& tableId, const std::string& rowId);

  // ---- writes of "table_record" ----
  errors::Result<void> Save(const nb::logger::Context& ctx, std::string_view project, DynRow& row);
  // The non-empty columns of row into the record id (none: nothing).
  errors::Result<std::int64_t> UpdateByID(const nb::logger::Context& ctx, std::string_view project,
                                          const std::string& id, const DynRow& row);
  // Every column of row into the record id; inserted when there is none.
  errors::Result<std::int64_t> ReplaceByID(const nb::logger::Context& ctx, std::string_view project,
                                           const std::string& id, DynRow& row);
  errors::Result<void> DeleteByID(const nb::logger::Context& ctx, std::string_view project, const std::string& id);
  // The record and the definition columns it needs, in one transaction:
  // the definition row tableId gets the members of definition as JSON text
  // (null: no definition write), then the record goes in (insert, or the
  // non-empty columns into recordId when update is set).
  errors::Result<void> WriteWithDefinition(const nb::logger::Context& ctx, std::string_view project,
                                           const std::string& tableId, const json::Map* definition,
                                           const std::string& recordId, DynRow& record, bool update);

  // Drops the row's cached copy (this process and Redis); failures ignored.
  void DropRowCache(const nb::logger::Context& ctx, std::string_view project, const std::string& tableId,
                    const std::string& rowId);
  // Drops the definition's cached copy; failures ignored.
  void DropDefinitionCache(const nb::logger::Context& ctx, std::string_view project, const std::string& tableId);

 private:
  TableRecord(std::shared_ptr<TableSchema> definitions, std::shared_ptr<service::reldb::Store> store,
              std::shared_ptr<service::redisdb::Client> redis)
      : definitions_(std::move(definitions)), store_(std::move(store)), redis_(std::move(redis)) {}
  errors::Result<void> NeedStore() const;
  std::shared_ptr<TableSchema> definitions_;
  std::shared_ptr<service::reldb::Store> store_;
  std::shared_ptr<service::redisdb::Client> redis_;
};

}  // namespace nb::internal::app::model
