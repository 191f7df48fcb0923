#pragma once
// The read road of work-table rows: the column map, the list query with its
// decorations, grouped reads with realtime aggregates, the single-row read,
// the rows a caller may see and the project's point count. Every read of a
// narrowed caller is narrowed by the permission context (b_row_context.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/rows/b_rows.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/entity/input_param.h"
#include "json/value.h"
#include "service/entitys/table.h"

namespace nb::internal::app::model {
class Realtime;
class TableData;
class TableRecord;
class TableSchema;
}  // namespace nb::internal::app::model
namespace nb::internal::app::bll::read {
struct DecorationInputs;
}
namespace nb::service::clock {
class Clock;
}

namespace nb::internal::app::bll {

class RowContext;

// Codes of the reads.
inline constexpr std::int64_t kCodeColumnMap = 123456789;
inline constexpr std::int64_t kCodeFocusRows = 120220009;
inline constexpr std::int64_t kCodeSourceNoCount = 120210037;
inline constexpr std::int64_t kCodeSourceCountText = 120210038;

// The data-point counts of a project (all sums over the counted
// definitions or rows of their distinct point ids).
struct TagPointCount {
  std::int64_t DevPointCount = 0;   // rows: own device points with the definition's
  std::int64_t ComPointCount = 0;   // rows: own computed points with the definition's
  std::int64_t ModelDevCounts = 0;  // definitions: device points
  std::int64_t ModelComCounts = 0;  // definitions: computed points
  std::int64_t NodeDevCounts = 0;   // rows: own device points
  std::int64_t NodeComCounts = 0;   // rows: own computed points
  // {"devPointCounts", "comPointCounts", "modelDevCounts", "modelComCounts",
  // "nodeDevCounts", "nodeComCounts"}
  json::Map ToJSON() const;
};

// Counts the points of the device definitions and of their rows (rows
// whose "_table" is empty count nowhere; a later definition or row of the
// same id replaces an earlier one). Never fails.
errors::Result<TagPointCount> GenerateTagCount(const std::vector<service::entitys::TableFunctionSchemaStruct>& defs,
                                               const std::vector<service::entitys::TableFunctionDataSchemaStruct>& rows);

class RowReads {
 public:
  struct Deps {
    std::shared_ptr<model::TableSchema> TableSchemaModel;
    std::shared_ptr<model::TableData> TableDataModel;
    std::shared_ptr<model::TableRecord> TableRecordModel;  // optional: without it rows get no `_settings`
    std::shared_ptr<model::Realtime> RealtimeModel;        // optional: without it realtime aggregates read no values
    std::shared_ptr<DataInterface> Peer;                   // optional: without it data-interface tables read empty
    // The permission context: who is narrowed, the conditions and the
    // visible rows every read of a narrowed caller meets.
    std::shared_ptr<RowContext> Context;
    // The "now" of relative time ranges in filters.
    std::shared_ptr<service::clock::Clock> Clock;
    std::string RootUserName;
  };
  // Refuses without TableSchemaModel, TableDataModel, Context or Clock
  // (named in the error).
  static errors::Result<std::shared_ptr<RowReads>> New(Deps deps);

  // ---- column map ----
  // Column key (the property's "key", else its property key) to its
  // description (ExcelColNameTypeExt as JSON); no definition gives {}.
  errors::Result<json::Map> getTableSchemaColsNameMap(const Caller& c, const std::string& tableId);
  // The same from a definition in hand.
  static errors::Result<json::Map> ColumnMapOf(const service::entitys::TableSchema& def);

  // ---- reads ----
  errors::Result<CountRows> Query(const Caller& c, entity::InputParam in);
  // The same list with a plain page (no narrowing, focus or table records
  // to add, no decoration that reads beyond the row's own members) as the
  // JSON text its rows encode to, written without building them.
  errors::Result<ListPage> QueryText(const Caller& c, entity::InputParam in);
  // Query after reading the definition; an empty table id is 120010006.
  errors::Result<CountRows> QueryByTableId(const Caller& c, entity::InputParam in);
  // One row as the caller may see it; {} when there is nothing to see.
  errors::Result<json::Map> Get(const Caller& c, std::string_view archive, const json::Value& id,
                                const std::string& tableId);

  // ---- sub-resources of rows (data points: bll::RowPoints) ----
  // The ids (as text) among these rows of the table that the caller's
  // view narrowing admits (all of them for the root user, administrators
  // and service calls). Every answer about a row's sub-resources (its data
  // points, commands) asks here first: an invisible row answers as an
  // unknown one.
  errors::Result<std::set<std::string>> ViewableRows(const Caller& c, const std::string& tableId,
                                                     const json::Array& rowIds);
  // The data-point counts of the project's device tables and their rows.
  errors::Result<TagPointCount> GetTagCountInfo(const Caller& c);

 private:
  explicit RowReads(Deps d) : d_(std::move(d)) {}
  // One list query on its way (b_table_data_read.h).
  struct ReadPlan;
  // text: where a plain page goes as its text (null: always rows)
  errors::Result<CountRows> Query(const Caller& c, entity::InputParam in, std::optional<std::string>* text);
  errors::Result<CountRows> QueryPlain(const Caller& c, const entity::InputParam& in, ReadPlan& plan);
  // The decorations, focus flags, permissions and table records of a plain page as read.
  errors::Result<CountRows> DecoratePlain(const Caller& c, const entity::InputParam& in, ReadPlan& plan,
                                          const read::DecorationInputs& inputs, CountRows page);
  errors::Result<CountRows> QueryGrouped(const Caller& c, const entity::InputParam& in, ReadPlan& plan);
  errors::Result<void> ShowGroupValues(const Caller& c, const ReadPlan& plan,
                                       const std::vector<std::pair<std::string, std::string>>& groups,
                                       const json::Map& deptSet, Rows& objects);
  errors::Result<CountRows> QuerySource(const Caller& c, const entity::InputParam& in, const std::string& key,
                                        const std::string& countKey, const std::string& body);
  // Whether the visible-row scope of the user holds the row.
  errors::Result<bool> ScopeHolds(const Caller& c, const std::string& tableId, const json::Value& id);

  Deps d_;
};

}  // namespace nb::internal::app::bll
