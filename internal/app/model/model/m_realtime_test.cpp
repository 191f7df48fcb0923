// The realtime hashes of rows read in one pipeline from the test run's Redis.

#include "internal/app/model/model/m_realtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "service/redisdb/redisdb.h"

namespace nb::internal::app::model {
namespace {

// Needs a live Redis server, since the replies themselves are under test: their order, the case of
// field names, a missing key and the loss of the server.
TEST(RealtimeHashes, OnePipelineExactFieldsAndNoReplyIsAnError) {
  const char* addr = std::getenv("NB_REDIS_ADDR");
  ASSERT_TRUE(addr && *addr) << "NB_REDIS_ADDR is not set: start the test servers";
  service::config::RedisConf rc;
  rc.Addrs = {addr};
  auto r = service::redisdb::NewRedisDB(rc);
  ASSERT_TRUE(r) << r.error().Error();
  auto redis = r->first;
  // The process id in the project name keeps the keys of runs side by side on one host apart.
  const std::string p = "rt" + std::to_string(::getpid());
  ASSERT_FALSE(redis->HSet({}, p + ":T:R:data", "t1", R"({"time":1,"value":2})").Err());
  // "T1" differs from the first row's "t1" only in case, so looking up "t1" here must find
  // nothing. The value "x" is not JSON, which ReadRows does not mind as it decodes no values.
  ASSERT_FALSE(redis->HSet({}, p + ":T:12:data", "T1", "x").Err());
  auto realtime = Realtime::New(redis);
  ASSERT_TRUE(realtime);
  auto got = (*realtime)->ReadRows({}, p, {{"T", "R"}, {"T", "12"}, {"T", "none"}});
  ASSERT_TRUE(got) << got.error().Error();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Fields, (std::map<std::string, std::string>{{"t1", R"({"time":1,"value":2})"}}));
  EXPECT_EQ((*got)[1].Fields.count("t1"), 0u) << "fields keep their case";
  EXPECT_TRUE((*got)[2].Fields.empty());
  EXPECT_FALSE((*got)[2].Err) << "a missing hash is an empty one";
  EXPECT_EQ((*got)[0].Args, (std::vector<std::string>{"hgetall", p + ":T:R:data"}));
  (void)redis->Del({}, p + ":T:R:data", p + ":T:12:data");

  // a server that answers nothing at all fails the whole read
  r->second();
  // The key was deleted above, but that alone would give an empty hash and success; the error has
  // to come from no command getting a reply.
  auto none = (*realtime)->ReadRows({}, p, {{"T", "R"}});
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace nb::internal::app::model
