// Realtime push: the broker consumers, the subscriber channel maps and
// GET "/core/ws/:type".

#include <chrono>

#include "internal/app/api/a_websocket.h"
#include "internal/app/bll/realtime/b_realtime.h"
#include "internal/app/bll/realtime/b_realtime_login.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/executor/executor.h"
#include "internal/app/model/model/m_api_permission.h"
#include "internal/app/model/model/m_data_points.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/module/module.h"
#include "internal/app/router/router.h"
#include "service/cron/cron.h"
#include "service/cache/gateway.h"
#include "json/text.h"

namespace nb::internal::app::module {

// Wires realtime push. Broker messages enter through the Realtime service and reach subscribers
// through the channel maps, while the WebSocket handler passes new connections by the gate; one
// bounded executor serves the service, the maps, the locks and the handler. With Redis present,
// point lookups and row writes go through a single DataPoints object. Building registers a job and
// a route but does not itself add the cron entry, which happens when the job is run.
errors::Result<void> BuildWebsocket(Deps& d, Offer& o) {
  constexpr std::string_view kName = "websocket";
  auto roles = d.Need<model::Role>(kName, "model::Role");
  NB_TRY(roles);
  auto rows = d.Need<bll::RowContext>(kName, "bll::RowContext");
  NB_TRY(rows);
  auto gateway = d.Need<service::cache::DataAquisitionClient>(kName, "service::cache::DataAquisitionClient");
  NB_TRY(gateway);
  // The broker is a plain member of Deps and not looked up by type, so its absence is tested by
  // hand, before any pool is created.
  if (!d.Mq) return errors::Err(errors::Errorf(kMsgMissing, std::string(kName), std::string("MQ")));

  // Broker messages and subscription drains have a pool of their own, so a
  // burst of values never holds back the other background work.
  const auto& bg = d.Conf->Background;
  // The queue is bounded by entries and by bytes. The byte limit is set in megabytes, and shifting
  // by 20 converts it: 64 becomes 67108864. The cast comes before the shift, so the arithmetic is
  // done in size_t and not in the type of the setting.
  auto ex = std::make_shared<executor::BoundedExecutor>(
      executor::Options{.Threads = static_cast<std::size_t>(bg.RealtimeThreads),
                        .Queue = static_cast<std::size_t>(bg.RealtimeQueue),
                        .QueueBytes = static_cast<std::size_t>(bg.RealtimeQueueMB) << 20});
  auto maps = std::make_shared<bll::realtime::ChannelMaps>(ex);
  // Both stay empty without Redis and are handed on like that, so their users have to test them
  // before a call.
  bll::realtime::PointLookup points;
  bll::realtime::RowWriter write;
  if (d.RedisDB) {
    auto dp = model::DataPoints::New(d.RedisDB, *gateway, d.DB);
    NB_TRY(dp);
    points = [dp = *dp](const logger::Context& ctx, const std::string& project, const std::string& table,
                        const json::Value& row, const std::string& tag) { return dp->Find(ctx, project, table, row, tag); };
    write = [dp = *dp](const logger::Context& ctx, const std::string& project, const std::string& table,
                       const std::string& row, const json::Map& columns) {
      return dp->WriteColumns(ctx, project, table, row, columns);
    };
  }
  std::string queue;
  const auto& mq = d.Conf->App.MQ;
  // The broker type is compared without regard to case. For RabbitMQ a blank queue setting falls
  // back to "core"; for any other broker the base name stays empty.
  if (text::EqualFold(mq.MQType, "RABBIT")) queue = mq.RabbitMQ.Queue.empty() ? "core" : mq.RabbitMQ.Queue;
  auto refusals = model::APIPermission::New(d.DB);
  NB_TRY(refusals);
  auto service = bll::realtime::Realtime::New({.Mq = d.Mq, .Ex = ex, .Maps = maps, .Points = points, .Write = write,
                                               .Refusals = *refusals, .QueueBase = queue, .NowMs = nullptr});
  NB_TRY(service);

  NB_ASSIGN_OR_RETURN(auto gate, bll::realtime::Gate::New({.Auth = d.Auth,
                                                           .Roles = *roles,
                                                           .Rows = *rows,
                                                           .RootUserName = d.Conf->App.Root.UserName}));
  // The one broadcaster of the document locks lives with the lock states.
  auto locks = std::make_shared<bll::realtime::DocLocks>(ex);
  auto handler = std::make_shared<api::Websocket>(
      api::Websocket::Deps{.Gate = gate, .Maps = maps, .Ex = ex, .Points = points, .Locks = locks, .Consumers = *service});
  d.Share<bll::realtime::Realtime>(*service);
  // The refresh job writes the due values of data points with a refresh
  // interval once a second.
  o.Jobs.push_back([weak = std::weak_ptr<bll::realtime::Realtime>(*service), cron = d.Cron]() -> errors::Result<void> {
    // Tested when the job runs and not while building, so a missing cron shows up as an error of
    // the job.
    if (!cron) return errors::Err(errors::New("组件[websocket]缺少必需的协作者[Cron]"));
    // The first of the six fields is seconds, so this fires every second. The callback holds a
    // weak pointer: the cron entry does not keep the service alive, and a tick after its end
    // returns without doing anything.
    auto id = cron->AddFunc("0/1 * * * * ?", [weak] {
      auto self = weak.lock();
      if (!self) return;
      // The time is passed as whole seconds since the epoch, not milliseconds.
      self->CheckFreshTimeout(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    });
    NB_TRY(id);
    return {};
  });
  // keep and ex are not used in the body. They are captured so that the route entry shares
  // ownership of the service and its pool.
  o.Http.Add([handler, keep = *service, ex](const service::web::RouterGroup& core) {
    auto g = core.Group("ws");
    g.GET(":type", router::Bind(handler, &api::Websocket::ReceiveDataWs));
    // "/core/ws/" names no type: answered with its error frame.
    g.GET("/", router::Bind(handler, &api::Websocket::ReceiveDataWs));
  });
  return {};
}

}  // namespace nb::internal::app::module
