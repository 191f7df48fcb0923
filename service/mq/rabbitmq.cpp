/*
 * Publishes to and consumes from an AMQP broker through the blocking rabbitmq-c library, which
 * needs every connection kept to one thread at a time. All publications share a connection guarded
 * by mu_, and a pump thread polls it between them so that heartbeats flow. A subscription dials a
 * connection of its own and, once set up, leaves it to a delivery thread that runs the handler.
 * That thread is steered by the stop and cancel flags, and it closes the connection itself.
 * Shutdown first marks the client closed, then joins the consumers and the pump, and closes the
 * publishing connection last.
 */
#include "service/mq/rabbitmq.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "logger/logger.h"

namespace nb::service::mq {

namespace {

// One channel number is enough because a connection carries a single channel at a time. Publish
// opens and closes it for every message, so the number is free again for the next one.
constexpr amqp_channel_t kChannel = 1;
// Requested at login. The loops that service the connections wake far more often, after 200 ms in
// Deliver and 1 s in Pump.
constexpr int kHeartbeat = 10;  // seconds

// Wraps the view without copying, so the underlying text must outlive the library call that uses
// it. The const_cast is there only because the library's type holds a non-const pointer.
amqp_bytes_t Bytes(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// The text of an RPC reply that is not a success.
std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL: return "";
    case AMQP_RESPONSE_NONE: return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      // The id decides which struct decoded points to, so it must be tested before the cast. A
      // channel closed over a missing exchange, for instance, yields a text starting "Exception
      // (404) Reason:".
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return errors::Sprintf("Exception (%d) Reason: %q", m->reply_code, Text(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return errors::Sprintf("Exception (%d) Reason: %q", m->reply_code, Text(m->reply_text));
      }
      return errors::Sprintf("unexpected server method %d", static_cast<std::uint64_t>(r.reply.id));
  }
  return "unknown RPC reply";
}

// Turns the library's reply into a Result. Everything but a normal reply counts as an error,
// including the "none" type.
errors::Result<void> Check(const amqp_rpc_reply_t& r) {
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
  return errors::Err(errors::New(ReplyText(r)));
}

// Answers a close the server sent, so that the peer sees an orderly end.
void AckServerClose(amqp_connection_state_t st, amqp_channel_t ch, const amqp_rpc_reply_t& r) {
  if (r.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION) return;
  if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t ok{};
    amqp_send_method(st, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
  } else if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    amqp_connection_close_ok_t ok{};
    // Connection-level methods travel on channel 0, whatever channel the failed call used.
    amqp_send_method(st, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  }
}

// One AMQP connection. Not safe for use from two threads at once.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { logger::Dropped(Close(), "AMQP连接的关闭"); }

  // Connects and logs in, handing out a Conn only when both succeed. On an early return the
  // unique_ptr destroys the half-built connection, and open_ tells Close whether a closing
  // handshake is due.
  static errors::Result<std::unique_ptr<Conn>> Dial(const std::string& url) {
    // amqp_parse_url cuts up its input in place and leaves info pointing into it. The copy keeps
    // the caller's url intact and must live until the login is done.
    std::string buf = url;
    amqp_connection_info info{};
    if (int rc = amqp_parse_url(buf.data(), &info); rc != AMQP_STATUS_OK) {
      return errors::Err(errors::New(amqp_error_string2(rc)));
    }
    auto c = std::make_unique<Conn>();
    c->st_ = amqp_new_connection();
    if (!c->st_) return errors::Err(errors::New("out of memory"));
    amqp_socket_t* sock = amqp_tcp_socket_new(c->st_);
    if (!sock) return errors::Err(errors::New("cannot create the TCP socket"));
    timeval tv{30, 0};
    if (int rc = amqp_socket_open_noblock(sock, info.host, info.port, &tv); rc != AMQP_STATUS_OK) {
      return errors::Err(errors::Errorf("dial tcp %s:%d: %s", info.host, info.port, amqp_error_string2(rc)));
    }
    c->open_ = true;
    // The library announces the locale "en_US".
    auto r = amqp_login(c->st_, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeat, AMQP_SASL_METHOD_PLAIN,
                        info.user, info.password);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      AckServerClose(c->st_, 0, r);
      // The session is already over after a failed login, so Close must only free the connection
      // and not attempt a closing handshake.
      c->open_ = false;
      return errors::Err(errors::New(ReplyText(r)));
    }
    return c;
  }

