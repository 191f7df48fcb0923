// The read caches behind the running server: the built `core` on each
// store with the test Redis; writes of the settings routes leave no stale
// settings in Redis for the other instances, and what one core keeps of
// definitions, rows, settings and login contexts follows a change made
// through another core over the same store at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>

#include "service/cache/stamp.h"
#include "service/redisdb/redisdb.h"
#include "tests/support/core_http.h"

namespace {

namespace support = nb::tests::support;

// Several cores share a server store; SQLite, one file, is kept for the
// single-core points and as the local run's store.
class CacheHttp : public nb::tests::CoreHttpTest {
 protected:
  void SetUp() override { Start("cache"); }
  void AfterStop() override {
    (void)Redis().Del(ctx, project + ":setting", project + ":loginInfo", project + ":user",
                      nb::service::cache::StampHash(project));
  }
  support::Reply Do(const std::string& method, const std::string& path, const std::string& body) {
    return nb::tests::CoreHttpTest::Do(method, path, body, rootToken);
  }
  // A call as root (or with the raw Authorization value auth) on one of the
  // running cores.
  support::Reply On(support::Core& at, const std::string& method, const std::string& path, const std::string& body,
                    const std::string& auth = "") {
    return support::Call(method, at.Base() + path, body,
                         {"x-request-project: " + project, "Authorization: " + (auth.empty() ? "Bearer " + rootToken : auth)});
  }
  // A second core over the same store and Redis.
  void StartOther() {
    std::filesystem::create_directories(dir / "other");
    ASSERT_TRUE(other.Start(dir / "other", "core-cache-other",
                            support::StoreYaml(rel) + "  Root: {UserName: " + kRoot + "}\n"))
        << other.Output();
  }
  void TearDown() override {
    other.Stop();
    if (HasFailure()) {
      const std::string out = other.Output();
      std::cerr << "the other core:\n" << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
    }
    nb::tests::CoreHttpTest::TearDown();
  }
  bool Cached() { return !Redis().HGet(ctx, project + ":setting", "setting").Err(); }

