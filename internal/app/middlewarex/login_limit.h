#pragma once
// The concurrent-login gate of the "/core" routes: a browser (fingerprint
// and User-Agent) without a slot of the token's user gets one while the
// user's limit allows, and is refused with 417 when it does not.

#include <memory>
#include <vector>

#include "internal/app/bll/users/b_auth.h"
#include "service/pkg/auth/auth.h"
#include "service/web/middleware/skipper.h"
#include "service/web/router.h"

namespace nb::internal::app::middlewarex {

// The routes the gate never checks: login, registration, captcha, server
// time, settings and the like, and static files by their extension.
std::vector<service::web::middleware::SkipperFunc> LoginLimitSkippers();

service::web::Handler LoginLimitMiddleware(std::shared_ptr<service::pkg::auth::Auther> auther,
                                           std::shared_ptr<bll::Auth> logic,
                                           std::vector<service::web::middleware::SkipperFunc> skippers);

}  // namespace nb::internal::app::middlewarex
