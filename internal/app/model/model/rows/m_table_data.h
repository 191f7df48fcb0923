#pragma once
// Data access of work-table rows: the checks the writers run, the page
// read with its related records (one read per related kind and page), the
// grouped read, the single read, the relation property scans and link reads,
// and the transactional row writes (row, parent links, focus flag) with one
// repair and one retry.
//
// Built by TableData::New(store, warnings); the store is required, the
// warning source is optional (without it warnings read as none).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/entity/input_param.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "logger/context.h"
#include "json/value.h"
#include "service/entitys/table.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

using service::reldb::QueryOption;

// The rows of a read into rows (whose type is the table's read type): only
// the columns the statement selected become fields, so that a column the
// projection left out is absent from the row rather than its kind's empty
// value (a stored true read back as false). s: the store or a transaction.
errors::Result<std::int64_t> FindSelected(service::reldb::Access& s, const nb::logger::Context& ctx,
                                          std::string_view project, std::string_view table, QueryOption query,
                                          DynRows& rows);

// Codes of the row store.
inline constexpr std::int64_t kCodeRowNameBlank = 120010002;
inline constexpr std::int64_t kCodeRowNameTaken = 120010003;
inline constexpr std::int64_t kCodeRowIDBlank = 120010004;
inline constexpr std::int64_t kCodeRowIDTaken = 120010005;
inline constexpr std::int64_t kCodeTableIDEmpty = 120010006;
inline constexpr std::int64_t kCodeTableNotFound = 120010007;
inline constexpr std::int64_t kCodeValueTaken = 120010008;
inline constexpr std::int64_t kCodeReadUsers = 120050011;
inline constexpr std::int64_t kCodeReadWarnings = 120050018;
inline constexpr std::int64_t kCodeReadDepts = 120050020;
inline constexpr std::int64_t kCodeReadRoles = 120050023;
inline constexpr std::int64_t kCodeReadModifiers = 120050025;
inline constexpr std::int64_t kCodeReadLinks = 120210033;

// Relation field (column) to the table holding its related records: "user",
// "dept", "role", "warning" or a work-table id.
using RelateMapping = std::map<std::string, std::string>;
using RowMaps = std::vector<json::Map>;

// A page answered as its JSON text, written from the store's rows without a
// map per row. Each row is written as its map would be once `cell` has been
// applied to every member and `members` added: key order, the encoder's forms.
struct ListText {
  json::Map members;  // the members every row of the page answers with
  // applied to each member as read (false drops it)
  std::function<bool(const std::string& key, json::Value& cell)> cell;
};

// The warnings of the warning service, as records in their JSON form.
class WarningSource {
 public:
  virtual ~WarningSource() = default;
  virtual errors::Result<RowMaps> QueryWarn(const nb::logger::Context& ctx, std::string_view project,
                                            const QueryOption& query, std::string_view archive,
                                            std::string_view token) = 0;
  virtual errors::Result<json::Map> GetWarn(const nb::logger::Context& ctx, std::string_view project,
                                            std::string_view id, std::string_view archive) = 0;
};

class TableData {
 public:
  static errors::Result<std::shared_ptr<TableData>> New(std::shared_ptr<service::reldb::Store> store,
                                                        std::shared_ptr<WarningSource> warnings = nullptr);

  // ---- checks (400 on a conflict) ----
  errors::Result<void> CheckCollection(const nb::logger::Context& ctx, std::string_view project,
                                       const std::string& tableId);
  // s: the handle to read on (null: the store), so that a check can run
  // under a transaction's table lock. byKey: only the form is checked here;
  // a create meets a taken id as its row's primary key conflict, with the
  // same answer (IDTaken).
  errors::Result<void> CheckID(const nb::logger::Context& ctx, std::string_view project, std::string_view table,
                               const std::string& id, const std::string& oldId,
                               service::reldb::Access* s = nullptr, bool byKey = false);
  static errors::ResponseError IDTaken(const std::string& id);
  errors::Result<void> CheckName(const nb::logger::Context& ctx, std::string_view project, std::string_view table,
                                 const std::string& id, const std::string& name);
  // "", "[]", [] and {} are never taken. The refusal names the field (its
  // title, else its key; and the error's field).
  errors::Result<void> CheckUniqueField(const nb::logger::Context& ctx, std::string_view project,
                                        std::string_view table, const json::Value& rowId, const std::string& field,
                                        const json::Value& value, const json::Value& title,
                                        service::reldb::Access* s = nullptr);
  // Whether a value of a unique field can never clash ("", "[]", [], {}).
  static bool NeverTaken(const json::Value& value);
  // The refusal of a unique field's value another row holds (120010008).
  static errors::ResponseError ValueTaken(const std::string& field, const json::Value& value,
                                          const json::Value& title);

