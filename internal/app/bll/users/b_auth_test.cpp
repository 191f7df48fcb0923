// Login logic against a real store and Redis with a hand-moved clock: the
// lock-out timeline per client key and request kind, status and role
// refusals, stored password forms, the bounded client tables and the
// concurrent-login check of later requests.
#include "service/clock/clock.h"
#include "internal/app/bll/users/b_auth.h"
#include "internal/app/bll/rows/b_new_rows.h"
#include "internal/app/bll/users/b_user_test_support.h"


#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "internal/app/model/model/role_store_for_test.h"
#include "json/json.h"
#include "service/util/hash/hash.h"
#include "pkg/utils/password.h"
#include "service/init/auther/auther.h"
#include "service/pkg/tokenx/tokenx.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;


// Runs stored passwords in three forms against given ones: the HashPassword form, a lower-case
// SHA-1 digest, and plain text. Handing in the stored hash or digest itself must fail, or a leaked
// row would work as a password.
TEST(VerifyStoredPassword, EachStoredForm) {
  const std::string hash = *::nb::pkg::utils::HashPassword("secret");
  const std::string digest = nb::service::util::hash::SHA1("secret");
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string stored, given;
    bool ok;
  } cases[] = {
      {hash, "secret", true},     {hash, "other", false},   {hash, hash, false},
      {digest, "secret", true},   {digest, digest, false},  {upper, "secret", false},
      {upper, upper, true},  // not a lower-case digest: plain text
      {"plain", "plain", true},   {"plain", "plain2", false}, {"", "", false},
      {"", "x", false},           {"x", "", false},
  };
  // A mismatch is an ordinary false and not an error, so the result is checked before its value.
  // An empty stored password matches nothing, not even an empty input.
  for (const auto& c : cases) {
    auto r = VerifyStoredPassword(c.stored, c.given);
    ASSERT_TRUE(r) << r.error().Error();
    EXPECT_EQ(*r, c.ok) << c.stored << " / " << c.given;
  }
}

// Put takes the time of the change and, optionally, the end of a freeze. Entry "a" still answers
// exactly 86400 s after its change and is gone one second later. Entry "b", frozen for three days,
// outlives that day and goes one second after the freeze ends.
TEST(ClientTable, EntriesExpireADayAfterTheirChangeButNotInsideAFreeze) {
  ClientTable<int> t;
  t.Put("a", 1, 1000);
  t.Put("b", 2, 1000, 1000 + 3 * 86400);
  // value_or(0) turns a missing entry into a plain mismatch instead of reading an empty optional.
  EXPECT_EQ(t.Get("a", 1000 + 86400).value_or(0), 1);
  EXPECT_FALSE(t.Get("a", 1000 + 86401));
  EXPECT_EQ(t.Get("b", 1000 + 2 * 86400).value_or(0), 2);
  EXPECT_FALSE(t.Get("b", 1000 + 3 * 86400 + 1));
}

TEST(ClientTable, HoldsABoundedNumberOfClients) {
  ClientTable<int> t;
  // Only k0 is changed at 1000, the others at 1001, so there is exactly one entry that expires
  // first.
  for (std::size_t i = 0; i < ClientTable<int>::kMax; ++i) t.Put("k" + std::to_string(i), 1, i == 0 ? 1000 : 1001);
  // At 2000 none of the entries is a day old, so room can only come from pushing a live one out.
  t.Put("new", 7, 2000);
  EXPECT_EQ(t.Size(), ClientTable<int>::kMax);
  EXPECT_FALSE(t.Get("k0", 2000));  // the one that would expire first gave way
  EXPECT_EQ(t.Get("k1", 2000).value_or(0), 1);
  EXPECT_EQ(t.Get("new", 2000).value_or(0), 7);
}

