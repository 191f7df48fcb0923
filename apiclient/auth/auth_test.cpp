// Service tokens from a local tenant-management service and a local core
// application service, found through a registry held in memory.

#include "apiclient/auth/auth.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "apiclient/peer/peer.h"
#include "core/core.grpc.pb.h"
#include "flow/flow.grpc.pb.h"
#include "spm/spm.grpc.pb.h"

namespace nb::apiclient::auth {
namespace {

using namespace std::chrono_literals;

// What a token service received on its latest call, plus a call count. The mutex is there because
// gRPC runs handlers on its own threads.
struct Seen {
  std::mutex mu;
  int calls = 0;
  std::string ak, sk;
  std::multimap<std::string, std::string> md;
  void Take(grpc::ServerContext* ctx, const ::api::TokenRequest* req) {
    std::lock_guard l(mu);
    ++calls;
    ak = req->ak();
    sk = req->sk();
    // Cleared first, so md holds only the latest call's metadata and an earlier header can't
    // satisfy a later check.
    md.clear();
    for (const auto& [k, v] : ctx->client_metadata())
      md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
};

// Tenant token service whose answer the tests set through reply; it records the request before
// answering.
class Spm final : public ::spm::UserService::Service {
 public:
  grpc::Status GetToken(grpc::ServerContext* ctx, const ::api::TokenRequest* req, ::api::Response* res) override {
    seen.Take(ctx, req);
    std::lock_guard l(seen.mu);
    *res = reply;
    return grpc::Status::OK;
  }
  Seen seen;
  ::api::Response reply;
};

// Project token service with a fixed answer. Its end, 4102444800, lies far beyond the test clock's
// 1800000000, so the token doesn't expire during a test.
class App final : public ::core::AppService::Service {
 public:
  grpc::Status GetToken(grpc::ServerContext* ctx, const ::api::TokenRequest* req, ::api::Response* res) override {
    seen.Take(ctx, req);
    res->set_status(true);
    res->set_result(R"({"accessToken":"project-token","tokenType":"Bearer","expiresAt":4102444800})");
    return grpc::Status::OK;
  }
  Seen seen;
};

// Records the authorization header a business call arrives with, to show what the credential
// added.
class Flow final : public ::flow::FlowService::Service {
 public:
  grpc::Status Query(grpc::ServerContext* ctx, const ::api::QueryRequest*, ::api::Response* res) override {
    std::lock_guard l(mu);
    auto it = ctx->client_metadata().find("authorization");
    // The marker tells a missing header from one sent empty.
    authorization = it == ctx->client_metadata().end() ? "<none>" : std::string(it->second.data(), it->second.size());
    res->set_status(true);
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::string authorization;
};

// Runs the three services on one in-process server and points real peer clients at it through a
// static registry. A test builds a token client with Source, then reads tokens directly or through
// FlowCall.
class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port, which gRPC writes to port during BuildAndStart; the
    // registry address below needs that value.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&spm);
    b.RegisterService(&app);
    b.RegisterService(&flow);
    server = b.BuildAndStart();
    ASSERT_TRUE(server);
    conn::Instance ins{"i1", "peer", "v1", {}, {"grpc://127.0.0.1:" + std::to_string(port)}};
    // All three names lead to the same server; the service name in each call picks the handler.
    for (const char* name : {"spm", "core", "flow"}) reg->Set(name, {ins});
    spm.reply.set_status(true);
  }
  // A deadline of now cancels calls still running instead of waiting for them.
  void TearDown() override { server->Shutdown(std::chrono::system_clock::now()); }

  // The token source over the local peers, and the credential over it.
  std::shared_ptr<Client> Source(config::Config cfg) {
    cfg.Timeout = 5;
    auto src = std::make_shared<Client>(cfg, clock);
    // The client comes to hold peers that are built with this callback, so a shared pointer here
    // could close an ownership cycle.
    std::weak_ptr<Client> weak = src;
    cred = CustomCredential([weak] { return weak.lock(); });
    auto s = peer::ServiceClient::New("spm", {"spm.UserService"}, cfg, reg, {.PerCall = cred});
    auto c = peer::ServiceClient::New("core", {"core.AppService"}, cfg, reg, {.PerCall = cred});
    auto f = peer::ServiceClient::New("flow", {"flow.FlowService"}, cfg, reg, {.PerCall = cred});
    EXPECT_TRUE(s && c && f);
    src->SetClient(s->first, c->first);
    // Each Source call replaces cred and flows, so FlowCall goes through the credential of the
    // latest source.
    flows = f->first;
    return src;
  }
  // Returns the authorization the flow service saw, or the status code and message when the call
  // failed.
  std::string FlowCall(const conn::MD& md = {}) {
    auto stub = flows->Get("flow.FlowService");
    EXPECT_TRUE(stub);
    ::api::QueryRequest req;
    ::api::Response res;
    auto st = stub->Call("Query", md, req, &res);
    if (!st.ok()) return "status " + std::to_string(st.error_code()) + ": " + st.error_message();
    std::lock_guard l(flow.mu);
    return flow.authorization;
  }

