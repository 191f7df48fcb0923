#include "service/mq/mqtt.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "json/value.h"
#include "logger/logger.h"
#include "service/mq/task_queue.h"
#include "service/threads/threads.h"

namespace nb::service::mq {

std::string NewClientID(const std::string& prefix) {
  if (prefix.empty()) return "";
  return errors::Sprintf("%s_%s", prefix, json::ObjectID::New().Hex());
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  // Wildcards at the first level do not reach the broker's "$" topics.
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) return false;
  auto f = SplitN(filter, "/", -1);
  auto t = SplitN(topic, "/", -1);
  std::size_t i = 0;
  for (; i < f.size(); ++i) {
    if (f[i] == "#") return true;  // also matches the parent level itself
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return i == t.size();
}

namespace {

std::string ExceptionText(const std::exception& e) { return e.what(); }

// The protocol version to ask for, or 0 to let the library negotiate.
// The bridge forms (128 + version) cannot be flagged through this library;
// they connect with their base version.
int ProtocolVersion(std::uint64_t v) {
  if (v == 0) v = 4;
  if (v > 128) v -= 128;
  if (v == 3) return MQTTVERSION_3_1;
  if (v == 4) return MQTTVERSION_3_1_1;
  return MQTTVERSION_DEFAULT;
}

class Client final : public MQTTClient {
 public:
  explicit Client(const config::MQTTConf& conf)
      : conf_(conf),
        client_id_(NewClientID(conf.ClientIdPrefix)),
        client_(DNS(conf), client_id_, CreateOptions(), static_cast<mqtt::iclient_persistence*>(nullptr)),
        handlers_(conf.Order ? 1 : std::max(4u, threads::UsableCPUs())),
        events_(1) {}

  ~Client() override { Close(); }

  const std::string& ClientID() const override { return client_id_; }

  errors::Result<void> Start() {
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    opts.set_automatic_reconnect(std::chrono::seconds(1), std::chrono::minutes(10));
    opts.set_connect_timeout(std::chrono::seconds(conf_.ConnectTimeout ? conf_.ConnectTimeout : 20));
    opts.set_keep_alive_interval(std::chrono::seconds(conf_.KeepAlive ? conf_.KeepAlive : 60));
    if (!conf_.Username.empty()) opts.set_user_name(conf_.Username);
    if (!conf_.Password.empty()) opts.set_password(conf_.Password);
    opts.set_mqtt_version(ProtocolVersion(conf_.ProtocolVersion));

    // Connection events are handled on a thread of our own: the callbacks
    // subscribe and wait, which must not happen on the library's thread.
    client_.set_connected_handler([this](const std::string&) { events_.Post([this] { OnConnected(); }); });
    client_.set_connection_lost_handler(
        [this](const std::string& cause) { events_.Post([this, cause] { OnLost(cause); }); });
    client_.set_message_callback([this](mqtt::const_message_ptr m) { Dispatch(m); });

    try {
      client_.connect(opts)->wait();
    } catch (const std::exception& e) {
      return errors::Err(errors::New(ExceptionText(e)));
    }
    // Let the first connection's callbacks run before anyone registers more,
    // so a callback registered now is not called for it.
    std::unique_lock l(first_mu_);
    first_cv_.wait_for(l, std::chrono::seconds(10), [this] { return first_done_; });
    return {};
  }

  void Close() {
    bool expected = false;
    if (!closed_.compare_exchange_strong(expected, true)) return;
    try {
      if (client_.is_connected()) client_.disconnect(std::chrono::milliseconds(250))->wait();
    } catch (const std::exception& e) {
      logger::Errorf("MQTT disconnect error: %s", ExceptionText(e));
    }
    client_.disable_callbacks();
    events_.Stop();
    handlers_.Stop();
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock l(cb_mu_);
    callbacks_.push_back(std::move(cb));
  }

  errors::Result<void> Consume(const logger::Context&, const std::vector<std::string>& topic, int splitN,
                               Handler handler) override {
    std::string filter = Join(topic, "/");
    {
      std::lock_guard l(routes_mu_);
      routes_[filter] = Route{std::move(handler), splitN};
    }
    return Subscribe(filter);
  }

  // The caller does not wait for the send: a refusal the library sees at
  // once is returned, a failed send is logged by the listener. Past
  // kMaxUnsent messages or kMaxUnsentBytes of payload still queued the
  // caller waits for its own send, so a slow broker holds publishers back
  // instead of filling memory (large rows make few messages but many bytes).
  errors::Result<void> Publish(const logger::Context&, const std::vector<std::string>& topic,
                               std::string_view payload) override {
    const std::size_t before = unsent_.fetch_add(1);
    const std::size_t before_bytes = unsent_bytes_.fetch_add(payload.size());
    const bool hold = before >= kMaxUnsent || before_bytes + payload.size() > kMaxUnsentBytes;
    try {
      auto tok = client_.publish(Join(topic, "/"), payload.data(), payload.size(), 0, false, nullptr, sent_);
      if (hold) tok->wait();
    } catch (const std::exception& e) {
      // A refused publish never reaches the listener.
      unsent_.fetch_sub(1);
      unsent_bytes_.fetch_sub(payload.size());
      return errors::Err(errors::New(ExceptionText(e)));
    }
    return {};
  }