// Fixture with a fresh store, a real Redis and an Auth driven by a hand-moved clock. Tests change
// client to play another browser, address or the back office, and use Pass to move time.
class AuthLogic : public model::testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so the failure has to be
    // looked up here.
    if (HasFatalFailure()) return;
    const char* addr = std::getenv("NB_REDIS_ADDR");
    ASSERT_TRUE(addr && *addr) << "NB_REDIS_ADDR is not set: start the test servers";
    service::config::RedisConf rc;
    rc.Addrs = {addr};
    auto r = service::redisdb::NewRedisDB(rc);
    ASSERT_TRUE(r) << r.error().Error();
    redis = r->first;
    redisCleanup = r->second;
    auto token = testsupport::TestTokens(redis, project);
    ASSERT_TRUE(token);
    // The row helpers run on the system clock; only Auth gets the manual one, so Pass moves the
    // login logic alone.
    auto built = NewRows({.RoleModel = *model::Role::New(db),
                          .TableSchemaModel = *model::TableSchema::New(db),
                          .TableDataModel = *model::TableData::New(db),
                          .Clock = service::clock::System(),
                          .RootUserName = "root"},
                         {.TableSchemaModel = *model::TableSchema::New(db),
                          .TableDataModel = *model::TableData::New(db),
                          .Clock = service::clock::System(),
                          .RootUserName = "root"},
                         {.RoleModel = *model::Role::New(db),
                          .TableSchemaModel = *model::TableSchema::New(db),
                          .TableDataModel = *model::TableData::New(db),
                          .RootUserName = "root",
                          .Clock = service::clock::System()},
                         {.TableSchemaModel = *model::TableSchema::New(db),
                          .TableDataModel = *model::TableData::New(db),
                          .Clock = service::clock::System(),
                          .RootUserName = "root"});
    ASSERT_TRUE(built) << built.error().Error();
    // The share collaborators (UserBll, Dashboards, Logs) are not set, so only login paths can be
    // tested with this object. Expired = 7200 is the token lifetime the slot test below counts on.
    auto a = Auth::New({.UserModel = *model::User::New(db),
                        .SettingModel = *model::Setting::New(db),
                        .AuthModel = *model::Auth::New(db),
                        .Context = built->Context,
                        .Reads = built->Reads,
                        .Token = token,
                        .Keys = std::make_shared<model::Keys>(redis),
                        .Expired = 7200,
                        .RootUserName = "root",
                        .Clock = clk});
    ASSERT_TRUE(a) << a.error().Error();
    logic = *a;
    caller.Ctx = ctx;
    caller.ProjectID = project;
    client.Address = "10.0.0.1";
    client.UserAgent = "ua";
    // Clears what an aborted earlier run may have left under the same keys.
    ClearRedis();
  }
  // Also runs when SetUp stopped early, hence the null checks. The logic goes before the Redis
  // client it uses, and the store goes last.
  void TearDown() override {
    if (redis) ClearRedis();
    logic.reset();
    redis.reset();
    if (redisCleanup) redisCleanup();
    Store::TearDown();
  }
  // Removes the login hash and the two slot hashes, one for the front and one for the back office.
  void ClearRedis() {
    (void)redis->Del(ctx, service::pkg::tokenx::LoginHash(project), project + ":loginIPCache",
                     project + ":loginIPCacheAdmin");
  }
  // Inserts a user straight into the store. Without a password he gets the hash of "pw", which is
  // why the tests log in with that word.
  void Put(entitys::User u) {
    if (u.Password.empty()) u.Password = *::nb::pkg::utils::HashPassword("pw");
    std::vector<entitys::User> rows{std::move(u)};
    auto r = reldb::InsertAs(*db, ctx, project, rows);
    ASSERT_TRUE(r) << r.error().Error();
  }
  // Writes the single settings row, with the captcha switched off so that wrong passwords can be
  // repeated freely. An empty argument leaves its column unset. The id is fixed, so call it once
  // per test.
  void Settings(const std::string& errorLogin, const std::string& loginLimit = "") {
    std::vector<entitys::Setting> rows(1);
    rows[0].ID = "s1";
    rows[0].NotShowCode = true;
    if (!errorLogin.empty()) rows[0].ErrorLogin = errorLogin;
    if (!loginLimit.empty()) rows[0].LoginLimit = loginLimit;
    auto r = reldb::InsertAs(*db, ctx, project, rows);
    ASSERT_TRUE(r) << r.error().Error();
  }
  // Uses the fixture's caller and client as they are at that moment.
  errors::Result<entitys::User> Verify(const std::string& name, const std::string& password) {
    json::Map body{{"username", json::Value(name)}, {"password", json::Value(password)}};
    return logic->Verify(caller, client, body);
  }
  // The error's data as JSON text, or an empty string for a success or an error without data.
  static std::string Data(const errors::Result<entitys::User>& r) {
    return r || !r.error().Data ? "" : json::MarshalValue(*r.error().Data).value_or("");
  }

  // Must stay declared before clk, whose initial time is built from it.
  std::int64_t now = 1'800'000'000;
  std::shared_ptr<service::clock::ManualClock> clk =
      std::make_shared<service::clock::ManualClock>(service::clock::TimePoint(std::chrono::seconds(now)));
  // Time passes for the logic and for the test's own reckoning alike.
  void Pass(std::int64_t seconds) {
    now += seconds;
    clk->Advance(std::chrono::seconds(seconds));
  }
  std::shared_ptr<service::redisdb::Client> redis;
  std::function<void()> redisCleanup;
  std::shared_ptr<Auth> logic;
  Caller caller;
  LoginClient client;
};

