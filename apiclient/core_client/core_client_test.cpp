// The typed client against an in-process server whose services answer as
// told and note what they received.
#include "apiclient/core_client/core_client.h"
#include "apiclient/metadata/metadata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>

namespace nb::apiclient {
namespace {

// What a fake method saw.
struct Seen {
  // gRPC runs the handlers on the server's own threads, not on the test's, so Note and the
  // deadline write take this lock.
  std::mutex mu;
  // A multimap because gRPC metadata may repeat a key.
  std::multimap<std::string, std::string> md;
  std::string table, query, data;
  // Sizes pile up over uploads and are not reset, so a test that compares them needs a fresh Seen
  // for each upload.
  std::vector<std::size_t> chunks;
  ::api::Response answer;  // the reply to give
  std::chrono::system_clock::time_point deadline;  // of the last user read
};

// Keeps the metadata of the latest call only. Without the clear, a call for "default" followed by
// one for "p1" would leave both under the same key, and Md could answer the old one. The keys and
// values are views into the call's context, so they are copied into strings that outlast it.
void Note(Seen& s, const ::grpc::ServerContext* c) {
  std::lock_guard l(s.mu);
  s.md.clear();
  for (const auto& [k, v] : c->client_metadata())
    s.md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
}

// Overrides just the methods the tests reach; the generated base answers UNIMPLEMENTED for the
// rest of the service.
class Rows final : public ::core::TableDataService::Service {
 public:
  explicit Rows(Seen* s) : s_(s) {}
  ::grpc::Status Query(::grpc::ServerContext* c, const ::core::QueryDataRequest* r, ::api::Response* o) override {
    Note(*s_, c);
    s_->table = r->table();
    s_->query = r->query();
    *o = s_->answer;
    return ::grpc::Status::OK;
  }
  ::grpc::Status GetWarningFilterIDs(::grpc::ServerContext* c, const ::api::EmptyRequest*,
                                     ::api::Response* o) override {
    Note(*s_, c);
    *o = s_->answer;
    return ::grpc::Status::OK;
  }

 private:
  Seen* s_;
};

class Users final : public ::core::UserService::Service {
 public:
  explicit Users(Seen* s) : s_(s) {}
  ::grpc::Status Get(::grpc::ServerContext* c, const ::api::GetOrDeleteRequest*, ::api::Response* o) override {
    Note(*s_, c);
    {
      // Locked only after Note has returned: std::mutex is not recursive, so holding it across
      // Note would deadlock.
      std::lock_guard l(s_->mu);
      s_->deadline = c->deadline();
    }
    *o = s_->answer;
    return ::grpc::Status::OK;
  }

 private:
  Seen* s_;
};

class Backups final : public ::core::BackupService::Service {
 public:
  explicit Backups(Seen* s) : s_(s) {}
  ::grpc::Status Upload(::grpc::ServerContext* c, ::grpc::ServerReader<::core::UploadFileRequest>* r,
                        ::api::Response* o) override {
    Note(*s_, c);
    ::core::UploadFileRequest piece;
    while (r->Read(&piece)) s_->chunks.push_back(piece.data().size());
    // Reports success by itself instead of giving the prepared answer, so an upload that fails in
    // the tests failed on the client's side.
    o->set_status(true);
    return ::grpc::Status::OK;
  }

 private:
  Seen* s_;
};

struct Fixture {
  // Declared ahead of the services that keep its address, so it is built before them and destroyed
  // after them and the server.
  Seen seen;
  Rows rows{&seen};
  Users users{&seen};
  Backups backups{&seen};
  std::unique_ptr<::grpc::Server> server;
  std::shared_ptr<::grpc::Channel> channel;
  std::vector<std::string> asked;  // projects the token source was asked for

