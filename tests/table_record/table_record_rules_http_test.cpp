// Global warning rules in the asset records read through the running
// server: a fake warning service speaking the real protocol, registered
// in etcd under the service's name before the server starts, with the
// tenant service that gives the core its service token.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "service/etcd/etcd.h"
#include "spm/spm.grpc.pb.h"
#include "tests/support/core_http.h"
#include "warning/warning.grpc.pb.h"

namespace {

namespace json = nb::json;

std::string Text(const json::Value& v) { return json::MarshalValue(v).value_or("?"); }

// Answers the rule query of one project with its rules, of any other with none;
// counts the queries of its project.
class FakeRules final : public ::warning::RuleService::Service {
 public:
  grpc::Status Query(grpc::ServerContext* ctx, const ::api::QueryRequest*, ::api::Response* res) override {
    auto p = ctx->client_metadata().find("x-request-project");
    std::string asked = p == ctx->client_metadata().end() ? "" : std::string(p->second.data(), p->second.size());
    std::lock_guard l(mu);
    res->set_status(true);
    res->set_result(asked == project ? rules : "[]");
    // cores of other tests started while this entry is registered find it
    // too: only this test's project is counted
    if (asked == project) ++calls;
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::string project, rules;
  int calls = 0;
};

// The service token of the core's peer calls.
class FakeTokens final : public ::spm::UserService::Service {
 public:
  grpc::Status GetToken(grpc::ServerContext*, const ::api::TokenRequest*, ::api::Response* res) override {
    res->set_status(true);
    res->set_result(R"({"accessToken":"svc","expiresAt":4102444800})");
    return grpc::Status::OK;
  }
};

class RecordRulesHttp : public nb::tests::CoreHttpTest {
 protected:
  void SetUp() override {
    Start("trul");
    if (HasFatalFailure()) return;
  }
  void BeforeStart() override {
    fake.project = project;
    fake.rules = R"([{"id":"g1","type":"同数据报警","name":"g","settings":{"sameValueWarn":{"ruleid":"g1","level":"high"}},
        "range":{"type":"tableData","tags":[{"table":{"id":"T"},"tableData":{"id":"R1"},"id":"t1"},
                                            {"table":{"id":"T"},"tableData":{"id":"R2"},"id":"t2"}]}},
        {"id":"g2","type":"其他报警","name":"o","settings":{"sameValueWarn":{"ruleid":"g2"}},
        "range":{"type":"tableData","tags":[{"table":{"id":"T"},"tableData":{"id":"R1"},"id":"t2"}]}}])";
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&fake);
    b.RegisterService(&tokens);
    server = b.BuildAndStart();
    ASSERT_TRUE(server && port > 0);
    auto c = nb::service::etcd::Client::Connect({std::string(nb::tests::support::Env("NB_ETCD_ENDPOINT"))}, 5, "", "");
    ASSERT_TRUE(c) << c.error().Error();
    etcd = *c;
    // Every core reads the whole registry: the node filter keeps this core on
    // this test's fakes, and other tests' cores off them.
    for (const char* name : {"warning", "spm"}) {
      keys.push_back("/microservices/" + std::string(name) + "/fake-" + project);
      ASSERT_TRUE(etcd->Put(keys.back(), R"({"id":"fake-)" + project + R"(","name":")" + name +
                                             R"(","version":"","metadata":{"suite":")" + project + R"("},)" + R"("endpoints":["grpc://127.0.0.1:)" +
                                             std::to_string(port) + R"("]})"));
    }
  }
  std::string ExtraConfig() override { return "  API: {Type: tenant, AK: a, SK: s, Timeout: 10, Metadata: {suite: " + project + "}}\n"; }
  void TearDown() override {
    for (const auto& key : keys)
      if (etcd) (void)etcd->Delete(key);
    if (server) server->Shutdown();
    nb::tests::CoreHttpTest::TearDown();
  }

  // Device table T with rows R1 and R2 and no asset record yet.
  void SeedRows() {
    auto def = Do("POST", "/t/schema", R"({"id":"T","title":"T","function":["device"],
      "schema":{"properties":{"name":{"type":"string"}}}})", rootToken);
    ASSERT_EQ(def.status, 200) << def.body;
    for (const char* id : {"R1", "R2"})
      ASSERT_EQ(Do("POST", "/t/T/d", std::string(R"({"id":")") + id + R"(","name":")" + id + "\"}", rootToken).status,
                200);
    ASSERT_TRUE(store->Exec("DELETE FROM " + store->Table("table_record")));
  }

  FakeRules fake;
  FakeTokens tokens;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<nb::service::etcd::Client> etcd;
  std::vector<std::string> keys;
};

