#pragma once
// A reader of xlsx workbooks: the sheets in workbook order, the rows of each
// sheet in order, and each cell's shown text (its value formatted by the
// cell's number format: dates and times, fixed decimals, thousands, percent,
// shared and inline strings, booleans). Nothing is evaluated; a formula
// cell shows its cached value.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace nb::pkg::xlsx {

// Bounds of what a workbook may cost before it is read.
struct Limits {
  // The inflated bytes of all parts read together; past it the open fails.
  std::uint64_t MaxInflated = std::uint64_t{512} << 20;
};

// One row: the shown texts of its cells from column A to its last non-empty
// cell (cells the sheet leaves out show ""). A row the sheet does not hold,
// or whose cells all show "", has no cells.
using Row = std::vector<std::string>;

struct Sheet {
  std::string Name;
  // Rows from row 1 to the last row the sheet holds.
  std::vector<Row> Rows;
};

struct Workbook {
  std::vector<Sheet> Sheets;
};

errors::Result<Workbook> Open(const std::string& path, const Limits& limits = {});
errors::Result<Workbook> OpenBytes(std::string_view bytes, const Limits& limits = {});

// The text a number shows under a number-format code ("General", "0.00",
// "yyyy-mm-dd hh:mm:ss", ...). date1904: the workbook counts days from 1904.
std::string FormatNumber(double value, std::string_view code, bool date1904 = false);
// The code of a built-in number format id ("" when unknown).
std::string_view BuiltInFormat(int id);
// "B12" to the 0-based column 1 (negative when the reference holds none).
int ColumnOf(std::string_view ref);

}  // namespace nb::pkg::xlsx
