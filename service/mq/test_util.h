#pragma once
// Helpers of the broker tests: settings from the test servers' environment,
// unique names, and waiting for what handlers collect.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace nb::service::mq::testing {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A name no other test or run uses: test name, process id, a counter.
inline std::string Unique(const std::string& base) {
  static int n = 0;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = base + "-" + (info ? std::string(info->name()) : "x") + "-" + std::to_string(::getpid()) + "-" +
                     std::to_string(++n);
  for (auto& c : name) {
    if (c == '/' || c == '.' || c == '#' || c == '+') c = '_';
  }
  return name;
}

struct Message {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

// What a handler received, with a wait for a number of messages.
class Inbox {
 public:
  void Add(Message m) {
    std::lock_guard l(mu_);
    got_.push_back(std::move(m));
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return got_.size() >= n; });
  }
  std::vector<Message> Got() {
    std::lock_guard l(mu_);
    return got_;
  }
  auto Handler() {
    return [this](const std::string& t, const std::vector<std::string>& p, const std::string& b) {
      Add({t, p, b});
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> got_;
};

using nb::tests::Eventually;

}  // namespace nb::service::mq::testing
