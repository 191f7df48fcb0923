// The user, member and login-context caches against the real Redis, single
// server and cluster.
#include "service/cache/user/user.h"

#include <gtest/gtest.h>

#include "service/cache/testutil.h"
#include "service/redisdb/redisdb.h"

namespace nb::service::cache::user {
namespace {

using namespace std::chrono_literals;
const logger::Context ctx;

// One department, one role and a password: a single fill writes three data hashes and must drop
// the password.
constexpr const char* kU1 =
    R"({"id":"u1","name":"v1","password":"secret","department":[{"id":"D1"}],"roles":[{"id":"R1"}]})";

class UserCacheTest : public testutil::RedisTest {
 protected:
  // RedisTest drops only the hashes named here, so a test that writes for another department or
  // role must add its hash and lock.
  UserCacheTest() {
    kinds = {"user", "user:lock", "D1:dept", "D1:dept:lock", "D2:dept", "D2:dept:lock", "R1:role", "R1:role:lock",
             "loginInfo"};
  }
  // Errors come back as text in angle brackets, so an absent field compares as "<redis: nil>".
  std::string hget(const std::string& hash, const std::string& field) {
    auto g = cli->HGet(ctx, p + ":" + hash, field);
    return g.Err() ? "<" + g.Err()->Error() + ">" : g.Val();
  }
};

TEST_P(UserCacheTest, AColdReadWritesTheUserAndItsMemberEntriesWithoutPassword) {
  gw.records["user/u1"] = kU1;
  auto u = Get(ctx, *cli, gw, p, "u1");
  ASSERT_TRUE(u) << u.error().Error();
  EXPECT_EQ((*u)->Name, "v1");
  EXPECT_TRUE((*u)->Password.empty());
  std::string stored = hget("user", "u1");
  EXPECT_EQ(stored.find("secret"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("name":"v1")"), std::string::npos) << stored;
  // The 0 is the value given to HSetNX; only the field's presence matters to a fill.
  EXPECT_EQ(hget("user:lock", "u1"), "0");
  EXPECT_EQ(hget("D1:dept", "u1"), stored);
  EXPECT_EQ(hget("D1:dept:lock", "u1"), "0");
  EXPECT_EQ(hget("R1:role", "u1"), stored);
  EXPECT_EQ(hget("R1:role:lock", "u1"), "0");

  // Another process fills while the locks stand (the data field removed by
  // hand): it writes nothing.
  ASSERT_TRUE(cli->HDel(ctx, p + ":user", "u1").Result());
  ASSERT_TRUE(cli->HDel(ctx, p + ":D1:dept", "u1").Result());
  // Emptying the in-process map makes the next Get behave like one from another process.
  UserCache().Delete(LocalKey(p, {"u1"}));
  auto again = Get(ctx, *cli, gw, p, "u1");
  ASSERT_TRUE(again);
  EXPECT_EQ(hget("user", "u1"), "<redis: nil>");
  EXPECT_EQ(hget("D1:dept", "u1"), "<redis: nil>");
  // The second read found no data field in Redis and asked the gateway again; its record was
  // returned without being written.
  EXPECT_EQ(gw.calls, 2);
  UserCache().Delete(LocalKey(p, {"u1"}));
}

// The fill reads v1; the user becomes v2 and is invalidated (or rewritten)
// before the fill writes back: v1 is kept nowhere.
TEST_P(UserCacheTest, AChangeDuringTheFillWins) {
  for (bool rewrite : {false, true}) {
    SCOPED_TRACE(rewrite ? "TriggerUpdate" : "TriggerDelete");
    gw.records["user/u1"] = kU1;
    std::string v2 = R"({"id":"u1","name":"v2","department":[{"id":"D1"}]})";
    // The gateway runs this once, after it took v1 and before it answers, so the change lands
    // between the start of the fill and its write-back.
    gw.during = [&] {
      gw.records["user/u1"] = v2;
      if (rewrite) {
        entitys::UserSchema u;
        ASSERT_TRUE(json::Unmarshal(v2, u));
        ASSERT_TRUE(TriggerUpdate(ctx, *cli, p, "u1", u));
      } else {
        EXPECT_FALSE(TriggerDelete(ctx, *cli, p, "u1"));  // nothing stored yet: "查询数据错误"
      }
    };
    auto u = Get(ctx, *cli, gw, p, "u1");
    ASSERT_TRUE(u) << u.error().Error();
    // The caller still gets the record it read; the rule concerns only what the caches keep.
    EXPECT_EQ((*u)->Name, "v1");
    if (rewrite) {
      EXPECT_NE(hget("user", "u1").find(R"("name":"v2")"), std::string::npos);
    } else {
      EXPECT_EQ(hget("user", "u1"), "<redis: nil>");
      EXPECT_EQ(hget("user:lock", "u1"), "<redis: nil>") << "the aborted fill gave its lock back";
    }
    // After TriggerDelete this read takes v2 from the gateway and fills Redis; after TriggerUpdate
    // v2 is already there.
    auto here = Get(ctx, *cli, gw, p, "u1");
    ASSERT_TRUE(here);
    EXPECT_EQ((*here)->Name, "v2");
    UserCache().Delete(LocalKey(p, {"u1"}));  // a second process
    // This gateway has no records, so v2 can come only from Redis.
    testutil::Gateway other;
    auto there = Get(ctx, *cli, other, p, "u1");
    ASSERT_TRUE(there);
    EXPECT_EQ((*there)->Name, "v2");
    EXPECT_EQ(other.calls, 0);
    // Removes the entry and its lock, so that the next round starts with nothing stored.
    ASSERT_TRUE(TriggerDelete(ctx, *cli, p, "u1"));
    gw.calls = 0;
  }
}

TEST_P(UserCacheTest, TriggerDeleteUsesTheStoredDepartmentsAndRoles) {
  auto missing = TriggerDelete(ctx, *cli, p, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message, "查询数据错误, redis: nil");

  gw.records["user/u1"] = kU1;
  // The fake looks a query up by table and filter JSON, so this key must match what membersOf
  // builds.
  gw.records[R"(user?{"departmentId":"D1"})"] = R"([{"id":"u1"}])";
  ASSERT_TRUE(Get(ctx, *cli, gw, p, "u1"));
  // Puts D1's list in UserDeptCache, so that its removal can be checked at the end.
  ASSERT_TRUE(GetByDeptOne(gw, p, "D1"));
  // The user moved to D2: the stored record still names D1.
  entitys::UserSchema moved;
  ASSERT_TRUE(json::Unmarshal(R"({"id":"u1","department":[{"id":"D2"}]})", moved));
  ASSERT_TRUE(TriggerUpdate(ctx, *cli, p, "u1", moved));
  EXPECT_NE(hget("D1:dept", "u1"), "<redis: nil>") << "members who left are kept";
  // The stored record names D1 and R1 again, and TriggerDelete goes by it alone: D2's entry,
  // written by the move, is therefore expected to stay.
  ASSERT_TRUE(cli->HSet(ctx, p + ":user", "u1", kU1).Result());  // as stored before the move

  ASSERT_TRUE(TriggerDelete(ctx, *cli, p, "u1"));
  for (const auto& h : {"user", "user:lock", "D1:dept", "D1:dept:lock", "R1:role", "R1:role:lock"})
    EXPECT_EQ(hget(h, "u1"), "<redis: nil>") << h;
  EXPECT_NE(hget("D2:dept", "u1"), "<redis: nil>");
  EXPECT_FALSE(UserCache().Get(LocalKey(p, {"u1"})));
  EXPECT_FALSE(UserDeptCache().Get(LocalKey(p, {"D1"}))) << "the member list is read again";
}

TEST_P(UserCacheTest, MembersOfDepartmentsAndRoles) {
  testutil::Clock clock(UserDeptCache());
  gw.records[R"(user?{"departmentId":"D1"})"] = R"([{"id":"u1","password":"x"},{"id":"u2"}])";
  gw.records[R"(user?{"departmentId":"D2"})"] = R"([{"id":"u2"},{"id":"u3"}])";
  auto both = GetByDept(ctx, *cli, gw, p, {"D1", "D2"});
  ASSERT_TRUE(both) << both.error().Error();
  std::vector<std::string> ids;
  for (const auto& u : *both) ids.push_back(u.ID);
  // u2 belongs to both departments and is kept where it first appeared.
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "u2", "u3"}));
  EXPECT_TRUE((*both)[0].Password.empty());
  EXPECT_TRUE(gw.lastQuery.Project.contains("department")) << "every member is projected";

