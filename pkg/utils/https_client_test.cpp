/*
 * Runs the HTTPS client and the SMS client against a local fake server whose certificate comes
 * from a CA made for the run. The fake's handler computes each answer from the request, and Seen()
 * then shows what really went over the wire. The cases cover encoding, trust, size limits,
 * unreachable ports and request signing. The escape and signature tests at plain TEST level need
 * no server.
 */
#include "pkg/utils/https_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "json/json.h"
#include "pkg/utils/sms_api.h"
#include "tests/support/https_fake.h"

namespace nb::pkg::utils {
namespace {

namespace support = nb::tests::support;
namespace fs = std::filesystem;

// All tests of the suite share one CA, made once before the first and removed with its directory
// after the last. Each test starts its own fake server with it.
class Https : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the directory name keeps test processes running at the same time from
    // overwriting each other's CA.
    ca_ = new support::TestCA(fs::temp_directory_path() / ("nb-https-ca-" + std::to_string(getpid())));
  }
  static void TearDownTestSuite() {
    fs::remove_all(ca_->dir);
    delete ca_;
  }
  // A fatal failure in SetUp keeps the test body from running, so a missing CA shows up as this
  // message and not as a row of TLS errors.
  void SetUp() override { ASSERT_TRUE(ca_->ok) << "openssl could not make the test CA"; }
  HttpsClient Trusting() const { return HttpsClient(HttpsOptions{.CAFile = ca_->CAFile()}); }
  static support::TestCA* ca_;
};
support::TestCA* Https::ca_ = nullptr;

TEST_F(Https, GetSendsPathAndEncodedQueryAndReadsAnyStatus) {
  support::FakeHttps fake(*ca_, [](const support::FakeRequest& r) {
    return support::FakeAnswer{r.path == "/gettoken" ? 200 : 404, R"({"errcode":0,"path":")" + r.path + "\"}"};
  });
  auto c = Trusting();
  // Base ends with a slash and path starts with one; the handler answers 200 only for exactly
  // "/gettoken", so a doubled slash would show as 404.
  auto r = c.Get(fake.Base() + "/", "/gettoken", {{"appkey", "k y&="}, {"appsecret", "50%无"}});
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(json::Parse(r->Body).value()["path"].get_string(), "/gettoken");
  auto seen = fake.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].query.at("appkey"), "k y&=");
  EXPECT_EQ(seen[0].query.at("appsecret"), "50%无");
  // The raw form proves what the decoded checks cannot: a blank is sent as %20 and not as "+", and
  // the pairs keep their order.
  EXPECT_EQ(seen[0].rawQuery, "appkey=k%20y%26%3D&appsecret=50%25%E6%97%A0");

  // A refusal of the service is still an answer: its body counts, not its status.
  auto missing = c.Get(fake.Base(), "/nowhere", {});
  ASSERT_TRUE(missing) << missing.error().Error();
  EXPECT_EQ(missing->Status, 404);
  EXPECT_NE(missing->Body.find("/nowhere"), std::string::npos);
}

TEST_F(Https, PostSendsBodyWithItsContentType) {
  // Echoes the body, so the reply shows that it arrived unchanged.
  support::FakeHttps fake(*ca_, [](const support::FakeRequest& r) { return support::FakeAnswer{200, r.body}; });
  auto r = Trusting().Post(fake.Base(), "/cgi-bin/user/getuserid", {{"access_token", "t"}}, R"({"mobile":"138"})");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(r->Body, R"({"mobile":"138"})");
  auto seen = fake.Seen("/cgi-bin/user/getuserid");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].query.at("access_token"), "t");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
}

// Each refusal here changes one thing against a setup that works: the trust store, the CA, the
// host name, the scheme or the size limit. The last call, with a fitting limit, shows that the
// server itself was answering.
TEST_F(Https, RefusesUntrustedServersPlainHttpAndOversizedReplies) {
  support::FakeHttps fake(*ca_, [](const support::FakeRequest&) {
    return support::FakeAnswer{200, std::string(2048, 'x')};
  });
  // The system's trust store does not know the test CA.
  auto untrusted = HttpsClient().Get(fake.Base(), "/a", {});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Error().find("/a"), std::string::npos);
  // A CA file that exists but did not issue the certificate.
  support::TestCA other(ca_->dir / "other");
  ASSERT_TRUE(other.ok);
  EXPECT_FALSE(HttpsClient(HttpsOptions{.CAFile = other.CAFile()}).Get(fake.Base(), "/a", {}));
  // The certificate names 127.0.0.1 and localhost, not this name.
  std::string port = fake.Base().substr(fake.Base().rfind(':') + 1);
  EXPECT_FALSE(Trusting().Get("https://127.0.0.2:" + port, "/a", {}));

  // The scheme is checked before any connection, so it does not matter that this port speaks TLS.
  // The error names the address but must leave out the query.
  auto plain = Trusting().Get("http://127.0.0.1:" + port, "/a", {{"secret", "s"}});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Error().find("secret"), std::string::npos) << "the query may carry credentials";

  // The body has 2048 bytes: a limit of 1024 turns it into an error instead of a cut reply, and
  // 4096 lets it through whole.
  auto small = HttpsClient(HttpsOptions{.CAFile = ca_->CAFile(), .MaxBody = 1024}).Get(fake.Base(), "/a", {});
  EXPECT_FALSE(small);
  auto fits = HttpsClient(HttpsOptions{.CAFile = ca_->CAFile(), .MaxBody = 4096}).Get(fake.Base(), "/a", {});
  ASSERT_TRUE(fits) << fits.error().Error();
  EXPECT_EQ(fits->Body.size(), 2048u);
}

