#include "service/threads/threads.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <future>
#include <memory>
#include <vector>

namespace nb::service::threads {
namespace {

// A kept thread's captured state is released once it returns, even when
// the thread ends itself long after it was handed over.
TEST(Threads, KeptThreadIsJoinedOnceItReturns) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto state = std::make_shared<int>(7);
  std::weak_ptr<int> watch = state;
  std::thread t([gate, state = std::move(state)] { gate.wait(); });
  Keep(std::move(t));
  EXPECT_FALSE(watch.expired());
  EXPECT_GE(Kept(), 1u);
  release.set_value();
  Drain();
  EXPECT_EQ(Kept(), 0u);
  EXPECT_TRUE(watch.expired());
}

// A thread that stops itself from its own callback hands itself over.
TEST(Threads, ThreadCanHandItselfOver) {
  std::promise<void> done;
  auto finished = done.get_future();
  auto holder = std::make_shared<std::thread>();
  std::promise<void> started;
  auto go = started.get_future().share();
  *holder = std::thread([holder, go, &done]() mutable {
    go.wait();
    Keep(std::move(*holder));
    holder.reset();
    done.set_value();
  });
  started.set_value();
  finished.wait();
  Drain();
  EXPECT_EQ(Kept(), 0u);
}

TEST(Threads, NotJoinableIsIgnored) {
  std::size_t before = Kept();
  Keep(std::thread{});
  EXPECT_EQ(Kept(), before);
}

// The count follows the thread's CPU mask, not the machine: on a thread
// allowed one CPU, then two (when the process has two), it says 1, then 2.
TEST(Threads, UsableCPUsCountsTheAllowedOnes) {
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &own)) allowed.push_back(cpu);
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(UsableCPUs(), allowed.size());
  for (std::size_t n : {std::size_t{1}, std::size_t{2}}) {
    if (n > allowed.size()) continue;
    unsigned seen = 0;
    std::thread t([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &set);
      if (sched_setaffinity(0, sizeof(set), &set) == 0) seen = UsableCPUs();
    });
    t.join();
    EXPECT_EQ(seen, n);
  }
}

}  // namespace
}  // namespace nb::service::threads
