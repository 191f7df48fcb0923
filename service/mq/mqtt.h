#pragma once
// The MQTT implementation of MQ. It reconnects by itself; since the broker
// keeps no session for it, the client renews its own subscriptions after each
// reconnection before it runs the Connect callbacks.

#include <memory>
#include <string>

#include "service/mq/mq.h"

namespace nb::service::mq {

class MQTTClient : public MQ {
 public:
  // The client id presented to the broker ("" lets the broker assign one).
  virtual const std::string& ClientID() const = 0;
};

struct MQTTInstance {
  std::shared_ptr<MQTTClient> mq;
  Cleanup cleanup;
};

// Connects and waits for the first connection; its failure is returned.
errors::Result<MQTTInstance> NewMQTT(const config::MQTTConf& conf);

// "<prefix>_<24 hex digits of a new object id>", or "" for an empty prefix.
std::string NewClientID(const std::string& prefix);

// Whether an MQTT topic filter (with "+" and "#") matches a topic name.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace nb::service::mq
