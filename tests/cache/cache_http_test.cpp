// The read caches behind the running server: the built `core` on SQLite
// with the test Redis; writes of the settings routes leave no stale
// settings in Redis for the other instances.

#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>

#include "service/redisdb/redisdb.h"
#include "service/reldb/client.h"
#include "tests/support/core_for_test.h"

namespace {

namespace fs = std::filesystem;
namespace reldb = nb::service::reldb;
namespace support = nb::tests::support;

constexpr const char* kRoot = "rootadmin";

class CacheHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* need : {"NB_REDIS_ADDR", "NB_ETCD_ENDPOINT", "NB_MQTT_ADDR"})
      ASSERT_TRUE(support::Env(need)) << need << " is not set: start the test servers";
    project = "cache_" + std::to_string(getpid());
    dir = fs::temp_directory_path() / ("nb-cache-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto conf = support::StoreConf("sqlite", dir);
    ASSERT_TRUE(conf);
    ASSERT_TRUE(tokens.Open()) << "no token service on the test Redis";
    nb::service::config::RedisConf rc;
    rc.Addrs = {support::Env("NB_REDIS_ADDR")};
    auto r = nb::service::redisdb::NewRedisDB(rc);
    ASSERT_TRUE(r);
    redis = r->first;
    redisCleanup = r->second;
    ASSERT_TRUE(core.Start(dir, "core-cache", support::StoreYaml(*conf) + "  Root: {UserName: " + kRoot + "}\n"))
        << core.Output();
  }
  void TearDown() override {
    core.Stop();
    if (HasFailure()) {
      std::string out = core.Output();
      std::cerr << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
    }
    if (redis) (void)redis->Del(ctx, project + ":setting");
    redis.reset();
    if (redisCleanup) redisCleanup();
    fs::remove_all(dir);
  }
  support::Reply Do(const std::string& method, const std::string& path, const std::string& body) {
    std::vector<std::string> headers{"x-request-project: " + project,
                                     "Authorization: Bearer " + tokens.Of(kRoot, project)};
    return support::Call(method, core.Base() + path, body, headers);
  }
  bool Cached() { return !redis->HGet(ctx, project + ":setting", "setting").Err(); }

  const nb::logger::Context ctx;
  std::string project;
  fs::path dir;
  support::Core core;
  support::Tokens tokens;
  std::shared_ptr<nb::service::redisdb::Client> redis;
  std::function<void()> redisCleanup;
};

TEST_F(CacheHttp, SettingWritesDropTheCachedSettings) {
  const std::string stale = R"({"id":"old","name":"stale"})";
  for (auto [method, body] : {std::pair{"PUT", R"({"id":"s1","name":"n"})"}, {"PATCH", R"({"layout":"x"})"}}) {
    ASSERT_TRUE(redis->HMSet(ctx, project + ":setting", nb::service::redisdb::Arg("setting"),
                             nb::service::redisdb::Arg(stale))
                    .Val());
    ASSERT_TRUE(Cached());
    auto r = Do(method, "/setting", body);
    ASSERT_EQ(r.status, 200) << method << ": " << r.body;
    EXPECT_FALSE(Cached()) << method;
  }
  // a refused write changes nothing, the cache included
  ASSERT_TRUE(redis->HMSet(ctx, project + ":setting", nb::service::redisdb::Arg("setting"),
                           nb::service::redisdb::Arg(stale))
                  .Val());
  auto refused = support::Call("PATCH", core.Base() + "/setting", R"({"layout":"y"})",
                               {"x-request-project: " + project});
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(Cached());
}

}  // namespace
