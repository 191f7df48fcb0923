#pragma once
// The client facade to the platform's other services, as the core's logic
// calls it: requests and replies carry JSON text (the query option, the
// record or list to write), replies the service's count and JSON result.
// NewClient builds the eight peer clients over the service registry; a
// facade built without them (the base of test fakes) fails every call with
// "获取客户端错误,%s".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "apiclient/config/config.h"
#include "errors/errors.h"
#include "logger/context.h"

namespace nb::service::etcd {
class Client;
}
namespace nb::service::clock {
class Clock;
}

namespace nb::apiclient {

namespace peer {
class ServiceClient;
}
namespace conn {
class Discovery;
}
namespace auth {
class Client;
}

struct Reply {
  std::int64_t count = 0;
  std::string result;  // the reply's JSON result
};

// What a data interface answered through the data service.
struct ProxyResult {
  std::int32_t Code = 0;  // its HTTP status
  std::string Headers;    // as the data service encodes them
  std::string Body;
};

using Cleanup = std::function<void()>;

// The eight peers in the order they are built and closed.
struct Peers {
  std::shared_ptr<peer::ServiceClient> SpmClient, CoreClient, FlowClient, WarningClient, DriverClient,
      DataServiceClient, FlowEngineClient, ReportClient;
  std::shared_ptr<auth::Client> Auth;
};

class Client {
 public:
  using Ctx = nb::logger::Context;
  using R = nb::errors::Result<Reply>;
  using S = const std::string&;
  using V = std::string_view;

  Client() = default;  // no peers: every call fails
  explicit Client(Peers peers) : peers_(std::move(peers)) {}
  virtual ~Client() = default;

  const Peers& Clients() const { return peers_; }

  // An absent createData/updateData is the empty text; an empty id is "".
  // data groups and data interfaces
  virtual R QueryDataGroup(const Ctx&, V project, S query);
  virtual R CreateDataGroups(const Ctx&, V project, S createData);
  virtual R ReplaceDataGroup(const Ctx&, V project, V id, S createData);
  virtual R UpdateDataGroup(const Ctx&, V project, V id, S createData);
  virtual R DeleteDataGroup(const Ctx&, V project, V id);
  virtual R DeleteManyDataGroups(const Ctx&, V project, S filter);
  virtual R QueryDataInterface(const Ctx&, V project, S query);
  virtual R CreateDataInterfaces(const Ctx&, V project, S createData);
  virtual R ReplaceDataInterface(const Ctx&, V project, V id, S createData);
  virtual R UpdateDataInterface(const Ctx&, V project, V id, S createData);
  virtual R DeleteDataInterface(const Ctx&, V project, V id);
  virtual R DeleteManyDataInterfaces(const Ctx&, V project, S filter);
  // flow tasks, flows, trigger records
  virtual R QueryFlowTask(const Ctx&, V project, S query);
  virtual R GetFlowTask(const Ctx&, V project, V id);
  virtual R CreateFlowTask(const Ctx&, V project, S createData);
  virtual R BatchCreateFlowTask(const Ctx&, V project, S createData);
  virtual R UpdateFlowTask(const Ctx&, V project, V id, S updateData);
  virtual R ReplaceFlowTask(const Ctx&, V project, V id, S updateData);
  virtual R DeleteFlowTask(const Ctx&, V project, V id);
  virtual R QueryFlow(const Ctx&, V project, S query);
  virtual R GetFlow(const Ctx&, V project, V id);
  virtual R BatchCreateFlow(const Ctx&, V project, S createData);
  virtual R UpdateFlow(const Ctx&, V project, V id, S updateData);
  virtual R ReplaceFlow(const Ctx&, V project, V id, S updateData);
  virtual R DeleteFlow(const Ctx&, V project, V id);
  virtual R CreateFlowTriggerRecord(const Ctx&, V project, S createData);
  // reports and report copies
  virtual R QueryReport(const Ctx&, V project, S query);
  virtual R GetReport(const Ctx&, V project, V id);
  virtual R CreateReport(const Ctx&, V project, S createData);
  virtual R BatchCreateReport(const Ctx&, V project, S createData);
  virtual R UpdateReport(const Ctx&, V project, V id, S updateData);
  virtual R ReplaceReport(const Ctx&, V project, V id, S updateData);
  virtual R DeleteReport(const Ctx&, V project, V id);
  virtual R QueryReportCopy(const Ctx&, V project, S query);
  virtual R BatchCreateReportCopy(const Ctx&, V project, S createData);
  virtual R UpdateReportCopy(const Ctx&, V project, V id, S updateData);
  virtual R ReplaceReportCopy(const Ctx&, V project, V id, S updateData);
  virtual R DeleteReportCopy(const Ctx&, V project, V id);
  // projects and platform settings (no project, no metadata)
  virtual R QueryProject(const Ctx&, S query);
  virtual R GetProject(const Ctx&, V id);
  virtual R CreateProject(const Ctx&, S createData);
  virtual R UpdateProject(const Ctx&, V id, S updateData);
  virtual R ReplaceProject(const Ctx&, V id, S updateData);
  virtual R DeleteProject(const Ctx&, V id);
  virtual R QueryPmSetting(const Ctx&, S query);
  // warnings and rules; token "" lets the service token go
  virtual R QueryWarn(const Ctx&, V project, V token, V archive, S query);
  virtual R GetWarn(const Ctx&, V project, V archive, V id);
  virtual R CreateWarn(const Ctx&, V project, S createData);
  virtual R BatchCreateWarn(const Ctx&, V project, S createData);
  virtual R QueryRule(const Ctx&, V project, S query);
  virtual R BatchCreateRule(const Ctx&, V project, S createData);
  virtual R UpdateRule(const Ctx&, V project, V id, S updateData);
  virtual R ReplaceRule(const Ctx&, V project, V id, S updateData);
  virtual R DeleteRule(const Ctx&, V project, V id);

  // The flow engine: the job a run started; the project goes as given.
  virtual nb::errors::Result<std::string> Run(const Ctx&, V project, S config, S element, S variables);
  virtual nb::errors::Result<void> Resume(const Ctx&, V project, V jobId, V elementId, S variables);
  virtual nb::errors::Result<void> Fail(const Ctx&, V project, V jobId, V elementId, V errorMessage);
  // A data interface run by the data service (data: a JSON object; "" is absent).
  virtual nb::errors::Result<ProxyResult> DataInterfaceProxy(const Ctx&, V project, V key, S data);
  // The device-driver service.
  virtual R BatchCommand(const Ctx&, V project, S data);
  virtual R ChangeCommand(const Ctx&, V project, V id, S data);

  struct Op;

 private:
  // One call of op; it ends by the deadline ctx carries (metadata::WithDeadline)
  // when that comes before the connection's own.
  R call(const Op& op, const Ctx& ctx, V project, V id, S text, V token = {}, V archive = {});
  Peers peers_;
};

// The facade over the registry of etcd (none: a registry where no peer is
// ever found, so calls fail at once), with its cleanup, which closes the
// eight connections in order. Timeout 0 becomes 120 s.
nb::errors::Result<std::pair<std::shared_ptr<Client>, Cleanup>> NewClient(
    std::shared_ptr<service::etcd::Client> etcd, config::Config cfg);
// The same over any discovery (tests hand a list held in memory).
nb::errors::Result<std::pair<std::shared_ptr<Client>, Cleanup>> NewClientOver(
    std::shared_ptr<conn::Discovery> registry, config::Config cfg,
    std::shared_ptr<service::clock::Clock> clock = nullptr);

}  // namespace nb::apiclient
