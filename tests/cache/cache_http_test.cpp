// The read caches behind the running server: the built `core` on SQLite
// with the test Redis; writes of the settings routes leave no stale
// settings in Redis for the other instances, and what one core keeps of
// definitions and settings follows a change made through another core at
// once.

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
    storeYaml = support::StoreYaml(*conf);
    ASSERT_TRUE(core.Start(dir, "core-cache", storeYaml + "  Root: {UserName: " + kRoot + "}\n")) << core.Output();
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
    return On(core, method, path, body);
  }
  support::Reply On(support::Core& at, const std::string& method, const std::string& path, const std::string& body,
                    const std::string& user = kRoot, std::vector<std::string> headers = {}) {
    headers.push_back("x-request-project: " + project);
    headers.push_back("Authorization: Bearer " + tokens.Of(user, project));
    return support::Call(method, at.Base() + path, body, headers);
  }
  bool Cached() { return !redis->HGet(ctx, project + ":setting", "setting").Err(); }

  const nb::logger::Context ctx;
  std::string project;
  fs::path dir;
  std::string storeYaml;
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

// Two cores over one store and one Redis: each keeps the definitions and
// settings it read, and a change made through one of them holds on the
// other's next request.
TEST_F(CacheHttp, ADefinitionOrSettingsChangeThroughOneCoreHoldsOnTheOtherAtOnce) {
  support::Core other;
  fs::create_directories(dir / "other");
  ASSERT_TRUE(other.Start(dir / "other", "core-cache-other", storeYaml + "  Root: {UserName: " + kRoot + "}\n"))
      << other.Output();
  auto n = [&](support::Core& at, const std::string& id) {
    auto r = On(at, "GET", "/t/T/d/" + id, "");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["n"].get_int().value_or(-1);
  };
  auto define = [&](const std::string& props) {
    return On(core, "POST", "/t/schema",
              R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string"})" + props + "}}}");
  };
  ASSERT_EQ(define("").status, 200);
  ASSERT_EQ(On(other, "POST", "/t/T/d", R"({"id":"r1","name":"a","n":5})").status, 200);
  ASSERT_EQ(On(other, "GET", "/t/T/d", "").status, 200) << "the other core keeps T as it has no n";
  EXPECT_EQ(n(core, "r1"), -1);

  // a property added through one core: the other writes and reads it
  auto replaced = On(core, "PUT", "/t/schema/T",
                     R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string"},"n":{"type":"number"}}}})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  ASSERT_EQ(On(other, "POST", "/t/T/d", R"({"id":"r2","name":"b","n":7})").status, 200);
  EXPECT_EQ(n(core, "r2"), 7);
  EXPECT_EQ(n(other, "r2"), 7);

  // deleted through one core: gone on the other; defined again: there again
  ASSERT_EQ(On(core, "DELETE", "/t/schema/T", "").status, 200);
  auto gone = On(other, "GET", "/t/T/d", "");
  EXPECT_EQ(gone.status, 400) << gone.body;
  EXPECT_NE(gone.body.find("T"), std::string::npos) << gone.body;
  ASSERT_EQ(define(R"(,"n":{"type":"number"})").status, 200);
  ASSERT_EQ(On(other, "POST", "/t/T/d", R"({"id":"r3","name":"c","n":9})").status, 200);
  EXPECT_EQ(n(core, "r3"), 9);

  // a user held to one browser by settings changed through one core is held
  // on the other
  ASSERT_EQ(On(core, "POST", "/user", R"({"id":"u1","name":"u1","password":"pw-1"})").status, 200);
  auto login = support::Call("POST", other.Base() + "/auth/login", R"({"username":"u1","password":"pw-1"})",
                             {"x-request-project: " + project, "X-Fingerprint: f1", "User-Agent: ua"});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = login.header("token");
  auto asU1 = [&](support::Core& at, const std::string& print) {
    return support::Call("GET", at.Base() + "/role", "",
                         {"x-request-project: " + project, "Authorization: " + token, "X-Fingerprint: " + print,
                          "User-Agent: ua"})
        .status;
  };
  EXPECT_NE(asU1(other, "f1"), 417) << "no limit yet";
  EXPECT_NE(asU1(core, "f2"), 417) << "no limit yet";
  ASSERT_EQ(On(core, "PATCH", "/setting", R"({"loginLimit":{"count":1,"type":"limit"}})").status, 200);
  EXPECT_NE(asU1(other, "f3"), 417) << "the one browser";
  EXPECT_EQ(asU1(other, "f4"), 417) << "a second browser";
  ASSERT_EQ(On(other, "PATCH", "/setting", R"({"loginLimit":{"count":5,"type":"limit"}})").status, 200);
  EXPECT_NE(asU1(core, "f4"), 417);
  other.Stop();
}

}  // namespace
