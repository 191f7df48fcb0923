#include "service/mq/mq.h"

#include <algorithm>
#include <cctype>

#include "json/text.h"
#include "service/mq/mqtt.h"
#include "service/mq/rabbitmq.h"
#include "service/util/curlx/curlx.h"

namespace nb::service::mq {

namespace {
// Private addresses used as context keys.
const char kExchangeKey = 0;
const char kQueueKey = 0;
}  // namespace

logger::Context WithExchange(const logger::Context& ctx, std::string name) {
  return ctx.With(&kExchangeKey, std::move(name));
}
logger::Context WithQueue(const logger::Context& ctx, std::string name) {
  return ctx.With(&kQueueKey, std::move(name));
}
const std::string* ExchangeFrom(const logger::Context& ctx) { return ctx.Get<std::string>(&kExchangeKey); }
const std::string* QueueFrom(const logger::Context& ctx) { return ctx.Get<std::string>(&kQueueKey); }

std::string DNS(const config::MQTTConf& c) { return errors::Sprintf("tcp://%s:%d", c.Host, c.Port); }

// The parts percent-escaped, so a user name, password or virtual host holding
// ":", "@", "/" or "%" cannot change how the URI is read.
std::string DNS(const config::RabbitMQConf& c) {
  using util::curlx::Escape;
  return errors::Sprintf("amqp://%s:%s@%s:%d/%s", Escape(c.Username), Escape(c.Password), c.Host, c.Port,
                         Escape(c.VHost));
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  while (n < 0 || static_cast<int>(out.size()) + 1 < n) {
    auto pos = s.find(sep);
    if (pos == std::string_view::npos || sep.empty()) break;
    out.emplace_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) { return text::Join(parts, sep); }

errors::Result<Instance> NewMQ(const config::MQConf& conf) {
  std::string type = text::ToUpper(conf.MQType);
  if (type == "MQTT") {
    auto r = NewMQTT(conf.MQTT);
    NB_TRY(r);
    return Instance{r->mq, r->cleanup};
  }
  if (type == "RABBIT") {
    auto r = NewRabbitMQ(conf.RabbitMQ);
    NB_TRY(r);
    return Instance{r->mq, r->cleanup};
  }
  return errors::Err(errors::New("未知mq类型"));
}

}  // namespace nb::service::mq
