// The token service built from its settings over the real Redis (NB_REDIS_ADDR).
#include "service/init/auther/auther.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "service/pkg/auth/jwtauth/jwtauth.h"
#include "service/pkg/auth/jwtauth/redisx/redisx.h"
#include "service/redisdb/testutil.h"

namespace nb::service::init::auther {
namespace {

using namespace std::chrono_literals;
namespace jwtauth = pkg::auth::jwtauth;
const logger::Context ctx;

std::string prefix() {
  const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("nbtest:") + t->test_suite_name() + "." + t->name() + ":" + std::to_string(::getpid()) + ":";
}

using Redis = redisdb::testutil::Client;

config::JWTAuthConf settings(std::string method = "") {
  config::JWTAuthConf c;
  c.Enable = true;
  c.SigningMethod = std::move(method);
  c.SigningKey = "a-signing-key";
  c.Expired = 3600;
  c.RedisPrefix = prefix();
  return c;
}

std::string header_of(const std::string& token) {
  return *jwtauth::Base64URLDecode(token.substr(0, token.find('.')));
}

std::int64_t now_s() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(NewAuth, RefusesAMissingKeyOrLifetime) {
  Redis redis;
  ASSERT_TRUE(redis.cli);
  auto no_key = settings();
  no_key.SigningKey = "";
  auto r = NewAuth(redis.cli, no_key);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Error().find("JWTAuth.SigningKey"), std::string::npos) << r.error().Error();

  for (std::int64_t expired : {0, -5}) {
    auto no_life = settings();
    no_life.Expired = expired;
    auto r2 = NewAuth(redis.cli, no_life);
    ASSERT_FALSE(r2) << expired;
    EXPECT_NE(r2.error().Error().find("JWTAuth.Expired"), std::string::npos) << r2.error().Error();
  }
  EXPECT_TRUE(NewAuth(redis.cli, settings()));
}

TEST(NewAuth, SigningMethodIsChosenExactly) {
  Redis redis;
  ASSERT_TRUE(redis.cli);
  struct Case {
    const char* setting;
    const char* alg;
  } cases[] = {{"HS256", "HS256"}, {"HS384", "HS384"}, {"HS512", "HS512"},
               {"hs256", "HS512"}, {"", "HS512"},       {"RS256", "HS512"}};
  for (const auto& c : cases) {
    auto a = NewAuth(redis.cli, settings(c.setting));
    ASSERT_TRUE(a);
    auto before = now_s();
    auto info = (*a)->GenerateToken(ctx, pkg::auth::Custom{"project"}, "p", "u");
    auto after = now_s();
    ASSERT_TRUE(info);
    EXPECT_EQ(header_of((*info)->GetAccessToken()), std::string(R"({"alg":")") + c.alg + R"(","typ":"JWT"})")
        << c.setting;
    EXPECT_GE((*info)->GetExpiresAt(), before + 3600) << c.setting;
    EXPECT_LE((*info)->GetExpiresAt(), after + 3600) << c.setting;
  }
  // Only the configured method verifies: an HS256 token of the same key is
  // refused by a service set to HS512, and the other way round.
  auto hs256 = NewAuth(redis.cli, settings("HS256"));
  auto hs512 = NewAuth(redis.cli, settings("HS512"));
  auto t = (*hs512)->GenerateToken(ctx, pkg::auth::Custom{"project"}, "p1", "u1");
  auto u = (*hs512)->ParseUserID(ctx, (*t)->GetAccessToken());
  ASSERT_TRUE(u) << u.error().Error();
  EXPECT_EQ(u->UserID, "u1");
  EXPECT_FALSE((*hs256)->ParseUserID(ctx, (*t)->GetAccessToken()));
  auto weak = (*hs256)->GenerateToken(ctx, pkg::auth::Custom{"project"}, "p1", "u1");
  auto refused = (*hs512)->ParseUserID(ctx, (*weak)->GetAccessToken());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().StatusCode, 401);
}

TEST(NewAuth, DestroyedTokenIsRefusedAndRememberedForItsLifetime) {
  Redis redis;
  ASSERT_TRUE(redis.cli);
  auto conf = settings();
  auto a = NewAuth(redis.cli, conf);
  ASSERT_TRUE(a);
  auto info = (*a)->GenerateToken(ctx, pkg::auth::Custom{"project"}, "p1", "u1");
  ASSERT_TRUE(info);
  const std::string token = (*info)->GetAccessToken();
  ASSERT_TRUE((*a)->ParseUserID(ctx, token));

  ASSERT_TRUE((*a)->DestroyToken(ctx, token));
  auto u = (*a)->ParseUserID(ctx, token);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().StatusCode, 401);
  EXPECT_EQ(u.error().Code, errors::kCodeTokenInvalid);
  EXPECT_EQ(u.error().Message, "无效令牌或者签名方法");
  EXPECT_TRUE(errors::Is(u.error(), pkg::auth::ErrInvalidToken));

  const std::string key = conf.RedisPrefix + token;
  redisdb::testutil::Raw raw(std::getenv("NB_REDIS_ADDR"));
  EXPECT_EQ(raw.Str({"get", key}), "1");
  // The expiry is the token's remaining lifetime: exp minus now.
  auto pttl = raw.Int({"pttl", key});
  auto remaining_ms = ((*info)->GetExpiresAt() - now_s()) * 1000;
  EXPECT_LE(pttl, remaining_ms + 1000);
  EXPECT_GT(pttl, remaining_ms - 2000);

