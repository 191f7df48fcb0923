#pragma once
// Subscriber channels of the realtime pushes. A subscription owns a bounded
// queue of events; a map per kind of push knows the subscriptions of every
// project and hands each event to all of them. No thread ever waits here: an
// event that meets a full queue is parked (at most as many more as the queue
// holds) until the queue has room or its wait runs out, and the producer's
// next steps run once every delivery of the event has ended.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/app/executor/executor.h"
#include "json/value.h"

namespace nb::internal::app::bll::realtime {

using Event = std::shared_ptr<const json::Value>;
using Clock = std::chrono::steady_clock;

// How long an event waits for room in a full queue before it is dropped.
inline constexpr std::chrono::seconds kParkWait{3};

// The deliveries of one event: then runs once the last has ended.
class Round {
 public:
  Round(std::function<void()> then, std::shared_ptr<executor::Executor> ex)
      : then_(std::move(then)), ex_(std::move(ex)) {}
  void Add();
  // inline: the caller is the producer itself (may run then here);
  // otherwise then goes to the executor.
  void Done(bool inline_ok = false);

 private:
  std::mutex mu_;
  std::size_t pending_ = 1;  // the producer's own share, ended by its Done
  std::function<void()> then_;
  std::shared_ptr<executor::Executor> ex_;
};

class Subscription : public std::enable_shared_from_this<Subscription> {
 public:
  // Takes one event on the executor. True: a frame went out and next()
  // will be called once it is written; false: the event was dropped and
  // the next one may come at once.
  using Sink = std::function<bool(const Event& e, std::function<void()> next)>;

  Subscription(std::size_t capacity, std::shared_ptr<executor::Executor> ex, Sink sink)
      : capacity_(capacity), ex_(std::move(ex)), sink_(std::move(sink)) {}

  // Producer side: queued, parked until deadline, or dropped when both the
  // queue and the parking are full or the subscription is closed.
  void Offer(const Event& e, const std::shared_ptr<Round>& round, Clock::time_point deadline);
  // Drops parked events whose wait ran out and restarts a stalled drain
  // (run periodically by the connection's timer).
  void Tick(Clock::time_point now);
  // Nothing is taken or handed to the sink after it returns.
  void Close();
  std::size_t Held() const;

 private:
  struct Parked {
    Event e;
    std::shared_ptr<Round> round;
    Clock::time_point deadline;
  };
  void Kick();
  void Step();
  void Next();

  const std::size_t capacity_;
  std::shared_ptr<executor::Executor> ex_;
  Sink sink_;
  mutable std::mutex mu_;
  std::deque<Event> queue_;
  std::deque<Parked> parked_;
  bool busy_ = false;    // a drain step is queued, running or waits for a frame
  bool closed_ = false;
};

class ChannelMap {
 public:
  explicit ChannelMap(std::shared_ptr<executor::Executor> ex) : ex_(std::move(ex)) {}
  // Registers the subscription under key, replacing (and closing) one
  // registered earlier under it.
  void Store(const std::string& project, const std::string& key, std::shared_ptr<Subscription> s);
  // Removes and closes the subscription; never waits for deliveries.
  void Delete(const std::string& project, const std::string& key);
  // Hands e to every subscription of the project; then (when set) runs
  // once every delivery ended: at once in this call when none had to wait.
  void Range(const std::string& project, Event e, std::function<void()> then = {});
  std::size_t Count(const std::string& project) const;

 private:
  std::shared_ptr<executor::Executor> ex_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::shared_ptr<Subscription>>> data_;
};

// One map per kind of push.
struct ChannelMaps {
  explicit ChannelMaps(const std::shared_ptr<executor::Executor>& ex)
      : Data(ex), Node(ex), Log(ex), Warn(ex), SystemVariable(ex), Message(ex) {}
  ChannelMap Data, Node, Log, Warn, SystemVariable, Message;
};

}  // namespace nb::internal::app::bll::realtime