  Spm spm;
  App app;
  Flow flow;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::shared_ptr<conn::StaticDiscovery> reg = std::make_shared<conn::StaticDiscovery>();
  // Starts at second 1800000000; the tests move it with Advance, which makes the expiry checks
  // exact.
  std::shared_ptr<service::clock::ManualClock> clock =
      std::make_shared<service::clock::ManualClock>(std::chrono::system_clock::from_time_t(1'800'000'000));
  conn::Credential cred;
  std::shared_ptr<peer::ServiceClient> flows;
};

TEST_F(Tokens, TenantTokensAreFetchedOnceAndKeptUntilTheirSecond) {
  spm.reply.set_result(R"({"accessToken":"t1","tokenType":"Bearer","expiresAt":1800000002,"extra":1})");
  auto src = Source({.Type = "tenant", .ProjectId = "p9", .AK = "ak1", .SK = "sk1"});
  std::vector<std::thread> ts;
  std::atomic<int> good = 0;
  // Ten threads ask at once. The lock held over the fetch lets one of them call the service and
  // serves the others from the cache, hence one call in total.
  for (int i = 0; i < 10; ++i)
    ts.emplace_back([&] {
      auto t = src->Token();
      if (t && *t == "t1") ++good;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good, 10);
  EXPECT_EQ(spm.seen.calls, 1);
  EXPECT_EQ(spm.seen.ak, "ak1");
  EXPECT_EQ(spm.seen.sk, "sk1");
  EXPECT_EQ(spm.seen.md.count("x-request-project"), 0u);
  EXPECT_EQ(spm.seen.md.count("authorization"), 0u);

  clock->Advance(1s);  // one second before the end: still used
  EXPECT_EQ(*src->Token(), "t1");
  EXPECT_EQ(spm.seen.calls, 1);
  clock->Advance(1s);  // the end's second: fetched again
  spm.reply.set_result(R"({"accessToken":"t2","expiresAt":0})");
  EXPECT_EQ(*src->Token(), "t2");
  EXPECT_EQ(*src->Token(), "t2");  // an end already past: every read fetches
  EXPECT_EQ(spm.seen.calls, 3);
}

TEST_F(Tokens, ProjectTokensComeFromTheCoreWithTheConfiguredProject) {
  auto src = Source({.Type = "project", .ProjectId = "p1", .AK = "a", .SK = "s"});
  EXPECT_EQ(*src->Token(), "project-token");
  EXPECT_EQ(app.seen.calls, 1);
  ASSERT_EQ(app.seen.md.count("x-request-project"), 1u);
  EXPECT_EQ(app.seen.md.find("x-request-project")->second, "p1");
  EXPECT_EQ(app.seen.md.count("authorization"), 0u);
  // An empty project id must still arrive as a header, with an empty value.
  auto empty = Source({.Type = "project", .AK = "a", .SK = "s"});
  EXPECT_EQ(*empty->Token(), "project-token");
  EXPECT_EQ(app.seen.md.find("x-request-project")->second, "");
  EXPECT_EQ(spm.seen.calls, 0);
}

TEST_F(Tokens, FailuresNameTheirStep) {
  // The type is checked before the peers, so these failures come without a call to a token
  // service.
  auto unknown = Source({.Type = "x"});
  ASSERT_FALSE(unknown->Token());
  EXPECT_EQ(unknown->Token().error().Error(), "未知ak、sk类型");
  auto none = Source({.Type = ""});
  EXPECT_EQ(none->Token().error().Error(), "未知ak、sk类型");

  auto src = Source({.Type = "tenant", .AK = "a", .SK = "s"});
  spm.reply.set_status(false);
  spm.reply.set_info("拒绝");
  spm.reply.set_detail("密钥错误");
  EXPECT_EQ(src->Token().error().Error(), "响应不成功, 拒绝 密钥错误");
  // An empty result, JSON that is not an object, and an end that is not a number.
  for (const char* bad : {"", "[1]", R"({"expiresAt":"soon"})"}) {
    spm.reply.set_status(true);
    spm.reply.set_result(bad);
    auto r = src->Token();
    ASSERT_FALSE(r) << bad;
    // A search with rfind from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(r.error().Error().rfind("解析 token 请求结果错误, ", 0), 0u) << r.error().Error();
  }
  // a fetch that fails leaves the token as it was; the next call tries again
  spm.reply.set_result(R"({"accessToken":"ok","expiresAt":1900000000})");
  EXPECT_EQ(*src->Token(), "ok");
  server->Shutdown(std::chrono::system_clock::now());
  // 35040 hours are 126144000 seconds, which puts the clock at 1926144000, past the token's end of
  // 1900000000, so the cache can't hide the stopped server.
  clock->Advance(std::chrono::hours(24 * 365 * 4));
  auto down = src->Token();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Error().rfind("请求错误, ", 0), 0u) << down.error().Error();
}

TEST_F(Tokens, TheCredentialAddsTheBareTokenUnlessTheCallCarriesOne) {
  spm.reply.set_result(R"({"accessToken":"svc","expiresAt":1900000000})");
  auto src = Source({.Type = "tenant", .AK = "a", .SK = "s"});
  EXPECT_EQ(FlowCall({{"x-request-project", "p"}}), "svc");
  EXPECT_EQ(FlowCall({{"authorization", "user-token"}}), "user-token");
  EXPECT_EQ(FlowCall({{"authorization", ""}}), "svc");
  // The first and third calls share one cached token and the second brings its own, so one fetch
  // covers all three.
  EXPECT_EQ(spm.seen.calls, 1);
  EXPECT_TRUE(cred(kCoreGetToken, {})->empty());
  EXPECT_TRUE(cred(kSpmGetToken, {})->empty());
  EXPECT_EQ(cred("", {}).error().Error(), "客户端上下文错误");
  // a failing token service fails the calls, not the token calls themselves
  auto broken = Source({.Type = "x"});
  // Status 16 is gRPC's UNAUTHENTICATED; the message is the token client's own.
  EXPECT_EQ(FlowCall(), "status 16: 未知ak、sk类型");
}

}  // namespace
}  // namespace nb::apiclient::auth