  // Another service over the same Redis and prefix sees the destruction too.
  auto b = NewAuth(redis.cli, conf);
  EXPECT_FALSE((*b)->ParseUserID(ctx, token));
  // Other prefixes are other stores.
  auto other = conf;
  other.RedisPrefix = prefix() + "other:";
  EXPECT_TRUE((*NewAuth(redis.cli, other))->ParseUserID(ctx, token));
  redis.cli->Del(ctx, key);
}

TEST(NewAuth, DestroyWritesNothingForAnInvalidToken) {
  Redis redis;
  ASSERT_TRUE(redis.cli);
  auto conf = settings();
  auto a = NewAuth(redis.cli, conf);
  ASSERT_TRUE(a);
  // Same key, already expired.
  auto old = jwtauth::New(nullptr, {jwtauth::SetSigningKey(conf.SigningKey), jwtauth::SetExpired(-10)});
  auto info = old->GenerateToken(ctx, pkg::auth::Custom{"project"}, "p1", "u1");
  ASSERT_TRUE(info);
  auto r = (*a)->DestroyToken(ctx, (*info)->GetAccessToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().StatusCode, 401);
  EXPECT_EQ(r.error().Code, errors::kCodeTokenParse);
  EXPECT_EQ(redis.cli->Exists(ctx, conf.RedisPrefix + (*info)->GetAccessToken()).Val(), 0);

  auto forged = jwtauth::New(nullptr, {jwtauth::SetSigningKey("another-key")});
  auto f = forged->GenerateToken(ctx, pkg::auth::Custom{"project"}, "p1", "u1");
  EXPECT_FALSE((*a)->DestroyToken(ctx, (*f)->GetAccessToken()));
  EXPECT_EQ(redis.cli->Exists(ctx, conf.RedisPrefix + (*f)->GetAccessToken()).Val(), 0);
}

TEST(NewAuth, TokenDestroyedInItsLastSecondStillExpiresFromRedis) {
  Redis redis;
  ASSERT_TRUE(redis.cli);
  auto conf = settings();
  // Both read a clock standing 5 ms into a second.
  auto clk = std::make_shared<clock::ManualClock>(
      std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) + 5ms);
  auto a = NewAuth(redis.cli, conf, clk);
  ASSERT_TRUE(a);
  // exp is the current second: still valid, and exp - now is not positive.
  auto last = jwtauth::New(nullptr, {jwtauth::SetSigningKey(conf.SigningKey), jwtauth::SetExpired(0),
                                     jwtauth::SetClock(clk)});
  auto info = last->GenerateToken(ctx, pkg::auth::Custom{"project"}, "p1", "u1");
  ASSERT_TRUE(info);
  ASSERT_TRUE((*a)->DestroyToken(ctx, (*info)->GetAccessToken()));
  redisdb::testutil::Raw raw(std::getenv("NB_REDIS_ADDR"));
  auto pttl = raw.Int({"pttl", conf.RedisPrefix + (*info)->GetAccessToken()});
  EXPECT_GT(pttl, 0);  // never a key without expiry
  EXPECT_LE(pttl, 1000);
}

TEST(NewAuth, StoreFailures) {
  Redis redis;
  ASSERT_TRUE(redis.cli);
  auto conf = settings();
  auto a = NewAuth(redis.cli, conf);
  ASSERT_TRUE(a);
  auto info = (*a)->GenerateToken(ctx, pkg::auth::Custom{"project"}, "p1", "u1");
  ASSERT_TRUE(info);
  redis.cleanup();
  redis.cleanup = nullptr;
  auto u = (*a)->ParseUserID(ctx, (*info)->GetAccessToken());
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().StatusCode, 401);
  EXPECT_EQ(u.error().Code, errors::kCodeTokenStore);
  EXPECT_EQ(u.error().Message, "store错误,redis: client is closed");
  auto d = (*a)->DestroyToken(ctx, (*info)->GetAccessToken());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Error(), "redis: client is closed");
}

TEST(RedisStore, SetCheckDelete) {
  Redis redis;
  ASSERT_TRUE(redis.cli);
  auto store = jwtauth::redisx::NewStore(redis.cli, prefix());
  EXPECT_FALSE(*store->Check(ctx, "tok"));
  // a long life, so that a loaded machine between the write and the read
  // cannot eat the margin
  ASSERT_TRUE(store->Set(ctx, "tok", 600s));
  EXPECT_TRUE(*store->Check(ctx, "tok"));
  redisdb::testutil::Raw raw(std::getenv("NB_REDIS_ADDR"));
  EXPECT_EQ(raw.Str({"get", prefix() + "tok"}), "1");
  auto pttl = raw.Int({"pttl", prefix() + "tok"});
  EXPECT_GT(pttl, 590'000);
  EXPECT_LE(pttl, 600'000);
  EXPECT_TRUE(*store->Delete(ctx, "tok"));
  EXPECT_FALSE(*store->Delete(ctx, "tok"));
  EXPECT_FALSE(*store->Check(ctx, "tok"));
}

}  // namespace
}  // namespace nb::service::init::auther