  Fixture() {
    ::grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system pick a free one. The number is written to port when the server
    // starts, which is why the channel can only be created after BuildAndStart.
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    // The builder takes plain pointers and no ownership, so the services must live as long as the
    // server; as earlier members they do.
    b.RegisterService(&rows);
    b.RegisterService(&users);
    b.RegisterService(&backups);
    server = b.BuildAndStart();
    channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials());
  }
  // Stops the server and waits for running handlers before the members they use are destroyed.
  ~Fixture() { server->Shutdown(); }
  // The token callback captures this, so the client must not outlive the fixture.
  CoreClient Client(std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    return CoreClient(
        channel,
        [this](const std::string& project) -> nb::errors::Result<std::string> {
          asked.push_back(project);
          return std::string("service-token");
        },
        timeout);
  }
  // "(none)" tells a key that was not sent from one sent with an empty value.
  std::string Md(const std::string& key) {
    auto it = seen.md.find(key);
    return it == seen.md.end() ? "(none)" : it->second;
  }
};

TEST(CoreClient, MetadataRepliesAndResults) {
  Fixture f;
  auto c = f.Client();
  f.seen.answer.set_status(true);
  f.seen.answer.set_result(R"([{"id":"r1"}])");
  json::Value rows;
  ASSERT_TRUE(c.QueryTableData({}, "", "T", json::Value::Object({{"limit", json::Value(std::int64_t{5})}}), &rows));
  // The call passed an empty project, which goes out as "default".
  EXPECT_EQ(f.Md("x-request-project"), "default");
  EXPECT_EQ(f.Md("authorization"), "service-token");
  EXPECT_EQ(f.seen.table, "T");
  EXPECT_EQ(f.seen.query, R"({"limit":5})");
  EXPECT_EQ(rows[0]["id"], json::Value("r1"));
  // An absent query goes as JSON null.
  ASSERT_TRUE(c.QueryTableData({}, "p1", "T", json::Value(), nullptr));
  EXPECT_EQ(f.seen.query, "null");
  EXPECT_EQ(f.Md("x-request-project"), "p1");
  // A token operation calls with the user's token, not the service's.
  ASSERT_TRUE(c.GetWarningFilterIDs({}, "p1", "user-token", nullptr));
  EXPECT_EQ(f.Md("authorization"), "user-token");

  // Failed replies: the info, else the detail behind "响应不成功, ".
  struct Case {
    std::string info, detail, want;
  } cases[] = {{"x", "d", "x"}, {"", "d", "响应不成功, d"}, {"", "", "响应不成功, "}};
  for (const auto& k : cases) {
    // A new Response has status false, the protobuf default, so each case is a failed reply
    // although the transport reports OK.
    f.seen.answer = ::api::Response();
    f.seen.answer.set_info(k.info);
    f.seen.answer.set_detail(k.detail);
    auto r = c.QueryTableData({}, "p1", "T", json::Value(), nullptr);
    ASSERT_FALSE(r) << k.want;
    EXPECT_EQ(r.error().Error(), k.want);
  }
  // A get without destination answers the raw bytes, JSON or not.
  f.seen.answer = ::api::Response();
  f.seen.answer.set_status(true);
  f.seen.answer.set_result("not json");
  auto raw = c.GetUser({}, "p1", "u1", nullptr);
  ASSERT_TRUE(raw) << raw.error().Error();
  EXPECT_EQ(*raw, "not json");
  json::Value into;
  auto bad = c.GetUser({}, "p1", "u1", &into);
  ASSERT_FALSE(bad);
  // rfind from position 0 tests for a prefix, leaving the parser's own wording after it open.
  EXPECT_EQ(bad.error().Error().rfind("解析请求结果错误, ", 0), 0u) << bad.error().Error();
}

TEST(CoreClient, ACallEndsByTheEarlierOfTheTimeoutAndTheContextsDeadline) {
  using std::chrono::seconds;
  using SysClock = std::chrono::system_clock;
  Fixture f;
  f.seen.answer.set_status(true);
  f.seen.answer.set_result("{}");
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    std::optional<seconds> ctxIn;  // the context's deadline from now
    std::optional<seconds> want;   // the deadline the server sees, from now
  } cases[] = {
      {"neither", std::chrono::milliseconds(0), std::nullopt, std::nullopt},
      {"the timeout alone", seconds(40), std::nullopt, seconds(40)},
      {"the context alone", std::chrono::milliseconds(0), seconds(20), seconds(20)},
      {"the context first", seconds(40), seconds(20), seconds(20)},
      {"the timeout first", seconds(20), seconds(40), seconds(20)},
  };
  for (const auto& k : cases) {
    auto c = f.Client(k.timeout);
    // Taken before the call, so a deadline counted from the time-out lands slightly later than now
    // plus the time-out; the tolerance below absorbs that.
    const auto now = SysClock::now();
    logger::Context ctx;
    if (k.ctxIn) ctx = metadata::WithDeadline(ctx, now + *k.ctxIn);
    ASSERT_TRUE(c.GetUser(ctx, "p1", "u1", nullptr)) << k.name;
    std::lock_guard l(f.seen.mu);
    // Without a deadline gRPC reports a time in the far future, so anything more than a year ahead
    // counts as none.
    if (!k.want) {
      EXPECT_GT(f.seen.deadline, now + std::chrono::hours(24 * 365)) << k.name << ": a deadline was sent";
      continue;
    }
    // The 5 s margin is narrower than the 20 s between the competing limits: were the 40 s
    // time-out to win in "the context first", off would be about 20 s and the check would fail.
    const auto off = f.seen.deadline - (now + *k.want);
    EXPECT_LT(off, seconds(5)) << k.name;
    EXPECT_GT(off, -seconds(5)) << k.name;
  }
}

