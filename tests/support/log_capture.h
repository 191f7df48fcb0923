#pragma once
// The log's lines while a capture lives (then the log goes to stderr again),
// for tests that check what was logged.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace nb::tests {

class LogCapture {
 public:
  LogCapture() {
    logger::SetOutput([this](std::string_view line) {
      std::lock_guard l(mu_);
      text_.append(line);
    });
  }
  ~LogCapture() { logger::SetOutputStderr(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }
  // How many times part stands in what was logged.
  std::size_t Count(std::string_view part) {
    std::lock_guard l(mu_);
    std::size_t n = 0;
    for (auto at = text_.find(part); !part.empty() && at != std::string::npos; at = text_.find(part, at + part.size()))
      ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace nb::tests
