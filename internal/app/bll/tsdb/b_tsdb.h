#pragma once
// Time-series logic: history queries narrowed to the caller's visible rows
// and written as InfluxQL, the shaping of their series, latest values from
// the realtime hashes, and manually entered values published on the data
// topic of their row.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "json/value.h"
#include "service/clock/clock.h"
#include "service/tsdb/tsdb.h"

namespace nb::service::mq {
class MQ;
}
namespace nb::internal::app::model {
class Realtime;
class TableSchema;
class TableData;
}  // namespace nb::internal::app::model

namespace nb::internal::app::bll {

class RowContext;
class RowReads;

// Codes of the time-series side.
inline constexpr std::int64_t kCodeTsdbAllTable = 120170001;
inline constexpr std::int64_t kCodeTsdbTaos = 120170002;
inline constexpr std::int64_t kCodeTsdbQuery = 120170003;
inline constexpr std::int64_t kCodeTsdbRowTags = 120170004;
inline constexpr std::int64_t kCodeTsdbRedis = 120170005;
inline constexpr std::int64_t kCodeTsdbNoRowID = 120170006;
inline constexpr std::int64_t kCodeTsdbField = 120170007;
inline constexpr std::int64_t kCodeTsdbGeoFields = 120170008;
inline constexpr std::int64_t kCodeTsdbIDNoTable = 120170009;
inline constexpr std::int64_t kCodeTsdbNoScope = 120170010;
inline constexpr std::int64_t kCodeTsdbDatabase = 120170011;
inline constexpr std::int64_t kCodeTsdbTimeParse = 120170012;
inline constexpr std::int64_t kCodeTsdbPeriodStart = 120170013;
inline constexpr std::int64_t kCodeTsdbPeriodNext = 120170014;
inline constexpr std::int64_t kCodeTsdbPeriodNextBefore = 120170015;
inline constexpr std::int64_t kCodeTsdbPeriodSecond = 120170016;
inline constexpr std::int64_t kCodeTsdbBucketNumber = 120170017;
inline constexpr std::int64_t kCodeTsdbTableTags = 120170018;
inline constexpr std::int64_t kCodeTsdbClientText = 120170019;
inline constexpr std::int64_t kCodeTsdbWindows = 120170020;
inline constexpr const char* kMsgTsdbField = "fields字段中第 %d 个的值为空或者类型错误";
inline constexpr const char* kMsgTsdbGeoFields = "没有指定要查询的字段";
inline constexpr const char* kMsgTsdbIDNoTable = "未指定工作表记录ID %+v 对应的工作表";
inline constexpr const char* kMsgTsdbNoScope = "权限范围内没有可以查看的设备";
inline constexpr const char* kMsgTsdbClientText = "查询参数[%s]不合法: %s";
inline constexpr const char* kMsgTsdbWindows = "统计周期参数不合法: %s";
inline constexpr const char* kMsgTsdbNoRowID = "未传入记录ID";
inline constexpr const char* kMsgTsdbNoGeo = "地理查询尚未提供";
inline constexpr const char* kMsgTsdbFixed = "转换小数字位为数字失败:%s";
inline constexpr const char* kMsgTsdbRedis = "Redis批量查询tag最新数据失败,缓存服务错误,可能是服务器内存不足 %s";
inline constexpr const char* kMsgTsdbSaved = "存储数据点成功";
inline constexpr std::size_t kTsdbMaxWindows = 10'000;

// The data points the shaping and the latest values read: those of one row
// (its own, as the row logic merges them, each with "timeout") and those of
// a work table with its child tables.
struct TagReaders {
  std::function<errors::Result<json::Array>(const logger::Context&, const std::string& project,
                                            const std::string& table, const json::Value& rowId)>
      Row;
  std::function<errors::Result<json::Array>(const logger::Context&, const std::string& project,
                                            const std::string& table)>
      Table;
};

// The alias map of one request: "<table>|<alias>" -> data-point expression.
using AliasMap = std::map<std::string, std::string>;

// The shaping of time-series answers: each cell is written by the rule of
// its data point, read from the item's row or work table.
class TsdbShape {
 public:
  struct Deps {
    TagReaders Tags;
  };
  // Refuses without the two tag readers.
  static errors::Result<std::shared_ptr<TsdbShape>> New(Deps d);

  // One {"series": [...]} per result without error.
  errors::Result<json::Array> InfluxResultConvertMap(const Caller& c, std::vector<service::tsdb::QueryResult>& results,
                                                     const std::vector<std::string>& ids,
                                                     const std::vector<std::string>& tables,
                                                     const AliasMap& alias) const;
  // The results converted in place, without rewriting times; results with
  // an error stay as they are.
  errors::Result<std::vector<service::tsdb::QueryResult>*> InfluxResultConvertMapTaos(
      const Caller& c, std::vector<service::tsdb::QueryResult>& results, const std::vector<std::string>& ids,
      const std::vector<std::string>& tables, const AliasMap& alias) const;
  // One {"series": [...]} whose first series holds the rows of all results.
  errors::Result<json::Array> InfluxResultConvertMapMoAndY(const Caller& c,
                                                           std::vector<service::tsdb::QueryResult>& results,
                                                           const std::vector<std::string>& ids,
                                                           const std::vector<std::string>& tables,
                                                           const AliasMap& alias) const;

