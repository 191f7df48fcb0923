// The facade's operations against local peers that answer as scripted and
// note what reached them: the forms' checks, metadata, failures and results.

#include "apiclient/client/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>

#include "apiclient/conn/discovery.h"
#include "dataService/ds.grpc.pb.h"
#include "engine/engine.grpc.pb.h"
#include "flow/flow.grpc.pb.h"
#include "spm/spm.grpc.pb.h"
#include "warning/warning.grpc.pb.h"

namespace nb::apiclient {
namespace {

// The record the fakes share with the test body. Handlers run on gRPC's own threads and write it
// under mu; a test reads it or changes reply between its blocking calls, when no handler is at
// work.
struct Journal {
  std::mutex mu;
  std::vector<std::string> methods;
  std::map<std::string, std::string> md;  // of the last call
  std::string payload;                    // the last request's main field
  ::api::Response reply;                  // what every generic call answers
  void Note(grpc::ServerContext* ctx, std::string method, std::string payload_) {
    std::lock_guard l(mu);
    methods.push_back(std::move(method));
    // Dropping the previous call's entries lets a test assert that a key was not sent: without
    // this, the project header of an earlier flow query would still be there when the project
    // query is checked.
    md.clear();
    // gRPC hands out string_refs that need not end in a null byte, so both strings are built from
    // pointer and length.
    for (const auto& [k, v] : ctx->client_metadata()) md[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    payload = std::move(payload_);
  }
};

// Expands to a whole handler body and relies on parameters named ctx and res. Note must have
// released mu before the lock_guard takes it, because std::mutex cannot be locked twice by one
// thread.
#define NB_ANSWER(j, name, payload) \
  j->Note(ctx, name, payload);      \
  std::lock_guard l(j->mu);         \
  *res = j->reply;                  \
  return grpc::Status::OK;

// Only four methods are overridden; the generated base class answers the others with
// UNIMPLEMENTED. Update and Replace join id and data with a space, so one payload string such as
// 'f1 {"invalid":true}' proves both arrived.
struct FlowFake final : ::flow::FlowService::Service {
  Journal* j;
  grpc::Status Query(grpc::ServerContext* ctx, const ::api::QueryRequest* r, ::api::Response* res) override {
    NB_ANSWER(j, "/flow.FlowService/Query", r->query())
  }
  grpc::Status Get(grpc::ServerContext* ctx, const ::api::GetOrDeleteRequest* r, ::api::Response* res) override {
    NB_ANSWER(j, "/flow.FlowService/Get", r->id())
  }
  grpc::Status Update(grpc::ServerContext* ctx, const ::api::UpdateRequest* r, ::api::Response* res) override {
    NB_ANSWER(j, "/flow.FlowService/Update", r->id() + " " + r->data())
  }
  grpc::Status Replace(grpc::ServerContext* ctx, const ::api::UpdateRequest* r, ::api::Response* res) override {
    NB_ANSWER(j, "/flow.FlowService/Replace", r->id() + " " + r->data())
  }
};
// The archive switch is appended after a space, so a query "{}" with archive "false" is noted as
// "{} false".
struct WarnFake final : ::warning::WarnService::Service {
  Journal* j;
  grpc::Status Query(grpc::ServerContext* ctx, const ::warning::QueryWarningRequest* r, ::api::Response* res) override {
    NB_ANSWER(j, "/warning.WarnService/Query", r->query() + " " + r->archive())
  }
};
struct ProjectFake final : ::spm::ProjectService::Service {
  Journal* j;
  grpc::Status Query(grpc::ServerContext* ctx, const ::api::QueryRequest* r, ::api::Response* res) override {
    NB_ANSWER(j, "/spm.ProjectService/Query", r->query())
  }
};
// Hands out the service token "svc" without touching the journal, so a token fetch neither shows
// up in methods nor overwrites the metadata and payload of the call under test.
struct TokenFake final : ::spm::UserService::Service {
  grpc::Status GetToken(grpc::ServerContext*, const ::api::TokenRequest*, ::api::Response* res) override {
    res->set_status(true);
    res->set_result(R"({"accessToken":"svc","expiresAt":4102444800})");
    return grpc::Status::OK;
  }
};
// Has an answer of its own because ProxyResponse is a different message from the generic reply;
// tests fill it before they call.
struct ProxyFake final : ::dataService::DataService::Service {
  Journal* j;
  ::dataService::ProxyResponse answer;
  grpc::Status Proxy(grpc::ServerContext* ctx, const ::dataService::Request* r,
                     ::dataService::ProxyResponse* res) override {
    j->Note(ctx, "/dataService.DataService/Proxy", r->key() + " " + r->data());
    *res = answer;
    return grpc::Status::OK;
  }
};
// Joins the four request fields with spaces. An empty project therefore leaves a leading space in
// the payload, which the expected text of the engine test includes.
struct EngineFake final : ::engine::EngineService::Service {
  Journal* j;
  grpc::Status Run(grpc::ServerContext* ctx, const ::engine::RunRequest* r, ::engine::RunResponse* res) override {
    j->Note(ctx, "/engine.EngineService/Run", r->projectid() + " " + r->config() + " " + r->element() + " " + r->variables());
    res->set_job("job-1");
    return grpc::Status::OK;
  }
};

// One in-process server hosts every fake, and all eight discovery names lead to its port; the
// method path alone decides which fake answers. The server keeps raw pointers to the fakes, so it
// is declared after them and destroyed before them.
class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handlers dereference j, so it has to be set before the server starts.
    flow.j = warn.j = project.j = proxy.j = engine.j = &journal;
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port. The number is written to port by BuildAndStart,
    // so the registry can only be filled after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    for (grpc::Service* s : std::initializer_list<grpc::Service*>{&flow, &warn, &project, &tokens, &proxy, &engine})
      b.RegisterService(s);
    server = b.BuildAndStart();
    ASSERT_TRUE(server);
    auto reg = std::make_shared<conn::StaticDiscovery>();
    for (const char* name : {"spm", "core", "flow", "warning", "driver", "data-service", "flow-engine", "report"})
      reg->Set(name, {{"i", name, "v", {}, {"grpc://127.0.0.1:" + std::to_string(port)}}});
    auto built = NewClientOver(reg, {.Type = "tenant", .Timeout = 5});
    ASSERT_TRUE(built) << built.error().Error();
    c = built->first;
    cleanup = built->second;
    // The default is a successful reply with valid JSON, since a query refuses a result that does
    // not parse. Tests change only the fields they are about.
    journal.reply.set_status(true);
    journal.reply.set_result(R"([{"id":"f1"}])");
    journal.reply.set_count(7);
  }
  void TearDown() override {
    // The client's connections go first; the shutdown deadline of now then cancels calls still
    // pending instead of waiting for them.
    cleanup();
    server->Shutdown(std::chrono::system_clock::now());
  }
  Journal journal;
  FlowFake flow;
  WarnFake warn;
  ProjectFake project;
  TokenFake tokens;
  ProxyFake proxy;
  EngineFake engine;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::shared_ptr<Client> c;
  Cleanup cleanup;
  logger::Context ctx;
};

TEST_F(Facade, CallsCarryTheProjectAndTheServiceTokenAndAnswerCountAndResult) {
  auto r = c->QueryFlow(ctx, "", R"({"filter":{"type":"表事件"}})");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(r->count, 7);
  EXPECT_EQ(r->result, R"([{"id":"f1"}])");
  EXPECT_EQ(journal.payload, R"({"filter":{"type":"表事件"}})");
  // The empty project given above reaches the peer as "default", while a named one is passed on
  // unchanged.
  EXPECT_EQ(journal.md["x-request-project"], "default");
  EXPECT_EQ(journal.md["authorization"], "svc");
  ASSERT_TRUE(c->QueryFlow(ctx, "p1", "{}"));
  EXPECT_EQ(journal.md["x-request-project"], "p1");

  // the tenant operations send no project
  ASSERT_TRUE(c->QueryProject(ctx, "{}"));
  EXPECT_EQ(journal.methods.back(), "/spm.ProjectService/Query");
  // Uses count because operator[] would insert the missing key and could not tell an absent header
  // from an empty one.
  EXPECT_EQ(journal.md.count("x-request-project"), 0u);
  EXPECT_EQ(journal.md["authorization"], "svc");

  // a warning query with a user's token goes with it, and with the archive switch
  ASSERT_TRUE(c->QueryWarn(ctx, "p1", "user-token", "false", "{}"));
  EXPECT_EQ(journal.md["authorization"], "user-token");
  EXPECT_EQ(journal.payload, "{} false");
  ASSERT_TRUE(c->QueryWarn(ctx, "p1", "", "", "{}"));
  EXPECT_EQ(journal.md["authorization"], "svc");
}

TEST_F(Facade, FormsCheckTheirArgumentsBeforeAnyCall) {
  struct Case {
    // A closure per case hides the differing parameter lists, so that one loop can run them all.
    std::function<Client::R()> op;
    std::string text;
  };
  // Cases with two empty arguments pin which check comes first: ReplaceDataGroup reports the
  // missing data, whereas ChangeCommand reports the missing id.
  const std::vector<Case> cases = {
      {[&] { return c->GetFlow(ctx, "p", ""); }, "id为空"},
      {[&] { return c->UpdateFlow(ctx, "p", "", "{}"); }, "id为空"},
      {[&] { return c->UpdateFlow(ctx, "p", "f1", ""); }, "更新数据为空"},
      {[&] { return c->DeleteFlow(ctx, "p", ""); }, "id为空"},
      {[&] { return c->BatchCreateFlow(ctx, "p", ""); }, "插入数据为空"},
      {[&] { return c->CreateDataGroups(ctx, "p", ""); }, "插入数据为空"},
      {[&] { return c->ReplaceDataGroup(ctx, "p", "", ""); }, "更新数据为空"},
      {[&] { return c->ChangeCommand(ctx, "p", "", ""); }, "id为空"},
      {[&] { return c->BatchCommand(ctx, "p", ""); }, "插入数据为空"},
  };
  for (const auto& tc : cases) {
    auto r = tc.op();
    ASSERT_FALSE(r) << tc.text;
    EXPECT_EQ(r.error().Error(), tc.text);
  }
  // An empty list shows that none of the refused operations reached a journaling fake.
  EXPECT_TRUE(journal.methods.empty());
  auto proxyRefused = c->DataInterfaceProxy(ctx, "p", "", "");
  ASSERT_FALSE(proxyRefused);
  EXPECT_EQ(proxyRefused.error().Error(), "key为空");
  // With a key present the data check is reached; the call above, with both empty, stops at the
  // key.
  EXPECT_EQ(c->DataInterfaceProxy(ctx, "p", "k", "").error().Error(), "请求数据为空");
}

TEST_F(Facade, FailedRepliesAreSharedOrWrappedAndBadResultsRefused) {
  journal.reply.set_status(false);
  journal.reply.set_code(77);
  journal.reply.set_info("流程失败");
  journal.reply.set_detail("d1");
  // An update shares the reply's failure: code 77 is kept, the status is 400, and the message is
  // the fixed prefix plus the detail. The replace below uses the wrapped form, whose message is
  // the reply's info.
  auto shared = c->UpdateFlow(ctx, "p", "f1", R"({"invalid":true})");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().StatusCode, 400);
  EXPECT_EQ(shared.error().Code, 77);
  EXPECT_EQ(shared.error().Error(), "响应不成功, d1");
  EXPECT_EQ(journal.payload, R"(f1 {"invalid":true})");
  auto wrapped = c->ReplaceFlow(ctx, "p", "f1", "{}");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().Error(), "流程失败");
  EXPECT_NE(wrapped.error().Code, 77);  // the reply's code stays with the shared form
  // With info and detail both empty, the wrapped form falls back to the bare prefix, the same text
  // a failed query gives.
  journal.reply.set_info("");
  journal.reply.set_detail("");
  EXPECT_EQ(c->ReplaceFlow(ctx, "p", "f1", "{}").error().Error(), "响应不成功, ");
  EXPECT_EQ(c->QueryFlow(ctx, "p", "{}").error().Error(), "响应不成功, ");

  journal.reply.set_status(true);
  // Neither text is valid JSON, so the query refuses both although the reply's status is true.
  for (const char* bad : {"", "{no"}) {
    journal.reply.set_result(bad);
    auto r = c->QueryFlow(ctx, "p", "{}");
    ASSERT_FALSE(r);
    // Finding the prefix at position 0 is a starts-with test; the rest of the message is left out
    // of the comparison and only printed on failure.
    EXPECT_EQ(r.error().Error().rfind("解析请求结果错误, ", 0), 0u) << r.error().Error();
    // a get answers the bytes as they came
    auto g = c->GetFlow(ctx, "p", "f1");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->result, bad);
  }

  // The registry still lists the instance, so the call is attempted and fails in transport, which
  // has a prefix of its own.
  server->Shutdown(std::chrono::system_clock::now());
  auto down = c->QueryFlow(ctx, "p", "{}");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Error().rfind("请求错误, ", 0), 0u) << down.error().Error();
}

