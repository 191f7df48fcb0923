// Language packs, OAuth applications, the SMS templates, the DingTalk and
// WeChat Work lookups of user writes and the official account, through the
// running server on SQLite, PostgreSQL and MariaDB. The outside services are
// local HTTPS fakes whose certificates a test CA issued; the server trusts
// that CA through its configuration.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <regex>

#include "pkg/utils/sms_api.h"
#include "pkg/utils/wechat_util.h"
#include "service/redisdb/testutil.h"
#include "tests/support/core_http.h"
#include "tests/support/https_fake.h"

namespace nb::tests {
namespace {

using support::FakeAnswer;
using support::FakeHttps;
using support::FakeRequest;
using json::Value;

// Drives a running core over HTTP and compares its replies with the stored rows, the Redis keys
// and the requests that the fakes recorded. The fixture makes the CA, then the four fakes, and
// only then starts the core, whose configuration names them. A test sets a handler on the fake it
// needs and writes the matching credentials through PUT /setting. Access tokens are cached in
// Redis under the project prefix, so tests read, preset or delete those keys to choose between a
// cached and a fresh token. The callback token goes into both the configuration and the signatures
// made here, so the two sides agree.
constexpr const char* kCallbackToken = "cb-token";

class Outside : public CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  // The order is fixed: the fakes are built from the CA, and ExtraConfig dereferences the CA and
  // all four fakes, so they must exist before Start.
  void SetUp() override {
    // The dialect and the process id are part of the directory name, so that test processes
    // running side by side on one machine do not write into each other's CA.
    ca = std::make_unique<support::TestCA>(fs::temp_directory_path() /
                                           ("nb-outside-ca-" + GetParam() + "-" + std::to_string(getpid())));
    ASSERT_TRUE(ca->ok) << "openssl could not make the test CA";
    // The fakes begin without a handler. A test that expects an outside call installs one with
    // SetHandler before it sends the request that causes the call.
    for (auto* f : {&ding, &wework, &wechat, &sms}) *f = std::make_unique<FakeHttps>(*ca, nullptr);
    Start("out");
  }
  // Tokens can stay in Redis for up to two hours, so the keys are deleted here rather than left to
  // expire. The fakes go after the base TearDown, and the CA directory goes last, when nothing
  // built on it is left.
  void TearDown() override {
    for (const char* k : {"@#$dingtalk_access_token", "@#$wechatee_access_token", "@#$access_token"})
      raw.Do({"DEL", project + k});
    raw.Do({"DEL", project + ":user"});
    CoreHttpTest::TearDown();
    for (auto* f : {&ding, &wework, &wechat, &sms}) f->reset();
    fs::remove_all(ca->dir);
  }
  // Gives one top-level YAML line. The addresses and the path are quoted because they hold
  // characters such as colons; the token is written bare, so a new value with YAML special
  // characters would need quotes too.
  std::string ExtraConfig() override {
    return "Outside: {DingTalkBase: \"" + ding->Base() + "\", WechatEEBase: \"" + wework->Base() +
           "\", WechatBase: \"" + wechat->Base() + "\", SmsBase: \"" + sms->Base() + "\", CAFile: \"" +
           ca->CAFile() + "\", WechatToken: " + kCallbackToken + "}\n";
  }
  // ASSERT_EQ returns without a value, so this helper has to stay void. A failure is recorded and
  // leaves the helper, not the test body that called it.
  void Settings(const std::string& body) {
    auto r = Do("PUT", "/setting", body, rootToken);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Reads a column straight from the database, past any masking or projection of the HTTP layer.
  // "<no row>" means the id is absent; an empty result means the row exists but the column is
  // missing, null or empty. A check against "" therefore also proves that the row is there.
  std::string Stored(const std::string& table, const std::string& id, const std::string& column) {
    // Identifier quotes and placeholders differ between the dialects, so the store writes both;
    // the id itself travels as a bound parameter.
    auto rows = store->Rows(table, store->Quote("id") + " = " + store->P(1), {Value(id)});
    if (rows.empty()) return "<no row>";
    auto it = rows[0].find(column);
    return it == rows[0].end() || it->second.is_null() ? "" : json::ToDisplayString(it->second);
  }

  // Declared before the fakes and so destroyed after them, as members go in reverse order; the
  // fakes were built from this object.
  std::unique_ptr<support::TestCA> ca;
  std::unique_ptr<FakeHttps> ding, wework, wechat, sms;
  // The fallback keeps a null pointer out of the constructor when NB_REDIS_ADDR is not set.
  service::redisdb::testutil::Raw raw{support::Env("NB_REDIS_ADDR") ? support::Env("NB_REDIS_ADDR") : ""};
};

// ---- language packs ---------------------------------------------------------

TEST_P(Outside, LanguagePacksAreUniqueByExactCodeAndName) {
  // Both anonymous writes must leave nothing behind: the root write below uses the same code and
  // name, and would be refused as a duplicate if either had been stored.
  EXPECT_EQ(Do("POST", "/i18n", R"({"basic":{"code":"x","name":"n"}})", "").code(), 100010002);
  EXPECT_EQ(Do("POST", "/i18n", R"({"basic":{"code":"x","name":"n"}})", "").status, 401);

  auto first = Do("POST", "/i18n", R"({"id":"p1","basic":{"code":"x","name":"n"}})", rootToken);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["InsertedID"].get_string(), "p1");
  auto again = Do("POST", "/i18n", R"({"basic":{"code":"x","name":"other"}})", rootToken);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.message(), "标识[x]已被占用");
  // The field "code" is the envelope's own member: it keeps the numeric code.
  EXPECT_EQ(again.code(), 120010005) << again.body;
  // The reverse case, a free code with a taken name. The reply carries the message twice, once as
  // the envelope's message and once under the name of the field at fault.
  auto sameName = Do("POST", "/i18n", R"({"basic":{"code":"y","name":"n"}})", rootToken);
  EXPECT_EQ(sameName.code(), 120010003);
  EXPECT_EQ(sameName.message(), "名称[n]已被占用");
  EXPECT_EQ(sameName.json()["name"].get_string(), "名称[n]已被占用");
  // A code of two blanks is refused although neither it nor the name is in use.
  EXPECT_EQ(Do("POST", "/i18n", R"({"basic":{"code":"  ","name":"m"}})", rootToken).status, 400);

