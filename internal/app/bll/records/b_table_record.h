#pragma once
// Asset record logic: create (or merge into the row's record), update,
// replace, read and delete one asset record, the data-point columns of device
// work tables kept in step, and the bulk property update from a workbook.
//
// Rights: a user request reads a record only when its row is visible to the
// caller (the row logic's ViewableRows) and writes one only when its row is
// inside the caller's edit narrowing (the row logic's EditAdmits); service
// calls are not narrowed. Feature "password" members answer "******" to
// callers who are neither root nor administrators; a write that sends the
// mask back keeps the stored value.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/b_global_rules.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/entity/input_param.h"
#include "json/value.h"
#include "service/clock/clock.h"
#include "pkg/xlsx/xlsx.h"
#include "service/entitys/table.h"
#include "service/reldb/query_option.h"

namespace nb::service::mq {
class MQ;
}
namespace nb::internal::app::model {
class Realtime;
class TableData;
class TableRecord;
class TableSchema;
}

namespace nb::internal::app::bll {

class RowContext;
class RowReads;
class RowWrites;

// Codes of the asset record logic.
inline constexpr std::int64_t kCodeRecordNoTable = 120220001;
inline constexpr std::int64_t kCodeRecordNoRow = 120220002;
inline constexpr std::int64_t kCodeRecordTableInfo = 120220010;
inline constexpr std::int64_t kCodeRecordTableData = 120220011;
inline constexpr std::int64_t kCodeRecordFoundID = 120220018;
inline constexpr std::int64_t kCodeRecordWriteLayout = 120200015;
inline constexpr std::int64_t kCodeRecordNoDefinition = 120210001;
inline constexpr std::int64_t kCodeRecordSheetSave = 120220030;
inline constexpr std::int64_t kCodePropEmpty = 120030001;
// The text a secret is shown as.
inline constexpr const char* kRecordMask = "******";

// Keys already told about, so that a condition is logged once per key and
// not on every request. Bounded: beyond max keys the oldest is forgotten
// (and told about again when it comes back), and a key can be forgotten
// when its condition is gone.
class SaidOnce {
 public:
  explicit SaidOnce(std::size_t max) : max_(max) {}
  // Whether the key is new (and now remembered).
  bool First(const std::string& key);
  void Forget(const std::string& key);
  std::size_t Size() const;

 private:
  std::size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::list<std::string>::iterator> keys_;
  std::list<std::string> order_;  // oldest first
};

inline constexpr std::size_t kDuplicateRecordsSaidMax = 10000;

class TableRecord {
 public:
  struct Deps {
    std::shared_ptr<model::TableRecord> TableRecordModel;
    std::shared_ptr<model::TableSchema> TableModel;
    // The row reads: the rows a caller may see, the row reads of the workbook.
    std::shared_ptr<RowReads> Reads;
    // The row writes: their edit narrowing.
    std::shared_ptr<RowWrites> Writes;
    // The permission context: who is narrowed, the visible rows and the
    // visible work tables.
    std::shared_ptr<RowContext> Context;
    // The rows: the existence of a work table, the children of rows.
    std::shared_ptr<model::TableData> TableDataModel;
    // The realtime values and online states of listed rows; without it a
    // list with records fails as without Redis.
    std::shared_ptr<model::Realtime> RealtimeModel;
    std::shared_ptr<service::mq::MQ> MQ;  // optional: without it no scheduler reload is published
    std::shared_ptr<service::clock::Clock> Clock;  // the online states are judged against it
    std::string RootUserName;
    // What one workbook of the property update may cost: the bounds of the
    // row import.
    nb::pkg::xlsx::Limits ImportLimits;
    // Optional: the id of the project's warning kind of that name (the
    // settings cache); without it workbook rules keep the kind's name.
    std::function<errors::Result<std::string>(const nb::logger::Context&, std::string_view project,
                                              const std::string& name)>
        WarnKindID;
    // Optional: without it records are read without global settings.
    RuleQuery QueryRule;
  };
  // The wiring's constructor: refuses without TableRecordModel, TableModel,
  // Reads, Writes, Context, TableDataModel or Clock (named in the error).
  static errors::Result<std::shared_ptr<TableRecord>> New(Deps d);

  // Writes the document as the asset record of its row ("tableInfo",
  // "tableData"): the row's first record is inserted (id: the document's
  // text "id", else a new object id), an existing one takes the document
  // merged in (dotted keys change single values of its features). The id of
  // the record written.
  errors::Result<std::string> Create(const Caller& c, json::Map& doc);
  // Writes the members of the document into the record id; an unknown id is
  // ErrNotFound.
  errors::Result<void> Update(const Caller& c, const std::string& id, json::Map& doc);
  // Writes the whole document over the record id, or inserts it.
  errors::Result<void> Replace(const Caller& c, const std::string& id, json::Map& doc);
  // The record as the caller may see it: features decoded, row and
  // definition embedded, "focus", global rules; {} when there is none to see.
  errors::Result<json::Map> Get(const Caller& c, std::string_view archive, const std::string& id);
  // Removes the record id (also one whose row or table is gone); an
  // unknown id is ErrNotFound.
  errors::Result<void> Delete(const Caller& c, const std::string& id);