  gw.records[R"(user?{"departmentId":"D1"})"] = R"([{"id":"u1"},{"id":"u2"},{"id":"u4"}])";
  // At 59 s the stored list of two still answers though the gateway has three; one second later
  // the age is exactly 60 s and the list is queried anew.
  clock.now += 59s;
  auto cached = GetByDept(ctx, *cli, gw, p, {"D1"});
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->size(), 2u) << "within 60 s";
  clock.now += 1s;
  auto fresh = GetByDept(ctx, *cli, gw, p, {"D1"});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 3u);

  gw.records[R"(user?{"rolesId":"R1"})"] = R"([{"id":"u1"}])";
  // The clock does not move between the two calls, so the second answer shows that nothing is
  // cached for roles.
  ASSERT_EQ(GetByRole(ctx, *cli, gw, p, {"R1"})->size(), 1u);
  gw.records[R"(user?{"rolesId":"R1"})"] = R"([{"id":"u1"},{"id":"u5"}])";
  ASSERT_EQ(GetByRole(ctx, *cli, gw, p, {"R1"})->size(), 2u) << "roles are read at once";

  auto failed = GetByDept(ctx, *cli, gw, p, {"D9"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message.starts_with("按部门查询用户错误,查询接口错误,")) << failed.error().Message;
  // The map belongs to the process and outlives the test; TearDown clears only Redis.
  for (auto d : {"D1", "D2"}) UserDeptCache().Delete(LocalKey(p, {d}));
}

