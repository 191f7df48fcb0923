// The in-process expiring map, and the Redis hash helpers and the definition
// cache's invalidation against the real Redis of NB_REDIS_ADDR.
#include "service/cache/cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "service/cache/department/department.h"
#include "service/cache/role/role.h"
#include "service/cache/table/table.h"
#include "service/redisdb/redisdb.h"
#include "service/redisdb/testutil.h"

namespace nb::service::cache {
namespace {

using namespace std::chrono_literals;
const logger::Context ctx;

TEST(LocalCache, EntriesExpireAfterTheirLife) {
  // The fake clock starts an hour after the clock's epoch, later than the default next_sweep_, so
  // the first Set already runs a sweep.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // The lambda captures now by reference, so each change of now below moves the cache's time
  // without sleeping.
  LocalCache c([&] { return now; });
  // std::any keeps the exact type it is given. A bare literal would be held as const char*, and
  // the any_cast to std::string below would throw.
  c.Set("a", std::string("one"));
  c.Set("b", 2, 5s);
  ASSERT_TRUE(c.Get("a"));
  EXPECT_EQ(std::any_cast<std::string>(*c.Get("a")), "one");
  EXPECT_EQ(c.Size(), 2u);

  now += 5s;  // b's own life is over, a's 60 s are not
  EXPECT_FALSE(c.Get("b"));
  EXPECT_TRUE(c.Get("a"));
  EXPECT_EQ(c.Size(), 1u);

  // Together with the 5 s above this is 1 ns short of 60 s, the last instant at which a is still
  // served.
  now += 55s - 1ns;
  EXPECT_TRUE(c.Get("a"));
  now += 1ns;
  EXPECT_FALSE(c.Get("a"));

  // Written at the 60 s mark, so it expires at 120 s; the check after the next step runs at 119 s.
  c.Set("a", 3);  // written again: a new life
  now += 59s;
  ASSERT_TRUE(c.Get("a"));
  EXPECT_EQ(std::any_cast<int>(*c.Get("a")), 3);
  c.Delete("a");
  EXPECT_FALSE(c.Get("a"));
  c.Delete("never-set");
  EXPECT_EQ(c.Size(), 0u);
}

TEST(LocalCache, KeysAreJoinedWithColons) {
  EXPECT_EQ(GetKey({"p1", "table"}), "p1:table");
  EXPECT_EQ(GetKey({"p1", "t:x", "7"}), "p1:t:x:7");
  EXPECT_EQ(GetKey({"p1"}), "p1");
}

using Redis = redisdb::testutil::Client;

// A project id of the running test, so that parallel runs never share keys.
std::string Project() {
  // current_test_info is null outside a running test, so Project may be called only from a test
  // body. The process id keeps two runs of the same test apart.
  const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("nbtest_") + t->test_suite_name() + "_" + t->name() + "_" + std::to_string(::getpid());
}

// The expected hash name is spelled out by hand as p + ":user", so the test also pins the key
// layout that GetKey produces.
TEST(CacheHash, UpdateAndDeleteOneField) {
  Redis redis;
  ASSERT_TRUE(redis.cli);
  std::string p = Project();
  ASSERT_TRUE(Update(ctx, *redis.cli, p, "user", "u1", R"({"id":"u1"})"));
  ASSERT_TRUE(Update(ctx, *redis.cli, p, "user", "u2", R"({"id":"u2"})"));
  EXPECT_EQ(redis.cli->HGet(ctx, p + ":user", "u1").Val(), R"({"id":"u1"})");
  ASSERT_TRUE(Delete(ctx, *redis.cli, p, "user", "u1"));
  // A nil reply means that the field is absent, which tells a real removal from a failed command.
  EXPECT_TRUE(redisdb::IsNil(redis.cli->HGet(ctx, p + ":user", "u1").Err()));
  EXPECT_EQ(redis.cli->HGet(ctx, p + ":user", "u2").Val(), R"({"id":"u2"})");
  // HDEL of a missing field replies 0 rather than an error, so deleting twice succeeds.
  EXPECT_TRUE(Delete(ctx, *redis.cli, p, "user", "absent"));
  (void)redis.cli->Del(ctx, p + ":user");
}

TEST(TableCache, TriggerDeleteForgetsOneDefinitionHereAndInRedis) {
  Redis redis;
  ASSERT_TRUE(redis.cli);
  std::string p = Project();
  // This project shares the record id t1, which shows that invalidation matches project and id
  // together and not the id alone.
  std::string other = p + "_other";
  auto& local = table::TableCache();
  // The local entries are placed directly, without a read through the gateway, so the test
  // exercises invalidation only.
  local.Set(GetKey({p, "t1"}), table::Table{std::string("decoded"), R"({"id":"t1"})"});
  local.Set(GetKey({p, "t2"}), table::Table{std::string("decoded"), R"({"id":"t2"})"});
  local.Set(GetKey({other, "t1"}), table::Table{std::string("decoded"), R"({"id":"t1"})"});
  ASSERT_TRUE(Update(ctx, *redis.cli, p, "table", "t1", R"({"id":"t1"})"));
  ASSERT_TRUE(Update(ctx, *redis.cli, p, "table", "t2", R"({"id":"t2"})"));

  ASSERT_TRUE(table::TriggerDelete(ctx, *redis.cli, p, "t1"));
  EXPECT_FALSE(local.Get(GetKey({p, "t1"})));
  EXPECT_TRUE(local.Get(GetKey({p, "t2"})));
  EXPECT_TRUE(local.Get(GetKey({other, "t1"})));
  EXPECT_TRUE(redisdb::IsNil(redis.cli->HGet(ctx, p + ":table", "t1").Err()));
  EXPECT_EQ(redis.cli->HGet(ctx, p + ":table", "t2").Val(), R"({"id":"t2"})");

  // Forgetting what is not cached is no error.
  EXPECT_TRUE(table::TriggerDelete(ctx, *redis.cli, p, "t9"));
  (void)redis.cli->Del(ctx, p + ":table");
  // The map is one static object for the whole process, so entries left here would stay visible to
  // later tests until they expire.
  local.Delete(GetKey({p, "t2"}));
  local.Delete(GetKey({other, "t1"}));
}

TEST(RoleCache, TriggerDeleteForgetsOneRoleHereAndInItsOwnHash) {
  Redis redis;
  ASSERT_TRUE(redis.cli);
  std::string p = Project();
  auto& local = role::RoleCache();
  local.Set(GetKey({p, "r1"}), std::string("role"));
  local.Set(GetKey({p, "r2"}), std::string("role"));
  ASSERT_TRUE(Update(ctx, *redis.cli, p, "role", "r1", R"({"id":"r1"})"));
  // The same field name goes into a second hash, so a removal that picked the wrong kind would
  // show up below.
  ASSERT_TRUE(Update(ctx, *redis.cli, p, "table", "r1", R"({"id":"r1"})"));

  ASSERT_TRUE(role::TriggerDelete(ctx, *redis.cli, p, "r1"));
  EXPECT_FALSE(local.Get(GetKey({p, "r1"})));
  EXPECT_TRUE(local.Get(GetKey({p, "r2"})));
  EXPECT_TRUE(redisdb::IsNil(redis.cli->HGet(ctx, p + ":role", "r1").Err()));
  EXPECT_EQ(redis.cli->HGet(ctx, p + ":table", "r1").Val(), R"({"id":"r1"})") << "another kind's hash is kept";
  (void)redis.cli->Del(ctx, p + ":table");
  // Only the table hash needed a Del: the role hash lost its last field, and Redis removes a hash
  // that becomes empty.
  local.Delete(GetKey({p, "r2"}));
}

TEST(TableCache, RedisFailureIsReportedAfterTheLocalEntryIsGone) {
  Redis redis;
  ASSERT_TRUE(redis.cli);
  std::string p = Project();
  auto& local = table::TableCache();
  local.Set(GetKey({p, "t1"}), table::Table{});
  // Closing the client first makes the HDEL inside TriggerDelete fail without needing a broken
  // server.
  ASSERT_TRUE(redis.cli->Close());
  auto r = table::TriggerDelete(ctx, *redis.cli, p, "t1");
  ASSERT_FALSE(r);
  // The prefix comes from the shared Delete and reaches the caller unchanged through both
  // TriggerDelete layers.
  EXPECT_TRUE(r.error().Error().starts_with("删除缓存数据错误, ")) << r.error().Error();
  // This pins the order of the two steps: with Redis first, the early error would leave the stale
  // entry in this process.
  EXPECT_FALSE(local.Get(GetKey({p, "t1"})));
}

TEST(DeptCache, TriggerDeleteForgetsOneDepartmentHereAndInRedis) {
  Redis redis;
  ASSERT_TRUE(redis.cli);
  std::string p = Project();
  auto& local = department::DeptCache();
  local.Set(GetKey({p, "d1"}), std::string(R"({"id":"d1"})"));
  local.Set(GetKey({p, "d2"}), std::string(R"({"id":"d2"})"));
  // The hash name must match kHash in department.cpp, which is "dept" and not the namespace's
  // name; otherwise the nil check below would pass without proving a removal.
  ASSERT_TRUE(Update(ctx, *redis.cli, p, "dept", "d1", R"({"id":"d1"})"));
  ASSERT_TRUE(Update(ctx, *redis.cli, p, "dept", "d2", R"({"id":"d2"})"));

  ASSERT_TRUE(department::TriggerDelete(ctx, *redis.cli, p, "d1"));
  EXPECT_FALSE(local.Get(GetKey({p, "d1"})));
  EXPECT_TRUE(local.Get(GetKey({p, "d2"})));
  EXPECT_TRUE(redisdb::IsNil(redis.cli->HGet(ctx, p + ":dept", "d1").Err()));
  EXPECT_EQ(redis.cli->HGet(ctx, p + ":dept", "d2").Val(), R"({"id":"d2"})");
  // d2 is still held in the department map here, so a map shared between the kinds would return
  // it.
  EXPECT_FALSE(table::TableCache().Get(GetKey({p, "d2"})));  // each kind its own map
  (void)redis.cli->Del(ctx, p + ":dept");
  local.Delete(GetKey({p, "d2"}));
}

}  // namespace
}  // namespace nb::service::cache
