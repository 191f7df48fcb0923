#include "service/util/trace/trace.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace nb::service::util::trace {

namespace {
std::atomic<std::uint64_t> counter{0};
}

std::string NewTraceID() {
  auto now = std::chrono::system_clock::now();
  auto ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms_total / 1000);
  int ms = static_cast<int>(ms_total % 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d.%02d.%02d.%02d.%02d.%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string t = stamp;
  if (ms) {
    char frac[8];
    std::snprintf(frac, sizeof frac, "%03d", ms);
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    t += "." + f;
  }
  std::uint64_t n = counter.fetch_add(1) + 1;
  static const std::string pid = std::to_string(::getpid());
  return "trace-id-" + pid + "-" + t + "-" + std::to_string(n);
}

}  // namespace nb::service::util::trace
