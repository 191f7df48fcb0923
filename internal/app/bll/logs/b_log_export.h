#pragma once
// The export of the logs a caller may see: one row of seven texts per log,
// written as a workbook (xlsx) or a PDF table; every export, done or
// failed, leaves a log of its own.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "service/clock/clock.h"
#include "service/entitys/log.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::bll {

class Log;

// The seven cells of a log: time, operator, type, address, content name,
// object name, change description without markup. The object name falls
// back to the content name in workbooks, not in PDF tables.
std::vector<std::string> ExportRow(const service::entitys::LogSchema& log, bool workbook);

// The workbook bytes: "Sheet1", a header row, a row per log.
errors::Result<std::string> LogWorkbook(const std::vector<std::vector<std::string>>& rows);
// The PDF bytes: an A4 table in the TrueType font (a collection's first face).
errors::Result<std::string> LogPDF(const std::vector<std::vector<std::string>>& rows, const std::string& fontFile);

class LogExport {
 public:
  struct Deps {
    std::shared_ptr<Log> LogBll;
    std::string FontFile = "configs/microsoft.ttf";
    std::shared_ptr<service::clock::Clock> Clock;  // the file name's time
  };
  static errors::Result<std::shared_ptr<LogExport>> New(Deps d);

  struct File {
    std::string Name;  // YYYYMMDD-HHMMSS.xlsx or .pdf, local time
    std::string Bytes;
  };
  // kind "excel": a workbook; anything else: a PDF.
  errors::Result<File> Export(const Caller& in, const std::string& kind, service::reldb::QueryOption query);

 private:
  explicit LogExport(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::bll
