#pragma once
// The bulk writes of work-table rows: the delete by filter, the save of many
// rows in one transaction, the update of every row a filter selects (and its
// increment road), and the same as steps for a caller that joins several in
// one transaction of his own. Every check is the row writes' own
// (b_row_writes.h): the definition and add check, the value rules and the
// edit narrowing of a narrowed caller.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/entity/input_param.h"
#include "json/value.h"
#include "logger/context.h"
#include "service/entitys/table.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::model {
class TableData;
class TableSchema;
}  // namespace nb::internal::app::model
namespace nb::internal::app::executor {
class Executor;
}
namespace nb::service::clock {
class Clock;
}
namespace nb::service::reldb {
class Tx;
}

namespace nb::internal::app::bll {

class LogWriter;
class RowContext;
class RowFlows;
class RowReads;
class RowWrites;

class RowBulk {
 public:
  struct Deps {
    // The row writes: the definition and add check, the value rules, serial
    // numbers and write layout, the edit narrowing, the row cache and the
    // row messages (in order per row with the single-row writes').
    std::shared_ptr<RowWrites> Writes;
    std::shared_ptr<model::TableSchema> TableSchemaModel;
    std::shared_ptr<model::TableData> TableDataModel;
    // The column map of bulk filters and documents.
    std::shared_ptr<RowReads> Reads;
    // The refresh of department members after their rows changed.
    std::shared_ptr<RowContext> Context;
    // The time of createTime, modifyTime and the serial numbers.
    std::shared_ptr<service::clock::Clock> Clock;
    std::string RootUserName;
    std::shared_ptr<LogWriter> Logs;                 // optional: without it bulk saves log nothing
    std::shared_ptr<executor::Executor> Background;  // optional: without it no flows start
    std::shared_ptr<RowFlows> Flows;                 // optional: the flow starts of row events
  };
  // Refuses without Writes, TableSchemaModel, TableDataModel, Reads, Context
  // or Clock (named in the error).
  static errors::Result<std::shared_ptr<RowBulk>> New(Deps deps);

  // Deletes the rows of table (a work-table id or its "<id>_@archive") that
  // the option selects, with their side rows, in one transaction; the
  // number of selected ids. An empty filter selects every row; a narrowed
  // caller's filter is narrowed by his "edit" rules first. The option is
  // rewritten in place.
  errors::Result<std::int64_t> DeleteMany(const Caller& c, const std::string& table,
                                          service::reldb::QueryOption& query);
  // The same in steps, for a caller that runs several of them in one
  // transaction of his own (a replace-all import, InTransaction): the
  // checks and reads run here, the returned step selects and removes on the
  // caller's transaction handle.
  using DeleteStep = std::function<errors::Result<std::int64_t>(service::reldb::Tx&)>;
  errors::Result<DeleteStep> PrepareDeleteMany(const Caller& c, const std::string& table,
                                               service::reldb::QueryOption& query);
  // Only checks that the work table exists.
  errors::Result<void> Drop(const Caller& c, const std::string& table);

  // Creates the rows of in.Docs in one transaction: {"InsertedIDs": [ids]}
  // or {"addPermission": false}; then publications, logs and flows.
  errors::Result<json::Value> SaveMany(const Caller& c, entity::InputParam& in, std::string* field = nullptr);
  // The same in steps: the checks, value rules and add check run here; the
  // returned step writes on the caller's transaction handle and answers the
  // result with what must follow once that transaction commits
  // (publications, logs, flows).
  struct SavedBatch {
    json::Value Result;
    std::function<errors::Result<void>()> AfterCommit;
  };
  using SaveStep = std::function<errors::Result<SavedBatch>(service::reldb::Tx&)>;
  errors::Result<SaveStep> PrepareSaveMany(const Caller& c, entity::InputParam& in, std::string* field = nullptr);
  // Applies in.Doc to every row in.Query.Filter selects (narrowed for a
  // narrowed caller), each row in a transaction of its own; "$inc" takes the
  // increment road. The number of matched rows; a failure after some rows
  // were written names their number.
  errors::Result<std::int64_t> UpdateMany(const Caller& c, entity::InputParam& in, std::string* field = nullptr);
  // The serial numbers of one document of a bulk save (counter: the row
  // count plus its position); errors under 123456789.
  static errors::Result<void> checkTablePropertyManyDefaultSerialNumber(json::Map& doc, std::int64_t count,
                                                                        const service::entitys::TableSchema& def,
                                                                        const json::Time& now);
  // The serial numbers of a bulk update for the row rowId (counter: the row
  // count plus the row's position), then the unique checks of every unique
  // member of the document against the other stored rows.
  errors::Result<void> checkTablePropertyDefaultSerialNumberUnique(const Caller& c,
                                                                   const std::string& tableId, json::Map& doc,
                                                                   const std::string& rowId, std::int64_t count,
                                                                   const service::entitys::TableSchema& def);
  // One transaction of the row store, for callers joining the bulk steps
  // above (a replace-all import).
  using TxFunc = std::function<errors::Result<void>(service::reldb::Tx&)>;
  errors::Result<void> InTransaction(const Caller& c, const TxFunc& fc);

 private:
  explicit RowBulk(Deps d) : d_(std::move(d)) {}
  // The clock's current instant in the local zone.
  json::Time Now() const;
  // A flow start on the background executor with its own copies.
  void StartFlow(const Caller& c, const std::string& tableId, json::Map row, json::Map oldRow,
                 const std::string& op, const std::string& userId);
  // The "表记录增加" logs of a batch, written in one transaction, then
  // published one by one.
  void WriteAddLogs(const nb::logger::Context& ctx, std::string_view project, const std::string& remoteAddr,
                    const std::string& userId, const std::vector<json::Map>& docs,
                    const std::vector<std::string>& ids, const std::string& tableName);
  // The increment road of a bulk update ("$inc").
  errors::Result<std::int64_t> Increments(const Caller& c, entity::InputParam& in, const json::Map& cols,
                                          const service::entitys::TableSchema& def,
                                          const std::vector<json::Map>& rows, const json::Array& ids);

  Deps d_;
};

}  // namespace nb::internal::app::bll
