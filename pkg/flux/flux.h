#pragma once
// Flux scripts against the InfluxDB server's "/api/v2/query": the answer,
// annotated CSV, is read one data row at a time while it streams in. Tables
// start with their annotation rows ("#datatype", "#group", "#default"), then
// a header row of column names, then data rows; an error table carries the
// server's message and reference.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "pkg/flux/csv.h"

namespace nb::pkg::flux {

inline constexpr const char* kMsgFluxFailed = "Influx 查询flux数据错误: %s";

struct FluxColumn {
  int Index = 0;  // place in the row after the annotation cell
  std::string Name;
  std::string DataType;
  bool Group = false;
  std::string DefaultValue;
};

struct FluxTableMetadata {
  int Position = 0;
  std::vector<FluxColumn> Columns;
  // "col{0: name: _time, datatype: dateTime:RFC3339, defaultValue: , group: false},col{1: ...}"
  std::string String() const;
};

class FluxRecord {
 public:
  FluxRecord() = default;
  FluxRecord(int table, json::Map values) : table_(table), values_(std::move(values)) {}
  int Table() const { return table_; }
  // Column name -> value; a column whose cell and default are empty has none.
  const json::Map& Values() const { return values_; }

 private:
  int table_ = 0;
  json::Map values_;
};

// A cell as its column's data type says: "string", "long" (int64),
// "unsignedLong" (uint64), "double", "boolean" (false only for "false" in any
// case), "duration" (nanoseconds, int64), "base64Binary" (the bytes as text),
// "dateTime:RFC3339" and "dateTime:RFC3339Nano" (times). An empty cell is no
// value (null) and no error.
errors::Result<json::Value> ToValue(std::string_view cell, std::string_view dataType, std::string_view column);

class QueryTableResult {
 public:
  // Reads `body`; `close` runs once, when Next first answers false.
  QueryTableResult(Source body, std::function<errors::Result<void>()> close, long status = 0);
  ~QueryTableResult();
  QueryTableResult(const QueryTableResult&) = delete;
  QueryTableResult& operator=(const QueryTableResult&) = delete;

  // Advances to the next data row: true, or false at the end or on an error (see Err).
  bool Next();
  bool TableChanged() const { return tableChanged_; }
  const FluxTableMetadata& TableMetadata() const { return table_; }
  const FluxRecord& Record() const { return record_; }
  const std::optional<std::string>& Err() const { return err_; }
  // The HTTP status of the answer (0 when it came from elsewhere).
  long Status() const { return status_; }

 private:
  bool fail(std::string why);
  bool finish();

  CsvReader csv_;
  std::function<errors::Result<void>()> close_;
  long status_ = 0;
  int tablePosition_ = 0;
  bool tableChanged_ = false;
  bool started_ = false;
  FluxTableMetadata table_;
  FluxRecord record_;
  std::optional<std::string> err_;
};

// Posts the script to the server of the settings "influx.host",
// "influx.port", "influx.username" and "influx.password" (read at every
// call; basic authentication only when a user name or password is set).
// `limit` bounds the whole exchange, reading included. Fails with
// kMsgFluxFailed when the request cannot be sent or answered, or is
// answered with a status other than 2xx (naming it and the body's text).
errors::Result<std::unique_ptr<QueryTableResult>> FluxQuery(
    std::string_view script, std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace nb::pkg::flux
