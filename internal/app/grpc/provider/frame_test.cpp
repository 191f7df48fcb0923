// The provider frame through the real server chain: step order decides
// which error a caller sees, the answer's bytes, and whom a call acts as.
#include "internal/app/grpc/provider/frame.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>

#include "core/core.grpc.pb.h"
#include "internal/app/router/grpc_router.h"
#include "service/grpc/middleware/middleware.h"
#include "service/grpc/server/raw_call_for_test.h"
#include "service/pkg/auth/jwtauth/jwtauth.h"
#include "tests/support/eventually.h"

namespace nb::internal::app::provider {
namespace {

namespace mw = service::grpc::middleware;
namespace srv = service::grpc::server;
namespace auth = service::pkg::auth;
using service::grpc::testing::RawUnaryCall;

// A catalog service whose methods answer what the frame handed them:
// Query with the Part's read row (Q M T P U), Get acting as root where
// the call is a service's, and nothing else.
class Echo final : public router::CatalogProvider, public Rows {
 public:
  explicit Echo(std::shared_ptr<const Frame> f) : F(std::move(f)) {}
  std::vector<std::string> Methods() const override { return {"Query", "Get"}; }
  ::grpc::Status Query(::grpc::ServerContext*, const ::api::QueryRequest* req, ::api::Response* resp) override {
    Call c(*F, resp);
    service::reldb::QueryOption q;
    return c.Q(req->query(), q).M().T().P().U().R([&]() -> errors::Result<json::Value> {
      return json::Value::Object({{"type", json::Value(c.Caller().RequestType)},
                                  {"user", json::Value(c.Caller().UserID)},
                                  {"project", json::Value(c.Caller().ProjectID)},
                                  {"limit", json::Value(q.Limit.value_or(0))}});
    });
  }
  ::grpc::Status Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest*, ::api::Response* resp) override {
    Call c(*F, resp);
    return c.M().P().U(Acting::Root).R([&]() -> errors::Result<json::Value> {
      return json::Value::Object(
          {{"type", json::Value(c.Caller().RequestType)}, {"user", json::Value(c.Caller().UserID)}});
    });
  }
  std::shared_ptr<const Frame> F;
};

// A log service row with a data document: D comes before the metadata.
class Writes final : public router::LogProvider, public Rows {
 public:
  explicit Writes(std::shared_ptr<const Frame> f) : F(std::move(f)) {}
  std::vector<std::string> Methods() const override { return {"Create", "Get"}; }
  ::grpc::Status Create(::grpc::ServerContext*, const ::api::CreateRequest* req, ::api::Response* resp) override {
    Call c(*F, resp);
    json::Map doc;
    return c.D(req->data(), doc).M().T().P().U().S([&]() -> errors::Result<void> { return {}; });
  }
  ::grpc::Status Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest*, ::api::Response* resp) override {
    Call c(*F, resp);
    return c.M().T().P().C([&]() -> errors::Result<std::int64_t> { return 7; });
  }
  std::shared_ptr<const Frame> F;
};

// A department service answering the empty list.
class Lists final : public router::DeptProvider, public Rows {
 public:
  explicit Lists(std::shared_ptr<const Frame> f) : F(std::move(f)) {}
  std::vector<std::string> Methods() const override { return {"Query", "Get"}; }
  ::grpc::Status Query(::grpc::ServerContext*, const ::api::QueryRequest*, ::api::Response* resp) override {
    Call c(*F, resp);
    return c.M().T().P().U().R([]() -> errors::Result<json::Array> { return json::Array{}; });
  }
  std::shared_ptr<const Frame> F;
};

// A setting service whose Query answers its caller only once `parties`
// calls are inside it at the same time, so that each reads the verified
// token while the others' are verified too.
class Meeting final : public router::SettingProvider, public Rows {
 public:
  explicit Meeting(std::shared_ptr<const Frame> f) : F(std::move(f)) {}
  std::vector<std::string> Methods() const override { return {"Query"}; }
  ::grpc::Status Query(::grpc::ServerContext*, const ::api::QueryRequest*, ::api::Response* resp) override {
    {
      std::unique_lock l(mu);
      ++inside;
      cv.notify_all();
      if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return inside >= parties; }))
        return srv::ProviderError(errors::New("the calls did not meet"));
    }
    Call c(*F, resp);
    return c.M().T().P().U().R([&]() -> errors::Result<json::Value> { return json::Value(c.Caller().UserID); });
  }
  std::shared_ptr<const Frame> F;
  int parties = 1;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
};

