// The read caches behind the running server: the built `core` on SQLite
// with the test Redis; writes of the settings routes leave no stale
// settings in Redis for the other instances.

#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>

#include "service/redisdb/redisdb.h"
#include "tests/support/core_http.h"

namespace {

namespace support = nb::tests::support;

// On SQLite alone: the caches do not depend on the dialect.
class CacheHttp : public nb::tests::CoreHttpTest {
 protected:
  void SetUp() override { StartOn("sqlite", "cache"); }
  void AfterStop() override { (void)Redis().Del(ctx, project + ":setting"); }
  support::Reply Do(const std::string& method, const std::string& path, const std::string& body) {
    return nb::tests::CoreHttpTest::Do(method, path, body, rootToken);
  }
  bool Cached() { return !Redis().HGet(ctx, project + ":setting", "setting").Err(); }

  const nb::logger::Context ctx;
};

TEST_F(CacheHttp, SettingWritesDropTheCachedSettings) {
  const std::string stale = R"({"id":"old","name":"stale"})";
  for (auto [method, body] : {std::pair{"PUT", R"({"id":"s1","name":"n"})"}, {"PATCH", R"({"layout":"x"})"}}) {
    ASSERT_TRUE(Redis().HMSet(ctx, project + ":setting", nb::service::redisdb::Arg("setting"),
                             nb::service::redisdb::Arg(stale))
                    .Val());
    ASSERT_TRUE(Cached());
    auto r = Do(method, "/setting", body);
    ASSERT_EQ(r.status, 200) << method << ": " << r.body;
    EXPECT_FALSE(Cached()) << method;
  }
  // a refused write changes nothing, the cache included
  ASSERT_TRUE(Redis().HMSet(ctx, project + ":setting", nb::service::redisdb::Arg("setting"),
                           nb::service::redisdb::Arg(stale))
                  .Val());
  auto refused = support::Call("PATCH", core.Base() + "/setting", R"({"layout":"y"})",
                               {"x-request-project: " + project});
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(Cached());
}

}  // namespace
