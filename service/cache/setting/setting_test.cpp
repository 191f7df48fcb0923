// The settings and flow-type caches against the real Redis (single server
// and cluster) with a gateway fake.
#include "service/cache/setting/setting.h"

#include <gtest/gtest.h>

#include "service/cache/flow/flow.h"
#include "service/cache/testutil.h"
#include "service/redisdb/redisdb.h"

namespace nb::service::cache::setting {
namespace {

using namespace std::chrono_literals;
const logger::Context ctx;

class SettingCacheTest : public testutil::RedisTest {
 protected:
  SettingCacheTest() { kinds = {"setting"}; }
  void TearDown() override {
    // The map is static and outlives the test, so the project's entry is removed by hand.
    SettingCache().Delete(p);
    RedisTest::TearDown();
  }
};

// Three entries are named "fire": one without an id, one with the number 7 and one with "k1". Only
// the last qualifies, so a lookup that stopped at the first matching name would fail.
constexpr const char* kSettings =
    R"({"id":"s","warning":{"warningkind":[{"name":"fire"},{"name":"fire","id":7},{"name":"fire","id":"k1"},{"name":"smoke","id":"k2"}]}})";

TEST_P(SettingCacheTest, FilledOnceThenReadFromRedisElsewhere) {
  gw.records["setting?{}"] = kSettings;
  auto s = Get(ctx, *cli, gw, p);
  ASSERT_TRUE(s) << s.error().Error();
  EXPECT_EQ((*s)->ID, "s");
  EXPECT_TRUE(gw.lastQuery.Filter.empty());
  EXPECT_TRUE(gw.lastQuery.Project.contains("warning"));
  auto stored = cli->HGet(ctx, p + ":setting", "setting");
  ASSERT_FALSE(stored.Err());
  EXPECT_NE(stored.Val().find("warningkind"), std::string::npos);
  auto same = Get(ctx, *cli, gw, p);
  ASSERT_TRUE(same);
  // Compares the pointers, so equal content in a second record would not pass.
  EXPECT_EQ(*same, *s) << "the shared record";

  // Emptying the process map stands in for a fresh process. The new gateway holds no records and
  // counts its calls, so the answer can only come from Redis.
  SettingCache().Delete(p);  // another process
  testutil::Gateway other;
  auto there = Get(ctx, *cli, other, p);
  ASSERT_TRUE(there);
  EXPECT_EQ((*there)->ID, "s");
  EXPECT_EQ(other.calls, 0);

  ASSERT_TRUE(TriggerDelete(ctx, *cli, p));
  EXPECT_EQ(cli->Exists(ctx, p + ":setting").Val(), 0);
  // The key is already gone here, so this covers the set-then-drop on an absent hash.
  EXPECT_TRUE(TriggerDelete(ctx, *cli, p)) << "no settings hash is no error";
}

TEST_P(SettingCacheTest, WarningKindByName) {
  gw.records["setting?{}"] = kSettings;
  struct Case {
    const char* name;
    const char* id;  // nullptr: "未找到数据"
  } cases[] = {{"fire", "k1"}, {"smoke", "k2"}, {"flood", nullptr}};
  for (const auto& c : cases) {
    auto id = GetByWarnKindName(ctx, *cli, gw, p, c.name);
    if (c.id) {
      ASSERT_TRUE(id) << c.name;
      EXPECT_EQ(*id, c.id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Message, "未找到数据");
    }
  }
  // Clears both levels; otherwise the next lookup would be answered from the earlier settings,
  // where "fire" is found.
  ASSERT_TRUE(TriggerDelete(ctx, *cli, p));
  // Here "warningkind" is a string instead of a list, which must read as not found and not as a
  // failure of its own.
  gw.records["setting?{}"] = R"({"id":"s","warning":{"warningkind":"none"}})";
  auto none = GetByWarnKindName(ctx, *cli, gw, p, "fire");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message, "未找到数据");
}

INSTANTIATE_TEST_SUITE_P(Redis, SettingCacheTest, ::testing::Values(false, true),
                         testutil::TopologyName);

TEST(FlowTypeCache, OneQueryPerMinute) {
  testutil::Clock clock(flow::FlowTypeCache());
  testutil::Gateway gw;
  std::string p = testutil::Project();
  gw.records[R"(flow?{"type":"表事件"})"] = R"([{"id":"f1","type":"表事件"}])";
  auto a = flow::GetByType(gw, p, "表事件");
  ASSERT_TRUE(a) << a.error().Error();
  ASSERT_EQ((*a)->size(), 1u);
  EXPECT_TRUE(gw.lastQuery.Project.contains("type"));
  // The source changes while the first list is still cached, so the sizes below tell which one was
  // served.
  gw.records[R"(flow?{"type":"表事件"})"] = R"([{"id":"f1","type":"表事件"},{"id":"f2","type":"表事件"}])";
  clock.now += 59s;
  EXPECT_EQ((*flow::GetByType(gw, p, "表事件"))->size(), 1u) << "a new flow waits for the minute";
  EXPECT_EQ(gw.calls, 1);
  // Brings the age to exactly 60 s, 59 + 1, at which the entry no longer counts and the second
  // query returns two flows.
  clock.now += 1s;
  EXPECT_EQ((*flow::GetByType(gw, p, "表事件"))->size(), 2u);

  // The gateway has no record for this type, so its query fails and the message shows both layers'
  // prefixes in order.
  auto failed = flow::GetByType(gw, p, "用户登录");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message.starts_with("按类型查询流程错误,查询接口错误,")) << failed.error().Message;

  // Plants an int where a flow list is expected. Unlike the settings cache, which refills on a
  // wrong type, this one reports an error.
  flow::FlowTypeCache().Set(LocalKey(p, {"odd"}), 5);
  auto odd = flow::GetByType(gw, p, "odd");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message, "类型流程缓存值类型错误");
}

}  // namespace
}  // namespace nb::service::cache::setting
