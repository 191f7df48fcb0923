#pragma once
// The start timestamp of a flow run: the time to the millisecond in
// nanoseconds, its lower digits made of a byte drawn once per process and a
// counter, so that starts within one millisecond differ.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "errors/errors.h"

namespace nb::service::flow::engine::uu_time {

// Fills n bytes; false when the source failed.
using RandomSource = std::function<bool(void* buf, std::size_t n)>;

// Draws the process byte and the counter's start from source (the system's
// cryptographic source when none is given); fails naming the source. Run once
// at start, before any flow starts.
errors::Result<void> Init(const RandomSource& source = nullptr);

// millis x 1,000,000 + (b mod 99) x 10,000 + (c mod 9999).
constexpr std::int64_t Compose(std::int64_t millis, std::uint8_t b, std::uint32_t c) {
  return millis * 1'000'000 + static_cast<std::int64_t>(b % 99) * 10'000 + static_cast<std::int64_t>(c % 9999);
}

// Compose of the current millisecond, the process byte and the counter after
// one atomic increment (wrapping at 32 bits). No lock, no allocation.
std::int64_t GetTime();

// The state as Init leaves it (tests).
void SetState(std::uint8_t b, std::uint32_t c);

}  // namespace nb::service::flow::engine::uu_time