  // Wildcards and quotes neither widen nor break the match.
  struct Case {
    const char* body;
    int status;
  } cases[] = {
      {R"({"basic":{"code":"abc","name":"n1"}})", 200},
      {R"({"basic":{"code":"a_c","name":"n2"}})", 200},
      {R"({"basic":{"code":"a%","name":"n3"}})", 200},
      {R"({"basic":{"code":"a%","name":"n4"}})", 400},
      {R"({"basic":{"code":"q\"t","name":"n5"}})", 200},
      {R"({"basic":{"code":"q\"t","name":"n6"}})", 400},
      {R"({"basic":{"code":"q\\t","name":"n7"}})", 200},
      {R"({"basic":{"code":"q\\t","name":"n8"}})", 400},
      {R"({"basic":{"name":"nocode"},"advanced":{"k":1}})", 200},
      {R"({"basic":{"code":7,"name":"n9"}})", 200},
  };
  // The rows build on each other, since each accepted pack stays stored. After "abc", the code
  // "a_c" would collide if "_" worked as a wildcard, and "a%" would match both; they are accepted,
  // and only the second "a%" is refused. The names all differ, so a 400 can come from the code
  // alone. A pack without a code, or with a number as its code, is accepted.
  for (const auto& c : cases) EXPECT_EQ(Do("POST", "/i18n", c.body, rootToken).status, c.status) << c.body;

  // A pack keeps its own code; a dotted change replaces "basic" whole.
  EXPECT_EQ(Do("PUT", "/i18n/p1", R"({"basic":{"code":"x","name":"n"},"advanced":{"a":1}})", rootToken).status, 200);
  // "abc" is already the code of another pack, yet it is free as a name: the two fields are
  // checked apart.
  EXPECT_EQ(Do("PATCH", "/i18n/p1", R"({"basic.name":"abc"})", rootToken).status, 200);
  auto got = Do("GET", "/i18n/p1", "", "");
  ASSERT_EQ(got.status, 200) << got.body;
  // The code "x" is gone because the patch named only basic.name, while "advanced", which the
  // patch did not mention, keeps its value.
  EXPECT_EQ(json::MarshalValue(got.json()["basic"]).value(), R"({"name":"abc"})");
  EXPECT_EQ(got.json()["advanced"]["a"].get_int(), 1);
  // "n1" is the name of the pack with code "abc". A dotted change passes through the same
  // uniqueness check as a create and gets the same code.
  EXPECT_EQ(Do("PATCH", "/i18n/p1", R"({"basic.name":"n1"})", rootToken).code(), 120010003);

  // Lists without a projection answer ids only; reads need no token.
  auto list = Do("GET", "/i18n?query=" + support::Escape(R"({"withCount":true})"), "", "");
  ASSERT_EQ(list.status, 200) << list.body;
  // Eight packs: p1 and the seven rows of the table above that expect 200. The refused writes add
  // none.
  EXPECT_EQ(list.header("count"), "8");
  // Held in a variable because if_list() points into the value, which has to outlive the whole
  // loop and not just the range expression.
  const auto packs = list.json();
  for (const auto& e : *packs.if_list()) {
    EXPECT_TRUE(e.contains("id"));
    EXPECT_FALSE(e.contains("basic")) << list.body;
  }
  auto unknown = Do("GET", "/i18n/none", "", "");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{}");
  EXPECT_EQ(Do("DELETE", "/i18n/none", "", rootToken).status, 200);
  // Reading or deleting a pack that does not exist counts as success, but changing one is an
  // error, and the change must not create the row.
  auto patchNone = Do("PATCH", "/i18n/none", R"({"basic":{"name":"zz"}})", rootToken);
  EXPECT_EQ(patchNone.code(), 100030002);
  EXPECT_EQ(Stored("i18n", "none", "id"), "<no row>");
  EXPECT_EQ(Do("DELETE", "/i18n/p1", "", "").status, 401);
  EXPECT_EQ(Do("DELETE", "/i18n/p1", "", rootToken).status, 200);
  EXPECT_EQ(Stored("i18n", "p1", "id"), "<no row>");
}