TEST_F(Facade, TheProxyAndTheEngineAnswerTheirOwnRecords) {
  proxy.answer.set_status(true);
  // The interface's HTTP status is plain data: with the reply's status true, a 500 still comes
  // back as a successful result carrying Code 500.
  proxy.answer.set_http_code(500);
  proxy.answer.set_headers(R"({"X":["1"]})");
  proxy.answer.set_result("[1]");
  auto r = c->DataInterfaceProxy(ctx, "", "getMany", R"({"limit":1})");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(r->Code, 500);
  EXPECT_EQ(r->Headers, R"({"X":["1"]})");
  EXPECT_EQ(r->Body, "[1]");
  EXPECT_EQ(journal.payload, R"(getMany {"limit":1})");
  EXPECT_EQ(journal.md["x-request-project"], "default");
  // Now the call itself is refused. The error's status is 400 although http_code is still 500, so
  // the two are not mixed.
  proxy.answer.set_status(false);
  proxy.answer.set_code(77);
  proxy.answer.set_detail("d1");
  auto refused = c->DataInterfaceProxy(ctx, "p", "update", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().StatusCode, 400);
  EXPECT_EQ(refused.error().Code, 77);
  EXPECT_EQ(refused.error().Error(), "响应不成功, d1");

  auto job = c->Run(ctx, "", "[{}]", R"({"id":"f1"})", R"({"#project":""})");
  ASSERT_TRUE(job) << job.error().Error();
  EXPECT_EQ(*job, "job-1");
  EXPECT_EQ(journal.md["x-request-project"], "");  // the engine gets the project as given
  EXPECT_EQ(journal.md["authorization"], "svc");
  EXPECT_EQ(journal.payload, R"( [{}] {"id":"f1"} {"#project":""})");
  // a facade without peers fails every call as having no client
  Client none;
  // The texts are compared exactly: the platform settings query has a space after the comma, the
  // other two have none.
  EXPECT_EQ(none.QueryRule(ctx, "p", "{}").error().Error(), "获取客户端错误,客户端是空");
  EXPECT_EQ(none.QueryPmSetting(ctx, "{}").error().Error(), "获取客户端错误, 客户端是空");
  EXPECT_EQ(none.Run(ctx, "p", "[]", "{}", "{}").error().Error(), "获取客户端错误,客户端是空");
}

}  // namespace
}  // namespace nb::apiclient
