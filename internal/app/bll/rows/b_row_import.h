#pragma once
// The workbook import of work-table rows. The whole workbook is read and
// checked before anything is written; the rows then go in through the row
// logic's steps (a replace-all deletes and inserts in one transaction).

#include <cstdint>
#include <memory>
#include <string>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/entity/input_param.h"
#include "json/value.h"
#include "pkg/xlsx/xlsx.h"

namespace nb::internal::app::model {
class TableData;
class TableSchema;
}  // namespace nb::internal::app::model

namespace nb::service::clock {
class Clock;
}

namespace nb::internal::app::bll {

class RowBulk;
class RowContext;
class RowWrites;

// Codes and texts of the workbook import.
inline constexpr std::int64_t kCodeImport = 120210005;
inline constexpr std::int64_t kCodeImportTitleTwice = 120210022;
inline constexpr std::int64_t kCodeImportBlankRow = 120210023;
inline constexpr std::int64_t kCodeImportRowWrite = 120020016;
inline constexpr const char* kImportDone = "数据导入完成";

class RowImport {
 public:
  struct Deps {
    // The row logic: the definition and add check of writes, the edit
    // narrowing, row updates, logs and the department upkeep.
    std::shared_ptr<RowWrites> Writes;
    // The bulk writes: the replace-all delete.
    std::shared_ptr<RowBulk> Bulk;
    std::shared_ptr<model::TableSchema> TableSchemaModel;
    std::shared_ptr<model::TableData> TableDataModel;
    // The permission context: the refresh of department members after an
    // import into a department table.
    std::shared_ptr<RowContext> Context;
    // The time of the write layouts' defaults.
    std::shared_ptr<service::clock::Clock> Clock;
    // What one workbook may cost (sheets, rows, columns, text, inflated
    // bytes); past a bound the import fails naming it, before any write.
    nb::pkg::xlsx::Limits Limits;
  };
  // Refuses without Writes, Bulk, TableSchemaModel, TableDataModel, Context or Clock
  // (named in the error).
  static errors::Result<std::shared_ptr<RowImport>> New(Deps deps);

  // Imports the workbook in.File into the rows of in.TableId (in.NotSkip,
  // in.ReplaceAll: "true" switches on): {"status", "successCount",
  // "failCount", "failList"}. Import errors are 120210005 with the cause,
  // but a cell the row write's value rules refuse is answered in the row
  // write's code and text, after "第<line>行: ".
  errors::Result<json::Map> ImportExcel(const Caller& c, entity::InputParam& in);
  // Field title to its column description (ExcelColNameTypeExt as JSON).
  errors::Result<json::Map> getTableSchemaColsNameMapImport(const Caller& c, const std::string& tableId);

  const nb::pkg::xlsx::Limits& Limits() const { return d_.Limits; }

 private:
  explicit RowImport(Deps d) : d_(std::move(d)) {}
  // The import of the workbook at path in its steps (b_table_data_import.cpp).
  errors::Result<json::Map> importExtExcel(const Caller& c, const std::string& path, const json::Map& cols,
                                           const std::string& tableId, const std::string& notSkip,
                                           const std::string& replaceAll, bool* valueRefused);
  Deps d_;
};

}  // namespace nb::internal::app::bll
