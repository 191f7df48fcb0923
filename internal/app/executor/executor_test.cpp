// The bounded background executor: stop drains what was queued, a full
// queue refuses, a stopped executor refuses, a fault ends only its task.

#include "internal/app/executor/executor.h"
#include "internal/app/executor/lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <string>
#include <vector>

namespace nb::internal::app::executor {
namespace {

TEST(BoundedExecutor, StopWaitsForRunningAndQueuedTasks) {
  BoundedExecutor ex({.Threads = 1, .Queue = 4});
  std::latch started(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> done{0};
  ASSERT_TRUE(ex.Submit([&, gate] {
    started.count_down();
    gate.wait();
    ++done;
  }));
  // Queued behind the slow one: it must run before stop returns.
  ASSERT_TRUE(ex.Submit([&] { ++done; }));
  started.wait();

  auto stopping = std::async(std::launch::async, [&] { return ex.Stop(); });
  // Once stopping, new work is refused while the slow task still holds it
  // (before that, the queue may fill up).
  for (;;) {
    auto late = ex.Submit([] {});
    if (!late && late.error().Error() == kMsgStopped) break;
  }
  EXPECT_EQ(stopping.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(done.load(), 0);
  release.set_value();
  auto stopped = stopping.get();
  EXPECT_TRUE(stopped) << stopped.error().Error();
  EXPECT_EQ(done.load(), 2);
}

TEST(BoundedExecutor, FullQueueRefusesAndAFaultEndsOnlyItsTask) {
  BoundedExecutor ex({.Threads = 1, .Queue = 2});
  std::latch started(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_TRUE(ex.Submit([&, gate] {
    started.count_down();
    gate.wait();
    throw std::runtime_error("task fault");
  }));
  started.wait();
  std::atomic<int> ran{0};
  ASSERT_TRUE(ex.Submit([&] { ++ran; }));
  ASSERT_TRUE(ex.Submit([&] { ++ran; }));
  auto full = ex.Submit([&] { ++ran; });
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Error(), "后台任务队列已满(2)");
  release.set_value();
  EXPECT_TRUE(ex.Stop());
  EXPECT_EQ(ran.load(), 2);  // the thread outlived the fault
}

TEST(BoundedExecutor, StopGivesUpAfterItsWaitAndDropsTheQueue) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> ran{0};
  {
    BoundedExecutor ex({.Threads = 1, .Queue = 4, .StopWait = std::chrono::milliseconds(0)});
    std::latch started(1);
    ASSERT_TRUE(ex.Submit([&started, gate] {
      started.count_down();
      gate.wait();
    }));
    ASSERT_TRUE(ex.Submit([&ran] { ++ran; }));
    started.wait();
    auto r = ex.Stop();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Error().find("丢弃1个, 仍在运行1个"), std::string::npos) << r.error().Error();
  }
  release.set_value();  // the task still running ends on its own
  EXPECT_EQ(ran.load(), 0);
}

// Ordered lanes: the caller does not wait for a blocked task, each key's
// tasks run in the order queued (a faulting one included), a refusing
// executor leaves the lane to the caller, a full lane refuses after its wait.
TEST(Lanes, KeepOrderPerKeyWithoutHoldingTheCaller) {
  auto ex = std::make_shared<BoundedExecutor>(Options{.Threads = 3, .Queue = 64});
  Lanes lanes(ex, {.Lanes = 2, .Queue = 1024});
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::latch started(1);
  std::mutex mu;
  std::map<std::string, std::vector<int>> ran;
  ASSERT_TRUE(lanes.Submit("a", [&started, gate] {
    started.count_down();
    gate.wait();
    throw std::runtime_error("task fault");
  }));
  started.wait();
  // the first task of "a" blocks its lane: queuing behind it returns at once
  const std::vector<std::string> keys = {"a", "b", "c"};
  for (int i = 0; i < 300; ++i) {
    const std::string& k = keys[i % 3];
    ASSERT_TRUE(lanes.Submit(k, [&, k, i] {
      std::lock_guard l(mu);
      ran[k].push_back(i);
    }));
  }
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(ran["a"].empty());
  }
  release.set_value();
  ASSERT_TRUE(ex->Stop());
  for (const auto& k : keys) {
    ASSERT_EQ(ran[k].size(), 100u) << k;
    EXPECT_TRUE(std::is_sorted(ran[k].begin(), ran[k].end())) << k;
  }
}

TEST(Lanes, ARefusingExecutorLeavesTheLaneToTheCaller) {
  auto ex = std::make_shared<BoundedExecutor>(Options{.Threads = 1, .Queue = 4});
  ASSERT_TRUE(ex->Stop());
  Lanes lanes(ex);
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lanes.Submit("k", [&ran, i] { ran.push_back(i); }));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));  // nothing lost, nothing reordered
}

TEST(Lanes, AFullLaneRefusesAfterItsWait) {
  auto ex = std::make_shared<BoundedExecutor>(Options{.Threads = 1, .Queue = 4});
  Lanes lanes(ex, {.Lanes = 1, .Queue = 1, .FullWait = std::chrono::milliseconds(0)});
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::latch started(1);
  std::atomic<int> ran{0};
  ASSERT_TRUE(lanes.Submit("k", [&started, gate] {
    started.count_down();
    gate.wait();
  }));
  started.wait();
  ASSERT_TRUE(lanes.Submit("k", [&] { ++ran; }));
  auto full = lanes.Submit("other", [&] { ++ran; });
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Error(), "有序后台任务队列已满(1)");
  release.set_value();
  ASSERT_TRUE(ex->Stop());
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace nb::internal::app::executor
