#pragma once
// The InfluxDB 1.x client: InfluxQL over HTTP (POST /query), writes in the
// line protocol with millisecond times over HTTP (POST /write) or as UDP
// datagrams of whole lines. With Sharding each project has a database of its
// own (made on first write, at most once per process); without, every
// project shares DBName and its measurements are named "<project>_<table>".

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/tsdb/http_client.h"
#include "service/tsdb/tsdb.h"

namespace nb::service::tsdb {

inline constexpr const char* kMsgInfluxHttpUDP = "创建Influx http 客户端错误: %+v";
inline constexpr const char* kMsgInfluxUDP = "创建Influx udp客户端错误: %+v";
inline constexpr const char* kMsgInfluxHttp = "创建Influx客户端错误: %+v";
inline constexpr const char* kMsgInfluxPing = "Influx客户端Ping错误: %+v";
inline constexpr const char* kMsgInfluxHttpPing = "Influx的http客户端Ping错误: %+v";
inline constexpr const char* kMsgInfluxCreateDB = "创建数据库 %s 错误,%s";
inline constexpr std::size_t kUDPPayload = 512;

// One point in the line protocol (measurement, tags, fields, time in
// milliseconds). Tags with an empty value are left out; a row without
// fields, with an empty key or with a value that is no finite number, text,
// boolean or integer is refused.
errors::Result<std::string> LinePoint(std::string_view measurement, const Row& row);
// Lines packed into datagrams of at most payload bytes, each holding whole
// lines (a longer line goes alone).
std::vector<std::string> Datagrams(const std::vector<std::string>& lines, std::size_t payload = kUDPPayload);
// The answer of /query: numbers kept as their texts; the answer's own error
// first, else the first statement's, fails it.
errors::Result<std::vector<QueryResult>> ParseQueryAnswer(long status, std::string_view body);

class UDPSender;

class Influx : public TSDB, public std::enable_shared_from_this<Influx> {
 public:
  // The client of conf.Influx with Timeout and DBName; pings before it
  // answers (a failing ping ends the start-up).
  static Built New(const config::TSDBConf& conf);

  errors::Result<std::vector<QueryResult>> Query(const Call& c, const std::string& project,
                                                 const std::string& statement) override;
  errors::Result<std::map<std::string, std::vector<std::string>>> QueryField(const Call& c, const std::string& project,
                                                                             const std::string& table) override;
  errors::Result<std::vector<QueryResult>> QueryFilter(const Call&, const std::string&,
                                                       const std::vector<json::Map>&) override {
    return std::vector<QueryResult>{};
  }
  errors::Result<void> Write(const Call& c, const std::string& project, const std::vector<Row>& rows) override;

  bool Sharding() const { return cfg_.Sharding; }
  ~Influx() override;

 private:
  Influx() = default;
  errors::Result<void> verifyDB(const Call& c, const std::string& project);
  errors::Result<void> createDB(const Call& c, const std::string& project);
  errors::Result<std::vector<QueryResult>> query(const Call& c, const std::string& db, const std::string& q);
  std::optional<std::chrono::milliseconds> limit(const Call& c, bool queries) const;
  std::string measurement(const std::string& project, const std::string& table) const;

  std::mutex lock_;
  config::InfluxConf cfg_;
  std::int64_t timeout_ = 0;
  std::string httpAddr_;  // queries
  std::string writeAddr_;  // HTTP writes
  bool udp_ = false;
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<UDPSender> udpCli_;
  std::string database_;
  std::set<std::string> databases_;
};

}  // namespace nb::service::tsdb
