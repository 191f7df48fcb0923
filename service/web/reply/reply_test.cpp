/*
 * Checks the request accessors, body parsing and reply writers by running them on hand-built
 * contexts and comparing the result. Reply bodies are compared as whole encoded text, so member
 * order and number form are part of what is pinned. The rewrites are covered in both directions:
 * ParseJSON puts the project placeholder and quote form into a decoded body, and the ResJSON
 * family takes them out again on the way back. The error tests share a fixture that collects log
 * lines, since ResError both replies and logs. The last test covers the handler chain itself.
 */
#include "service/web/reply/reply.h"

#include <gtest/gtest.h>

#include <cmath>

#include "logger/logger.h"

namespace nb::service::web::reply {
namespace {

// Sets no headers, so the project falls back to "default" unless the test adds the header or
// passes a query naming one.
Context make(std::string method, std::string path, std::string body = "", std::string query = "") {
  Context c;
  c.req.method = std::move(method);
  c.req.path = std::move(path);
  c.req.body = std::move(body);
  c.req.raw_query = std::move(query);
  return c;
}

class ReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each line is copied into a string, because a string_view does not own its text and may not
    // be valid after the call.
    logger::SetOutput([this](std::string_view l) { logged.emplace_back(l); });
    logger::SetLevel(4);
  }
  // The sink set in SetUp holds a pointer to this fixture, so it has to be replaced before the
  // fixture is destroyed; a later log line would otherwise write into a dead vector.
  void TearDown() override { logger::SetOutputStderr(); }
  std::vector<std::string> logged;
};

