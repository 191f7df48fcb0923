#include "service/clock/clock.h"

#include <algorithm>

namespace nb::service::clock {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline) override {
    cv.wait_until(lk, deadline);
  }
};

}  // namespace

std::shared_ptr<Clock> System() {
  static const auto system = std::make_shared<SystemClock>();
  return system;
}

std::int64_t UnixSeconds(const Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count();
}

std::int64_t UnixMillis(const Clock& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.Now().time_since_epoch()).count();
}

std::int64_t UnixNanos(const Clock& c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(c.Now().time_since_epoch()).count();
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::Now() const {
  std::lock_guard g(mu_);
  return now_;
}

// The waiter registers while it holds its own lock, and Advance notifies
// while holding that lock too: a wake between the waiter's time check and
// its wait cannot be lost. Advance never holds mu_ while it takes a
// waiter's lock, and a waiter leaves only after the notifications of an
// Advance are through, so Advance never touches a waiter that has gone.
void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline) {
  Waiter self{lk.mutex(), &cv, deadline};
  {
    std::lock_guard g(mu_);
    if (now_ >= deadline) return;
    waiters_.push_back(&self);
    changed_.notify_all();
  }
  cv.wait(lk);
  lk.unlock();
  {
    std::unique_lock g(mu_);
    changed_.wait(g, [&] { return !notifying_; });
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
  }
  lk.lock();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::vector<Waiter*> due;
  {
    std::unique_lock g(mu_);
    changed_.wait(g, [&] { return !notifying_; });
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    for (auto* w : waiters_)
      if (w->deadline <= now_) due.push_back(w);
    notifying_ = true;
  }
  for (auto* w : due) {
    std::lock_guard wl(*w->mu);
    w->cv->notify_all();
  }
  std::lock_guard g(mu_);
  notifying_ = false;
  changed_.notify_all();
}

bool ManualClock::AwaitWaiter(TimePoint deadline, std::chrono::milliseconds limit) {
  std::unique_lock g(mu_);
  return changed_.wait_for(g, limit, [&] {
    return std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter* w) { return w->deadline == deadline; });
  });
}

}  // namespace nb::service::clock