// A role service whose Query waits, as logic waiting on a store or a peer
// does, until its caller's deadline (a minute without one), and tells when
// it returned.
class Patient final : public router::RoleProvider, public Rows {
 public:
  explicit Patient(std::shared_ptr<const Frame> f) : F(std::move(f)) {}
  std::vector<std::string> Methods() const override { return {"Query", "Get", "AdminRoleCheck"}; }
  ::grpc::Status Query(::grpc::ServerContext*, const ::api::QueryRequest*, ::api::Response* resp) override {
    Call c(*F, resp);
    return c.M().T().P().U().S([&]() -> errors::Result<void> {
      const auto start = bll::Caller::Clock::now();
      const auto until = c.Caller().Deadline.value_or(start + std::chrono::minutes(1));
      std::unique_lock l(mu);
      cv.wait_until(l, until, [&] { return stop; });
      took = bll::Caller::Clock::now() - start;
      ended = true;
      return errors::Err(errors::Plain("context deadline exceeded"));
    });
  }
  std::shared_ptr<const Frame> F;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;  // set at tear-down, so that no wait outlives the test
  std::atomic<bool> ended{false};
  bll::Caller::Clock::duration took{};
};

std::shared_ptr<auth::jwtauth::JWTAuth> TestAuther() {
  auth::jwtauth::Options o;
  o.signingKey = "frame-test-key";
  return std::make_shared<auth::jwtauth::JWTAuth>(o, nullptr);
}

// "app1" is an application that acts as a service, every other user a person.
std::shared_ptr<const Frame> TestFrame(std::shared_ptr<auth::Auther> a) {
  auto frame = Frame::New({.Auth = std::move(a),
                           .RootUserName = "root",
                           .Timeout = std::chrono::seconds(30),
                           .IsService = [](const logger::Context&, const std::string&, const std::string& id)
                               -> errors::Result<bool> { return id == "app1"; }});
  EXPECT_TRUE(frame) << frame.error().Error();
  return frame ? *frame : nullptr;
}

// The real token service, counting the verifications it is asked for.
class Counting final : public auth::Auther {
 public:
  explicit Counting(std::shared_ptr<auth::Auther> real) : real_(std::move(real)) {}
  errors::Result<void> DestroyToken(const logger::Context& ctx, std::string_view token) override {
    return real_->DestroyToken(ctx, token);
  }
  errors::Result<std::shared_ptr<auth::TokenInfo>> GenerateToken(const logger::Context& ctx, const auth::Custom& custom,
                                                                 std::string_view project,
                                                                 std::string_view user) override {
    return real_->GenerateToken(ctx, custom, project, user);
  }
  errors::Result<auth::TokenUser> ParseUserID(const logger::Context& ctx, std::string_view token) override {
    ++parsed;
    return real_->ParseUserID(ctx, token);
  }
  std::atomic<int> parsed{0};

 private:
  std::shared_ptr<auth::Auther> real_;
};

struct Fixture {
  std::shared_ptr<auth::jwtauth::JWTAuth> auther = TestAuther();
  std::shared_ptr<Counting> counted = std::make_shared<Counting>(auther);
  router::GrpcRouter router{TestFrame(counted)};
  std::shared_ptr<Meeting> meeting = std::make_shared<Meeting>(router.Frame());
  std::shared_ptr<Patient> patient = std::make_shared<Patient>(router.Frame());
  std::unique_ptr<srv::GrpcServer> server;
  std::shared_ptr<::grpc::Channel> channel;
  std::filesystem::path locale;

