/*
 * Runs the etcd client against a live server whose address comes from the environment, except for
 * the plain connection and prefix-range cases, which need no server. The fixture dials a client
 * before each of its tests and hands out a key prefix of its own, which it deletes afterwards, so
 * tests do not see each other's keys. Results are layered: the outer one says whether the call
 * worked and, for a single-key read, an inner one says whether the key exists. Where the server
 * acts in its own time, as with lease expiry or watch events, the tests wait for a condition with
 * a deadline.
 */
#include "service/etcd/etcd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "service/etcd/lease_for_test.h"
#include "tests/support/eventually.h"

namespace nb::service::etcd {
namespace {

using namespace std::chrono_literals;

using nb::tests::Eventually;

class EtcdTest : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body but still run TearDown, which is why
  // client_ may be null there. A missing environment variable is thus a failure, not a silent
  // skip.
  void SetUp() override {
    const char* ep = std::getenv("NB_ETCD_ENDPOINT");
    ASSERT_NE(ep, nullptr) << "NB_ETCD_ENDPOINT is not set: start etcd with scripts/servers.sh";
    endpoint_ = ep;
    auto c = NewConn({endpoint_}, 5, "", "");
    ASSERT_TRUE(c.has_value()) << c.error().Error();
    client_ = *c;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // For example "/nbtest/etcd/PutGetPrefixDelete/47/". The process id separates runs that share
    // a server, and the closing slash keeps the cleanup of process 47 away from the keys of
    // process 4711.
    prefix_ = std::string("/nbtest/etcd/") + info->name() + "/" + std::to_string(::getpid()) + "/";
  }
  void TearDown() override {
    // The result is dropped on purpose, so a failed cleanup does not fail a test that passed.
    if (client_) (void)client_->DeletePrefix(prefix_);
  }
  std::string endpoint_;
  std::shared_ptr<Client> client_;
  std::string prefix_;
};

TEST(EtcdConnect, EmptyEndpointListFailsAtOnce) {
  auto c = NewConn({}, 0, "", "");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Error(), "no available endpoints");
  auto n = New({}, 0, "", "");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Error(), "no available endpoints");
}

TEST(EtcdConnect, UnreachableClusterFailsWhenDialTimeoutPasses) {
  // Port 1 on loopback: nothing listens there.
  auto c = NewConn({"127.0.0.1:1"}, 1, "", "");
  ASSERT_FALSE(c.has_value());
  // The error has to name the endpoint that was tried.
  EXPECT_NE(c.error().Error().find("127.0.0.1:1"), std::string::npos) << c.error().Error();
}

TEST(EtcdConnect, PrefixEnd) {
  // The end of a prefix range is the prefix with its last byte raised by one: '/' is 0x2f and '0'
  // is 0x30, so "/a0" is the first key after everything that starts with "/a/".
  EXPECT_EQ(PrefixEnd("/a/"), "/a0");
  // A 0xff byte cannot be raised, so it is dropped and the byte before it is raised instead.
  EXPECT_EQ(PrefixEnd("ab\xff"), "ac");
  // When no byte can be raised the end is a single zero byte, which etcd reads as the end of the
  // key space. An empty prefix therefore covers every key.
  EXPECT_EQ(PrefixEnd("\xff\xff"), std::string(1, '\0'));
  EXPECT_EQ(PrefixEnd(""), std::string(1, '\0'));
}

TEST_F(EtcdTest, DialWithoutLimitAndDeadEndpointFirst) {
  // Dial timeout 0 waits for an answer; an unreachable first endpoint is passed over.
  auto c = NewConn({"127.0.0.1:1", "http://" + endpoint_}, 0, "", "");
  ASSERT_TRUE(c.has_value()) << c.error().Error();
  // Written through the new client and read back through the fixture's, which shows that both
  // reached the same server.
  ASSERT_TRUE((*c)->Put(prefix_ + "k", "v").has_value());
  auto got = client_->Get(prefix_ + "k");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->value, "v");
  auto cleanup = New({endpoint_}, 0, "", "");
  ASSERT_TRUE(cleanup.has_value());
  cleanup->second();
  // After the cleanup the client refuses work instead of using a closed channel.
  EXPECT_FALSE(cleanup->first->Get(prefix_ + "k").has_value());
}

