#pragma once
// GET /core/ws/:type: one realtime subscription per WebSocket connection.
// The handler only accepts the handshake and queues the set-up (token,
// administrator check, visible rows, filter) on the realtime executor; the
// frames of a subscription go out one at a time, each after the previous
// one was written, from its bounded queue.

#include <chrono>
#include <memory>
#include <string>

#include "internal/app/bll/realtime/b_doc_locks.h"
#include "internal/app/bll/realtime/b_realtime_channels.h"
#include "internal/app/bll/realtime/b_realtime_filter.h"
#include "internal/app/bll/realtime/b_realtime_login.h"
#include "internal/app/executor/executor.h"
#include "service/web/context.h"

namespace nb::service::web {
class WebSocketSession;
}
namespace nb::internal::app::bll::realtime {
class Realtime;
}

namespace nb::internal::app::api {

class Websocket {
 public:
  struct Deps {
    std::shared_ptr<bll::realtime::Gate> Gate;
    std::shared_ptr<bll::realtime::ChannelMaps> Maps;
    std::shared_ptr<executor::Executor> Ex;
    bll::realtime::PointLookup Points;
    std::shared_ptr<bll::realtime::DocLocks> Locks;
    // The broker consumers that feed the maps, alive as long as the routes:
    // the broker clients hold only what their reconnect callbacks need.
    std::shared_ptr<bll::realtime::Realtime> Consumers;
    std::chrono::milliseconds TimeEvery{10000};
    // How often a connection drops the events whose wait for room ran out.
    std::chrono::milliseconds Tick{500};
  };
  explicit Websocket(Deps d) : d_(std::move(d)) {}

  void ReceiveDataWs(service::web::Context& c);

 private:
  // The "lock" type: its own request loop on the connection's messages.
  void receiveLock(const std::shared_ptr<service::web::WebSocketSession>& session, const logger::Context& ctx,
                   std::string project, std::string token, std::string query);
  Deps d_;
};

// Events a subscription of the type holds (0: the type has no channel).
std::size_t ChannelCapacity(const std::string& type);

}  // namespace nb::internal::app::api
