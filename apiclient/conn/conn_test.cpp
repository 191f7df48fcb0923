// Peer connections against local gRPC servers speaking the flow service:
// the discovery gives their addresses, the calls show where they went.

#include "apiclient/conn/conn.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "driver/driver.grpc.pb.h"
#include "flow/flow.grpc.pb.h"
#include "service/etcd/etcd.h"
#include "tests/support/eventually.h"

namespace nb::apiclient::conn {
namespace {

// A real gRPC server inside the test process. It answers Query with its own name, so the reply
// tells a test which node the connection chose.
class Peer final : public ::flow::FlowService::Service {
 public:
  explicit Peer(std::string name) : name_(std::move(name)) {
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port, so peers do not collide. BuildAndStart fills port_,
    // and Endpoint is right only after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~Peer() override { Stop(); }
  // May run twice: the reset leaves server_ null, so the destructor does nothing after an explicit
  // Stop. A shutdown deadline of now cancels calls still running instead of waiting for them.
  void Stop() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
  }
  grpc::Status Query(grpc::ServerContext* ctx, const ::api::QueryRequest*, ::api::Response* res) override {
    // Handlers run on the server's own threads, so the counter and the metadata change under the
    // lock.
    std::lock_guard l(mu);
    ++calls;
    // Only the last call's metadata is kept, so a header left from an earlier call cannot satisfy
    // a later check.
    md.clear();
    // Keys and values are views that end with the call, hence the copies. A key sent twice keeps
    // its last value, since the map holds one per key.
    for (const auto& [k, v] : ctx->client_metadata()) md[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    res->set_status(true);
    res->set_result(name_);
    return grpc::Status::OK;
  }
  std::string Endpoint() const { return "grpc://127.0.0.1:" + std::to_string(port_); }
  // The http endpoint comes first, so a connection has to look past it for the grpc one. The name
  // "flow" stays even where a test lists the peer under another service: the key given to Set
  // decides.
  Instance As(std::map<std::string, std::string> meta = {}) const {
    return Instance{name_, "flow", "v1", std::move(meta), {"http://127.0.0.1:1", Endpoint()}};
  }
  std::mutex mu;
  int calls = 0;
  std::map<std::string, std::string> md;

 private:
  std::string name_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// The peer's name that answered, or the status text.
std::string Ask(Conn& c, const MD& md = {}) {
  ::api::QueryRequest req;
  ::api::Response res;
  auto st = c.Unary("/flow.FlowService/Query", md, req, &res);
  // A failure becomes text such as "status 14: ...". Tests match its code with rfind(prefix, 0),
  // which is 0 just when the text starts with that prefix.
  if (!st.ok()) return "status " + std::to_string(st.error_code()) + ": " + st.error_message();
  return res.result();
}

// The timeout counts in seconds, so Conf(1) gives a call one second.
config::Config Conf(std::uint64_t timeout = 5) {
  config::Config c;
  c.Timeout = timeout;
  return c;
}

TEST(NodeFilter, TestsFromTheNodesSide) {
  const std::map<std::string, std::string> ab{{"a", "1"}, {"b", "2"}};
  struct Case {
    std::map<std::string, std::string> filter, node;
    bool passes;
  };
  // The third case fails although a=1 matches, because the filter knows no c. A node without
  // metadata fails every filter that has keys, while an empty filter lets it through.
  const std::vector<Case> cases = {
      {ab, {{"a", "1"}}, true},
      {ab, {{"a", "1"}, {"b", "2"}}, true},
      {ab, {{"a", "1"}, {"c", "3"}}, false},
      {ab, {{"a", "2"}}, false},
      {ab, {}, false},
      {{}, {}, true},
      {{}, {{"x", "y"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Passes(c.filter, Node{"grpc", "h:1", c.node}), c.passes);
  // n1 has no metadata and n3 has a key the filter lacks, so both drop out; n2 and n4 each match
  // on one key and keep their order.
  auto kept = Metadata(ab)("/m", {Node{"grpc", "n1", {}}, Node{"grpc", "n2", {{"a", "1"}}},
                                  Node{"grpc", "n3", {{"c", "3"}}}, Node{"grpc", "n4", {{"b", "2"}}}});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Address, "n2");
  EXPECT_EQ(kept[1].Address, "n4");
  // The scheme, path and query fall away and host:port remains; another scheme gives an empty
  // address.
  EXPECT_EQ(GrpcAddress("grpc://10.0.0.1:9000/x?y"), "10.0.0.1:9000");
  EXPECT_EQ(GrpcAddress("http://10.0.0.1:9000"), "");
}

TEST(Conn, RotatesOverTheNodesItsServiceFilterKeeps) {
  Peer a1("a1"), a2("a2"), b("b"), bare("bare");
  auto reg = std::make_shared<StaticDiscovery>();
  // The peer without metadata is listed among the others to show that a filter with keys skips it.
  reg->Set("flow", {a1.As({{"zone", "a"}}), b.As({{"zone", "b"}}), bare.As(), a2.As({{"zone", "a"}})});
  reg->Set("warning", {a1.As({{"zone", "a"}}), b.As({{"zone", "b"}}), bare.As()});
  auto cfg = Conf();
  cfg.Metadata = {{"zone", "b"}};
  // The service's own keys replace the global ones: were both applied, no node could be in zone a
  // and in zone b, and flow would have none.
  cfg.Services["flow"].Metadata = {{"zone", "a"}};
  cfg.Services["warning"];  // an entry without keys keeps the global filter
  auto flow = CreateConn("flow", cfg, reg);
  ASSERT_TRUE(flow) << flow.error().Error();
  std::map<std::string, int> seen;
  // Six calls over two kept nodes give three each, wherever the rotation starts.
  for (int i = 0; i < 6; ++i) ++seen[Ask(**flow)];
  EXPECT_EQ(seen, (std::map<std::string, int>{{"a1", 3}, {"a2", 3}}));
  auto warning = CreateConn("warning", cfg, reg);
  ASSERT_TRUE(warning);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask(**warning), "b");

  // a node of the filter that registers later is used without a new dial
  Peer a3("a3");
  // Set runs the watchers' callbacks before it returns, so the next calls need no wait to see a3.
  reg->Set("warning", {b.As({{"zone", "b"}}), a3.As({{"zone", "b"}})});
  seen.clear();
  for (int i = 0; i < 4; ++i) ++seen[Ask(**warning)];
  EXPECT_EQ(seen, (std::map<std::string, int>{{"a3", 2}, {"b", 2}}));
  // an update listing nothing usable keeps what was known
  reg->Set("warning", {});
  EXPECT_EQ((*warning)->Nodes().size(), 2u);
  EXPECT_NE(Ask(**warning).rfind("status", 0), 0u);
}

TEST(Conn, NoNodeKeptFailsAtOnceAndNoAnswerYetWaitsForTheFirst) {
  Peer bare("bare");
  auto reg = std::make_shared<StaticDiscovery>();
  reg->Set("flow", {bare.As()});
  reg->Set("report", {});
  // The timeout is 30 seconds but the bound below is 5, so a call that waited for its deadline
  // would fail the test.
  auto cfg = Conf(30);
  cfg.Metadata = {{"zone", "a"}};
  // Two ways to have no node: flow lists an instance that the filter drops, report has answered
  // with an empty list. Both end as status 14, UNAVAILABLE.
  for (const char* name : {"flow", "report"}) {
    auto c = CreateConn(name, cfg, reg);
    ASSERT_TRUE(c);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Ask(**c).rfind("status 14: ", 0), 0u) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << name;
  }
  EXPECT_EQ(bare.calls, 0);

  // "engine" has not answered yet: a call waits until its own deadline (it
  // does not fail at once as above), and goes once a node appears
  auto late = CreateConn("engine", Conf(1), reg);
  ASSERT_TRUE(late);
  EXPECT_EQ(Ask(**late).rfind("status 4: context deadline exceeded", 0), 0u);
  auto engine = CreateConn("engine", Conf(30), reg);
  ASSERT_TRUE(engine);
  // The call runs on its own thread while Set comes from this one. Whichever is first, the answer
  // is the same: the call either waits for the node or finds it there.
  auto pending = std::async(std::launch::async, [&] { return Ask(**engine); });
  reg->Set("engine", {bare.As()});
  EXPECT_EQ(pending.get(), "bare");
}

// Unlisted tells ahead of a call whether it would fail at once for want of
// an instance, so that callers can leave lookups that cannot succeed.
TEST(Conn, UnlistedUntilTheDiscoveryNamesAnInstance) {
  Peer bare("bare");
  auto reg = std::make_shared<StaticDiscovery>();
  // An empty list is an answer too, and that is what makes report unlisted while engine, never
  // Set, is not.
  reg->Set("report", {});
  auto report = CreateConn("report", Conf(30), reg);
  auto engine = CreateConn("engine", Conf(30), reg);
  ASSERT_TRUE(report && engine);
  EXPECT_TRUE((*report)->Unlisted());
  EXPECT_EQ(Ask(**report).rfind("status 14: ", 0), 0u);
  EXPECT_FALSE((*engine)->Unlisted()) << "no answer yet: a call waits for the first";
  reg->Set("report", {bare.As()});
  EXPECT_FALSE((*report)->Unlisted());
  EXPECT_EQ(Ask(**report), "bare");
  reg->Set("report", {});
  EXPECT_FALSE((*report)->Unlisted()) << "an empty listing keeps the known instances";
  // Closing makes the connection unlisted again although it still had an instance just before.
  ASSERT_TRUE((*report)->Close());
  EXPECT_TRUE((*report)->Unlisted());
}

TEST(Conn, DeadlinesFollowTheTimeout) {
  auto reg = std::make_shared<StaticDiscovery>();
  // A timeout of 0 stands for the default of 60 seconds, not for calls without time.
  auto zero = CreateConn("flow", Conf(0), reg);
  ASSERT_TRUE(zero);
  EXPECT_EQ((*zero)->Timeout(), std::chrono::seconds(60));
  auto one = CreateConn("flow", Conf(1), reg);
  ASSERT_TRUE(one);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(**one).rfind("status 4: ", 0), 0u);  // never answered: the deadline ends the wait
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Conn, TheCredentialAddsOrRefusesBeforeSending) {
  Peer p("p");
  auto reg = std::make_shared<StaticDiscovery>();
  reg->Set("flow", {p.As()});
  std::atomic<bool> refuse = false;
  // The callback runs for each call with the method and the caller's metadata. What it returns is
  // added to the call, and an error stops the call.
  DialOptions opts{.PerCall = [&](const std::string& method, const MD& md) -> errors::Result<MD> {
    if (refuse) return errors::Err(errors::New("未知ak、sk类型"));
    EXPECT_EQ(method, "/flow.FlowService/Query");
    // A caller's own token wins: the empty map adds nothing to it.
    if (md.count("authorization")) return MD{};
    // The capital letter is deliberate input: gRPC metadata keys are lower case, and the peer is
    // checked below for "authorization".
    return MD{{"Authorization", "svc-token"}};
  }};
  auto c = CreateConn("flow", Conf(), reg, opts);
  ASSERT_TRUE(c);
  EXPECT_EQ(Ask(**c, {{"x-request-project", "p1"}}), "p");
  EXPECT_EQ(p.md["authorization"], "svc-token");
  EXPECT_EQ(p.md["x-request-project"], "p1");
  EXPECT_EQ(Ask(**c, {{"authorization", "user-token"}}), "p");
  EXPECT_EQ(p.md["authorization"], "user-token");
  refuse = true;
  // The callback's error text reaches the caller under status 16, UNAUTHENTICATED.
  EXPECT_EQ(Ask(**c), "status 16: 未知ak、sk类型");
  // Two calls arrived out of three, so the refused one never left the client.
  EXPECT_EQ(p.calls, 2);
}

// A driver service that pushes two schema requests to whoever opens the
// stream and keeps the results it is sent.
class Driver final : public ::driver::DriverService::Service {
 public:
  Driver() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~Driver() override { server_->Shutdown(std::chrono::system_clock::now()); }
  grpc::Status SchemaStream(grpc::ServerContext* ctx,
                            grpc::ServerReaderWriter<::driver::SchemaRequest, ::driver::SchemaResult>* s) override {
    for (const auto& [k, v] : ctx->client_metadata()) md[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    // Both requests are written before anything is read, so the client can receive first without
    // having sent a message.
    for (const char* r : {"r1", "r2"}) {
      ::driver::SchemaRequest req;
      req.set_request(r);
      s->Write(req);
    }
    ::driver::SchemaResult res;
    while (s->Read(&res)) results.push_back(res.request() + "=" + res.message());
    // Reached once Read returns false, which happens when the client closes its sending side.
    return grpc::Status::OK;
  }
  Instance As() const {
    return Instance{"d", "driver", "v1", {}, {"grpc://127.0.0.1:" + std::to_string(port_)}};
  }
  std::map<std::string, std::string> md;
  std::vector<std::string> results;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

TEST(Conn, StreamsCarryTheCredentialAndRunBothWays) {
  Driver d;
  auto reg = std::make_shared<StaticDiscovery>();
  reg->Set("driver", {d.As()});
  bool refuse = false;
  DialOptions opts{.PerCall = [&](const std::string& method, const MD&) -> errors::Result<MD> {
    if (refuse) return errors::Err(errors::New("未知ak、sk类型"));
    EXPECT_EQ(method, "/driver.DriverService/SchemaStream");
    return MD{{"authorization", "svc-token"}};
  }};
  auto c = CreateConn("driver", Conf(), reg, opts);
  ASSERT_TRUE(c);
  using S = Stream<::driver::SchemaResult, ::driver::SchemaRequest>;
  // The first type is what this side sends, the second what it receives: here the service asks and
  // the client answers, so results go out and requests come in.
  auto opened = (*c)->OpenStream<::driver::SchemaResult, ::driver::SchemaRequest>("/driver.DriverService/SchemaStream",
                                                                                {{"x-request-project", "p1"}});
  ASSERT_TRUE(opened) << opened.error().Error();
  S& st = **opened;
  std::vector<std::string> got;
  ::driver::SchemaRequest req;
  // The count is tested before Recv. A third Recv here would block, as the service is by then
  // waiting for results or for the end of the sending side.
  while (got.size() < 2 && st.Recv(&req)) {
    got.push_back(req.request());
    ::driver::SchemaResult res;
    res.set_request(req.request());
    res.set_message("ok");
    ASSERT_TRUE(st.Send(res));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"r1", "r2"}));
  // This ends the service's read loop. Without it the Recv below would have no end of stream to
  // find.
  EXPECT_TRUE(st.CloseSend());
  EXPECT_FALSE(st.Recv(&req)) << "the service ended its side";
  auto fin = st.Finish();
  EXPECT_TRUE(fin.ok()) << fin.error_message();
  // The handler has returned by the time Finish gives its status, so its fields can be read here.
  EXPECT_EQ(d.results, (std::vector<std::string>{"r1=ok", "r2=ok"}));
  EXPECT_EQ(d.md["authorization"], "svc-token");
  EXPECT_EQ(d.md["x-request-project"], "p1");

