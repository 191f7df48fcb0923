// Login through the running server: the built `core` on SQLite, PostgreSQL
// and MariaDB, reached with a real HTTP client, checked in the database,
// Redis and on the broker.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>
#include <vector>

#include "core/core.grpc.pb.h"
#include "json/json.h"
#include "service/util/hash/hash.h"
#include "service/entitys/user.h"
#include "service/mq/mq.h"
#include "service/mq/test_util.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"

namespace {

namespace fs = std::filesystem;
namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
namespace support = nb::tests::support;
using nb::json::Value;
using nb::service::mq::testing::Inbox;

constexpr const char* kRoot = "rootadmin";


// True when v is the boolean want.
bool Flag(const Value& v, bool want) { return v.if_bool() && *v.if_bool() == want; }

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

class LoginHttp : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  void SetUp() override { Start("lgn"); }
  void BeforeStart() override { clearRedis(); }
  void AfterStop() override { clearRedis(); }
  std::string ExtraConfig() override { return MessageFolder(); }
  // The configuration line of the message folder.
  virtual std::string MessageFolder() const { return "  LocaleDir: " + nb::tests::LocaleDir() + "\n"; }
  void clearRedis() {
    (void)Redis().Del({}, project + "/login", project + ":loginIPCache", project + ":loginIPCacheAdmin");
  }

  support::Reply Do(const std::string& method, const std::string& path, const std::string& body,
                    std::vector<std::string> headers = {}) {
    headers.push_back("Accept-Language: zh");
    return nb::tests::CoreHttpTest::Do(method, path, body, "", std::move(headers));
  }
  // AppService.GetToken with the application's key and secret, in the
  // project unless withProject is false.
  api::Response GrpcToken(const std::string& ak, const std::string& sk, bool withProject = true) {
    auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(core.GrpcPort()), grpc::InsecureChannelCredentials());
    auto stub = core::AppService::NewStub(ch);
    grpc::ClientContext gc;
    gc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    if (withProject) gc.AddMetadata("x-request-project", project);
    api::TokenRequest req;
    req.set_ak(ak);
    req.set_sk(sk);
    api::Response out;
    auto st = stub->GetToken(&gc, req, &out);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return out;
  }
  support::Reply Login(const std::string& name, const std::string& password, std::vector<std::string> headers = {}) {
    Value body = Value::Object({{"username", Value(name)}, {"password", Value(password)}});
    return Do("POST", "/auth/login", nb::json::MarshalValue(body).value_or(""), std::move(headers));
  }
  // The administrator's token; then user u1 with password "pw-1".
  std::string Prepare() {
    auto r = Do("POST", "/register/admin", R"({"password":"abcd1234"})");
    EXPECT_EQ(r.status, 200) << r.body;
    admin = r.header("token");
    auto u = Do("POST", "/user", R"({"id":"u1","name":"u1","password":"pw-1"})", {"Authorization: " + admin});
    EXPECT_EQ(u.status, 200) << u.body;
    return admin;
  }
  void Set(const std::string& members) {
    auto r = Do("PATCH", "/setting", members, {"Authorization: " + admin});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  entitys::User StoredUser(const std::string& id) {
    std::vector<entitys::User> users;
    reldb::QueryOption q;
    q.Filter["id"] = Value(id);
    EXPECT_TRUE(reldb::FindManyAs(Db(), ctx, project, q, users));
    return users.empty() ? entitys::User{} : users.front();
  }

  const nb::logger::Context ctx;
  std::string admin;
};