  // The asset records of the option that the caller may see (root, an
  // administrator and service calls: all; others: the rows of their
  // visible-row scope, archive or not), with their work table, row and
  // people as the projection names them, filtered by related users,
  // departments, parent rows, realtime values and online state, paged, and
  // decorated (online state, decoded features, global rules, "focus").
  // The option is rewritten in place. The count: the store's, or after the
  // realtime filter when there is one. QueryV2 serves the HTTP list.
  using Listing = std::pair<std::int64_t, std::vector<json::Map>>;
  errors::Result<Listing> Query(const Caller& c, std::string_view archive, service::reldb::QueryOption& query);
  errors::Result<Listing> QueryV2(const Caller& c, std::string_view archive, service::reldb::QueryOption& query);
  // Whether a listing failed on a key that names no record column.
  static bool MissingColumn(const errors::ResponseError& e);

  // The workbook property update of in.TableId (in.File, in.FileName,
  // in.PropString, in.IndexString, in.Override, in.Columns): {"status",
  // "successCount", "failCount", "failList"}. Every sheet is converted and
  // checked before the first record is written.
  errors::Result<json::Map> UpdatePropExcel(const Caller& c, entity::InputParam& in);

  // ---- steps, open for their tests ----
  // "tableInfo" and "tableData" reduced to ids (120220010 / 120220011).
  static errors::Result<void> addFormatedList(json::Map& doc);
  // The feature members of the stored record as the reply shows them
  // (JSON objects and lists decoded).
  static void DecodeFeatures(json::Map& doc);
  // Every non-empty "password" member inside the feature members becomes
  // the mask.
  static void MaskSecrets(json::Map& doc);
  // Every "password" member holding the mask takes the stored value at its
  // path (list elements matched by "id"); without one it is left out.
  static void KeepMaskedSecrets(json::Map& doc, const json::Map& stored);
  // The data-point columns of a device table for the record doc (old: the
  // record before a merge; null on a create): the definition members to
  // write ({"defaultProperties", "schema", "draft"}), none when nothing
  // changes.
  static errors::Result<std::optional<json::Map>> DataPointColumns(const service::entitys::TableSchema& def,
                                                                     const json::Map& doc, const json::Map* old);

 private:
  explicit TableRecord(Deps d) : d_(std::move(d)) {}
  Deps d_;
  // project, table and row of the pairs whose extra records were logged
  SaidOnce duplicatesSaid_{kDuplicateRecordsSaidMax};
  // Update and Replace; definition: the data-point columns written in the
  // record's transaction.
  errors::Result<void> write(const Caller& c, const std::string& id, json::Map& doc, bool replace,
                             const json::Map* definition);
  errors::Result<json::Map> read(const Caller& c, std::string_view archive, const std::string& id, bool rights);
  errors::Result<service::entitys::TableSchema> Definition(const Caller& c, const std::string& tableId);
  // The live record of the pair ("" when none).
  errors::Result<std::string> checkTableNodePost(const Caller& c, const std::string& tableId,
                                                 const std::string& rowId);
  // Whether the caller is narrowed at all (a service call is not).
  errors::Result<bool> Narrowed(const Caller& c);
  // ErrNoPerm unless the row lies inside the caller's edit narrowing.
  errors::Result<void> EditAdmits(const Caller& c, const service::entitys::TableSchema& def, const std::string& rowId);
  errors::Result<std::string> merge(const Caller& c, const std::string& existing, json::Map& doc,
                                    const service::entitys::TableSchema& def, bool device);
  void ScheduleReload(const Caller& c);
  // The workbook walk; columnTable: the title to column table of the run.
  errors::Result<json::Map> updateNodePropExcel(const Caller& c, const std::string& tableId, const std::string& path,
                                                const std::string& prop, const std::string& index,
                                                const std::string& override, const void* columnTable);
  friend struct SheetConversion;
  errors::Result<Listing> query(const Caller& c, std::string_view archive, service::reldb::QueryOption& query, bool v2);
  // What a listing read, as the result processing takes it: the store's
  // count, each record's key (none: the record has none) and the records
  // at the positions the filters keep, in full and in that order.
  struct Found {
    std::int64_t count = 0;
    std::vector<std::optional<std::pair<std::string, std::string>>> keys;
    std::function<errors::Result<std::vector<json::Map>>(const std::vector<std::size_t>&)> page;
  };
  // The store's records made the answer: the in-memory filters and page,
  // then focus flags, online states, decoded features, global rules.
  errors::Result<Listing> processResult(const Caller& c, bool restricted, bool hasFocus, std::optional<bool> online,
                                        const std::map<std::string, json::Value>& params, const json::Map& page,
                                        Found found);
};

}  // namespace nb::internal::app::bll
