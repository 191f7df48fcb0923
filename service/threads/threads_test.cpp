#include "service/threads/threads.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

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

}  // namespace
}  // namespace nb::service::threads