  // ---- reads ----
  // One page of rows as maps with "creator", "modifyUser" and the projected
  // relation fields replaced by their records. The projection is rewritten
  // in place (the caller sees the columns that were read).
  errors::Result<std::pair<std::int64_t, RowMaps>> Query(const nb::logger::Context& ctx, std::string_view project,
                                                         std::string_view table, QueryOption& query,
                                                         const RelateMapping& relate,
                                                         const service::entitys::TableSchema& def);
  // The same read of an option its caller is done with: the filter (a
  // narrowed read's thousands of ids) goes to the store without a copy.
  errors::Result<std::pair<std::int64_t, RowMaps>> Query(const nb::logger::Context& ctx, std::string_view project,
                                                         std::string_view table, QueryOption&& query,
                                                         const RelateMapping& relate,
                                                         const service::entitys::TableSchema& def);
  // Query of an option its caller is done with; where every row can say
  // the page as its text (no relation field or user to replace, no column
  // named as a member of `list`) it goes to text and no rows come back.
  errors::Result<std::pair<std::int64_t, RowMaps>> QueryText(const nb::logger::Context& ctx, std::string_view project,
                                                             std::string_view table, QueryOption&& query,
                                                             const RelateMapping& relate,
                                                             const service::entitys::TableSchema& def,
                                                             const ListText& list, std::optional<std::string>& text);
  errors::Result<std::pair<std::int64_t, RowMaps>> QueryGroup(const nb::logger::Context& ctx,
                                                              std::string_view project, std::string_view table,
                                                              QueryOption query);
  // One row with every relation field resolved; an unknown id gives the
  // empty row (empty "id"); failed relation lookups degrade to {} or [].
  errors::Result<json::Map> Get(const nb::logger::Context& ctx, std::string_view project, std::string_view table,
                                const json::Value& id, const service::entitys::TableSchema& def,
                                const RelateMapping& relate);
  // Replaces the related ids of row's relation fields by the rows they name
  // (ids that name nothing are left out).
  errors::Result<void> ExpandRelations(const nb::logger::Context& ctx, std::string_view project, json::Map& row,
                                       const RelateMapping& relate);

  // The focus rows of the option ("record not found" reads as none).
  errors::Result<std::vector<service::entitys::TableDataStatusFocus>> QueryFocus(const nb::logger::Context& ctx,
                                                                                std::string_view project,
                                                                                QueryOption query);

  // ---- relation property scans (never fail) ----
  static std::string GetTableDeptField(const service::entitys::TableSchema& def);
  static std::string GetTableUserField(const service::entitys::TableSchema& def);
  // department field key -> its department-type table id
  static std::map<std::string, std::string> GetNewTableDeptFieldMap(const service::entitys::TableSchema& def,
                                                                    const json::Map& deptTables);
  // department-type table id -> a department field key relating to it
  static std::map<std::string, std::string> GetNewDeptIDTableDeptFieldMap(
      const service::entitys::TableSchema& def, const json::Map& deptTables);
  static bool IsTableDeptField(const service::entitys::TableSchema& def, const std::string& key,
                               const json::Map& deptTables);
  static std::string GetNewTableDeptField(const service::entitys::TableSchema& def, const std::string& deptTableId);
  // parent-link property key -> its relate.id
  static std::map<std::string, std::string> GetParentRecordFieldMap(const service::entitys::TableSchema& def);
  // The parent links of a row about to be written, and whether a parent
  // property was given as text (the update writers then replace the links).
  static std::pair<std::vector<service::entitys::TableDataParent>, bool> GetParentRecord(
      const json::Value& rowId, const json::Map& doc, const service::entitys::TableSchema& def);
  // The same with the definition's GetParentRecordFieldMap in hand (read
  // once for the rows of a batch).
  static std::pair<std::vector<service::entitys::TableDataParent>, bool> GetParentRecord(
      const json::Value& rowId, const json::Map& doc, const service::entitys::TableSchema& def,
      const std::map<std::string, std::string>& fields);

  // ---- ids held by rows ----
  // The department (user) ids the given rows hold, in order of first
  // appearance; no department (user) property reads nothing.
  errors::Result<std::vector<std::string>> QueryTableDataDept(const nb::logger::Context& ctx,
                                                              std::string_view project, const json::Array& rowIds,
                                                              const service::entitys::TableSchema& def);
  errors::Result<std::vector<std::string>> QueryTableDataUser(const nb::logger::Context& ctx,
                                                              std::string_view project, const json::Array& rowIds,
                                                              const service::entitys::TableSchema& def);

