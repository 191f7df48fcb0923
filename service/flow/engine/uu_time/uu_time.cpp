/*
 * Produces flow start timestamps from the system clock and two process-wide atomics, which Init
 * seeds from five random bytes. GetTime can run on many threads at once, but Init has to come
 * first, or the byte and the counter both start at zero.
 */
#include "service/flow/engine/uu_time/uu_time.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstring>

namespace nb::service::flow::engine::uu_time {

namespace {
std::atomic<std::uint8_t> processByte{0};
std::atomic<std::uint32_t> counter{0};

bool System(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  // getrandom may deliver fewer bytes than asked for, so the loop moves on until the buffer is
  // full.
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}
}  // namespace

errors::Result<void> Init(const RandomSource& source) {
  unsigned char bytes[5];
  const bool ok = source ? source(bytes, sizeof bytes) : System(bytes, sizeof bytes);
  if (!ok) return errors::Err(errors::New("流程时间戳初始化失败: 对象ID随机数源(crypto/rand)不可用"));
  // the counter's start: four bytes read little-endian
  std::uint32_t c = static_cast<std::uint32_t>(bytes[1]) | static_cast<std::uint32_t>(bytes[2]) << 8 |
                    static_cast<std::uint32_t>(bytes[3]) << 16 | static_cast<std::uint32_t>(bytes[4]) << 24;
  // The bytes 07 01 02 00 00 give process byte 7 and counter 0x0201, which is 513.
  SetState(bytes[0], c);
  return {};
}

void SetState(std::uint8_t b, std::uint32_t c) {
  // Relaxed order is enough, as no other data is published through these values. The two stores
  // are not one step, so a GetTime running meanwhile may pair the new byte with the old counter.
  processByte.store(b, std::memory_order_relaxed);
  counter.store(c, std::memory_order_relaxed);
}

std::int64_t GetTime() {
  const std::int64_t millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // fetch_add returns the old value, hence the + 1. After SetState(7, 41) the first call uses 42
  // and adds 70,042 to the millisecond part.
  const std::uint32_t c = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return Compose(millis, processByte.load(std::memory_order_relaxed), c);
}

}  // namespace nb::service::flow::engine::uu_time
