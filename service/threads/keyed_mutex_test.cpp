/*
 * Checks KeyedMutex with real threads: exclusion on one key, a check-then-take done under a hold,
 * and a second Lock by the thread that already holds the key.
 */
#include "service/threads/keyed_mutex.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nb::service::threads {
namespace {

TEST(KeyedMutex, OneHolderPerKeyOthersFree) {
  KeyedMutex m;
  auto a = m.Lock("p1:role");
  // another key is never held up by it
  { auto b = m.Lock("p2:role"); }
  std::atomic<bool> released{false};
  std::atomic<int> seen_released{-1};
  std::thread waiter([&] {
    auto again = m.Lock("p1:role");
    seen_released = released.load() ? 1 : 0;
  });
  // Set before Release, so a waiter that got the key in its turn reads true and stores 1; a 0
  // would mean it entered while a still held the key.
  released = true;
  a.Release();
  waiter.join();
  EXPECT_EQ(seen_released.load(), 1);
}

TEST(KeyedMutex, CheckAndTakeUnderOneHoldHasOneWinner) {
  KeyedMutex m;
  std::vector<std::string> taken;
  std::atomic<int> winners{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      auto hold = m.Lock("p:title");
      bool free = std::find(taken.begin(), taken.end(), "pump") == taken.end();
      // Widens the gap between the check and the push, so that without the hold several threads
      // would be likely to find the name free.
      std::this_thread::yield();
      if (free) {
        taken.push_back("pump");
        ++winners;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(taken.size(), 1u);
}

TEST(KeyedMutex, TheHolderAsksAgainWithoutWaitingOnItself) {
  KeyedMutex m;
  auto outer = m.Lock("p:user");
  {
    auto inner = m.Lock("p:user");  // would never return if it waited
  }
  // the inner hold going leaves the key held by the outer one
  std::atomic<bool> got{false};
  std::thread other([&] {
    auto h = m.Lock("p:user");
    got = true;
  });
  // inner was an empty hold, so its destructor unlocked nothing and got must stay false until
  // outer lets go.
  EXPECT_FALSE(nb::tests::Eventually([&] { return got.load(); }, std::chrono::milliseconds(50),
                                      std::chrono::milliseconds(1)))
      << "the key was taken while the outer hold kept it";
  outer.Release();
  other.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace nb::service::threads