TEST_P(LoginHttp, VerificationAndLockOutPerClient) {
  // A project without users answers the current-user read with no body.
  auto empty = Do("GET", "/auth/user", "");
  EXPECT_EQ(empty.status, 204);
  EXPECT_TRUE(empty.body.empty()) << empty.body;
  Prepare();

  auto noName = Do("POST", "/auth/login", R"({"password":"x"})");
  EXPECT_EQ(noName.status, 400);
  EXPECT_EQ(noName.code(), 120020002);
  EXPECT_EQ(noName.message(), "传入参数中没有用户名字段");
  EXPECT_EQ(noName.json()["username"].get_string().value_or(""), "传入参数中没有用户名字段");
  EXPECT_EQ(Do("POST", "/auth/login", R"({"username":"u1"})").code(), 120020003);
  EXPECT_EQ(Login("nobody", "x").code(), 120020001);
  EXPECT_EQ(Do("POST", "/auth/login", R"({"username":"u1","password":"x")").status, 400);  // no JSON
  EXPECT_EQ(Do("POST", "/auth/login", std::string(2000, '[') + std::string(2000, ']')).status, 400);

  Set(R"({"errorLogin":{"count":3,"duration":{"time":300}},"notShowCode":true})");
  const std::vector<std::string> ua1{"User-Agent: ua-1"};
  auto w1 = Login("u1", "wrong", ua1);
  EXPECT_EQ(w1.code(), 120020005) << w1.body;
  EXPECT_EQ(w1.message(), "密码错误,还可尝试2次");
  EXPECT_EQ(Login("u1", "wrong", {"User-Agent: ua-1", "x-request-locale: en"}).message(),
            "wrong password, 1 attempts left");
  auto frozen = Login("u1", "wrong", ua1);
  EXPECT_EQ(frozen.code(), 120020004);
  EXPECT_EQ(frozen.message(), "登录失败次数过多,账号已锁定,请5分后再试");
  auto freeze = StoredUser("u1").ErrorLoginTimeouttime;
  ASSERT_TRUE(freeze);
  EXPECT_NEAR(static_cast<double>(freeze->Unix() - Now()), 300, 5);
  // The right password is held back for this client, whatever it forwards.
  EXPECT_EQ(Login("u1", "pw-1", ua1).code(), 120020004);
  EXPECT_EQ(Login("u1", "pw-1", {"User-Agent: ua-1", "X-Forwarded-For: 10.9.9.9"}).code(), 120020004);
  // Another browser is another client.
  EXPECT_EQ(Login("u1", "pw-1", {"User-Agent: ua-2"}).status, 200);
  // The check route verifies alike and answers the record without password.
  EXPECT_EQ(Do("POST", "/user/check", R"({"username":"u1","password":"pw-1"})").status, 401);  // a write
  auto check = Do("POST", "/user/check", R"({"username":"u1","password":"pw-1"})",
                  {"User-Agent: ua-3", "Authorization: " + admin});
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.json()["id"].get_string().value_or(""), "u1");
  EXPECT_EQ(check.body.find("argon2"), std::string::npos) << check.body;
  EXPECT_EQ(Do("POST", "/user/check", R"({"username":"u1","password":"no"})",
               {"User-Agent: ua-3", "Authorization: " + admin})
                .code(),
            120020005);
}