  amqp_connection_state_t st() const { return st_; }

  // Closes the connection; the error of an unclean close is returned.
  errors::Result<void> Close() {
    // A null st_ means already closed, which lets the destructor run after an explicit Close
    // without a second handshake or a double free.
    if (!st_) return {};
    errors::Result<void> res;
    if (open_) {
      open_ = false;
      res = Check(amqp_connection_close(st_, AMQP_REPLY_SUCCESS));
    }
    amqp_destroy_connection(st_);
    st_ = nullptr;
    return res;
  }

 private:
  amqp_connection_state_t st_ = nullptr;
  bool open_ = false;
};

// A consumer with the connection and the thread that carry it.
struct Consumer {
  std::string tag;
  std::unique_ptr<Conn> conn;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> cancel{false};
  std::promise<errors::Result<void>> cancelled;
};

class Client final : public MQ {
 public:
  explicit Client(const config::RabbitMQConf& conf) : conf_(conf), url_(DNS(conf)) {}
  ~Client() override { Close(); }

  errors::Result<void> Start() {
    auto c = Conn::Dial(url_);
    NB_TRY(c);
    // Set before the pump thread exists, so no lock is needed here.
    pub_ = std::move(*c);
    pump_ = std::thread([this] { Pump(); });
    return {};
  }

