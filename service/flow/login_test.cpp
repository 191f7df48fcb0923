// The login trigger against a gateway answering flows, users and roles from
// memory, the test Redis for the read caches, and a local flow engine
// reached through the facade: which flows start and with what.

#include "service/flow/login.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "json/json.h"
#include "service/cache/gateway.h"
#include "service/flow/flow_test_support.h"
#include "service/redisdb/redisdb.h"

namespace nb::service::flow {
namespace {

// Flows of "用户登录", users u1 (roles R1, R2) and u2 (R2), roles R1 "r1", R2 "r2".
class Gateway final : public cache::NoopDataAquisitionClient {
 public:
  // JSON text of the whole flow list. A test sets it before the trigger runs, and text that is not
  // JSON makes the flow query fail.
  std::string flows;
  // The rows travel through result; the returned number is 0 whatever was decoded. Tables other
  // than "flow" and "user" leave result untouched.
  errors::Result<std::int64_t> Query(const Ctx&, std::string_view table, std::string_view, const json::Value& query,
                                     cache::Target result) override {
    if (table == "flow") NB_TRY(result.Decode(flows));
    if (table == "user") {
      // User queries are told apart by the role in filter.rolesId, and only a single text is
      // recognised there.
      const json::Value* f = query.find("filter");
      const json::Value* role = f ? f->find("rolesId") : nullptr;
      std::string r = role && role->if_string() ? *role->if_string() : "";
      // R1 is held by u1 alone and R2 by u1 and u2. Another role, such as R3, or a filter without
      // a role text has no holders.
      NB_TRY(result.Decode(r == "R1" ? R"([{"id":"u1","name":"Ann","rolesIds":["R1","R2"]}])"
                           : r == "R2" ? R"([{"id":"u1","name":"Ann"},{"id":"u2","name":"Bob"}])"
                                       : "[]"));
    }
    return std::int64_t{0};
  }
  // Only u1, R1 and R2 can be fetched by id. Everything else is an error, including u2, whom Query
  // does list under R2.
  errors::Result<std::string> Get(const Ctx&, std::string_view table, std::string_view, std::string_view id,
                                  cache::Target result) override {
    std::string text;
    if (table == "user" && id == "u1") text = R"({"id":"u1","name":"Ann","rolesIds":["R1","R2"]})";
    if (table == "role" && id == "R1") text = R"({"id":"R1","name":"r1"})";
    if (table == "role" && id == "R2") text = R"({"id":"R2","name":"r2"})";
    if (text.empty()) return errors::Err(errors::New("record not found"));
    NB_TRY(result.Decode(text));
    return text;
  }
};

// Gives each test its own engine and gateway, while the Redis server is shared with whatever else
// uses it.
class LoginFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(local.Start());
    const char* addr = std::getenv("NB_REDIS_ADDR");
    ASSERT_NE(addr, nullptr) << "NB_REDIS_ADDR is not set: start the test servers";
    config::RedisConf rc;
    rc.Addrs = {addr};
    auto r = redisdb::NewRedisDB(rc);
    ASSERT_TRUE(r) << r.error().Error();
    redis = r->first;
    redisCleanup = r->second;
  }
  void TearDown() override {
    // The suffixes are those the tests append to project: none, "b", "c" and "d". A test that uses
    // a new suffix has to add it here, or its cached users and roles stay in Redis. The deletes
    // run before the cleanup because they still need the client.
    for (const char* suffix : {"", "b", "c", "d"})
      for (const char* kind : {":user", ":role"}) (void)redis->Del({}, project + suffix + kind);
    redisCleanup();
  }
  // The id doubles as the name. settings is pasted in as raw JSON, so it must be a valid value by
  // itself. The published status and the one-node publishFlow are the same for all the flows built
  // here.
  static std::string Flow(const std::string& id, const std::string& settings) {
    return R"({"id":")" + id + R"(","name":")" + id +
           R"(","type":"用户登录","status":"published","publishFlow":[{"id":"n"}],"settings":)" + settings + "}";
  }
  testsupport::LocalPeers local;
  Gateway gateway;
  std::shared_ptr<redisdb::Client> redis;
  redisdb::Cleanup redisCleanup;
  // The process id keeps test processes that run side by side on one Redis from sharing keys.
  std::string project = "loginflows_" + std::to_string(getpid());
  logger::Context ctx;
};