  Fixture() {
    locale = std::filesystem::temp_directory_path() / ("frame-locale-" + std::to_string(getpid()));
    std::filesystem::create_directories(locale);
    std::ofstream(locale / "zh.yaml") << "\"100030003\": \"无路由\"\n";
    router.Provide<router::CatalogProvider>(std::make_shared<Echo>(router.Frame()));
    router.Provide<router::LogProvider>(std::make_shared<Writes>(router.Frame()));
    router.Provide<router::DeptProvider>(std::make_shared<Lists>(router.Frame()));
    router.Provide<router::SettingProvider>(meeting);
    router.Provide<router::RoleProvider>(patient);
    service::config::GRPCConf conf;
    conf.Host = "127.0.0.1";
    auto s = srv::InitGrpcServer(
        conf, router, {mw::TokenMiddleware(counted, "root", {mw::AllowOperationSkipper({"/core.AppService/GetToken"})})},
        locale.string());
    EXPECT_TRUE(s) << s.error().Error();
    server = std::move(*s);
    EXPECT_TRUE(server->Start());
    channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(server->Port()), ::grpc::InsecureChannelCredentials());
  }
  ~Fixture() {
    {
      std::lock_guard l(patient->mu);
      patient->stop = true;
    }
    patient->cv.notify_all();
    server->Stop();
    std::filesystem::remove_all(locale);
  }
  std::string Token(const std::string& type, const std::string& project, const std::string& user) {
    auto t = auther->GenerateToken(logger::Context(), auth::Custom{type}, project, user);
    EXPECT_TRUE(t);
    return (*t)->GetAccessToken();
  }
};

// The reply as the wire carries it.
template <class Stub, class Req>
std::pair<::grpc::Status, api::Response> Ask(Stub&& call, const Req& req, const std::map<std::string, std::string>& md) {
  ::grpc::ClientContext ctx;
  apiclient::metadata::GetGrpcContext(ctx, md);
  api::Response out;
  auto st = call(&ctx, req, &out);
  return {st, out};
}

TEST(ProviderFrame, AnswerBytesAndStepOrder) {
  Fixture f;
  auto catalog = core::CatalogService::NewStub(f.channel);
  auto logs = core::LogService::NewStub(f.channel);
  auto query = [&](::grpc::ClientContext* c, const api::QueryRequest& r, api::Response* o) {
    return catalog->Query(c, r, o);
  };
  auto create = [&](::grpc::ClientContext* c, const api::CreateRequest& r, api::Response* o) {
    return logs->Create(c, r, o);
  };
  const std::string u1 = f.Token("project", "p1", "u1");
  const std::map<std::string, std::string> md{{"authorization", u1}, {"x-request-project", "p1"}};

  // An empty list answers exactly these bytes on the wire (no detail, no count).
  {
    auto [st, wire] = RawUnaryCall(f.channel, "/core.DeptService/Query", "", md);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(wire, std::string("\x08\x01\x10\xC8\x01\x1A\x02ok\x2A\x02[]", 13));
  }

  // Failed steps: which error a caller sees.
  struct Case {
    const char* name;
    std::string query;
    std::map<std::string, std::string> md;
    std::string detail;  // prefix
  } cases[] = {
      // Q runs before the metadata is read: no project still answers the decoder's error
      {"query first", "{", {{"authorization", f.Token("spm", "", "x")}}, "unmarshal query err,"},
      {"no project", "", {{"authorization", f.Token("spm", "", "x")}}, "无项目信息"},
  };
  for (const auto& c : cases) {
    api::QueryRequest r;
    r.set_query(c.query);
    auto [st, out] = Ask(query, r, c.md);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error_message();
    EXPECT_FALSE(out.status()) << c.name;
    EXPECT_EQ(out.code(), 400) << c.name;
    EXPECT_EQ(out.detail().rfind(c.detail, 0), 0u) << c.name << ": " << out.detail();
    // an error carries neither field 1 nor field 5
    std::string wire = out.SerializeAsString();
    EXPECT_NE(wire.front(), '\x08') << c.name;
    EXPECT_EQ(wire.find('\x2A'), std::string::npos) << c.name;
  }
  // D comes before the metadata: empty data is the decoder's error, also without a project.
  for (const auto& m : {md, std::map<std::string, std::string>{{"authorization", f.Token("spm", "", "x")}}}) {
    auto [st, out] = Ask(create, api::CreateRequest(), m);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_FALSE(out.status());
    EXPECT_NE(out.detail(), "");
    EXPECT_EQ(out.detail().find("无"), std::string::npos) << out.detail();
  }
  // The plain write answers lower-case "ok", the count its number.
  api::CreateRequest doc;
  doc.set_data("{}");
  auto [sts, written] = Ask(create, doc, md);
  ASSERT_TRUE(sts.ok());
  EXPECT_EQ(written.result(), R"({"status":"ok"})");
  auto get = [&](::grpc::ClientContext* c, const api::GetOrDeleteRequest& r, api::Response* o) {
    return logs->Get(c, r, o);
  };
  auto [stc, counted] = Ask(get, api::GetOrDeleteRequest(), md);
  ASSERT_TRUE(stc.ok());
  EXPECT_EQ(counted.result(), R"({"count":7})");
}