  refuse = true;
  // The credential is asked when the stream is opened, so a refusal shows up here and not at the
  // first Send.
  auto refused = (*c)->OpenStream<::driver::SchemaResult, ::driver::SchemaRequest>("/driver.DriverService/SchemaStream", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Error(), "未知ak、sk类型");
  auto none = std::make_shared<StaticDiscovery>();
  none->Set("driver", {});
  auto empty = CreateConn("driver", Conf(1), none, {});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(((*empty)->OpenStream<::driver::SchemaResult, ::driver::SchemaRequest>("/driver.DriverService/SchemaStream", {})));
}

TEST(Conn, ExceptionsInsideTheCallBecomeInternalErrors) {
  Peer p("p");
  auto reg = std::make_shared<StaticDiscovery>();
  reg->Set("flow", {p.As()});
  DialOptions opts{.PerCall = [](const std::string&, const MD&) -> errors::Result<MD> {
    throw std::runtime_error("boom");
  }};
  auto c = CreateConn("flow", Conf(), reg, opts);
  ASSERT_TRUE(c);
  // The exception becomes status 13, INTERNAL, and its text "boom" is kept from the caller. The
  // second call shows that the connection still works after it.
  EXPECT_EQ(Ask(**c), "status 13: internal error");
  EXPECT_EQ(Ask(**c), "status 13: internal error");
}

// Runs against a real etcd named by the environment; without it the tests fail in SetUp rather
// than being skipped.
class EtcdConn : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ep = std::getenv("NB_ETCD_ENDPOINT");
    ASSERT_NE(ep, nullptr) << "NB_ETCD_ENDPOINT is not set: start etcd with scripts/servers.sh";
    auto c = service::etcd::Client::Connect({ep}, 5, "", "");
    ASSERT_TRUE(c) << c.error().Error();
    etcd = *c;
    // The process id keeps runs that share one etcd apart, and TearDown deletes just this
    // service's entries.
    service = "conn-test-" + std::to_string(getpid());
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, and then there may be no client.
    if (etcd) {
      EXPECT_TRUE(etcd->DeletePrefix("/microservices/" + service + "/"));
      EXPECT_TRUE(etcd->Close());
    }
  }
  void Register(const std::string& id, const Peer& p, const std::string& zone) {
    std::string value = R"({"id":")" + id + R"(","name":")" + service + R"(","version":"v1","metadata":{"zone":")" +
                        zone + R"("},"endpoints":[")" + p.Endpoint() + R"("]})";
    // A failed ASSERT leaves only this helper, not the test that called it. The id ends the key,
    // so registering the same id again replaces the entry.
    ASSERT_TRUE(etcd->Put("/microservices/" + service + "/" + id, value));
  }
  std::shared_ptr<service::etcd::Client> etcd;
  std::string service;
};