TEST_F(Https, ConnectFailureIsAnError) {
  // A port nobody listens on: bind one, learn it, close it.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, which has to be read before the acceptor is closed.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  a.close();
  auto r = Trusting().Get("https://127.0.0.1:" + std::to_string(port), "/x", {});
  EXPECT_FALSE(r);
}

// Escaping works on bytes, so one Han character becomes three groups. "*" and "+" are encoded too,
// unlike in form encoding.
TEST(HttpsEscape, KeepsOnlyUnreservedCharacters) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"}, {" ", "%20"},   {"*", "%2A"},  {"+", "%2B"}, {"/", "%2F"},
      {"2016-02-23T12:46:24Z", "2016-02-23T12%3A46%3A24Z"}, {"无", "%E6%97%A0"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpsClient::Escape(c.in), c.out) << c.in;
  // Pairs stay in the given order, and an empty value still gets its "=".
  EXPECT_EQ(HttpsClient::EncodeQuery({{"b", "1 2"}, {"a", ""}}), "b=1%202&a=");
}

// The service's documented example request and its signature.
TEST(SmsSignature, MatchesThePublishedExample) {
  // Deliberately not in name order: the string to sign below has to come out sorted all the same.
  Params p{{"Timestamp", "2016-02-23T12:46:24Z"},
           {"Format", "XML"},
           {"AccessKeyId", "testid"},
           {"Action", "DescribeRegions"},
           {"SignatureMethod", "HMAC-SHA1"},
           {"SignatureNonce", "3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf"},
           {"Version", "2014-05-26"},
           {"SignatureVersion", "1.0"}};
  // Values are encoded twice, first as part of the query and then with the whole query as one
  // text: ":" becomes "%3A" and then "%253A".
  EXPECT_EQ(SmsStringToSign("GET", p),
            "GET&%2F&AccessKeyId%3Dtestid%26Action%3DDescribeRegions%26Format%3DXML%26SignatureMethod%3DHMAC-SHA1"
            "%26SignatureNonce%3D3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf%26SignatureVersion%3D1.0"
            "%26Timestamp%3D2016-02-23T12%253A46%253A24Z%26Version%3D2014-05-26");
  EXPECT_EQ(SmsSignature("GET", p, "testsecret"), "OLcrmsQ3IzkiKvdnVGbjM+kS0oT=");
}

// The fake signs the received parameters itself, leaving out Signature, and compares. The call
// therefore succeeds only if the client signed exactly what it sent. PageIndex selects the answer:
// 9 gives a refusal with status 200, 8 a body that is no JSON.
TEST_F(Https, SmsCallSignsItsParametersAndJudgesTheAnswer) {
  support::FakeHttps fake(*ca_, [](const support::FakeRequest& r) {
    Params p;
    std::string sig;
    for (const auto& [k, v] : r.query)
      if (k == "Signature") sig = v;
      else p.emplace_back(k, v);
    // The secret contains a blank, so a client that altered or encoded it before signing would
    // fail here.
    if (sig != SmsSignature("GET", p, "sec ret"))
      return support::FakeAnswer{400, R"({"Code":"SignatureDoesNotMatch","Message":"bad sign"})"};
    if (r.query.at("PageIndex") == "9") return support::FakeAnswer{200, R"({"Code":"isv.ERR","Message":"50%无"})"};
    if (r.query.at("PageIndex") == "8") return support::FakeAnswer{200, "not json"};
    return support::FakeAnswer{200, R"({"Code":"OK","RequestId":"r1","SmsTemplateList":[]})"};
  });
  auto https = Trusting();
  SmsClient good(https, fake.Base(), "cn-hangzhou", "key", "sec ret");
  auto r = good.Call("QuerySmsTemplateList", {{"PageIndex", "1"}, {"PageSize", "50"}});
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ((*r)["RequestId"].get_string(), "r1");
  auto seen = fake.Seen("/");
  ASSERT_EQ(seen.size(), 1u);
  // The caller passed only the two paging values; these parameters must have been added by the
  // client.
  for (const char* k : {"AccessKeyId", "Action", "Format", "RegionId", "SignatureMethod", "SignatureNonce",
                        "SignatureVersion", "Timestamp", "Version"})
    EXPECT_TRUE(seen[0].query.count(k)) << k;
  EXPECT_EQ(seen[0].query.at("Action"), "QuerySmsTemplateList");
  EXPECT_EQ(seen[0].query.at("RegionId"), "cn-hangzhou");

  // The wrong secret leads to a 400 whose JSON still carries the code, and that code has to reach
  // the error text.
  auto refused = SmsClient(https, fake.Base(), "cn-hangzhou", "key", "wrong").Call("QuerySmsTemplateList", {{"PageIndex", "1"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Error().find("SignatureDoesNotMatch"), std::string::npos);
  auto failed = good.Call("QuerySmsTemplateList", {{"PageIndex", "9"}});
  ASSERT_FALSE(failed);
  // The percent sign in the service's message must come through literally and not be read as a
  // format directive.
  EXPECT_NE(failed.error().Error().find("50%无"), std::string::npos);
  EXPECT_FALSE(good.Call("QuerySmsTemplateList", {{"PageIndex", "8"}}));
}

}  // namespace
}  // namespace nb::pkg::utils