// ---- OAuth applications ---------------------------------------------------

TEST_P(Outside, OauthAppsGetIssuedCredentialsAndMaskTheSecret) {
  EXPECT_EQ(Do("GET", "/oauthApp", "", "").status, 401);
  EXPECT_EQ(Do("GET", "/oauthApp/a1", "", "").status, 401);
  EXPECT_EQ(Do("POST", "/oauthApp", R"({"name":"app"})", "").status, 401);

  // The body brings its own clientid and clientsecret. Both are ignored, which the UUID pattern
  // below shows, as "mine" cannot match it.
  auto made = Do("POST", "/oauthApp",
                 R"({"id":"a1","name":"app","clientid":"mine","clientsecret":"mine","domain":"https://d"})", rootToken);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id1 = Stored("oauth_app", "a1", "clientid"), secret1 = Stored("oauth_app", "a1", "clientsecret");
  // regex_match needs the whole text to fit, so the mask, "<no row>" or a UUID with anything
  // around it would fail as well.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(id1, uuid)) << id1;
  EXPECT_TRUE(std::regex_match(secret1, uuid)) << secret1;
  EXPECT_NE(id1, secret1);
  // Shown once, in the reply of the write that issued it.
  EXPECT_EQ(made.json()["clientsecret"].get_string(), secret1);
  EXPECT_EQ(made.json()["InsertedID"].get_string(), "a1");

  auto got = Do("GET", "/oauthApp/a1", "", rootToken);
  ASSERT_EQ(got.status, 200) << got.body;
  // From the first read on, the secret appears as six asterisks whatever its length, while the
  // clientid stays readable.
  EXPECT_EQ(got.json()["clientsecret"].get_string(), "******");
  EXPECT_EQ(got.json()["clientid"].get_string(), id1);
  EXPECT_EQ(got.json()["domain"].get_string(), "https://d");

  // A change without credentials, or with the mask sent back, keeps them.
  EXPECT_EQ(Do("PATCH", "/oauthApp/a1", R"({"redirect_uri":"https://d/cb","clientsecret":"******"})", rootToken).status,
            200);
  // An empty name in a change is ignored rather than refused: the row still says "app" below. On a
  // create, a blank name is an error, 120010002.
  EXPECT_EQ(Do("PATCH", "/oauthApp/a1", R"({"name":""})", rootToken).status, 200);
  EXPECT_EQ(Stored("oauth_app", "a1", "clientsecret"), secret1);
  EXPECT_EQ(Stored("oauth_app", "a1", "clientid"), id1);
  EXPECT_EQ(Stored("oauth_app", "a1", "name"), "app");
  EXPECT_EQ(Stored("oauth_app", "a1", "redirect_uri"), "https://d/cb");

  // A replace issues both anew.
  auto replaced = Do("PUT", "/oauthApp/a1", R"({"name":"app","clientsecret":"mine"})", rootToken);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  const std::string id2 = Stored("oauth_app", "a1", "clientid"), secret2 = Stored("oauth_app", "a1", "clientsecret");
  EXPECT_TRUE(std::regex_match(secret2, uuid));
  // Compared with the values kept from the create, since a well-formed UUID alone would not show
  // that new ones were issued.
  EXPECT_NE(id2, id1);
  EXPECT_NE(secret2, secret1);
  EXPECT_EQ(replaced.json()["clientsecret"].get_string(), secret2);
  EXPECT_EQ(Stored("oauth_app", "a1", "domain"), "") << "a replace writes the whole record";

  ASSERT_EQ(Do("POST", "/oauthApp", R"({"id":"a2","name":"other"})", rootToken).status, 200);
  EXPECT_EQ(Do("POST", "/oauthApp", R"({"name":"other"})", rootToken).code(), 120010003);
  EXPECT_EQ(Do("POST", "/oauthApp", R"({"name":" "})", rootToken).code(), 120010002);
  auto rename = Do("PATCH", "/oauthApp/a2", R"({"name":"app"})", rootToken);
  EXPECT_EQ(rename.code(), 120010003);
  EXPECT_EQ(rename.json()["name"].get_string(), "名称[app]已被占用");
  // Sending a record its own name is no conflict, so the uniqueness check has to leave out the
  // record being changed.
  EXPECT_EQ(Do("PATCH", "/oauthApp/a2", R"({"name":"other"})", rootToken).status, 200);

  auto list = Do("GET", "/oauthApp", "", rootToken);
  ASSERT_EQ(list.status, 200) << list.body;
  const auto apps = list.json();
  // Only a1 and a2 are left: the anonymous, the duplicate and the blank-named creates stored
  // nothing.
  ASSERT_EQ(apps.size(), 2u) << list.body;
  for (const auto& e : *apps.if_list()) {
    EXPECT_TRUE(e.contains("id") && e.contains("name")) << list.body;
    EXPECT_FALSE(e.contains("clientid") || e.contains("clientsecret")) << list.body;
  }
  // Asking for clientsecret by name in the projection must not get round the mask. The field is
  // delivered, but masked as in the single read.
  auto asked = Do("GET", "/oauthApp?query=" + support::Escape(R"({"project":{"clientsecret":1}})"), "", rootToken);
  const auto masked = asked.json();
  ASSERT_EQ(masked.size(), 2u) << asked.body;
  for (const auto& e : *masked.if_list()) EXPECT_EQ(e["clientsecret"].get_string(), "******") << asked.body;

  EXPECT_EQ(Do("DELETE", "/oauthApp/none", "", rootToken).status, 200);
  EXPECT_EQ(Do("PATCH", "/oauthApp/none", R"({"domain":"x"})", rootToken).code(), 100030002);
  EXPECT_EQ(Stored("oauth_app", "none", "id"), "<no row>");
  EXPECT_EQ(Do("DELETE", "/oauthApp/a2", "", rootToken).status, 200);
  EXPECT_EQ(Stored("oauth_app", "a2", "id"), "<no row>");
}

// ---- SMS templates ----------------------------------------------------------

TEST_P(Outside, SmsTemplatesComeSignedFromTheServiceUnchanged) {
  // Nested objects, a number and empty strings are in here so that the comparison of the whole
  // reply notices a field that was dropped or changed its type on the way.
  const std::string answer =
      R"({"RequestId":"R1","Code":"OK","Message":"OK","SmsTemplateList":[{"TemplateCode":"SMS_1","TemplateName":"t",)"
      R"("TemplateType":0,"AuditStatus":"AUDIT_STATE_PASS","TemplateContent":"c","CreateDate":"2024-01-01 00:00:00",)"
      R"("OrderId":"o","Reason":{"RejectDate":"","RejectSubInfo":"","RejectInfo":""}}]})";
  // Plays the service's checks in order: first the access key, then the signature. The signature
  // cannot cover itself, so it is split off and the remaining parameters are signed again with the
  // secret "ss". A request that was signed with another secret, or changed after signing, gets the
  // 400.
  sms->SetHandler([&](const FakeRequest& r) {
    pkg::utils::Params p;
    std::string sig;
    for (const auto& [k, v] : r.query)
      if (k == "Signature") sig = v;
      else p.emplace_back(k, v);
    if (r.query.count("AccessKeyId") == 0 || r.query.at("AccessKeyId") != "sk")
      return FakeAnswer{404, R"({"Code":"InvalidAccessKeyId.NotFound","Message":"Specified access key is not found."})"};
    if (sig != pkg::utils::SmsSignature("GET", p, "ss"))
      return FakeAnswer{400, R"({"Code":"SignatureDoesNotMatch","Message":"bad"})"};
    return FakeAnswer{200, answer};
  });
  EXPECT_EQ(Do("GET", "/sms/template", "", "").status, 401);
  // Without keys the service is still asked, and refuses.
  auto none = Do("GET", "/sms/template", "", rootToken);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.code(), 120120001);
  // One request, not two: the anonymous read was stopped inside the core, and only root's reached
  // the service. Its 404 becomes a 400 with 120120001 in the core's reply.
  EXPECT_EQ(sms->Seen("/").size(), 1u);

  Settings(R"({"sms":{"appKey":"sk","appSecret":"ss","signName":"n"}})");
  auto r = Do("GET", "/sms/template", "", rootToken);
  ASSERT_EQ(r.status, 200) << r.body;
  // Both sides pass through the same parse and marshal, so whitespace does not count but each
  // value does.
  EXPECT_EQ(json::MarshalValue(r.json()).value(), json::MarshalValue(json::Parse(answer).value()).value());
  // The fake was not cleared since the keyless attempt, so back() picks the latest request, the
  // one that was accepted.
  auto seen = sms->Seen("/").back();
  EXPECT_EQ(seen.query["Action"], "QuerySmsTemplateList");
  EXPECT_EQ(seen.query["RegionId"], "cn-hangzhou");
  EXPECT_EQ(seen.query["PageIndex"], "1");
  EXPECT_EQ(seen.query["PageSize"], "50");

  // The key stays right, so the request gets past the first check of the fake and fails at the
  // signature. The new secret is used on the next request, without a restart.
  Settings(R"({"sms":{"appKey":"sk","appSecret":"wrong","signName":"n"}})");
  auto bad = Do("GET", "/sms/template", "", rootToken);
  EXPECT_EQ(bad.code(), 120120001);
  EXPECT_NE(bad.message().find("SignatureDoesNotMatch"), std::string::npos) << bad.body;
}

// ---- DingTalk and WeChat Work -------------------------------------------------

TEST_P(Outside, DingTalkLookupCachesItsTokenAndKeepsErrmsgAsText) {
  // Atomic because the handler runs while the fake serves a request and the test body changes the
  // value between requests. Zero stands for an answer that states no useful lifetime.
  std::atomic<int> expires{0};
  ding->SetHandler([&](const FakeRequest& r) {
    if (r.path == "/gettoken") {
      if (r.Q("appkey") != "dk" || r.Q("appsecret") != "ds")
        return FakeAnswer{200, R"({"errcode":40089,"errmsg":"不合法的appkey或appSecret"})"};
      return FakeAnswer{200, R"({"errcode":0,"access_token":"dt1","expires_in":)" + std::to_string(expires) + "}"};
    }
    // The phone number selects the answer: 138 is the plain success, 137 a success under HTTP
    // status 500, and any other number an error. The percent sign in that errmsg would be mangled
    // if the text were ever used as a format string.
    if (r.path == "/user/get_by_mobile") {
      if (r.Q("access_token") != "dt1") return FakeAnswer{200, R"({"errcode":40014,"errmsg":"bad token"})"};
      if (r.Q("mobile") == "138") return FakeAnswer{200, R"({"errcode":0,"contactType":0,"userid":"ding-1"})"};
      // HTTP status says nothing: only the body counts
      if (r.Q("mobile") == "137") return FakeAnswer{500, R"({"errcode":0,"userid":"ding-2"})"};
      return FakeAnswer{200, R"({"errcode":60121,"errmsg":"50%无"})"};
    }
    return FakeAnswer{404, "{}"};
  });
  // No credentials: the token request fails and the user is not written.
  auto refused = Do("POST", "/user", R"({"id":"u0","name":"u0","password":"abcd1234","binddingtalk":true,"phone":"138"})",
                    rootToken);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.code(), 120190008);
  EXPECT_EQ(Stored("user", "u0", "id"), "<no row>");
  EXPECT_EQ(raw.Int({"EXISTS", project + "@#$dingtalk_access_token"}), 0);

  Settings(R"({"dingtalk":{"appKey":"dk","appSecret":"ds"}})");
  // Clears the recorded requests but not the handler, so the counts below start from zero while
  // the fake goes on answering.
  ding->Reset();
  auto made = Do("POST", "/user", R"({"id":"u1","name":"u1","password":"abcd1234","binddingtalk":true,"phone":"138"})",
                 rootToken);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(Stored("user", "u1", "dduserid"), "ding-1");
  // The service stated 0 seconds, and the token is cached all the same, for 7200. The margin of
  // 100 seconds covers the time between the write and this reading.
  auto ttl = raw.Int({"TTL", project + "@#$dingtalk_access_token"});
  EXPECT_GT(ttl, 7100);
  EXPECT_LE(ttl, 7200);
  EXPECT_EQ(ding->Seen("/gettoken").size(), 1u);

  // The cached token: one outside call per lookup.
  ding->Reset();
  ASSERT_EQ(Do("POST", "/user", R"({"id":"u2","name":"u2","password":"abcd1234","binddingtalk":true,"phone":"137"})",
               rootToken).status,
            200);
  EXPECT_EQ(ding->Seen().size(), 1u);
  EXPECT_EQ(Stored("user", "u2", "dduserid"), "ding-2");
  auto unknown = Do("POST", "/user", R"({"id":"u3","name":"u3","password":"abcd1234","binddingtalk":true,"phone":"1"})",
                    rootToken);
  EXPECT_EQ(unknown.code(), 120190008);
  EXPECT_EQ(unknown.message(), "50%无");
  EXPECT_EQ(Stored("user", "u3", "id"), "<no row>");
  // Binding off or no phone: nobody is asked.
  ding->Reset();
  ASSERT_EQ(Do("POST", "/user", R"({"id":"u4","name":"u4","password":"abcd1234","binddingtalk":true})", rootToken).status,
            200);
  EXPECT_TRUE(ding->Seen().empty());

  // A token whose expiry the service states is cached for that long.
  raw.Do({"DEL", project + "@#$dingtalk_access_token"});
  // Takes effect only because the cached token was deleted first. With a token in Redis the core
  // would not ask /gettoken and would never see the new lifetime.
  expires = 600;
  ASSERT_EQ(Do("POST", "/user", R"({"id":"u5","name":"u5","password":"abcd1234","binddingtalk":true,"phone":"138"})",
               rootToken).status,
            200);
  ttl = raw.Int({"TTL", project + "@#$dingtalk_access_token"});
  EXPECT_GT(ttl, 500);
  EXPECT_LE(ttl, 600);
}

