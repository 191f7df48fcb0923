/*
 * Serves hand-made requests to the engine in memory, with no socket, and checks which handler
 * chain it picks for a method and path. Handlers made by name() put a label in the reply body, so
 * comparing that body with the expected label tells which route or fallback ran. The fixture
 * builds one shared table anew for its tests, while the others make their own engines for
 * conflicting routes or middleware. Registration errors are read from Error() once routes have
 * been added.
 */
#include "service/web/router.h"

#include <gtest/gtest.h>

namespace nb::service::web {
namespace {

// Each route answers its own name, so a test sees which route matched.
Handler name(std::string n) {
  // The label is captured by value, since the handler runs after this call has returned.
  return [n](Context& c) {
    c.res.body = n;
    c.res.written = true;
  };
}

// A new context for each call keeps the body and parameters of one request out of the next. The
// path goes in as given: the percent-decoding and the cut at "?" that a connection does beforehand
// do not happen here.
Context serve(const Engine& e, std::string method, std::string path) {
  Context c;
  c.req.method = std::move(method);
  c.req.path = std::move(path);
  e.Serve(c);
  return c;
}

class RouteTable : public ::testing::Test {
 protected:
  void SetUp() override {
    e.NoRoute(name("noroute"));
    e.NoMethod(name("nomethod"));
    auto core = e.Group("/core");
    // Relative paths are joined with a slash: "/core", "t" and then "count" give "/core/t/count".
    auto t = core.Group("t");
    t.GET("count", name("count"));
    t.GET("record/:id", name("record.get"));
    auto d = core.Group("t/:table/d");
    // An empty path names the group itself, so this one answers "/core/t/t1/d".
    d.GET("", name("data.query"));
    d.GET(":id", name("data.get"));
    // Added after ":id" but still expected to win for "/d/checkAdd", so precedence must not depend
    // on the order of registration.
    d.GET("checkAdd", name("data.checkAdd"));
    d.GET("tag/:id", name("data.tag"));
    d.DELETE(":id", name("data.delete"));
    d.DELETE("many", name("data.deleteMany"));
    d.PATCH("*id", name("data.patch"));
    core.GET("fileServer/*filepath", name("files"));
    core.GET("log/type", name("log.type"));
    core.GET("log/:id", name("log.get"));
    // A fatal failure in SetUp keeps the test body from running on a faulty table.
    ASSERT_FALSE(e.Error());
  }
  Engine e;
};

TEST_F(RouteTable, MatchesFixedSegmentsBeforeParametersAndFallsBack) {
  struct Case {
    std::string method, path, route;
    // Compared in order, so the values must come out as they stand in the path, left to right.
    std::vector<std::pair<std::string, std::string>> params;
  } cases[] = {
      {"GET", "/core/t/t1/d", "data.query", {{"table", "t1"}}},
      {"GET", "/core/t/t1/d/r1", "data.get", {{"table", "t1"}, {"id", "r1"}}},
      {"GET", "/core/t/t1/d/checkAdd", "data.checkAdd", {{"table", "t1"}}},
      {"GET", "/core/t/t1/d/tag/x", "data.tag", {{"table", "t1"}, {"id", "x"}}},
      {"DELETE", "/core/t/t1/d/many", "data.deleteMany", {{"table", "t1"}}},
      {"DELETE", "/core/t/t1/d/r9", "data.delete", {{"table", "t1"}, {"id", "r9"}}},
      // "record" wins over ":table"; "count" has nothing below it, so ":table" takes it.
      {"GET", "/core/t/record/d", "record.get", {{"id", "d"}}},
      {"GET", "/core/t/count/d", "data.query", {{"table", "count"}}},
      {"GET", "/core/t/count", "count", {}},
      {"GET", "/core/log/type", "log.type", {}},
      {"GET", "/core/log/l1", "log.get", {{"id", "l1"}}},
      // Catch-all values begin with "/".
      {"PATCH", "/core/t/schema/d/change/abc", "data.patch", {{"table", "schema"}, {"id", "/change/abc"}}},
      {"GET", "/core/fileServer/a/b.png", "files", {{"filepath", "/a/b.png"}}},
      {"GET", "/core/fileServer/", "files", {{"filepath", "/"}}},
  };
  for (const auto& k : cases) {
    auto c = serve(e, k.method, k.path);
    EXPECT_EQ(c.res.body, k.route) << k.method << " " << k.path;
    EXPECT_EQ(c.params, k.params) << k.method << " " << k.path;
  }
}

TEST_F(RouteTable, UnknownPathsAndMethods) {
  // GET serves this path and PUT does not, which selects the method fallback instead of the route
  // fallback.
  EXPECT_EQ(serve(e, "PUT", "/core/log/type").res.body, "nomethod");
  EXPECT_EQ(serve(e, "GET", "/core/no/such").res.body, "noroute");
  EXPECT_EQ(serve(e, "GET", "/core/log/").res.body, "noroute");  // an empty segment is no parameter
  // The catch-all needs at least its slash: "/core/fileServer/" matches with the value "/", this
  // path does not.
  EXPECT_EQ(serve(e, "GET", "/core/fileServer").res.body, "noroute");
  EXPECT_EQ(serve(e, "GET", "/core/log/l1/extra").res.body, "noroute");
  // Only the PATCH catch-all covers deeper row paths.
  EXPECT_EQ(serve(e, "GET", "/core/t/t1/d/r1/extra").res.body, "nomethod");
}

TEST(RouteTableConflicts, AreStartUpErrors) {
  struct Case {
    std::string first, second;
  } cases[] = {
      {"/a/:id", "/a/:id"},
      {"/a/:id", "/a/*rest"},
      {"/a/*rest", "/a/:id"},
      {"/a/:id/x", "/a/:name/y"},
  };
  for (const auto& k : cases) {
    // A fresh engine for each pair keeps an earlier error from counting here, and the check
    // between the two routes pins the error on the second. In the last pair the paths end
    // differently, but "id" and "name" clash at the same position.
    Engine e;
    e.Root().GET(k.first, name("1"));
    ASSERT_FALSE(e.Error());
    e.Root().GET(k.second, name("2"));
    EXPECT_TRUE(e.Error()) << k.first << " then " << k.second;
  }
  Engine ok;
  ok.Root().GET("/a/:id", name("1"));
  ok.Root().PATCH("/a/*id", name("2"));  // other method, other tree
  EXPECT_FALSE(ok.Error());
}

TEST(RouteTableMiddleware, GroupMiddlewareRunsOnlyForLaterRoutesAndEngineChainRunsForReplies) {
  Engine e;
  std::vector<std::string> seen;
  e.Use([&](Context&) { seen.push_back("engine"); });
  e.NoRoute(name("noroute"));
  auto core = e.Group("/core");
  core.GET("files/*p", name("files"));
  // "files" keeps the chain it was registered with; "time", added below, gets the engine's step
  // and then this one.
  core.Use([&](Context&) { seen.push_back("group"); });
  core.GET("time", name("time"));

  serve(e, "GET", "/core/files/x");
  EXPECT_EQ(seen, (std::vector<std::string>{"engine"}));
  seen.clear();
  serve(e, "GET", "/core/time");
  EXPECT_EQ(seen, (std::vector<std::string>{"engine", "group"}));
  seen.clear();
  EXPECT_EQ(serve(e, "GET", "/nothing").res.body, "noroute");
  EXPECT_EQ(seen, (std::vector<std::string>{"engine"}));
}

TEST(RouteTableMiddleware, AbortStopsTheChain) {
  Engine e;
  e.Use([](Context& c) {
    c.res.body = "refused";
    c.Abort();
  });
  e.Root().GET("/x", name("handler"));
  // Had the chain gone on, the handler would have overwritten the body with "handler".
  EXPECT_EQ(serve(e, "GET", "/x").res.body, "refused");
}

}  // namespace
}  // namespace nb::service::web