TEST_P(LoginHttp, CaptchaAfterAWrongPassword) {
  Prepare();
  const std::vector<std::string> ua{"User-Agent: ua-c"};
  EXPECT_EQ(Login("u1", "wrong", ua).code(), 120020024);  // lock-out off
  EXPECT_EQ(Login("u1", "pw-1", ua).code(), 120020012);

  auto img = Do("GET", "/auth/captcha", "");
  ASSERT_EQ(img.status, 200) << img.body;
  const std::string cookie = img.header("set-cookie");
  ASSERT_EQ(cookie.rfind("sessionCaptchaId=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("Max-Age=300"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  const std::string session = cookie.substr(17, 36);
  const std::string data = img.json()["data"].get_string().value_or("");
  ASSERT_EQ(data.rfind("data:image/png;base64,", 0), 0u);
  std::string b64 = data.substr(22);
  std::string png(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  ASSERT_GT(n, 24);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 240u);
  EXPECT_EQ(be32(20), 80u);

  auto answer = Redis().Get(ctx, "captcha:" + project + ":" + session);
  ASSERT_FALSE(answer.Err());
  ASSERT_EQ(answer.Val().size(), 6u);
  auto withCode = [&](const std::string& code, const std::string& cookieHeader) {
    Value body = Value::Object({{"username", Value("u1")}, {"password", Value("pw-1")}, {"verifyCode", Value(code)}});
    std::vector<std::string> h = ua;
    if (!cookieHeader.empty()) h.push_back("Cookie: " + cookieHeader);
    return Do("POST", "/auth/login", nb::json::MarshalValue(body).value_or(""), h);
  };
  EXPECT_EQ(withCode(answer.Val(), "").code(), 120020009);
  EXPECT_EQ(withCode(answer.Val(), "sessionCaptchaId=../../etc").code(), 120020009);
  std::string wrong = answer.Val();
  wrong[0] = wrong[0] == '1' ? '2' : '1';
  EXPECT_EQ(withCode(wrong, "sessionCaptchaId=" + session).code(), 120020011);
  // One attempt per captcha: the wrong one used it up.
  EXPECT_EQ(withCode(answer.Val(), "sessionCaptchaId=" + session).code(), 120020011);

  auto again = Do("GET", "/auth/captcha", "", {"Cookie: sessionCaptchaId=" + session});
  ASSERT_EQ(again.status, 200);
  EXPECT_TRUE(again.header("set-cookie").empty());
  auto next = Redis().Get(ctx, "captcha:" + project + ":" + session);
  ASSERT_FALSE(next.Err());
  auto ok = withCode(next.Val(), "sessionCaptchaId=" + session);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(withCode(next.Val(), "sessionCaptchaId=" + session).code(), 120020011);
  // The correct answer cleared the flag.
  EXPECT_EQ(Login("u1", "pw-1", ua).status, 200);
}

TEST_P(LoginHttp, TokensResultsLogsAndStoredDigests) {
  Prepare();
  Set(R"({"loginDuration":{"time":3600}})");
  auto r = Login("u1", "pw-1");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = r.json();
  const std::string access = body["accessToken"].get_string().value_or("");
  EXPECT_EQ(r.header("token"), "Bearer " + access);
  EXPECT_EQ(body["token"].get_string().value_or(""), "Bearer " + access);
  EXPECT_NEAR(static_cast<double>(body["expiresAt"].get_int().value_or(0) - Now()), 3600, 5);
  EXPECT_EQ(body["userId"].get_string().value_or(""), "u1");
  EXPECT_TRUE(Flag(body["isAdmin"], false));
  EXPECT_TRUE(Flag(body["isFirstLogin"], true));  // created users start with it
  auto stored = Redis().HGet(ctx, project + "/login", "u1");
  ASSERT_FALSE(stored.Err());
  EXPECT_EQ(nb::json::Parse(stored.Val()).value_or(Value())["accessToken"].get_string().value_or(""), access);
  ASSERT_TRUE(logs.WaitFor(2));  // the administrator's registration, then this login
  bool published = false;
  for (const auto& m : logs.Got()) {
    auto p = nb::json::Parse(m.payload).value_or(Value());
    if (p["logHandleAction"].get_string().value_or("") == "login" &&
        p["logHandleType"].get_string().value_or("") == "login" && p["user"]["id"].get_string().value_or("") == "u1")
      published = true;
  }
  EXPECT_TRUE(published);
  // The token works on a route that needs one.
  EXPECT_EQ(Do("GET", "/auth/user", "", {"Authorization: Bearer " + access}).status, 200);

  // A SHA-1 digest stored by an older system takes the password once and is
  // replaced by a hash; the digest itself is no password.
  entitys::User row;
  row.Password = nb::service::util::hash::SHA1("old-pass");
  ASSERT_TRUE(reldb::UpdateByIDAs(Db(), ctx, project, Value("u1"), row, reldb::Columns::Only({"password"})));
  EXPECT_EQ(Login("u1", nb::service::util::hash::SHA1("old-pass"), {"User-Agent: d"}).code(), 120020024);
  // (another browser: the wrong attempt asked this one for a captcha)
  EXPECT_EQ(Login("u1", "old-pass", {"User-Agent: d2"}).status, 200);
  EXPECT_EQ(StoredUser("u1").Password.rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(Login("u1", "old-pass", {"User-Agent: d2"}).status, 200);
  // An upper-case digest is compared as plain text.
  row.Password = nb::service::util::hash::SHA1("other");
  for (auto& ch : row.Password) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(reldb::UpdateByIDAs(Db(), ctx, project, Value("u1"), row, reldb::Columns::Only({"password"})));
  EXPECT_EQ(Login("u1", "other", {"User-Agent: d3"}).code(), 120020024);
}

TEST_P(LoginHttp, ConcurrentLoginSlotsAndGate) {
  Prepare();
  Set(R"({"loginLimit":{"count":2,"type":"limit"}})");
  auto f1 = Login("u1", "pw-1", {"X-Fingerprint: f1", "User-Agent: ua"});
  ASSERT_EQ(f1.status, 200) << f1.body;
  ASSERT_EQ(Login("u1", "pw-1", {"X-Fingerprint: f2", "User-Agent: ua"}).status, 200);
  auto f3 = Login("u1", "pw-1", {"X-Fingerprint: f3", "User-Agent: ua"});
  EXPECT_EQ(f3.status, 400);
  EXPECT_EQ(f3.code(), 120020013);
  EXPECT_EQ(f3.message(), "用户(u1)超过同时的最大登录人数,当前为(3),最大限制为(2)");
  auto slots = Redis().HGet(ctx, project + ":loginIPCache", "u1");
  ASSERT_FALSE(slots.Err());
  auto map = nb::json::Parse(slots.Val()).value_or(Value());
  EXPECT_TRUE(map.find("f1|ua") && map.find("f2|ua") && !map.find("f3|ua")) << slots.Val();

  const std::string token = f1.header("token");
  auto gated = [&](std::vector<std::string> h) {
    h.push_back("Authorization: " + token);
    return Do("GET", "/role", "", h);
  };
  auto f9 = gated({"X-Fingerprint: f9", "User-Agent: ua"});
  EXPECT_EQ(f9.status, 417);
  EXPECT_EQ(f9.code(), 123456789);
  EXPECT_EQ(f9.message(), "用户(u1)超过同时的最大登录人数,当前为(3),最大限制为(2)");
  EXPECT_NE(gated({"X-Fingerprint: f1", "User-Agent: ua"}).status, 417);
  EXPECT_EQ(gated({"User-Agent: ua"}).status, 417);  // no fingerprint is one more browser
  // Skipped routes and a forged token pass the gate to their own checks.
  EXPECT_NE(Do("GET", "/setting", "", {"X-Fingerprint: f9", "Authorization: " + token}).status, 417);
  EXPECT_EQ(Do("GET", "/role", "", {"X-Fingerprint: f9", "Authorization: Bearer x.y.z"}).status, 401);
  // The root user is never held to the limit.
  EXPECT_NE(Do("GET", "/role", "", {"X-Fingerprint: f9", "Authorization: " + admin}).status, 417);
  // Refresh renews this browser's slot and takes the project's lifetime.
  Set(R"({"loginDuration":{"time":600}})");
  auto refresh = Do("POST", "/auth/login/refresh-token", "", {"X-Fingerprint: f1", "User-Agent: ua", "Authorization: " + token});
  ASSERT_EQ(refresh.status, 200) << refresh.body;
  EXPECT_NEAR(static_cast<double>(refresh.json()["expiresAt"].get_int().value_or(0) - Now()), 600, 5);
}

TEST_P(LoginHttp, ApplicationTokenServiceTokenAndLogout) {
  Prepare();
  auto app = Do("POST", "/app", R"({"name":"ignored"})", {"Authorization: " + admin});
  ASSERT_EQ(app.status, 200) << app.body;
  const std::string key = app.json()["appKey"].get_string().value_or("");
  const std::string secret = app.json()["appSecret"].get_string().value_or("");
  ASSERT_FALSE(key.empty() || secret.empty()) << app.body;
  for (int i = 0; i < 4; ++i)  // never frozen
    EXPECT_EQ(Do("GET", "/auth/token?appkey=" + support::Escape(key) + "&appsecret=wrong", "").code(), 120020008);
  auto t = Do("GET", "/auth/token?appkey=" + support::Escape(key) + "&appsecret=" + support::Escape(secret), "");
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.json()["expires"].get_int().value_or(0), 31536000000000000);
  EXPECT_EQ(t.header("token"), t.json()["token"].get_string().value_or("x"));
  auto result = nb::json::Parse(Redis().HGet(ctx, project + "/login", t.json()["userId"].get_string().value_or("")).Val());
  ASSERT_TRUE(result);
  EXPECT_TRUE(Flag((*result)["isApp"], true));

  // Other platform services take their token over gRPC; it needs the project.
  auto viaGrpc = GrpcToken(key, secret);
  EXPECT_TRUE(viaGrpc.status());
  EXPECT_EQ(viaGrpc.code(), 200);
  EXPECT_EQ(viaGrpc.info(), "ok");
  auto short_ = nb::json::Parse(viaGrpc.result()).value_or(Value());
  EXPECT_FALSE(short_["accessToken"].get_string().value_or("").empty()) << viaGrpc.result();
  EXPECT_EQ(short_["tokenType"].get_string().value_or(""), "Bearer");
  auto noProject = GrpcToken(key, secret, false);
  EXPECT_FALSE(noProject.status());
  EXPECT_NE((noProject.info() + noProject.detail()).find("无项目信息"), std::string::npos) << noProject.info();

  auto service = Redis().HGet(ctx, "authToken", "default");
  ASSERT_FALSE(service.Err());
  EXPECT_FALSE(nb::json::Parse(service.Val()).value_or(Value())["accessToken"].get_string().value_or("").empty());

  auto login = Login("u1", "pw-1");
  ASSERT_EQ(login.status, 200);
  const std::string token = login.header("token");
  auto out = Do("GET", "/auth/logout", "", {"Authorization: " + token});
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.json()["status"].get_string().value_or(""), "OK");
  auto after = Do("GET", "/auth/logout", "", {"Authorization: " + token});
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.code(), 100010002) << after.body;
  ASSERT_TRUE(logs.WaitFor(3));
  bool logout = false;
  for (const auto& m : logs.Got())
    logout = logout || nb::json::Parse(m.payload).value_or(Value())["logHandleAction"].get_string().value_or("") == "logout";
  EXPECT_TRUE(logout);
}

