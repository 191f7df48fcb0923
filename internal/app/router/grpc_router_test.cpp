// The gRPC frame end to end: an in-process server on a loopback port, real
// stubs, the router's services and one test override of AppService.GetToken.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "core/core.grpc.pb.h"
#include "internal/app/router/grpc_router.h"
#include "json/json.h"
#include "service/grpc/middleware/middleware.h"
#include "service/grpc/server/raw_call_for_test.h"
#include "service/grpc/server/server.h"
#include "service/pkg/auth/jwtauth/jwtauth.h"

namespace nb::internal::app::router {
namespace {

namespace mw = service::grpc::middleware;
namespace srv = service::grpc::server;
namespace auth = service::pkg::auth;

// What the overridden GetToken does: saw the metadata, then behaves as told.
struct Probe {
  std::function<errors::Result<api::Response>()> act;
  // Stays empty until the handler runs, which lets a test tell a call refused on the way from one
  // that arrived.
  std::optional<mw::CallContext> seen;
};

// AppProvider with GetToken driving the chain; other methods stay defaults.
class TestApp final : public AppProvider, public provider::Rows {
 public:
  explicit TestApp(Probe* p) : p_(p) {}
  // Query and Get are declared but left to the generated default.
  std::vector<std::string> Methods() const override { return {"GetToken", "Query", "Get"}; }
  ::grpc::Status GetToken(::grpc::ServerContext*, const api::TokenRequest*, api::Response* resp) override {
    // Recorded before act runs, so the probe shows the handler was reached even when act fails or
    // throws.
    if (const auto* c = srv::CurrentCall()) p_->seen = *c;
    // Without act the handler gives a small successful answer, enough for tests that look at the
    // middleware or the limits alone.
    if (!p_->act) {
      resp->set_status(true);
      resp->set_code(200);
      return ::grpc::Status::OK;
    }
    auto r = p_->act();  // may throw
    if (!r) return srv::ProviderError(r.error());
    *resp = *r;
    return ::grpc::Status::OK;
  }
 private:
  Probe* p_;
};

// The key is fixed, so a token signed by one instance can be checked by another one made here.
std::shared_ptr<auth::jwtauth::JWTAuth> Auther() {
  auth::jwtauth::Options o;
  o.signingKey = "grpc-frame-test-key";
  return std::make_shared<auth::jwtauth::JWTAuth>(o, nullptr);
}

// The providers' frame over a test token service; every user is a person.
std::shared_ptr<const provider::Frame> TestFrame() {
  // A frame that can't be built is reported and replaced by null, and a router holding a provider
  // then refuses to register.
  auto f = provider::Frame::New(
      {.Auth = Auther(),
       .RootUserName = "root",
       .IsService = [](const logger::Context&, const std::string&, const std::string&) -> errors::Result<bool> {
         return false;
       }});
  EXPECT_TRUE(f) << f.error().Error();
  return f ? *f : nullptr;
}

// Issues a token of the given type for user "u1". That user differs from the "root" given to the
// middleware, so a test can see whose name a replaced token carries.
std::string Token(auth::Auther& a, const std::string& type, const std::string& project) {
  auto t = a.GenerateToken(logger::Context(), auth::Custom{type}, project, "u1");
  EXPECT_TRUE(t);
  return (*t)->GetAccessToken();
}

// A running server with its router, probe and client channel. TestApp keeps a plain pointer to
// probe, so probe is declared first and destroyed last. The declared destructor and the unique_ptr
// member keep the struct from being moved or copied, which would leave that pointer behind.
struct Server {
  Probe probe;
  GrpcRouter router{TestFrame()};
  std::unique_ptr<srv::GrpcServer> server;
  std::shared_ptr<::grpc::Channel> channel;

  Server(std::vector<mw::Middleware> mws, const std::string& locale, std::int64_t limit = 0,
         std::int64_t timeout = 0, std::shared_ptr<service::clock::Clock> clk = service::clock::System()) {
    // The provider has to be in the router before InitGrpcServer, which takes the router to
    // register its services.
    router.Provide<AppProvider>(std::make_shared<TestApp>(&probe));
    service::config::GRPCConf conf;
    conf.Host = "127.0.0.1";
    // Port 0 lets the system choose a free port, so parallel runs don't collide. The number is
    // known once the server is bound, which is why the channel is created after Start.
    conf.Port = 0;
    conf.Limit = limit;
    conf.Timeout = timeout;
    auto s = srv::InitGrpcServer(conf, router, std::move(mws), locale, std::move(clk));
    EXPECT_TRUE(s) << s.error().Error();
    server = std::move(*s);
    auto st = server->Start();
    EXPECT_TRUE(st) << (st ? "" : st.error().Error());
    channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(server->Port()),
                                    ::grpc::InsecureChannelCredentials());
  }
  // Stopping in the destructor body comes before any member goes away, so no handler is left
  // running on a destroyed probe.
  ~Server() { server->Stop(); }

