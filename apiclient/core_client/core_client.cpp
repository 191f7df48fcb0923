/*
 * Calls the core services over one shared gRPC channel, with JSON values in and out. A unary
 * operation checks and encodes its arguments, gets its stub and goes through invoke, where prepare
 * sets project, token and deadline and finish turns the answer into a reply or an error; call adds
 * the parsing of that reply. The two backup transfers are streams: they share prepare but end the
 * call themselves. Bad arguments are refused before anything is sent, and failures come back as
 * values that carry a message.
 */
#include "apiclient/core_client/core_client.h"

#include <vector>

#include "apiclient/metadata/metadata.h"
#include "logger/logger.h"

namespace nb::apiclient {

namespace {

using errors::ResponseError;

// Returns the unexpected part alone, so the same line serves functions with any CResult type. The
// second field, the cause, stays null; only finish fills it.
std::unexpected<ResponseError> Fail(std::string message) {
  return std::unexpected(ResponseError{std::move(message), nullptr});
}

// A value as JSON text; withText puts the codec's message into format.
CResult<std::string> Encode(const json::Value& v, const char* format, bool withText) {
  auto text = json::MarshalValue(v);
  // With withText the format needs one %s for the codec's message; without it the text is returned
  // as it stands and the codec's message is dropped.
  if (!text) return Fail(withText ? nb::errors::Sprintf(format, text.error().Error()) : std::string(format));
  return std::move(*text);
}

CResult<void> Decode(const std::string& bytes, json::Value* out) {
  // No destination means the caller does not want the reply, so its text is not even checked for
  // being JSON.
  if (!out) return {};
  auto v = json::Parse(bytes);
  // On a parse error *out is left as it was, since it is assigned only after success.
  if (!v) return Fail(nb::errors::Sprintf("解析请求结果错误, %s", v.error().Error()));
  *out = std::move(*v);
  return {};
}

template <class S>
CResult<S*> Got(CResult<S*> s) {
  // Puts a common prefix before the stub's error: a client without a channel reports
  // "获取客户端错误,客户端是空".
  if (!s) return Fail(nb::errors::Sprintf("获取客户端错误,%s", s.error().Error()));
  return s;
}

template <class S>
CResult<S*> StubOf(const std::unique_ptr<S>& s) {
  // The pointer is only lent: the unique_ptr in the client keeps the ownership.
  if (!s) return Fail("客户端是空");
  return s.get();
}

}  // namespace

CoreClient::CoreClient(std::shared_ptr<::grpc::Channel> channel, TokenSource tokens, std::chrono::milliseconds timeout)
    : channel_(std::move(channel)), tokens_(std::move(tokens)), timeout_(timeout) {
  // Without a channel the stubs stay null. Construction still succeeds, and each operation then
  // reports the missing client instead of calling through a null pointer.
  if (!channel_) return;
  app_ = ::core::AppService::NewStub(channel_);
  log_ = ::core::LogService::NewStub(channel_);
  user_ = ::core::UserService::NewStub(channel_);
  schema_ = ::core::TableSchemaService::NewStub(channel_);
  data_ = ::core::TableDataService::NewStub(channel_);
  record_ = ::core::TableRecordService::NewStub(channel_);
  message_ = ::core::MessageService::NewStub(channel_);
  query_ = ::core::DataQueryService::NewStub(channel_);
  role_ = ::core::RoleService::NewStub(channel_);
  catalog_ = ::core::CatalogService::NewStub(channel_);
  dept_ = ::core::DeptService::NewStub(channel_);
  setting_ = ::core::SettingService::NewStub(channel_);
  variable_ = ::core::SystemVariableService::NewStub(channel_);
  backup_ = ::core::BackupService::NewStub(channel_);
}

// The getters hand out pointers into this client, which must outlive their use. They return the
// bare "客户端是空" error; the operations wrap it through Got.
CResult<::core::AppService::Stub*> CoreClient::GetAppServiceClient() const { return StubOf(app_); }
CResult<::core::LogService::Stub*> CoreClient::GetLogServiceClient() const { return StubOf(log_); }
CResult<::core::UserService::Stub*> CoreClient::GetUserServiceClient() const { return StubOf(user_); }
CResult<::core::TableSchemaService::Stub*> CoreClient::GetTableSchemaServiceClient() const { return StubOf(schema_); }
CResult<::core::TableDataService::Stub*> CoreClient::GetTableDataServiceClient() const { return StubOf(data_); }
CResult<::core::TableRecordService::Stub*> CoreClient::GetTableRecordServiceClient() const { return StubOf(record_); }
CResult<::core::MessageService::Stub*> CoreClient::GetMessageServiceClient() const { return StubOf(message_); }
CResult<::core::DataQueryService::Stub*> CoreClient::GetDataQueryServiceClient() const { return StubOf(query_); }
CResult<::core::RoleService::Stub*> CoreClient::GetRoleServiceClient() const { return StubOf(role_); }
CResult<::core::CatalogService::Stub*> CoreClient::GetCatalogServiceClient() const { return StubOf(catalog_); }
CResult<::core::DeptService::Stub*> CoreClient::GetDeptServiceClient() const { return StubOf(dept_); }
CResult<::core::SettingService::Stub*> CoreClient::GetSettingServiceClient() const { return StubOf(setting_); }
CResult<::core::SystemVariableService::Stub*> CoreClient::GetSystemVariableServiceClient() const {
  return StubOf(variable_);
}
CResult<::core::BackupService::Stub*> CoreClient::GetBackupServiceClient() const { return StubOf(backup_); }

// Fills ctx for one call and must run before the call starts, as gRPC takes metadata and deadline
// from the context at that moment. md holds what the operation wants to send besides project and
// token.
CResult<void> CoreClient::prepare(const Ctx& cx, ::grpc::ClientContext& ctx, const std::string& projectId,
                                  std::map<std::string, std::string> md) const {
  // An empty project becomes "default", both in the metadata and for the token source below, so
  // the two always name the same project.
  const std::string project = projectId.empty() ? "default" : projectId;
  md[metadata::kProject] = project;
  // The service token, unless the call carries a user's token of its own.
  auto given = md.find(metadata::kAuthorization);
  // An empty token counts as none. The operations that act for a user therefore check their token
  // first: an empty one would be replaced here by the service's token, and the answer would be
  // about the wrong identity.
  if ((given == md.end() || given->second.empty()) && tokens_) {
    auto token = tokens_(project);
    // Without a token the call is not attempted; the source's own message is passed on.
    if (!token) return Fail(nb::errors::Sprintf("请求错误, %s", token.error().Error()));
    // An empty token from the source is not an error: the call goes out without one being set
    // here.
    if (!token->empty()) md[metadata::kAuthorization] = *token;
  }
  metadata::GetGrpcContext(ctx, md);
  // the earlier of the client's time-out and the deadline its caller works to
  std::optional<std::chrono::system_clock::time_point> at = metadata::DeadlineOf(cx);
  // A time-out of 0 or less sets no limit of its own, and then only the caller's deadline, if
  // there is one, ends the call.
  if (timeout_.count() > 0) {
    // Taken after the token was fetched, so the time spent on that does not use up this call's
    // time-out. The caller's deadline is a fixed moment and does include it.
    const auto limit = std::chrono::system_clock::now() + timeout_;
    // With a time-out of 5 seconds, a caller's deadline 2 seconds away stays, while one 20 seconds
    // away is cut to 5. With no deadline from the caller, 5 seconds apply.
    if (!at || limit < *at) at = limit;
  }
  if (at) ctx.set_deadline(*at);
  return {};
}

// A call can fail at two levels: gRPC did not deliver it, or the service answered and says in the
// reply that it did not succeed.
CResult<::api::Response> CoreClient::finish(::grpc::ClientContext&, const ::grpc::Status& st,
                                            const ::api::Response& resp) const {
  if (!st.ok()) return Fail(nb::errors::Sprintf("请求错误, %s", st.error_message()));
  // Here the service's info is the message for the caller, and its detail goes into the attached
  // cause. The first kind of failure has a message only.
  if (!resp.status())
    return std::unexpected(ResponseError{
        resp.info(), std::make_shared<nb::errors::ResponseError>(
                         nb::errors::Plain(nb::errors::Sprintf("响应不成功, %s", resp.detail())))});
  return resp;
}

template <class Stub, class Req>
CResult<::api::Response> CoreClient::invoke(
    const Ctx& cx, Stub* stub, ::grpc::Status (Stub::*method)(::grpc::ClientContext*, const Req&, ::api::Response*),
    const std::string& projectId, const Req& req, const std::string& token) const {
  ::grpc::ClientContext ctx;
  // The token goes in only when there is one; leaving the key out makes prepare ask the token
  // source.
  std::map<std::string, std::string> md;
  if (!token.empty()) md[metadata::kAuthorization] = token;
  // A failure to prepare, such as a refused token, returns before the service is reached.
  if (auto r = prepare(cx, ctx, projectId, std::move(md)); !r) return std::unexpected(r.error());
  ::api::Response resp;
  // The context is local because gRPC allows one call for each. Req is deduced from both the
  // method and the request, so a request of the wrong type for the method does not compile.
  auto st = (stub->*method)(&ctx, req, &resp);
  return finish(ctx, st, resp);
}

template <class Stub, class Req>
CResult<void> CoreClient::call(const Ctx& cx, Stub* stub,
                               ::grpc::Status (Stub::*method)(::grpc::ClientContext*, const Req&, ::api::Response*),
                               const std::string& projectId, const Req& req, const std::string& token,
                               json::Value* result) const {
  auto resp = invoke(cx, stub, method, projectId, req, token);
  if (!resp) return std::unexpected(resp.error());
  // Parsing comes after the service has done its work. An error from a create, update or delete
  // may thus mean only that the reply was unreadable, not that nothing was changed.
  return Decode(resp->result(), result);
}

CoreClient::E CoreClient::UploadBackup(const Ctx& cx, const std::string& projectId, const std::string& password,
                                       std::int64_t size, std::istream& r) {
  // Sends r as a stream of pieces and succeeds when the bytes sent add up to size exactly. size
  // must therefore be the length of what r still holds: the sum is compared only after whole
  // pieces.
  auto stub = Got(GetBackupServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::grpc::ClientContext ctx;
  // The password travels in the call's metadata, as the pieces have a place for data only. The
  // deadline set here covers the whole upload, not one piece.
  if (auto p = prepare(cx, ctx, projectId, {{"password", password}}); !p) return std::unexpected(p.error());
  ::api::Response resp;
  auto writer = (*stub)->Upload(&ctx, &resp);
  if (!writer) return Fail("请求错误, stream not opened");
  // one buffer for every piece: memory does not grow with the archive
  std::vector<char> buf(1024);
  std::int64_t total = 0;
  do {
    // For a size of 2500 the pieces are 1024, 1024 and 452 bytes; after the third the total equals
    // size and the loop ends without another read.
    r.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::streamsize n = r.gcount();
    // a short read still delivers its bytes; nothing at all is the end
    if (n == 0) {
      // The source ended before size was reached. The call is still closed in order, as a stream
      // has to be finished before its context goes. The caller gets "read failed" if the source
      // broke or the service reported an error, otherwise "EOF".
      writer->WritesDone();
      auto ended = writer->Finish();
      return Fail(r.bad() || !ended.ok() ? "read failed" : "EOF");
    }
    // The last, short read sets both eofbit and failbit. Only failbit is taken back: with eofbit
    // left, a further read gives 0 bytes and ends the loop, and badbit stays for the check above.
    r.clear(r.rdstate() & ~std::ios::failbit);
    ::core::UploadFileRequest piece;
    piece.set_data(buf.data(), static_cast<std::size_t>(n));
    // A false Write only says that the stream is over; the reason comes from Finish.
    if (!writer->Write(piece)) {
      auto st = writer->Finish();
      return Fail(st.error_message());
    }
    total += n;
  } while (total != size);
  // Tells the service that no more pieces follow. Finish waits for its final status, so it has to
  // come after this.
  writer->WritesDone();
  if (auto st = writer->Finish(); !st.ok()) return Fail(st.error_message());
  return {};
}

CoreClient::E CoreClient::DownloadBackup(const Ctx& cx, const std::string& projectId, const std::string& id,
                                         const std::string& password, std::ostream& w) {
  // Writes the pieces to w as they arrive, so the archive is never held in memory as a whole.
  // After a failure w may already hold the first part of it; the caller has to discard that.
  auto stub = Got(GetBackupServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::grpc::ClientContext ctx;
  // The id goes out twice, in the metadata with the password and in the request below. As with the
  // upload, one deadline covers the whole transfer.
  if (auto p = prepare(cx, ctx, projectId, {{"password", password}, {"id", id}}); !p) return std::unexpected(p.error());
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto reader = (*stub)->Download(&ctx, req);
  if (!reader) return Fail("请求错误, stream not opened");
  ::core::DownloadFileResponse piece;
  // Read returns false both at the normal end and on a failure, so the loop alone proves nothing:
  // the status from Finish after it decides.
  while (reader->Read(&piece)) {
    logger::Infof("数据长度:%d", static_cast<std::int64_t>(piece.data().size()));
    w.write(piece.data().data(), static_cast<std::streamsize>(piece.data().size()));
    if (!w) {
      // Finish expects the stream to be read to its end. Cancelling spares reading the rest of an
      // archive that can no longer be stored.
      ctx.TryCancel();
      // the call ends cancelled; the failed write is the answer
      reader->Finish();
      return Fail(" w.Write错误, write failed");
    }
    logger::Infof("写入数据长度:%d", static_cast<std::int64_t>(piece.data().size()));
  }
  // A stream that broke off halfway is found here, after its first pieces were written.
  if (auto st = reader->Finish(); !st.ok()) return Fail(nb::errors::Sprintf("stream.Recv错误, %s", st.error_message()));
  return {};
}

// ---- the unary operations, one per method ----

CoreClient::E CoreClient::QueryApp(const Ctx& cx, const std::string& projectId, const V& query, Out result) {
  // The query is encoded before the stub is fetched, so an unencodable query is reported even by a
  // client without a channel. A null query is not refused, unlike null data in the create and
  // update operations.
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  auto stub = Got(GetAppServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::QueryRequest req;
  req.set_query(*q);
  return call(cx, *stub, &::core::AppService::Stub::Query, projectId, req, "", result);
}

// Gives the reply twice: as the raw JSON text that is returned and, when result is given, parsed
// into it. The other Get operations work the same way.
CoreClient::Raw CoreClient::GetApp(const Ctx& cx, const std::string& projectId, const std::string& id, Out result) {
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetAppServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto resp = invoke(cx, *stub, &::core::AppService::Stub::Get, projectId, req, "");
  if (!resp) return std::unexpected(resp.error());
  // Without a destination the text is returned unparsed, so a reply that is not JSON passes here.
  if (!result) return resp->result();
  // When parsing fails the caller gets the error alone; the raw text is not returned with it.
  if (auto r = Decode(resp->result(), result); !r) return std::unexpected(r.error());
  return resp->result();
}

// Null data is refused first, then a missing client, and only then data that cannot be encoded.
// The last is reported by a fixed text without the codec's message.
CoreClient::E CoreClient::CreateLog(const Ctx& cx, const std::string& projectId, const V& createData, Out result) {
  if (createData.is_null()) return Fail("插入数据为空");
  auto stub = Got(GetLogServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(createData, "marshal 插入数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::api::CreateRequest req;
  req.set_data(*d);
  return call(cx, *stub, &::core::LogService::Stub::Create, projectId, req, "", result);
}

// Uses invoke rather than call, because call would drop the raw text that is returned here.
CoreClient::Raw CoreClient::GetLog(const Ctx& cx, const std::string& projectId, const std::string& id, Out result) {
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetLogServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto resp = invoke(cx, *stub, &::core::LogService::Stub::Get, projectId, req, "");
  if (!resp) return std::unexpected(resp.error());
  if (!result) return resp->result();
  if (auto r = Decode(resp->result(), result); !r) return std::unexpected(r.error());
  return resp->result();
}

// The request is empty: the user is known by the token alone. It is handed on to invoke, so
// prepare finds it set and does not ask the token source.
CoreClient::E CoreClient::GetCurrentUserInfo(const Ctx& cx, const std::string& projectId, const std::string& token, Out result) {
  // Needed because an empty token would be replaced by the service's own, and the reply would
  // describe that account.
  if (token.empty()) return Fail("token is empty");
  auto stub = Got(GetUserServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::core::LoginUserRequest req;
  return call(cx, *stub, &::core::UserService::Stub::GetCurrentUserInfo, projectId, req, token, result);
}

// What matches comes back in result as parsed JSON; with a null result the call still runs and
// only its success is reported.
CoreClient::E CoreClient::QueryUser(const Ctx& cx, const std::string& projectId, const V& query, Out result) {
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  auto stub = Got(GetUserServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::QueryRequest req;
  req.set_query(*q);
  return call(cx, *stub, &::core::UserService::Stub::Query, projectId, req, "", result);
}

// The id is checked here because an empty one would still make a valid request and travel to the
// service.
CoreClient::Raw CoreClient::GetUser(const Ctx& cx, const std::string& projectId, const std::string& id, Out result) {
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetUserServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto resp = invoke(cx, *stub, &::core::UserService::Stub::Get, projectId, req, "");
  if (!resp) return std::unexpected(resp.error());
  if (!result) return resp->result();
  if (auto r = Decode(resp->result(), result); !r) return std::unexpected(r.error());
  return resp->result();
}

// Shares the request type with GetUser, so only the stub method named in the call separates
// reading from deleting.
CoreClient::E CoreClient::DeleteUser(const Ctx& cx, const std::string& projectId, const std::string& id, Out result) {
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetUserServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  return call(cx, *stub, &::core::UserService::Stub::Delete, projectId, req, "", result);
}

// Checks run in a fixed order, id before data: with both missing the caller reads "id为空".
CoreClient::E CoreClient::UpdateUser(const Ctx& cx, const std::string& projectId, const std::string& id, const V& updateData, Out result) {
  if (id.empty()) return Fail("id为空");
  if (updateData.is_null()) return Fail("更新数据为空");
  auto stub = Got(GetUserServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(updateData, "marshal 更新数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::api::UpdateRequest req;
  req.set_id(id);
  req.set_data(*d);
  return call(cx, *stub, &::core::UserService::Stub::Update, projectId, req, "", result);
}

// Same checks and same request as UpdateUser; the RPC alone tells the service to replace rather
// than update. A change to one of the two checks usually belongs in both.
CoreClient::E CoreClient::ReplaceUser(const Ctx& cx, const std::string& projectId, const std::string& id, const V& updateData, Out result) {
  if (id.empty()) return Fail("id为空");
  if (updateData.is_null()) return Fail("更新数据为空");
  auto stub = Got(GetUserServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(updateData, "marshal 更新数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::api::UpdateRequest req;
  req.set_id(id);
  req.set_data(*d);
  return call(cx, *stub, &::core::UserService::Stub::Replace, projectId, req, "", result);
}

// The data goes to the service as one JSON text. Its fields are not looked at here, so only null
// and unencodable values are caught on this side.
CoreClient::E CoreClient::CreateUser(const Ctx& cx, const std::string& projectId, const V& createData, Out result) {
  if (createData.is_null()) return Fail("插入数据为空");
  auto stub = Got(GetUserServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(createData, "marshal 插入数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::api::CreateRequest req;
  req.set_data(*d);
  return call(cx, *stub, &::core::UserService::Stub::Create, projectId, req, "", result);
}

// A failure to encode carries the codec's message, put in by the %s of the format.
CoreClient::E CoreClient::QueryTableSchema(const Ctx& cx, const std::string& projectId, const V& query, Out result) {
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  auto stub = Got(GetTableSchemaServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::QueryRequest req;
  req.set_query(*q);
  return call(cx, *stub, &::core::TableSchemaService::Stub::Query, projectId, req, "", result);
}

CoreClient::E CoreClient::QueryTableSchemaDeviceByDriverAndGroup(const Ctx& cx, const std::string& projectId, const std::string& driverId,
                                           const std::string& groupId, Out result) {
  // Only the group is required. An empty driverId is sent as it is, and its meaning is left to the
  // service.
  if (groupId.empty()) return Fail("groupId is empty");
  auto stub = Got(GetTableSchemaServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::core::GetDeviceRequest req;
  req.set_driver(driverId);
  req.set_group(groupId);
  return call(cx, *stub, &::core::TableSchemaService::Stub::QueryDeviceByDriverAndGroup, projectId, req, "", result);
}

// Takes no filter and leaves the request's query unset, so apart from the call itself only a
// missing client or token can fail.
CoreClient::E CoreClient::QueryEmulator(const Ctx& cx, const std::string& projectId, Out result) {
  auto stub = Got(GetTableSchemaServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::QueryRequest req;
  return call(cx, *stub, &::core::TableSchemaService::Stub::QueryEmulator, projectId, req, "", result);
}

// Returns the schema's JSON as the service sent it, which spares a caller that only passes it on
// from encoding it again.
CoreClient::Raw CoreClient::GetTableSchema(const Ctx& cx, const std::string& projectId, const std::string& id, Out result) {
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetTableSchemaServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto resp = invoke(cx, *stub, &::core::TableSchemaService::Stub::Get, projectId, req, "");
  if (!resp) return std::unexpected(resp.error());
  if (!result) return resp->result();
  if (auto r = Decode(resp->result(), result); !r) return std::unexpected(r.error());
  return resp->result();
}

// An empty id stops here, before a delete request without a target could be sent.
CoreClient::E CoreClient::DeleteTableSchema(const Ctx& cx, const std::string& projectId, const std::string& id, Out result) {
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetTableSchemaServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  return call(cx, *stub, &::core::TableSchemaService::Stub::Delete, projectId, req, "", result);
}

// The id travels in its own field beside the data. An id inside updateData is neither read nor
// compared with it.
CoreClient::E CoreClient::UpdateTableSchema(const Ctx& cx, const std::string& projectId, const std::string& id, const V& updateData,
                      Out result) {
  if (id.empty()) return Fail("id为空");
  if (updateData.is_null()) return Fail("更新数据为空");
  auto stub = Got(GetTableSchemaServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(updateData, "marshal 更新数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::api::UpdateRequest req;
  req.set_id(id);
  req.set_data(*d);
  return call(cx, *stub, &::core::TableSchemaService::Stub::Update, projectId, req, "", result);
}

// Differs from UpdateTableSchema only in the RPC, so updateData should be the full schema where
// the other takes what is to change.
CoreClient::E CoreClient::ReplaceTableSchema(const Ctx& cx, const std::string& projectId, const std::string& id, const V& updateData,
                       Out result) {
  if (id.empty()) return Fail("id为空");
  if (updateData.is_null()) return Fail("更新数据为空");
  auto stub = Got(GetTableSchemaServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(updateData, "marshal 更新数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::api::UpdateRequest req;
  req.set_id(id);
  req.set_data(*d);
  return call(cx, *stub, &::core::TableSchemaService::Stub::Replace, projectId, req, "", result);
}

// Whatever the service answers to the creation is parsed into result; nothing is added to it here.
CoreClient::E CoreClient::CreateTableSchema(const Ctx& cx, const std::string& projectId, const V& createData, Out result) {
  if (createData.is_null()) return Fail("插入数据为空");
  auto stub = Got(GetTableSchemaServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(createData, "marshal 插入数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::api::CreateRequest req;
  req.set_data(*d);
  return call(cx, *stub, &::core::TableSchemaService::Stub::Create, projectId, req, "", result);
}

// Runs on the table schema service and takes a query like QueryTableSchema; only the RPC differs.
CoreClient::E CoreClient::StatsQuery(const Ctx& cx, const std::string& projectId, const V& query, Out result) {
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  auto stub = Got(GetTableSchemaServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::QueryRequest req;
  req.set_query(*q);
  return call(cx, *stub, &::core::TableSchemaService::Stub::StatsQuery, projectId, req, "", result);
}

// The table is checked first and the query encoded last, the other way round from
// QueryTableSchema: with an empty table and a bad query the caller reads "表为空".
CoreClient::E CoreClient::QueryTableData(const Ctx& cx, const std::string& projectId, const std::string& tableName, const V& query,
                   Out result) {
  if (tableName.empty()) return Fail("表为空");
  auto stub = Got(GetTableDataServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  ::core::QueryDataRequest req;
  req.set_table(tableName);
  req.set_query(*q);
  return call(cx, *stub, &::core::TableDataService::Stub::Query, projectId, req, "", result);
}

// Fills the same request as QueryTableData, with the id in the table field. The RPC tells the
// service how to read that field, so the two methods must not be swapped.
CoreClient::E CoreClient::QueryTableDataByTableId(const Ctx& cx, const std::string& projectId, const std::string& tableId, const V& query,
                            Out result) {
  if (tableId.empty()) return Fail("记录id为空");
  auto stub = Got(GetTableDataServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  ::core::QueryDataRequest req;
  req.set_table(tableId);
  req.set_query(*q);
  return call(cx, *stub, &::core::TableDataService::Stub::QueryByTableId, projectId, req, "", result);
}

// A record is addressed by table and id together; the table is checked first, so with both empty
// that is the error reported.
CoreClient::Raw CoreClient::GetTableData(const Ctx& cx, const std::string& projectId, const std::string& tableName, const std::string& id,
                   Out result) {
  if (tableName.empty()) return Fail("表为空");
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetTableDataServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::core::GetOrDeleteDataRequest req;
  req.set_table(tableName);
  req.set_id(id);
  auto resp = invoke(cx, *stub, &::core::TableDataService::Stub::Get, projectId, req, "");
  if (!resp) return std::unexpected(resp.error());
  if (!result) return resp->result();
  if (auto r = Decode(resp->result(), result); !r) return std::unexpected(r.error());
  return resp->result();
}

// Removes one record by its id; DeleteManyTableData selects by a query instead.
CoreClient::E CoreClient::DeleteTableData(const Ctx& cx, const std::string& projectId, const std::string& tableName, const std::string& id,
                    Out result) {
  if (tableName.empty()) return Fail("表为空");
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetTableDataServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::core::GetOrDeleteDataRequest req;
  req.set_table(tableName);
  req.set_id(id);
  return call(cx, *stub, &::core::TableDataService::Stub::Delete, projectId, req, "", result);
}

// The query is encoded before the table is checked, so an unencodable query hides an empty table
// name. A null query is not refused here and reaches the service in encoded form.
CoreClient::E CoreClient::DeleteManyTableData(const Ctx& cx, const std::string& projectId, const std::string& tableName, const V& query,
                        Out result) {
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  if (tableName.empty()) return Fail("表为空");
  auto stub = Got(GetTableDataServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::core::QueryDataRequest req;
  req.set_table(tableName);
  req.set_query(*q);
  return call(cx, *stub, &::core::TableDataService::Stub::DeleteMany, projectId, req, "", result);
}

// The order is table, data, id: with all three missing the caller reads "表为空".
CoreClient::E CoreClient::UpdateTableData(const Ctx& cx, const std::string& projectId, const std::string& tableName, const std::string& id,
                    const V& updateData, Out result) {
  if (tableName.empty()) return Fail("表为空");
  if (updateData.is_null()) return Fail("更新数据为空");
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetTableDataServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(updateData, "marshal 更新数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::core::UpdateDataRequest req;
  req.set_table(tableName);
  req.set_id(id);
  req.set_data(*d);
  return call(cx, *stub, &::core::TableDataService::Stub::Update, projectId, req, "", result);
}

// Here the data is checked before the table, so the same three missing arguments give "更新数据为空".
// Callers that compare messages depend on this order.
CoreClient::E CoreClient::ReplaceTableData(const Ctx& cx, const std::string& projectId, const std::string& tableName, const std::string& id,
                     const V& updateData, Out result) {
  if (updateData.is_null()) return Fail("更新数据为空");
  if (tableName.empty()) return Fail("表为空");
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetTableDataServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(updateData, "marshal 更新数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::core::UpdateDataRequest req;
  req.set_table(tableName);
  req.set_id(id);
  req.set_data(*d);
  return call(cx, *stub, &::core::TableDataService::Stub::Replace, projectId, req, "", result);
}

// The table name is a field of its own, and the data holds the record alone.
CoreClient::E CoreClient::CreateTableData(const Ctx& cx, const std::string& projectId, const std::string& tableName, const V& createData,
                    Out result) {
  if (tableName.empty()) return Fail("表为空");
  if (createData.is_null()) return Fail("插入数据为空");
  auto stub = Got(GetTableDataServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(createData, "marshal 插入数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::core::CreateDataRequest req;
  req.set_table(tableName);
  req.set_data(*d);
  return call(cx, *stub, &::core::TableDataService::Stub::Create, projectId, req, "", result);
}

// Takes the same request and checks as CreateTableData. That createData is a list is not verified
// here, so a single object is passed on and judged by the service.
CoreClient::E CoreClient::CreateManyTableData(const Ctx& cx, const std::string& projectId, const std::string& tableName,
                        const V& createData, Out result) {
  if (tableName.empty()) return Fail("表为空");
  if (createData.is_null()) return Fail("插入数据为空");
  auto stub = Got(GetTableDataServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(createData, "marshal 插入数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::core::CreateDataRequest req;
  req.set_table(tableName);
  req.set_data(*d);
  return call(cx, *stub, &::core::TableDataService::Stub::CreateMany, projectId, req, "", result);
}

// The ids travel in the data field of a CreateRequest although nothing is created. There is no
// check for null or an empty list; an encoding failure uses the wording of the queries.
CoreClient::E CoreClient::FindTableDataDeptByDeptIDs(const Ctx& cx, const std::string& projectId, const V& ids, Out result) {
  auto stub = Got(GetTableDataServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto q = Encode(ids, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  ::api::CreateRequest req;
  req.set_data(*q);
  return call(cx, *stub, &::core::TableDataService::Stub::FindTableDataDeptByDeptIDs, projectId, req, "", result);
}

// Combines both patterns: the query picks the records and the data says what to change in them.
// The query is encoded first, then the table is checked, and the data is encoded last. Null data
// is not refused here, unlike in UpdateTableData.
CoreClient::E CoreClient::UpdateManyTableData(const Ctx& cx, const std::string& projectId, const std::string& tableName, const V& query,
                        const V& updateData, Out result) {
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  if (tableName.empty()) return Fail("表为空");
  auto stub = Got(GetTableDataServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(updateData, "marshal 更新数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::core::MultiUpdateDataRequest req;
  req.set_table(tableName);
  req.set_query(*q);
  req.set_data(*d);
  return call(cx, *stub, &::core::TableDataService::Stub::UpdateMany, projectId, req, "", result);
}

// The result depends on who asks, so the user's token is required and takes the place of the
// service's.
CoreClient::E CoreClient::GetWarningFilterIDs(const Ctx& cx, const std::string& projectId, const std::string& token, Out result) {
  auto stub = Got(GetTableDataServiceClient());
  if (!stub) return std::unexpected(stub.error());
  // Checked after the stub, so a client without a channel reports that first, even when the token
  // is empty as well.
  if (token.empty()) return Fail("无Token认证信息");
  ::api::EmptyRequest req;
  return call(cx, *stub, &::core::TableDataService::Stub::GetWarningFilterIDs, projectId, req, token, result);
}

// The request carries no table name, in contrast to the table data queries.
CoreClient::E CoreClient::QueryTableRecord(const Ctx& cx, const std::string& projectId, const V& query, Out result) {
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  auto stub = Got(GetTableRecordServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::QueryRequest req;
  req.set_query(*q);
  return call(cx, *stub, &::core::TableRecordService::Stub::Query, projectId, req, "", result);
}

// The id alone addresses a table record, where GetTableData needs the table as well.
CoreClient::Raw CoreClient::GetTableRecord(const Ctx& cx, const std::string& projectId, const std::string& id, Out result) {
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetTableRecordServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto resp = invoke(cx, *stub, &::core::TableRecordService::Stub::Get, projectId, req, "");
  if (!resp) return std::unexpected(resp.error());
  if (!result) return resp->result();
  if (auto r = Decode(resp->result(), result); !r) return std::unexpected(r.error());
  return resp->result();
}

// The service's answer is parsed only when result is given; a caller that needs just success can
// pass null.
CoreClient::E CoreClient::DeleteTableRecord(const Ctx& cx, const std::string& projectId, const std::string& id, Out result) {
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetTableRecordServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  return call(cx, *stub, &::core::TableRecordService::Stub::Delete, projectId, req, "", result);
}

// The data is encoded only after id, null data and client were checked, so the cheap errors come
// first.
CoreClient::E CoreClient::UpdateTableRecord(const Ctx& cx, const std::string& projectId, const std::string& id, const V& updateData,
                      Out result) {
  if (id.empty()) return Fail("id为空");
  if (updateData.is_null()) return Fail("更新数据为空");
  auto stub = Got(GetTableRecordServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(updateData, "marshal 更新数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::api::UpdateRequest req;
  req.set_id(id);
  req.set_data(*d);
  return call(cx, *stub, &::core::TableRecordService::Stub::Update, projectId, req, "", result);
}

// Uses the UpdateRequest of UpdateTableRecord and calls Replace with it.
CoreClient::E CoreClient::ReplaceTableRecord(const Ctx& cx, const std::string& projectId, const std::string& id, const V& updateData,
                       Out result) {
  if (id.empty()) return Fail("id为空");
  if (updateData.is_null()) return Fail("更新数据为空");
  auto stub = Got(GetTableRecordServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(updateData, "marshal 更新数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::api::UpdateRequest req;
  req.set_id(id);
  req.set_data(*d);
  return call(cx, *stub, &::core::TableRecordService::Stub::Replace, projectId, req, "", result);
}

// Goes to the record service; CreateTableData, with its table name, goes to the table data
// service.
CoreClient::E CoreClient::CreateTableRecord(const Ctx& cx, const std::string& projectId, const V& createData, Out result) {
  if (createData.is_null()) return Fail("插入数据为空");
  auto stub = Got(GetTableRecordServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(createData, "marshal 插入数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::api::CreateRequest req;
  req.set_data(*d);
  return call(cx, *stub, &::core::TableRecordService::Stub::Create, projectId, req, "", result);
}

// The message service is used for creation only in this client, so there is no lookup of a message
// by id to go with it.
CoreClient::E CoreClient::CreateMessage(const Ctx& cx, const std::string& projectId, const V& createData, Out result) {
  if (createData.is_null()) return Fail("插入数据为空");
  auto stub = Got(GetMessageServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(createData, "marshal 插入数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::api::CreateRequest req;
  req.set_data(*d);
  return call(cx, *stub, &::core::MessageService::Stub::Create, projectId, req, "", result);
}

// A query sent as the data of a CreateRequest, and so subject to the null check of the create
// operations. The reply is the answer to it.
CoreClient::E CoreClient::PostLatest(const Ctx& cx, const std::string& projectId, const V& createData, Out result) {
  if (createData.is_null()) return Fail("插入数据为空");
  auto stub = Got(GetDataQueryServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(createData, "marshal 插入数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::api::CreateRequest req;
  req.set_data(*d);
  return call(cx, *stub, &::core::DataQueryService::Stub::PostLatest, projectId, req, "", result);
}

// Accepts a null query and reports an encoding failure with the codec's message.
CoreClient::E CoreClient::GetQuery(const Ctx& cx, const std::string& projectId, const V& query, Out result) {
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  auto stub = Got(GetDataQueryServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::QueryRequest req;
  req.set_query(*q);
  return call(cx, *stub, &::core::DataQueryService::Stub::GetQuery, projectId, req, "", result);
}

// The counterpart of GetQuery that sends a CreateRequest: null is refused, and an encoding failure
// gives the fixed text about insert data.
CoreClient::E CoreClient::PostQuery(const Ctx& cx, const std::string& projectId, const V& createData, Out result) {
  if (createData.is_null()) return Fail("插入数据为空");
  auto stub = Got(GetDataQueryServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(createData, "marshal 插入数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::api::CreateRequest req;
  req.set_data(*d);
  return call(cx, *stub, &::core::DataQueryService::Stub::PostQuery, projectId, req, "", result);
}

// The project decides which roles are searched; an empty projectId means "default", as prepare
// fills it in.
CoreClient::E CoreClient::QueryRole(const Ctx& cx, const std::string& projectId, const V& query, Out result) {
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  auto stub = Got(GetRoleServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::QueryRequest req;
  req.set_query(*q);
  return call(cx, *stub, &::core::RoleService::Stub::Query, projectId, req, "", result);
}

// An error in the reply itself, such as one the service gives for an unknown id, arrives through
// finish with the service's info as its message.
CoreClient::Raw CoreClient::GetRole(const Ctx& cx, const std::string& projectId, const std::string& id, Out result) {
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetRoleServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto resp = invoke(cx, *stub, &::core::RoleService::Stub::Get, projectId, req, "");
  if (!resp) return std::unexpected(resp.error());
  if (!result) return resp->result();
  if (auto r = Decode(resp->result(), result); !r) return std::unexpected(r.error());
  return resp->result();
}

// Like GetCurrentUserInfo, asks about the owner of the token, so the request is empty. The token
// is checked before the client, the reverse of GetWarningFilterIDs.
CoreClient::E CoreClient::AdminRoleCheck(const Ctx& cx, const std::string& projectId, const std::string& token, Out result) {
  if (token.empty()) return Fail("无Token认证信息");
  auto stub = Got(GetRoleServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::EmptyRequest req;
  return call(cx, *stub, &::core::RoleService::Stub::AdminRoleCheck, projectId, req, token, result);
}

// Sent with the service's token, since the empty token argument leaves the choice to prepare.
CoreClient::E CoreClient::QueryCatalog(const Ctx& cx, const std::string& projectId, const V& query, Out result) {
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  auto stub = Got(GetCatalogServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::QueryRequest req;
  req.set_query(*q);
  return call(cx, *stub, &::core::CatalogService::Stub::Query, projectId, req, "", result);
}

// With result given, the returned text and the parsed value come from the same reply, so the two
// agree.
CoreClient::Raw CoreClient::GetCatalog(const Ctx& cx, const std::string& projectId, const std::string& id, Out result) {
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetCatalogServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto resp = invoke(cx, *stub, &::core::CatalogService::Stub::Get, projectId, req, "");
  if (!resp) return std::unexpected(resp.error());
  if (!result) return resp->result();
  if (auto r = Decode(resp->result(), result); !r) return std::unexpected(r.error());
  return resp->result();
}

// Searches by a free query; FindTableDataDeptByDeptIDs takes ids and goes to the table data
// service.
CoreClient::E CoreClient::QueryDept(const Ctx& cx, const std::string& projectId, const V& query, Out result) {
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  auto stub = Got(GetDeptServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::QueryRequest req;
  req.set_query(*q);
  return call(cx, *stub, &::core::DeptService::Stub::Query, projectId, req, "", result);
}

// Nothing is cached: each call asks the service again.
CoreClient::Raw CoreClient::GetDept(const Ctx& cx, const std::string& projectId, const std::string& id, Out result) {
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetDeptServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto resp = invoke(cx, *stub, &::core::DeptService::Stub::Get, projectId, req, "");
  if (!resp) return std::unexpected(resp.error());
  if (!result) return resp->result();
  if (auto r = Decode(resp->result(), result); !r) return std::unexpected(r.error());
  return resp->result();
}

// Settings are reached by query alone in this client, without a lookup by id.
CoreClient::E CoreClient::QuerySetting(const Ctx& cx, const std::string& projectId, const V& query, Out result) {
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  auto stub = Got(GetSettingServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::QueryRequest req;
  req.set_query(*q);
  return call(cx, *stub, &::core::SettingService::Stub::Query, projectId, req, "", result);
}

// Returns a success with result filled, or an error with result untouched.
CoreClient::E CoreClient::QuerySystemVariable(const Ctx& cx, const std::string& projectId, const V& query, Out result) {
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  auto stub = Got(GetSystemVariableServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::QueryRequest req;
  req.set_query(*q);
  return call(cx, *stub, &::core::SystemVariableService::Stub::Query, projectId, req, "", result);
}

// Looks up by id; to find a variable by other fields, QuerySystemVariable takes a query.
CoreClient::Raw CoreClient::GetSystemVariable(const Ctx& cx, const std::string& projectId, const std::string& id, Out result) {
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetSystemVariableServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto resp = invoke(cx, *stub, &::core::SystemVariableService::Stub::Get, projectId, req, "");
  if (!resp) return std::unexpected(resp.error());
  if (!result) return resp->result();
  if (auto r = Decode(resp->result(), result); !r) return std::unexpected(r.error());
  return resp->result();
}

// No check that the variable exists is made first; what happens for an unknown id is the service's
// answer.
CoreClient::E CoreClient::DeleteSystemVariable(const Ctx& cx, const std::string& projectId, const std::string& id, Out result) {
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetSystemVariableServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  return call(cx, *stub, &::core::SystemVariableService::Stub::Delete, projectId, req, "", result);
}

// No version or earlier value is sent along, so this side does not notice a change made by another
// caller in between.
CoreClient::E CoreClient::UpdateSystemVariable(const Ctx& cx, const std::string& projectId, const std::string& id, const V& updateData,
                         Out result) {
  if (id.empty()) return Fail("id为空");
  if (updateData.is_null()) return Fail("更新数据为空");
  auto stub = Got(GetSystemVariableServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(updateData, "marshal 更新数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::api::UpdateRequest req;
  req.set_id(id);
  req.set_data(*d);
  return call(cx, *stub, &::core::SystemVariableService::Stub::Update, projectId, req, "", result);
}

// Repeats the checks of UpdateSystemVariable in the same order, so both give the same error for
// the same bad arguments.
CoreClient::E CoreClient::ReplaceSystemVariable(const Ctx& cx, const std::string& projectId, const std::string& id, const V& updateData,
                          Out result) {
  if (id.empty()) return Fail("id为空");
  if (updateData.is_null()) return Fail("更新数据为空");
  auto stub = Got(GetSystemVariableServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(updateData, "marshal 更新数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::api::UpdateRequest req;
  req.set_id(id);
  req.set_data(*d);
  return call(cx, *stub, &::core::SystemVariableService::Stub::Replace, projectId, req, "", result);
}

// Calling it again after a time-out sends a second creation: no key is sent apart from the data by
// which the service could tell a repeat.
CoreClient::E CoreClient::CreateSystemVariable(const Ctx& cx, const std::string& projectId, const V& createData, Out result) {
  if (createData.is_null()) return Fail("插入数据为空");
  auto stub = Got(GetSystemVariableServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(createData, "marshal 插入数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::api::CreateRequest req;
  req.set_data(*d);
  return call(cx, *stub, &::core::SystemVariableService::Stub::Create, projectId, req, "", result);
}

// Lists backups through the unary path; the archive's bytes move only through UploadBackup and
// DownloadBackup.
CoreClient::E CoreClient::QueryBackup(const Ctx& cx, const std::string& projectId, const V& query, Out result) {
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  auto stub = Got(GetBackupServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::QueryRequest req;
  req.set_query(*q);
  return call(cx, *stub, &::core::BackupService::Stub::Query, projectId, req, "", result);
}

// Gives the backup's JSON entry, not its archive, and needs no password.
CoreClient::Raw CoreClient::GetBackup(const Ctx& cx, const std::string& projectId, const std::string& id, Out result) {
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetBackupServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto resp = invoke(cx, *stub, &::core::BackupService::Stub::Get, projectId, req, "");
  if (!resp) return std::unexpected(resp.error());
  if (!result) return resp->result();
  if (auto r = Decode(resp->result(), result); !r) return std::unexpected(r.error());
  return resp->result();
}

// Sends the id in the request only, where DownloadBackup repeats it in the metadata.
CoreClient::E CoreClient::DeleteBackup(const Ctx& cx, const std::string& projectId, const std::string& id, Out result) {
  if (id.empty()) return Fail("id为空");
  auto stub = Got(GetBackupServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  return call(cx, *stub, &::core::BackupService::Stub::Delete, projectId, req, "", result);
}

// There is no replace operation for backups in this client, so this is the one way to change an
// entry.
CoreClient::E CoreClient::UpdateBackup(const Ctx& cx, const std::string& projectId, const std::string& id, const V& updateData, Out result) {
  if (id.empty()) return Fail("id为空");
  if (updateData.is_null()) return Fail("更新数据为空");
  auto stub = Got(GetBackupServiceClient());
  if (!stub) return std::unexpected(stub.error());
  auto d = Encode(updateData, "marshal 更新数据为空", false);
  if (!d) return std::unexpected(d.error());
  ::api::UpdateRequest req;
  req.set_id(id);
  req.set_data(*d);
  return call(cx, *stub, &::core::BackupService::Stub::Update, projectId, req, "", result);
}

// Has no result parameter: the reply's text is returned without being parsed, so it need not be
// JSON. An empty text is a success as well.
CoreClient::Raw CoreClient::ExportBackup(const Ctx& cx, const std::string& projectId, const V& query) {
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  auto stub = Got(GetBackupServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::QueryRequest req;
  req.set_query(*q);
  auto resp = invoke(cx, *stub, &::core::BackupService::Stub::Export, projectId, req, "");
  if (!resp) return std::unexpected(resp.error());
  return resp->result();
}

// Mirrors ExportBackup and differs in the RPC alone. The query describes the import; no archive
// bytes are sent here. The client's time-out applies to the whole request, as for any unary call.
CoreClient::Raw CoreClient::ImportBackup(const Ctx& cx, const std::string& projectId, const V& query) {
  auto q = Encode(query, "序列化查询参数为空, %s", true);
  if (!q) return std::unexpected(q.error());
  auto stub = Got(GetBackupServiceClient());
  if (!stub) return std::unexpected(stub.error());
  ::api::QueryRequest req;
  req.set_query(*q);
  auto resp = invoke(cx, *stub, &::core::BackupService::Stub::Import, projectId, req, "");
  if (!resp) return std::unexpected(resp.error());
  return resp->result();
}
}  // namespace nb::apiclient