// Guesses of an application's secret are counted per project, key and
// client on every road: two over HTTP and one over gRPC freeze the key,
// the right secret too, on both.
TEST_P(LoginHttp, ApplicationSecretGuessesFreezeOnEveryRoad) {
  Prepare();
  Set(R"({"errorLogin":{"count":3,"duration":{"time":300}}})");
  auto app = Do("POST", "/app", R"({"name":"ignored"})", {"Authorization: " + admin});
  ASSERT_EQ(app.status, 200) << app.body;
  const std::string key = app.json()["appKey"].get_string().value_or("");
  const std::string secret = app.json()["appSecret"].get_string().value_or("");
  ASSERT_FALSE(key.empty() || secret.empty()) << app.body;
  auto overHttp = [&](const std::string& sk) {
    return Do("GET", "/auth/token?appkey=" + support::Escape(key) + "&appsecret=" + support::Escape(sk), "");
  };
  auto overGrpc = [&](const std::string& sk) { return GrpcToken(key, sk); };
  EXPECT_EQ(overHttp("wrong").code(), 120020008);
  EXPECT_EQ(overHttp("wrong").code(), 120020008);
  EXPECT_EQ(overGrpc("wrong").code(), 120020004);  // the third failure, on the other road, freezes
  auto frozen = overHttp(secret);
  EXPECT_EQ(frozen.code(), 120020004) << frozen.body;
  EXPECT_EQ(overGrpc(secret).code(), 120020004);
  // a right secret clears the count: a key not frozen yet starts again
  Set(R"({"errorLogin":{"count":2,"duration":{"time":300}}})");
  auto other = Do("POST", "/app", R"({"name":"ignored"})", {"Authorization: " + admin});
  ASSERT_EQ(other.status, 200) << other.body;
  const std::string key2 = other.json()["appKey"].get_string().value_or("");
  const std::string secret2 = other.json()["appSecret"].get_string().value_or("");
  auto token2 = [&](const std::string& sk) {
    return Do("GET", "/auth/token?appkey=" + support::Escape(key2) + "&appsecret=" + support::Escape(sk), "");
  };
  EXPECT_EQ(token2("wrong").code(), 120020008);
  EXPECT_EQ(token2(secret2).status, 200);
  EXPECT_EQ(token2("wrong").code(), 120020008) << "the right secret did not clear the count";
}

