#pragma once
// A CSV reader over a stream of bytes: one separator, double-quote quoting
// ("" inside quotes is one quote, quoted cells may hold line breaks), any
// number of cells per row. "\r\n" ends a row as "\n" does; empty lines are
// skipped. Errors name the line and column, as "parse error on line 2,
// column 5: bare \" in non-quoted field".

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace nb::pkg::flux {

// The bytes of the answer, piece by piece: appends the next piece to `into`
// and answers true, or answers false at the end (an error ends it too).
using Source = std::function<errors::Result<bool>(std::string& into)>;

class CsvReader {
 public:
  explicit CsvReader(Source src, char separator = ',') : src_(std::move(src)), sep_(separator) {}

  // The next row into `cells`: true, or false at the end of the bytes.
  errors::Result<bool> Read(std::vector<std::string>& cells);

 private:
  // The byte at the read position, more bytes fetched when needed; -1 at the end.
  errors::Result<int> peek();
  void skip() { ++pos_; }
  errors::ResponseError failure(std::size_t line, std::size_t column, const char* what) const;

  Source src_;
  char sep_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool ended_ = false;
  std::size_t line_ = 1;    // line of the read position
  std::size_t column_ = 1;  // column of the read position
};

}  // namespace nb::pkg::flux
