// The reads that go with a request's token check, over the real Redis: the
// token service built as the core builds it, each request with a context of
// its own and the writers of other processes without one.
#include "internal/app/model/model/m_keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "service/cache/stamp.h"
#include "service/cache/table/table.h"
#include "service/cache/testutil.h"
#include "service/cache/user/user.h"
#include "service/contextx/contextx.h"
#include "service/init/auther/auther.h"
#include "service/redisdb/redisdb.h"

namespace nb::internal::app::model {
namespace {

namespace cache = service::cache;
namespace auth = service::pkg::auth;
const logger::Context elsewhere;  // another process: nothing read ahead

class ReadWithToken : public cache::testutil::RedisTest {
 protected:
  void SetUp() override {
    cache::testutil::RedisTest::SetUp();
    if (HasFatalFailure()) return;
    // a project id the token check takes (the test's own name is too long)
    p = "nbt_token_" + std::to_string(::getpid());
    kinds = {"loginInfo"};
    service::config::JWTAuthConf c;
    c.Enable = true;
    c.SigningKey = "a-signing-key";
    c.Expired = 3600;
    c.RedisPrefix = "nbtest:" + p + ":";
    auto made = service::init::auther::NewAuth(cli, c, service::clock::System(), &Keys::ReadWithToken);
    ASSERT_TRUE(made) << made.error().Error();
    auther = *made;
    auto info = auther->GenerateToken(elsewhere, auth::Custom{std::string(auth::kTokenTypeProject)}, p, "u1");
    ASSERT_TRUE(info) << info.error().Error();
    token = (*info)->GetAccessToken();
  }
  void TearDown() override {
    if (cli) {
      (void)cli->Del(elsewhere, cache::StampHash(p), "{" + p + ":loginInfo}:stamp", "nbtest:" + p + ":" + token);
    }
    cache::testutil::RedisTest::TearDown();
  }
  // A request's context after its token check.
  logger::Context Checked() {
    auto ctx = service::contextx::WithReadAhead(logger::Context{});
    auto u = auther->ParseUserID(ctx, token);
    EXPECT_TRUE(u) << u.error().Error();
    return ctx;
  }
  std::string Stamp(const logger::Context& ctx) {
    auto s = cache::CurrentStamp(ctx, *cli, p, cache::table::kStampKind);
    EXPECT_TRUE(s) << s.error().Error();
    return s ? *s : "<failed>";
  }

  std::shared_ptr<auth::Auther> auther;
  std::string token;
};

TEST_P(ReadWithToken, TheDefinitionStampIsReadWithTheTokenAndServedOnce) {
  const std::string before = Stamp(elsewhere);
  auto first = Checked();
  ASSERT_TRUE(cache::NewStamp(elsewhere, *cli, p, cache::table::kStampKind));
  const std::string after = Stamp(elsewhere);
  ASSERT_NE(before, after);
  EXPECT_EQ(Stamp(first), before) << "the stamp read with the token";
  EXPECT_EQ(Stamp(first), after) << "a second read asks Redis";
  // the next request reads the new stamp at once
  EXPECT_EQ(Stamp(Checked()), after);

  // a request's own write: its next read is not the stamp read before it
  auto writer = Checked();
  ASSERT_TRUE(cache::NewStamp(writer, *cli, p, cache::table::kStampKind));
  const std::string written = Stamp(elsewhere);
  EXPECT_NE(written, after);
  EXPECT_EQ(Stamp(writer), written);

  // before any stamp: nothing is read ahead, and the first reader puts one
  ASSERT_TRUE(cli->Del(elsewhere, cache::StampHash(p)).Result());
  auto fresh = Checked();
  const std::string put = Stamp(fresh);
  EXPECT_FALSE(put.empty());
  EXPECT_EQ(Stamp(elsewhere), put);
}

// The check of the permission context reads the same stamp with the token,
// in a slot of its own: the definition view taking its read leaves the
// check's, and a request's own definition write drops both.
TEST_P(ReadWithToken, TheContextCheckHasItsOwnReadOfTheDefinitionStamp) {
  Keys keys(cli);
  auto check = [&](const logger::Context& ctx) {
    auto s = keys.DefinitionStamp(ctx, p);
    EXPECT_TRUE(s) << s.error().Error();
    return s ? *s : "<failed>";
  };
  const std::string before = Stamp(elsewhere);
  auto request = Checked();
  ASSERT_TRUE(cache::NewStamp(elsewhere, *cli, p, cache::table::kStampKind));
  const std::string after = Stamp(elsewhere);
  EXPECT_EQ(Stamp(request), before) << "the definition view's read";
  EXPECT_EQ(check(request), before) << "the check's own read, still there";
  EXPECT_EQ(check(request), after) << "served once";

  auto writer = Checked();
  ASSERT_TRUE(cache::NewStamp(writer, *cli, p, cache::table::kStampKind));
  const std::string written = Stamp(elsewhere);
  EXPECT_EQ(check(writer), written);
  EXPECT_EQ(Stamp(writer), written);
}

TEST_P(ReadWithToken, TheLoginContextIsCheckedAgainstWhatTheTokenCheckRead) {
  cache::user::LoginContexts kept;
  auto read = [&](const logger::Context& ctx) {
    auto m = kept.Get(ctx, *cli, p, "u1");
    EXPECT_TRUE(m) << m.error().Error();
    return m ? json::Value(**m) : json::Value("<failed>");
  };
  const json::Value one(json::Map{{"k", json::Value("one")}}), two(json::Map{{"k", json::Value("two")}}),
      three(json::Map{{"k", json::Value("three")}});
  ASSERT_TRUE(cache::user::SetLogin(elsewhere, *cli, p, "u1", one));
  EXPECT_EQ(read(Checked()), one);

  // rewritten by another process before the request: seen at once
  ASSERT_TRUE(cache::user::SetLogin(elsewhere, *cli, p, "u1", two));
  auto request = Checked();
  EXPECT_EQ(read(request), two);
  // rewritten after its token check: the request answers as of its check,
  // once; its next read and the next request see the rewrite
  auto late = Checked();
  ASSERT_TRUE(cache::user::SetLogin(elsewhere, *cli, p, "u1", three));
  EXPECT_EQ(read(late), two);
  EXPECT_EQ(read(late), three);
  EXPECT_EQ(read(Checked()), three);

  // the request's own rewrite, and a drop by another process
  auto writer = Checked();
  ASSERT_TRUE(cache::user::SetLogin(writer, *cli, p, "u1", one));
  EXPECT_EQ(read(writer), one);
  ASSERT_TRUE(cache::user::DelLogin(elsewhere, *cli, p, "u1"));
  EXPECT_EQ(read(Checked()), json::Value(json::Map{}));
}

TEST_P(ReadWithToken, ALogoutOfAnyProcessRefusesTheTokenAtOnce) {
  Checked();
  ASSERT_TRUE(auther->DestroyToken(elsewhere, token));
  auto ctx = service::contextx::WithReadAhead(logger::Context{});
  auto refused = auther->ParseUserID(ctx, token);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), auth::ErrInvalidToken)) << refused.error().Error();
}

// The single server only: the suites on the shared test cluster hold its lock,
// which this executable's suites do not take.
INSTANTIATE_TEST_SUITE_P(Redis, ReadWithToken, ::testing::Values(false), cache::testutil::TopologyName);

}  // namespace
}  // namespace nb::internal::app::model
