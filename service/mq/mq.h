#pragma once
// The message broker client: one interface over an MQTT client and a
// RabbitMQ (AMQP 0-9-1) client, chosen by the `MQ` settings. A topic is always
// a list of parts; MQTT joins them with "/", RabbitMQ with ".".

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/config/config.h"

namespace nb::service::mq {

class MQ;

// Connection events. Connect runs after every successful connection (the
// first and every reconnection), Lost when the connection drops. An error
// from either ends the process.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual errors::Result<void> Connect(MQ& mq) = 0;
  virtual errors::Result<void> Lost(MQ& mq) = 0;
};

// Called once per received message with its topic, the topic split at the
// broker's separator by splitN (see SplitN), and the payload bytes.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, const std::string& payload)>;

class MQ {
 public:
  virtual ~MQ() = default;
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  virtual errors::Result<void> Consume(const logger::Context& ctx, const std::vector<std::string>& topic, int splitN,
                                       Handler handler) = 0;
  virtual errors::Result<void> Publish(const logger::Context& ctx, const std::vector<std::string>& topic,
                                       std::string_view payload) = 0;
  virtual errors::Result<void> UnSubscription(const logger::Context& ctx, const std::vector<std::string>& topic) = 0;
};

using Cleanup = std::function<void()>;

// A client with the cleanup that closes it.
struct Instance {
  std::shared_ptr<MQ> mq;
  Cleanup cleanup;
};

// Builds the client named by MQType ("MQTT" or "RABBIT", any letter case)
// and makes its first connection.
errors::Result<Instance> NewMQ(const config::MQConf& conf);

// The RabbitMQ client reads the exchange and the queue it works on from the
// context it is given; without them it falls back to the `Exchange` and
// `Queue` settings.
logger::Context WithExchange(const logger::Context& ctx, std::string name);
logger::Context WithQueue(const logger::Context& ctx, std::string name);
const std::string* ExchangeFrom(const logger::Context& ctx);
const std::string* QueueFrom(const logger::Context& ctx);

// Broker addresses: "tcp://host:port", and the AMQP URI with user name,
// password and virtual host percent-escaped.
std::string DNS(const config::MQTTConf& c);
std::string DNS(const config::RabbitMQConf& c);

// Splits s at sep into at most n parts, the last holding the rest; n 0 gives
// no parts, a negative n all of them.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace nb::service::mq