  ::grpc::Status GetToken(const std::map<std::string, std::string>& md, api::Response* out,
                          const api::TokenRequest& req = {}) {
    auto stub = core::AppService::NewStub(channel);
    ::grpc::ClientContext ctx;
    apiclient::metadata::GetGrpcContext(ctx, md);
    return stub->GetToken(&ctx, req, out);
  }
};

// Empty request bytes are a valid empty message of every request type;
// *reply receives the answer's bytes.
grpc::Status CallEmpty(const std::shared_ptr<grpc::Channel>& ch, const std::string& method,
                       std::string* reply = nullptr) {
  // The call is made by path and raw bytes rather than through a stub, so it can also name
  // services and methods that don't exist.
  auto [st, wire] = nb::service::grpc::testing::RawUnaryCall(ch, method, "");
  if (reply) *reply = std::move(wire);
  return st;
}

TEST(GrpcServer, HealthUnknownServiceAndStreamKinds) {
  Server s({}, "");
  // Health checking answers SERVING for the whole server: an empty
  // HealthCheckRequest, reply field 1 = SERVING (1).
  std::string health;
  auto hst = CallEmpty(s.channel, "/grpc.health.v1.Health/Check", &health);
  ASSERT_TRUE(hst.ok()) << hst.error_message();
  // In the protobuf wire format the first byte is field number 1 shifted left by three with varint
  // type 0, which gives 8; the second byte is the value 1.
  EXPECT_EQ(health, std::string("\x08\x01", 2));
  // A service nobody registered, and a method AppService does not declare.
  for (const char* method : {"/core.NoSuchService/Query", "/core.AppService/Create"})
    EXPECT_EQ(CallEmpty(s.channel, method).error_code(), grpc::StatusCode::UNIMPLEMENTED) << method;
  // A method no provider overrides answers the default.
  {
    auto stub = core::DataQueryService::NewStub(s.channel);
    grpc::ClientContext ctx;
    api::Response out;
    // The router was given a provider for AppService alone, so this service runs on the object
    // made by the generated default.
    auto st = stub->PostLatest(&ctx, api::CreateRequest(), &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "method PostLatest not implemented");
  }
  // Stream kinds as declared.
  const auto* svc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("core.BackupService");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->file()->name(), "core/core.proto");
  int unary = 0;
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* m = svc->method(i);
    if (m->name() == "Upload") {
      EXPECT_TRUE(m->client_streaming());
      EXPECT_FALSE(m->server_streaming());
    } else if (m->name() == "Download") {
      EXPECT_TRUE(m->server_streaming());
      EXPECT_FALSE(m->client_streaming());
    } else {
      EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
      ++unary;
    }
  }
  // Upload and Download were taken out of the count by name above, so six unary methods make eight
  // in the service.
  EXPECT_EQ(unary, 6);
  // The download default ends the stream with UNIMPLEMENTED.
  auto bstub = core::BackupService::NewStub(s.channel);
  grpc::ClientContext dctx;
  auto reader = bstub->Download(&dctx, api::GetOrDeleteRequest());
  core::DownloadFileResponse chunk;
  // Read returning false marks the end of the stream; after that Finish can hand over the final
  // status.
  EXPECT_FALSE(reader->Read(&chunk));
  auto ended = reader->Finish();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(ended.error_message(), "method Download not implemented");
}

