#include "service/mq/mqtt.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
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
  // Level by level in place: every message is matched against every route.
  const auto levelEnd = [](std::string_view s, std::size_t from) {
    const std::size_t e = s.find('/', from);
    return e == std::string_view::npos ? s.size() : e;
  };
  std::size_t fp = 0, tp = 0;
  bool topicLeft = true;  // the topic has a level at tp
  for (;;) {
    const std::size_t fe = levelEnd(filter, fp);
    const std::string_view level = filter.substr(fp, fe - fp);
    if (level == "#") return true;  // also matches the parent level itself
    if (!topicLeft) return false;
    const std::size_t te = levelEnd(topic, tp);
    if (level != "+" && level != topic.substr(tp, te - tp)) return false;
    const bool topicMore = te < topic.size();
    if (fe == filter.size()) return !topicMore;
    fp = fe + 1;
    if (topicMore) tp = te + 1;
    else topicLeft = false;
  }
}

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

// A library result as text; errno says more than "see errno".
std::string ResultText(int rc, int err) { return rc == MOSQ_ERR_ERRNO ? ErrnoText(err) : mosquitto_strerror(rc); }

// The protocol version to ask for, or 0 to start with 3.1.1 and fall back to
// 3.1 when the broker refuses 3.1.1. The bridge forms (128 + version) cannot
// be flagged through this library; they connect with their base version.
int ProtocolVersion(std::uint64_t v) {
  if (v == 0) v = 4;
  if (v > 128) v -= 128;
  if (v == 3) return MQTT_PROTOCOL_V31;
  if (v == 4) return MQTT_PROTOCOL_V311;
  return 0;
}

// The library takes keep-alives of 5 s to 65535 s.
int KeepAlive(std::uint64_t s) {
  if (s == 0) s = 60;
  return static_cast<int>(std::clamp<std::uint64_t>(s, 5, 65535));
}

void LibInit() {
  // Once per process; never cleaned up, since other clients may still live.
  static std::once_flag once;
  std::call_once(once, [] { ::mosquitto_lib_init(); });
}

// The client runs the library's loop on a thread of its own rather than the
// library's: a reconnection then never blocks in the system's connect (a
// broker that does not answer costs the connect timeout, not the TCP
// timeout, and Close returns at once), and a connection that fails for any
// reason is tried again. The library still queues what callers send and
// wakes the loop to write it, and the loop selects for write while packets
// are pending, so a large message is written as fast as the broker reads it.
class Client final : public MQTTClient {
 public:
  explicit Client(const config::MQTTConf& conf)
      : conf_(conf),
        client_id_(NewClientID(conf.ClientIdPrefix)),
        version_(ProtocolVersion(conf.ProtocolVersion)),
        connect_timeout_(std::chrono::seconds(conf.ConnectTimeout ? conf.ConnectTimeout : 20)),
        handlers_(conf.Order ? 1 : std::max(4u, threads::UsableCPUs())),
        events_(1) {}

  ~Client() override { Close(); }

  const std::string& ClientID() const override { return client_id_; }