  // ---- parent/child links ----
  errors::Result<std::vector<service::entitys::TableDataParent>> QueryChildTableData(const nb::logger::Context& ctx,
                                                                                    std::string_view project,
                                                                                    const std::string& tableId,
                                                                                    const json::Array& rowIds);
  errors::Result<std::vector<service::entitys::TableDataParent>> QueryParentTableData(
      const nb::logger::Context& ctx, std::string_view project, const std::string& tableId,
      const json::Array& rowIds);
  errors::Result<std::vector<service::entitys::FilterTableAndData>> QueryChildTableDataByParent(
      const nb::logger::Context& ctx, std::string_view project, const std::string& tableId,
      const json::Array& rowIds);
  errors::Result<std::vector<service::entitys::FilterTableAndData>> QueryParentTableDataByParent(
      const nb::logger::Context& ctx, std::string_view project, const std::string& tableId,
      const json::Array& rowIds);

  static DynRow GetTableEmptyStruct(const service::entitys::TableSchema& def);
  static DynRows GetTableEmptyStructList(const service::entitys::TableSchema& def);

  // row: the work table's typed row; null fails with 120050015. also (when
  // set) runs in the same transaction after the row's own steps, so that
  // the writes that follow the row commit with it or not at all;
  // alsoRepaired names the tables it writes besides the row's side tables.
  // first (when set) runs in the transaction before anything is written:
  // the checks that must see the rows as they are under a lock it takes.
  // idTaken (when set) tells a failure for the row's id stored already.
  errors::Result<void> CreateWrap(const nb::logger::Context& ctx, const json::Value& rowId, DynRow* row,
                                  const entity::InputParam& in,
                                  const std::vector<service::entitys::TableDataParent>& parents, bool deviceTable,
                                  const service::reldb::TxFunc& also = nullptr,
                                  const std::vector<service::reldb::TableLayout>& alsoRepaired = {},
                                  const service::reldb::TxFunc& first = nullptr, bool* idTaken = nullptr);
  errors::Result<void> UpdateWrap(const nb::logger::Context& ctx, const DynRow* row, const entity::InputParam& in,
                                  const std::vector<service::entitys::TableDataParent>& parents,
                                  const service::entitys::TableSchema& def, const json::Map& setColumns,
                                  bool deviceTable, bool parentsChanged, const service::reldb::TxFunc& also = nullptr,
                                  const service::reldb::TxFunc& first = nullptr);
  errors::Result<void> ReplaceWrap(const nb::logger::Context& ctx, DynRow* row, const entity::InputParam& in,
                                   const std::vector<service::entitys::TableDataParent>& parents,
                                   const service::entitys::TableSchema& def, const json::Map& setColumns,
                                   bool deviceTable, bool parentsChanged, const service::reldb::TxFunc& also = nullptr,
                                   const service::reldb::TxFunc& first = nullptr);
  // Gives the row oldId of the table the id newId in one transaction, with
  // its links to its parents, its children's links to it and the user's
  // focus mark on it. Other users' focus marks keep the old id.
  errors::Result<void> ChangeID(const nb::logger::Context& ctx, std::string_view project, const std::string& tableId,
                                const std::string& oldId, const std::string& newId, const std::string& userId);
  // Sets one column of the rows by id (id, new value) in one transaction.
  errors::Result<void> UpdateColumn(const nb::logger::Context& ctx, std::string_view project,
                                    const std::string& table, const std::string& column,
                                    const std::vector<std::pair<std::string, json::Value>>& writes);
  // Inserts a row's asset record into "table_record".
  errors::Result<void> CreateTableRecord(const nb::logger::Context& ctx, std::string_view project, DynRow& record);
  // ---- numbered creates and department members ----
  // CreateWrap holding the table's write lock (its definition row, locked in
  // the transaction) from before fill until the commit: fill gets the row
  // count and the newest row (the named columns) as the lock sees them and
  // completes the row, so concurrent creates never number two rows alike;
  // first runs after fill, before the row is written.
  using NumberRow = std::function<errors::Result<void>(std::int64_t count, const json::Map& newest, DynRow& row)>;
  errors::Result<void> CreateWrapNumbered(const nb::logger::Context& ctx, const json::Value& rowId, DynRow* row,
                                          const entity::InputParam& in,
                                          const std::vector<service::entitys::TableDataParent>& parents,
                                          bool deviceTable, const std::vector<std::string>& columns,
                                          const NumberRow& fill, const service::reldb::TxFunc& also = nullptr,
                                          const std::vector<service::reldb::TableLayout>& alsoRepaired = {},
                                          const service::reldb::TxFunc& first = nullptr, bool* idTaken = nullptr);
  // Takes the table's write lock (the row of its definition, written in
  // tx) until tx ends; reads after it see every write committed before.
  // Numbered creates, bulk saves and imports of one table queue here.
  static errors::Result<void> LockTableTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                          std::string_view project, const std::string& tableId);
  // The member links of department row deptId of department-type table
  // tableId become one per user, in one transaction.
  errors::Result<void> SetDepartmentMembers(const nb::logger::Context& ctx, std::string_view project,
                                            const std::string& tableId, const std::string& deptId,
                                            const std::vector<std::string>& users);
  // UpdateColumn and SetDepartmentMembers inside a transaction of the caller.
  static errors::Result<void> UpdateColumnTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                             std::string_view project, const std::string& table,
                                             const std::string& column,
                                             const std::vector<std::pair<std::string, json::Value>>& writes);
  static errors::Result<void> SetDepartmentMembersTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                                     std::string_view project, const std::string& tableId,
                                                     const std::string& deptId,
                                                     const std::vector<std::string>& users);
  // The steps of each wrap inside the transaction tx.
  // idTaken (when set) is set when the row's id is stored already.
  errors::Result<void> CreateWrapTx(service::reldb::Tx& tx, const nb::logger::Context& ctx, const json::Value& rowId,
                                    DynRow& row, const entity::InputParam& in,
                                    const std::vector<service::entitys::TableDataParent>& parents, bool deviceTable,
                                    bool* idTaken = nullptr);
  errors::Result<void> UpdateWrapTx(service::reldb::Tx& tx, const nb::logger::Context& ctx, const DynRow& row,
                                    const entity::InputParam& in,
                                    const std::vector<service::entitys::TableDataParent>& parents,
                                    const service::entitys::TableSchema& def, const json::Map& setColumns,
                                    bool deviceTable, bool parentsChanged);
  errors::Result<void> ReplaceWrapTx(service::reldb::Tx& tx, const nb::logger::Context& ctx, DynRow& row,
                                     const entity::InputParam& in,
                                     const std::vector<service::entitys::TableDataParent>& parents,
                                     const service::entitys::TableSchema& def, const json::Map& setColumns,
                                     bool deviceTable, bool parentsChanged);


  // ---- deletes and bulk writes (either store handle, so that a caller's
  // transaction can carry them) ----
  // One transaction of the row store (links, focus marks, asset records and
  // user links repaired); a failure is 120020016 with its cause.
  // extra: more tables to repair (a row table the batch writes).
  errors::Result<void> Transaction(std::string_view project, const service::reldb::TxFunc& fc,
                                   const std::vector<service::reldb::TableLayout>& extra = {});
  // Plain rows of the option on a handle (null: the store; no relation
  // lookups); "id" is always read.
  errors::Result<RowMaps> ReadRows(service::reldb::Access* s, const nb::logger::Context& ctx,
                                   std::string_view project, std::string_view table, QueryOption query,
                                   const service::entitys::TableSchema& def);
  // The single delete's removals: the row of rowTable, then the asset
  // record of "table_record_archive" (archive) or the row's own parent
  // links, its "table_record" and, on a device table, userId's focus mark.
  errors::Result<void> DeleteRowTx(service::reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                   const std::string& rowTable, const std::string& tableId, const json::Value& id,
                                   bool archive, bool deviceTable, const std::string& userId);
  // The bulk delete's removals of ids (never none: an empty list matches
  // nothing): the rows, their parent links (also of archives), focusUser's
  // focus marks (device table), their asset records.
  errors::Result<void> DeleteRowsTx(service::reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                    const std::string& table, const std::string& tableId, const json::Array& ids,
                                    bool archive, bool deviceTable, const std::string& focusUser);
  // Removes the user links of a department row of tableId.
  errors::Result<void> DeleteUserDept(const nb::logger::Context& ctx, std::string_view project,
                                      const std::string& deptId, const std::string& tableId);
  // One row of a bulk save with its side rows.
  struct BatchRow {
    std::optional<DynRow> row;
    std::optional<service::entitys::TableDataStatusFocus> focus;
    std::vector<service::entitys::TableDataParent> parents;
    std::optional<DynRow> record;
  };
  // Inserts the rows into table and their side rows, rows of one layout
  // together in statements of up to a thousand rows.
  errors::Result<void> InsertBatchTx(service::reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                     const std::string& table, std::vector<BatchRow>& rows);
  // The row id read under a row lock (held until tx ends).
  errors::Result<json::Map> LockRowTx(service::reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                      const std::string& table, const json::Value& id,
                                      const service::entitys::TableSchema& def);
  // The number of rows of table (s null: the store).
  errors::Result<std::int64_t> CountRows(service::reldb::Access* s, const nb::logger::Context& ctx,
                                         std::string_view project, std::string_view table);
  // Sets the members of set (map row) on the row id.
  errors::Result<void> UpdateColumnsTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                       std::string_view project, const std::string& table, const json::Value& id,
                                       const json::Map& set);
  // What a bulk update writes for one row: the row value; when links is
  // set, the row's links to the parent tables named there are replaced by
  // parents; the focus flag of focusUser when focus is set; the asset
  // record's members when record is set.
  struct RowChange {
    const DynRow* row = nullptr;
    std::optional<std::vector<std::string>> linkTables;
    std::vector<service::entitys::TableDataParent> parents;
    std::optional<bool> focus;
    std::string focusUser;
    std::optional<DynRow> record;
  };
  errors::Result<void> UpdateRowTx(service::reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                   const std::string& table, const std::string& tableId, const json::Value& id,
                                   const RowChange& change);
  // Adds amounts (sub-key -> number) to the members of the JSON object in
  // column of the asset records of row id; a stored member or amount that
  // is no number fails.
  errors::Result<void> IncrementRecordTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                         std::string_view project, const std::string& tableId, const std::string& id,
                                         const std::string& column, const json::Map& amounts);
  // Writes the filled columns of row into every row the option selects.
  errors::Result<void> UpdateManyTx(service::reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                    const std::string& table, QueryOption query, const DynRow& row);
  // Adds the amounts (column -> number) to the row in the database
  // (col = col + ?).
  errors::Result<void> IncrementTx(service::reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                   const std::string& table, const json::Value& id, const json::Map& amounts);

  // ---- workbook import ----
  // Inserts a row's asset record into "table_record" on the transaction.
  static errors::Result<void> CreateTableRecordTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                                  std::string_view project, DynRow& record);
  // Writes the non-empty columns of row (never its id) into every row of the
  // table that the filter selects; the selected rows as read before. s: the
  // handle (null: the store).
  errors::Result<RowMaps> UpdateWhere(const nb::logger::Context& ctx, std::string_view project,
                                      const std::string& table, const json::Map& filter, const DynRow& row,
                                      const service::entitys::TableSchema& def,
                                      service::reldb::Access* s = nullptr);

 private:
  TableData(std::shared_ptr<service::reldb::Store> store, std::shared_ptr<WarningSource> warnings)
      : store_(std::move(store)), warnings_(std::move(warnings)) {}
  errors::Result<std::vector<std::string>> HeldIDs(const nb::logger::Context& ctx, std::string_view project,
                                                   const json::Array& rowIds,
                                                   const service::entitys::TableSchema& def, const std::string& key);
  errors::Result<std::vector<service::entitys::TableDataParent>> Links(const nb::logger::Context& ctx,
                                                                      std::string_view project, bool children,
                                                                      const std::string& tableId,
                                                                      const json::Array& rowIds);
  errors::Result<std::pair<std::int64_t, RowMaps>> ReadRows(const nb::logger::Context& ctx, std::string_view project,
                                                            std::string_view table, QueryOption& query,
                                                            const RelateMapping& relate,
                                                            const service::entitys::TableSchema& def, bool handOver,
                                                            const ListText* list = nullptr,
                                                            std::optional<std::string>* text = nullptr);
  errors::Result<std::pair<std::int64_t, RowMaps>> QueryPlatform(const nb::logger::Context& ctx,
                                                                 std::string_view project, std::string_view table,
                                                                 QueryOption query);
  // The definition of a related work table; none read (no such work table)
  // gives nullopt, so that nothing but work tables is read as rows.
  errors::Result<std::optional<service::entitys::TableSchema>> RelatedDefinition(const nb::logger::Context& ctx,
                                                                                 std::string_view project,
                                                                                 const std::string& table);
  errors::Result<json::Value> GetRelated(const nb::logger::Context& ctx, std::string_view project,
                                         const std::string& table, const json::Value& value);

  std::shared_ptr<service::reldb::Store> store_;
  std::shared_ptr<WarningSource> warnings_;
};

}  // namespace nb::internal::app::model
