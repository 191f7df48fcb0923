#pragma once
// Who asks and on which road: the one record handlers (HTTP and gRPC) pass
// to logic beside the operation's own arguments, built once per request.

#include <chrono>
#include <optional>
#include <string>

#include "logger/context.h"
#include "service/pkg/auth/auth.h"

namespace nb::internal::app::bll {

struct Caller {
  using Clock = std::chrono::steady_clock;

  logger::Context Ctx;  // trace id and the rest of the request's log context
  std::string ProjectID;
  std::string UserID;                 // from the verified token; "" without one
  std::string RequestType = "user";   // "service" only for another platform service's own call
  std::string RemoteAddr;             // the caller's address
  std::optional<service::pkg::auth::TokenUser> Claims;  // the verified token
  std::optional<Clock::time_point> Deadline;            // the request's end; none without a limit

  // True once the request's time is up.
  bool Expired() const { return Deadline && Clock::now() >= *Deadline; }
};

// The caller's request acting for the user userId: the subject of a context
// or scope computed for somebody other than the one asking (the user logging
// in, the members of a changed role, the root user's reads).
inline Caller ForUser(const Caller& c, std::string userId) {
  Caller as = c;
  as.UserID = std::move(userId);
  return as;
}

}  // namespace nb::internal::app::bll
