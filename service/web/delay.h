#pragma once
// A reply that goes out a while after its handler ended: the connection's
// timer sends it, so no worker waits meanwhile (the instant archive routes
// answer three seconds after the run started).

#include <chrono>

#include "service/web/context.h"

namespace nb::service::web {

inline constexpr const char* kReplyDelayKey = "nb.web.replyDelay";

// The reply the handler leaves behind goes out `after` once the chain ended.
inline void ReplyAfter(Context& c, std::chrono::milliseconds after) { c.Set(kReplyDelayKey, after); }

// The delay set by ReplyAfter (zero when none).
inline std::chrono::milliseconds ReplyDelay(const Context& c) {
  const auto* d = c.Get<std::chrono::milliseconds>(kReplyDelayKey);
  return d ? *d : std::chrono::milliseconds(0);
}

}  // namespace nb::service::web
