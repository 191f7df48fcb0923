/*
 * Serves backups over gRPC in two ways. The unary methods run a Call chain that gathers the
 * caller, hands the work to BackupBll and writes the outcome into the response. Upload and
 * Download are streams and use no Call: streamCaller does the checks for them and also returns the
 * request's password, and their errors leave as the call's status. Upload spools the archive into
 * the project's folder before BackupBll gets its path, while Download cuts the archive into
 * messages as it is produced.
 */
#include "internal/app/grpc/provider/g_backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/app/module/require.h"
#include "logger/logger.h"
#include "pkg/filex/filex.h"
#include "service/entitys/backup.h"
#include "service/util/projectx/projectx.h"

namespace nb::internal::app::provider {

errors::Result<std::shared_ptr<BackupProvider>> BackupProvider::New(Deps d) {
  // Runs before d is moved from; the methods rely on it and use F and BackupBll without null
  // tests.
  NB_TRY(module::Check("provider::BackupProvider",
                       {module::Required("Frame", d.F), module::Required("BackupBll", d.BackupBll)}));
  return std::shared_ptr<BackupProvider>(new BackupProvider(std::move(d)));
}

namespace md = apiclient::metadata;
namespace auth = service::pkg::auth;

namespace {

::grpc::Status StreamError(const errors::ResponseError& e) { return service::grpc::server::StreamStatus(e); }

// An upload's archive on disk, owner-only; gone with the object.
class Spool {
 public:
  // The file is unlinked however Upload ends, success included, so the path is good only while the
  // Spool lives. The descriptor is still open here only when an early return skipped Close.
  ~Spool() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  errors::Result<void> Open(const std::string& folder) {
    path_ = nb::pkg::filex::Join({folder, ".grpc-upload-" + json::ObjectID::New().Hex()});
    // O_EXCL makes a name that already exists an error instead of writing into someone else's
    // file, and O_CLOEXEC keeps the descriptor out of programs the process starts.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // With the path empty the destructor unlinks nothing, so a file that was already there under
      // this name survives.
      path_.clear();
      return errors::Err(errors::Errorf("创建上传文件错误, %s", std::strerror(errno)));
    }
    return {};
  }
  errors::Result<void> Write(const std::string& data) {
    if (auto w = nb::pkg::filex::WriteAll(fd_, data); !w)
      return errors::Err(errors::Errorf("写入上传文件错误, %s", w.error().Error()));
    // Counted only after the write succeeded, so Size() is the number of bytes handed to the file.
    size_ += data.size();
    return {};
  }
  errors::Result<void> Close() {
    const int fd = fd_;
    // Forgotten before the close, even a failing one, so that the destructor can't close the same
    // number again after another thread has been given it. Call Close once, after a successful
    // Open.
    fd_ = -1;
    // The result matters because some file systems report a failed write only at close.
    if (::close(fd) != 0) return errors::Err(errors::Errorf("写入上传文件错误, %s", std::strerror(errno)));
    return {};
  }
  const std::string& Path() const { return path_; }
  std::uint64_t Size() const { return size_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace

std::vector<std::string> BackupProvider::Methods() const {
  return {"Query", "Get", "Delete", "Update", "Import", "Export", "Upload", "Download"};
}

::grpc::Status BackupProvider::Query(::grpc::ServerContext*, const ::api::QueryRequest* req, ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::reldb::QueryOption q;
  return c.Q(req->query(), q).M().T().P().U().R([&]() -> errors::Result<std::vector<service::entitys::BackupSchema>> {
    // Only the rows, the second half of the pair, go into the answer.
    NB_ASSIGN_OR_RETURN(auto found, d_.BackupBll->Query(c.Caller(), std::move(q)));
    return std::move(found.second);
  });
}

::grpc::Status BackupProvider::Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req,
                                   ::api::Response* resp) {
  Call c(*d_.F, resp);
  return c.M().T().P().U().R([&] { return d_.BackupBll->Get(c.Caller(), req->id()); });
}

// A delete is the caller's as every other backup call: the token is needed
// to know whether he may.
::grpc::Status BackupProvider::Delete(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req,
                                      ::api::Response* resp) {
  Call c(*d_.F, resp);
  // S is for work that yields no value; success is answered as {"status":"ok"}.
  return c.M().T().P().U().S([&] { return d_.BackupBll->Delete(c.Caller(), req->id()); });
}

::grpc::Status BackupProvider::Update(::grpc::ServerContext*, const ::api::UpdateRequest* req,
                                      ::api::Response* resp) {
  Call c(*d_.F, resp);
  json::Map doc;
  // D stands after M, T and P here, so a failure in one of those is answered before a malformed
  // document is.
  return c.M().T().P().D(req->data(), doc).U().S([&] { return d_.BackupBll->Update(c.Caller(), req->id(), doc); });
}

::grpc::Status BackupProvider::Import(::grpc::ServerContext*, const ::api::QueryRequest* req,
                                      ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::entitys::ImportPara para;
  // D comes first, so an undecodable query gets the decoder's error even when the call names no
  // project.
  return c.D(req->query(), para).M().P().T().U().Text([&] {
    // Changed inside the lambda, once the steps have filled the caller and just before Import
    // reads it.
    c.Caller().RemoteAddr.clear();
    return d_.BackupBll->Import(c.Caller(), para);
  });
}

::grpc::Status BackupProvider::Export(::grpc::ServerContext*, const ::api::QueryRequest* req,
                                      ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::entitys::ExportPara para;
  return c.D(req->query(), para).M().P().T().U().Text([&] {
    // Export is given the loopback address whatever peer made the call.
    c.Caller().RemoteAddr = "127.0.0.1";
    return d_.BackupBll->Export(c.Caller(), "", para);
  });
}

// Builds the caller of a stream from its client metadata. Project, project format, token, the
// token's right to the project and BackupBll's permission are checked in that order, and the first
// failure is returned, so neither stream touches a folder or an archive for a refused caller.
errors::Result<std::pair<bll::Caller, std::string>> BackupProvider::streamCaller(::grpc::ServerContext* sc) {
  md::CallContext call;
  call.incoming.emplace();
  // gRPC hands out string_refs that need not end in a zero byte, so keys and values are copied by
  // length. Lowered keys let the password lookup below use a fixed spelling.
  for (const auto& [k, v] : sc->client_metadata())
    call.incoming->emplace(md::LowerKey(std::string(k.data(), k.size())), std::string(v.data(), v.size()));
  NB_ASSIGN_OR_RETURN(auto meta, md::GetMetaData(call));
  // Tested before the format, so that a missing project gets its own message instead of the format
  // error.
  if (meta.ProjectId.empty()) return errors::Err(errors::New(kMsgNoProject));
  if (!service::util::projectx::ValidProjectID(meta.ProjectId))
    return errors::Err(errors::New400Response(errors::kCodeBodyParse, "项目id格式错误"));
  if (meta.Token.empty()) return errors::Err(errors::New(kMsgNoToken));

  // The token middleware's checks: a platform token acts for the project
  // as the root user, a project token only on its own project.
  bll::Caller caller;
  caller.ProjectID = meta.ProjectId;
  caller.RequestType = "user";
  caller.Deadline = service::grpc::server::DeadlineOf(*sc);  // the caller's own, when it set one
  NB_ASSIGN_OR_RETURN(auto user, d_.F->Auth().ParseUserID(caller.Ctx, meta.Token));
  // Without Custom there is no token type to branch on, and the next line dereferences it.
  if (!user.Custom) return errors::Err(auth::ErrInvalidToken);
  // For project p1, a platform token acts as RootUserName() with type "service", whoever it was
  // issued to; a project token of u1 acts as u1, with type "user" unless IsService says it is a
  // service.
  if (user.Custom->TokenType == auth::kTokenTypeSpm) {
    NB_TRY(auth::CheckTokenFor(user, meta.ProjectId));
    caller.UserID = d_.F->RootUserName();
    caller.RequestType = "service";
  } else {
    NB_TRY(auth::CheckTokenFor(user, meta.ProjectId));
    caller.UserID = user.UserID;
    if (!caller.UserID.empty()) {
      auto app = d_.F->IsService(caller.Ctx, caller.ProjectID, caller.UserID);
      // A failed lookup does not end the call; the caller just stays a "user".
      if (app && *app) caller.RequestType = "service";
    }
  }
  // Moved only now, after the type and user ID have been read from it, and before Allowed, which
  // gets the complete caller.
  caller.Claims = std::move(user);
  // then the backup routes' rule: root or an administrator
  NB_TRY(d_.BackupBll->Allowed(caller));
  std::string password;
  // Without this metadata key the password stays empty and the call goes on.
  if (auto it = call.incoming->find("password"); it != call.incoming->end()) password = it->second;
  return std::make_pair(std::move(caller), std::move(password));
}

::grpc::Status BackupProvider::Upload(::grpc::ServerContext* sc, ::grpc::ServerReader<::core::UploadFileRequest>* in,
                                      ::api::Response* resp) {
  auto who = streamCaller(sc);
  if (!who) return StreamError(who.error());
  const bll::Caller& caller = who->first;
  auto folder = d_.BackupBll->ProjectFolderMade(caller.ProjectID);
  if (!folder) return StreamError(folder.error());
  // The archive goes to a file as it arrives, never whole into memory.
  Spool spool;
  if (auto r = spool.Open(*folder); !r) return StreamError(r.error());
  ::core::UploadFileRequest msg;
  while (in->Read(&msg)) {
    // Checked before the write, so the file never grows past the limit; exactly UploadBytes is
    // accepted. The shift turns bytes into MB for the message: 10485760 >> 20 is 10.
    if (spool.Size() + msg.data().size() > d_.L.UploadBytes)
      return StreamError(errors::New400Response(bll::kCodeBackupUpload, "上传的文件超过了%sMB的限制",
                                                std::to_string(d_.L.UploadBytes >> 20)));
    if (auto r = spool.Write(msg.data()); !r) return StreamError(r.error());
  }
  // Read returns false both when the client has finished and when the call broke off, so without
  // this test a truncated archive would be passed on as a whole one.
  if (sc->IsCancelled()) return StreamError(errors::New("failed to Recv:context canceled"));
  // Closed before the hand-over, so that a late write error stops the upload here.
  if (auto r = spool.Close(); !r) return StreamError(r.error());
  if (auto r = d_.BackupBll->Upload(caller, spool.Path(), 0, spool.Size(), who->second); !r)
    return StreamError(r.error());
  // No Call fills this response, so the success fields are set by hand.
  resp->set_status(true);
  resp->set_code(200);
  resp->set_info("ok");
  return ::grpc::Status::OK;
}

::grpc::Status BackupProvider::Download(::grpc::ServerContext* sc, const ::api::GetOrDeleteRequest*,
                                        ::grpc::ServerWriter<::core::DownloadFileResponse>* out) {
  auto who = streamCaller(sc);
  if (!who) return StreamError(who.error());
  std::string id;
  // The id travels in the metadata; the request message is not read.
  if (auto it = sc->client_metadata().find("id"); it != sc->client_metadata().end())
    id.assign(it->second.data(), it->second.size());
  else
    return StreamError(errors::New("failed to get id"));
  // the folder is checked before the first message
  auto d = d_.BackupBll->PrepareDownload(who->first, id);
  if (!d) {
    logger::WithContext(who->first.Ctx).Errorf("grpc下载文件错误:%+v", d.error().Error());
    return StreamError(d.error());
  }
  // The archive as it is built, in messages of at most MessageBytes.
  std::string pending;
  ::core::DownloadFileResponse msg;
  // A false Write means the stream is broken, and the error goes back through the sink so that
  // sending stops.
  auto send = [&](std::string_view piece) -> errors::Result<void> {
    msg.set_data(std::string(piece));
    if (!out->Write(msg)) return errors::Err(errors::New("failed to Send: the client is gone"));
    return {};
  };
  auto r = bll::Backup::WriteDownload(*d, who->second, [&](std::string_view b) -> errors::Result<void> {
    pending.append(b);
    std::size_t at = 0;
    // Sends full messages and keeps the rest. With MessageBytes 4, 3 bytes pending and 6 arriving,
    // it sends at 0 and 4, leaves at at 8 and keeps 1 byte. MessageBytes must be above zero, or
    // the loop would not advance.
    for (; pending.size() - at >= d_.L.MessageBytes; at += d_.L.MessageBytes)
      NB_TRY(send(std::string_view(pending).substr(at, d_.L.MessageBytes)));
    // Erased once after the loop, so the tail is shifted once and not for each message.
    pending.erase(0, at);
    return {};
  });
  // Sends the last, shorter message; an archive that divides evenly leaves nothing pending and
  // gets no empty one.
  if (r && !pending.empty()) r = send(pending);
  // Messages already sent can't be recalled, so after a late failure only this status tells the
  // client that its archive is incomplete.
  if (!r) {
    logger::WithContext(who->first.Ctx).Errorf("grpc下载文件错误:%+v", r.error().Error());
    return StreamError(r.error());
  }
  return ::grpc::Status::OK;
}

}  // namespace nb::internal::app::provider
