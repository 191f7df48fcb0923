#pragma once
// Every write under "/core" needs a valid token, also where the token
// middleware is skipped; only login, captcha, the server time and the
// first-start registration (guarded by the project's empty user table) stay open.
// A request whose token verified is marked so: only such may send large bodies.

#include <memory>
#include <string>
#include <vector>

#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app {

// The writes that stay open without a token.
std::vector<std::string> OpenWritePrefixes();

service::web::Handler RequireTokenForWrites(std::shared_ptr<service::pkg::auth::Auther> auther,
                                            std::vector<std::string> open_prefixes = OpenWritePrefixes());

// The token middleware's skip lists of the core, compared by whole path
// segments. The diagnostics routes ("/core/pprof/...") are on the list only
// when they exist (`Pprof.Enable`); no rule reaches a work-table route.
std::vector<std::string> TokenSkipPrefixes(bool diagnostics);
std::vector<std::string> TokenSkipExtensions();

}  // namespace nb::internal::app
