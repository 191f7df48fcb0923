/*
 * Runs queued tasks on a fixed set of threads and accounts for the bytes those tasks hold. A
 * submission takes its bytes and joins the queue under one mutex; a worker pops it, runs it
 * unlocked, then returns the bytes and signals that it ended. Threads share the state by
 * shared_ptr, so one that outlives the executor still has it. Where both locks are held, the
 * state's mutex is taken before the budget's.
 */
#include "internal/app/executor/executor.h"

#include <algorithm>

#include "logger/logger.h"
#include "service/threads/threads.h"

namespace nb::internal::app::executor {

void RunGuarded(Task& t) {
  try {
    t();
  } catch (const std::exception& ex) {
    logger::Errorf("后台任务异常: %s", ex.what());
  } catch (...) {
    logger::Errorf("后台任务异常");
  }
  // Destroys the captures here, so the caller returns the bytes and lowers its running count only
  // after they are gone.
  t = nullptr;
}

bool ByteBudget::TryTake(std::size_t n) {
  std::lock_guard l(mu_);
  if (!fits(n)) return false;
  held_ += n;
  return true;
}

bool ByteBudget::Take(std::size_t n, std::chrono::milliseconds wait) {
  std::unique_lock l(mu_);
  if (!room_.wait_for(l, wait, [&] { return fits(n); })) return false;
  held_ += n;
  return true;
}

void ByteBudget::Give(std::size_t n) {
  if (n == 0) return;
  {
    std::lock_guard l(mu_);
    held_ -= std::min(n, held_);
  }
  // Waiters may want different sizes, so a single wakeup could reach one that still does not fit.
  room_.notify_all();
}

std::size_t ByteBudget::Held() {
  std::lock_guard l(mu_);
  return held_;
}

BoundedExecutor::BoundedExecutor(Options o) : opts_(o), state_(std::make_shared<State>()) {
  state_->bytes = std::make_unique<ByteBudget>(opts_.QueueBytes);
  if (opts_.Threads == 0) opts_.Threads = 1;
  threads_.reserve(opts_.Threads);
  for (std::size_t i = 0; i < opts_.Threads; ++i) threads_.emplace_back(loop, state_);
}

BoundedExecutor::~BoundedExecutor() { logger::Dropped(Stop(), "后台执行器的停止"); }

errors::Result<void> BoundedExecutor::Submit(Task task) { return SubmitSized(std::move(task), 0); }

errors::Result<void> BoundedExecutor::SubmitSized(Task task, std::size_t bytes) {
  bool wake = false;
  {
    std::lock_guard l(state_->mu);
    if (state_->stopping) return errors::Err(errors::New(kMsgStopped));
    if (state_->queue.size() >= opts_.Queue)
      return errors::Err(errors::Errorf(kMsgQueueFull, static_cast<std::int64_t>(opts_.Queue)));
    // Last of the refusals, so no return has bytes to give back. With a bound of 10 and 6 held, 4
    // fits and a further 1 is refused.
    if (!state_->bytes->TryTake(bytes))
      return errors::Err(errors::Errorf(kMsgQueueBytesFull, static_cast<std::int64_t>(opts_.QueueBytes >> 20)));
    state_->queue.emplace_back(std::move(task), bytes);
    // With two threads waiting and one woken, a second is signalled; with one waiting and one
    // woken, none is.
    wake = state_->waiting > state_->woken;
    if (wake) ++state_->woken;
  }
  if (wake) state_->work.notify_one();
  return {};
}

void BoundedExecutor::loop(std::shared_ptr<State> s) {
  std::unique_lock l(s->mu);
  for (;;) {
    while (!s->stopping && s->queue.empty()) {
      ++s->waiting;
      s->work.wait(l);
      --s->waiting;
      // Stop's broadcast ends waits without counting them in woken, hence the test against zero.
      if (s->woken > 0) --s->woken;
    }
    if (s->queue.empty()) return;  // stopping and nothing left
    auto [t, bytes] = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->running;
    l.unlock();
    // the task's bytes count until its copies are gone
    RunGuarded(t);
    s->bytes->Give(bytes);
    l.lock();
    --s->running;
    s->idle.notify_all();
  }
}

errors::Result<void> BoundedExecutor::Stop() {
  if (stopped_) return {};
  stopped_ = true;
  std::size_t dropped = 0, still = 0;
  {
    std::unique_lock l(state_->mu);
    state_->stopping = true;
    state_->work.notify_all();
    bool drained = state_->idle.wait_for(l, opts_.StopWait,
                                         [&] { return state_->queue.empty() && state_->running == 0; });
    if (!drained) {
      dropped = state_->queue.size();
      // These tasks never reach a worker, which would otherwise return their bytes.
      for (const auto& queued : state_->queue) state_->bytes->Give(queued.second);
      state_->queue.clear();
      // Read under the same lock that emptied the queue, so no dropped task can start in between.
      still = state_->running;
    }
  }
  state_->work.notify_all();
  for (auto& t : threads_) {
    // A task still running past the wait keeps its thread; the thread holds
    // the shared state and is joined once the task returns.
    if (still > 0)
      service::threads::Keep(std::move(t));
    else
      t.join();
  }
  threads_.clear();
  if (dropped > 0 || still > 0)
    return errors::Err(errors::Errorf("后台任务未在%dms内结束: 丢弃%d个, 仍在运行%d个",
                                      static_cast<std::int64_t>(opts_.StopWait.count()),
                                      static_cast<std::int64_t>(dropped), static_cast<std::int64_t>(still)));
  return {};
}

}  // namespace nb::internal::app::executor
