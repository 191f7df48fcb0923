// The bounded background executor: stop drains what was queued, a full
// queue refuses, a stopped executor refuses, a fault ends only its task.

#include "internal/app/executor/executor.h"
#include "internal/app/executor/lanes.h"
#include "tests/support/eventually.h"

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

// Sized tasks: what waits is bounded by bytes as well as by count; the
// bytes come back when a task ends, and one task larger than the bound
// still runs on an empty queue.
TEST(BoundedExecutor, SizedTasksAreRefusedPastTheByteBoundAndTheirBytesComeBack) {
  BoundedExecutor ex({.Threads = 1, .Queue = 100, .QueueBytes = 10});
  std::latch started(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> ran{0};
  ASSERT_TRUE(ex.SubmitSized([&, gate] {
    started.count_down();
    gate.wait();
    ++ran;
  }, 6));
  started.wait();
  ASSERT_TRUE(ex.SubmitSized([&] { ++ran; }, 4));  // 10 of 10 held
  auto over = ex.SubmitSized([&] { ++ran; }, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Error(), "后台任务队列已满(0MB)");
  EXPECT_TRUE(ex.Submit([&] { ++ran; }));  // tasks without bytes are bounded by count alone
  release.set_value();
  // once the first two ended, their bytes are free again
  ASSERT_TRUE(tests::Eventually([&] { return ex.SubmitSized([&] { ++ran; }, 10).has_value(); }));
  ASSERT_TRUE(ex.Stop());
  EXPECT_EQ(ran.load(), 4);

  BoundedExecutor empty({.Threads = 1, .Queue = 4, .QueueBytes = 10});
  std::atomic<bool> big{false};
  EXPECT_TRUE(empty.SubmitSized([&] { big = true; }, 64));
  ASSERT_TRUE(empty.Stop());
  EXPECT_TRUE(big.load());
}

TEST(Lanes, AWriterWaitsForByteRoomAndIsRefusedWhenNoneComes) {
  auto ex = std::make_shared<BoundedExecutor>(Options{.Threads = 2, .Queue = 16});
  Lanes lanes(ex, {.Lanes = 4, .Queue = 1024, .QueueBytes = 8, .FullWait = std::chrono::milliseconds(0)});
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::latch started(1);
  std::atomic<int> ran{0};
  // a held task of 5 bytes on one key, 3 more queued on another: the bound is reached
  ASSERT_TRUE(lanes.Submit("a", [&started, gate] {
    started.count_down();
    gate.wait();
  }, 5));
  started.wait();
  ASSERT_TRUE(lanes.Submit("a", [&] { ++ran; }, 3));
  auto full = lanes.Submit("b", [&] { ++ran; }, 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Error(), "有序后台任务队列已满(0MB)");
  EXPECT_TRUE(lanes.Submit("b", [&] { ++ran; }));  // no bytes, no byte wait

  // with a wait, the writer gets its room once the held task ends
  Lanes waiting(ex, {.Lanes = 1, .Queue = 1024, .QueueBytes = 8, .FullWait = std::chrono::minutes(5)});
  std::promise<void> release2;
  auto gate2 = release2.get_future().share();
  std::latch started2(1);
  ASSERT_TRUE(waiting.Submit("k", [&started2, gate2] {
    started2.count_down();
    gate2.wait();
  }, 8));
  started2.wait();
  auto writer = std::async(std::launch::async, [&] { return waiting.Submit("k", [&] { ++ran; }, 8); });
  EXPECT_EQ(writer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  release2.set_value();
  auto got = writer.get();
  EXPECT_TRUE(got) << got.error().Error();
  ASSERT_TRUE(ex->Stop());
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace nb::internal::app::executor