TEST_P(Outside, WechatEELookupReportsTheServiceErrorAndStoresTheUserid) {
  // Lets one handler serve both phases: while it is set, the token request fails; once cleared,
  // the same settings and the same user write succeed.
  std::atomic<bool> badCorp{true};
  wework->SetHandler([&](const FakeRequest& r) {
    if (r.path == "/cgi-bin/gettoken") {
      if (badCorp) return FakeAnswer{200, R"({"errcode":40013,"errmsg":"invalid corpid"})"};
      if (r.Q("corpid") != "c1" || r.Q("corpsecret") != "s1") return FakeAnswer{200, R"({"errcode":1})"};
      return FakeAnswer{200, R"({"errcode":0,"errmsg":"ok","access_token":"wt1","expires_in":7200})"};
    }
    // A GET or a wrong token falls through to the 404 below, so the userid can come only from a
    // POST that carries the cached or fresh token and the number in its JSON body.
    if (r.path == "/cgi-bin/user/getuserid" && r.method == "POST" && r.Q("access_token") == "wt1") {
      auto body = json::Parse(r.body);
      if (body && (*body)["mobile"].get_string() == "139")
        return FakeAnswer{200, R"({"errcode":0,"errmsg":"ok","userid":"wx-9"})"};
      return FakeAnswer{200, R"({"errcode":46004,"errmsg":"user no exist"})"};
    }
    return FakeAnswer{404, "{}"};
  });
  Settings(R"({"wechatEE":{"corpid":"c1","secret":"s1","agentid":1}})");
  auto refused = Do("POST", "/user", R"({"id":"w1","name":"w1","password":"abcd1234","bindwechatee":true,"phone":"139"})",
                    rootToken);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.code(), 120190020);
  EXPECT_EQ(refused.message(), "错误代码:40013,错误消息:invalid corpid");
  EXPECT_EQ(raw.Int({"EXISTS", project + "@#$wechatee_access_token"}), 0);

  // The id w1 is used again on purpose: had the refused write left a row, this create would not be
  // the first for it.
  badCorp = false;
  auto made = Do("POST", "/user", R"({"id":"w1","name":"w1","password":"abcd1234","bindwechatee":true,"phone":"139"})",
                 rootToken);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(Stored("user", "w1", "wechateeuserid"), "wx-9");
  auto ttl = raw.Int({"TTL", project + "@#$wechatee_access_token"});
  EXPECT_GT(ttl, 7100);
  // The code is the same for both failures, but the message is not: a refused token request is
  // reported with the service's number and text, a refused lookup with the text alone.
  auto missing = Do("POST", "/user", R"({"id":"w2","name":"w2","password":"abcd1234","bindwechatee":true,"phone":"1"})",
                    rootToken);
  EXPECT_EQ(missing.code(), 120190020);
  EXPECT_EQ(missing.message(), "user no exist");
}

