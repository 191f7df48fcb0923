#pragma once
// The time the service's timed work reads and waits on: the scheduler's due
// times, the registry's pauses between tries, the cache's entry lives. The
// process uses the system clock; tests use a ManualClock they move forward,
// so nothing timed needs a real wait in a test.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace nb::service::clock {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks on cv (lk held on entry and on return) until it is notified or
  // Now() reaches deadline. It may return early: callers check their own
  // condition and the time again, in a loop.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline) = 0;

  // Waits until stop() holds (true) or `d` has passed on this clock (false).
  template <class Rep, class Period, class Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::chrono::duration<Rep, Period> d,
               Pred stop) {
    const TimePoint deadline = Now() + std::chrono::duration_cast<TimePoint::duration>(d);
    while (!stop()) {
      if (Now() >= deadline) return false;
      WaitUntil(lk, cv, deadline);
    }
    return true;
  }
};

// The system clock, shared.
std::shared_ptr<Clock> System();

// The clock's time as Unix seconds, milliseconds and nanoseconds, rounded toward zero.
std::int64_t UnixSeconds(const Clock& c);
std::int64_t UnixMillis(const Clock& c);
std::int64_t UnixNanos(const Clock& c);

// A clock that stands still until Advance moves it; every wait whose
// deadline it passes wakes. Safe for concurrent use.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start);
  TimePoint Now() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline) override;
  void Advance(std::chrono::nanoseconds d);
  // For tests: waits (in real time, at most `limit`) until some thread waits
  // for exactly `deadline`, so that a following Advance is sure to meet it.
  bool AwaitWaiter(TimePoint deadline, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    TimePoint deadline;
  };
  mutable std::mutex mu_;
  std::condition_variable changed_;  // waiters or notifying_ changed
  TimePoint now_;
  std::vector<Waiter*> waiters_;
  bool notifying_ = false;
};

}  // namespace nb::service::clock