INSTANTIATE_TEST_SUITE_P(Dialects, LoginHttp, ::testing::Values("sqlite", "postgres", "mysql"));

// The same core without a message folder: texts come from the built-in
// Chinese catalogue, filled from the error's data.
class LoginWithoutMessages : public LoginHttp {
 protected:
  std::string MessageFolder() const override { return ""; }
};

TEST_P(LoginWithoutMessages, WrongPasswordsAnswerTheAttemptsLeft) {
  Prepare();
  Set(R"({"errorLogin":{"count":3,"duration":{"time":300}},"notShowCode":true})");
  const std::vector<std::string> ua{"User-Agent: ua-m"};
  auto w1 = Login("u1", "wrong", ua);
  EXPECT_EQ(w1.code(), 120020005) << w1.body;
  EXPECT_EQ(w1.message(), "密码错误,还可尝试2次") << w1.body;
  auto w2 = Login("u1", "wrong", ua);
  EXPECT_EQ(w2.message(), "密码错误,还可尝试1次") << w2.body;
  auto frozen = Login("u1", "wrong", ua);
  EXPECT_EQ(frozen.code(), 120020004) << frozen.body;
  EXPECT_EQ(frozen.message(), "登录失败次数过多,账号已锁定,请5分后再试") << frozen.body;
  // A code with a text of its own keeps it.
  EXPECT_EQ(Login("nobody", "x").message(), "无用户数据");
}

