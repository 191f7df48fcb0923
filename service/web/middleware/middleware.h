#pragma once
// The kit's HTTP middleware: trace id, fault recovery, message language,
// cross-origin handling, project-id check, token check and compression, and
// the replies for requests that match no route or no method. All of them are
// NonBlocking: they run on the I/O thread, except the token check's look-up
// in the token store, which hands the request to a worker.

#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "service/config/config.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"
#include "service/web/middleware/skipper.h"

namespace nb::service::web::middleware {

// Too many requests (429, 100030004); no middleware of this service uses it.
extern const errors::ResponseError ErrTooManyRequests;

// Takes the trace id from "X-Request-Id" (or makes one), puts it into the
// request context and answers it in "X-Trace-Id".
Handler TraceMiddleware(std::vector<SkipperFunc> skippers = {});

// Answers a fault (exception) escaping the rest of the chain with the
// internal-server error, after logging it with its stack.
Handler RecoveryMiddleware();

// Reads the language files of localePath at once; fails when the folder
// cannot be listed or a file is no language file. The handler sets the
// request's message lookup (Context::localize).
errors::Result<Handler> GinI18nLocalize(const std::string& localePath);

// Refuses a request whose project id ("x-request-project" header or query)
// breaks the project id rule (util::projectx), before the id reaches any store.
Handler ProjectIDMiddleware();

// The request value (a pkg::auth::TokenUser) that the token middleware sets
// for a verified token: the claims as the caller sent them, so that a
// platform token stays recognisable after its conversion.
inline constexpr std::string_view kTokenUserKey = "tokenUser";
// What the token check on the I/O thread found, for the rest on a worker
// (a std::shared_ptr<const pkg::auth::CheckedToken>).
inline constexpr std::string_view kCheckedTokenKey = "checkedToken";

// Verifies a request's token when it carries one. A platform token ("spm") is
// replaced by a project token of userId for the request's project; a project
// token must belong to the request's project; any other type is refused.
Handler TokenMiddleware(std::shared_ptr<pkg::auth::Auther> auther, std::string userId,
                        std::vector<SkipperFunc> skippers = {});

// Cross-origin handling of the CORS settings; fails when they are enabled with
// an unusable origin list.
errors::Result<Handler> CORSMiddleware(const config::CORSConf& conf);

// gzip compression (best level) of replies to clients that accept it.
Handler GzipMiddleware(const config::GZIPConf& conf);

// 404, 100030003, "未找到请求路由".
Handler NoRouteHandler();
// 405 with the method-not-allowed error.
Handler NoMethodHandler();

}  // namespace nb::service::web::middleware
