#pragma once
// Builds the token service from the JWTAuth settings and the Redis client.

#include <memory>

#include "errors/errors.h"
#include "service/clock/clock.h"
#include "service/config/config.h"
#include "service/pkg/auth/auth.h"
#include "service/pkg/auth/jwtauth/redisx/redisx.h"
#include "service/redisdb/redisdb.h"

namespace nb::service::init::auther {

// SigningMethod "HS256" / "HS384" (exact) or HS512 otherwise; the key is the
// bytes of SigningKey; destroyed tokens live in Redis under RedisPrefix.
// Refuses settings that would make tokens forgeable or useless: Enable with
// an empty SigningKey, and an Expired of 0. Token times are read on clk;
// rider's reads go with every destroyed check.
errors::Result<std::shared_ptr<pkg::auth::Auther>> NewAuth(std::shared_ptr<redisdb::Client> cli,
                                                           const config::JWTAuthConf& c,
                                                           std::shared_ptr<clock::Clock> clk = clock::System(),
                                                           pkg::auth::jwtauth::redisx::Rider rider = nullptr);

}  // namespace nb::service::init::auther