INSTANTIATE_TEST_SUITE_P(Dialects, LoginWithoutMessages, ::testing::Values("sqlite", "postgres", "mysql"));

// A login waits for its password's verify holding no request worker: with
// one worker and one verify at a time, a request sent behind a burst of
// logins is answered while most of them still wait for theirs.
class LoginOnOneWorker : public LoginHttp {
 protected:
  std::string ExtraHTTP() override { return "Workers: 1"; }
  // a key of the top level: the last line of the configuration
  std::string ExtraConfig() override { return LoginHttp::ExtraConfig() + "Passwords: {Concurrent: 1, Queue: 8}\n"; }
};

TEST_P(LoginOnOneWorker, ABurstOfLoginsLeavesTheWorkerToOthers) {
  Prepare();
  constexpr int kLogins = 8;
  std::atomic<int> answered{0};
  std::vector<int> statuses(kLogins);
  std::vector<std::thread> logins;
  for (int i = 0; i < kLogins; ++i)
    logins.emplace_back([&, i] {
      statuses[i] = Login("u1", "pw-1").status;
      ++answered;
    });
  // once one is answered, the others have long reached the server
  ASSERT_TRUE(nb::tests::Eventually([&] { return answered.load() > 0; }));
  auto other = Do("GET", "/auth/login/dashboard", "");
  const int done = answered.load();
  for (auto& t : logins) t.join();
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_LE(done, kLogins / 2) << "the request waited behind the logins' verifies";
  for (int s : statuses) EXPECT_EQ(s, 200);
}

INSTANTIATE_TEST_SUITE_P(Dialects, LoginOnOneWorker, ::testing::Values("sqlite"));

}  // namespace
