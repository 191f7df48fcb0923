#pragma once
// The request scope every handler opens first: project, verified token
// (its project compared with the request's), request type, caller address
// and deadline, read once, and the body reader. Logic gets the caller as one
// record (bll::Caller).

#include <chrono>
#include <string>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "json/value.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

// The caller's address: the first comma-separated part of "X-Forwarded-For"
// (as it stands), else "X-Real-Ip", else the connection's client address
// without its port.
std::string CallerAddress(const service::web::Request& r);
// The connection's client address without its port (no header consulted).
std::string ClientAddress(const service::web::Request& r);

// The body as a JSON object (a null body is an empty object), for handlers
// that read the body before the token.
errors::Result<json::Map> BodyObjectOf(const service::web::Context& c);

// The verified caller of the request, or nobody (the empty user) when it
// has no usable token: for reads that answer anonymous callers too.
bll::Caller CallerOrNobody(service::web::Context& c, service::pkg::auth::Auther& auth, std::chrono::seconds timeout);

class Scope {
 public:
  // Verifies the request's token (its refusal on failure). A project token
  // of another project than the request's is refused with
  // auth::ErrProjectMismatch, also on routes the token middleware skips;
  // platform tokens act on any project. timeout is the server's limit per
  // request (0: none).
  static errors::Result<Scope> Open(service::web::Context& c, service::pkg::auth::Auther& auth,
                                    std::chrono::seconds timeout);

  const bll::Caller& Caller() const { return caller_; }

  // The caller of a request without token (login, captcha, callbacks, the
  // first registration): the request's project, the caller's address and
  // the deadline; no user, request type "user". The one way to make a caller
  // without a verified token.
  static bll::Caller Anonymous(service::web::Context& c, std::chrono::seconds timeout);

  // The body as a JSON object; a null body is an empty object.
  errors::Result<json::Map> BodyObject() const;
  // The body object of a PATCH, its dotted keys folded into nested members
  // ("a.b": 1 reaches a as {"b": 1}).
  errors::Result<json::Value> FoldedBody() const;

 private:
  explicit Scope(service::web::Context& c) : c_(&c) {}
  service::web::Context* c_;
  bll::Caller caller_;
};

}  // namespace nb::internal::app::api
