#pragma once
// Keys of request-scoped values that the kit keeps in the request context.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/context.h"

namespace nb::service::contextx {

logger::Context NewTraceID(const logger::Context& ctx, std::string trace_id);
// "" when the context has none.
std::string FromTraceID(const logger::Context& ctx);

// Values a request read in its first round trip to Redis (the token check)
// for a later step of the same request, so that the step need not ask
// again. Each is taken once: a second read of the same thing, or one after
// the request changed it (Drop), goes to Redis as before.
class ReadAhead {
 public:
  void Put(std::string key, std::string value);
  std::optional<std::string> Take(std::string_view key);
  void Drop(std::string_view key);
  // Drops every value whose key begins with prefix.
  void DropPrefix(std::string_view prefix);
  // The request's handlers have ended: work that outlives them (a task
  // started with the request's context) reads Redis itself.
  void Close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::pair<std::string, std::string>> kept_;
};

// ctx with an empty ReadAhead of its own.
logger::Context WithReadAhead(const logger::Context& ctx);
// The ReadAhead of ctx; null when it has none.
ReadAhead* ReadAheadOf(const logger::Context& ctx);

}  // namespace nb::service::contextx
