#include "service/contextx/contextx.h"

namespace nb::service::contextx {

namespace {
const char trace_key = 0;
const char read_ahead_key = 0;
}

logger::Context NewTraceID(const logger::Context& ctx, std::string trace_id) { return ctx.With(&trace_key, std::move(trace_id)); }

std::string FromTraceID(const logger::Context& ctx) {
  auto p = ctx.Get<std::string>(&trace_key);
  return p ? *p : std::string();
}

void ReadAhead::Put(std::string key, std::string value) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  for (auto& [k, v] : kept_)
    if (k == key) {
      v = std::move(value);
      return;
    }
  kept_.emplace_back(std::move(key), std::move(value));
}

std::optional<std::string> ReadAhead::Take(std::string_view key) {
  std::lock_guard lock(mu_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it)
    if (it->first == key) {
      std::string v = std::move(it->second);
      kept_.erase(it);
      return v;
    }
  return std::nullopt;
}

void ReadAhead::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  kept_.clear();
}

void ReadAhead::Drop(std::string_view key) {
  std::lock_guard lock(mu_);
  std::erase_if(kept_, [&](const auto& kv) { return kv.first == key; });
}

void ReadAhead::DropPrefix(std::string_view prefix) {
  std::lock_guard lock(mu_);
  std::erase_if(kept_, [&](const auto& kv) { return std::string_view(kv.first).starts_with(prefix); });
}

logger::Context WithReadAhead(const logger::Context& ctx) {
  return ctx.With(&read_ahead_key, std::make_shared<ReadAhead>());
}

ReadAhead* ReadAheadOf(const logger::Context& ctx) {
  auto p = ctx.Get<std::shared_ptr<ReadAhead>>(&read_ahead_key);
  return p ? p->get() : nullptr;
}

}  // namespace nb::service::contextx