// Checks that a server keeps working without its router. Register hands each binding a shared
// pointer to the serving object, so the default objects, held by a local variable during
// registration, live on in the bindings.
TEST(GrpcServer, EveryMethodAnswersAfterItsRouterIsGone) {
  std::unique_ptr<srv::GrpcServer> server;
  {
    // The router (and with it the wiring's references) ends before any call.
    GrpcRouter router;
    service::config::GRPCConf conf;
    conf.Host = "127.0.0.1";
    auto s = srv::InitGrpcServer(conf, router, {}, "");
    ASSERT_TRUE(s) << s.error().Error();
    server = std::move(*s);
  }
  // The router is already destroyed here, so Start and the calls after it have nothing but the
  // bindings to work with.
  ASSERT_TRUE(server->Start());
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(server->Port()), grpc::InsecureChannelCredentials());

  // Every method of the package's services is registered.
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName("core/core.proto");
  ASSERT_NE(file, nullptr);
  std::set<std::string> declared;
  for (int i = 0; i < file->service_count(); ++i)
    for (int j = 0; j < file->service(i)->method_count(); ++j)
      declared.insert("/" + file->service(i)->full_name() + "/" + file->service(i)->method(j)->name());
  auto paths = server->MethodPaths();
  // Comparing as sets makes the order irrelevant but also hides duplicates; the count of the plain
  // list on the next line would show a path registered twice.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), declared);
  EXPECT_EQ(paths.size(), 65u);

  for (const auto& path : paths) {
    // The two streaming methods need their own stubs, as CallEmpty makes a unary call.
    if (path == "/core.BackupService/Upload") {
      auto stub = core::BackupService::NewStub(ch);
      grpc::ClientContext ctx;
      api::Response out;
      auto w = stub->Upload(&ctx, &out);
      // A client stream is answered after the client has said it sends no more, so the writing
      // side is closed before Finish.
      w->WritesDone();
      EXPECT_EQ(w->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    } else if (path == "/core.BackupService/Download") {
      auto stub = core::BackupService::NewStub(ch);
      grpc::ClientContext ctx;
      auto r = stub->Download(&ctx, api::GetOrDeleteRequest());
      core::DownloadFileResponse chunk;
      EXPECT_FALSE(r->Read(&chunk));
      EXPECT_EQ(r->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    } else {
      EXPECT_EQ(CallEmpty(ch, path).error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    }
  }
  server->Stop();
}

// By default gRPC on Linux can let several listeners share one port through SO_REUSEPORT, and
// calls would then be spread over both servers without any error. The test asks for a refusal that
// names the port.
TEST(GrpcServer, APortInUseStopsTheStart) {
  GrpcRouter router;
  service::config::GRPCConf conf;
  conf.Host = "127.0.0.1";
  auto first = srv::InitGrpcServer(conf, router, {}, "");
  ASSERT_TRUE(first) << first.error().Error();
  ASSERT_TRUE((*first)->Start());
  // Taken after the first server has started, when its port is the real one and no longer a
  // request for any free port.
  conf.Port = (*first)->Port();
  auto second = srv::InitGrpcServer(conf, router, {}, "");
  // Building the second server still succeeds; the port is claimed in Start, so that is where the
  // failure has to appear.
  ASSERT_TRUE(second) << second.error().Error();
  auto st = (*second)->Start();
  EXPECT_FALSE(st) << "a second server shares port " << conf.Port;
  if (!st) { EXPECT_NE(st.error().Error().find(std::to_string(conf.Port)), std::string::npos) << st.error().Error(); }
  (*second)->Stop();
  (*first)->Stop();
}

// Runs two servers over the same token service. The first one skips the token check for GetToken;
// the second one has no skipper, so the same method shows each way a token can be refused or
// replaced.
TEST(GrpcServer, TokenMiddleware) {
  auto a = Auther();
  Server s({mw::TokenMiddleware(a, "root", {mw::AllowOperationSkipper({"/core.AppService/GetToken"})})}, "");
  // GetToken is skipped: no metadata needed.
  api::Response out;
  auto st = s.GetToken({}, &out);
  EXPECT_TRUE(st.ok()) << st.error_message();
  // ... but a project id of its metadata follows the rule like any other call's
  for (std::string bad : {std::string("mysql"), std::string("PG_x"), std::string(64, 'p')}) {
    // The successful call above has filled seen, and without the reset the check that the handler
    // was not reached would fail.
    s.probe.seen.reset();
    auto refused = s.GetToken({{"x-request-project", bad}}, &out);
    // The skipper exempts the method from needing a token, yet the form of a project id that is
    // sent still counts.
    EXPECT_EQ(refused.error_message(), "项目id格式错误") << bad;
    EXPECT_FALSE(s.probe.seen) << bad << " reached the handler";
  }

  Server t({mw::TokenMiddleware(a, "root")}, "");
  std::string p1 = Token(*a, "project", "p1");
  // Each failing case breaks one thing. "../p1" also differs from the token's project p1, but the
  // format text is expected, so the form is checked before the two ids are compared. The "user"
  // token is refused although its project matches the metadata.
  struct Case {
    const char* name;
    std::map<std::string, std::string> md;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"same project", {{"authorization", p1}, {"x-request-project", "p1"}}, grpc::StatusCode::OK, ""},
      {"other project", {{"authorization", p1}, {"x-request-project", "p2"}}, grpc::StatusCode::UNKNOWN,
       "元数据中项目id与认证中项目id不一致"},
      {"no project", {{"authorization", p1}}, grpc::StatusCode::UNKNOWN, "元数据中无项目id信息"},
      {"no token", {{"x-request-project", "p1"}}, grpc::StatusCode::UNKNOWN, "元数据中无Token认证信息"},
      {"bad project id", {{"authorization", p1}, {"x-request-project", "../p1"}}, grpc::StatusCode::UNKNOWN,
       "项目id格式错误"},
      {"other type", {{"authorization", Token(*a, "user", "p1")}, {"x-request-project", "p1"}},
       grpc::StatusCode::UNKNOWN, "未知token类型"},
  };
  for (const auto& c : cases) {
    // One server handles all cases, so the trace of the case before has to be wiped.
    t.probe.seen.reset();
    api::Response r;
    auto st = t.GetToken(c.md, &r);
    EXPECT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message();
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_TRUE(t.probe.seen) << c.name;
    } else {
      // The text is compared as well, because the refusals share the code UNKNOWN and would
      // otherwise look alike.
      EXPECT_EQ(st.error_message(), c.message) << c.name;
      EXPECT_FALSE(t.probe.seen) << c.name << " reached the handler";
    }
  }
  // A type prefix is not part of the metadata token.
  api::Response r;
  // The same token passed without the prefix in the first case, so the refusal comes from "Bearer
  // " alone. The wording is left open; it just must not be empty.
  st = t.GetToken({{"authorization", "Bearer " + p1}, {"x-request-project", "p1"}}, &r);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error_message(), "");

  // A platform token becomes a project token; exactly two entries reach the handler.
  t.probe.seen.reset();
  // The token is issued with an empty project, so p9 can come from the metadata alone. The
  // additional entry is there to be dropped on the way.
  st = t.GetToken({{"authorization", Token(*a, "spm", "")}, {"x-request-project", "p9"}, {"extra", "1"}}, &r);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // incoming is tested along with seen because the next line dereferences it.
  ASSERT_TRUE(t.probe.seen && t.probe.seen->incoming);
  const auto& md = *t.probe.seen->incoming;
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(md.find("x-request-project")->second, "p9");
  // Reading the token back with the same service shows what the handler was given: type "project"
  // for p9, held by "root" from the middleware's argument and not by "u1", for whom the platform
  // token was issued.
  auto u = a->ParseUserID(logger::Context(), md.find("authorization")->second);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Custom->TokenType, "project");
  EXPECT_EQ(u->ProjectID, "p9");
  EXPECT_EQ(u->UserID, "root");
}

