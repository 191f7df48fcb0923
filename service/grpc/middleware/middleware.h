#pragma once
// The unary middleware chain of the gRPC server: every unary method runs as
// a UnaryHandler, wrapped by middlewares, first one outermost.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/api.pb.h"
#include "apiclient/metadata/metadata.h"
#include "errors/errors.h"
#include "service/pkg/auth/auth.h"

namespace nb::service::grpc::middleware {

using CallContext = apiclient::metadata::CallContext;
using Request = google::protobuf::Message;
using UnaryHandler = std::function<errors::Result<api::Response>(CallContext&, const Request&)>;
using Middleware = std::function<UnaryHandler(UnaryHandler next)>;
using SkipperFunc = std::function<bool(const CallContext&)>;

// Wraps handler in the middlewares, the first one outermost.
UnaryHandler Chain(const std::vector<Middleware>& mws, UnaryHandler handler);

SkipperFunc AllowOperationSkipper(std::vector<std::string> prefixes);
bool SkipHandler(const CallContext& ctx, const std::vector<SkipperFunc>& skippers);

Middleware TokenMiddleware(std::shared_ptr<pkg::auth::Auther> auther, std::string userId,
                           std::vector<SkipperFunc> skippers = {});

// The token user the token middleware verified for exactly this call, while
// the call runs inside it, so that a handler need not verify the same token
// again; nullptr where the middleware skipped the call or exchanged its token.
// It is handed over on the calling thread and matched to the call's context:
// the chain runs every inner middleware and the handler synchronously, on
// the thread that entered the token middleware, so a handler never sees
// another call's token, whichever threads the server runs its calls on. A
// handler that moves its work to another thread must read it first.
const pkg::auth::TokenUser* VerifiedUser(const CallContext& ctx);

// Turns handler errors into a localized Response; fails when the folder or a
// language file cannot be read.
errors::Result<Middleware> UnaryError(const std::string& localePath);

// Refuses a call whose metadata names a project id that breaks the project
// id rule (util::projectx), before the id reaches any store; calls without a
// project id pass (their handlers refuse them where they need one).
Middleware ProjectIDMiddleware();

}  // namespace nb::service::grpc::middleware