  // Safe to repeat: a later call returns at once, even if the first is still waiting for threads.
  // It must not run on a handler's thread, since it joins the delivery threads.
  void Close() {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      // Must be set before the list is taken. Consume checks it while holding consumers_mu_, so a
      // new consumer either sees the flag and gives up or is already in the list swapped out
      // below.
      closed_ = true;
    }
    std::list<std::shared_ptr<Consumer>> consumers;
    {
      std::lock_guard l(consumers_mu_);
      consumers.swap(consumers_);
    }
    for (auto& c : consumers) {
      // An idle consumer notices the flag within about 200 ms; a busy one first finishes its
      // handler call.
      c->stop = true;
      if (c->thread.joinable()) c->thread.join();
    }
    pump_cv_.notify_all();
    // Joined without mu_ held, because Pump has to reacquire that mutex before it can leave its
    // wait. The thread is not joinable if Start failed to dial.
    if (pump_.joinable()) pump_.join();
    std::lock_guard l(mu_);
    if (pub_) {
      if (auto r = pub_->Close(); !r) logger::Errorf("rabbitmq close error: %s", r.error().Error());
      pub_.reset();
    }
  }

  void Callback(std::shared_ptr<mq::Callback>) override {}

  errors::Result<void> Publish(const logger::Context& ctx, const std::vector<std::string>& topic,
                               std::string_view payload) override {
    const std::string* exchange = Exchange(ctx);
    if (!exchange) return errors::Err(errors::New("context exchange not found"));
    std::string key = Join(topic, ".");

    // Held for the whole exchange with the broker, so publications run one after another and Pump
    // cannot read a frame that belongs to one of them.
    std::lock_guard l(mu_);
    if (!pub_) return errors::Err(errors::New("rabbitmq connection closed"));
    amqp_connection_state_t st = pub_->st();
    amqp_channel_open(st, kChannel);
    auto r = amqp_get_rpc_reply(st);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      AckServerClose(st, kChannel, r);
      return errors::Err(errors::New(ReplyText(r)));
    }
    amqp_basic_properties_t props{};
    // The library sends only those properties whose flag is set here. Delivery mode 1 marks the
    // message as non-persistent.
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    int rc = amqp_basic_publish(st, kChannel, Bytes(*exchange), Bytes(key), 0, 0, &props, Bytes(payload));
    // A refused publication (say, to a missing exchange) shows as the
    // server closing the channel, which the close below receives.
    auto closed = amqp_channel_close(st, kChannel, AMQP_REPLY_SUCCESS);
    AckServerClose(st, kChannel, closed);
    // A local send error takes precedence over the close reply. The channel has been closed by
    // then in either case, leaving its number usable for the next message.
    if (rc != AMQP_STATUS_OK) return errors::Err(errors::New(amqp_error_string2(rc)));
    return Check(closed);
  }

  errors::Result<void> Consume(const logger::Context& ctx, const std::vector<std::string>& topic, int splitN,
                               Handler handler) override {
    const std::string* queue = Queue(ctx);
    if (!queue) return errors::Err(errors::New("context queue not found"));
    const std::string* exchange = Exchange(ctx);
    if (!exchange) return errors::Err(errors::New("context exchange not found"));
    std::string key = Join(topic, ".");

    auto dialed = Conn::Dial(url_);
    NB_TRY(dialed);
    auto c = std::make_shared<Consumer>();
    // The tag equals the binding key, which is how UnSubscription finds the consumer again from
    // the same topic.
    c->tag = key;
    c->conn = std::move(*dialed);
    amqp_connection_state_t st = c->conn->st();
    amqp_table_t none = amqp_empty_table;

    // On failure the consumer's own connection is closed, and its channel with it.
    amqp_channel_open(st, kChannel);
    if (auto r = Check(amqp_get_rpc_reply(st)); !r) return r;
    // The flags make the queue durable, shared and auto-deleted: it outlives a broker restart but
    // disappears when its last consumer leaves.
    amqp_queue_declare(st, kChannel, Bytes(*queue), 0, 1, 0, 1, none);
    if (auto r = Check(amqp_get_rpc_reply(st)); !r) return r;
    amqp_exchange_declare(st, kChannel, Bytes(*exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0, none);
    if (auto r = Check(amqp_get_rpc_reply(st)); !r) return r;
    amqp_queue_bind(st, kChannel, Bytes(*queue), Bytes(*exchange), Bytes(key), none);
    if (auto r = Check(amqp_get_rpc_reply(st)); !r) return r;
    amqp_basic_qos(st, kChannel, 0, 1, 0);
    if (auto r = Check(amqp_get_rpc_reply(st)); !r) return r;
    // The fourth-last flag group sets no_ack, so the broker regards a message as done once sent. A
    // message whose handler throws is therefore not redelivered.
    amqp_basic_consume(st, kChannel, Bytes(*queue), Bytes(key), 0, 1, 0, none);
    if (auto r = Check(amqp_get_rpc_reply(st)); !r) return r;

    {
      std::lock_guard l(consumers_mu_);
      // closed_flag takes mu_ inside consumers_mu_. Code that needs both locks must keep this
      // order; Close avoids nesting them.
      if (closed_flag()) return errors::Err(errors::New("rabbitmq connection closed"));
      consumers_.push_back(c);
    }
    // The captured shared_ptr keeps the Consumer alive for its thread even after it has left the
    // list.
    c->thread = std::thread([c, handler = std::move(handler), splitN] { Deliver(*c, handler, splitN); });
    return {};
  }

  // Cancels all consumers with this topic's tag, waits for their threads and returns the first
  // error met. A handler must not cancel its own topic, as the wait would be for its own thread.
  errors::Result<void> UnSubscription(const logger::Context&, const std::vector<std::string>& topic) override {
    std::string tag = Join(topic, ".");
    std::list<std::shared_ptr<Consumer>> found;
    {
      std::lock_guard l(consumers_mu_);
      for (auto it = consumers_.begin(); it != consumers_.end();) {
        if ((*it)->tag == tag) {
          // Taking the consumer off the list makes this call its sole owner, so Close cannot join
          // the same thread and the promise's future is fetched only once.
          found.push_back(*it);
          it = consumers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Cancelling a tag no consumer carries is no error, as with the broker.
    errors::Result<void> res;
    for (auto& c : found) {
      auto done = c->cancelled.get_future();
      c->cancel = true;
      auto r = done.get();
      c->thread.join();
      if (!r && res) res = r;
    }
    return res;
  }

 private:
  // A value in the context wins over the configured one, and null means neither is set. The
  // pointer refers into the context or conf_, so it must not outlive them.
  const std::string* Exchange(const logger::Context& ctx) const {
    if (const auto* e = ExchangeFrom(ctx)) return e;
    return conf_.Exchange.empty() ? nullptr : &conf_.Exchange;
  }
  const std::string* Queue(const logger::Context& ctx) const {
    if (const auto* q = QueueFrom(ctx)) return q;
    return conf_.Queue.empty() ? nullptr : &conf_.Queue;
  }
  bool closed_flag() {
    std::lock_guard l(mu_);
    return closed_;
  }

  // Runs the deliveries of one consumer one at a time until the stream ends
  // (cancel, close, or a broken connection). Reading with a short timeout
  // keeps the heartbeats going and lets stop and cancel requests in.
  static void Deliver(Consumer& c, const Handler& handler, int splitN) {
    amqp_connection_state_t st = c.conn->st();
    // Records that the promise has been fulfilled, since setting it a second time would throw.
    bool answered = false;
    while (!c.stop) {
      if (c.cancel) {
        amqp_basic_cancel(st, kChannel, Bytes(c.tag));
        c.cancelled.set_value(Check(amqp_get_rpc_reply(st)));
        answered = true;
        break;
      }
      // Lets the library reuse memory of earlier frames, which would otherwise pile up over a
      // long-lived connection.
      amqp_maybe_release_buffers(st);
      amqp_envelope_t env;
      timeval tv{0, 200 * 1000};
      auto r = amqp_consume_message(st, &env, &tv, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        // Both texts are copied out before the envelope that owns their bytes is destroyed.
        std::string key = Text(env.routing_key);
        std::string body = Text(env.message.body);
        amqp_destroy_envelope(&env);
        try {
          // The key is the message's own routing key, which can differ from a binding key with
          // wildcards. No heartbeats are sent while the handler runs, so it should stay short
          // compared with kHeartbeat. Catching its exceptions keeps one bad message from ending
          // the thread.
          handler(key, SplitN(key, ".", splitN), body);
        } catch (const std::exception& e) {
          logger::Errorf("rabbitmq handler of %s failed: %s", key, e.what());
        }
        continue;
      }
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) continue;
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        // A method instead of a delivery: the broker cancelled the consumer
        // or closed the channel or the connection.
        amqp_frame_t frame;
        // The library leaves the unexpected frame queued, so it has to be read here before
        // consuming can go on.
        if (amqp_simple_wait_frame(st, &frame) != AMQP_STATUS_OK) break;
        if (frame.frame_type != AMQP_FRAME_METHOD) continue;
        if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
          amqp_channel_close_ok_t ok{};
          amqp_send_method(st, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          break;
        }
        if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
          amqp_connection_close_ok_t ok{};
          amqp_send_method(st, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          break;
        }
        if (frame.payload.method.id == AMQP_BASIC_CANCEL_METHOD) break;
        continue;
      }
      break;  // the connection is gone
    }
    // Wait for a cancel that comes after the stream ended, so UnSubscription
    // never blocks on a finished consumer.
    while (!answered && !c.stop) {
      if (c.cancel) {
        c.cancelled.set_value({});
        answered = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    logger::Dropped(c.conn->Close(), "AMQP连接的关闭");
  }

  // Keeps the publishing connection's heartbeats going while it is idle:
  // the library only sends and checks them inside its own calls.
  void Pump() {
    std::unique_lock l(mu_);
    while (!closed_) {
      // The wait releases mu_, which is when publications get their turn. Close's notification
      // cuts the second short.
      pump_cv_.wait_for(l, std::chrono::seconds(1));
      if (closed_ || !pub_) break;
      amqp_frame_t frame;
      // A zero timeout makes this a poll, so mu_ is not held waiting for the network.
      timeval zero{0, 0};
      int rc = amqp_simple_wait_frame_noblock(pub_->st(), &frame, &zero);
      if (rc == AMQP_STATUS_OK && frame.frame_type == AMQP_FRAME_METHOD &&
          frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
        amqp_connection_close_ok_t ok{};
        amqp_send_method(pub_->st(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      }
    }
  }

  config::RabbitMQConf conf_;
  std::string url_;

  std::mutex mu_;  // the publishing connection and closed_
  std::unique_ptr<Conn> pub_;
  bool closed_ = false;
  std::condition_variable pump_cv_;
  std::thread pump_;

  std::mutex consumers_mu_;
  std::list<std::shared_ptr<Consumer>> consumers_;
};

}  // namespace

errors::Result<RabbitMQInstance> NewRabbitMQ(const config::RabbitMQConf& conf) {
  auto c = std::make_shared<Client>(conf);
  if (auto r = c->Start(); !r) return errors::Err(errors::Errorf("创建AMQP客户端错误: %+v", r.error()));
  // The closing function shares ownership of the client, so it stays valid even after the
  // instance's own pointer is gone.
  return RabbitMQInstance{c, [c] { c->Close(); }};
}

}  // namespace nb::service::mq
