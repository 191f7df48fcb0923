#pragma once
// Runs a block of test code under a given TZ and restores the previous zone.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace nb::service::entitys::testing {

class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> old_;
};

inline const char* const kZones[] = {"Asia/Shanghai", "UTC"};

}  // namespace nb::service::entitys::testing