TEST_P(UserCacheTest, TheLoginContext) {
  auto none = GetLogin(ctx, *cli, p, "u1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  json::Map info{{"isAdmin", json::Value(true)}, {"permissions", json::Value(json::Array{json::Value("a.view")})}};
  ASSERT_TRUE(SetLogin(ctx, *cli, p, "u1", json::Value(info)));
  auto back = GetLogin(ctx, *cli, p, "u1");
  ASSERT_TRUE(back);
  EXPECT_EQ(json::Value(*back), json::Value(info));
  // Written past SetLogin, so that text which is not JSON reaches the decoder.
  ASSERT_TRUE(cli->HSet(ctx, p + ":loginInfo", "u2", "{broken").Result());
  auto bad = GetLogin(ctx, *cli, p, "u2");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message.starts_with("解析内存数据库数据错误,"));
}

TEST_P(UserCacheTest, KeptLoginContextsFollowEveryWriteOfAnyProcess) {
  // Spelled out because StampHash is local to user.cpp; the two must agree.
  const std::string stamps = "{" + p + ":loginInfo}:stamp";
  LoginContexts a, b;  // two processes
  auto read = [&](LoginContexts& in) {
    auto m = in.Get(ctx, *cli, p, "u1");
    EXPECT_TRUE(m) << m.error().Error();
    return m ? *m : LoginContexts::Context{};
  };
  // Both maps encode to the same length, so the stamp alone can tell the second from the first.
  json::Map one{{"k", json::Value("one")}}, two{{"k", json::Value("two")}};
  ASSERT_TRUE(SetLogin(ctx, *cli, p, "u1", json::Value(one)));
  auto first = read(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(json::Value(*first), json::Value(one));
  // Equal pointers, not just equal maps: the second read decoded nothing.
  EXPECT_EQ(read(a).get(), first.get()) << "served from memory while the entry stands";
  EXPECT_EQ(json::Value(*read(b)), json::Value(one));

  // a rewrite of the same length by the other process
  ASSERT_TRUE(SetLogin(ctx, *cli, p, "u1", json::Value(two)));
  EXPECT_EQ(json::Value(*read(a)), json::Value(two));
  EXPECT_EQ(json::Value(*read(b)), json::Value(two));

  // a drop, then a writer that puts no stamp
  ASSERT_TRUE(DelLogin(ctx, *cli, p, "u1"));
  EXPECT_TRUE(read(a)->empty());
  EXPECT_TRUE(read(b)->empty());
  EXPECT_EQ(a.Size(), 0u);
  EXPECT_TRUE(redisdb::IsNil(cli->HGet(ctx, stamps, "u1").Err())) << "the stamp goes with its entry";
  // Goes past SetLoginJSON, so the entry has no stamp beside it.
  ASSERT_TRUE(cli->HSet(ctx, p + ":loginInfo", "u1", R"({"k":"raw"})").Result());
  EXPECT_EQ(json::Value(*read(a)), json::Value(json::Map{{"k", json::Value("raw")}}));
  EXPECT_EQ(a.Size(), 0u) << "an entry without stamp is never kept";
  ASSERT_TRUE(cli->HSet(ctx, p + ":loginInfo", "u1", "{broken").Result());
  auto bad = a.Get(ctx, *cli, p, "u1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message.starts_with("解析内存数据库数据错误,"));
  (void)cli->Del(ctx, stamps);
}

// Each test runs twice, against the single server and the cluster; SetUp fails where the address
// variable of that topology is not set.
INSTANTIATE_TEST_SUITE_P(Redis, UserCacheTest, ::testing::Values(false, true),
                         testutil::TopologyName);

}  // namespace
}  // namespace nb::service::cache::user