TEST(CoreClient, PreparationStepsRunInTheirOrder) {
  // Without a channel, an operation that passes its earlier checks stops at the client error, so
  // the text received shows which check came first.
  CoreClient none(nullptr, nullptr);  // no connection: every getter fails
  struct Case {
    const char* name;
    std::function<CResult<void>()> call;
    std::string want;
  } cases[] = {
      {"update: table first", [&] { return none.UpdateTableData({}, "p", "", "", json::Value(), nullptr); }, "表为空"},
      {"replace: data first", [&] { return none.ReplaceTableData({}, "p", "", "", json::Value(), nullptr); },
       "更新数据为空"},
      {"token before the client", [&] { return none.AdminRoleCheck({}, "p", "", nullptr); }, "无Token认证信息"},
      {"client before the token", [&] { return none.GetWarningFilterIDs({}, "p", "", nullptr); },
       "获取客户端错误,客户端是空"},
      {"empty group", [&] { return none.QueryTableSchemaDeviceByDriverAndGroup({}, "p", "d", "", nullptr); },
       "groupId is empty"},
      {"empty id", [&] { return none.DeleteUser({}, "p", "", nullptr); }, "id为空"},
      {"absent create data", [&] { return none.CreateLog({}, "p", json::Value(), nullptr); }, "插入数据为空"},
  };
  for (const auto& k : cases) {
    auto r = k.call();
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().Error(), k.want) << k.name;
  }
}

TEST(CoreClient, UploadSendsPiecesOfAtMost1024Bytes) {
  struct Case {
    std::size_t source;
    std::int64_t size;
    std::vector<std::size_t> chunks;
    bool ok;
  } cases[] = {
      {2500, 2500, {1024, 1024, 452}, true},
      {3000, 1024, {1024}, true},  // stops at size without reading further
      {0, 0, {}, false},           // the source's end of data
  };
  for (const auto& k : cases) {
    // A new fixture for each case, since the recorded chunk sizes would otherwise carry over.
    Fixture f;
    auto c = f.Client();
    std::istringstream in(std::string(k.source, 'z'));
    auto r = c.UploadBackup({}, "p1", "secret", k.size, in);
    // 2500 bytes go as 1024 + 1024 + 452. A source of 3000 with size 1024 sends one piece and
    // leaves the rest unread. An empty source fails even though size is 0.
    EXPECT_EQ(static_cast<bool>(r), k.ok) << k.source;
    EXPECT_EQ(f.seen.chunks, k.chunks) << k.source;
    if (k.ok) {
      // The password travels as call metadata, beside the pieces and not inside them.
      EXPECT_EQ(f.Md("password"), "secret");
    }
  }
}

}  // namespace
}  // namespace nb::apiclient
