// The rule query against a local warning service that speaks the real
// protocol: what it sends, what it makes of the replies.

#include "apiclient/warning/rule_client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>

#include "warning/warning.grpc.pb.h"

namespace nb::apiclient::warning {
namespace {

// Records the last request and answers with whatever reply the test has set. Handlers run on the
// server's threads, hence the mutex; the tests set reply before a call and read the recorded
// fields after it has returned.
class FakeRules final : public ::warning::RuleService::Service {
 public:
  grpc::Status Query(grpc::ServerContext* ctx, const ::api::QueryRequest* req, ::api::Response* res) override {
    std::lock_guard l(mu);
    auto p = ctx->client_metadata().find("x-request-project");
    // Metadata values are string_refs without a terminating zero, so the copy needs the explicit
    // size.
    project = p == ctx->client_metadata().end() ? "" : std::string(p->second.data(), p->second.size());
    query = req->query();
    *res = reply;
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::string project, query;
  ::api::Response reply;
};

class RuleClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port; BuildAndStart writes the chosen number into port.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&fake);
    server = b.BuildAndStart();
    ASSERT_TRUE(server && port > 0);
  }
  void TearDown() override { server->Shutdown(); }
  // Declared before server so that it is destroyed after it: the server holds a plain pointer to
  // this service.
  FakeRules fake;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

TEST_F(RuleClientTest, SendsTheQueryAndTheProjectAndReadsTheReply) {
  fake.reply.set_status(true);
  fake.reply.set_count(2);
  fake.reply.set_result(R"([{"id":"r1"}])");
  RuleClient c("127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
  auto r = c.QueryRule({}, "p1", R"({"project":{"id":1}})");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(r->count, 2);
  EXPECT_EQ(r->result, R"([{"id":"r1"}])");
  EXPECT_EQ(fake.project, "p1");
  EXPECT_EQ(fake.query, R"({"project":{"id":1}})");
  // An empty project must still reach the service as "default".
  ASSERT_TRUE(c.QueryRule({}, "", "{}"));
  EXPECT_EQ(fake.project, "default");
}

TEST_F(RuleClientTest, FailuresAreAnsweredAsFailures) {
  fake.reply.set_status(false);
  fake.reply.set_code(120180001);
  fake.reply.set_detail("规则读取失败");
  RuleClient c("127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
  auto refused = c.QueryRule({}, "p1", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().StatusCode, 400);
  EXPECT_EQ(refused.error().Code, 120180001);
  EXPECT_EQ(refused.error().Message, "响应不成功, 规则读取失败");

  // With the server down the port refuses connections. Creating the channel still succeeds, so the
  // failure comes from the call and carries its prefix.
  server->Shutdown();
  RuleClient gone("127.0.0.1:" + std::to_string(port), std::chrono::seconds(2));
  auto down = gone.QueryRule({}, "p1", "{}");
  ASSERT_FALSE(down);
  // rfind with position 0 tests for a prefix; the rest of the text is gRPC's and may vary.
  EXPECT_EQ(down.error().Error().rfind("请求错误, ", 0), 0u) << down.error().Error();
  // An empty target is refused before a channel is created, so the timeout plays no part.
  RuleClient none("", std::chrono::seconds(1));
  auto missing = none.QueryRule({}, "p1", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Error().rfind("获取客户端错误,", 0), 0u) << missing.error().Error();
}

}  // namespace
}  // namespace nb::apiclient::warning
