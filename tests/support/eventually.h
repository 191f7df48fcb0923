#pragma once
// The one way a test waits for another thread or process: poll a condition
// until it holds or a deadline passes. Deadlines are generous so a loaded
// machine only makes a test slower, never wrong; a condition that holds at
// once costs nothing.

#include <chrono>
#include <thread>

namespace nb::tests {

// True once cond() holds, false when it still does not after limit.
template <class Cond>
bool Eventually(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace nb::tests
