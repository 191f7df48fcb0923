/*
 * Puts the core's services behind one object built from a channel, a token callback and a
 * time-out. Errors travel as values: an operation hands back a CResult, and decoded JSON lands in
 * the caller's json::Value. For a unary call, prepare fills the ClientContext, the chosen stub
 * method runs, finish weighs the transport status together with the reply, and call adds the
 * decoding. The stubs belong to the object, so the pointers its getters lend are good only while
 * it lives.
 */
#pragma once
// The typed client of the core's gRPC services: one connection, one stub per
// service, and one operation per method (GetToken aside: the token source
// asks for tokens itself). Each operation checks its arguments, sends one
// request with the project's metadata and the service token, tests the
// reply and decodes its JSON result into the caller's destination.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "apiclient/errors/errors.h"
#include "core/core.grpc.pb.h"
#include "json/json.h"
#include "logger/context.h"

namespace nb::apiclient {

// Holds T on success and a ResponseError on failure. Test it as a bool before using * or ->, which
// are undefined on a failure. CResult<void> has no value to read, so operations of that type
// deliver data only through their Out argument.
template <class T>
using CResult = std::expected<T, errors::ResponseError>;

// The unique_ptr stubs make a client movable but not copyable. Argument checks and the stub lookup
// do not run in one fixed order across the operations, so when several things are wrong at once,
// the error a caller sees depends on the operation; the tests pin some of these orders.
class CoreClient {
 public:
  using Ctx = nb::logger::Context;
  // The service token for a project's calls; "" sends none.
  using TokenSource = std::function<nb::errors::Result<std::string>(const std::string& project)>;

