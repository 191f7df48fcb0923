#pragma once
// The single-row writes of work-table rows (create, update, replace, id
// change, delete) and what every write road checks and leaves behind: the
// value rules, serial numbers and write layout, the definition and add
// check, the edit narrowing over the caller's permission context
// (b_row_context.h), the row cache and the row messages. The reads are
// bll::RowReads (b_row_reads.h); the bulk writes, bll::RowBulk
// (b_row_bulk.h), hold this object and check through it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/bll/rows/b_rows.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/entity/input_param.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "json/value.h"
#include "logger/context.h"
#include "service/entitys/table.h"

namespace nb::service::mq {
class MQ;
}
namespace nb::internal::app::executor {
class Executor;
class Lanes;
}
namespace nb::internal::app::model {
class Log;
}
namespace nb::service::clock {
class Clock;
}

namespace nb::internal::app::bll {

class LogWriter;
class RowReads;
namespace write {
struct DepartmentWrites;
struct ValueRule;
}

// Codes of the row logic.
inline constexpr std::int64_t kCodeFloatValue = 120210012;
inline constexpr std::int64_t kCodeIntValue = 120210013;
inline constexpr std::int64_t kCodeRelationValue = 120210014;
inline constexpr std::int64_t kCodeNoDefinition = 120210001;
inline constexpr std::int64_t kCodeDeviceID = 120210002;
inline constexpr std::int64_t kCodeAddRefused = 120210003;
inline constexpr std::int64_t kCodeValueMessage = 120210004;
inline constexpr std::int64_t kCodeProxyEmpty = 120210034;
inline constexpr std::int64_t kCodeRowRecord = 120200015;
inline constexpr std::int64_t kCodeSerialBits = 120210009;
inline constexpr std::int64_t kCodeNewIDNotText = 120210007;
inline constexpr std::int64_t kCodeNewIDMissing = 120210008;
inline constexpr std::int64_t kCodeSerialStart = 120210010;
inline constexpr std::int64_t kCodeSerialStep = 120210011;
// Row ids fit the 24-character id column of every row table.
inline constexpr std::size_t kRowIDMax = 24;

// Messages and types of the row operation logs, and the flow event kinds.
inline constexpr const char* kLogRowAdd = "表记录增加";
inline constexpr const char* kLogRowEdit = "表记录修改";
inline constexpr const char* kLogRowDelete = "表记录删除";
inline constexpr const char* kFlowRowAdd = "工作表记录增加";
inline constexpr const char* kFlowRowEdit = "工作表记录修改";
inline constexpr const char* kFlowRowSaved = "新增或更新记录时";

// The flow service's start of the flows a row event triggers; runs on the
// background executor with its own copies.
class RowFlows {
 public:
  virtual ~RowFlows() = default;
  // True while no row-event flow of the project can start: their list is
  // neither held nor readable now, so a trigger would only fail. The writes
  // then queue none.
  virtual bool Idle(const std::string& /*project*/) { return false; }
  virtual void TriggerWorkTableRecordFlow(const nb::logger::Context& ctx, const std::string& project,
                                          const std::string& tableId, const std::string& requestType,
                                          const json::Map& row, const json::Map& oldRow, const std::string& op,
                                          const std::string& userId) = 0;
  // The first phase of a delete's flows: the flow logic may mark the record
  // ("_isValid|" + flow id) for the second phase, which gets the same
  // record. Without its own form, the plain trigger.
  virtual void TriggerWorkTableRecordFlowMarking(const nb::logger::Context& ctx, const std::string& project,
                                                 const std::string& tableId, const std::string& requestType,
                                                 json::Map& row, const json::Map& oldRow, const std::string& op,
                                                 const std::string& userId) {
    TriggerWorkTableRecordFlow(ctx, project, tableId, requestType, row, oldRow, op, userId);
  }
};

// What a row write logs: the row as written, the row before (null: none)
// and the work table.
struct ExtLogRecord {
  json::Value Data;
  json::Value OldData;
  std::string TableName;
};

// The media library's removal of one stored file of the project (path
// relative to the project's media folder, complete deletion).
class RowFiles {
 public:
  virtual ~RowFiles() = default;
  virtual errors::Result<void> Delete(const nb::logger::Context& ctx, std::string_view project,
                                      const std::string& userId, const std::string& remoteAddr,
                                      const std::string& path) = 0;
};

class RowWrites {
 public:
  struct Deps {
    std::shared_ptr<model::Role> RoleModel;
    std::shared_ptr<model::TableSchema> TableSchemaModel;
    std::shared_ptr<model::TableData> TableDataModel;
    // Optional: without it no asset record is written with a row and no
    // row cache dropped.
    std::shared_ptr<model::TableRecord> TableRecordModel;
    std::shared_ptr<DataInterface> Peer;  // optional: without it data-interface tables refuse writes
    // The read road: the row before a delete, the column map of writes.
    std::shared_ptr<RowReads> Reads;
    std::string RootUserName;
    std::shared_ptr<service::mq::MQ> MQ;                // optional: without it writes publish nothing
    std::shared_ptr<LogWriter> Logs;                    // optional: without it writes log nothing
    std::shared_ptr<executor::Executor> Background;     // optional: without it no flows start
    // Optional: the row messages go out there, in order per row, and the
    // request does not wait for the broker; without it they go out on the request.
    std::shared_ptr<executor::Lanes> Publications;
    std::shared_ptr<RowFlows> Flows;                    // optional: the flow starts of row events
    // The permission context: who is narrowed, the conditions and the
    // visible rows every row write of a narrowed caller meets.
    std::shared_ptr<RowContext> Context;
    // The time of createTime and modifyTime and of the serial numbers.
    std::shared_ptr<service::clock::Clock> Clock;
    std::shared_ptr<RowFiles> Files;       // optional: without it no attachment file is removed
    std::chrono::seconds WriteTimeout{0};  // bound of a delete's writes; 0: no bound
  };