// Each flow covers one recipient rule. "single" has a text where a list is needed, "nobody" names
// neither department nor role, "broken" lists an entry without an id, and "dept-table" asks for
// row9 while the user has row1. "role-R2-only-u2" asks for R3, which nobody holds.
TEST_F(LoginFlows, StartOnlyForTheUsersTheirRecipientsHold) {
  gateway.flows = "[" + Flow("all", R"({"sendTo":"all"})") + "," + Flow("listed", R"({"users":[{"id":"u1"}]})") +
                  "," + Flow("single", R"({"users":"u1"})") + "," + Flow("other-user", R"({"users":["u2"]})") + "," +
                  Flow("role-R1", R"({"sendTo":"deptRole","role":[{"id":"R1"}]})") + "," +
                  Flow("role-R2-only-u2", R"({"sendTo":"deptRole","role":["R3"]})") + "," +
                  Flow("nobody", R"({"sendTo":"deptRole"})") + "," +
                  Flow("dept-table", R"({"sendTo":"deptRole","department":{"dt":["row9"]},"role":["R1"]})") + "," +
                  Flow("broken", R"({"users":[{"name":"no id"}]})") + "]";
  json::Map data{{"user", json::Value("u1")}, {"type", json::Value("用户登录")}};
  ASSERT_TRUE(TriggerLoginFlow(ctx, *redis, gateway, *local.peers, project, data, {{"dt", {"row1"}}}));
  // The order counts too: flows start in the order of the list.
  EXPECT_EQ(local.Started(), (std::vector<std::string>{"all", "listed", "role-R1"}));

  const json::Value d = local.DataOf("all");
  auto text = [&](const char* key) {
    const json::Value* v = d.find(key);
    return v ? json::MarshalValue(*v).value_or("?") : std::string("<none>");
  };
  EXPECT_EQ(text("roleName"), R"("r1；r2")") << json::MarshalValue(d).value_or("");
  EXPECT_EQ(text("flowTriggerUser"), R"("u1")");
  EXPECT_EQ(text("#$user"), R"({"_tableName":"user","id":"u1","name":"Ann"})");
  EXPECT_EQ(text("#$dt"), R"({"row1":{"_tableName":"dt","id":"row1"}})");
  // The user has a department-table row, so the trigger writes "#$dt" and leaves this key out.
  EXPECT_EQ(text("#$department"), "<none>");
  EXPECT_EQ(text("#$role"), R"({"R1":{"_tableName":"role","id":"R1"},"R2":{"_tableName":"role","id":"R2"}})");
  // Neither the data above nor the trigger sets this key; the trigger type goes to StartFlow as an
  // argument of its own.
  EXPECT_EQ(text("__triggerType__"), R"("user")");
  EXPECT_EQ(text("type"), R"("用户登录")");
}

// The department list mixes a text, a number and a map: 7 becomes the id "7", and the map yields
// no reference.
TEST_F(LoginFlows, DepartmentsOfTheDataWithoutTablesAndAFailingList) {
  gateway.flows = "[" + Flow("all", R"({"sendTo":"all"})") + "]";
  json::Map data{{"user", json::Value("u1")},
                 {"department", json::Value(json::Array{json::Value("d1"), json::Value(std::int64_t{7}),
                                                        json::Value(json::Map{})})}};
  ASSERT_TRUE(TriggerLoginFlow(ctx, *redis, gateway, *local.peers, project + "b", data, {}));
  ASSERT_EQ(local.Started(), std::vector<std::string>{"all"});
  const json::Value all = local.DataOf("all");
  const json::Value* depts = all.find("#$department");
  ASSERT_TRUE(depts);
  EXPECT_EQ(json::MarshalValue(*depts).value_or(""),
            R"({"7":{"_tableName":"dept","id":"7"},"d1":{"_tableName":"dept","id":"d1"}})");
  // Broken text makes the list itself fail, the one case the caller hears of. The project name
  // changes as well, so nothing kept under the "b" name can answer.
  gateway.flows = "{not json";
  auto r = TriggerLoginFlow(ctx, *redis, gateway, *local.peers, project + "c", data, {});
  ASSERT_FALSE(r);
  // rfind from position 0 is a prefix test; the rest of the message belongs to the decoder.
  EXPECT_EQ(r.error().Error().rfind("获取用户登录流程失败:", 0), 0u) << r.error().Error();
}

// A user with no department-table rows always gets "#$department": his
// platform departments of the data, or an empty map when he has none.
TEST_F(LoginFlows, WithoutDepartmentLinksTheDepartmentKeyIsAnEmptyMap) {
  gateway.flows = "[" + Flow("all", R"({"sendTo":"all"})") + "]";
  struct Case {
    const char* name;
    std::optional<json::Value> department;  // nullopt: no "department" in the data
  } cases[] = {
      {"no department member", std::nullopt},
      {"an empty list", json::Value(json::Array{})},
      {"a text, not a list", json::Value("d1")},
      {"null", json::Value()},
  };
  for (const auto& c : cases) {
    json::Map data{{"user", json::Value("u1")}};
    if (c.department) data["department"] = *c.department;
    // New peers per case, since an engine keeps all its runs: with a shared one, Started() would
    // give "all" twice in the second case.
    testsupport::LocalPeers peers;
    ASSERT_TRUE(peers.Start());
    ASSERT_TRUE(TriggerLoginFlow(ctx, *redis, gateway, *peers.peers, project + "d", data, {})) << c.name;
    ASSERT_EQ(peers.Started(), std::vector<std::string>{"all"}) << c.name;
    const json::Value started = peers.DataOf("all");
    const json::Value* depts = started.find("#$department");
    ASSERT_TRUE(depts) << c.name << ": " << json::MarshalValue(started).value_or("");
    // The key must be present with an empty map, so a missing key and a null both fail the test.
    EXPECT_EQ(json::MarshalValue(*depts).value_or(""), "{}") << c.name;
  }
}

}  // namespace
}  // namespace nb::service::flow
