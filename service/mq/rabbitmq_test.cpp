// Runs against the test broker at NB_AMQP_URL. Every test names its own
// exchanges and queues and deletes the exchanges it made.

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <optional>

#include "service/mq/mq.h"
#include "service/mq/rabbitmq.h"
#include "service/mq/test_util.h"

namespace nb::service::mq {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Inbox;
using testing::Unique;
using Parts = std::vector<std::string>;

// Turns NB_AMQP_URL into client settings. ASSERT cannot be used in a function that returns a
// value, so an unset variable is recorded as a failure and yields an empty Host, which callers
// check before connecting.
config::RabbitMQConf SharedConf() {
  std::string url = testing::Env("NB_AMQP_URL");
  EXPECT_FALSE(url.empty()) << "NB_AMQP_URL is not set: start the rabbitmq test server";
  config::RabbitMQConf c;
  if (url.empty()) return c;
  amqp_connection_info info{};
  // amqp_parse_url cuts up the buffer in place and leaves info pointing into it, so the fields are
  // copied out while url is still alive.
  EXPECT_EQ(amqp_parse_url(url.data(), &info), AMQP_STATUS_OK) << url;
  c.Host = info.host;
  c.Port = info.port;
  c.Username = info.user;
  c.Password = info.password;
  // A URL that ends in a bare slash gives an empty vhost, which is taken as "/".
  c.VHost = *info.vhost ? info.vhost : "/";
  return c;
}

// Lends the string's bytes without copying them, so s must outlive the library call that gets the
// result.
amqp_bytes_t B(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string S(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

struct Delivery {
  std::string exchange, routing_key, body, content_type;
  int delivery_mode = 0;
};

// A plain connection of the library, to see from outside what ours does.
class Raw {
 public:
  explicit Raw(const config::RabbitMQConf& c) {
    st_ = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(st_);
    // Each step needs the one before: login the open socket, the channel the login. A failure
    // leaves ok_ false, which SetUp checks before a test uses the connection.
    ok_ = amqp_socket_open(sock, c.Host.c_str(), static_cast<int>(c.Port)) == AMQP_STATUS_OK &&
          amqp_login(st_, c.VHost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                     c.Username.c_str(), c.Password.c_str())
                  .reply_type == AMQP_RESPONSE_NORMAL;
    if (ok_) {
      amqp_channel_open(st_, 1);
      ok_ = amqp_get_rpc_reply(st_).reply_type == AMQP_RESPONSE_NORMAL;
    }
  }
  // The exchanges are deleted over channel 1 before the connection is closed. The if_unused
  // argument is 0, so a queue still bound does not hold a deletion back.
  ~Raw() {
    for (const auto& e : exchanges_) {
      amqp_exchange_delete(st_, 1, B(e), 0);
      amqp_get_rpc_reply(st_);
    }
    amqp_connection_close(st_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(st_);
  }
  bool ok() const { return ok_; }

  // Declared as the client declares it; deleted again at the end.
  bool Exchange(const std::string& name) {
    exchanges_.push_back(name);
    // The four numbers mean not passive, durable, not auto-delete and not internal. The broker
    // refuses to redeclare an exchange with other values, so they must match the client's.
    amqp_exchange_declare(st_, 1, B(name), amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
    return amqp_get_rpc_reply(st_).reply_type == AMQP_RESPONSE_NORMAL;
  }
  // Only books the name for deletion by the destructor; meant for exchanges this class did not
  // declare itself.
  void Forget(const std::string& exchange) { exchanges_.push_back(exchange); }

  // A private queue bound to the exchange, consumed by this connection.
  bool Watch(const std::string& exchange, const std::string& key) {
    // The empty name makes the broker choose one. The queue is exclusive and auto-delete, so it
    // goes away with this connection.
    auto* q = amqp_queue_declare(st_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    if (!q) return false;
    std::string name = S(q->queue);
    amqp_queue_bind(st_, 1, B(name), B(exchange), B(key), amqp_empty_table);
    if (amqp_get_rpc_reply(st_).reply_type != AMQP_RESPONSE_NORMAL) return false;
    // The second flag turns acknowledgements off, so Next has nothing to ack. The binding is
    // already in place here, so what is published after Watch returns can reach Next.
    amqp_basic_consume(st_, 1, B(name), amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
    return amqp_get_rpc_reply(st_).reply_type == AMQP_RESPONSE_NORMAL;
  }
  // Waits up to the given seconds for one message; a timeout and a broken connection both give
  // nullopt.
  std::optional<Delivery> Next(int seconds = 10) {
    amqp_envelope_t env;
    timeval tv{seconds, 0};
    amqp_maybe_release_buffers(st_);
    if (amqp_consume_message(st_, &env, &tv, 0).reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
    Delivery d{S(env.exchange), S(env.routing_key), S(env.message.body), "", 0};
    if (env.message.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) {
      d.content_type = S(env.message.properties.content_type);
    }
    if (env.message.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) {
      d.delivery_mode = env.message.properties.delivery_mode;
    }
    amqp_destroy_envelope(&env);
    return d;
  }
  // Whether the queue exists, asked on a channel of its own (a refusal closes it).
  bool QueueExists(const std::string& name) {
    amqp_channel_open(st_, 2);
    if (amqp_get_rpc_reply(st_).reply_type != AMQP_RESPONSE_NORMAL) return false;
    // The flag after the name makes the declaration passive: it asks for the queue and creates
    // nothing. A missing queue makes the broker close channel 2.
    amqp_queue_declare(st_, 2, B(name), 1, 0, 0, 0, amqp_empty_table);
    auto r = amqp_get_rpc_reply(st_);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      amqp_channel_close(st_, 2, AMQP_REPLY_SUCCESS);
      return true;
    }
    // The broker's close must be answered before channel number 2 can be opened again, as happens
    // when a test polls this method.
    amqp_channel_close_ok_t ok{};
    amqp_send_method(st_, 2, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    return false;
  }

 private:
  amqp_connection_state_t st_ = nullptr;
  bool ok_ = false;
  std::vector<std::string> exchanges_;
};

class RabbitMQClient : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = SharedConf();
    ASSERT_FALSE(conf_.Host.empty());
    raw_ = std::make_unique<Raw>(conf_);
    ASSERT_TRUE(raw_->ok()) << "cannot reach the test broker";
  }
  void TearDown() override {
    // Client cleanups run while raw_ still lives; only then does its destructor delete the
    // exchanges the clients used.
    for (auto& c : cleanups_) c();
    raw_.reset();
  }
  std::shared_ptr<MQ> Client(const config::RabbitMQConf& conf) {
    config::MQConf all;
    all.MQType = "rabbit";  // any letter case
    all.RabbitMQ = conf;
    auto r = NewMQ(all);
    EXPECT_TRUE(r.has_value()) << r.error().Error();
    if (!r) return nullptr;
    cleanups_.push_back(r->cleanup);
    return r->mq;
  }
  config::RabbitMQConf conf_;
  std::unique_ptr<Raw> raw_;
  std::vector<Cleanup> cleanups_;
};

TEST_F(RabbitMQClient, PublishJoinsPartsWithDot) {
  auto mq = Client(conf_);
  ASSERT_TRUE(mq);
  std::string ex = Unique("nb.ex");
  ASSERT_TRUE(raw_->Exchange(ex));
  ASSERT_TRUE(raw_->Watch(ex, "#"));
  // Four bytes, v, zero, x and 0xff, with the length given because a plain C string would end at
  // the zero. The test expects the body back unchanged.
  std::string payload("v\0x\xff", 4);
  auto r = mq->Publish(WithExchange({}, ex), {"data", "p1", "t1", "r1"}, payload);
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  auto d = raw_->Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->exchange, ex);
  EXPECT_EQ(d->routing_key, "data.p1.t1.r1");
  EXPECT_EQ(d->body, payload);
  EXPECT_EQ(d->content_type, "text/plain");
  EXPECT_EQ(d->delivery_mode, 1);
}

TEST_F(RabbitMQClient, ConsumeSplitsRoutingKeyOneDeliveryAtATime) {
  auto mq = Client(conf_);
  ASSERT_TRUE(mq);
  std::string ex = Unique("nb.ex"), q = Unique("nb.q");
  // The test does not declare this exchange itself; it counts on Consume to do so before the first
  // Publish.
  raw_->Forget(ex);
  auto ctx = WithQueue(WithExchange({}, ex), q);
  std::atomic<int> running{0}, most{0};
  Inbox in;
  auto r = mq->Consume(ctx, {"data", "#"}, 4, [&](const std::string& t, const Parts& p, const std::string& b) {
    int now = ++running;
    most = std::max(most.load(), now);
    (void)Eventually([&] { return running.load() > 1; }, 2ms, 1ms);  // room for an overlapping delivery
    --running;
    // Added last, so once eleven messages are in, their handler calls have finished updating most.
    in.Add({t, p, b});
  });
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  ASSERT_TRUE(mq->Publish(ctx, {"data", "p1", "t1", "r1", "x"}, "first").has_value());
  // other.p1 does not match data.#, so it must not reach the queue. If it did, it would come
  // second and shift the payloads checked below.
  ASSERT_TRUE(mq->Publish(ctx, {"other", "p1"}, "not bound").has_value());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(mq->Publish(ctx, {"data", std::to_string(i)}, std::to_string(i)).has_value());
  ASSERT_TRUE(in.WaitFor(11));
  auto got = in.Got();
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0].topic, "data.p1.t1.r1.x");
  // The limit of 4 caps the parts: data.p1.t1.r1.x has five words, and the last part keeps the
  // rest, r1.x.
  EXPECT_EQ(got[0].parts, (Parts{"data", "p1", "t1", "r1.x"}));
  EXPECT_EQ(got[0].payload, "first");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i + 1].payload, std::to_string(i));
  EXPECT_EQ(most.load(), 1);
}

TEST_F(RabbitMQClient, MissingExchangeOrQueueIsRefused) {
  auto mq = Client(conf_);  // no Exchange or Queue settings
  ASSERT_TRUE(mq);
  std::string ex = Unique("nb.ex");
  auto noop = [](const std::string&, const Parts&, const std::string&) {};
  // Each consume case leaves out just one of the two names, so the expected text shows which one
  // was found missing.
  struct Case {
    std::string name;
    std::function<errors::Result<void>()> call;
    std::string want;
  } cases[] = {
      {"publish", [&] { return mq->Publish({}, {"data", "p1"}, "x"); }, "context exchange not found"},
      {"consume", [&] { return mq->Consume(WithExchange({}, ex), {"data", "#"}, -1, noop); },
       "context queue not found"},
      {"consume without exchange", [&] { return mq->Consume(WithQueue({}, Unique("nb.q")), {"data"}, -1, noop); },
       "context exchange not found"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Error(), c.want) << c.name;
  }
  // The broker refuses a publication to an exchange that does not exist.
  auto missing = mq->Publish(WithExchange({}, Unique("nb.missing")), {"data"}, "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Error().find("404"), std::string::npos) << missing.error().Error();
  // None of this spoiled the connection.
  ASSERT_TRUE(raw_->Exchange(ex));
  ASSERT_TRUE(raw_->Watch(ex, "data.#"));
  auto r = mq->Publish(WithExchange({}, ex), {"data", "p1"}, "after");
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  auto d = raw_->Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, "after");
}

TEST_F(RabbitMQClient, SettingsNameExchangeAndQueueWhenContextDoesNot) {
  auto conf = conf_;
  conf.Exchange = Unique("nb.ex.setting");
  conf.Queue = Unique("nb.q.setting");
  raw_->Forget(conf.Exchange);
  auto mq = Client(conf);
  ASSERT_TRUE(mq);
  Inbox in;
  auto r = mq->Consume({}, {"data", "#"}, -1, in.Handler());
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  EXPECT_TRUE(raw_->QueueExists(conf.Queue));
  r = mq->Publish({}, {"data", "p1"}, "by setting");
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  ASSERT_TRUE(in.WaitFor(1));
  EXPECT_EQ(in.Got()[0].payload, "by setting");

  // A context that names an exchange wins over the setting.
  std::string other = Unique("nb.ex.ctx");
  ASSERT_TRUE(raw_->Exchange(other));
  // The consumer above listens on the exchange from the settings, so a message seen through this
  // one proves that the context's name was used.
  ASSERT_TRUE(raw_->Watch(other, "#"));
  r = mq->Publish(WithExchange({}, other), {"data", "p2"}, "by context");
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  auto d = raw_->Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->exchange, other);
  EXPECT_EQ(d->body, "by context");
}