// Writes a small text folder. The process id in its name keeps test processes running side by side
// apart. Each language has one code that the other lacks, so a hit shows which file was read.
std::string LocaleDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "en.yaml") << "\"100030002\": \"not found here\"\n";
  std::ofstream(dir / "zh.yaml") << "\"100030003\": \"无路由\"\n";
  return dir.string();
}

// Errors returned by a provider come back as ordinary replies when the server has a text folder,
// and as failed calls when it has none.
TEST(GrpcServer, UnaryErrorReplies) {
  auto dir = LocaleDir("grpc-unary-error");
  // With "en" the code 100030002 is found, so info takes the file's text while detail keeps the
  // error's own. There is no "fr" file, so the code falls back to 400 and the error's text is used
  // for both. For 120020005 the count 2 is filled into the built-in text, which is kept under "fr"
  // although the code becomes 400 there.
  struct Case {
    const char* name;
    errors::ResponseError err;
    std::string lang;
    int code;
    std::string info, detail;
  } cases[] = {
      {"catalogue hit", errors::ErrNotFound, "en", 100030002, "not found here", "资源不存在"},
      {"no catalogue", errors::ErrNotFound, "fr", 400, "资源不存在", "资源不存在"},
      {"plain error", errors::New("x"), "zh", 400, "x", "x"},
      {"default zh", errors::New("y"), "", 400, "y", "y"},
      // a code the folder gives no text and the error none: the built-in
      // Chinese text, filled from the data, as the HTTP replies answer
      {"built-in text", errors::New400ErrResponse(120020005, json::Value::Object({{"count", json::Value(std::int64_t{2})}}), ""),
       "zh", 120020005, "密码错误,还可尝试2次", ""},
      {"built-in text, no catalogue",
       errors::New400ErrResponse(120020005, json::Value::Object({{"count", json::Value(std::int64_t{2})}}), ""), "fr", 400,
       "密码错误,还可尝试2次", ""},
  };
  // The conversion installed by the server (the folder exists) answers the
  // provider's error; the token middleware stays outside it.
  Server s({}, dir);
  for (const auto& c : cases) {
    // The lambda captures this copy by value, so the error stays valid for as long as act is kept.
    errors::ResponseError e = c.err;
    s.probe.act = [e]() -> errors::Result<api::Response> { return errors::Err(e); };
    api::Response r;
    std::map<std::string, std::string> md;
    // An empty language sends no entry at all, which is a different case from sending an empty
    // one.
    if (!c.lang.empty()) md["lang"] = c.lang;
    auto st = s.GetToken(md, &r);
    // The call itself succeeds; the failure travels inside the reply as a false status with code
    // and texts.
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error_message();
    EXPECT_FALSE(r.status()) << c.name;
    EXPECT_EQ(r.code(), c.code) << c.name;
    EXPECT_EQ(r.info(), c.info) << c.name;
    EXPECT_EQ(r.detail(), c.detail) << c.name;
  }
  // Without the folder the error fails the call with its text.
  Server bare({}, dir + "-missing");
  bare.probe.act = []() -> errors::Result<api::Response> { return errors::Err(errors::New("x")); };
  api::Response r;
  auto st = bare.GetToken({}, &r);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "x");
  std::filesystem::remove_all(dir);
}