// ---- the official account ---------------------------------------------------

std::string Now() { return std::to_string(std::time(nullptr)); }

TEST_P(Outside, CallbackVerificationNeedsWechatsFreshSignature) {
  // Nothing is escaped here, so callers pass text that is already encoded. A null echostr leaves
  // the parameter out, whereas the other three are always sent and an empty value stands for a
  // missing one.
  auto verify = [&](const std::string& ts, const std::string& nonce, const std::string& sig, const char* echostr) {
    std::string q = "/wechat?timestamp=" + ts + "&nonce=" + nonce + "&signature=" + sig;
    if (echostr) q += std::string("&echostr=") + echostr;
    return Do("GET", q, "", "");
  };
  const std::string ts = Now();
  auto sign = [&](const std::string& t, const std::string& n) {
    return pkg::utils::MakeSignature(kCallbackToken, t, n).value();
  };
  // Nonces stay in Redis for minutes: this run's own, so a reused process id
  // cannot meet an earlier run's.
  const std::string n1 = "n1-" + ts;
  auto good = verify(ts, n1, sign(ts, n1), "e%20cho");
  ASSERT_EQ(good.status, 200) << good.body;
  // The reply is the decoded echostr alone, without the JSON quotes that an ordinary answer would
  // have.
  EXPECT_EQ(good.body, "e cho");
  // The same request again is a replay.
  auto replay = verify(ts, n1, sign(ts, n1), "e%20cho");
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.message(), "该请求不是微信发来的");

  struct Case {
    std::string ts, nonce, sig;
    const char* echostr;
    const char* message;
  } cases[] = {
      {"", "n3", "x", "e", "微信发来的请求中未包含timestamp或其类型错误"},
      {ts, "", "x", "e", "微信发来的请求中未包含nonce或其类型错误"},
      {ts, "n3", "", "e", "微信发来的请求中未包含signature或其类型错误"},
      {ts, "n3", sign(ts, "n3"), nullptr, "微信发来的请求中未包含echostr或其类型错误"},
      {ts, "n4", sign(ts, "n5"), "e", "该请求不是微信发来的"},
      {ts, "n4", sign(ts, "n4").substr(1), "e", "该请求不是微信发来的"},
  };
  // The first three rows carry a useless or empty signature and still get the message about the
  // parameter, so presence is checked before the signature. The fourth is signed correctly and
  // lacks only echostr. The last two have a signature made for another nonce and one with its
  // first character cut off, which a comparison over the shorter length would let through.
  for (const auto& c : cases) {
    auto r = verify(c.ts, c.nonce, c.sig, c.echostr);
    EXPECT_EQ(r.status, 400) << c.message;
    EXPECT_EQ(r.code(), 123456789) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
  // Signed, but too old or from the future: a minute past the five allowed,
  // so that a slow answer cannot bring a future stamp back into the window.
  for (long shift : {-360L, 360L}) {
    // The shifted time is also part of the nonce, so the two requests have different nonces and
    // are refused for their age, not as replays.
    std::string t = std::to_string(std::time(nullptr) + shift);
    auto r = verify(t, "n6" + t, sign(t, "n6" + t), "e");
    EXPECT_EQ(r.message(), "该请求不是微信发来的") << shift;
  }
}

