#pragma once
// The time-series client: one interface over the configured database, built
// once at start-up by NewTSDB and shared by every request. Results keep the
// shape of an InfluxDB 1.x answer whatever the backend; numbers stay exact
// decimal texts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "logger/context.h"
#include "service/config/config.h"

namespace nb::service::tsdb {

using Cleanup = std::function<void()>;

// The request a call belongs to: its log context and its end.
struct Call {
  logger::Context Log;
  std::optional<std::chrono::steady_clock::time_point> Deadline;
};

// One row to write.
struct Row {
  std::string TableName;
  std::string SubTableName;
  json::Time Ts;
  std::map<std::string, std::string> Tags;
  // Texts, 64-bit floats, booleans and 64-bit integers.
  std::map<std::string, json::Value> Fields;
};

struct Series {
  std::string Name;
  std::map<std::string, std::string> Tags;
  std::vector<std::string> Columns;
  std::vector<json::Array> Values;
  bool Partial = false;
  // {"name", "tags", "columns", "values", "partial"}, each left out when empty.
  void MarshalJSON(json::Writer& w) const;
  json::Value ToValue() const;
};

struct ResultMessage {
  std::string Level, Text;
};

struct QueryResult {
  std::int64_t StatementID = 0;
  std::vector<::nb::service::tsdb::Series> Series;
  std::vector<ResultMessage> Messages;
  std::string Err;
};

class TSDB {
 public:
  virtual ~TSDB() = default;
  virtual errors::Result<std::vector<QueryResult>> Query(const Call& c, const std::string& project,
                                                         const std::string& statement) = 0;
  virtual errors::Result<std::map<std::string, std::vector<std::string>>> QueryField(const Call& c,
                                                                                     const std::string& project,
                                                                                     const std::string& table) = 0;
  virtual errors::Result<std::vector<QueryResult>> QueryFilter(const Call& c, const std::string& project,
                                                               const std::vector<json::Map>& filters) = 0;
  virtual errors::Result<void> Write(const Call& c, const std::string& project, const std::vector<Row>& rows) = 0;
};

using Built = errors::Result<std::pair<std::shared_ptr<TSDB>, Cleanup>>;
// A backend's constructor, given the whole section with MaxConn defaulted.
using Constructor = std::function<Built(const config::TSDBConf&)>;

inline constexpr const char* kMsgMaxConn = "TSDB.MaxConn 不能为负数: %d";
inline constexpr const char* kMsgNoBackend = "时序数据库类型[%s]尚未提供";

// The constructors of the backends named by DBType ("TDENGINE",
// "CASSANDRA"); a type without an entry is refused at start-up.
std::map<std::string, Constructor>& Backends();

// The configured client: DBType upper-cased picks TDengine, Cassandra,
// the InfluxDB 2 placeholder or (anything else) InfluxDB 1.x. MaxConn 0
// means 1, a negative one is refused. A failing constructor gives its error
// alone (no client, no cleanup).
Built NewTSDB(config::TSDBConf conf);

// InfluxDB 2 placeholder: queries find nothing, writes do nothing.
// A field or table name a backend writes into its DDL: the data-point id
// alphabet (letters, digits, '$', ':', '-', '_').
bool PointNameFits(std::string_view s);

class Influx2 : public TSDB {
 public:
  explicit Influx2(std::string db) : db_(std::move(db)) {}
  errors::Result<std::vector<QueryResult>> Query(const Call&, const std::string&, const std::string&) override {
    return std::vector<QueryResult>{};
  }
  errors::Result<std::map<std::string, std::vector<std::string>>> QueryField(const Call&, const std::string&,
                                                                             const std::string&) override {
    return std::map<std::string, std::vector<std::string>>{};
  }
  errors::Result<std::vector<QueryResult>> QueryFilter(const Call&, const std::string&,
                                                       const std::vector<json::Map>&) override {
    return std::vector<QueryResult>{};
  }
  errors::Result<void> Write(const Call&, const std::string&, const std::vector<Row>&) override { return {}; }

 private:
  std::string db_;
};

}  // namespace nb::service::tsdb