// Two wrong passwords freeze this client for a minute. The test then checks what the freeze
// covers: the right password is refused too, while the back office and another address still get
// in.
TEST_P(AuthLogic, LockOutTimelinePerClientAndKind) {
  entitys::User u;
  u.ID = "u1";
  u.Name = "u1";
  Put(u);
  Settings(R"({"count":2,"duration":{"time":0}})");
  auto w1 = Verify("u1", "bad");
  ASSERT_FALSE(w1);
  // With count 2, the first failure leaves one try and names no waiting time.
  EXPECT_EQ(w1.error().Code, kCodeWrongPasswordLeft);
  EXPECT_EQ(Data(w1), R"({"count":1,"time":""})");
  auto w2 = Verify("u1", "bad");
  EXPECT_EQ(w2.error().Code, kCodeFrozen);
  EXPECT_EQ(Data(w2), R"({"time":"1分"})");  // a time of 0 freezes for 60 s
  Pass(30);
  auto held = Verify("u1", "pw");
  ASSERT_FALSE(held);
  // 30 of the 60 seconds have passed, so 30 remain even for the right password.
  EXPECT_EQ(Data(held), R"({"time":"30秒"})");
  // The back office counts apart and has no lock-out of its own here.
  client.AccessPath = {"admin"};
  auto back = Verify("u1", "bad");
  // The settings hold no lock-out for this kind, so the error is the plain one without a count of
  // tries left.
  EXPECT_EQ(back.error().Code, kCodeWrongPassword);
  EXPECT_TRUE(Verify("u1", "pw"));
  client.AccessPath = {};
  // Another address is another client.
  client.Address = "10.0.0.2";
  EXPECT_TRUE(Verify("u1", "pw"));
  client.Address = "10.0.0.1";
  Pass(31);
  EXPECT_TRUE(Verify("u1", "pw"));  // the freeze is over: the counter goes
  // After 30 + 31 = 61 s the successful login must also have removed the counter, or old failures
  // would add to new ones.
  EXPECT_FALSE(logic->ErrorLoginMap->Get(project + "10.0.0.1ua", now));
  // Captcha flags are never set when the setting says so.
  EXPECT_FALSE(logic->CheckCodeMap->Get(project + "10.0.0.1ua", now));
}

// A freeze of 9e18 seconds overflows a time kept in nanoseconds. It must be capped at the far end;
// a wrapped value could lie in the past and let the client in at once.
TEST_P(AuthLogic, ALockOutPastWhatATimeHoldsFreezesUntilItsEnd) {
  entitys::User u;
  u.ID = "u1";
  u.Name = "u1";
  Put(u);
  Settings(R"({"count":1,"duration":{"time":9000000000000000000}})");
  auto frozen = Verify("u1", "bad");
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().Code, kCodeFrozen);
  // A year later the client is still held.
  Pass(86400 * 365);
  auto held = Verify("u1", "pw");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Code, kCodeFrozen);
  auto stored = (*model::User::New(db))->GetByName(ctx, project, "u1");
  ASSERT_TRUE(stored) << stored.error().Error();
  ASSERT_TRUE(stored->ErrorLoginTimeouttime);
  // 200 years from now is about 8.1e9 s, below the limit of about 9.22e9 s for signed 64-bit
  // nanoseconds, so a capped value passes and a wrapped one would not.
  EXPECT_GT(stored->ErrorLoginTimeouttime->Unix(), now + 86400LL * 365 * 200);
}

