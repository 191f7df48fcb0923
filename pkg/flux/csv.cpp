/*
 * Splits a byte stream into CSV rows, looking one byte ahead. Read takes bytes through peek, which
 * refills the buffer from the source when it runs dry, and moves on with skip once a byte is dealt
 * with. Buffer, line and column carry over from call to call, so rows come strictly in order and
 * an error names its place in the whole stream.
 */
#include "pkg/flux/csv.h"

namespace nb::pkg::flux {

errors::Result<int> CsvReader::peek() {
  // A loop, because the source may answer true without adding bytes, or add its last bytes while
  // answering false. The cast at the end keeps byte 0xFF (255) apart from the end mark -1.
  while (pos_ >= buf_.size()) {
    if (ended_) return -1;
    // what was read goes, so a long answer never stays in memory
    buf_.clear();
    pos_ = 0;
    auto more = src_(buf_);
    NB_TRY(more);
    if (!*more) ended_ = true;
  }
  return static_cast<unsigned char>(buf_[pos_]);
}

errors::ResponseError CsvReader::failure(std::size_t line, std::size_t column, const char* what) const {
  return errors::Errorf("parse error on line %d, column %d: %s", static_cast<std::int64_t>(line),
                        static_cast<std::int64_t>(column), what);
}

errors::Result<bool> CsvReader::Read(std::vector<std::string>& cells) {
  cells.clear();
  // empty lines are no rows
  for (;;) {
    auto c = peek();
    NB_TRY(c);
    if (*c == -1) return false;
    if (*c == '\r') {
      skip();
      continue;
    }
    if (*c != '\n') break;
    skip();
    ++line_;
    column_ = 1;
  }
  std::string cell;
  for (;;) {
    auto c = peek();
    NB_TRY(c);
    if (*c == '"' && cell.empty()) {
      // a quoted cell: up to the quote that is not doubled
      const std::size_t startLine = line_, startColumn = column_;
      skip();
      ++column_;
      for (;;) {
        auto q = peek();
        NB_TRY(q);
        // The bytes ended inside the quotes, so the place named is that of the opening quote.
        if (*q == -1) return errors::Err(failure(startLine, startColumn, "extraneous or missing \" in quoted-field"));
        skip();
        ++column_;
        if (*q == '\n') {
          ++line_;
          column_ = 1;
        }
        if (*q != '"') {
          cell.push_back(static_cast<char>(*q));
          continue;
        }
        auto after = peek();
        NB_TRY(after);
        if (*after == '"') {
          cell.push_back('"');
          skip();
          ++column_;
          continue;
        }
        if (*after == '\r') {
          skip();
          auto lf = peek();
          NB_TRY(lf);
          if (*lf != '\n' && *lf != -1)
            return errors::Err(failure(line_, column_, "extraneous or missing \" in quoted-field"));
          break;  // the line ends there
        }
        if (*after == sep_ || *after == '\n' || *after == -1) break;
        return errors::Err(failure(line_, column_, "extraneous or missing \" in quoted-field"));
      }
      // The closing quote is passed and a separator or the end of the row comes next; the branches
      // below store the cell.
      continue;
    }
    if (*c == sep_) {
      skip();
      ++column_;
      cells.push_back(std::move(cell));
      cell.clear();
      continue;
    }
    if (*c == '\n' || *c == -1) {
      // A last row without a line break still counts: "a," at the end gives "a" and an empty cell,
      // and the next call answers false.
      if (*c == '\n') {
        skip();
        ++line_;
        column_ = 1;
      }
      cells.push_back(std::move(cell));
      return true;
    }
    if (*c == '\r') {
      skip();
      auto lf = peek();
      NB_TRY(lf);
      if (*lf == '\n' || *lf == -1) continue;  // the line ends there
      cell.push_back('\r');
      ++column_;
      continue;
    }
    if (*c == '"') return errors::Err(failure(line_, column_, "bare \" in non-quoted field"));
    cell.push_back(static_cast<char>(*c));
    skip();
    ++column_;
  }
}

}  // namespace nb::pkg::flux
