// The request scope: who calls, for which project, until when, and the body.

#include "internal/app/api/scope.h"

#include <gtest/gtest.h>

#include "service/pkg/auth/jwtauth/jwtauth.h"

namespace nb::internal::app::api {
namespace {

namespace auth = service::pkg::auth;

// Fixture with a real token signer on a fixed test key, so each test goes through the same
// verification as a live request. The second constructor argument is null: the tests only issue
// tokens and verify them.
struct ScopeTest : ::testing::Test {
  std::shared_ptr<auth::jwtauth::JWTAuth> auther = [] {
    auth::jwtauth::Options o;
    o.signingKey = "scope-test-key";
    return std::make_shared<auth::jwtauth::JWTAuth>(o, nullptr);
  }();
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void.
  // After a failed signing it returns "", for which Request sends no Authorization header.
  std::string Token(const std::string& type, const std::string& project) {
    auto t = auther->GenerateToken(logger::Context(), auth::Custom{type}, project, "u1");
    EXPECT_TRUE(t);
    return t ? (*t)->GetAccessToken() : "";
  }
  // Sets X-Real-Ip but no X-Forwarded-For, so the caller's address comes from the second choice of
  // the lookup, 10.1.1.1.
  service::web::Context Request(const std::string& project, const std::string& token, std::string body = "") {
    service::web::Context c;
    c.req.headers.Set("x-request-project", project);
    if (!token.empty()) c.req.headers.Set("Authorization", "Bearer " + token);
    c.req.headers.Set("X-Real-Ip", "10.1.1.1");
    c.req.body = std::move(body);
    return c;
  }
};

TEST_F(ScopeTest, TheTokenDecidesWhoCallsAndForWhichProject) {
  // The platform row signs its token for the empty project and calls for p2; the caller must then
  // carry p2, the request's project, not the token's.
  struct Case {
    const char* what;
    std::string type, tokenProject, requestProject;
    std::int64_t code;  // 0: opened
  } cases[] = {
      {"own project", "project", "p1", "p1", 0},
      {"other project", "project", "p1", "p2", errors::kCodeTokenProject},
      {"platform token on any project", "spm", "", "p2", 0},
      {"unknown token type", "other", "p1", "p1", errors::kCodeTokenInvalid},
      {"no token type", "", "p1", "p1", errors::kCodeTokenInvalid},
  };
  for (const auto& tc : cases) {
    auto c = Request(tc.requestProject, Token(tc.type, tc.tokenProject));
    auto s = Scope::Open(c, *auther, std::chrono::seconds(0));
    if (tc.code != 0) {
      ASSERT_FALSE(s) << tc.what;
      EXPECT_EQ(s.error().Code, tc.code) << tc.what;
      EXPECT_EQ(s.error().StatusCode, 401) << tc.what;
      continue;
    }
    ASSERT_TRUE(s) << tc.what << ": " << s.error().Error();
    const auto& who = s->Caller();
    EXPECT_EQ(who.ProjectID, tc.requestProject) << tc.what;
    EXPECT_EQ(who.UserID, "u1") << tc.what;
    EXPECT_EQ(who.RemoteAddr, "10.1.1.1") << tc.what;
    // An ASSERT, since the next check dereferences Claims.
    ASSERT_TRUE(who.Claims) << tc.what;
    EXPECT_EQ(who.Claims->Custom->TokenType, tc.type) << tc.what;
    EXPECT_EQ(who.RequestType, "user") << tc.what;  // no header, no verified platform call
    EXPECT_FALSE(who.Deadline) << tc.what;
  }
  // An empty token leaves the header out altogether, a different case from the refused tokens
  // above.
  auto none = Request("p1", "");
  EXPECT_FALSE(Scope::Open(none, *auther, std::chrono::seconds(0)));
}

TEST_F(ScopeTest, DeadlineFromTheServersLimitAndTheBodyAsAnObject) {
  auto c = Request("p1", Token("project", "p1"), R"({"a":1})");
  // Taken before Open, which makes it a lower bound: the deadline is counted from a later moment,
  // so it is at least before + 30s.
  auto before = bll::Caller::Clock::now();
  auto s = Scope::Open(c, *auther, std::chrono::seconds(30));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Caller().Deadline);
  EXPECT_GE(*s->Caller().Deadline, before + std::chrono::seconds(30));
  EXPECT_FALSE(s->Caller().Expired());
  auto doc = s->BodyObject();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->size(), 1u);

  // Padding around null must not turn the body into a parse error.
  for (const char* body : {"null", " null "}) {
    auto e = Request("p1", Token("project", "p1"), body);
    auto es = Scope::Open(e, *auther, std::chrono::seconds(0));
    ASSERT_TRUE(es);
    auto empty = es->BodyObject();
    ASSERT_TRUE(empty) << body;
    EXPECT_TRUE(empty->empty()) << body;
  }
  // Open succeeds with a list as body; only reading it as an object fails.
  auto l = Request("p1", Token("project", "p1"), "[1]");
  auto ls = Scope::Open(l, *auther, std::chrono::seconds(0));
  ASSERT_TRUE(ls);
  auto list = ls->BodyObject();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Code, errors::kCodeBodyParse);
}

}  // namespace
}  // namespace nb::internal::app::api
