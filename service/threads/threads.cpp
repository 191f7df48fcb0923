#include "service/threads/threads.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace nb::service::threads {
namespace {

struct Joiner {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable joined;
  std::deque<std::thread> queue;
  std::size_t pending = 0;  // queued plus the one being joined
  std::thread self;

  void Run() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !queue.empty(); });
      std::thread t = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      t.join();
      lk.lock();
      --pending;
      joined.notify_all();
    }
  }
};

// Never destroyed: the joiner runs as long as the process, and a kept
// thread may still be running when static objects are torn down.
Joiner& Instance() {
  static Joiner* j = [] {
    auto* p = new Joiner;
    p->self = std::thread([p] { p->Run(); });
    return p;
  }();
  return *j;
}

}  // namespace

void Keep(std::thread t) {
  if (!t.joinable()) return;
  auto& j = Instance();
  if (t.get_id() == j.self.get_id()) return;  // cannot happen: the joiner runs no work
  std::lock_guard lk(j.mu);
  j.queue.push_back(std::move(t));
  ++j.pending;
  j.cv.notify_one();
}

std::size_t Kept() {
  auto& j = Instance();
  std::lock_guard lk(j.mu);
  return j.pending;
}

void Drain() {
  auto& j = Instance();
  std::unique_lock lk(j.mu);
  j.joined.wait(lk, [&] { return j.pending == 0; });
}

unsigned UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace nb::service::threads
