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
  // The stamp of a second is made once per thread: the zone conversion
  // takes a lock of the whole process, and every request asks.
  thread_local std::time_t stamp_secs = -1;
  thread_local char stamp[64];
  if (secs != stamp_secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    std::snprintf(stamp, sizeof stamp, "%04d.%02d.%02d.%02d.%02d.%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    stamp_secs = secs;
  }
  static const std::string pid = std::to_string(::getpid());
  std::string out;
  out.reserve(64);
  out += "trace-id-";
  out += pid;
  out += '-';
  out += stamp;
  if (ms) {
    char frac[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                    static_cast<char>('0' + ms % 10)};
    std::size_t len = 3;
    while (frac[len - 1] == '0') --len;  // ms > 0: a digit stays
    out += '.';
    out.append(frac, len);
  }
  out += '-';
  out += std::to_string(counter.fetch_add(1) + 1);
  return out;
}

}  // namespace nb::service::util::trace
