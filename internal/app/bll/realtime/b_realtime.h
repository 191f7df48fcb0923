#pragma once
// The realtime service: the broker consumers that turn values, warnings,
// device logs, row changes, system-variable changes and in-app messages into
// events of the subscriber channels, keep the displayed data points of rows
// up to date, and queue the values whose data point asks for a delayed write.
// Every broker message is handled on the service's bounded executor; the
// broker's own thread only queues it.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/realtime/b_realtime_channels.h"
#include "internal/app/bll/realtime/b_realtime_filter.h"
#include "internal/app/executor/executor.h"
#include "json/value.h"
#include "logger/context.h"
#include "service/mq/mq.h"

namespace nb::internal::app::model {
class APIPermission;
}

namespace nb::internal::app::bll::realtime {

// Writes columns into a row of a work table: only the columns its table has
// (others dropped, with a warning), then the row's cached copies go.
using RowWriter = std::function<errors::Result<void>(const logger::Context& ctx, const std::string& project,
                                                     const std::string& table, const std::string& row,
                                                     const json::Map& columns)>;

// One pending write of a displayed value, due at Due (Unix seconds).
struct PendingWrite {
  std::string ProjectID, TableID, DataID, TagID;
  std::int64_t Due = 0;
  json::Value Value;  // the value text
  json::Map Item;     // the data point's column to the value text
};

// The pending writes, one per data point: a newer value replaces the value
// and keeps the due time.
class PendingWrites {
 public:
  void Put(PendingWrite w);
  // Takes the entries due at now (Unix seconds), in order of arrival.
  std::vector<PendingWrite> TakeDue(std::int64_t now);
  std::size_t Size() const;

 private:
  using Point = std::tuple<std::string, std::string, std::string, std::string>;  // project, table, row, tag
  mutable std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, PendingWrite> items_;  // by arrival
  std::map<Point, std::uint64_t> index_;         // data point -> its entry
};

// The value last written per data point, so that the refresh job skips an
// unchanged one. Forgetting a value costs one more write of it, no more: an
// entry not written again for keepSeconds goes (rows deleted or points no
// longer sent), and beyond max entries the longest unwritten go first.
class WrittenValues {
 public:
  WrittenValues(std::size_t max, std::int64_t keepSeconds) : max_(max), keep_(keepSeconds) {}
  bool Same(const std::string& key, const json::Value& v) const;
  // Records v as written at now (Unix seconds), then forgets what is old.
  void Put(const std::string& key, json::Value v, std::int64_t now);
  // Forgets the entries last written before now - keepSeconds.
  void Expire(std::int64_t now);
  std::size_t Size() const;

 private:
  struct Entry {
    json::Value value;
    std::int64_t at = 0;
    std::list<std::string>::iterator pos;
  };
  void trim();
  std::size_t max_;
  std::int64_t keep_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> byKey_;
  std::list<std::string> order_;  // least recently written first
};

inline constexpr std::size_t kWrittenMax = 100000;
inline constexpr std::int64_t kWrittenKeepSeconds = 24 * 3600;

class Realtime : public service::mq::Callback, public std::enable_shared_from_this<Realtime> {
 public:
  struct Deps {
    std::shared_ptr<service::mq::MQ> Mq;
    std::shared_ptr<executor::Executor> Ex;  // the service's own bounded executor
    std::shared_ptr<ChannelMaps> Maps;
    PointLookup Points;
    RowWriter Write;
    // The store of refused API calls; the tests of the pushes go without
    // it, and then "apipermission" is not consumed.
    std::shared_ptr<model::APIPermission> Refusals;
    // RabbitMQ: the base of the per-process queue names ("" on MQTT).
    std::string QueueBase;
    std::function<std::int64_t()> NowMs;  // default: the system clock
    // The bounds of the values remembered as written by the refresh job.
    std::size_t WrittenMax = kWrittenMax;
    std::int64_t WrittenKeepSeconds = kWrittenKeepSeconds;
  };
  // Subscribes the consumers and becomes the broker's connection callback.
  static errors::Result<std::shared_ptr<Realtime>> New(Deps d);

  // The consumers, in their order; the first failure ends the call.
  errors::Result<void> Subscribe();
  errors::Result<void> Connect(service::mq::MQ& mq) override;
  errors::Result<void> Lost(service::mq::MQ& mq) override;

  // The handlers of the broker messages (topic parts as split by the broker).
  void OnData(const std::vector<std::string>& parts, const std::string& payload);
  void OnWarn(const std::vector<std::string>& parts, const std::string& payload);
  void OnLog(const std::vector<std::string>& parts, const std::string& payload);
  void OnNode(const std::vector<std::string>& parts, const std::string& payload);
  void OnSystemVariable(const std::vector<std::string>& parts, const std::string& payload);
  void OnMessage(const std::vector<std::string>& parts, const std::string& payload);
  // A call the platform refused: stored with the time of storing.
  void OnApiPermission(const std::vector<std::string>& parts, const std::string& payload);

  const std::shared_ptr<ChannelMaps>& Maps() const { return d_.Maps; }
  PendingWrites& Pending() { return pending_; }
  const WrittenValues& Written() const { return written_; }
  // The displayed values of a value message, after its push to the data
  // subscribers (public for the tests of the rounding and queueing).
  void StoreValues(const std::string& project, const std::string& table, const std::string& row,
                   const json::Map& fields, std::int64_t nowMs);
  // One run of the refresh job at now (Unix seconds): the due pending writes
  // whose value differs from the one last written for their data point,
  // one write per row, each written row pushed as a row change.
  void CheckFreshTimeout(std::int64_t now);

 private:
  explicit Realtime(Deps d) : d_(std::move(d)), written_(d_.WrittenMax, d_.WrittenKeepSeconds) {}
  using Fn = void (Realtime::*)(const std::vector<std::string>&, const std::string&);
  errors::Result<void> Consume(const std::string& prefix, int parts, Fn fn);
  std::int64_t Now() const;

  Deps d_;
  PendingWrites pending_;
  // project|table|row|data point -> the value last written (refresh job only).
  WrittenValues written_;
};

inline constexpr const char* kMsgTopicShort = "解析topic失败，topic长度为%d小于4";
inline constexpr const char* kMsgDecode = "接收的数据解序列化失败:%s";
inline constexpr const char* kMsgRealtimeFull = "实时消息处理队列已满,丢弃消息:%s";

}  // namespace nb::internal::app::bll::realtime
