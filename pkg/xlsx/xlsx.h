#pragma once
// A reader of xlsx workbooks: the sheets in workbook order, the rows of each
// sheet in order as they are inflated, and each cell's shown text (its value
// formatted by the cell's number format: dates and times, fixed decimals,
// thousands, percent, shared and inline strings, booleans). Nothing is
// evaluated; a formula cell shows its cached value.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace nb::pkg::xlsx {

// Bounds of what one workbook may cost. The reader holds no more than the
// open tags of the part it reads, the shared strings, the number formats
// and one row; a workbook past a bound fails when the bound is met.
struct Limits {
  // The inflated bytes of all parts read together.
  std::uint64_t MaxInflated = std::uint64_t{512} << 20;
  // The sheets the workbook lists.
  std::size_t MaxSheets = 32;
  // The number of a row, and the rows handed out from all sheets together
  // (the rows a sheet leaves out included).
  std::size_t MaxRows = 100000;
  // The column a cell with text may stand in (columns counted from 1).
  std::size_t MaxColumns = 1024;
  // The bytes of text held (shared strings, number formats) and handed out
  // in cells, all together: a shared string counts at every use.
  std::uint64_t MaxText = std::uint64_t{64} << 20;
};

// The bound a workbook went past.
enum class Bound { Inflated, Sheets, Rows, Columns, Text };
// The bound behind an error of the reader (none for other errors).
std::optional<Bound> BoundOf(const errors::ResponseError& err);

// One row: the shown texts of its cells from column A to its last non-empty
// cell (cells the sheet leaves out show ""). A row the sheet does not hold,
// or whose cells all show "", has no cells.
using Row = std::vector<std::string>;

// A workbook read sheet by sheet and row by row.
class Reader {
 public:
  // Reads the workbook's lists (sheets, shared strings, number formats).
  // bytes must outlive the reader.
  static errors::Result<std::unique_ptr<Reader>> Open(const std::string& path, const Limits& limits = {});
  static errors::Result<std::unique_ptr<Reader>> OpenBytes(std::string_view bytes, const Limits& limits = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The sheets' names in workbook order.
  const std::vector<std::string>& Sheets() const;
  // Hands fn the rows of sheet i in order, from row 1 to the last row the
  // sheet holds (index counted from 0), until fn returns false. The row may
  // be moved from.
  errors::Result<void> Rows(std::size_t sheet, const std::function<bool(std::size_t index, Row& row)>& fn);

  struct Impl;

 private:
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The whole workbook at once, for small ones; the same bounds apply.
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