TEST_F(EtcdTest, PutGetPrefixDelete) {
  // The length is given because the constructor for C strings would stop at the zero byte and keep
  // only "a".
  const std::string value_with_nul("a\0b", 3);
  ASSERT_TRUE(client_->Put(prefix_ + "a/1", "one").has_value());
  ASSERT_TRUE(client_->Put(prefix_ + "a/2", value_with_nul).has_value());
  // Shares the letter but not the slash, so neither the prefix read nor the prefix delete below
  // may touch it.
  ASSERT_TRUE(client_->Put(prefix_ + "ab", "outside the a/ prefix").has_value());

  auto one = client_->Get(prefix_ + "a/1");
  ASSERT_TRUE(one.has_value()) << one.error().Error();
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->key, prefix_ + "a/1");
  EXPECT_EQ((*one)->value, "one");
  // etcd counts versions per key, starting at 1 when the key is created; lease 0 means that no
  // lease is attached.
  EXPECT_EQ((*one)->version, 1);
  EXPECT_EQ((*one)->lease, 0);

  // An absent key is a successful call with an empty inner value, not an error.
  auto missing = client_->Get(prefix_ + "nothing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  auto list = client_->GetPrefix(prefix_ + "a/");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].key, prefix_ + "a/1");
  EXPECT_EQ((*list)[1].key, prefix_ + "a/2");
  EXPECT_EQ((*list)[1].value, value_with_nul);

  // Overwrite bumps the version.
  ASSERT_TRUE(client_->Put(prefix_ + "a/1", "uno").has_value());
  one = client_->Get(prefix_ + "a/1");
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->value, "uno");
  EXPECT_EQ((*one)->version, 2);

  auto del = client_->Delete(prefix_ + "a/1");
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(*del, 1);
  del = client_->Delete(prefix_ + "a/1");
  ASSERT_TRUE(del.has_value());
  // Deleting a key that is already gone succeeds and counts zero.
  EXPECT_EQ(*del, 0);

  auto n = client_->DeletePrefix(prefix_ + "a/");
  ASSERT_TRUE(n.has_value());
  // Only a/2 is left under a/ by now, since a/1 was deleted above.
  EXPECT_EQ(*n, 1);
  auto rest = client_->GetPrefix(prefix_);
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].key, prefix_ + "ab");
}

TEST_F(EtcdTest, LeaseExpiryRemovesKeysAndRevokeIsImmediate) {
  auto lease = client_->Grant(2);
  ASSERT_TRUE(lease.has_value()) << lease.error().Error();
  ASSERT_TRUE(client_->Put(prefix_ + "expiring", "x", *lease).has_value());
  auto kv = client_->Get(prefix_ + "expiring");
  ASSERT_TRUE(kv.has_value() && kv->has_value());
  EXPECT_EQ((*kv)->lease, *lease);
  auto ttl = client_->TimeToLive(*lease);
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(*ttl, 0);
  EXPECT_LE(*ttl, 2);

  // A failed read counts as "not yet"; only a successful read that finds no key ends the wait.
  EXPECT_TRUE(Eventually(
      [&] {
        auto g = client_->Get(prefix_ + "expiring");
        return g.has_value() && !g->has_value();
      },
      10s));
  ttl = client_->TimeToLive(*lease);
  ASSERT_TRUE(ttl.has_value());
  // etcd reports -1 for a lease it no longer knows.
  EXPECT_EQ(*ttl, -1);

  // With 60 seconds to live, the key can vanish this soon only through the revoke, not by expiry.
  auto other = client_->Grant(60);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(client_->Put(prefix_ + "revoked", "x", *other).has_value());
  ASSERT_TRUE(client_->Revoke(*other).has_value());
  auto g = client_->Get(prefix_ + "revoked");
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->has_value());

  // Writing under a lease that is gone fails.
  EXPECT_FALSE(client_->Put(prefix_ + "late", "x", *other).has_value());
}