  // channel may be null (no connection: every getter fails). timeout bounds
  // each call (0: none); a Ctx carrying a deadline (metadata::WithDeadline)
  // ends its call by that deadline when it comes first.
  CoreClient(std::shared_ptr<::grpc::Channel> channel, TokenSource tokens,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Lends a stub without giving up ownership, so callers must not delete it. With no channel the
  // getters answer an error instead of a null pointer, which operations report as "获取客户端错误,客户端是空".
  CResult<::core::AppService::Stub*> GetAppServiceClient() const;
  CResult<::core::LogService::Stub*> GetLogServiceClient() const;
  CResult<::core::UserService::Stub*> GetUserServiceClient() const;
  CResult<::core::TableSchemaService::Stub*> GetTableSchemaServiceClient() const;
  CResult<::core::TableDataService::Stub*> GetTableDataServiceClient() const;
  CResult<::core::TableRecordService::Stub*> GetTableRecordServiceClient() const;
  CResult<::core::MessageService::Stub*> GetMessageServiceClient() const;
  CResult<::core::DataQueryService::Stub*> GetDataQueryServiceClient() const;
  CResult<::core::RoleService::Stub*> GetRoleServiceClient() const;
  CResult<::core::CatalogService::Stub*> GetCatalogServiceClient() const;
  CResult<::core::DeptService::Stub*> GetDeptServiceClient() const;
  CResult<::core::SettingService::Stub*> GetSettingServiceClient() const;
  CResult<::core::SystemVariableService::Stub*> GetSystemVariableServiceClient() const;
  CResult<::core::BackupService::Stub*> GetBackupServiceClient() const;

  // Values: a null json::Value is an absent query, update or create value.
  // result: where the reply's JSON is decoded (may be null for the gets,
  // which also answer the raw result bytes).
  using V = json::Value;
  using Out = json::Value*;
  using E = CResult<void>;
  using Raw = CResult<std::string>;

  // applications, logs, users
  E QueryApp(const Ctx&, const std::string& projectId, const V& query, Out result);
  Raw GetApp(const Ctx&, const std::string& projectId, const std::string& id, Out result);
  // A null createData is refused with "插入数据为空" before a stub is looked up, so the mistake shows
  // even on a client without a connection.
  E CreateLog(const Ctx&, const std::string& projectId, const V& createData, Out result);
  Raw GetLog(const Ctx&, const std::string& projectId, const std::string& id, Out result);
  E GetCurrentUserInfo(const Ctx&, const std::string& projectId, const std::string& token, Out result);
  E QueryUser(const Ctx&, const std::string& projectId, const V& query, Out result);
  // With a null result the reply's bytes come back untouched, so "not json" is a success. With a
  // destination the same bytes must also parse, and the call then fails with a text starting
  // "解析请求结果错误, ".
  Raw GetUser(const Ctx&, const std::string& projectId, const std::string& id, Out result);
  // An empty id is refused with "id为空" before the connection is considered.
  E DeleteUser(const Ctx&, const std::string& projectId, const std::string& id, Out result);
  // Shares its whole parameter list with ReplaceUser, so calling one for the other compiles; the
  // same holds for the other Update and Replace pairs.
  E UpdateUser(const Ctx&, const std::string& projectId, const std::string& id, const V& updateData, Out result);
  E ReplaceUser(const Ctx&, const std::string& projectId, const std::string& id, const V& updateData, Out result);
  E CreateUser(const Ctx&, const std::string& projectId, const V& createData, Out result);
  // work-table definitions
  E QueryTableSchema(const Ctx&, const std::string& projectId, const V& query, Out result);
  // An empty groupId fails with "groupId is empty" before a stub is needed. The ids are
  // neighbouring strings, so swapping driver and group goes unnoticed by the compiler.
  E QueryTableSchemaDeviceByDriverAndGroup(const Ctx&, const std::string& projectId, const std::string& driverId,
                                           const std::string& groupId, Out result);
  E QueryEmulator(const Ctx&, const std::string& projectId, Out result);
  Raw GetTableSchema(const Ctx&, const std::string& projectId, const std::string& id, Out result);
  E DeleteTableSchema(const Ctx&, const std::string& projectId, const std::string& id, Out result);
  E UpdateTableSchema(const Ctx&, const std::string& projectId, const std::string& id, const V& updateData,
                      Out result);
  E ReplaceTableSchema(const Ctx&, const std::string& projectId, const std::string& id, const V& updateData,
                       Out result);
  E CreateTableSchema(const Ctx&, const std::string& projectId, const V& createData, Out result);
  E StatsQuery(const Ctx&, const std::string& projectId, const V& query, Out result);
  // rows
  E QueryTableData(const Ctx&, const std::string& projectId, const std::string& tableName, const V& query,
                   Out result);
  // Same parameter types as QueryTableData, with an id where that one takes a table name; passing
  // the wrong kind of string still compiles.
  E QueryTableDataByTableId(const Ctx&, const std::string& projectId, const std::string& tableId, const V& query,
                            Out result);
  Raw GetTableData(const Ctx&, const std::string& projectId, const std::string& tableName, const std::string& id,
                   Out result);
  E DeleteTableData(const Ctx&, const std::string& projectId, const std::string& tableName, const std::string& id,
                    Out result);
  E DeleteManyTableData(const Ctx&, const std::string& projectId, const std::string& tableName, const V& query,
                        Out result);
  // The table name is checked first: with table, id and data all empty the error is "表为空".
  // ReplaceTableData differs here.
  E UpdateTableData(const Ctx&, const std::string& projectId, const std::string& tableName, const std::string& id,
                    const V& updateData, Out result);
  // The data is checked first: with table, id and data all empty the error is "更新数据为空", not the
  // table's. Merging this with UpdateTableData would change which error callers get.
  E ReplaceTableData(const Ctx&, const std::string& projectId, const std::string& tableName, const std::string& id,
                     const V& updateData, Out result);
  E CreateTableData(const Ctx&, const std::string& projectId, const std::string& tableName, const V& createData,
                    Out result);
  E CreateManyTableData(const Ctx&, const std::string& projectId, const std::string& tableName,
                        const V& createData, Out result);
  // The ids travel as one json::Value, so the compiler cannot check that they form a list.
  E FindTableDataDeptByDeptIDs(const Ctx&, const std::string& projectId, const V& ids, Out result);
  // Takes two json::Values in a row, the selection and then the new values; the compiler does not
  // notice them swapped.
  E UpdateManyTableData(const Ctx&, const std::string& projectId, const std::string& tableName, const V& query,
                        const V& updateData, Out result);
  // Sends the given token as authorization in place of the service token. The stub is fetched
  // before the token is checked, so without a connection an empty token still reports the client
  // error.
  E GetWarningFilterIDs(const Ctx&, const std::string& projectId, const std::string& token, Out result);
  // asset records, messages, time series
  E QueryTableRecord(const Ctx&, const std::string& projectId, const V& query, Out result);
  Raw GetTableRecord(const Ctx&, const std::string& projectId, const std::string& id, Out result);
  E DeleteTableRecord(const Ctx&, const std::string& projectId, const std::string& id, Out result);
  E UpdateTableRecord(const Ctx&, const std::string& projectId, const std::string& id, const V& updateData,
                      Out result);
  E ReplaceTableRecord(const Ctx&, const std::string& projectId, const std::string& id, const V& updateData,
                       Out result);
  E CreateTableRecord(const Ctx&, const std::string& projectId, const V& createData, Out result);
  E CreateMessage(const Ctx&, const std::string& projectId, const V& createData, Out result);
  E PostLatest(const Ctx&, const std::string& projectId, const V& createData, Out result);
  E GetQuery(const Ctx&, const std::string& projectId, const V& query, Out result);
  E PostQuery(const Ctx&, const std::string& projectId, const V& createData, Out result);
  // roles, catalogs, departments, settings, system variables
  E QueryRole(const Ctx&, const std::string& projectId, const V& query, Out result);
  Raw GetRole(const Ctx&, const std::string& projectId, const std::string& id, Out result);
  // Checks the token before fetching the stub, the reverse of GetWarningFilterIDs: an empty token
  // gives "无Token认证信息" even without a connection.
  E AdminRoleCheck(const Ctx&, const std::string& projectId, const std::string& token, Out result);
  E QueryCatalog(const Ctx&, const std::string& projectId, const V& query, Out result);
  Raw GetCatalog(const Ctx&, const std::string& projectId, const std::string& id, Out result);
  E QueryDept(const Ctx&, const std::string& projectId, const V& query, Out result);
  Raw GetDept(const Ctx&, const std::string& projectId, const std::string& id, Out result);
  E QuerySetting(const Ctx&, const std::string& projectId, const V& query, Out result);
  E QuerySystemVariable(const Ctx&, const std::string& projectId, const V& query, Out result);
  Raw GetSystemVariable(const Ctx&, const std::string& projectId, const std::string& id, Out result);
  E DeleteSystemVariable(const Ctx&, const std::string& projectId, const std::string& id, Out result);
  E UpdateSystemVariable(const Ctx&, const std::string& projectId, const std::string& id, const V& updateData,
                         Out result);
  E ReplaceSystemVariable(const Ctx&, const std::string& projectId, const std::string& id, const V& updateData,
                          Out result);
  E CreateSystemVariable(const Ctx&, const std::string& projectId, const V& createData, Out result);
  // backups
  E QueryBackup(const Ctx&, const std::string& projectId, const V& query, Out result);
  Raw GetBackup(const Ctx&, const std::string& projectId, const std::string& id, Out result);
  E DeleteBackup(const Ctx&, const std::string& projectId, const std::string& id, Out result);
  E UpdateBackup(const Ctx&, const std::string& projectId, const std::string& id, const V& updateData, Out result);
  // Has no Out argument, so the returned string is the only way to the result; ImportBackup works
  // alike.
  Raw ExportBackup(const Ctx&, const std::string& projectId, const V& query);
  Raw ImportBackup(const Ctx&, const std::string& projectId, const V& query);
  // Streams the archive of r in pieces of at most 1,024 bytes until size
  // bytes went; the source's, the stream's and the closing errors as they are.
  E UploadBackup(const Ctx&, const std::string& projectId, const std::string& password, std::int64_t size,
                 std::istream& r);
  // Writes every received piece of the archive to w as it arrives.
  E DownloadBackup(const Ctx&, const std::string& projectId, const std::string& id, const std::string& password,
                   std::ostream& w);

 private:
  // Needs both st and resp because a call can fail at two levels: the transport may report an
  // error, or it may be OK while the reply's own status is false. In the second case the error
  // text is info when set, so info "x" with detail "d" gives "x", while an empty info gives
  // "响应不成功, d".
  CResult<::api::Response> finish(::grpc::ClientContext& ctx, const ::grpc::Status& st, const ::api::Response& resp) const;
  // The call's metadata, and its deadline: the earlier of the client's
  // time-out and the deadline cx carries (metadata::WithDeadline).
  CResult<void> prepare(const Ctx& cx, ::grpc::ClientContext& ctx, const std::string& projectId,
                        std::map<std::string, std::string> md) const;
  // The member pointer selects the unary method, and Req is deduced from both it and req, so a
  // request of the wrong message type does not compile. The streaming backup transfers do not fit
  // this signature. An empty token, the default, suits operations that go out under the service
  // token.
  template <class Stub, class Req>
  CResult<::api::Response> invoke(const Ctx& cx, Stub* stub,
                                  ::grpc::Status (Stub::*method)(::grpc::ClientContext*, const Req&, ::api::Response*),
                                  const std::string& projectId, const Req& req, const std::string& token = "") const;
  // invoke, then the reply's result decoded into result.
  template <class Stub, class Req>
  CResult<void> call(const Ctx& cx, Stub* stub, ::grpc::Status (Stub::*method)(::grpc::ClientContext*, const Req&, ::api::Response*),
                     const std::string& projectId, const Req& req, const std::string& token, json::Value* result) const;

  // Shared ownership keeps the connection usable after whoever created it lets go of its pointer.
  std::shared_ptr<::grpc::Channel> channel_;
  // Gets the project's id and may answer an error instead of a token. Whatever the callback
  // captures by reference or pointer has to outlive the client.
  TokenSource tokens_;
  // A length of time, whereas a Ctx deadline is a point in time, so the two compare only once this
  // is added to the current time of a call. With 40 s here and a Ctx deadline 20 s away the call
  // gets 20 s; with 20 s here and 40 s there it also gets 20 s. Zero sets no limit and does not
  // mean immediate expiry.
  std::chrono::milliseconds timeout_;
  std::unique_ptr<::core::AppService::Stub> app_;
  std::unique_ptr<::core::LogService::Stub> log_;
  std::unique_ptr<::core::UserService::Stub> user_;
  std::unique_ptr<::core::TableSchemaService::Stub> schema_;
  // Carries the row operations and also GetWarningFilterIDs, which belongs to the same service
  // despite its name.
  std::unique_ptr<::core::TableDataService::Stub> data_;
  std::unique_ptr<::core::TableRecordService::Stub> record_;
  std::unique_ptr<::core::MessageService::Stub> message_;
  std::unique_ptr<::core::DataQueryService::Stub> query_;
  std::unique_ptr<::core::RoleService::Stub> role_;
  std::unique_ptr<::core::CatalogService::Stub> catalog_;
  std::unique_ptr<::core::DeptService::Stub> dept_;
  std::unique_ptr<::core::SettingService::Stub> setting_;
  std::unique_ptr<::core::SystemVariableService::Stub> variable_;
  // Upload on this service is client-streaming: many pieces go out, and a single Response closes
  // the call.
  std::unique_ptr<::core::BackupService::Stub> backup_;
};

}  // namespace nb::apiclient
