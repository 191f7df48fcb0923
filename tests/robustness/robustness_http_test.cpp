// The running server under hostile and concurrent requests and under store
// faults: the built `core` on SQLite, PostgreSQL and MariaDB, reached with a
// real HTTP client and checked in the database it writes.

#include <chrono>
#include <future>
#include <thread>

#include "json/text.h"
#include "service/pkg/auth/jwtauth/jwt.h"
#include "tests/support/core_http.h"
#include "tests/support/eventually.h"

namespace {

namespace json = nb::json;
namespace reldb = nb::service::reldb;
namespace jwt = nb::service::pkg::auth::jwtauth;
using nb::tests::Call;
using nb::tests::Reply;

constexpr std::int64_t kCodeBodyParse = 100020001;

class Robustness : public nb::tests::CoreHttpTest {
 protected:
  void SetUp() override { Start("robust"); }

  std::string Dialect() const { return GetParam() == "mariadb" ? std::string(reldb::kMySQL) : GetParam(); }

  // The number of rows of table whose column equals value.
  std::size_t CountWhere(const std::string& table, const std::string& column, const std::string& value) {
    return store->Rows(table, store->Quote(column) + " = " + store->P(1), {json::Value(value)}).size();
  }

  // A token of the test's signing key over exactly these claims.
  static std::string Craft(const std::string& claims, jwt::SigningMethod m = jwt::SigningMethod::HS256) {
    std::string header = std::string(R"({"alg":")") + std::string(jwt::Alg(m)) + R"(","typ":"JWT"})";
    std::string input = jwt::Base64URLEncode(header) + "." + jwt::Base64URLEncode(claims);
    return input + "." + jwt::Base64URLEncode(*jwt::Sign(m, "test-signing-key", input));
  }
  static std::string Exp() {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(now.count() + 600);
  }

  // n requests at once, each with its own body, taking turns among the
  // servers at bases; their replies.
  std::vector<Reply> AtOnce(const std::string& method, const std::string& path, const std::vector<std::string>& bodies,
                            const std::vector<std::string>& bases) {
    std::vector<std::future<Reply>> runs;
    for (std::size_t i = 0; i < bodies.size(); ++i)
      runs.push_back(std::async(std::launch::async, [&, i] {
        return Call(method, bases[i % bases.size()] + path, bodies[i],
                    {"x-request-project: " + project, "Authorization: Bearer " + rootToken});
      }));
    std::vector<Reply> out;
    for (auto& r : runs) out.push_back(r.get());
    return out;
  }
};

TEST_P(Robustness, ProjectIdsOfEveryRoadFollowTheRule) {
  const std::string longer(64, 'p');
  for (const std::string bad : {"mysql", "sys", "public", "information_schema", "pg_x", "MySQL", longer.c_str()}) {
    for (bool query : {false, true}) {
      std::string path = "/register/admin";
      std::vector<std::string> headers;
      if (query) path += "?x-request-project=" + bad;
      else headers.push_back("x-request-project: " + bad);
      auto r = Call("POST", base + path, R"({"password":"abcd1234"})", headers);
      EXPECT_EQ(r.status, 400) << bad << ": " << r.body;
      EXPECT_EQ(r.code(), kCodeBodyParse) << bad << ": " << r.body;
    }
    // nothing of a registration anywhere
    if (Dialect() == reldb::kSqlite) {
      EXPECT_TRUE(store->Rows("user").empty()) << bad;
      EXPECT_TRUE(store->Rows("role").empty()) << bad;
    } else {
      auto n = store->Query("SELECT count(*) FROM information_schema.tables WHERE table_schema = " + store->P(1) +
                                " AND table_name IN ('role', 'setting', 'table')",
                            {json::Value(bad)});
      ASSERT_TRUE(n) << n.error().Error();
      EXPECT_EQ(reldb::CountOf(*n), 0) << bad;
    }
  }
  // a token whose project breaks the rule, on a request of a good project
  auto forged = Craft(R"({"exp":)" + Exp() + R"(,"sub":"rootadmin","projectId":"pg_x","custom":{"tokenType":"project"}})");
  auto r = Do("POST", "/role", R"({"name":"viaToken"})", forged);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.code(), kCodeBodyParse) << r.body;
  EXPECT_EQ(CountWhere("role", "name", "viaToken"), 0u);
  // the longest good id still works
  auto ok = Call("GET", base + "/time", "", {"x-request-project: " + std::string(63, 'p')});
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_P(Robustness, TokensOfAnotherMethodWithoutExpiryOrOfAnotherTypeAreRefused) {
  const std::string user = R"("sub":"rootadmin","projectId":")" + project + R"(")";
  struct Case {
    const char* what;
    std::string token;
    std::string message;  // found in the message or detail
  } cases[] = {
      {"HS512 on an HS256 service",
       Craft("{\"exp\":" + Exp() + "," + user + R"(,"custom":{"tokenType":"project"}})", jwt::SigningMethod::HS512),
       "无效令牌或者签名方法"},
      {"no exp", Craft("{" + user + R"(,"custom":{"tokenType":"project"}})"), "token has no expiry"},
      {"type other", Craft("{\"exp\":" + Exp() + "," + user + R"(,"custom":{"tokenType":"other"}})"), "未知token类型"},
      {"no type", Craft("{\"exp\":" + Exp() + "," + user + "}"), "未知token类型"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/role", std::string(R"({"name":")") + c.what + "\"}", c.token);
    EXPECT_EQ(r.status, 401) << c.what << ": " << r.body;
    EXPECT_TRUE(r.body.find(c.message) != std::string::npos) << c.what << ": " << r.body;
    EXPECT_EQ(CountWhere("role", "name", c.what), 0u) << c.what;
  }
  // the same claims signed right, with an expiry and a known type, work
  auto good = Craft("{\"exp\":" + Exp() + "," + user + R"(,"custom":{"tokenType":"project"}})");
  EXPECT_EQ(Do("POST", "/role", R"({"name":"signed right"})", good).status, 200);
}

// Two servers over one store, as a deployment runs them: a name checked free
// by one must not be taken meanwhile by the other.
TEST_P(Robustness, ConcurrentWritersOfOneNameOnTwoServersStoreItOnce) {
  nb::tests::support::Core second;
  const auto secondDir = dir / "second";
  std::filesystem::create_directories(secondDir);
  ASSERT_TRUE(second.Start(secondDir, "core-robust-second",
                           nb::tests::support::StoreYaml(rel) + "  Root: {UserName: " + kRoot + "}\n"))
      << second.Output();
  struct Case {
    const char* what;
    std::string path, table, column;
    std::function<std::string(int)> body;
  } cases[] = {
      {"definition title", "/t/schema", "table", "title",
       [](int i) { return R"({"id":"pumps)" + std::to_string(i) + R"(","title":"Pumps"})"; }},
      {"definition id without letter case", "/t/schema", "table", "title",
       [](int i) {
         std::string id = "chb";
         for (int b = 0; b < 3; ++b)
           if (i & (1 << b)) id[b] = static_cast<char>(id[b] - 'a' + 'A');
         return R"({"id":")" + id + R"(","title":"case)" + std::to_string(i) + "\"}";
       }},
      {"role name", "/role", "role", "name", [](int) { return std::string(R"({"name":"Night shift"})"); }},
      {"department name", "/department", "dept", "name",
       [](int i) { return R"({"id":"d)" + std::to_string(i) + R"(","name":"Plant"})"; }},
      {"user name", "/user", "user", "name",
       [](int) { return std::string(R"({"name":"operator","password":"abcd"})"); }},
  };
  for (const auto& c : cases) {
    std::vector<std::string> bodies;
    for (int i = 0; i < 8; ++i) bodies.push_back(c.body(i));
    int ok = 0;
    for (const auto& r : AtOnce("POST", c.path, bodies, {base, second.Base()})) {
      if (r.status == 200) ++ok;
      else EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    }
    EXPECT_EQ(ok, 1) << c.what;
  }
  EXPECT_EQ(CountWhere("table", "title", "Pumps"), 1u);
  std::size_t chb = 0;
  for (auto& row : store->Rows("table"))
    if (const auto* id = row["id"].if_string(); id && (*id == "chb" || nb::text::EqualFold(*id, "chb"))) ++chb;
  EXPECT_EQ(chb, 1u);
  EXPECT_EQ(CountWhere("role", "name", "Night shift"), 1u);
  EXPECT_EQ(CountWhere("dept", "name", "Plant"), 1u);
  EXPECT_EQ(CountWhere("user", "name", "operator"), 1u);
}

TEST_P(Robustness, NamesCompareExactlyOnEveryStore) {
  auto post = [&](const std::string& path, const std::string& body) { return Do("POST", path, body, rootToken); };
  ASSERT_EQ(post("/role", R"({"name":"CaseOps"})").status, 200);
  EXPECT_EQ(post("/role", R"({"name":"caseops"})").status, 200);
  EXPECT_EQ(post("/role", R"({"name":"CaseOps "})").status, 200);
  EXPECT_EQ(post("/role", R"({"name":"CaseOps"})").code(), 120010003);

  ASSERT_EQ(post("/department", R"({"id":"HQ","name":"CaseDept"})").status, 200);
  EXPECT_EQ(post("/department", R"({"id":"hq","name":"casedept"})").status, 200);
  EXPECT_EQ(post("/department", R"({"id":"HQ","name":"other"})").code(), 120010005);

  ASSERT_EQ(post("/t/schema", R"({"id":"pumpA","title":"Pump "})").status, 200);
  EXPECT_EQ(post("/t/schema", R"({"id":"pumpB","title":"pump"})").status, 200);
  // definition ids still differ in more than letter case
  ASSERT_EQ(post("/t/schema", R"({"id":"chB","title":"c1"})").status, 200);
  auto clash = post("/t/schema", R"({"id":"CHB","title":"c2"})");
  EXPECT_EQ(clash.status, 400) << clash.body;

  ASSERT_EQ(post("/user", R"({"name":"Alice","password":"abcd"})").status, 200);
  EXPECT_EQ(post("/user", R"({"name":"ALICE","password":"abcd"})").status, 200);
  EXPECT_EQ(post("/user", R"({"name":"Alice ","password":"abcd"})").status, 200);
  auto exact = Do("POST", "/auth/login", R"({"username":"Alice","password":"abcd"})", "");
  EXPECT_EQ(exact.status, 200) << exact.body;
  auto folded = Do("POST", "/auth/login", R"({"username":"alice","password":"abcd"})", "");
  EXPECT_NE(folded.status, 200) << folded.body;
  EXPECT_EQ(CountWhere("user", "name", "Alice"), 1u);
}

// The server's store sessions end under it (an administrator, a restart):
// the next requests are served on new connections. (The other stores' ended
// sessions are tested with the store client itself.)
using StoreSessions = Robustness;

TEST_P(StoreSessions, EndedSessionsHeal) {
  ASSERT_EQ(Do("POST", "/role", R"({"name":"before"})", rootToken).status, 200);
  for (int round = 0; round < 3; ++round) {
    // a session's last statement is what the query below matches: after
    // transactions it reads "COMMIT", so a plain read leaves one that names
    // the project in the pool. A background write of the earlier requests
    // (their log lines) can take that session next and end it on "COMMIT"
    // again, so read and look once more until one was found.
    std::int64_t killed = 0;
    bool found = nb::tests::Eventually(
        [&] {
          auto read = Do("GET", "/role", "", rootToken);
          EXPECT_EQ(read.status, 200) << read.body;
          auto n = store->Query(
              "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query "
              "LIKE " +
                  store->P(1),
              {json::Value("%\"" + project + "\"%")});
          if (!n) {
            ADD_FAILURE() << n.error().Error();
            return true;
          }
          killed = reldb::CountOf(*n);
          return killed > 0;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(found) << round;
    for (int i = 0; i < 10; ++i) {
      auto r = Do("POST", "/role", R"({"name":"after)" + std::to_string(round) + "_" + std::to_string(i) + "\"}",
                  rootToken);
      EXPECT_EQ(r.status, 200) << round << "/" << i << ": " << r.body;
    }
  }
  EXPECT_EQ(CountWhere("role", "name", "after2_9"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Postgres, StoreSessions, ::testing::Values("postgres"));

INSTANTIATE_TEST_SUITE_P(Dialects, Robustness, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