TEST(ProviderFrame, WhomACallActsAs) {
  Fixture f;
  auto catalog = core::CatalogService::NewStub(f.channel);
  struct Case {
    const char* name;
    std::string token;
    std::string ownType, ownUser;    // Query: the token's user
    std::string rootType, rootUser;  // Get: acting as root where a service asks
    // Verifications of one Query: the frame takes the token the middleware
    // verified; only a platform token, which the middleware exchanges for a
    // project token, is verified again.
    int verified;
  } cases[] = {
      {"platform token", f.Token("spm", "", "platform"), "service", "root", "service", "root", 2},
      {"application token", f.Token("project", "p1", "app1"), "service", "app1", "service", "root", 1},
      {"login token", f.Token("project", "p1", "u1"), "user", "u1", "user", "u1", 1},
      // root's own login token is a person's call, not a service's
      {"root's login token", f.Token("project", "p1", "root"), "user", "root", "user", "root", 1},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> md{{"authorization", c.token}, {"x-request-project", "p1"}};
    const int parsedBefore = f.counted->parsed;
    {
      ::grpc::ClientContext ctx;
      apiclient::metadata::GetGrpcContext(ctx, md);
      api::Response out;
      ASSERT_TRUE(catalog->Query(&ctx, api::QueryRequest(), &out).ok()) << c.name;
      ASSERT_TRUE(out.status()) << c.name << ": " << out.detail();
      auto v = json::Parse(out.result());
      ASSERT_TRUE(v);
      EXPECT_EQ((*v)["type"], json::Value(c.ownType)) << c.name;
      EXPECT_EQ((*v)["user"], json::Value(c.ownUser)) << c.name;
      EXPECT_EQ((*v)["project"], json::Value("p1")) << c.name;
      EXPECT_EQ(f.counted->parsed - parsedBefore, c.verified) << c.name;
    }
    {
      ::grpc::ClientContext ctx;
      apiclient::metadata::GetGrpcContext(ctx, md);
      api::Response out;
      ASSERT_TRUE(catalog->Get(&ctx, api::GetOrDeleteRequest(), &out).ok()) << c.name;
      ASSERT_TRUE(out.status()) << c.name << ": " << out.detail();
      auto v = json::Parse(out.result());
      ASSERT_TRUE(v);
      EXPECT_EQ((*v)["type"], json::Value(c.rootType)) << c.name;
      EXPECT_EQ((*v)["user"], json::Value(c.rootUser)) << c.name;
    }
  }
}