  // The wiring's constructor: refuses without RoleModel, TableSchemaModel,
  // TableDataModel, Reads, Context or Clock (named in the error).
  static errors::Result<std::shared_ptr<RowWrites>> New(Deps deps);

  // The clock's current instant in the local zone.
  json::Time Now() const;

  // ---- value rules of writes ----
  // Bring the members of a row document into the form their columns store
  // (numbers, times, relation ids, selector texts), in place; null and
  // absent members are left alone. No definition: nothing changes.
  // checkTablePropertyDefault and checkTablePropertyManyDefault also refuse
  // a unique value another row holds (120010008).
  errors::Result<void> checkTablePropertyDefault(const Caller& c,
                                                 const std::string& tableId, json::Map& doc,
                                                 const json::Value& rowId);
  errors::Result<void> checkTablePropertyDefaultWithoutUnique(const Caller& c, const std::string& tableId,
                                                              json::Map& doc);
  // rules: write::ValueRules of the documents' definition, read once for
  // all of them.
  errors::Result<void> checkTablePropertyManyDefault(const Caller& c,
                                                     const std::string& tableId, json::Map& doc,
                                                     const std::string& rowId,
                                                     const std::vector<write::ValueRule>& rules);

  // ---- serial numbers ----
  // The values of the serial-number fields of a single create, counted on
  // from the row count and kept ahead of the newest row's number.
  errors::Result<void> FillSerialNumbers(const Caller& c,
                                         const std::string& tableId, json::Map& doc,
                                         const service::entitys::TableSchema& def);
  struct SerialCounter {
    std::int64_t count = 0;  // rows before the write
    json::Map newest;        // the newest row (for the correction)
    bool correct = false;    // single creates correct by the newest row
  };
  // One serial value from its rules; a corrected count stays in counter.
  static errors::Result<std::string> SerialValue(const json::Value& rules, const std::string& key,
                                                 SerialCounter& counter, const json::Time& now);

  // ---- write layout ----
  // The row of a write: the columns the document fills (plus `id` and
  // `createTime_default`), its nulls given their defaults and its lists and
  // objects turned into JSON text in place.
  errors::Result<model::DynRow> GetExtStruct(const Caller& c,
                                             const std::string& tableId, json::Map& doc);
  // The same from a definition in hand (none: `id` and `createTime_default`).
  errors::Result<model::DynRow> BuildWriteRow(json::Map& doc, const service::entitys::TableSchema* def);

  // ---- change log and publications (failures are logged, never answered) ----
  void writeExtLog(const Caller& c, const std::string& message, const std::string& type, const json::Value& rowId,
                   const ExtLogRecord& record);
  void writeExtDeleteLog(const Caller& c, const std::string& message, const std::string& type,
                         const json::Value& rowId, const json::Value& deleted, const std::string& tableName);
  // The values of the metric-store fields on ["data", project, table, row].
  errors::Result<void> sendTableFieldData(const Caller& c,
                                          const json::Value& rowId, const json::Map& doc,
                                          const service::entitys::TableSchema& def);
  // Whether a definition has a metric-store field, that is whether any row
  // write of it can send values.
  static bool SendsFieldData(const service::entitys::TableSchema& def);

