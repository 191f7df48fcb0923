#pragma once
// The data points and commands of device rows: the points merged from the
// definition, its metric-store fields, the child tables of an automatic
// computed part and the row's own; the commands of a row, its definition
// and its child devices. Every answer about a row asks the reads first
// whether the caller may see it: an invisible row answers as an unknown one.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "json/value.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::model {
class Keys;
class TableData;
class TableSchema;
}  // namespace nb::internal::app::model

namespace nb::internal::app::bll {

class RowReads;

inline constexpr std::int64_t kCodeChildTables = 120200016;
inline constexpr std::int64_t kCodeChildDevice = 120210006;
inline constexpr const char* kMsgChildDevice = "子设备id不存在或类型错误";
// The timeout (seconds) of device points when neither row nor definition
// sets one.
inline constexpr std::int64_t kDefaultTagTimeout = 600;

class RowPoints {
 public:
  struct Deps {
    // The read road and the view narrowing of rows.
    std::shared_ptr<RowReads> Reads;
    std::shared_ptr<model::TableSchema> TableSchemaModel;
    std::shared_ptr<model::TableData> TableDataModel;
    // Optional: without it commands get no table or row names.
    std::shared_ptr<model::Keys> Names;
    std::string RootUserName;
  };
  // Refuses without Reads, TableSchemaModel or TableDataModel (named in the
  // error).
  static errors::Result<std::shared_ptr<RowPoints>> New(Deps deps);

  // The merged data points of one row (definition, metric-store fields,
  // child tables of an automatic computed part, the row's own), read as the
  // root user whoever asks; no such row gives [].
  errors::Result<json::Array> FindTagByID(const Caller& c, const std::string& tableId, const json::Value& rowId,
                                          const service::reldb::QueryOption& query);
  // The points of one row the caller may see (none: count 0, []).
  errors::Result<std::pair<std::int64_t, json::Array>> FindQueryTagByID(const Caller& c, const std::string& tableId,
                                                                        const json::Value& rowId,
                                                                        const service::reldb::QueryOption& query);
  // Row id (as text) to its points ([] for a row the caller may not see);
  // the first failure fails the whole.
  errors::Result<std::map<std::string, json::Array>> FindQueryTagByIDs(const Caller& c, const std::string& tableId,
                                                                       const json::Array& rowIds);
  // The commands of the row, its definition and its first child device of
  // each child table, labelled from the name caches; read as the caller
  // ([] for a row he may not see).
  errors::Result<json::Array> FindQueryCommandsByID(const Caller& c, const std::string& tableId,
                                                    const json::Value& rowId);
  // Appends the points of the child definitions (the device timeout carried
  // from child to child); ids in skip are left out. Never fails.
  static json::Array handleChildTagMerge(const std::vector<json::Map>& children, json::Array points,
                                         const std::vector<std::string>& skip);

 private:
  explicit RowPoints(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::bll