TEST_F(EtcdTest, KeepAliveHoldsLeaseUntilStopped) {
  auto lease = client_->Grant(5);
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(client_->Put(prefix_ + "kept", "x", *lease).has_value());
  auto keeper = client_->KeepAlive(*lease);
  ASSERT_TRUE(keeper.has_value()) << keeper.error().Error();
  // The server takes the keeper's renewals, and the key still stands.
  EXPECT_TRUE(testing::Renewed(*client_, *lease, 2));
  auto g = client_->Get(prefix_ + "kept");
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->has_value());
  EXPECT_TRUE((*keeper)->Alive());

  (*keeper)->Stop();
  EXPECT_FALSE((*keeper)->Alive());
  // Without renewals at most the granted 5 seconds remain, so the key has to go well within the
  // deadline.
  EXPECT_TRUE(Eventually(
      [&] {
        auto x = client_->Get(prefix_ + "kept");
        return x.has_value() && !x->has_value();
      },
      10s));
}

TEST_F(EtcdTest, KeepAliveReportsLostLease) {
  EXPECT_FALSE(client_->KeepAlive(123456789).has_value()) << "an unknown lease must be refused";

  auto lease = client_->Grant(30);
  ASSERT_TRUE(lease.has_value());
  // Declared before the keeper and so destroyed after it, because the callback holds references to
  // all three.
  std::mutex mu;
  std::condition_variable cv;
  int lost = 0;
  auto keeper = client_->KeepAlive(*lease, [&] {
    std::lock_guard lk(mu);
    ++lost;
    cv.notify_all();
  });
  ASSERT_TRUE(keeper.has_value());
  ASSERT_TRUE(client_->Revoke(*lease).has_value());
  std::unique_lock lk(mu);
  // The next keep-alive (every TTL/3 = 10 s) finds the lease gone.
  EXPECT_TRUE(cv.wait_for(lk, 30s, [&] { return lost > 0; }));
  // The lock is held again after the wait, so the count cannot change while it is read.
  EXPECT_EQ(lost, 1);
  EXPECT_FALSE((*keeper)->Alive());
}

TEST_F(EtcdTest, WatchPrefixSeesPutsAndDeletes) {
  std::mutex mu;
  std::vector<WatchEvent> seen;
  auto w = client_->WatchPrefix(prefix_ + "w/", [&](const std::vector<WatchEvent>& evs) {
    std::lock_guard lk(mu);
    // Events arrive in batches of any size, so the test counts events and not calls.
    seen.insert(seen.end(), evs.begin(), evs.end());
  });
  ASSERT_TRUE(w.has_value()) << w.error().Error();
  ASSERT_TRUE(client_->Put(prefix_ + "w/1", "a").has_value());
  ASSERT_TRUE(client_->Put(prefix_ + "other", "b").has_value());
  ASSERT_TRUE(client_->Delete(prefix_ + "w/1").has_value());
  // Events come in revision order: once the last put is seen, any event of
  // the key outside the prefix would have come before it.
  ASSERT_TRUE(client_->Put(prefix_ + "w/last", "z").has_value());
  ASSERT_TRUE(Eventually(
      [&] {
        // Taken anew on each poll and released between polls, so that the callback can append.
        std::lock_guard lk(mu);
        return seen.size() >= 3;
      },
      10s));
  (*w)->Stop();
  std::lock_guard lk(mu);
  // The put and the delete of w/1 and the put of w/last; a fourth event would mean that "other"
  // had leaked through the prefix.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].kv.key, prefix_ + "w/last");
  EXPECT_EQ(seen[0].type, WatchEvent::Type::Put);
  EXPECT_EQ(seen[0].kv.key, prefix_ + "w/1");
  EXPECT_EQ(seen[0].kv.value, "a");
  EXPECT_EQ(seen[1].type, WatchEvent::Type::Delete);
  EXPECT_EQ(seen[1].kv.key, prefix_ + "w/1");
}

}  // namespace
}  // namespace nb::service::etcd