  errors::Result<void> Start() {
    LibInit();
    // Without an id the broker assigns one (under 3.1, which needs an id, the
    // library makes one up); the session is clean either way.
    m_ = mosquitto_new(client_id_.empty() ? nullptr : client_id_.c_str(), true, this);
    if (!m_) return errors::Err(errors::Errorf("MQTT client: %s", ErrnoText(errno)));
    // Our thread runs the loop: callers' sends are queued and the loop woken.
    mosquitto_threaded_set(m_, true);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, version_ ? version_ : MQTT_PROTOCOL_V311);
    if (!conf_.Username.empty()) {
      const char* password = conf_.Password.empty() ? nullptr : conf_.Password.c_str();
      if (int rc = mosquitto_username_pw_set(m_, conf_.Username.c_str(), password); rc != MOSQ_ERR_SUCCESS)
        return errors::Err(errors::Errorf("MQTT credentials: %s", mosquitto_strerror(rc)));
    } else if (!conf_.Password.empty()) {
      // MQTT 3.1.1 sends a password only with a user name.
      return errors::Err(errors::New("MQTT Password is set without a Username"));
    }
    mosquitto_connect_callback_set(m_, [](mosquitto*, void* self, int rc) noexcept { Of(self).OnConnect(rc); });
    mosquitto_disconnect_callback_set(m_, [](mosquitto*, void* self, int rc) noexcept {
      const int err = errno;
      Of(self).Gone(rc == MOSQ_ERR_SUCCESS ? "the client disconnected" : ResultText(rc, err));
    });
    mosquitto_publish_callback_set(m_, [](mosquitto*, void* self, int mid) noexcept { Of(self).OnPublished(mid); });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int mid, int count, const int* granted) noexcept {
      // 0x80 in a SUBACK is the broker's refusal.
      Of(self).OnAck(mid, count > 0 && granted[0] != 0x80);
    });
    mosquitto_unsubscribe_callback_set(m_, [](mosquitto*, void* self, int mid) noexcept { Of(self).OnAck(mid, true); });
    mosquitto_message_callback_set(
        m_, [](mosquitto*, void* self, const mosquitto_message* m) noexcept { Of(self).Dispatch(*m); });

    attempt_start_ = Clock::now();
    const int rc = Connect();
    if (rc != MOSQ_ERR_SUCCESS) return errors::Err(errors::Errorf("MQTT connect: %s", ResultText(rc, errno)));
    loop_ = std::thread([this] { Run(); });
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [this] { return first_ != First::kPending; });
      if (first_ == First::kFailed) return errors::Err(errors::Errorf("MQTT connect: %s", first_error_));
    }
    // Let the first connection's callbacks run before anyone registers more,
    // so a callback registered now is not called for it.
    std::unique_lock l(first_mu_);
    first_cv_.wait_for(l, std::chrono::seconds(10), [this] { return first_done_; });
    return {};
  }

  void Close() {
    if (closed_.exchange(true)) return;
    {
      // Callers fail from here on; none is inside the library after this.
      // A connection made meanwhile sees closed_ under the same lock.
      std::lock_guard l(mu_);
      connected_ = false;
    }
    if (loop_.joinable()) {
      {
        std::lock_guard l(loop_mu_);
        stopping_ = true;
        stop_by_ = Clock::now() + std::chrono::milliseconds(250);
      }
      loop_cv_.notify_all();
      // Queued behind what is still unsent, which the loop writes first; no
      // connection, nothing to take leave of.
      if (int rc = mosquitto_disconnect(m_); rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
        logger::Errorf("MQTT disconnect error: %s", mosquitto_strerror(rc));
      loop_.join();
    }
    Drop("the client was closed");
    events_.Stop();
    handlers_.Stop();
    std::lock_guard l(mu_);
    if (m_) mosquitto_destroy(m_);
    m_ = nullptr;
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
  // once is returned, a message dropped with its connection is logged. Past
  // kMaxUnsent messages or kMaxUnsentBytes of payload still queued the
  // caller waits for its own send, so a slow broker holds publishers back
  // instead of filling memory (large rows make few messages but many bytes).
  // Nothing is kept for a disconnected client: such a publish fails.
  errors::Result<void> Publish(const logger::Context&, const std::vector<std::string>& topic,
                               std::string_view payload) override {
    std::string name = Join(topic, "/");
    if (payload.size() > static_cast<std::size_t>(INT_MAX))
      return errors::Err(errors::Errorf("MQTT publish %s: payload too large", name));
    // The library takes the topic as a C string: cut at a NUL (a row id may
    // hold one) it would name another topic. MQTT forbids the character.
    if (name.find('\0') != std::string::npos)
      return errors::Err(errors::Errorf("MQTT publish %s: a topic cannot hold the NUL character", name.c_str()));
    // Held across the library's call: the send may be done, and its callback
    // run, before the call returns the message id.
    std::unique_lock l(mu_);
    if (!connected_) return errors::Err(errors::Errorf("MQTT publish %s: not connected", name));
    const bool hold = unsent_.size() >= kMaxUnsent || unsent_bytes_ + payload.size() > kMaxUnsentBytes;
    int mid = 0;
    const int rc =
        mosquitto_publish(m_, &mid, name.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
    if (rc != MOSQ_ERR_SUCCESS)
      return errors::Err(errors::Errorf("MQTT publish %s: %s", name, ResultText(rc, errno)));
    auto sent = hold ? std::make_shared<Pending>() : nullptr;
    unsent_[mid] = Unsent{payload.size(), std::move(name), sent};
    unsent_bytes_ += payload.size();
    if (!sent) return {};
    cv_.wait(l, [&] { return sent->done; });
    if (!sent->error.empty()) return errors::Err(errors::New(sent->error));
    return {};
  }

  errors::Result<void> UnSubscription(const logger::Context&, const std::vector<std::string>& topic) override {
    std::string filter = Join(topic, "/");
    {
      std::lock_guard l(routes_mu_);
      routes_.erase(filter);
    }
    return Request("unsubscribe", filter, [&](int* mid) { return mosquitto_unsubscribe(m_, mid, filter.c_str()); });
  }

 private:
  struct Route {
    Handler handler;
    int splitN = 0;
  };
  // What a waiting caller learns: done, and an error unless it succeeded.
  struct Pending {
    bool done = false;
    std::string error;
  };
  // A publish the library holds; `sent` is set when its caller waits.
  struct Unsent {
    std::size_t bytes = 0;
    std::string topic;
    std::shared_ptr<Pending> sent;
  };
  enum class First { kPending, kConnected, kFailed };

  static Client& Of(void* self) { return *static_cast<Client*>(self); }

  errors::Result<void> Subscribe(const std::string& filter) {
    return Request("subscribe", filter, [&](int* mid) { return mosquitto_subscribe(m_, mid, filter.c_str(), 0); });
  }

  // Sends a request and waits for the broker's acknowledgement of its id,
  // or for the connection's end.
  template <class Send>
  errors::Result<void> Request(const char* what, const std::string& filter, Send send) {
    std::unique_lock l(mu_);
    if (!connected_) return errors::Err(errors::Errorf("MQTT %s %s: not connected", what, filter));
    int mid = 0;
    if (int rc = send(&mid); rc != MOSQ_ERR_SUCCESS)
      return errors::Err(errors::Errorf("MQTT %s %s: %s", what, filter, ResultText(rc, errno)));
    auto ack = std::make_shared<Pending>();
    acks_[mid] = ack;
    cv_.wait(l, [&] { return ack->done; });
    if (!ack->error.empty()) return errors::Err(errors::Errorf("MQTT %s %s: %s", what, filter, ack->error));
    return {};
  }

  // The loop: reads and writes while connected, gives each connection
  // attempt the connect timeout, and after a lost connection tries again
  // after 1 s, doubling up to 10 min.
  void Run() {
    constexpr auto kRetryMin = std::chrono::seconds(1);
    constexpr auto kRetryMax = std::chrono::minutes(10);
    std::chrono::seconds delay = kRetryMin;
    for (;;) {
      const int rc = mosquitto_loop(m_, Stopping() ? 50 : 1000, 1);
      const int err = errno;
      if (Stopping()) {
        // Close queued a DISCONNECT: go on until it is written (the socket
        // then closes) or its time is up.
        std::lock_guard l(loop_mu_);
        if (rc != MOSQ_ERR_SUCCESS || Clock::now() >= stop_by_) return;
        continue;
      }
      if (rc == MOSQ_ERR_SUCCESS) {
        if (connected_) {
          delay = kRetryMin;
          continue;
        }
        if (Clock::now() - attempt_start_ < connect_timeout_) continue;
        Gone(errors::Sprintf("no answer within the connect timeout of %d s", connect_timeout_.count()));
      } else {
        Gone(ResultText(rc, err));
      }
      if (fall_back_) {
        // The broker refused 3.1.1 while we were free to choose: ask for 3.1,
        // connecting anew, which names a client without an id (3.1 needs one).
        fall_back_ = false;
        mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V31);
        Reconnect(true);
        continue;
      }
      // The first connection's failure is Start's to return; Close ends us.
      if (!ever_connected_) {
        std::unique_lock l(loop_mu_);
        loop_cv_.wait(l, [this] { return stopping_; });
        return;
      }
      {
        std::unique_lock l(loop_mu_);
        if (loop_cv_.wait_for(l, delay, [this] { return stopping_; })) return;
      }
      delay = std::min<std::chrono::seconds>(delay * 2, kRetryMax);
      Reconnect();
    }
  }

  int Connect() {
    return mosquitto_connect_async(m_, conf_.Host.c_str(), static_cast<int>(conf_.Port), KeepAlive(conf_.KeepAlive));
  }

  bool Stopping() {
    std::lock_guard l(loop_mu_);
    return stopping_;
  }

  void Reconnect(bool anew = false) {
    attempt_start_ = Clock::now();
    refused_.clear();
    // A failure shows in the next round of the loop, which has no connection.
    const int rc = anew ? Connect() : mosquitto_reconnect_async(m_);
    if (rc != MOSQ_ERR_SUCCESS)
      logger::Debugf("MQTT reconnect: %s", ResultText(rc, errno));
  }

  // On the loop's thread, as every handler of the library's callbacks.
  void OnConnect(int rc) {
    if (rc != 0) {
      if (version_ == 0 && !fell_back_ && rc == 1) {  // 1: unacceptable protocol version
        fall_back_ = fell_back_ = true;
        return;
      }
      refused_ = mosquitto_connack_string(rc);
      return;
    }
    ever_connected_ = true;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      connected_ = true;
      if (first_ == First::kPending) first_ = First::kConnected;
    }
    cv_.notify_all();
    // Connection events are handled on a thread of our own: the callbacks
    // subscribe and wait, which must not happen on the loop's thread.
    events_.Post([this] { OnConnected(); });
  }

  // The connection ended, or an attempt failed. Called for every failure
  // the loop sees; only the first after a connection reports it.
  void Gone(const std::string& cause) {
    const std::string why = refused_.empty() ? cause : "connection refused: " + refused_;
    bool was = false;
    {
      std::lock_guard l(mu_);
      was = connected_;
      connected_ = false;
      if (first_ == First::kPending && !fall_back_) {
        first_ = First::kFailed;
        first_error_ = why;
      }
    }
    cv_.notify_all();
    // The library drops what it still queues for this connection when it
    // makes the next one, and says nothing of it: so do we now, and wake
    // whoever waits.
    Drop(why);
    if (was && !closed_) events_.Post([this, why] { OnLost(why); });
  }

  void Drop(const std::string& cause) {
    std::vector<std::string> dropped;
    {
      std::lock_guard l(mu_);
      if (unsent_.empty() && acks_.empty()) return;
      for (auto& [mid, u] : unsent_) {
        if (u.sent) {
          u.sent->done = true;
          u.sent->error = errors::Sprintf("MQTT publish %s error: %s", u.topic, cause);
        }
        dropped.push_back(std::move(u.topic));
      }
      unsent_.clear();
      unsent_bytes_ = 0;
      for (auto& [mid, ack] : acks_) {
        ack->done = true;
        ack->error = cause;
      }
      acks_.clear();
    }
    cv_.notify_all();
    for (const auto& t : dropped) logger::Errorf("MQTT publish %s error: %s", t, cause);
  }

  void OnPublished(int mid) {
    {
      std::lock_guard l(mu_);
      auto it = unsent_.find(mid);
      if (it == unsent_.end()) return;
      unsent_bytes_ -= it->second.bytes;
      auto sent = std::move(it->second.sent);
      unsent_.erase(it);
      if (!sent) return;
      sent->done = true;
    }
    cv_.notify_all();
  }

  void OnAck(int mid, bool ok) {
    {
      std::lock_guard l(mu_);
      auto it = acks_.find(mid);
      if (it == acks_.end()) return;
      it->second->done = true;
      if (!ok) it->second->error = "refused by the broker";
      acks_.erase(it);
    }
    cv_.notify_all();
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

  void Dispatch(const mosquitto_message& m) {
    std::string topic = m.topic;
    std::vector<Route> matched;
    {
      std::lock_guard l(routes_mu_);
      for (const auto& [f, r] : routes_) {
        if (TopicMatches(f, topic)) matched.push_back(r);
      }
    }
    if (matched.empty()) return;
    auto payload = std::make_shared<const std::string>(
        m.payloadlen > 0 ? std::string(static_cast<const char*>(m.payload), static_cast<std::size_t>(m.payloadlen))
                         : std::string());
    for (auto& r : matched) {
      handlers_.Post([r = std::move(r), topic, payload] {
        try {
          r.handler(topic, SplitN(topic, "/", r.splitN), *payload);
        } catch (const std::exception& e) {
          logger::Errorf("MQTT handler of %s failed: %s", topic, e.what());
        }
      });
    }
  }

  static constexpr std::size_t kMaxUnsent = 1024;
  static constexpr std::size_t kMaxUnsentBytes = std::size_t{64} << 20;

  const config::MQTTConf conf_;
  const std::string client_id_;
  const int version_;
  const std::chrono::seconds connect_timeout_;
  mosquitto* m_ = nullptr;

  // The connection's state, what waits on it, and the first connection's
  // outcome; cv_ tells each change.
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> connected_{false};  // changed under mu_, read also without
  First first_ = First::kPending;
  std::string first_error_;
  std::map<int, Unsent> unsent_;
  std::size_t unsent_bytes_ = 0;
  std::map<int, std::shared_ptr<Pending>> acks_;

  // The loop's own: touched by its thread only (and by Start before it).
  std::thread loop_;
  Clock::time_point attempt_start_;
  bool ever_connected_ = false;
  bool fall_back_ = false, fell_back_ = false;
  std::string refused_;  // the broker's reason when it refused the attempt

  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool stopping_ = false;
  Clock::time_point stop_by_;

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
  auto c = std::make_shared<Client>(conf);
  if (auto r = c->Start(); !r) {
    c->Close();
    return errors::Err(r.error());
  }
  return MQTTInstance{c, [c] { c->Close(); }};
}

}  // namespace nb::service::mq