TEST_P(RecordRulesHttp, RulesNamingTheRowsPointsAreShownNeverStored) {
  SeedRows();
  if (HasFatalFailure()) return;
  auto made = Do("POST", "/t/record", R"({"tableInfo":"T","tableData":"R1","device":{"tags":[
      {"id":"t1","name":"A","sameValueWarn":{"level":"own"},"timeoutWarn":{"level":"mine"}},{"id":"t2","name":"B"}]}})",
                 rootToken);
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = made.json()["InsertedID"].get_string().value_or("");

  auto got = Do("GET", "/t/record/" + id, "", rootToken);
  ASSERT_EQ(got.status, 200) << got.body;
  json::Value tags = got.json()["device"]["tags"];
  EXPECT_EQ(Text(tags[0]["sameValueWarn"]), R"({"isGlobal":true,"level":"high","ruleid":"g1"})") << got.body;
  EXPECT_EQ(Text(tags[0]["timeoutWarn"]), R"({"level":"mine"})") << "the other kind keeps the point's own";
  // t2 is named only for the row R2, and by a rule of another kind
  EXPECT_FALSE(tags[1].contains("sameValueWarn")) << got.body;

  // the read sent back stores no rule's setting
  ASSERT_EQ(Do("PUT", "/t/record/" + id, got.body, rootToken).status, 200);
  auto rows = store->Rows("table_record", store->Quote("id") + " = " + store->P(1), {json::Value(id)});
  ASSERT_EQ(rows.size(), 1u);
  auto stored = json::Parse(json::ToDisplayString(rows[0]["device"]));
  ASSERT_TRUE(stored);
  EXPECT_EQ(Text((*stored)["tags"][0]["sameValueWarn"]), "{}") << json::ToDisplayString(rows[0]["device"]);

  // the warning service gone: the read still answers, without global settings
  server->Shutdown();
  server.reset();
  auto down = Do("GET", "/t/record/" + id, "", rootToken);
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(Text(down.json()["device"]["tags"][0]["sameValueWarn"]), "{}") << down.body;
}

TEST_P(RecordRulesHttp, ListsAskTheRulesOnceAndMergeThoseNamingTheirRecords) {
  SeedRows();
  if (HasFatalFailure()) return;
  for (const char* id : {"R1", "R2"}) {
    auto made = Do("POST", "/t/record", std::string(R"({"tableInfo":"T","tableData":")") + id +
                                            R"(","device":{"tags":[{"id":"t1","name":"A"},{"id":"t2","name":"B"}]}})",
                   rootToken);
    ASSERT_EQ(made.status, 200) << made.body;
  }
  int before = 0;
  {
    std::lock_guard l(fake.mu);
    before = fake.calls;
  }
  auto list = Do("GET", "/t/record?query=" + nb::tests::support::Escape(R"({"project":{"device":1,"tableInfo":1,"tableData":1},"sort":{"tableData":1}})"),
                 "", rootToken);
  ASSERT_EQ(list.status, 200) << list.body;
  json::Value recs = list.json();
  ASSERT_EQ(recs.if_list() ? recs.if_list()->size() : 0u, 2u) << list.body;
  // g1 names t1 of R1 and t2 of R2; g2 is of a kind that fills nothing
  EXPECT_EQ(Text(recs[0]["device"]["tags"][0]["sameValueWarn"]), R"({"isGlobal":true,"level":"high","ruleid":"g1"})")
      << list.body;
  EXPECT_FALSE(recs[0]["device"]["tags"][1].contains("sameValueWarn")) << list.body;
  EXPECT_FALSE(recs[1]["device"]["tags"][0].contains("sameValueWarn")) << list.body;
  EXPECT_TRUE(recs[1]["device"]["tags"][1].contains("sameValueWarn")) << list.body;
  auto empty = Do("GET", "/t/record?query=" + nb::tests::support::Escape(R"({"filter":{"tableData":"none"}})"), "",
                  rootToken);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "[]");
  std::lock_guard l(fake.mu);
  EXPECT_EQ(fake.calls - before, 1) << "one rule request per list, none for an empty one";
}

INSTANTIATE_TEST_SUITE_P(Dialects, RecordRulesHttp, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace
