#pragma once
// History items with a geographic filter ("geo"): one Flux statement per
// item, run through the Flux runner, collected into one series (a column per
// data point, a row per second) and shaped like every other result.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/tsdb/b_tsdb.h"
#include "json/value.h"
#include "pkg/flux/flux.h"
#include "service/tsdb/tsdb.h"

namespace nb::internal::app::bll::geo {

struct Options {
  std::string DBName;
  bool Sharding = false;  // one database per project: the bucket and measurement change
};

// The item's Flux program: the import of the geo package when a region is
// given, then source, range, filter, region, fill, sort, limit, yield(). Every
// client text is checked before it is written (120170019), ids are matched
// literally; 120170007-120170010 as the history query says.
errors::Result<std::string> Statement(const json::Map& item, const std::string& project, const std::string& table,
                                      const Options& o);

// The answer of one statement as one series: name the measurement, columns
// "time" then each data point in order of first appearance, one row per
// "_time" (UTC, to the second) with each value at its data point's column
// (null where none came). A reader error fails (120170011): no partial answer.
errors::Result<service::tsdb::QueryResult> Collect(::nb::pkg::flux::QueryTableResult& reader);

using Runner = std::function<errors::Result<std::unique_ptr<::nb::pkg::flux::QueryTableResult>>(
    std::string_view script, std::optional<std::chrono::milliseconds> limit)>;

// The geographic road of the history query, its answers shaped by `shape`,
// over `run` (the Flux runner of the settings by default).
GeoRoad Road(std::shared_ptr<const TsdbShape> shape, Options o, Runner run = ::nb::pkg::flux::FluxQuery);

}  // namespace nb::internal::app::bll::geo