  const nb::logger::Context ctx;
  support::Core other;
};

TEST_P(CacheHttp, SettingWritesDropTheCachedSettings) {
  const std::string stale = R"({"id":"old","name":"stale"})";
  for (auto [method, body] : {std::pair{"PUT", R"({"id":"s1","name":"n"})"}, {"PATCH", R"({"layout":"x"})"}}) {
    ASSERT_TRUE(Redis().HMSet(ctx, project + ":setting", nb::service::redisdb::Arg("setting"),
                             nb::service::redisdb::Arg(stale))
                    .Val());
    ASSERT_TRUE(Cached());
    auto r = Do(method, "/setting", body);
    ASSERT_EQ(r.status, 200) << method << ": " << r.body;
    EXPECT_FALSE(Cached()) << method;
  }
  // a refused write changes nothing, the cache included
  ASSERT_TRUE(Redis().HMSet(ctx, project + ":setting", nb::service::redisdb::Arg("setting"),
                           nb::service::redisdb::Arg(stale))
                  .Val());
  auto refused = support::Call("PATCH", core.Base() + "/setting", R"({"layout":"y"})",
                               {"x-request-project: " + project});
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(Cached());
}

// Two cores over one store and one Redis: each keeps the definitions,
// settings and login contexts it read, and a change made through one of them
// holds on the other's next request.
TEST_P(CacheHttp, ADefinitionOrSettingsChangeThroughOneCoreHoldsOnTheOtherAtOnce) {
  StartOther();
  if (HasFatalFailure()) return;
  auto n = [&](support::Core& at, const std::string& id) {
    auto r = On(at, "GET", "/t/T/d/" + id, "");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["n"].get_int().value_or(-1);
  };
  auto define = [&](const std::string& props) {
    return On(core, "POST", "/t/schema",
              R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string"})" + props + "}}}");
  };
  ASSERT_EQ(define("").status, 200);
  ASSERT_EQ(On(other, "POST", "/t/T/d", R"({"id":"r1","name":"a","n":5})").status, 200);
  ASSERT_EQ(On(other, "GET", "/t/T/d", "").status, 200) << "the other core keeps T as it has no n";
  EXPECT_EQ(n(core, "r1"), -1);

  // a property added through one core: the other writes and reads it
  auto replaced = On(core, "PUT", "/t/schema/T",
                     R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string"},"n":{"type":"number"}}}})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  ASSERT_EQ(On(other, "POST", "/t/T/d", R"({"id":"r2","name":"b","n":7})").status, 200);
  EXPECT_EQ(n(core, "r2"), 7);
  EXPECT_EQ(n(other, "r2"), 7);

  // a row deleted through one core is gone on the other
  ASSERT_EQ(On(other, "DELETE", "/t/T/d/r2", "").status, 200);
  auto deleted = On(core, "GET", "/t/T/d", "");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body.find("\"r2\""), std::string::npos) << deleted.body;
  EXPECT_NE(deleted.body.find("\"r1\""), std::string::npos) << deleted.body;

  // deleted through one core: gone on the other; defined again: there again
  ASSERT_EQ(On(core, "DELETE", "/t/schema/T", "").status, 200);
  auto gone = On(other, "GET", "/t/T/d", "");
  EXPECT_EQ(gone.status, 400) << gone.body;
  EXPECT_NE(gone.body.find("T"), std::string::npos) << gone.body;
  ASSERT_EQ(define(R"(,"n":{"type":"number"})").status, 200);
  ASSERT_EQ(On(other, "POST", "/t/T/d", R"({"id":"r3","name":"c","n":9})").status, 200);
  EXPECT_EQ(n(core, "r3"), 9);

  // a user held to one browser by settings changed through one core is held
  // on the other
  ASSERT_EQ(On(core, "POST", "/user", R"({"id":"u1","name":"u1","password":"pw-1"})").status, 200);
  auto login = support::Call("POST", other.Base() + "/auth/login", R"({"username":"u1","password":"pw-1"})",
                             {"x-request-project: " + project, "X-Fingerprint: f1", "User-Agent: ua"});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = login.header("token");
  auto asU1 = [&](support::Core& at, const std::string& print) {
    return support::Call("GET", at.Base() + "/role", "",
                         {"x-request-project: " + project, "Authorization: " + token, "X-Fingerprint: " + print,
                          "User-Agent: ua"})
        .status;
  };
  EXPECT_NE(asU1(other, "f1"), 417) << "no limit yet";
  EXPECT_NE(asU1(core, "f2"), 417) << "no limit yet";
  ASSERT_EQ(On(core, "PATCH", "/setting", R"({"loginLimit":{"count":1,"type":"limit"}})").status, 200);
  EXPECT_NE(asU1(other, "f3"), 417) << "the one browser";
  EXPECT_EQ(asU1(other, "f4"), 417) << "a second browser";
  ASSERT_EQ(On(other, "PATCH", "/setting", R"({"loginLimit":{"count":5,"type":"limit"}})").status, 200);
  EXPECT_NE(asU1(core, "f4"), 417);
}

// The login context each core keeps of a user: his data settings changed
// through one core narrow his rows on both at once, and a logout through
// one refuses his token on the other.
TEST_P(CacheHttp, AContextChangeOrLogoutThroughOneCoreHoldsOnTheOtherAtOnce) {
  StartOther();
  if (HasFatalFailure()) return;
  ASSERT_EQ(On(core, "POST", "/t/schema", R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string"}}}})")
                .status,
            200);
  ASSERT_EQ(On(core, "POST", "/t/schema", R"({"id":"O","title":"O","schema":{"properties":{"name":{"type":"string"}}}})")
                .status,
            200);
  ASSERT_EQ(On(core, "POST", "/t/T/d", R"({"id":"t1","name":"a"})").status, 200);
  ASSERT_EQ(On(core, "POST", "/t/O/d", R"({"id":"o1","name":"a"})").status, 200);
  ASSERT_EQ(On(core, "POST", "/user", R"({"id":"u1","name":"u1","password":"pw-1"})").status, 200);
  auto login = support::Call("POST", other.Base() + "/auth/login", R"({"username":"u1","password":"pw-1"})",
                             {"x-request-project: " + project});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = login.header("token");
  ASSERT_FALSE(token.empty()) << login.body;
  // the number of rows of table he sees through a core (-1: refused)
  auto rows = [&](support::Core& at, const std::string& table) -> int {
    auto r = On(at, "GET", "/t/" + table + "/d", "", token);
    if (r.status != 200) return -1;
    auto body = r.json();
    return body.if_list() ? static_cast<int>(body.if_list()->size()) : -1;
  };
  // both cores keep his context
  for (auto* at : {&core, &other}) {
    EXPECT_EQ(rows(*at, "T"), 1);
    EXPECT_EQ(rows(*at, "O"), 1);
  }
  // only what his own settings name, changed through one core: both narrow
  // at once, and widen again when changed back through the other
  auto narrowed = On(core, "PATCH", "/user/u1", R"({"onlyNode":true,"tableSetting":[{"id":"T","title":"T"}]})");
  ASSERT_EQ(narrowed.status, 200) << narrowed.body;
  for (auto* at : {&other, &core}) {
    EXPECT_EQ(rows(*at, "T"), 1) << (at == &core ? "this core" : "the other core");
    EXPECT_EQ(rows(*at, "O"), 0) << (at == &core ? "this core" : "the other core");
  }
  auto widened = On(other, "PATCH", "/user/u1", R"({"onlyNode":false})");
  ASSERT_EQ(widened.status, 200) << widened.body;
  for (auto* at : {&core, &other}) EXPECT_EQ(rows(*at, "O"), 1) << (at == &core ? "this core" : "the other core");

  // a role's grant changed through one core: the definitions he may list
  // follow on both, granted and moved to another table
  auto tables = [&](support::Core& at) {
    auto r = On(at, "GET", "/t/schema", "", token);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string ids;
    auto body = r.json();
    if (const auto* a = body.if_list())
      for (const auto& t : *a) ids += t["id"].get_string().value_or("") + ";";
    return ids;
  };
  for (auto* at : {&core, &other}) EXPECT_EQ(tables(*at), "") << (at == &core ? "this core" : "the other core");
  ASSERT_EQ(On(core, "POST", "/role", R"({"id":"r2","name":"tables","permission":["ext_T"]})").status, 200);
  ASSERT_EQ(On(core, "PATCH", "/role/r2", R"({"users":[{"id":"u1"}]})").status, 200);
  for (auto* at : {&other, &core}) EXPECT_EQ(tables(*at), "T;") << (at == &core ? "this core" : "the other core");
  ASSERT_EQ(On(other, "PATCH", "/role/r2", R"({"permission":["ext_O"]})").status, 200);
  for (auto* at : {&core, &other}) EXPECT_EQ(tables(*at), "O;") << (at == &core ? "this core" : "the other core");

  // a logout through one core: the token is refused by the other at once
  auto out = On(other, "GET", "/auth/logout", "", token);
  ASSERT_EQ(out.status, 200) << out.body;
  auto after = On(core, "GET", "/t/T/d", "", token);
  EXPECT_EQ(after.status, 401) << after.body;
  EXPECT_EQ(after.code(), 100010002) << after.body;
}

INSTANTIATE_TEST_SUITE_P(Dialects, CacheHttp, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
