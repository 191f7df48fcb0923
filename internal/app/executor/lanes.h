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
#include <vector>

#include "internal/app/executor/executor.h"

namespace nb::internal::app::executor {

struct LaneOptions {
  std::size_t Lanes = 8;      // keys share this many lanes by their hash
  std::size_t Queue = 4096;   // tasks waiting in one lane
  std::chrono::milliseconds FullWait{10000};  // a full lane's wait for room
};

class Lanes {
 public:
  explicit Lanes(std::shared_ptr<Executor> ex, LaneOptions o = {});

  // Queues the task behind the earlier ones of its key. When the executor
  // refuses (full, stopped) the caller runs the lane itself, so order holds
  // and nothing is lost; an error only when the lane stayed full.
  errors::Result<void> Submit(std::string_view key, Task task);

 private:
  struct Lane {
    std::mutex mu;
    std::condition_variable room;
    std::deque<Task> queue;
    bool draining = false;  // a run of the lane is queued or running
  };
  static void Drain(Lane& lane);

  std::shared_ptr<Executor> ex_;
  LaneOptions opts_;
  std::vector<std::shared_ptr<Lane>> lanes_;
};

inline constexpr const char* kMsgLaneFull = "有序后台任务队列已满(%d)";

}  // namespace nb::internal::app::executor