// Which of status, disabled flag and roles decides a login. The flag counts only when the status
// is missing or empty: "busy" with disabled = true passes. "close" and "sleep" refuse even though
// the flag is false, and a disabled role refuses a user who is otherwise fine.
TEST_P(AuthLogic, StatusAndRolesDecide) {
  AddRole("r-off", "off", std::nullopt, true);
  struct Case {
    const char* id;
    std::optional<std::string> status;
    std::optional<bool> disabled;
    bool roleOff;
    std::int64_t code;  // 0: passes
  } cases[] = {
      {"a", std::nullopt, true, false, kCodeUserDisabled}, {"b", "", true, false, kCodeUserDisabled},
      {"c", "close", false, false, kCodeUserClosed},      {"d", "sleep", false, false, kCodeUserSleeping},
      {"e", "busy", true, false, 0},                      {"f", std::nullopt, false, true, kCodeRoleDisabled},
      {"g", std::nullopt, std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    // Each case has its own user, so no state is carried from one to the next.
    entitys::User u;
    u.ID = c.id;
    u.Name = c.id;
    u.Status = c.status;
    u.Disabled = c.disabled;
    Put(u);
    if (c.roleOff) Link(c.id, "r-off");
    auto r = Verify(c.id, "pw");
    EXPECT_EQ(r ? 0 : r.error().Code, c.code) << c.id;
  }
}

// Follows one user's login slots with a limit of one: a second browser is refused while the first
// slot lives, takes over once it has expired, and gets nothing when the stored login is gone.
TEST_P(AuthLogic, LaterRequestsOfABrowserAreHeldToTheLimit) {
  entitys::User u;
  u.ID = "u1";
  u.Name = "u1";
  Put(u);
  Settings("", R"({"count":1,"type":"limit"})");
  client.Fingerprint = "A";
  // The login opens the slot for fingerprint A.
  auto login = logic->Login(caller, client, *Verify("u1", "pw"));
  ASSERT_TRUE(login) << login.error().Error();
  const std::string hash = project + ":loginIPCache";
  // A live slot of another browser refuses a new one, naming the user id.
  client.Fingerprint = "B";
  auto refused = logic->CheckRequestSlot(caller, client, "u1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().StatusCode, 417);
  // The message counts the newcomer: one live slot plus this request makes 2 against a limit of 1.
  EXPECT_EQ(refused.error().Message, "用户(u1)超过同时的最大登录人数,当前为(2),最大限制为(1)");
  client.Fingerprint = "A";
  // The browser that holds the slot isn't counted a second time.
  EXPECT_TRUE(logic->CheckRequestSlot(caller, client, "u1"));
  // Once A's slot has expired, B takes its place with the login's expiry.
  Pass(7201);
  client.Fingerprint = "B";
  ASSERT_TRUE(logic->CheckRequestSlot(caller, client, "u1"));
  // Reads the stored hash directly; slots are keyed by fingerprint and user agent, joined by "|".
  auto slots = json::Parse(redis->HGet(ctx, hash, "u1").Val());
  ASSERT_TRUE(slots);
  EXPECT_FALSE(slots->contains("A|ua"));
  // The two defaults differ on purpose: if both values were missing, 0 and -1 would still fail the
  // comparison.
  EXPECT_EQ((*slots)["B|ua"].get_int().value_or(0), (*login)["expiresAt"].get_int().value_or(-1));
  // Without a stored login result a new browser cannot open a slot.
  ASSERT_FALSE(redis->HDel(ctx, service::pkg::tokenx::LoginHash(project), "u1").Err());
  Pass(1'000'000);
  // So much time has passed that no old slot can stand in the way; the refusal has to come from
  // the missing login result.
  client.Fingerprint = "C";
  auto none = logic->CheckRequestSlot(caller, client, "u1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message, "获取当前用户权限信息失败:redis: nil");
  // The back office keeps its own slots and limit (none here).
  client.AccessPath = {"admin"};
  EXPECT_TRUE(logic->CheckRequestSlot(caller, client, "u1"));
  // Without a limit no slot is written, so the lookup ends in an error.
  EXPECT_TRUE(redis->HGet(ctx, project + ":loginIPCacheAdmin", "u1").Err());
}

TEST_P(AuthLogic, AnExpiredAccountGetsNoLogin) {
  entitys::User u;
  u.ID = "u1";
  u.Name = "u1";
  // The account ended ten seconds before the clock's present time.
  u.TimeoutTimeUse = json::Time::FromUnixNano((now - 10) * 1'000'000'000);
  Put(u);
  // The password check itself passes, and the end of the account is noticed by Login.
  auto r = logic->Login(caller, client, *Verify("u1", "pw"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().StatusCode, 423);
  EXPECT_EQ(r.error().Code, kCodeValidityOver);
  // A refused login must leave no entry in the login hash.
  EXPECT_TRUE(redis->HGet(ctx, service::pkg::tokenx::LoginHash(project), "u1").Err());
}

// Checks both idle limits at the edge of what a time holds. One second too many refuses the login
// and names the field; the last fitting second is accepted and stored exactly.
TEST_P(AuthLogic, NoOperationDeadlinesPastWhatATimeHoldsRefuseTheLogin) {
  entitys::User u;
  u.ID = "u1";
  u.Name = "u1";
  Put(u);
  // the last whole second a time value holds, seen from now
  const std::int64_t last = 9'223'372'036 - now;
  // Replaces the settings row, removing the old one first because its id is fixed.
  auto settle = [&](std::int64_t front, std::int64_t back) {
    // (no settings table before the first row: nothing to remove)
    reldb::QueryOption q;
    q.Filter["id"] = json::Value("s1");
    (void)db->DeleteMany(ctx, project, entitys::Setting::TableName(), std::move(q));
    std::vector<entitys::Setting> rows(1);
    rows[0].ID = "s1";
    rows[0].NotShowCode = true;
    rows[0].NoOpExpire = front;
    rows[0].NoOpExpireAdmin = back;
    auto r = reldb::InsertAs(*db, ctx, project, rows);
    ASSERT_TRUE(r) << r.error().Error();
  };
  // Reads the only user back from the store; an empty user stands for none found.
  auto stored = [&] {
    std::vector<entitys::User> users;
    EXPECT_TRUE(reldb::FindManyAs(*db, ctx, project, {}, users));
    return users.empty() ? entitys::User{} : users[0];
  };
  // In each round one side is a second too long and the other just fits. Neither deadline may be
  // stored, so the valid one must not be written before the other is checked.
  for (auto [front, back, field] : {std::tuple{last + 1, last, "noOpExpire"}, std::tuple{last, last + 1, "noOpExpireAdmin"}}) {
    settle(front, back);
    // A failed ASSERT inside the lambda leaves only the lambda, so the test has to stop here
    // itself.
    if (HasFatalFailure()) return;
    auto r = logic->Login(caller, client, *Verify("u1", "pw"));
    ASSERT_FALSE(r) << field;
    EXPECT_EQ(r.error().Code, model::kCodeTimeParse) << field;
    EXPECT_EQ(r.error().Field, field);
    EXPECT_FALSE(stored().NoOpTimeouttime) << field;
    EXPECT_FALSE(stored().NoOpTimeouttimeAdmin) << field;
    EXPECT_TRUE(redis->HGet(ctx, service::pkg::tokenx::LoginHash(project), "u1").Err()) << field;
  }
  // Front and back office get different periods, which would show if the two were mixed up: now +
  // last gives 9223372036, and the back office gets now + 60.
  settle(last, 60);
  ASSERT_TRUE(logic->Login(caller, client, *Verify("u1", "pw")));
  ASSERT_TRUE(stored().NoOpTimeouttime);
  EXPECT_EQ(stored().NoOpTimeouttime->Unix(), 9'223'372'036);
  ASSERT_TRUE(stored().NoOpTimeouttimeAdmin);
  EXPECT_EQ(stored().NoOpTimeouttimeAdmin->Unix(), now + 60);
}

// Each TEST_P above runs once per dialect listed, and here that is SQLite alone.
INSTANTIATE_TEST_SUITE_P(Dialects, AuthLogic, ::testing::Values(service::reldb::kSqlite), model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