TEST_F(EtcdConn, FollowsTheRegistry) {
  Peer a("a"), b("b"), other("other");
  Register("i1", a, "a");
  Register("i2", other, "x");
  auto cfg = Conf();
  cfg.Metadata = {{"zone", "a"}};
  auto c = CreateConn(service, cfg, NewEtcdDiscovery(etcd));
  ASSERT_TRUE(c) << c.error().Error();
  EXPECT_EQ(Ask(**c), "a");
  Register("i3", b, "a");
  // The registry's changes arrive on another thread, so the test polls. Three nodes count here,
  // including "other": Nodes lists them before the metadata filter, which applies per call.
  ASSERT_TRUE(nb::tests::Eventually([&] { return (*c)->Nodes().size() == 3; }, std::chrono::seconds(10)));
  std::map<std::string, int> seen;
  for (int i = 0; i < 4; ++i) ++seen[Ask(**c)];
  EXPECT_EQ(seen, (std::map<std::string, int>{{"a", 2}, {"b", 2}}));
  EXPECT_EQ(other.calls, 0);
  ASSERT_TRUE(etcd->Delete("/microservices/" + service + "/i1"));
  ASSERT_TRUE(nb::tests::Eventually([&] { return (*c)->Nodes().size() == 2; }, std::chrono::seconds(10)));
  // The deletion takes "a" out, and "other" is still filtered, so b gets every call.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask(**c), "b");
  ASSERT_TRUE((*c)->Close());
  EXPECT_EQ(Ask(**c).rfind("status 14: ", 0), 0u);
}

TEST_F(EtcdConn, NothingRegisteredFailsCallsAtOnce) {
  auto c = CreateConn(service, Conf(30), NewEtcdDiscovery(etcd));
  ASSERT_TRUE(c);
  auto start = std::chrono::steady_clock::now();
  // Reading an empty prefix counts as an answer without instances, so the call fails long before
  // its 30 seconds.
  EXPECT_EQ(Ask(**c).rfind("status 14: ", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE((*c)->Unlisted());
  // an instance registered by any process ends it
  Peer a("a");
  Register("i1", a, "a");
  ASSERT_TRUE(nb::tests::Eventually([&] { return !(*c)->Unlisted(); }, std::chrono::seconds(10)));
  EXPECT_EQ(Ask(**c), "a");
}

}  // namespace
}  // namespace nb::apiclient::conn