TEST(GetTokenTest, Table) {
  struct Case {
    std::string auth, query, want;
  } cases[] = {
      {"Bearer abc", "", "abc"},
      {"abc", "token=zzz", ""},  // a header without the prefix yields no token, whatever the query says
      {"", "token=abc", "abc"},
      {"", "token=Bearer%20abc", "abc"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Request r;
    // An empty auth leaves the header absent instead of setting it to empty text, so these rows
    // reach the query fallback. The row with "Bearer%20abc" shows that the query value is
    // percent-decoded and then loses the same prefix as a header would.
    if (!c.auth.empty()) r.headers.Set("Authorization", c.auth);
    r.raw_query = c.query;
    EXPECT_EQ(GetToken(r), c.want) << c.auth << "|" << c.query;
  }
}

TEST(GetProjectIDTest, HeaderQueryDefault) {
  Request r;
  EXPECT_EQ(GetProjectID(r), "default");
  r.raw_query = "x-request-project=q1";
  EXPECT_EQ(GetProjectID(r), "q1");
  // The query value q1 is still present here, so h1 proves that the header wins. The mixed case of
  // the name also shows that the lookup does not depend on letter case.
  r.headers.Set("X-Request-Project", "h1");
  EXPECT_EQ(GetProjectID(r), "h1");
  EXPECT_EQ(GetProjectName(r), "h1");
}

// An error without a field gives the four-member envelope with an empty "field". An error with a
// field drops that member and adds one named after the field that repeats the message, with the
// members in alphabetical order. If the field is called "code" or "detail", the envelope's own
// value stays: the number 120010005 in one row, the cause text "why" in the other. When the
// built-in text cannot be filled, the fallback message follows the status sent, so 423 and 500
// differ for the same error.
TEST_F(ReplyTest, ResErrorTable) {
  struct Case {
    const char* name;
    std::optional<errors::ResponseError> err;
    std::optional<int> status;
    int want_status;
    std::string want_body;
  } cases[] = {
      {"nil", std::nullopt, std::nullopt, 500,
       R"({"code":500,"message":"服务器发生错误","field":"","detail":"服务器发生错误"})"},
      {"plain", errors::New("x"), std::nullopt, 400, R"({"code":400,"message":"x","field":"","detail":"x"})"},
      {"not found", errors::ErrNotFound, std::nullopt, 400,
       R"({"code":100030002,"message":"资源不存在","field":"","detail":"资源不存在"})"},
      {"override", errors::ErrNotFound, 404, 404,
       R"({"code":100030002,"message":"资源不存在","field":"","detail":"资源不存在"})"},
      {"field", errors::New400ResponseWithField("name", 120010003, "名称[%s]已被占用", "泵站"), std::nullopt, 400,
       R"({"code":120010003,"detail":"名称[泵站]已被占用","message":"名称[泵站]已被占用","name":"名称[泵站]已被占用"})"},
      {"wrap empty message", errors::Wrap400Err(errors::New("cause text"), 120010002), std::nullopt, 400,
       R"({"code":120010002,"message":"cause text","field":"","detail":"cause text"})"},
      // Without a message folder the built-in Chinese text is filled from the data.
      {"built-in text", errors::New400ErrResponse(120020005, json::Value::Object({{"count", json::Value(2)}}), ""),
       std::nullopt, 400, R"({"code":120020005,"message":"密码错误,还可尝试2次","field":"","detail":""})"},
      {"built-in text lacks its data", errors::New400ErrResponse(120020005, errors::EmptyData(), ""), 423, 423,
       R"({"code":120020005,"message":"请求发生错误","field":"","detail":""})"},
      {"built-in status text", errors::New400ErrResponse(120020005, errors::EmptyData(), ""), 500, 500,
       R"({"code":120020005,"message":"服务器发生错误","field":"","detail":""})"},
      // A field named like a member of the envelope keeps the numeric code.
      {"field code", errors::New400ResponseWithField("code", 120010005, "标识[%s]已被占用", "a\"b"), std::nullopt, 400,
       R"({"code":120010005,"detail":"标识[a\"b]已被占用","message":"标识[a\"b]已被占用"})"},
      {"field detail", errors::Wrap400ResponseWithField(errors::New("why"), "detail", 120010002, std::nullopt, "m"),
       std::nullopt, 400, R"({"code":120010002,"detail":"why","message":"m"})"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = make("GET", "/core/x");
    // The conditional yields a pointer, which selects the pointer overload and lets the "nil" row
    // pass nullptr for the internal-server error.
    ResError(c, tc.err ? &*tc.err : nullptr, tc.status);
    EXPECT_EQ(c.res.status, tc.want_status);
    EXPECT_EQ(c.res.body, tc.want_body);
    EXPECT_EQ(c.res.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(c.IsAborted());
  }
  EXPECT_EQ(errors::ErrNotFound.StatusCode, 400);  // the override never changes the standard value
  EXPECT_EQ(errors::ErrBadRequest.Message, "请求发生错误");
}

TEST_F(ReplyTest, ResErrorLocalizesAndLogs) {
  auto c = make("GET", "/core/x");
  // Returns empty text for any other code, the way a localizer reports that it has no translation.
  // Only the message is replaced by the localized text; the detail keeps the cause.
  c.localize = [](std::int64_t code, const std::optional<json::Value>&) {
    return code == 120010002 ? std::string("localized") : std::string();
  };
  auto e = errors::Wrap400Err(errors::New("cause text"), 120010002);
  ResError(c, e);
  EXPECT_EQ(c.res.body, R"({"code":120010002,"message":"localized","field":"","detail":"cause text"})");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("level=error"), std::string::npos);
  EXPECT_NE(logged[0].find("cause text"), std::string::npos);
  EXPECT_EQ(logged[0].find("stack="), std::string::npos);  // 4xx: no stack

  // Cleared before each further reply so that the size checks count the lines of that reply alone.
  logged.clear();
  auto c2 = make("GET", "/core/x");
  // The error is built as a 400 and sent as 500, so the stack in the log follows the status of the
  // reply and not the one stored in the error.
  ResError(c2, errors::Wrap400Response(errors::New("db down"), 100030001, "store"), 500);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("stack="), std::string::npos);  // 5xx carries the stack

  logged.clear();
  auto c3 = make("GET", "/core/x");
  ResError(c3, errors::ResponseError{.Code = 1, .Message = "no cause", .StatusCode = 400});
  EXPECT_TRUE(logged.empty());  // nothing to log without a cause
}

TEST(ParseJSONTest, EmptyBodyFails) {
  auto c = make("POST", "/core/t/schema");
  json::Value v;
  auto r = ParseJSON(c, v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().StatusCode, 400);
  EXPECT_EQ(r.error().Code, 100020001);
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test;
  // the rest of the message is the decoder's own text and is left open.
  EXPECT_EQ(r.error().Message.rfind("解析请求参数发生错误 - ", 0), 0u);
}

// Decoding into a json::Value takes the branch of ParseJSON that calls RewriteRequestValue. The
// rows separate two rules: the quote form applies to GET and to "/other" as well, while the
// placeholder needs a writing method and one of the listed path areas. "/core/data" is compared as
// a plain prefix, so "/core/dataRecord/x" is left as sent too. In the "id" rows only a text
// directly under "id" keeps p1; a text nested deeper under it is replaced.
TEST(ParseJSONTest, RewritesByPathAndMethod) {
  struct Case {
    std::string method, path, project, body, want;
  } cases[] = {
      {"POST", "/core/t/schema", "p1", R"({"img":"/p1/a.png","t":"it's"})", R"({"img":"/__project_id__/a.png","t":"itu+0027s"})"},
      {"PUT", "/report/x", "p1", R"({"img":"p1"})", R"({"img":"__project_id__"})"},
      {"PATCH", "/warning/x", "p1", R"({"img":"p1"})", R"({"img":"__project_id__"})"},
      {"GET", "/core/t/schema", "p1", R"({"img":"p1","t":"'"})", R"({"img":"p1","t":"u+0027"})"},
      {"POST", "/core/data/x", "p1", R"({"img":"p1","t":"'"})", R"({"img":"p1","t":"'"})"},
      {"POST", "/core/dataRecord/x", "p1", R"({"img":"p1","t":"'"})", R"({"img":"p1","t":"'"})"},
      {"POST", "/other", "p1", R"({"img":"p1","t":"'"})", R"({"img":"p1","t":"u+0027"})"},
      // Only whole texts and whole path segments; member names, "id" values and other text keep the id.
      {"POST", "/core/x", "default", R"({"defaultName":"default"})", R"({"defaultName":"__project_id__"})"},
      {"POST", "/core/x", "default", R"({"defaultProperties":{"a":"defaults"}})", R"({"defaultProperties":{"a":"defaults"}})"},
      {"POST", "/core/x", "p1", R"({"id":"p1","list":["/p1","p1/x","/files/p1/a.png","/p1x/a"]})",
       R"({"id":"p1","list":["/__project_id__","p1/x","/files/__project_id__/a.png","/p1x/a"]})"},
      {"PUT", "/core/x", "p1", R"({"nested":{"id":{"x":"p1"}}})", R"({"nested":{"id":{"x":"__project_id__"}}})"},
      // the quote form reaches member names and texts at every depth; numbers keep their form
      {"POST", "/core/x", "p1", R"({"it's":["a'b",{"k'":"p1"}],"n":1.5,"i":3})",
       R"({"i":3,"itu+0027s":["au+0027b",{"ku+0027":"__project_id__"}],"n":1.5})"},
      // a member already named in the quote form wins over the one that takes its name
      {"POST", "/core/x", "p1", R"({"a'":1,"au+0027":2})", R"({"au+0027":2})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto c = make(tc.method, tc.path, tc.body);
    // For "default" the header stays off, so these rows also cover the fallback of GetProjectID.
    if (tc.project != "default") c.req.headers.Set("x-request-project", tc.project);
    json::Value v;
    ASSERT_TRUE(ParseJSON(c, v));
    EXPECT_EQ(*json::Marshal(v), tc.want);
  }
}

// The same value is sent twice to show that the two reversals are independent: the quote form is
// undone for GET and POST, the placeholder only for GET. A POST reply therefore still carries
// "/__project_id__/a.png".
TEST(ResJSONTest, ReversesRewrites) {
  json::Value v = json::Value::Object({{"img", json::Value("/__project_id__/a.png")}, {"t", json::Value("itu+0027s")}});
  auto get = make("GET", "/core/x");
  get.req.headers.Set("x-request-project", "p1");
  ResSuccess(get, v);
  EXPECT_EQ(get.res.body, R"({"img":"/p1/a.png","t":"it's"})");
  auto post = make("POST", "/core/x");
  post.req.headers.Set("x-request-project", "p1");
  ResJSON(post, 201, v);
  EXPECT_EQ(post.res.status, 201);
  EXPECT_EQ(post.res.body, R"({"img":"/__project_id__/a.png","t":"it's"})");
}

// In "uuu+0027u+002" the match starts at the third character, giving "uu" + "'" + "u+002", so a
// search must not skip ahead after a partial match. An empty from leaves the text alone, as it
// would match at every position. The last row passes an explicit length of 3 because a plain
// literal would end at the embedded NUL.
TEST(ReplaceAllTest, EveryPlaceLeftToRightWithoutOverlaps) {
  struct Case {
    std::string text, from, to, want;
  } cases[] = {
      {"", "u+0027", "'", ""},
      {"nothing here", "u+0027", "'", "nothing here"},
      {"u+0027", "u+0027", "'", "'"},
      {"u+0027atu+0027", "u+0027", "'", "'at'"},
      {"uuu+0027u+002", "u+0027", "'", "uu'u+002"},  // near misses around one place
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "aa-", "aa-a"},  // what is put in is not searched again
      {"x__project_id__y", "__project_id__", "p1", "xp1y"},
      {"abc", "", "z", "abc"},
      {std::string("a\0u+0027", 3) + "u+0027", "u+0027", "'", std::string("a\0u", 3) + "'"},
  };
  for (const auto& c : cases) {
    std::string s = c.text;
    ReplaceAll(s, c.from, c.to);
    EXPECT_EQ(s, c.want) << c.text << " / " << c.from;
  }
}

TEST(ResJSONTest, OKListAndIDs) {
  auto c = make("POST", "/core/x");
  ResOK(c);
  EXPECT_EQ(c.res.body, R"({"status":"OK"})");
  auto l = make("GET", "/core/x");
  // The total 25 is passed separately from the single item, as for one page of a longer list. The
  // number 1.0 is encoded as "1", without a fraction.
  ResList(l, 25, json::Value::List({json::Value(1.0)}));
  EXPECT_EQ(l.res.headers.Get("count"), "25");
  EXPECT_EQ(l.res.body, "[1]");
  auto i = make("POST", "/core/x");
  ResSuccess(i, schema::NewInsertedIDResult("abc"));
  EXPECT_EQ(i.res.body, R"({"InsertedID":"abc"})");
}

TEST(ResJSONTest, EncodeFailureIsAFault) {
  auto c = make("GET", "/core/x");
  // NaN has no JSON form, so Marshal fails and ResJSON throws before WriteJSONText is reached.
  EXPECT_THROW(ResSuccess(c, json::Value(std::nan(""))), EncodeFault);
}

TEST(ContextTest, ChainStopsOnAbort) {
  Context c;
  std::vector<int> ran;
  // The first handler calls Next, which runs the second; its Abort keeps the third from running.
  // Abort does not unwind the caller, so control returns to the first handler, which adds 4 after
  // 2.
  c.SetHandlers({[&](Context& x) {
                   ran.push_back(1);
                   x.Next();
                   ran.push_back(4);
                 },
                 [&](Context& x) {
                   ran.push_back(2);
                   x.Abort();
                 },
                 [&](Context&) { ran.push_back(3); }});
  c.Next();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 4}));
}

}  // namespace
}  // namespace nb::service::web::reply
