// The official account's logic against a local HTTPS fake: the callback's
// guards (configured token, replay window on an injected clock, nonces
// remembered in Redis) and the user-information call.
#include "internal/app/bll/b_wechat.h"

#include "internal/app/model/model/role_store_for_test.h"
#include "pkg/utils/wechat_util.h"
#include "service/redisdb/testutil.h"
#include "tests/support/https_fake.h"

namespace nb::internal::app::bll {
namespace {

namespace support = nb::tests::support;

// Each test gets its own certificate authority, HTTPS fake and Redis client on top of the model
// store, with the project name keeping folders and keys apart.
class WeChatLogicTest : public model::testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be tested
    // here before going on.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(redis.cli);
    ca = std::make_unique<support::TestCA>(std::filesystem::temp_directory_path() / ("nb-wechat-ca-" + project));
    ASSERT_TRUE(ca->ok);
    // The nickname answer needs the token "tk" and the language, so getting it proves both were
    // sent; every other request receives an errcode and no openid.
    fake = std::make_unique<support::FakeHttps>(*ca, [](const support::FakeRequest& r) {
      if (r.path == "/cgi-bin/user/info" && r.Q("access_token") == "tk" && r.Q("lang") == "zh_CN")
        return support::FakeAnswer{200, R"({"openid":")" + r.Q("openid") + R"(","nickname":"n"})"};
      return support::FakeAnswer{200, R"({"errcode":40003})"};
    });
    caller.Ctx = ctx;
    caller.ProjectID = project;
  }
  // Also runs after a SetUp that stopped early, hence the test of ca. The fake goes before the
  // folder of its certificates.
  void TearDown() override {
    for (const char* k : {"@#$access_token"}) (void)redis.cli->Del(ctx, project + k);
    fake.reset();
    if (ca) std::filesystem::remove_all(ca->dir);
    Store::TearDown();
  }
  // Builds the logic with a clock standing still at now, so the edges of the replay window can be
  // hit to the second. An empty base means the fake.
  std::shared_ptr<WeChat> Logic(const std::string& token, const std::string& base = "") {
    auto ch = std::make_shared<Outside>();
    ch->Https = std::make_shared<::nb::pkg::utils::HttpsClient>(::nb::pkg::utils::HttpsOptions{.CAFile = ca->CAFile()});
    ch->WechatBase = base.empty() ? fake->Base() : base;
    ch->WechatToken = token;
    auto w = WeChat::New({.UserModel = *model::User::New(db),
                          .SettingModel = *model::Setting::New(db),
                          .WeChatModel = *model::WeChat::New(db),
                          .Keys = std::make_shared<model::Keys>(redis.cli),
                          .Channels = ch,
                          .Clock = std::make_shared<service::clock::ManualClock>(
                              service::clock::TimePoint(std::chrono::seconds(now)))});
    EXPECT_TRUE(w);
    return w ? *w : nullptr;
  }
  // Signs with "tok", so it suits only a WeChat built by Logic("tok"); a refusal then comes from
  // the time or the nonce.
  errors::Result<void> Signed(WeChat& w, std::int64_t ts, const std::string& nonce) {
    const std::string t = std::to_string(ts);
    return w.ProcessSignature(caller, t, nonce, ::nb::pkg::utils::MakeSignature("tok", t, nonce).value(), nullptr);
  }
  service::redisdb::testutil::Client redis;
  std::unique_ptr<support::TestCA> ca;
  std::unique_ptr<support::FakeHttps> fake;
  Caller caller;
  std::int64_t now = 1'700'000'000;
};

TEST_P(WeChatLogicTest, CallbacksNeedTheConfiguredTokenAFreshTimeAndANewNonce) {
  auto unset = Logic("");
  // The timestamp "1" is far too old as well, but the expected message is that of the missing
  // token, which shows that the signature step comes first.
  auto r = unset->ProcessSignature(caller, "1", "n", "s", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, kCodeWechatSignature);
  EXPECT_EQ(r.error().Message, "生成微信加密签名失败: 未配置公众号回调令牌");

  auto w = Logic("tok");
  // The last 20 characters of the project, or all of it when shorter, keep the nonces of different
  // projects distinct.
  const std::string tag = project.substr(project.size() > 20 ? project.size() - 20 : 0);
  struct Case {
    std::int64_t shift;
    bool ok;
  } cases[] = {{0, true}, {-300, true}, {300, true}, {-301, false}, {301, false}};
  int i = 0;
  for (const auto& c : cases) {
    // Each case has a fresh nonce, "-n0" to "-n4", so a refusal here can only be due to the time
    // shift.
    auto got = Signed(*w, now + c.shift, tag + "-n" + std::to_string(i++));
    EXPECT_EQ(bool(got), c.ok) << c.shift;
    if (!got) {
      EXPECT_EQ(got.error().Message, kMsgWechatNotWechat);
    }
  }
  // Seen once within the window: the same nonce again is refused.
  EXPECT_FALSE(Signed(*w, now, tag + "-n0"));
  // The signature is right for this text, so the refusal comes from parsing. Read as a float it
  // would be 1700000000, exactly the clock's time.
  auto text = w->ProcessSignature(caller, "17e8", "x" + tag, ::nb::pkg::utils::MakeSignature("tok", "17e8", "x" + tag).value(),
                                  nullptr);
  EXPECT_FALSE(text) << "a timestamp that is no whole number";
  // Claimed nonces would otherwise stay in Redis until they expire. Deleting those of the refused
  // cases does no harm, since DEL ignores missing keys.
  for (int k = 0; k < i; ++k) (void)redis.cli->Del(ctx, project + "@#$wechat_nonce:" + tag + "-n" + std::to_string(k));
  (void)redis.cli->Del(ctx, project + "@#$wechat_nonce:x" + tag);
}

TEST_P(WeChatLogicTest, UserInformationUsesTheCachedTokenAndWrapsTransportFailures) {
  // Seeds the key the token cache reads, so GetUserInfo needs no token request.
  ASSERT_FALSE(redis.cli->Set(ctx, project + "@#$access_token", service::redisdb::Arg(std::string("tk")),
                              std::chrono::seconds(60))
                   .Err());
  auto info = Logic("tok")->GetUserInfo(caller, "o-1");
  ASSERT_TRUE(info) << info.error().Error();
  EXPECT_EQ((*info)["openid"].get_string(), "o-1");
  // Nobody listens there.
  auto down = Logic("tok", "https://127.0.0.1:1")->GetUserInfo(caller, "o-1");
  // The token is still cached, so the failure arises in the user-information call and carries that
  // call's code.
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Code, kCodeWechatUserInfo);
}

INSTANTIATE_TEST_SUITE_P(Dialects, WeChatLogicTest, ::testing::Values(service::reldb::kSqlite),
                         model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
