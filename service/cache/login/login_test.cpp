// The concurrent-login slots against the real Redis, single server and cluster.
#include "service/cache/login/login.h"

#include <gtest/gtest.h>

#include "service/cache/cache.h"
#include "service/cache/testutil.h"
#include "service/redisdb/redisdb.h"

namespace nb::service::cache::login {
namespace {

const logger::Context ctx;

class LoginSlots : public testutil::RedisTest {
 protected:
  LoginSlots() { kinds = {"loginIPCache", "loginIPCacheAdmin"}; }
};

TEST_P(LoginSlots, FrontAndBackOfficeAreKeptApart) {
  auto raw = GetByDB(ctx, *cli, p, "u1");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "{}");
  // The old entry shows that reading "{}" replaces the map's content instead of merging into it.
  Slots s{{"stale", 1}};
  ASSERT_TRUE(Get(ctx, *cli, p, "u1", s));
  EXPECT_TRUE(s.empty());

  ASSERT_TRUE(TriggerUpdate(ctx, *cli, p, "u1", Slots{{"fp1", 1700000000}}));
  ASSERT_TRUE(TriggerUpdateAdmin(ctx, *cli, p, "u1", Slots{{"fp2", 42}}));
  // Read raw to pin the stored form: the fingerprint as key and the expiry as a bare number.
  EXPECT_EQ(cli->HGet(ctx, p + ":loginIPCache", "u1").Val(), R"({"fp1":1700000000})");
  Slots admin;
  ASSERT_TRUE(GetAdmin(ctx, *cli, p, "u1", admin));
  EXPECT_EQ(admin, (Slots{{"fp2", 42}}));

  // Cut-off JSON, put in with a raw HSet because encode would not produce it. Get has to report
  // it, not pass it off as a user without slots.
  ASSERT_TRUE(cli->HSet(ctx, p + ":loginIPCache", "u2", "[1,2").Result());
  Slots bad;
  EXPECT_FALSE(Get(ctx, *cli, p, "u2", bad));
}

// Another login writes the slots between Modify's read and its write: the
// cycle runs again on the new state, so neither login is lost.
TEST_P(LoginSlots, ModifyNeverLosesAConcurrentWrite) {
  ASSERT_TRUE(TriggerUpdate(ctx, *cli, p, "u1", Slots{{"old", 1}}));
  auto other = testutil::Connect(GetParam());
  ASSERT_TRUE(other);
  int runs = 0;
  auto r = Modify(ctx, *cli, p, "u1", [&](Slots& s) -> errors::Result<void> {
    // Interferes in the first run only, since doing so each time would use up the attempts. Run 1
    // reads {old} and its write is dropped; run 2 reads {old, theirs} and adds mine, hence two
    // runs and three slots.
    if (++runs == 1) {
      Slots theirs = s;
      theirs["theirs"] = 2;
      EXPECT_TRUE(TriggerUpdate(ctx, *other, p, "u1", theirs));
    }
    s["mine"] = 3;
    return {};
  });
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(runs, 2);
  Slots now;
  ASSERT_TRUE(Get(ctx, *cli, p, "u1", now));
  EXPECT_EQ(now, (Slots{{"old", 1}, {"theirs", 2}, {"mine", 3}}));

  // A refusal of the change writes nothing.
  auto refused = ModifyAdmin(ctx, *cli, p, "u1", [](Slots& s) -> errors::Result<void> {
    // Alters the slots before refusing, to show that the edit stays in the local copy.
    s["x"] = 1;
    return errors::Err(errors::Plain("too many logins"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, "too many logins");
  // Asks Redis directly, because GetByDBAdmin would answer "{}" both for an absent field and for a
  // stored empty object.
  EXPECT_TRUE(redisdb::IsNil(cli->HGet(ctx, p + ":loginIPCacheAdmin", "u1").Err()));
  (void)other->Close();
}

INSTANTIATE_TEST_SUITE_P(Redis, LoginSlots, ::testing::Values(false, true),
                         testutil::TopologyName);

}  // namespace
}  // namespace nb::service::cache::login
