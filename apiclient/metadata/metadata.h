#pragma once
// Call metadata of the core's gRPC services: the project and the bare token
// travel as "x-request-project" and "authorization", keys in lower case.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "errors/errors.h"
#include "logger/context.h"

namespace grpc {
class ClientContext;
}

namespace nb::apiclient::metadata {

inline constexpr const char* kAuthorization = "authorization";
inline constexpr const char* kProject = "x-request-project";

// Incoming metadata: each key with its values in arrival order.
using MD = std::multimap<std::string, std::string>;

// What a server-side unary call carries through the middleware chain.
struct CallContext {
  std::string method;       // full name, "/core.AppService/GetToken"
  std::optional<MD> incoming;  // absent: no transport metadata
  logger::Context log;
  // Set by a handler that ends the call with a transport status of its own
  // (e.g. 12 for an operation no provider serves); error texts then travel as is.
  int grpcCode = 0;
  // Set by the token middleware when it exchanged a platform token for the
  // project token the call now carries: the call is another service's own.
  bool platform = false;
  // The caller's own deadline, as its client set it; none without one.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct MetaData {
  std::string ProjectId;
  std::string Token;
};

nb::errors::Result<MetaData> GetMetaData(const CallContext& ctx);

// Sets the outgoing metadata of a client call to exactly md (keys lowered).
void GetGrpcContext(grpc::ClientContext& ctx, const std::map<std::string, std::string>& md);

// Replaces the incoming metadata of a call by exactly md (keys lowered).
CallContext GetGrpcInContext(const CallContext& ctx, const std::map<std::string, std::string>& md);

std::string LowerKey(std::string key);

// A context whose typed-client calls end by `at` (the earlier of it and the
// client's own time-out); DeadlineOf reads it back (none when none was set).
logger::Context WithDeadline(const logger::Context& ctx, std::chrono::system_clock::time_point at);
std::optional<std::chrono::system_clock::time_point> DeadlineOf(const logger::Context& ctx);

}  // namespace nb::apiclient::metadata
