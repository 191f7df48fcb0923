#pragma once
// The one place background work runs: flow starts, log publications and
// other work a request does not wait for. A fixed number of threads take
// tasks from a bounded queue; a full queue refuses new tasks. Stop lets the
// queued and running tasks finish within a bounded wait.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace nb::internal::app::executor {

using Task = std::function<void()>;

// Bytes held by queued tasks against a bound shared by the queues that take
// it: a task of n bytes fits while the bytes held stay within the bound, and
// always when nothing is held, so one task larger than the bound still runs.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  // Takes n bytes at once if they fit; a zero limit bounds nothing.
  bool TryTake(std::size_t n);
  // Waits up to wait for n bytes to fit, then takes them.
  bool Take(std::size_t n, std::chrono::milliseconds wait);
  void Give(std::size_t n);
  std::size_t Held();
  std::size_t Limit() const { return limit_; }

 private:
  bool fits(std::size_t n) const { return limit_ == 0 || n == 0 || held_ == 0 || held_ + n <= limit_; }
  std::mutex mu_;
  std::condition_variable room_;
  std::size_t held_ = 0;
  const std::size_t limit_;
};

// Runs t and drops it; a fault of the task is logged and ends nothing else
// (its copies go before the task counts as ended).
void RunGuarded(Task& t);

// Tasks own copies of what they use (values, shared_ptrs), never references
// into the request that queued them.
class Executor {
 public:
  virtual ~Executor() = default;
  // Queues a task; an error when it cannot be taken (full, stopped).
  virtual errors::Result<void> Submit(Task task) = 0;
  // Queues a task that holds bytes (a message's payload) until it ends; the
  // executor may refuse it past its byte bound. By default bytes are not
  // counted.
  virtual errors::Result<void> SubmitSized(Task task, std::size_t /*bytes*/) { return Submit(std::move(task)); }
};

inline constexpr std::chrono::seconds kStopWait{10};

struct Options {
  std::size_t Threads = 4;
  std::size_t Queue = 1024;  // tasks waiting, besides those running
  std::size_t QueueBytes = 0;  // bytes the queued and running sized tasks hold; 0 bounds nothing
  std::chrono::milliseconds StopWait = kStopWait;
};

class BoundedExecutor final : public Executor {
 public:
  explicit BoundedExecutor(Options o = {});
  ~BoundedExecutor() override;
  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;

  errors::Result<void> Submit(Task task) override;
  errors::Result<void> SubmitSized(Task task, std::size_t bytes) override;
  // Refuses new tasks, then waits up to StopWait for the queue to empty and
  // the running tasks to end. Tasks still queued after the wait are dropped;
  // an error reports how many and how many still ran. Idempotent.
  errors::Result<void> Stop();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable work;  // a task arrived or stop began
    std::condition_variable idle;  // a task ended
    std::deque<std::pair<Task, std::size_t>> queue;  // a task and the bytes it holds
    std::size_t running = 0;
    // threads waiting for work, and how many of them were woken and have not
    // yet run: a thread that runs takes every queued task in turn, so a task
    // wakes a thread only when no woken one is on its way (a signal while an
    // earlier woken thread has not run yet waits for it in the C library)
    std::size_t waiting = 0;
    std::size_t woken = 0;
    std::unique_ptr<ByteBudget> bytes;
    bool stopping = false;
  };
  static void loop(std::shared_ptr<State> s);

  Options opts_;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// Messages of the refusals.
inline constexpr const char* kMsgQueueFull = "后台任务队列已满(%d)";
inline constexpr const char* kMsgQueueBytesFull = "后台任务队列已满(%dMB)";
inline constexpr const char* kMsgStopped = "后台任务执行器已停止";

}  // namespace nb::internal::app::executor
