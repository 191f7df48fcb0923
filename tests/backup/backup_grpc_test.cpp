// The backup service over gRPC against the running server: the unary
// methods answer as the HTTP routes do, the streams check the caller
// themselves and move archives in bounded messages.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "apiclient/metadata/metadata.h"
#include "core/core.grpc.pb.h"
#include "service/entitys/backup.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/backup/backup_users.h"
#include "tests/support/core_http.h"

namespace nb::tests {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

// Runs the backup service's gRPC methods against a started server and checks the outcome in the
// stored rows and on disk. SetUp starts the server, opens a channel with its stub and seeds the
// two users. Each call needs its own ClientContext, which Prepare fills with deadline, project and
// token before the call. Unary refusals are read from the api::Response, while the streaming
// helpers Download and Upload hand back the gRPC status that carries theirs. Backup seeds a record
// and its folder together, so a test can download, change, restore or delete it at once.
class BackupGrpc : public CoreHttpTest {
 protected:
  void SetUp() override {
    Start("tbakg");
    // A fatal assertion inside Start only returns from Start itself, so SetUp has to look for the
    // failure; otherwise it would go on to open a channel and seed users without a running server.
    if (HasFatalFailure()) return;
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpcPort), grpc::InsecureChannelCredentials());
    stub = ::core::BackupService::NewStub(channel);
    // "admin" holds the administrator role, "plain" nothing
    SeedAdminAndPlain(Db(), project, "stored-hash");
  }
  // The two leading spaces nest LocaleDir in the mapping that the preceding configuration leaves
  // open, while the later keys start at column zero and are top-level. The Backup path must stay
  // the one that Backup() writes to.
  std::string ExtraConfig() override {
    // the message folder: unary errors answer as a failed Response
    return "  LocaleDir: " + nb::tests::LocaleDir() + "\nBackup: \"" + (dir / "backups").string() + "\"\nFileServer: \"" + (dir / "files").string() +
           "\"\nMediaLibraryPath: media\nHtml: \"" + (dir / "html").string() + "\"\n";
  }
  // Project and token are set after the caller's extras, so they win over entries of the same
  // name. An empty user leaves the authorization entry out, which makes the call anonymous. The
  // deadline ends a stuck stream after 60 seconds.
  void Prepare(grpc::ClientContext& ctx, const std::string& user, std::map<std::string, std::string> extra = {}) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    extra["x-request-project"] = project;
    if (!user.empty()) extra["authorization"] = Token(user);
    apiclient::metadata::GetGrpcContext(ctx, extra);
  }
  // A backup record with its folder holding one file of n random bytes.
  fs::path Backup(const std::string& id, std::size_t n) {
    const fs::path folder = dir / "backups" / project / id;
    fs::create_directories(folder / "mongo");
    std::ofstream(folder / "mongo" / "user.json") << "[]";
    std::string bytes(n, '\0');
    // The fixed seed gives the same bytes on each run. Random bytes hardly compress, so an archive
    // stays about as large as n; zeros would shrink 40 MiB to almost nothing and leave the
    // message-count check without meaning.
    std::mt19937_64 rng(7);
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::ofstream(folder / "fileServer.bin", std::ios::binary) << bytes;
    std::vector<entitys::Backup> rows(1);
    rows[0].ID = id;
    rows[0].Name = "name-" + id;
    rows[0].Status = "succeed";
    rows[0].Type = "export";
    rows[0].Path = folder.string();
    rows[0].ProjectId = project;
    EXPECT_TRUE(reldb::InsertAs(Db(), {}, project, rows));
    return folder;
  }
  struct Downloaded {
    grpc::Status status;
    std::vector<std::string> messages;
    std::string Whole() const {
      std::string out;
      for (const auto& m : messages) out += m;
      return out;
    }
  };
  Downloaded Download(const std::string& user, std::map<std::string, std::string> md) {
    grpc::ClientContext ctx;
    Prepare(ctx, user, std::move(md));
    api::GetOrDeleteRequest req;
    // The request's id plays no part: the server takes the id from the metadata. A call without
    // that entry fails with "failed to get id" although this field is set.
    req.set_id("ignored");
    auto reader = stub->Download(&ctx, req);
    Downloaded out;
    ::core::DownloadFileResponse msg;
    while (reader->Read(&msg)) out.messages.push_back(msg.data());
    // Read returning false means only that no more messages come; whether the stream ended well or
    // was refused is known from Finish. Messages received before an error stay in out.
    out.status = reader->Finish();
    return out;
  }
  std::pair<grpc::Status, api::Response> Upload(const std::string& user, const std::vector<std::string>& parts,
                                                std::map<std::string, std::string> md = {}) {
    grpc::ClientContext ctx;
    Prepare(ctx, user, std::move(md));
    api::Response resp;
    auto writer = stub->Upload(&ctx, &resp);
    ::core::UploadFileRequest msg;
    for (const auto& p : parts) {
      msg.set_data(p);
      // Write returns false once the stream is closed, for instance after an early refusal. The
      // loop then stops without an error of its own, because the reason arrives with Finish.
      if (!writer->Write(msg)) break;
    }
    // Half-closing marks the end of the archive; a server reading up to the end would otherwise
    // wait until the deadline.
    writer->WritesDone();
    auto st = writer->Finish();
    return {st, resp};
  }

  // The stub holds its own reference to the channel, so both must be released for the connection
  // to go away.
  void BeforeStop() override {
    stub.reset();
    channel.reset();
  }

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<::core::BackupService::Stub> stub;
};