TEST_P(Outside, ScanEventBindsTheUserAndRewritesItsCacheEntry) {
  ASSERT_EQ(Do("POST", "/user", R"({"id":"b1","name":"b1","password":"abcd1234","nickName":"Nick"})", rootToken).status,
            200);
  // Numbers the calls of event and gives each its own nonce and openid. The unsigned call is 1, so
  // the first accepted scan brings open-2 and the next open-3. An event call inserted earlier
  // shifts these expected values; the oversized request does not count, as it bypasses the lambda.
  int n = 0;
  auto event = [&](const std::string& key, bool signedRight = true) {
    const std::string ts = Now(), nonce = "ev" + std::to_string(++n) + "-" + ts;
    // For a wrong signature the text "x" is signed instead of the nonce, which gives a value of
    // the right form that does not belong to this request.
    std::string sig = pkg::utils::MakeSignature(kCallbackToken, ts, signedRight ? nonce : "x").value();
    std::string xml = "<xml><ToUserName><![CDATA[gh_1]]></ToUserName><FromUserName><![CDATA[open-" + std::to_string(n) +
                      "]]></FromUserName><CreateTime>1</CreateTime><MsgType><![CDATA[event]]></MsgType>"
                      "<Event><![CDATA[subscribe]]></Event><EventKey><![CDATA[" + key +
                      "]]></EventKey><Ticket><![CDATA[t]]></Ticket></xml>";
    return Do("POST", "/wechat?timestamp=" + ts + "&nonce=" + nonce + "&signature=" + sig, xml, "");
  };
  // Unsigned: refused before the body is read.
  EXPECT_EQ(event("qrscene_" + project + "@#$b1", false).message(), "该请求不是微信发来的");
  EXPECT_EQ(Stored("user", "b1", "openid"), "");
  {
    // Signed, but larger than any event: the frame refuses an anonymous
    // body of that size before the handler sees it.
    const std::string ts = Now(), nonce = "big";
    std::string sig = pkg::utils::MakeSignature(kCallbackToken, ts, nonce).value();
    // The padding alone is 64 * 1024 = 65536 characters; the markup comes on top of that.
    auto big = Do("POST", "/wechat?timestamp=" + ts + "&nonce=" + nonce + "&signature=" + sig,
                  "<xml><FromUserName>o</FromUserName><EventKey>" + project + "@#$b1</EventKey><Pad>" +
                      std::string(64 * 1024, 'a') + "</Pad></xml>",
                  "");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(Stored("user", "b1", "openid"), "");
  }

  auto bound = event("qrscene_" + project + "@#$b1");
  ASSERT_EQ(bound.status, 200) << bound.body;
  EXPECT_EQ(bound.body, "\"\"");
  EXPECT_EQ(Stored("user", "b1", "openid"), "open-2");
  // The event carries no name at all; the value equals the nickName given when the user was
  // created.
  EXPECT_EQ(Stored("user", "b1", "openName"), "Nick");
  // The cache entry is a JSON text in the hash of the project's users, with the user id as field.
  // It must show the new openid at once and must not carry the password.
  auto cached = json::Parse(raw.Str({"HGET", project + ":user", "b1"}));
  ASSERT_TRUE(cached) << raw.Str({"HGET", project + ":user", "b1"});
  EXPECT_EQ((*cached)["openid"].get_string(), "open-2");
  EXPECT_FALSE(cached->contains("password"));

  // A scan while already following carries the bare scene; the last scan wins.
  ASSERT_EQ(event(project + "@#$b1").status, 200);
  EXPECT_EQ(Stored("user", "b1", "openid"), "open-3");

  // Without "@#$" the scene cannot be split into project and user, which is an error of its own.
  // With a proper project but an unknown user, the event fails later and may create neither a row
  // nor a cache entry.
  auto noProject = event("qrscene_b1");
  EXPECT_EQ(noProject.code(), 120160001);
  EXPECT_EQ(noProject.message(), "传回来的事件KEY值中不含项目名称");
  auto nobody = event(project + "@#$ghost");
  EXPECT_EQ(nobody.code(), 100030002);
  EXPECT_EQ(Stored("user", "ghost", "id"), "<no row>");
  EXPECT_EQ(raw.Str({"HGET", project + ":user", "ghost"}), "");
}