  // ---- single-row writes ----
  // Creates the row in.Doc: {"InsertedID": id}; a proxy table answers the
  // data service's reply; {"addPermission": false} when the definition's
  // creator is gone. field names the member a refusal concerns.
  errors::Result<json::Value> Create(const Caller& c, entity::InputParam& in, std::string* field = nullptr);
  // Changes the row in.ID: the members of in.Doc are written, null members
  // become NULL. An unknown row is ErrNotFound; a row outside what a
  // narrowed caller may edit is ErrNoPerm; nothing is written then.
  errors::Result<void> Update(const Caller& c, entity::InputParam& in);
  // Replaces the row in.ID by in.Doc: declared columns the body leaves out
  // become NULL; an unknown row is inserted after the add check.
  errors::Result<void> Replace(const Caller& c, entity::InputParam& in);
  // Gives the row id the new id body["id"] (a non-empty text), moving its
  // links and the caller's focus mark in one transaction.
  errors::Result<void> Change(const Caller& c, const std::string& tableId, const std::string& id,
                              const json::Map& body, std::string* field = nullptr);
  // Whether the caller may add rows: {"addPermission": true} or false (the
  // table's creator is gone); a caller the add rules do not admit is
  // refused with 120210003. The count is always 0.
  errors::Result<std::pair<std::int64_t, json::Map>> CheckAdd(const Caller& c, const std::string& tableId);
  // (device, department type): the first of "device" and "dataAuth" in the
  // feature list governs the table.
  static std::pair<bool, bool> GoverningFeature(const service::entitys::TableSchema& def);
  // Whether a written document changes the stored row (oldRow in its JSON
  // form), by the column descriptions of the definition.
  static bool Changed(const json::Map& cols, const service::entitys::TableSchema& def, const json::Map& doc,
                      const json::Map& oldRow);


  // ---- deletes ----
  // Deletes the row in.ID (in.Archive "true": of the archive table) with its
  // links, asset record, the caller's focus mark and the department upkeep;
  // in.Attachment "true" also removes its files. A proxy table hands the id
  // to the data service. An unknown row is ErrNotFound; a row outside what a
  // narrowed caller may edit is ErrNoPerm.
  errors::Result<void> Delete(const Caller& c, entity::InputParam& in);

  // ---- what every write road checks (the bulk writes, b_row_bulk.h, too) ----
  // The definition a write reads (with its permission and creator); null
  // when there is none. The view is shared with the reads' copies: a write
  // that changes it takes a copy of its own.
  errors::Result<std::shared_ptr<const service::entitys::TableSchema>> WriteDefinition(const Caller& c,
                                                                                       const std::string& tableId);
  // The add check of writes: nullopt, the caller may add; a value, the
  // answer instead of the write ({"addPermission": false}); a caller the add
  // rules do not admit is refused with 120210003.
  errors::Result<std::optional<json::Value>> AddAllowed(const Caller& c,
                                                        const service::entitys::TableSchema& def);
  // The value rules with a definition in hand; rowId null: no unique checks.
  errors::Result<void> ApplyValueRules(const Caller& c,
                                       const std::string& tableId, json::Map& doc, const json::Value* rowId,
                                       const service::entitys::TableSchema& def);
  errors::Result<void> ApplyValueRules(const Caller& c, const std::string& tableId, json::Map& doc,
                                       const json::Value* rowId, const std::vector<write::ValueRule>& rules);
  // ---- a new row's document (single and bulk creates) ----
  // Member keys lose their blanks and "#".
  static void CleanKeys(json::Map& doc);
  // The id the document gives its row: text as it is, a number as its whole
  // part (written back as text), "" when it names none.
  static errors::Result<std::string> NewRowID(json::Map& doc);
  // The members of the row's table record: a fresh id, the creator, the
  // table and the row, and the document's "_settings" members.
  static json::Map NewRowRecordFields(const json::Map& doc, json::Value creator, const std::string& tableId,
                                      const std::string& rowId);
  // ---- unique values under concurrency ----
  // A value a write gives a unique property of the row rowId.
  struct UniqueValue {
    json::Value rowId;
    std::string key;
    json::Value value;
    json::Value title;
  };
  // The values doc gives the unique properties of rules that another row
  // could hold (null and empty values never clash), appended to out.
  static void UniqueValuesOf(const std::vector<write::ValueRule>& rules, const json::Map& doc,
                             const json::Value& rowId, std::vector<UniqueValue>& out);
  // The unique check every write road runs first in the transaction of its
  // write: the table's write lock (the row of definition defId), then each
  // value against the rows of table as committed before the lock. Writes of
  // one value queue there and the later one is refused (120010008), on
  // every store and whichever process sharing it they reach. No values, no
  // lock. A refusal is also kept in *refused (the transaction answers its
  // own code around it).
  errors::Result<void> CheckUniqueValuesTx(service::reldb::Tx& tx, const Caller& c, const std::string& defId,
                                           const std::string& table, const std::vector<UniqueValue>& values,
                                           std::optional<errors::ResponseError>* refused = nullptr);
  // The one narrowing of every row write (single and bulk deletes, bulk
  // updates, increments, PATCH/PUT, id changes, imports): the filter of a
  // caller who is neither root nor an administrator (and not a service
  // call) is narrowed by his "edit" rules and visible rows and put in the
  // row store's words. False: he may edit none of the rows.
  errors::Result<bool> Narrow(const Caller& c, const service::entitys::TableSchema& def,
                              service::reldb::QueryOption& q);
  // Whether that narrowing admits the stored row id of table (a row table
  // of def); ErrNoPerm when not.
  errors::Result<void> EditAdmits(const Caller& c, const service::entitys::TableSchema& def,
                                  const std::string& table, const json::Value& id);
  // The row cache forgets the row.
  void DropRowCache(const Caller& c, const std::string& tableId,
                    const std::string& rowId);
  // Messages of one row (`row`: project/table/id) leave in the order published.
  void publish(const nb::logger::Context& ctx, const std::string& row, std::vector<std::string> topic,
               std::string payload);