// The token the middleware verified reaches the frame of its own call only:
// calls of different users inside the server at the same time each act as
// their own user.
TEST(ProviderFrame, ConcurrentCallsActAsTheirOwnUsers) {
  Fixture f;
  const std::vector<std::string> users{"u1", "u2", "u3", "u4"};
  f.meeting->parties = static_cast<int>(users.size());
  auto settings = core::SettingService::NewStub(f.channel);
  std::vector<std::string> answers(users.size());
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < users.size(); ++i)
    callers.emplace_back([&, i, token = f.Token("project", "p1", users[i])] {
      ::grpc::ClientContext ctx;
      apiclient::metadata::GetGrpcContext(ctx, {{"authorization", token}, {"x-request-project", "p1"}});
      api::Response out;
      auto st = settings->Query(&ctx, api::QueryRequest(), &out);
      answers[i] = st.ok() ? (out.status() ? out.result() : out.detail()) : st.error_message();
    });
  for (auto& t : callers) t.join();
  for (std::size_t i = 0; i < users.size(); ++i) EXPECT_EQ(answers[i], "\"" + users[i] + "\"") << users[i];
}

// A call whose client gives it 100 ms ends then, and so does the server's
// work for it, though the server's own limit is 30 s.
TEST(ProviderFrame, TheCallersOwnDeadlineBoundsTheCall) {
  Fixture f;
  auto roles = core::RoleService::NewStub(f.channel);
  ::grpc::ClientContext ctx;
  apiclient::metadata::GetGrpcContext(ctx, {{"authorization", f.Token("project", "p1", "u1")},
                                            {"x-request-project", "p1"}});
  const auto start = std::chrono::steady_clock::now();
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  api::Response out;
  auto st = roles->Query(&ctx, api::QueryRequest(), &out);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  EXPECT_GE(took, std::chrono::milliseconds(90));
  EXPECT_LT(took, std::chrono::seconds(2));
  ASSERT_TRUE(nb::tests::Eventually([&] { return f.patient->ended.load(); }, std::chrono::seconds(5)))
      << "the server still works for a call its client gave up";
  EXPECT_LT(f.patient->took, std::chrono::seconds(2));
}

// A stream method's error keeps what it says in the call's status.
TEST(ProviderFrame, StreamErrorsKeepTheirStatus) {
  struct Case {
    errors::ResponseError err;
    ::grpc::StatusCode want;
  } cases[] = {
      {errors::ErrNotFound, ::grpc::StatusCode::NOT_FOUND},
      {errors::ErrNoPerm, ::grpc::StatusCode::PERMISSION_DENIED},
      {auth::ErrInvalidToken, ::grpc::StatusCode::PERMISSION_DENIED},
      {errors::New("failed to get id"), ::grpc::StatusCode::UNKNOWN},
      {errors::New400Response(400, "bad"), ::grpc::StatusCode::UNKNOWN},
  };
  for (const auto& k : cases) {
    auto st = srv::StreamStatus(k.err);
    EXPECT_EQ(st.error_code(), k.want) << k.err.Error();
    EXPECT_EQ(st.error_message(), k.err.Error());
  }
}

// Requests are decoded from the received bytes however they arrive; bytes
// that are no request end the call before any middleware.
TEST(ProviderFrame, RequestDecoding) {
  Fixture f;
  const std::map<std::string, std::string> md{{"authorization", f.Token("project", "p1", "u1")},
                                              {"x-request-project", "p1"}};
  auto call = [&](const std::string& bytes) {
    auto [st, wire] = RawUnaryCall(f.channel, "/core.CatalogService/Query", bytes, md);
    api::Response out;
    if (st.ok()) { EXPECT_TRUE(out.ParseFromString(wire)); }
    return std::pair{st, out};
  };
  // a query far larger than one received slice
  api::QueryRequest big;
  big.set_query(R"({"limit":7,"filter":{"name":")" + std::string(300000, 'a') + R"("}})");
  auto [st, out] = call(big.SerializeAsString());
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_TRUE(out.status()) << out.detail();
  auto v = json::Parse(out.result());
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["limit"].get_int().value_or(0), 7);
  EXPECT_EQ((*v)["user"], json::Value("u1"));

  // field 1 as a length-delimited value longer than the message
  auto [bad, none] = call(std::string("\x0A\x05" "ab", 4));
  EXPECT_EQ(bad.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(bad.error_message(), "grpc: error unmarshalling request");
}

}  // namespace
}  // namespace nb::internal::app::provider
