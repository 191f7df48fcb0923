#pragma once
// For the tests of the user logic: the token service its New requires, over
// the test Redis (the tests that issue no token still build the logic as the
// wiring does).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "service/init/auther/auther.h"
#include "service/redisdb/redisdb.h"

namespace nb::internal::app::bll::testsupport {

inline std::shared_ptr<service::pkg::auth::Auther> TestTokens(std::shared_ptr<service::redisdb::Client> redis,
                                                             const std::string& prefix) {
  service::config::JWTAuthConf jc;
  jc.Enable = true;
  jc.SigningMethod = "HS256";
  jc.SigningKey = "k";
  jc.Expired = 7200;
  jc.RedisPrefix = "t" + prefix;
  auto token = service::init::auther::NewAuth(std::move(redis), jc);
  EXPECT_TRUE(token) << token.error().Error();
  return token ? *token : nullptr;
}

}  // namespace nb::internal::app::bll::testsupport
