#pragma once
// The RabbitMQ implementation of MQ. Publications share one connection
// (guarded by a mutex, a channel per publication); every consumer gets a
// connection and a thread of its own, since a connection of the AMQP library
// must not be used from two threads at once. The connection does not
// reconnect by itself.

#include <memory>

#include "service/mq/mq.h"

namespace nb::service::mq {

struct RabbitMQInstance {
  std::shared_ptr<MQ> mq;
  Cleanup cleanup;
};

errors::Result<RabbitMQInstance> NewRabbitMQ(const config::RabbitMQConf& conf);

}  // namespace nb::service::mq