TEST_P(Outside, QRCodeRenewsAStaleTokenOnceAndTemplatesNeedAToken) {
  std::atomic<bool> tokenRefused{false};
  std::atomic<int> qrFault{0};  // 0: stale tokens only; 1: every call 40001; 2: another failure
  wechat->SetHandler([&](const FakeRequest& r) {
    if (r.path == "/cgi-bin/token") {
      if (tokenRefused || r.Q("grant_type") != "client_credential" || r.Q("appid") != "a1" ||
          r.Q("secret") != "ws")
        return FakeAnswer{200, R"({"errcode":40013,"errmsg":"invalid appid"})"};
      return FakeAnswer{200, R"({"access_token":"fresh","expires_in":7200})"};
    }
    if (r.path == "/cgi-bin/qrcode/create") {
      if (qrFault == 2) return FakeAnswer{200, R"({"errcode":45009,"errmsg":"api freq out of limit"})"};
      // Any token but "fresh" is refused with 40001, the answer that makes the core renew its
      // token. Fault 1 gives this answer to the fresh token too.
      if (r.Q("access_token") != "fresh" || qrFault == 1)
        return FakeAnswer{200, R"({"errcode":40001,"errmsg":"invalid credential"})"};
      return FakeAnswer{200, R"({"ticket":"T1","expire_seconds":0,"url":"http://weixin.qq.com/q/x"})"};
    }
    if (r.path == "/cgi-bin/template/get_all_private_template")
      return FakeAnswer{200, R"({"template_list":[{"template_id":"tp1","title":"t"}]})"};
    return FakeAnswer{404, "{}"};
  });
  Settings(R"({"wechat":{"appid":"a1","secret":"ws"}})");
  EXPECT_EQ(Do("POST", "/wechat/qrcode", "", "").status, 401);
  EXPECT_EQ(Do("GET", "/wechat/template", "", "").status, 401);
  EXPECT_TRUE(wechat->Seen().empty());

  // Presets the cache so that the first attempt fails. The path is then create with "stale",
  // 40001, one token request, create with "fresh", success: two create calls and one token call,
  // as counted below.
  raw.Do({"SET", project + "@#$access_token", "stale"});
  auto qr = Do("POST", "/wechat/qrcode", "", rootToken);
  ASSERT_EQ(qr.status, 200) << qr.body;
  EXPECT_EQ(qr.json()["ticket"].get_string(), "T1");
  EXPECT_EQ(wechat->Seen("/cgi-bin/token").size(), 1u);
  auto calls = wechat->Seen("/cgi-bin/qrcode/create");
  ASSERT_EQ(calls.size(), 2u);
  // The second call is the repeat after the renewal and must carry the full body again. Its scene
  // has the form project, "@#$", user id, which is what a scan event brings back.
  auto body = json::Parse(calls[1].body).value();
  EXPECT_EQ(body["action_name"].get_string(), "QR_LIMIT_STR_SCENE");
  EXPECT_EQ(body["action_info"]["scene"]["scene_str"].get_string(), project + "@#$" + kRoot);
  EXPECT_EQ(raw.Str({"GET", project + "@#$access_token"}), "fresh");

  auto templates = Do("GET", "/wechat/template", "", rootToken);
  ASSERT_EQ(templates.status, 200) << templates.body;
  EXPECT_EQ(templates.json()["template_list"][0]["template_id"].get_string(), "tp1");

  // Still refused after the renewal: 120160005; another refusal: 120160004, no renewal.
  qrFault = 1;
  wechat->Reset();
  EXPECT_EQ(Do("POST", "/wechat/qrcode", "", rootToken).code(), 120160005);
  // The cached "fresh" is refused, renewed once and refused again, and then the core gives up: one
  // token call and two create calls, so the renewal cannot loop.
  EXPECT_EQ(wechat->Seen("/cgi-bin/token").size(), 1u);
  EXPECT_EQ(wechat->Seen("/cgi-bin/qrcode/create").size(), 2u);
  qrFault = 2;
  wechat->Reset();
  EXPECT_EQ(Do("POST", "/wechat/qrcode", "", rootToken).code(), 120160004);
  EXPECT_EQ(wechat->Seen("/cgi-bin/token").size(), 0u);
  EXPECT_EQ(wechat->Seen("/cgi-bin/qrcode/create").size(), 1u);
  qrFault = 0;

  // A token answer with errcode: 120160001, nothing cached.
  raw.Do({"DEL", project + "@#$access_token"});
  // With the cache empty, the token request is the first step, so its refusal ends the call before
  // any QR code is asked for.
  tokenRefused = true;
  auto refused = Do("POST", "/wechat/qrcode", "", rootToken);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.code(), 120160001);
  EXPECT_EQ(refused.message(), "错误代码:40013,错误消息:invalid appid");
  EXPECT_EQ(raw.Int({"EXISTS", project + "@#$access_token"}), 0);

  // A stale token whose renewal is refused too answers the renewal's error.
  raw.Do({"SET", project + "@#$access_token", "stale"});
  EXPECT_EQ(Do("POST", "/wechat/qrcode", "", rootToken).code(), 120160001);
}

// The values also end up in the name of the CA directory, so a new one has to be valid in a path.
INSTANTIATE_TEST_SUITE_P(Dialects, Outside, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
}  // namespace nb::tests