 private:
  explicit RowWrites(Deps d) : d_(std::move(d)) {}
  // A free row id that fits the id column (field "id"); byKey: only that it
  // fits (a create's insert tells whether it is free).
  errors::Result<void> CheckRowID(const Caller& c, const std::string& tableId, const std::string& id,
                                  const std::string& oldId, bool byKey = false);
  // Create past the definition and the id's form; wrote: the row is stored.
  errors::Result<json::Value> CreateChecked(const Caller& c, entity::InputParam& in,
                                            const service::entitys::TableSchema& def, const std::string& id,
                                            std::string* field, bool& wrote);
  errors::Result<void> DeviceChecks(const Caller& c,
                                    const entity::InputParam& in, const std::string& id,
                                    const service::entitys::TableSchema& def, std::string* field);
  errors::Result<void> write(bool replace, const Caller& c, entity::InputParam& in);
  // The create of a row of a table served through a data interface: the
  // document goes there, its answer is the reply.
  errors::Result<json::Value> createThroughSource(const nb::logger::Context& ctx, std::string_view project,
                                                  const service::entitys::TableSchema& def, const json::Map& doc);
  // A narrowed caller (not a service call) may write the existing row id
  // only inside his "edit" conditions and visible rows; else ErrNoPerm.
  errors::Result<void> CheckEditScope(const Caller& c, const service::entitys::TableSchema& def,
                                      const json::Value& id);
  // The author of a single row's log: the request's log context, the row's
  // project, user and address.
  static Caller Author(const Caller& c, const entity::InputParam& in);
  void writeLog(const Caller& c, const std::string& message, const std::string& type,
                const json::Value& rowId, const json::Value& data, const json::Value* oldData,
                const std::string& tableName);
  // The row's own message ("tabledata"), on its lane behind its log.
  void publishRow(const nb::logger::Context& ctx, const std::string& lane, std::string_view project,
                  const std::string& tableName, const json::Value& rowId, const json::Value& data);
  void startRowFlows(const Caller& c, const std::string& tableId, const std::string& title, const json::Value& newRow,
                     const json::Map& oldRow, const std::string& op);
  // The department upkeep of the delete of row id, worked out before the
  // row goes (written in the delete's transaction).
  errors::Result<write::DepartmentWrites> Departments(const nb::logger::Context& ctx, std::string_view project,
                                                      const json::Value& id,
                                                      const service::entitys::TableSchema& def, bool deptTable,
                                                      const json::Map& stored);

  Deps d_;
};

}  // namespace nb::internal::app::bll