TEST_P(BackupGrpc, ExportAnswersTheNewIdAsPlainText) {
  grpc::ClientContext ctx;
  Prepare(ctx, kRoot);
  api::QueryRequest req;
  req.set_query(R"({"name":"g1","item":{"mongodb":true}})");
  api::Response resp;
  ASSERT_TRUE(stub->Export(&ctx, req, &resp).ok());
  ASSERT_TRUE(resp.status()) << resp.detail();
  EXPECT_EQ(resp.code(), 200);
  const std::string id = resp.result();
  ASSERT_EQ(id.size(), 24u) << id;
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); }));
  EXPECT_TRUE(Eventually([&] {
    return Do("GET", "/backup/" + id, "", rootToken).json()["status"].get_string().value_or("") == "succeed";
  }));

  // a plain user's export is refused as on HTTP, and starts nothing
  grpc::ClientContext plainCtx;
  Prepare(plainCtx, "plain");
  api::Response refused;
  ASSERT_TRUE(stub->Export(&plainCtx, req, &refused).ok());
  EXPECT_FALSE(refused.status());
  EXPECT_EQ(refused.code(), 401) << refused.detail();
  // The one row is the root user's export above, so the refused call has added no record.
  EXPECT_EQ(store->Rows("backup").size(), 1u);
}

TEST_P(BackupGrpc, RecordMethodsAnswerAsTheHttpRoutes) {
  Backup("b1", 10);
  // A ClientContext serves a single call, so each request gets a new one. The gRPC status must be
  // ok even for a refused call, since the refusal is in the returned Response.
  auto ask = [&](auto fn, const auto& req, const std::string& user) {
    grpc::ClientContext ctx;
    Prepare(ctx, user);
    api::Response out;
    EXPECT_TRUE((stub.get()->*fn)(&ctx, req, &out).ok());
    return out;
  };
  api::QueryRequest q;
  q.set_query(R"({"project":{"name":1}})");
  auto list = ask(&::core::BackupService::Stub::Query, q, "admin");
  ASSERT_TRUE(list.status()) << list.detail();
  EXPECT_EQ(list.count(), 0) << "the total is not passed on";
  EXPECT_NE(list.result().find("name-b1"), std::string::npos) << list.result();
  q.set_query("{");
  auto broken = ask(&::core::BackupService::Stub::Query, q, "admin");
  EXPECT_FALSE(broken.status());
  EXPECT_EQ(broken.detail().rfind("unmarshal query err,", 0), 0u) << broken.detail();

  api::GetOrDeleteRequest get;
  get.set_id("nope");
  // Reading an unknown id gives an empty object and no error, while deleting the same id further
  // down is a failure.
  EXPECT_EQ(ask(&::core::BackupService::Stub::Get, get, kRoot).result(), "{}");
  // a change writes the name only, never the folder
  api::UpdateRequest up;
  up.set_id("b1");
  up.set_data(R"({"path":"/etc","name":"renamed"})");
  EXPECT_TRUE(ask(&::core::BackupService::Stub::Update, up, "admin").status());
  auto rows = store->Rows("backup");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::ToDisplayString(rows[0]["name"]), "renamed");
  EXPECT_EQ(json::ToDisplayString(rows[0]["path"]), (dir / "backups" / project / "b1").string());

  // a plain user reaches none of them, the delete included
  for (const auto& r : {ask(&::core::BackupService::Stub::Get, get, "plain"),
                        ask(&::core::BackupService::Stub::Update, up, "plain"),
                        ask(&::core::BackupService::Stub::Delete, get, "plain")}) {
    EXPECT_FALSE(r.status());
    EXPECT_EQ(r.code(), 401) << r.detail();
  }
  auto unknown = ask(&::core::BackupService::Stub::Delete, get, "admin");
  EXPECT_FALSE(unknown.status());
  EXPECT_NE(unknown.detail().find("资源不存在！"), std::string::npos) << unknown.detail();

  // a restore answers its run's id as plain text, and runs
  api::QueryRequest restore;
  restore.set_query(R"({"id":"b1","name":"r","moduleRules":{},"item":{"mongodb":true}})");
  auto run = ask(&::core::BackupService::Stub::Import, restore, kRoot);
  ASSERT_TRUE(run.status()) << run.detail();
  ASSERT_EQ(run.result().size(), 24u) << run.result();
  EXPECT_TRUE(Eventually([&] {
    return Do("GET", "/backup/" + run.result(), "", rootToken).json()["status"].get_string().value_or("") == "succeed";
  }));
}