 private:
  errors::Result<void> convert(const Caller& c, std::vector<service::tsdb::QueryResult>& results,
                               const std::vector<std::string>& ids, const std::vector<std::string>& tables,
                               const AliasMap& alias, bool rewriteTimes = true) const;
  explicit TsdbShape(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

// The geographic road of the history query (items with "geo").
using GeoRoad = std::function<errors::Result<json::Array>(const Caller&, const json::Map& item, const AliasMap&)>;

// The history statements of the three time-series dialects (InfluxQL,
// TDengine SQL, CQL) over the (scoped) items, run on the time-series client
// and shaped.
class TsdbHistory {
 public:
  struct Deps {
    std::shared_ptr<service::tsdb::TSDB> TSDBClient;
    std::shared_ptr<const TsdbShape> Shape;
    std::shared_ptr<service::clock::Clock> Clock;  // the current time of windows
    bool Sharding = false;  // one database per project (measurement = table)
    // Optional: the road of items with a region; without it they are refused.
    GeoRoad Geo;
  };
  // Refuses without the client, the shaping or the clock.
  static errors::Result<std::shared_ptr<TsdbHistory>> New(Deps d);

  // The InfluxQL builder.
  errors::Result<json::Value> influxDBFindFilterV2(const Caller& c, const json::Array& items);
  // The TDengine builder: one statement per item or per period or
  // quarter window.
  errors::Result<json::Value> taosFindFilterV2(const Caller& c, const json::Array& items);
  // The CQL builder: one statement per item or per period or quarter window.
  errors::Result<json::Value> cassandraFindFilter(const Caller& c, const json::Array& items);

 private:
  json::Time now() const;
  explicit TsdbHistory(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

class Tsdb {
 public:
  struct Deps {
    std::shared_ptr<TsdbHistory> History;  // the statements of the configured type
    std::shared_ptr<RowReads> Reads;          // the view narrowing of a row
    std::shared_ptr<RowContext> Context;      // who is narrowed, the visible-row scope
    std::shared_ptr<model::TableSchema> TableModel;
    std::shared_ptr<model::TableData> TableDataModel;
    std::shared_ptr<model::Realtime> RealtimeModel;
    std::shared_ptr<service::mq::MQ> Mq;
    TagReaders Tags;         // the data points of the latest values
    std::string DBType;      // the configured time-series type
    bool RabbitMQ = false;   // topic levels are separated by "."
    std::shared_ptr<service::clock::Clock> Clock;  // the age of latest values
  };
  // Refuses without History, Reads, Context, TableModel, TableDataModel,
  // RealtimeModel, Mq, the row tag reader or Clock.
  static errors::Result<std::shared_ptr<Tsdb>> New(Deps d);

  // {"results": [...]} for the items, narrowed to the caller's rows; {} for
  // a narrowed caller who sees no row at all.
  errors::Result<json::Value> FindQuery(const Caller& c, json::Array items);
  // Publishes the message on ["data", project, table, row].
  errors::Result<void> ManualSendData(const Caller& c, const json::Map& message);
  // The latest values of the items' data points.
  errors::Result<json::Array> FindQueryTagsRealtimeData(const Caller& c, json::Array items);

 private:
  json::Time now() const;
  explicit Tsdb(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

// An answer of FindQuery as JSON: the members of every series in the order
// of the time-series answer ("name", "tags", "columns", "values",
// "partial"), every other object's members sorted.
struct TsdbAnswer {
  const json::Value& v;
  void MarshalJSON(json::Writer& w) const;
};

// Records the aliases of the select items ("mean(t1) AS a": "<table>|a" -> t1).
void formatTagAliasMap(const std::vector<std::string>& fields, AliasMap& alias, const std::string& table);

// Grouped TDengine rows as series per group value: the last cells of a row
// are its group tags (texts), the others its values; each series carries
// {"name", "columns", "values", "point": {tag: value}}. With a start time,
// "time" comes first and every row starts with that text. No tags: none.
json::Array formatGroupData(const std::vector<std::string>& columns, const std::vector<json::Array>& rows,
                            const std::string& name, const std::vector<std::string>& tags);
json::Array formatGroupWithStartTimeData(const std::vector<std::string>& columns, const std::vector<json::Array>& rows,
                                         const std::string& name, const std::optional<std::string>& startTime,
                                         const std::vector<std::string>& tags);

}  // namespace nb::internal::app::bll