  errors::Result<void> UnSubscription(const logger::Context&, const std::vector<std::string>& topic) override {
    std::string filter = Join(topic, "/");
    {
      std::lock_guard l(routes_mu_);
      routes_.erase(filter);
    }
    try {
      client_.unsubscribe(filter)->wait();
    } catch (const std::exception& e) {
      return errors::Err(errors::New(ExceptionText(e)));
    }
    return {};
  }

 private:
  struct Route {
    Handler handler;
    int splitN = 0;
  };

  errors::Result<void> Subscribe(const std::string& filter) {
    try {
      client_.subscribe(filter, 0)->wait();
    } catch (const std::exception& e) {
      return errors::Err(errors::New(ExceptionText(e)));
    }
    return {};
  }

  void OnConnected() {
    if (closed_) return;
    logger::Infof("MQTT 已经连接");
    // The broker forgot our subscriptions with the old connection: renew the
    // ones still wanted before the callbacks run.
    std::vector<std::string> filters;
    {
      std::lock_guard l(routes_mu_);
      for (const auto& [f, r] : routes_) filters.push_back(f);
    }
    for (const auto& f : filters) {
      if (auto r = Subscribe(f); !r) logger::Errorf("MQTT resubscribe %s error: %s", f, r.error().Error());
    }
    {
      std::unique_lock l(cb_mu_);
      for (const auto& cb : callbacks_) {
        if (auto r = cb->Connect(*this); !r) logger::Fatalf("connect callback err, %s", r.error().Error());
      }
    }
    std::lock_guard l(first_mu_);
    first_done_ = true;
    first_cv_.notify_all();
  }

  void OnLost(const std::string& cause) {
    if (closed_) return;
    logger::Errorf("MQTT Lost错误: %s", cause.empty() ? std::string("connection lost") : cause);
    std::unique_lock l(cb_mu_);
    for (const auto& cb : callbacks_) {
      if (auto r = cb->Lost(*this); !r) logger::Fatalf("lost callback err, %s", r.error().Error());
    }
  }

  void Dispatch(const mqtt::const_message_ptr& m) {
    std::string topic = m->get_topic();
    std::vector<Route> matched;
    {
      std::lock_guard l(routes_mu_);
      for (const auto& [f, r] : routes_) {
        if (TopicMatches(f, topic)) matched.push_back(r);
      }
    }
    if (matched.empty()) return;
    auto payload = std::make_shared<const std::string>(m->get_payload_str());
    for (auto& r : matched) {
      handlers_.Post([r = std::move(r), topic, payload] {
        try {
          r.handler(topic, SplitN(topic, "/", r.splitN), *payload);
        } catch (const std::exception& e) {
          logger::Errorf("MQTT handler of %s failed: %s", topic, ExceptionText(e));
        }
      });
    }
  }

  // Counts the publishes the library still holds and logs failed sends;
  // declared before the library's client, which calls it until it is gone.
  class SentListener final : public mqtt::iaction_listener {
   public:
    SentListener(std::atomic<std::size_t>& unsent, std::atomic<std::size_t>& unsent_bytes)
        : unsent_(unsent), unsent_bytes_(unsent_bytes) {}
    void on_success(const mqtt::token& t) override { Done(t); }
    void on_failure(const mqtt::token& t) override {
      const auto m = Done(t);
      logger::Errorf("MQTT publish %s error: code %d", m ? m->get_topic() : std::string("?"), t.get_return_code());
    }

   private:
    mqtt::const_message_ptr Done(const mqtt::token& t) {
      const auto* d = dynamic_cast<const mqtt::delivery_token*>(&t);
      auto m = d ? d->get_message() : nullptr;
      if (m) unsent_bytes_.fetch_sub(m->get_payload().size());
      unsent_.fetch_sub(1);
      return m;
    }
    std::atomic<std::size_t>& unsent_;
    std::atomic<std::size_t>& unsent_bytes_;
  };
  static constexpr std::size_t kMaxUnsent = 1024;
  static constexpr std::size_t kMaxUnsentBytes = std::size_t{64} << 20;
  // The library refuses a publish once this many wait in its queue, also
  // while connected; above kMaxUnsent publishers wait, so it is never hit.
  // Nothing is kept for a disconnected client: such a publish fails.
  static mqtt::create_options CreateOptions() {
    mqtt::create_options o;
    o.set_send_while_disconnected(false);
    o.set_max_buffered_messages(static_cast<int>(4 * kMaxUnsent));
    return o;
  }

  config::MQTTConf conf_;
  std::string client_id_;
  std::atomic<std::size_t> unsent_{0};
  std::atomic<std::size_t> unsent_bytes_{0};
  SentListener sent_{unsent_, unsent_bytes_};
  mqtt::async_client client_;

  std::shared_mutex cb_mu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::mutex routes_mu_;
  std::map<std::string, Route> routes_;

  std::mutex first_mu_;
  std::condition_variable first_cv_;
  bool first_done_ = false;

  std::atomic<bool> closed_{false};
  TaskQueue handlers_;  // one thread when Order is set
  TaskQueue events_;
};

}  // namespace

errors::Result<MQTTInstance> NewMQTT(const config::MQTTConf& conf) {
  std::shared_ptr<Client> c;
  try {
    c = std::make_shared<Client>(conf);
  } catch (const std::exception& e) {
    return errors::Err(errors::New(ExceptionText(e)));
  }
  if (auto r = c->Start(); !r) {
    c->Close();
    return errors::Err(r.error());
  }
  return MQTTInstance{c, [c] { c->Close(); }};
}

}  // namespace nb::service::mq