TEST(GrpcServer, FaultsAndLimits) {
  auto dir = LocaleDir("grpc-faults");
  // A throwing handler fails the call although the error conversion is installed.
  {
    Server s({}, dir);
    // A thrown exception is not a returned error: it ends as INTERNAL instead of a reply with a
    // false status, although the folder is there.
    s.probe.act = []() -> errors::Result<api::Response> { throw std::runtime_error("boom"); };
    api::Response r;
    auto st = s.GetToken({}, &r);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  }
  // Limit 1 MB: a request above it is refused before any handler step.
  {
    // The third argument is the limit in megabytes.
    Server s({}, "", 1);
    api::TokenRequest big;
    // The text alone is 1048592 bytes, 16 more than the 1048576 of one megabyte, before the
    // field's own tag and length are added.
    big.set_ak(std::string((1 << 20) + 16, 'a'));
    api::Response r;
    auto st = s.GetToken({}, &r, big);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_FALSE(s.probe.seen);
    api::TokenRequest small;
    // Half a megabyte passes on the same server, so the refusal above was about size and left the
    // server usable.
    small.set_ak(std::string(1 << 19, 'a'));
    EXPECT_TRUE(s.GetToken({}, &r, small).ok());
  }
  // Limit 0 means 16 MiB, in both directions.
  {
    Server s({}, "");
    s.probe.act = []() -> errors::Result<api::Response> {
      api::Response big;
      // 16777232 bytes, again 16 above the limit of 16777216.
      big.set_result(std::string((16 << 20) + 16, 'r'));
      return big;
    };
    api::TokenRequest under;
    // The text stays 64 bytes below the limit, which leaves room for the tag and length that
    // protobuf writes before it.
    under.set_ak(std::string((16 << 20) - 64, 'a'));
    api::Response r;
    auto st = s.GetToken({}, &r, under);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << "reply above the limit was sent";
    EXPECT_TRUE(s.probe.seen) << "request under the limit was refused";
    // Clearing act brings back the small answer. The identical request now succeeds, so it was the
    // reply's size that failed the call before.
    s.probe.act = nullptr;
    EXPECT_TRUE(s.GetToken({}, &r, under).ok());
    api::TokenRequest over;
    over.set_ak(std::string((16 << 20) + 16, 'a'));
    EXPECT_EQ(s.GetToken({}, &r, over).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  }
  // A call running past Timeout answers DEADLINE_EXCEEDED, not its late
  // reply; one finishing inside it answers. The handler moves the clock.
  for (auto [took, want] : {std::pair{std::chrono::milliseconds(900), grpc::StatusCode::OK},
                            std::pair{std::chrono::milliseconds(1300), grpc::StatusCode::DEADLINE_EXCEEDED}}) {
    // The deadline is measured on a clock the test controls, so no real second has to pass and a
    // slow machine can't change the result.
    auto clk = std::make_shared<service::clock::ManualClock>(std::chrono::system_clock::now());
    // The timeout is one second: after a step of 900 ms the reply is still in time, after 1300 ms
    // it is late.
    Server s({}, "", 0, 1, clk);
    s.probe.act = [clk, took]() -> errors::Result<api::Response> {
      // The clock is moved inside the handler, after the call has begun, so the step counts as
      // time spent on this call.
      clk->Advance(took);
      api::Response ok;
      ok.set_status(true);
      return ok;
    };
    api::Response r;
    EXPECT_EQ(s.GetToken({}, &r).error_code(), want) << took.count() << " ms";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nb::internal::app::router

namespace nb::internal::app::router {
namespace {

// An application provider that declares the given rows.
class RowsApp final : public AppProvider, public provider::Rows {
 public:
  // Overrides no service method, so the rows can be varied freely without touching what the
  // methods do.
  explicit RowsApp(std::vector<std::string> rows) : rows_(std::move(rows)) {}
  std::vector<std::string> Methods() const override { return rows_; }

 private:
  std::vector<std::string> rows_;
};
// One without any declaration.
class BareApp final : public AppProvider {};

// Runs Register on a bare Registrar, with no server and no port, to see which combinations of rows
// and descriptor are accepted.
TEST(GrpcRegistration, RowsMatchTheDescriptorOrTheStartStops) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::string want;  // "" registers
  } cases[] = {
      {"every method", {"GetToken", "Query", "Get"}, ""},
      {"method without row", {"GetToken", "Query"}, "method Get of core.AppService has no row"},
      {"row without method", {"GetToken", "Query", "Get", "Create"},
       "row Create of the provider of core.AppService names no method"},
  };
  for (const auto& c : cases) {
    GrpcRouter router{TestFrame()};
    // A fresh router for each case keeps the rows of one case out of the next.
    router.Provide<AppProvider>(std::make_shared<RowsApp>(c.rows));
    srv::Registrar reg;
    auto r = router.Register(reg);
    if (!c.want.empty()) {
      ASSERT_FALSE(r) << c.name;
      // Looks for a part of the text, so the common prefix and the end of the message may change
      // without breaking the test.
      EXPECT_NE(r.error().Error().find(c.want), std::string::npos) << c.name << ": " << r.error().Error();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Error();
    // The services in the server's order, each method in its declared order.
    std::vector<std::string> services, app;
    std::size_t methods = 0;
    for (const auto& s : reg.services()) {
      auto paths = s->MethodPaths();
      ASSERT_FALSE(paths.empty());
      // Takes the service out of a path: in "/core.AppService/GetToken" the last slash is at index
      // 16, so 15 characters from index 1 give "core.AppService".
      services.push_back(paths.front().substr(1, paths.front().rfind('/') - 1));
      methods += paths.size();
      if (services.back() == "core.AppService") app = paths;
    }
    EXPECT_EQ(services, RegistrationOrder());
    // The total equals that of a server without providers, so providing a service neither adds nor
    // loses a method.
    EXPECT_EQ(methods, 65u);
    // A vector is compared here, not a set, so the order of the methods counts too.
    EXPECT_EQ(app, (std::vector<std::string>{"/core.AppService/GetToken", "/core.AppService/Query",
                                             "/core.AppService/Get"}));
  }
  // A provider that declares nothing, or providers without their frame, stop the start.
  {
    GrpcRouter router{TestFrame()};
    // This compiles, because Provide asks just for the right base class. The absence of rows is
    // kept as a null pointer and comes to light in Register.
    router.Provide<AppProvider>(std::make_shared<BareApp>());
    srv::Registrar reg;
    auto r = router.Register(reg);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Error().find("core.AppService declares no rows"), std::string::npos) << r.error().Error();
  }
  {
    GrpcRouter router;
    // The rows are complete, which leaves the absent frame as the reason for the refusal. The
    // vector type is spelled out because make_shared can't deduce a braced list.
    router.Provide<AppProvider>(std::make_shared<RowsApp>(std::vector<std::string>{"GetToken", "Query", "Get"}));
    srv::Registrar reg;
    EXPECT_FALSE(router.Register(reg));
  }
}

}  // namespace
}  // namespace nb::internal::app::router
