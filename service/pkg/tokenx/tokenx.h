#pragma once
// The login result of a user as the logins leave it in Redis (hash
// "<project>/login", field = user id), for the checks that read it later.

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/value.h"
#include "logger/context.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::service::pkg::tokenx {

// The hash of a project's login results.
std::string LoginHash(std::string_view project);

// The stored login result of userId; the Redis miss error (redisdb::Nil)
// when there is none, a decoding error when it is no JSON object.
errors::Result<json::Map> GetUserInfo(const logger::Context& ctx, redisdb::Client& redis, std::string_view project,
                                      const std::string& userId);

}  // namespace nb::service::pkg::tokenx
