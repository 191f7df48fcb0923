#pragma once
// Ordered work on the background executor: tasks queued under one key run
// one after another, in the order queued; other keys may run beside them.
// The caller never waits for a task, only for room when its lane is full.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/executor/executor.h"

namespace nb::internal::app::executor {

struct LaneOptions {
  std::size_t Lanes = 8;      // keys share this many lanes by their hash
  std::size_t Queue = 4096;   // tasks waiting in one lane
  std::size_t QueueBytes = 0; // bytes the waiting and running tasks of all lanes hold; 0 bounds nothing
  std::chrono::milliseconds FullWait{10000};  // a full lane's wait for room
};

class Lanes {
 public:
  explicit Lanes(std::shared_ptr<Executor> ex, LaneOptions o = {});

  // Queues the task behind the earlier ones of its key. When the executor
  // refuses (full, stopped) the caller runs the lane itself, so order holds
  // and nothing is lost; an error only when the lane stayed full.
  // A task of bytes (its payload) also waits for room under QueueBytes.
  errors::Result<void> Submit(std::string_view key, Task task, std::size_t bytes = 0);

 private:
  struct Lane {
    std::mutex mu;
    std::condition_variable room;
    std::deque<std::pair<Task, std::size_t>> queue;  // a task and the bytes it holds
    std::shared_ptr<ByteBudget> bytes;
    bool draining = false;  // a run of the lane is queued or running
  };
  static void Drain(Lane& lane);

  std::shared_ptr<Executor> ex_;
  LaneOptions opts_;
  std::shared_ptr<ByteBudget> bytes_;
  std::vector<std::shared_ptr<Lane>> lanes_;
};

inline constexpr const char* kMsgLaneFull = "有序后台任务队列已满(%d)";
inline constexpr const char* kMsgLaneBytesFull = "有序后台任务队列已满(%dMB)";

}  // namespace nb::internal::app::executor