TEST_P(BackupGrpc, DownloadSendsTheArchiveInBoundedMessages) {
  Backup("b40", 40u << 20);
  auto noId = Download(kRoot, {});
  EXPECT_FALSE(noId.status.ok());
  EXPECT_EQ(noId.status.error_message(), "failed to get id");
  EXPECT_TRUE(noId.messages.empty());

  auto unknown = Download(kRoot, {{"id", "nope"}});
  EXPECT_FALSE(unknown.status.ok());
  EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::NOT_FOUND) << unknown.status.error_message();
  EXPECT_NE(unknown.status.error_message().find("nope"), std::string::npos) << unknown.status.error_message();
  EXPECT_TRUE(unknown.messages.empty());

  for (const std::string who : {"plain", ""}) {
    auto refused = Download(who, {{"id", "b40"}});
    EXPECT_FALSE(refused.status.ok()) << who;
    EXPECT_TRUE(refused.messages.empty()) << who;
  }
  const auto plain = Download("plain", {{"id", "b40"}}).status;
  EXPECT_EQ(plain.error_message(), "无访问权限");
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::PERMISSION_DENIED) << "a refusal keeps its status";

  auto got = Download("admin", {{"id", "b40"}});
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  // At no more than 1 MiB a message, 40 MiB of incompressible data needs 40 messages, and the
  // archive's headers and further entries push it beyond that, so at least 41 must arrive.
  ASSERT_GT(got.messages.size(), 40u);
  for (const auto& m : got.messages) ASSERT_LE(m.size(), 1u << 20);
  auto http = Do("GET", "/backup/download/b40", "", Token("admin"));
  ASSERT_EQ(http.status, 200);
  EXPECT_EQ(got.Whole().size(), http.body.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 40 MiB strings.
  EXPECT_TRUE(got.Whole() == http.body);
}

TEST_P(BackupGrpc, UploadTakesTheArchiveInAnyPieces) {
  Backup("b1", 3000);
  auto archive = Download(kRoot, {{"id", "b1"}, {"password", "pw"}});
  ASSERT_TRUE(archive.status.ok()) << archive.status.error_message();
  // The record and its folder have to go first, because an upload is stored under the id inside
  // the archive and an existing id is refused.
  ASSERT_EQ(Do("DELETE", "/backup/b1", "", rootToken).status, 200);
  const std::string zip = archive.Whole();

  auto plain = Upload("plain", {zip}, {{"password", "pw"}});
  EXPECT_FALSE(plain.first.ok());
  EXPECT_EQ(plain.first.error_message(), "无访问权限");
  EXPECT_EQ(plain.first.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  auto wrong = Upload(kRoot, {zip}, {{"password", "other"}});
  EXPECT_FALSE(wrong.first.ok());
  auto empty = Upload(kRoot, {}, {});
  EXPECT_FALSE(empty.first.ok());
  EXPECT_NE(empty.first.error_message().find("存储压缩包文件到磁盘错误"), std::string::npos)
      << empty.first.error_message();
  EXPECT_TRUE(store->Rows("backup").empty());

  // Three uneven pieces: a zip of 3001 bytes is sent as 1, 1000 and 2000 bytes. The first cut
  // falls inside the four-byte signature, so the server cannot rely on a message holding a whole
  // header.
  const std::size_t third = zip.size() / 3;
  auto taken = Upload("admin", {zip.substr(0, 1), zip.substr(1, third), zip.substr(1 + third)}, {{"password", "pw"}});
  ASSERT_TRUE(taken.first.ok()) << taken.first.error_message();
  EXPECT_TRUE(taken.second.status());
  EXPECT_EQ(taken.second.info(), "ok");
  auto rows = store->Rows("backup");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::ToDisplayString(rows[0]["id"]), "b1");
  std::ifstream in(dir / "backups" / project / "b1" / "fileServer.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).size(), 3000u);
  // nothing of the refused uploads stays beside the backup
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "backups" / project)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"b1"});
}

INSTANTIATE_TEST_SUITE_P(Dialects, BackupGrpc, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
}  // namespace nb::tests
