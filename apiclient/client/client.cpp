/*
 * Wraps a set of gRPC services as plain methods on one Client that pass JSON text through. The
 * macro lines pair a static Op with Client::call, which checks the input, gets a stub, sends the
 * request that fits the op's form and turns the response into a Reply or an error. The flow
 * engine, proxy and driver methods go through similar steps written out by hand. NewClientOver
 * builds the peers and the token client they share, and returns the facade with a cleanup that
 * closes the peers.
 */
#include "apiclient/client/client.h"

#include "api/api.pb.h"
#include "apiclient/auth/auth.h"
#include "apiclient/conn/discovery.h"
#include "apiclient/errors/errors.h"
#include "apiclient/metadata/metadata.h"
#include "apiclient/peer/peer.h"
#include "apiclient/protos/protos.h"
#include "dataService/ds.pb.h"
#include "engine/engine.pb.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/clock/clock.h"
#include "warning/warning.pb.h"

namespace nb::apiclient {

namespace {

using Err = nb::errors::ResponseError;

// An error in the client's own record with a message and no cause.
Err Msg(std::string text) { return apiclient::errors::ResponseError{std::move(text), nullptr}.ToError(); }

// Formats a message into a failed Reply result. The format must have one placeholder for each
// argument, or none when it is called with text alone.
template <class... A>
nb::errors::Result<Reply> Refuse(std::string_view format, const A&... a) {
  return nb::errors::Err(Msg(nb::errors::Sprintf(format, a...)));
}

// A failed reply shared by the callers' error envelope: 400 with its code.
Err Shared(std::int64_t code, const std::string& detail) {
  return nb::errors::NewResponseWithField(400, "", code, std::nullopt, "响应不成功, %s", detail);
}

// A failed reply in the client's own record: its info, over the detail.
Err Wrapped(const std::string& info, const std::string& detail) {
  // The detail becomes the cause beneath info. The reply's code is not carried here, unlike in
  // Shared.
  auto cause = std::make_shared<Err>(nb::errors::Plain(nb::errors::Sprintf("响应不成功, %s", detail)));
  return apiclient::errors::ResponseError{info, cause}.ToError();
}

// An empty project becomes "default", so the header built from this is not empty.
std::string Project(std::string_view p) { return p.empty() ? std::string("default") : std::string(p); }

}  // namespace

// The shape of an operation: it decides which inputs are required, which request message is sent,
// whether the result must parse as JSON and which reply fields are returned. A new form needs a
// look at each of those places in Client::call.
enum class Form { Query, TenantQuery, DeleteMany, CreateMany, Get, Create, PlainWrite, PlainDelete, Update, CodedUpdate, Delete };

// Fixed description of one remote method. The macros fill it by position, so the order of the
// fields matters: a trailing "true, true" sets metadata and wrapped.
struct Client::Op {
  // A pointer to a member of Peers, not to a peer, so one static Op serves any Client instance and
  // is resolved against its own peers_ at call time.
  std::shared_ptr<peer::ServiceClient> Peers::*peer;
  const char* service;
  const char* method;
  Form form;
  bool metadata = true;   // the project travels as "x-request-project"
  bool wrapped = false;   // the failed reply in the client's own record
  bool warning = false;   // the warning service's own requests (archive)
};

// Runs one operation from input check to Reply. The checks go in a fixed order (id, data, peer,
// transport status, reply status, JSON), and the first that fails decides the error. Arguments
// that the form doesn't use are ignored, which is why the macros can pass {} for them.
Client::R Client::call(const Op& op, const Ctx& ctx, V project, V id, S text, V token, V archive) {
  const auto at = metadata::DeadlineOf(ctx);
  const Form f = op.form;
  // PlainWrite and PlainDelete are not in this list: they send the id as given, even when it is
  // empty.
  const bool needsId = f == Form::Get || f == Form::Update || f == Form::CodedUpdate || f == Form::Delete;
  // The test is for empty text only; the content goes to the service unparsed.
  const bool needsData = f == Form::CreateMany || f == Form::Create || f == Form::PlainWrite || f == Form::Update ||
                         f == Form::CodedUpdate;
  // Get, CreateMany, DeleteMany and the two plain forms are left out, so their result is not
  // checked as JSON.
  const bool decodes = f == Form::Query || f == Form::TenantQuery || f == Form::Create || f == Form::Update ||
                       f == Form::CodedUpdate || f == Form::Delete;
  if (needsId && id.empty()) return Refuse("id为空");
  if (needsData && text.empty())
    return Refuse(f == Form::CreateMany || f == Form::Create ? "插入数据为空" : "更新数据为空");
  // A peer that was not set is null here and takes the same error path as a failed Get, with its
  // own text as the argument.
  std::shared_ptr<peer::ServiceClient> pc = peers_.*op.peer;
  nb::errors::Result<peer::Stub> stub =
      pc ? pc->Get(op.service) : nb::errors::Result<peer::Stub>(nb::errors::Err(Msg("客户端是空")));
  // The two formats differ only in the space after the comma, which is part of the message callers
  // see.
  if (!stub) return Refuse(f == Form::TenantQuery ? "获取客户端错误, %s" : "获取客户端错误,%s", stub.error().Error());
  conn::MD md;
  // Operations on projects and settings themselves turn this off, as they belong to no single
  // project.
  if (op.metadata) md["x-request-project"] = Project(project);
  // Carries the caller's own token. When it is empty, the shared credential treats the header as
  // absent and supplies the service token instead.
  if (op.warning && f == Form::Query) md["authorization"] = std::string(token);

  ::api::Response res;
  grpc::Status st;
  // Each form has a case. A default grpc::Status is OK, so a form added without one would pass the
  // status check below with no call made.
  switch (f) {
    case Form::Query:
    case Form::TenantQuery:
    case Form::DeleteMany:
      // The warning service takes its own message with an extra archive field; DeleteMany shares
      // the plain query message, as its text is a filter too.
      if (op.warning) {
        ::warning::QueryWarningRequest req;
        req.set_query(text);
        req.set_archive(std::string(archive));
        st = stub->Call(op.method, md, req, &res, at);
      } else {
        ::api::QueryRequest req;
        req.set_query(text);
        st = stub->Call(op.method, md, req, &res, at);
      }
      break;
    case Form::CreateMany:
    // Single and batch creation send the same message. They differ in what is returned: the count
    // for CreateMany, the result text for Create.
    case Form::Create: {
      ::api::CreateRequest req;
      req.set_data(text);
      st = stub->Call(op.method, md, req, &res, at);
      break;
    }
    case Form::Get:
    case Form::PlainDelete:
    case Form::Delete:
      // The same split as for queries: the archive value has a place only in the warning service's
      // message.
      if (op.warning) {
        ::warning::GetOrDeleteWarningRequest req;
        req.set_id(std::string(id));
        req.set_archive(std::string(archive));
        st = stub->Call(op.method, md, req, &res, at);
      } else {
        ::api::GetOrDeleteRequest req;
        req.set_id(std::string(id));
        st = stub->Call(op.method, md, req, &res, at);
      }
      break;
    case Form::PlainWrite:
    case Form::Update:
    case Form::CodedUpdate: {
      ::api::UpdateRequest req;
      req.set_id(std::string(id));
      req.set_data(text);
      st = stub->Call(op.method, md, req, &res, at);
      break;
    }
  }
  // Transport failures come first, because res holds nothing useful when the call did not
  // complete.
  if (!st.ok()) return Refuse("请求错误, %s", st.error_message());
  // The call got through but the service refused it. A wrapped op reports info with the detail as
  // cause; the others report the code and the detail.
  if (!res.status())
    return nb::errors::Err(op.wrapped ? Wrapped(res.info(), res.detail()) : Shared(res.code(), res.detail()));
  // The parsed value is dropped. This only makes sure that the text handed back is valid JSON.
  if (decodes)
    if (auto v = json::Parse(res.result()); !v) return Refuse("解析请求结果错误, %s", v.error().Error());
  Reply out;
  // Other forms leave count at its initial value, TenantQuery among them, so a caller can't read a
  // total from that one.
  if (f == Form::Query || f == Form::DeleteMany || f == Form::CreateMany) out.count = res.count();
  // CreateMany returns the count alone, even if the service also sent a result.
  if (f != Form::CreateMany) out.result = res.result();
  return out;
}

using P = Peers;

// ---- the operations, one line each ----

#define NB_P_TEXT(name, peer, service, method, form, ...)                        \
  Client::R Client::name(const Ctx& ctx, V project, S text) {                        \
    static const Op op{&P::peer, service, method, Form::form, __VA_ARGS__};      \
    return call(op, ctx, project, {}, text);                                          \
  }
// For operations addressed by id within a project. The optional trailing arguments continue the Op
// after form, starting with metadata; without them the defaults of Op apply.
#define NB_P_ID(name, peer, service, method, form, ...)                          \
  Client::R Client::name(const Ctx& ctx, V project, V id) {                          \
    static const Op op{&P::peer, service, method, Form::form, __VA_ARGS__};      \
    return call(op, ctx, project, id, {});                                            \
  }
// For writes that need both an id and a body. The id comes first in the signature, and both reach
// the request unchanged.
#define NB_P_ID_TEXT(name, peer, service, method, form, ...)                     \
  Client::R Client::name(const Ctx& ctx, V project, V id, S text) {                  \
    static const Op op{&P::peer, service, method, Form::form, __VA_ARGS__};      \
    return call(op, ctx, project, id, text);                                          \
  }
// For operations outside a project: metadata is fixed to false, so no project header is sent and
// the signature has no project.
#define NB_TEXT(name, peer, service, method, form)                               \
  Client::R Client::name(const Ctx& ctx, S text) {                                   \
    static const Op op{&P::peer, service, method, Form::form, false};            \
    return call(op, ctx, {}, {}, text);                                               \
  }
// Here metadata is already given as false, so a trailing argument would start at wrapped, one
// field later than in the NB_P_ macros.
#define NB_ID(name, peer, service, method, form, ...)                            \
  Client::R Client::name(const Ctx& ctx, V id) {                                     \
    static const Op op{&P::peer, service, method, Form::form, false, __VA_ARGS__}; \
    return call(op, ctx, {}, id, {});                                                 \
  }
// The counterpart of NB_P_ID_TEXT without a project; it takes no trailing arguments, so failures
// use the shared error with the code.
#define NB_ID_TEXT(name, peer, service, method, form)                            \
  Client::R Client::name(const Ctx& ctx, V id, S text) {                             \
    static const Op op{&P::peer, service, method, Form::form, false};            \
    return call(op, ctx, {}, id, text);                                               \
  }

// Full gRPC service names. Each must also appear in the service list of its peer in NewClientOver.
constexpr const char* kGroup = "dataService.DataGroupService";
constexpr const char* kIface = "dataService.DataInterfaceService";
constexpr const char* kTask = "flow.FlowTaskService";
constexpr const char* kFlow = "flow.FlowService";
constexpr const char* kReport = "report.ReportService";
constexpr const char* kCopy = "report.ReportCopyService";
constexpr const char* kProject = "spm.ProjectService";
constexpr const char* kWarn = "warning.WarnService";
constexpr const char* kRule = "warning.RuleService";

// Each line defines one method. For example, UpdateFlowTask uses the Update form with "true,
// true": it sends the project header, needs an id and a body, and reports a refusal through
// Wrapped. UpdateFlow uses CodedUpdate with the defaults, so its refusal keeps the service's code.
// The BatchCreate methods use the Create form, so they return the result text and not a count.
NB_P_TEXT(QueryDataGroup, DataServiceClient, kGroup, "Query", Query)
NB_P_TEXT(CreateDataGroups, DataServiceClient, kGroup, "CreateMany", CreateMany)
NB_P_ID_TEXT(ReplaceDataGroup, DataServiceClient, kGroup, "Replace", PlainWrite)
NB_P_ID_TEXT(UpdateDataGroup, DataServiceClient, kGroup, "Update", PlainWrite)
NB_P_ID(DeleteDataGroup, DataServiceClient, kGroup, "Delete", PlainDelete)
NB_P_TEXT(DeleteManyDataGroups, DataServiceClient, kGroup, "DeleteMany", DeleteMany)
NB_P_TEXT(QueryDataInterface, DataServiceClient, kIface, "Query", Query)
NB_P_TEXT(CreateDataInterfaces, DataServiceClient, kIface, "CreateMany", CreateMany)
NB_P_ID_TEXT(ReplaceDataInterface, DataServiceClient, kIface, "Replace", PlainWrite)
NB_P_ID_TEXT(UpdateDataInterface, DataServiceClient, kIface, "Update", PlainWrite)
NB_P_ID(DeleteDataInterface, DataServiceClient, kIface, "Delete", PlainDelete)
NB_P_TEXT(DeleteManyDataInterfaces, DataServiceClient, kIface, "DeleteMany", DeleteMany)

NB_P_TEXT(QueryFlowTask, FlowClient, kTask, "Query", Query)
NB_P_ID(GetFlowTask, FlowClient, kTask, "Get", Get)
NB_P_TEXT(CreateFlowTask, FlowClient, kTask, "Create", Create)
NB_P_TEXT(BatchCreateFlowTask, FlowClient, kTask, "BatchCreate", Create)
NB_P_ID_TEXT(UpdateFlowTask, FlowClient, kTask, "Update", Update, true, true)
NB_P_ID_TEXT(ReplaceFlowTask, FlowClient, kTask, "Replace", Update, true, true)
NB_P_ID(DeleteFlowTask, FlowClient, kTask, "Delete", Delete, true, true)
NB_P_TEXT(QueryFlow, FlowClient, kFlow, "Query", Query)
NB_P_ID(GetFlow, FlowClient, kFlow, "Get", Get)
NB_P_TEXT(BatchCreateFlow, FlowClient, kFlow, "BatchCreate", Create)
NB_P_ID_TEXT(UpdateFlow, FlowClient, kFlow, "Update", CodedUpdate)
NB_P_ID_TEXT(ReplaceFlow, FlowClient, kFlow, "Replace", Update, true, true)
NB_P_ID(DeleteFlow, FlowClient, kFlow, "Delete", Delete, true, true)
NB_P_TEXT(CreateFlowTriggerRecord, FlowClient, "flow.FlowTriggerRecordService", "Create", Create)

NB_P_TEXT(QueryReport, ReportClient, kReport, "Query", Query)
NB_P_ID(GetReport, ReportClient, kReport, "Get", Get)
NB_P_TEXT(CreateReport, ReportClient, kReport, "Create", Create)
NB_P_TEXT(BatchCreateReport, ReportClient, kReport, "BatchCreate", Create)
NB_P_ID_TEXT(UpdateReport, ReportClient, kReport, "Update", Update, true, true)
NB_P_ID_TEXT(ReplaceReport, ReportClient, kReport, "Replace", Update, true, true)
NB_P_ID(DeleteReport, ReportClient, kReport, "Delete", Delete, true, true)
NB_P_TEXT(QueryReportCopy, ReportClient, kCopy, "Query", Query)
NB_P_TEXT(BatchCreateReportCopy, ReportClient, kCopy, "BatchCreate", Create)
NB_P_ID_TEXT(UpdateReportCopy, ReportClient, kCopy, "Update", Update, true, true)
NB_P_ID_TEXT(ReplaceReportCopy, ReportClient, kCopy, "Replace", Update, true, true)
NB_P_ID(DeleteReportCopy, ReportClient, kCopy, "Delete", Delete, true, true)

NB_TEXT(QueryProject, SpmClient, kProject, "Query", TenantQuery)
NB_ID(GetProject, SpmClient, kProject, "Get", Get)
NB_TEXT(CreateProject, SpmClient, kProject, "Create", Create)
NB_ID_TEXT(UpdateProject, SpmClient, kProject, "Update", CodedUpdate)
NB_ID_TEXT(ReplaceProject, SpmClient, kProject, "Replace", CodedUpdate)
NB_ID(DeleteProject, SpmClient, kProject, "Delete", Delete)
NB_TEXT(QueryPmSetting, SpmClient, "spm.SettingService", "Query", TenantQuery)

Client::R Client::QueryWarn(const Ctx& ctx, V project, V token, V archive, S query) {
  // The last three values are metadata, wrapped and warning. The last one selects the request
  // message with the archive field and lets the token through.
  static const Op op{&P::WarningClient, kWarn, "Query", Form::Query, true, false, true};
  return call(op, ctx, project, {}, query, token, archive);
}
Client::R Client::GetWarn(const Ctx& ctx, V project, V archive, V id) {
  // In this signature archive comes before id, and both have the same type, so swapped arguments
  // would compile without complaint.
  static const Op op{&P::WarningClient, kWarn, "Get", Form::Get, true, false, true};
  return call(op, ctx, project, id, {}, {}, archive);
}
NB_P_TEXT(CreateWarn, WarningClient, kWarn, "Create", Create)
NB_P_TEXT(BatchCreateWarn, WarningClient, kWarn, "BatchCreate", Create)
NB_P_TEXT(QueryRule, WarningClient, kRule, "Query", Query)
NB_P_TEXT(BatchCreateRule, WarningClient, kRule, "BatchCreate", Create)
NB_P_ID_TEXT(UpdateRule, WarningClient, kRule, "Update", Update, true, true)
NB_P_ID_TEXT(ReplaceRule, WarningClient, kRule, "Replace", Update, true, true)
NB_P_ID(DeleteRule, WarningClient, kRule, "Delete", Delete, true, true)

// ---- the flow engine ----

namespace {
// Like Refuse, but for other result types. T can't be deduced from the arguments, so callers name
// it.
template <class T>
nb::errors::Result<T> Fails(std::string_view format, const std::string& arg) {
  return nb::errors::Err(Msg(nb::errors::Sprintf(format, arg)));
}
// Turns an unset peer into an error, so that callers have one failure path for a null peer and for
// a failed Get.
nb::errors::Result<peer::Stub> StubOf(const std::shared_ptr<peer::ServiceClient>& pc, const char* service) {
  if (!pc) return nb::errors::Err(Msg("客户端是空"));
  return pc->Get(service);
}
}  // namespace

// Starts a flow and returns the job text from the engine's response. The project goes into both
// the message and the header exactly as given: an empty one is not replaced by "default", unlike
// in Client::call.
nb::errors::Result<std::string> Client::Run(const Ctx& ctx, V project, S config, S element, S variables) {
  // Checked before the stub, so this error appears even when the engine can't be reached.
  // Variables with no entries still need some text, such as {}.
  if (variables.empty()) return Fails<std::string>("序列化变量错误,%s", "empty variables");
  auto stub = StubOf(peers_.FlowEngineClient, "engine.EngineService");
  if (!stub) return Fails<std::string>("获取客户端错误,%s", stub.error().Error());
  ::engine::RunRequest req;
  req.set_projectid(std::string(project));
  req.set_config(config);
  req.set_element(element);
  req.set_variables(variables);
  ::engine::RunResponse res;
  auto st = stub->Call("Run", {{"x-request-project", std::string(project)}}, req, &res, metadata::DeadlineOf(ctx));
  // Only the transport status is examined; the engine reports its failures through it, and its
  // message ends up in the error.
  if (!st.ok()) return Fails<std::string>("流程执行错误,%s", st.error_message());
  return res.job();
}

// Continues the given element of a job with new variables. Success carries no data, since the
// response message is empty.
nb::errors::Result<void> Client::Resume(const Ctx& ctx, V project, V jobId, V elementId, S variables) {
  if (variables.empty()) return Fails<void>("序列化变量错误,%s", "empty variables");
  auto stub = StubOf(peers_.FlowEngineClient, "engine.EngineService");
  if (!stub) return Fails<void>("获取客户端错误,%s", stub.error().Error());
  ::engine::ResumeRequest req;
  req.set_projectid(std::string(project));
  req.set_jobid(std::string(jobId));
  req.set_elementid(std::string(elementId));
  req.set_variables(variables);
  google::protobuf::Empty res;
  auto st = stub->Call("Resume", {{"x-request-project", std::string(project)}}, req, &res, metadata::DeadlineOf(ctx));
  if (!st.ok()) return Fails<void>("流程执行错误,%s", st.error_message());
  return {};
}

// Reports an element of a job as failed. Nothing is checked beforehand, so an empty errorMessage
// is sent as it is.
nb::errors::Result<void> Client::Fail(const Ctx& ctx, V project, V jobId, V elementId, V errorMessage) {
  auto stub = StubOf(peers_.FlowEngineClient, "engine.EngineService");
  if (!stub) return Fails<void>("获取客户端错误,%s", stub.error().Error());
  ::engine::FailRequest req;
  req.set_projectid(std::string(project));
  req.set_jobid(std::string(jobId));
  req.set_elementid(std::string(elementId));
  req.set_errormessage(std::string(errorMessage));
  google::protobuf::Empty res;
  auto st = stub->Call("Fail", {{"x-request-project", std::string(project)}}, req, &res, metadata::DeadlineOf(ctx));
  if (!st.ok()) return Fails<void>("流程执行错误,%s", st.error_message());
  return {};
}

// Forwards a request to the data interface named by key and hands back the HTTP code, headers and
// body it produced.
nb::errors::Result<ProxyResult> Client::DataInterfaceProxy(const Ctx& ctx, V project, V key, S data) {
  if (key.empty()) return nb::errors::Err(Msg("key为空"));
  if (data.empty()) return nb::errors::Err(Msg("请求数据为空"));
  auto stub = StubOf(peers_.DataServiceClient, "dataService.DataService");
  if (!stub) return Fails<ProxyResult>("获取客户端错误,%s", stub.error().Error());
  ::dataService::Request req;
  req.set_key(std::string(key));
  req.set_data(data);
  ::dataService::ProxyResponse res;
  auto st = stub->Call("Proxy", {{"x-request-project", Project(project)}}, req, &res, metadata::DeadlineOf(ctx));
  if (!st.ok()) return Fails<ProxyResult>("请求错误, %s", st.error_message());
  // This status is about the proxy call itself. It is separate from http_code, which is returned
  // to the caller without being judged here.
  if (!res.status()) return nb::errors::Err(Shared(res.code(), res.detail()));
  // The body is not parsed, so it may be something other than JSON.
  return ProxyResult{res.http_code(), res.headers(), res.result()};
}

// Follows the same steps and messages as the Create form in Client::call, with the method name
// fixed.
Client::R Client::BatchCommand(const Ctx& ctx, V project, S data) {
  if (data.empty()) return Refuse("插入数据为空");
  auto stub = StubOf(peers_.DriverClient, "driver.DriverService");
  if (!stub) return Refuse("获取客户端错误,%s", stub.error().Error());
  ::api::CreateRequest req;
  req.set_data(data);
  ::api::Response res;
  auto st = stub->Call("BatchCommand", {{"x-request-project", Project(project)}}, req, &res, metadata::DeadlineOf(ctx));
  if (!st.ok()) return Refuse("请求错误, %s", st.error_message());
  if (!res.status()) return nb::errors::Err(Shared(res.code(), res.detail()));
  if (auto v = json::Parse(res.result()); !v) return Refuse("解析请求结果错误, %s", v.error().Error());
  // The count is set to 0 because this operation reports only a result.
  return Reply{0, res.result()};
}

// Follows the Update form, but looks for the peer before it checks the data: with no driver peer
// and empty data, the caller gets the client error and not the one about data.
Client::R Client::ChangeCommand(const Ctx& ctx, V project, V id, S data) {
  if (id.empty()) return Refuse("id为空");
  auto stub = StubOf(peers_.DriverClient, "driver.DriverService");
  if (!stub) return Refuse("获取客户端错误,%s", stub.error().Error());
  if (data.empty()) return Refuse("更新数据为空");
  ::api::UpdateRequest req;
  req.set_id(std::string(id));
  req.set_data(data);
  ::api::Response res;
  auto st = stub->Call("ChangeCommand", {{"x-request-project", Project(project)}}, req, &res, metadata::DeadlineOf(ctx));
  if (!st.ok()) return Refuse("请求错误, %s", st.error_message());
  if (!res.status()) return nb::errors::Err(Shared(res.code(), res.detail()));
  if (auto v = json::Parse(res.result()); !v) return Refuse("解析请求结果错误, %s", v.error().Error());
  return Reply{0, res.result()};
}

// ---- construction ----

nb::errors::Result<std::pair<std::shared_ptr<Client>, Cleanup>> NewClientOver(
    std::shared_ptr<conn::Discovery> registry, config::Config cfg, std::shared_ptr<service::clock::Clock> clock) {
  protos::Linked();
  // Zero means not set. The default must be in place before cfg is copied into the token client
  // and the peers below.
  if (cfg.Timeout == 0) cfg.Timeout = 120;
  Peers peers;
  peers.Auth = std::make_shared<auth::Client>(cfg, clock ? clock : service::clock::System());
  // The token client holds two peers that are built with this callback, so a shared pointer here
  // could form an ownership cycle. Once the token client is gone, lock() gives null and the
  // credential returns an error.
  std::weak_ptr<auth::Client> weak = peers.Auth;
  conn::DialOptions opts{.PerCall = auth::CustomCredential([weak] { return weak.lock(); })};
  // One peer to build: where it is stored in Peers, its name in the registry and the services it
  // can give stubs for.
  struct Spec {
    std::shared_ptr<peer::ServiceClient> Peers::*field;
    const char* name;
    std::vector<std::string> services;
  };
  // Order matters here: "spm" must come before "core", because both are handed to the token client
  // as soon as core is built.
  const std::vector<Spec> specs = {
      {&Peers::SpmClient, "spm", {"spm.ProjectService", "spm.UserService", "spm.SettingService"}},
      {&Peers::CoreClient,
       "core",
       {"core.AppService", "core.UserService", "core.LogService", "core.TableSchemaService", "core.TableRecordService",
        "core.TableDataService", "core.MessageService", "core.DataQueryService", "core.RoleService",
        "core.CatalogService", "core.DeptService", "core.SettingService", "core.SystemVariableService",
        "core.BackupService"}},
      {&Peers::FlowClient, "flow", {"flow.FlowTaskService", "flow.FlowService", "flow.FlowTriggerRecordService"}},
      {&Peers::WarningClient, "warning", {"warning.WarnService", "warning.RuleService"}},
      {&Peers::DriverClient, "driver", {"driver.DriverService"}},
      {&Peers::DataServiceClient,
       "data-service",
       {"dataService.DataService", "dataService.DataGroupService", "dataService.DataInterfaceService"}},
      {&Peers::FlowEngineClient, "flow-engine", {"engine.EngineService", "engine.PluginService"}},
      {&Peers::ReportClient, "report", {"report.ReportService", "report.ReportCopyService"}},
  };
  // Cleanups of the peers built so far, in build order.
  std::vector<Cleanup> cleanups;
  auto closeAll = [](const std::vector<Cleanup>& cs) {
    for (const auto& c : cs) c();
  };
  for (const auto& s : specs) {
    auto built = peer::ServiceClient::New(s.name, s.services, cfg, registry, opts);
    if (!built) {
      // If the third peer fails, for example, the first two are closed here before the error is
      // returned, since the caller receives no cleanup in that case.
      closeAll(cleanups);
      return nb::errors::Err(built.error());
    }
    peers.*s.field = built->first;
    cleanups.push_back(built->second);
    // At this point SpmClient is already filled. Without this step each token fetch would fail for
    // want of a client, and so would the calls that need a service token.
    if (s.field == &Peers::CoreClient) peers.Auth->SetClient(peers.SpmClient, peers.CoreClient);
  }
  // Made last, because the facade is given the complete set of peers at construction.
  auto facade = std::make_shared<Client>(peers);
  // The cleanup holds its own copies, so it stays usable after this function returns and doesn't
  // depend on the facade's lifetime.
  return std::pair{facade, Cleanup([closeAll, cleanups] { closeAll(cleanups); })};
}

nb::errors::Result<std::pair<std::shared_ptr<Client>, Cleanup>> NewClient(
    std::shared_ptr<service::etcd::Client> etcd, config::Config cfg) {
  // With etcd, instances are looked up there; the pointer is moved into the discovery object.
  if (etcd) return NewClientOver(conn::NewEtcdDiscovery(std::move(etcd)), std::move(cfg));
  // No registry: every peer is known to have no instance.
  auto none = std::make_shared<conn::StaticDiscovery>();
  // These names must match the ones in the specs of NewClientOver; a peer added there needs an
  // entry here as well.
  for (const char* name : {"spm", "core", "flow", "warning", "driver", "data-service", "flow-engine", "report"})
    none->Set(name, {});
  // Construction goes the same way as with a registry, so the caller gets a facade and a cleanup
  // in either case.
  return NewClientOver(none, std::move(cfg));
}

}  // namespace nb::apiclient