TEST_F(RabbitMQClient, UnSubscriptionCancelsTheConsumer) {
  auto mq = Client(conf_);
  ASSERT_TRUE(mq);
  std::string ex = Unique("nb.ex"), q = Unique("nb.q");
  raw_->Forget(ex);
  auto ctx = WithQueue(WithExchange({}, ex), q);
  Inbox in;
  ASSERT_TRUE(mq->Consume(ctx, {"data", "*"}, -1, in.Handler()).has_value());
  ASSERT_TRUE(mq->Publish(ctx, {"data", "a"}, "1").has_value());
  ASSERT_TRUE(in.WaitFor(1));
  // Seeing the queue first gives its later absence a meaning.
  ASSERT_TRUE(raw_->QueueExists(q));
  ASSERT_TRUE(mq->UnSubscription(ctx, {"data", "*"}).has_value());
  // The queue goes away with its last consumer.
  EXPECT_TRUE(Eventually([&] { return !raw_->QueueExists(q); }, 10s));
  EXPECT_TRUE(mq->UnSubscription(ctx, {"never", "consumed"}).has_value());
}

TEST(RabbitMQClientDial, FailureIsReported) {
  auto conf = SharedConf();
  ASSERT_FALSE(conf.Host.empty());
  // The prefix makes the password differ from the right one whatever that is, so it is the login
  // that fails.
  conf.Password = "not-" + conf.Password;
  config::MQConf all;
  all.MQType = "RABBIT";
  all.RabbitMQ = conf;
  auto r = NewMQ(all);
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // detail after it free.
  EXPECT_EQ(r.error().Error().rfind("创建AMQP客户端错误: ", 0), 0u) << r.error().Error();
}

}  // namespace
}  // namespace nb::service::mq
