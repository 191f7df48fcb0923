// Runs against the test broker at NB_MQTT_ADDR; the restart test starts a
// broker of its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "logger/logger.h"
#include "service/config/config.h"
#include "service/mq/mq.h"
#include "service/mq/mqtt.h"
#include "service/mq/test_util.h"
#include "tests/support/log_capture.h"

extern char** environ;

namespace nb::service::mq {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Inbox;
using testing::Unique;
using Parts = std::vector<std::string>;

// A socket bound to an ephemeral loopback port, listening with `backlog`
// unless that is negative; -1 when the system refuses.
int LoopbackSocket(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (backlog >= 0 && ::listen(fd, backlog) != 0) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

config::MQTTConf ConfFor(const std::string& uri) {
  // "tcp://host:port"
  config::MQTTConf c;
  auto rest = uri.substr(uri.find("://") + 3);
  auto colon = rest.rfind(':');
  c.Host = rest.substr(0, colon);
  c.Port = std::stoll(rest.substr(colon + 1));
  return c;
}

config::MQTTConf SharedConf() {
  std::string addr = testing::Env("NB_MQTT_ADDR");
  EXPECT_FALSE(addr.empty()) << "NB_MQTT_ADDR is not set: start the mosquitto test server";
  if (addr.empty()) return {};
  return ConfFor(addr);
}

// A plain client of the library on its own loop thread, to see from outside
// what ours sends.
class Raw {
 public:
  struct Message {
    std::string topic, payload;
    int qos = 0;
    bool retain = false;
  };

  explicit Raw(const std::string& uri, std::string id = "") {
    static std::once_flag init;
    std::call_once(init, [] { ::mosquitto_lib_init(); });
    const auto conf = ConfFor(uri);
    m_ = mosquitto_new((id.empty() ? Unique("raw") : id).c_str(), true, this);
    mosquitto_connect_callback_set(m_, [](mosquitto*, void* self, int rc) { Of(self).Done(rc == 0 ? 0 : -1); });
    mosquitto_publish_callback_set(m_, [](mosquitto*, void* self, int mid) { Of(self).Done(mid); });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int mid, int, const int*) { Of(self).Done(mid); });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* m) {
      std::string payload;
      if (m->payloadlen > 0) payload.assign(static_cast<const char*>(m->payload), m->payloadlen);
      Of(self).Got({m->topic, std::move(payload), m->qos, m->retain});
    });
    std::unique_lock l(mu_);
    int rc = mosquitto_connect(m_, conf.Host.c_str(), static_cast<int>(conf.Port), 60);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(m_);
    EXPECT_EQ(rc, MOSQ_ERR_SUCCESS) << mosquitto_strerror(rc);
    // The CONNACK counts as the acknowledgement with id 0.
    EXPECT_TRUE(cv_.wait_for(l, 10s, [&] { return done_.count(0) > 0; })) << "no CONNACK from " << uri;
  }
  ~Raw() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  void Sub(const std::string& filter) {
    Await([&](int* mid) { return mosquitto_subscribe(m_, mid, filter.c_str(), 0); });
  }
  // Returns once the message is written.
  void Pub(const std::string& topic, const std::string& payload) {
    Await([&](int* mid) {
      return mosquitto_publish(m_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
    });
  }
  std::optional<Message> Next(std::chrono::milliseconds d = 10s) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, d, [&] { return !inbox_.empty(); })) return std::nullopt;
    Message m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

 private:
  static Raw& Of(void* self) { return *static_cast<Raw*>(self); }
  void Done(int mid) {
    std::lock_guard l(mu_);
    done_.insert(mid);
    cv_.notify_all();
  }
  void Got(Message m) {
    std::lock_guard l(mu_);
    inbox_.push_back(std::move(m));
    cv_.notify_all();
  }
  // Held across the call: the acknowledgement may come before it returns.
  template <class Send>
  void Await(Send send) {
    std::unique_lock l(mu_);
    int mid = 0;
    const int rc = send(&mid);
    ASSERT_EQ(rc, MOSQ_ERR_SUCCESS) << mosquitto_strerror(rc);
    ASSERT_TRUE(cv_.wait_for(l, 10s, [&] { return done_.erase(mid) > 0; })) << "no acknowledgement of " << mid;
  }

  mosquitto* m_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> done_;
  std::deque<Message> inbox_;
};

std::string Uri(const config::MQTTConf& c) { return DNS(c); }

TEST(MQTTClient, PublishJoinsPartsWithSlash) {
  auto conf = SharedConf();
  ASSERT_FALSE(conf.Host.empty());
  config::MQConf all;
  all.MQType = "mqtt";  // any letter case
  all.MQTT = conf;
  auto inst = NewMQ(all);
  ASSERT_TRUE(inst.has_value()) << inst.error().Error();

  std::string data = Unique("data");
  Raw watcher(Uri(conf));
  watcher.Sub(data + "/#");
  std::string payload("v\0x\xff", 4);  // bytes go out unchanged
  ASSERT_TRUE(inst->mq->Publish({}, {data, "p1", "t1", "r1"}, payload).has_value());
  auto m = watcher.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, data + "/p1/t1/r1");
  EXPECT_EQ(m->payload, payload);
  EXPECT_EQ(m->qos, 0);
  EXPECT_FALSE(m->retain);
  inst->cleanup();
}

// A part that cannot be in a topic name (a NUL, which would cut the name
// short to another topic, or a wildcard) fails the publish; nothing goes out
// and the connection stays usable.
TEST(MQTTClient, PublishRefusesTopicsThatCannotBeNamed) {
  auto conf = SharedConf();
  ASSERT_FALSE(conf.Host.empty());
  auto inst = NewMQTT(conf);
  ASSERT_TRUE(inst.has_value()) << inst.error().Error();
  std::string data = Unique("named");
  Raw watcher(Uri(conf));
  watcher.Sub(data + "/#");
  for (const std::string& part : {std::string("r1\0other", 8), std::string("r+"), std::string("r#")})
    EXPECT_FALSE(inst->mq->Publish({}, {data, part}, "x").has_value()) << part;
  ASSERT_TRUE(inst->mq->Publish({}, {data, "r1"}, "after").has_value());
  auto m = watcher.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, data + "/r1");
  EXPECT_EQ(m->payload, "after");
  inst->cleanup();
}

// Publishing does not wait for each send; a burst larger than what the
// client lets queue still arrives whole and in order.
TEST(MQTTClient, ABurstOfPublishesArrivesWholeAndInOrder) {
  auto conf = SharedConf();
  ASSERT_FALSE(conf.Host.empty());
  auto inst = NewMQTT(conf);
  ASSERT_TRUE(inst.has_value()) << inst.error().Error();
  std::string data = Unique("burst");
  Raw watcher(Uri(conf));
  watcher.Sub(data + "/#");
  constexpr int kCount = 12000;
  for (int i = 0; i < kCount; ++i)
    if (auto r = inst->mq->Publish({}, {data, "p"}, std::to_string(i)); !r) FAIL() << i << ": " << r.error().Error();
  for (int i = 0; i < kCount; ++i) {
    auto m = watcher.Next();
    ASSERT_TRUE(m) << "message " << i << " of " << kCount << " did not arrive";
    ASSERT_EQ(m->payload, std::to_string(i));
  }
  inst->cleanup();
}

TEST(MQTTClient, ConsumePassesWildcardsAndSplitsTopic) {
  auto conf = SharedConf();
  ASSERT_FALSE(conf.Host.empty());
  auto inst = NewMQTT(conf);
  ASSERT_TRUE(inst.has_value()) << inst.error().Error();
  std::string data = Unique("data");
  struct Case {
    Parts filter;
    int splitN;
    Parts want;
  } cases[] = {
      {{data, "#"}, 4, {data, "p1", "t1", "r1/x"}},
      {{data, "+", "t1", "#"}, -1, {data, "p1", "t1", "r1", "x"}},
      {{data, "p1", "+", "r1", "+"}, 0, {}},
  };
  std::vector<std::unique_ptr<Inbox>> boxes;
  for (const auto& c : cases) {
    boxes.push_back(std::make_unique<Inbox>());
    ASSERT_TRUE(inst->mq->Consume({}, c.filter, c.splitN, boxes.back()->Handler()).has_value());
  }
  Raw pub(Uri(conf));
  pub.Pub(data + "/p1/t1/r1/x", "hello");
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    ASSERT_TRUE(boxes[i]->WaitFor(1)) << i;
    auto got = boxes[i]->Got();
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].topic, data + "/p1/t1/r1/x");
    EXPECT_EQ(got[0].parts, cases[i].want) << i;
    EXPECT_EQ(got[0].payload, "hello");
  }
  inst->cleanup();
}

TEST(MQTTClient, UnSubscriptionStopsDelivery) {
  auto conf = SharedConf();
  ASSERT_FALSE(conf.Host.empty());
  auto inst = NewMQTT(conf);
  ASSERT_TRUE(inst.has_value()) << inst.error().Error();
  std::string data = Unique("data");
  Inbox gone, kept;
  ASSERT_TRUE(inst->mq->Consume({}, {data, "gone"}, -1, gone.Handler()).has_value());
  ASSERT_TRUE(inst->mq->Consume({}, {data, "kept"}, -1, kept.Handler()).has_value());
  ASSERT_TRUE(inst->mq->UnSubscription({}, {data, "gone"}).has_value());
  Raw pub(Uri(conf));
  pub.Pub(data + "/gone", "1");
  pub.Pub(data + "/kept", "2");  // the broker keeps the order of one publisher
  ASSERT_TRUE(kept.WaitFor(1));
  EXPECT_TRUE(gone.Got().empty());
  inst->cleanup();
}

TEST(MQTTClient, OrderedHandlersRunOneAtATimeInArrivalOrder) {
  auto conf = SharedConf();
  ASSERT_FALSE(conf.Host.empty());
  conf.Order = true;
  auto inst = NewMQTT(conf);
  ASSERT_TRUE(inst.has_value()) << inst.error().Error();
  std::string data = Unique("data");
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> running{0}, most{0};
  Inbox done;
  ASSERT_TRUE(inst->mq
                  ->Consume({}, {data, "n"}, -1,
                            [&](const std::string& t, const Parts& p, const std::string& b) {
                              int now = ++running;
                              int m = most.load();
                              while (now > m && !most.compare_exchange_weak(m, now)) {
                              }
                              // room for an overlapping delivery to show itself
                              (void)Eventually([&] { return running.load() > 1; }, 2ms, 1ms);
                              {
                                std::lock_guard l(mu);
                                seen.push_back(b);
                              }
                              --running;
                              done.Add({t, p, b});
                            })
                  .has_value());
  Raw pub(Uri(conf));
  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    sent.push_back(std::to_string(i));
    pub.Pub(data + "/n", sent.back());
  }
  ASSERT_TRUE(done.WaitFor(sent.size(), 20s));
  std::lock_guard l(mu);
  EXPECT_EQ(seen, sent);
  EXPECT_EQ(most.load(), 1);
  inst->cleanup();
}

TEST(MQTTClient, UnorderedHandlersMayRunTogether) {
  auto conf = SharedConf();
  ASSERT_FALSE(conf.Host.empty());
  conf.Order = false;
  auto inst = NewMQTT(conf);
  ASSERT_TRUE(inst.has_value()) << inst.error().Error();
  std::string data = Unique("data");
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  Inbox done;
  // Each handler waits until another runs beside it; handled one at a time,
  // they would each give up after the wait and report a most of 1.
  ASSERT_TRUE(inst->mq
                  ->Consume({}, {data, "n"}, -1,
                            [&](const std::string& t, const Parts& p, const std::string& b) {
                              {
                                std::unique_lock l(mu);
                                most = std::max(most, ++running);
                                cv.notify_all();
                                cv.wait_for(l, 5s, [&] { return most >= 2; });
                                --running;
                              }
                              done.Add({t, p, b});
                            })
                  .has_value());
  Raw pub(Uri(conf));
  pub.Pub(data + "/n", "a");
  pub.Pub(data + "/n", "b");
  ASSERT_TRUE(done.WaitFor(2, 20s));
  std::lock_guard l(mu);
  EXPECT_EQ(most, 2);
  inst->cleanup();
}

TEST(MQTTClient, ClientIDFromPrefix) {
  auto conf = SharedConf();
  ASSERT_FALSE(conf.Host.empty());
  conf.ClientIdPrefix = "core";
  auto a = NewMQTT(conf);
  auto b = NewMQTT(conf);
  ASSERT_TRUE(a.has_value()) << a.error().Error();
  ASSERT_TRUE(b.has_value()) << b.error().Error();
  EXPECT_EQ(a->mq->ClientID().size(), 29u);
  EXPECT_EQ(a->mq->ClientID().rfind("core_", 0), 0u);
  EXPECT_NE(a->mq->ClientID(), b->mq->ClientID());
  conf.ClientIdPrefix = "";
  auto c = NewMQTT(conf);  // the broker assigns the id
  ASSERT_TRUE(c.has_value()) << c.error().Error();
  EXPECT_EQ(c->mq->ClientID(), "");
  a->cleanup();
  b->cleanup();
  c->cleanup();
}

TEST(MQTTClient, FirstConnectionFailureIsReturned) {
  // A port nobody listens on: bind one and close it again.
  int port = 0;
  int fd = LoopbackSocket(-1, port);
  ASSERT_GE(fd, 0);
  ::close(fd);
  config::MQTTConf conf;
  conf.Host = "127.0.0.1";
  conf.Port = port;
  conf.ConnectTimeout = 2;
  auto r = NewMQTT(conf);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Error().empty());
}

class FailingCallback : public Callback {
 public:
  FailingCallback(bool fail_connect, bool fail_lost) : fail_connect_(fail_connect), fail_lost_(fail_lost) {}
  errors::Result<void> Connect(MQ&) override {
    if (fail_connect_) return errors::Err(errors::New("boom on connect"));
    return {};
  }
  errors::Result<void> Lost(MQ&) override {
    if (fail_lost_) return errors::Err(errors::New("boom on lost"));
    return {};
  }

 private:
  bool fail_connect_, fail_lost_;
};

// Another client taking over the id makes the broker drop ours; it then
// reconnects by itself.
[[noreturn]] void RunUntilKicked(bool fail_connect, bool fail_lost) {
  auto conf = SharedConf();
  conf.ClientIdPrefix = "core";
  auto inst = NewMQTT(conf);
  if (!inst) std::exit(3);
  inst->mq->Callback(std::make_shared<FailingCallback>(fail_connect, fail_lost));
  Raw thief(Uri(conf), inst->mq->ClientID());
  // The callback's failure ends the process; should it not, the alarm's
  // signal does, after 30 s, and the death test sees the wrong end.
  ::alarm(30);
  for (;;) ::pause();
}

TEST(MQTTClientDeathTest, FailingConnectCallbackEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_FALSE(testing::Env("NB_MQTT_ADDR").empty());
  EXPECT_EXIT(RunUntilKicked(true, false), ::testing::ExitedWithCode(1), "connect callback err, boom on connect");
}

TEST(MQTTClientDeathTest, FailingLostCallbackEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_FALSE(testing::Env("NB_MQTT_ADDR").empty());
  EXPECT_EXIT(RunUntilKicked(false, true), ::testing::ExitedWithCode(1), "lost callback err, boom on lost");
}

// A mosquitto of this test alone, so it can be stopped and started again on
// the same port.
class PrivateBroker {
 public:
  PrivateBroker() {
    char tmpl[] = "/tmp/nb-mq-broker-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    int fd = LoopbackSocket(-1, port_);
    if (fd >= 0) ::close(fd);
    std::ofstream(dir_ + "/mosquitto.conf") << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n";
  }
  ~PrivateBroker() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return port_; }
  // A client's settings for this broker.
  config::MQTTConf Conf() const {
    config::MQTTConf conf;
    conf.Host = "127.0.0.1";
    conf.Port = port_;
    return conf;
  }

  bool Start() {
    std::string conf = dir_ + "/mosquitto.conf", log = dir_ + "/mosquitto.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
    int rc = posix_spawnp(&pid_, "mosquitto", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    return Eventually([&] { return Accepts(); }, 10s);
  }
  // A paused broker keeps its connections but reads nothing from them.
  void Pause() { ::kill(pid_, SIGSTOP); }
  void Resume() { ::kill(pid_, SIGCONT); }
  // Gone at once, reading nothing more: the connections are reset, as when
  // the broker's machine dies.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool Accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

class CountingCallback : public Callback {
 public:
  std::atomic<int> connects{0}, losts{0};
  std::function<errors::Result<void>(MQ&)> on_connect;
  errors::Result<void> Connect(MQ& mq) override {
    auto r = on_connect ? on_connect(mq) : errors::Result<void>{};
    ++connects;
    return r;
  }
  errors::Result<void> Lost(MQ&) override {
    ++losts;
    return {};
  }
};

TEST(MQTTClient, ResubscribesAfterBrokerRestart) {
  std::mutex log_mu;
  std::string log;
  logger::SetOutput([&](std::string_view line) {
    std::lock_guard l(log_mu);
    log.append(line);
  });
  PrivateBroker broker;
  ASSERT_TRUE(broker.Start());
  const config::MQTTConf conf = broker.Conf();
  auto inst = NewMQTT(conf);
  ASSERT_TRUE(inst.has_value()) << inst.error().Error();
  MQ& mq = *inst->mq;

  Inbox own, renewed;
  ASSERT_TRUE(mq.Consume({}, {"data", "#"}, 4, own.Handler()).has_value());
  // The callback way: a consumer renewing its subscription in Connect.
  auto cb = std::make_shared<CountingCallback>();
  cb->on_connect = [&](MQ& m) { return m.Consume({}, {"renewed", "+"}, -1, renewed.Handler()); };
  mq.Callback(cb);
  EXPECT_EQ(cb->connects.load(), 0);  // registered after the first connection
  {
    Raw pub(DNS(conf));
    pub.Pub("data/p1/t1/r1/before", "1");
  }
  ASSERT_TRUE(own.WaitFor(1));

  broker.Stop();
  ASSERT_TRUE(Eventually([&] { return cb->losts.load() >= 1; }, 20s));
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(Eventually([&] { return cb->connects.load() >= 1; }, 40s)) << "no reconnection";
  {
    Raw pub(DNS(conf));
    pub.Pub("data/p1/t1/r1/after", "2");
    pub.Pub("renewed/x", "3");
  }
  ASSERT_TRUE(own.WaitFor(2));
  ASSERT_TRUE(renewed.WaitFor(1));
  auto got = own.Got();
  EXPECT_EQ(got[1].topic, "data/p1/t1/r1/after");
  EXPECT_EQ(got[1].parts, (Parts{"data", "p1", "t1", "r1/after"}));
  EXPECT_EQ(cb->connects.load(), 1);
  inst->cleanup();
  logger::SetOutputStderr();
  std::lock_guard l(log_mu);
  EXPECT_NE(log.find("MQTT Lost错误"), std::string::npos) << log;
  // Once for the first connection, once for the reconnection.
  auto first = log.find("MQTT 已经连接");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("MQTT 已经连接", first + 1), std::string::npos) << log;
}

// Few large messages fill memory as surely as many small ones: once the
// payload a broker has not taken passes the client's bound, a publisher waits
// for its own send, and every message still arrives once the broker reads.
TEST(MQTTClient, AStalledBrokerHoldsPublishersBackByTheBytesUnsent) {
  PrivateBroker broker;
  ASSERT_TRUE(broker.Start());
  auto inst = NewMQTT(broker.Conf());
  ASSERT_TRUE(inst.has_value()) << inst.error().Error();
  MQ& mq = *inst->mq;
  // counted, not kept: the messages would hold 200 MiB
  std::atomic<int> delivered{0};
  auto count = [&](const std::string&, const std::vector<std::string>&, const std::string&) { ++delivered; };
  ASSERT_TRUE(mq.Consume({}, {"big", "+"}, -1, count).has_value());

  broker.Pause();
  // 200 MiB in 800 messages: far below the bound on the number of messages,
  // and far above what the client's bound and any socket buffers hold.
  const std::string payload(256 << 10, 'x');
  constexpr int kCount = 800;
  std::atomic<int> returned{0}, failed{0};
  std::thread publisher([&] {
    for (int i = 0; i < kCount; ++i) {
      if (!mq.Publish({}, {"big", std::to_string(i)}, payload).has_value()) ++failed;
      ++returned;
    }
  });
  // The socket buffers take a few MiB, the client's bound 64: then it waits.
  EXPECT_TRUE(Eventually([&] { return returned.load() >= 250; }, 20s)) << returned.load();
  EXPECT_FALSE(Eventually([&] { return returned.load() == kCount; }, 1s)) << "the publisher was never held back";
  broker.Resume();
  publisher.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(Eventually([&] { return delivered.load() == kCount; }, 60s)) << delivered.load();
  inst->cleanup();
}

// Large messages go out as fast as the broker reads them, also while the
// publisher is held back by the bytes unsent: a client that waits up to a
// second on each message that does not fit the socket buffer needs 15 to 20 s
// for these, one that does not under 2 s (4 s on two busy cores).
TEST(MQTTClient, LargeMessagesGoOutWithoutStalling) {
  auto conf = SharedConf();
  ASSERT_FALSE(conf.Host.empty());
  auto pub = NewMQTT(conf);
  ASSERT_TRUE(pub.has_value()) << pub.error().Error();
  auto sub = NewMQTT(conf);
  ASSERT_TRUE(sub.has_value()) << sub.error().Error();
  const std::string data = Unique("large");
  constexpr int kCount = 30;
  constexpr std::size_t kSize = std::size_t{5} << 20;
  // Message i is kSize bytes of value i (0 is all NULs), so a cut or mixed-up
  // message shows; they are checked as they come, not kept.
  std::atomic<int> whole{0}, broken{0};
  ASSERT_TRUE(sub->mq
                  ->Consume({}, {data, "+"}, -1,
                            [&](const std::string&, const Parts& parts, const std::string& b) {
                              const char c = static_cast<char>(std::stoi(parts[1]));
                              const bool ok = b.size() == kSize && b.find_first_not_of(c) == std::string::npos;
                              ++(ok ? whole : broken);
                            })
                  .has_value());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCount; ++i) {
    auto r = pub->mq->Publish({}, {data, std::to_string(i)}, std::string(kSize, static_cast<char>(i)));
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().Error();
  }
  ASSERT_TRUE(Eventually([&] { return whole.load() + broken.load() == kCount; }, 120s))
      << whole.load() + broken.load() << " of " << kCount << " arrived";
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(broken.load(), 0);
  EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  pub->cleanup();
  sub->cleanup();
}

// The library drops what it still queues for a lost connection without a
// word: a publisher waiting for its send must learn of it, the dropped
// messages must stop counting against the bound, and without a connection a
// publish fails at once instead of being kept.
TEST(MQTTClient, ALostConnectionReleasesHeldPublishersAndFailsNewOnes) {
  nb::tests::LogCapture log;
  PrivateBroker broker;
  ASSERT_TRUE(broker.Start());
  auto inst = NewMQTT(broker.Conf());
  ASSERT_TRUE(inst.has_value()) << inst.error().Error();
  MQ& mq = *inst->mq;
  auto cb = std::make_shared<CountingCallback>();
  mq.Callback(cb);

  broker.Pause();
  // 400 MiB: far past the client's bound and any socket buffers.
  const std::string payload(1 << 20, 'x');
  constexpr int kCount = 400;
  std::atomic<int> returned{0};
  std::atomic<bool> done{false};
  std::string error;  // the publisher's, read after it is joined
  std::thread publisher([&] {
    for (int i = 0; i < kCount; ++i) {
      auto r = mq.Publish({}, {"held", std::to_string(i)}, payload);
      ++returned;
      if (!r) {
        error = r.error().Error();
        break;
      }
    }
    done = true;
  });
  EXPECT_TRUE(Eventually([&] { return returned.load() >= 60; }, 20s)) << returned.load();
  EXPECT_FALSE(Eventually([&] { return done.load(); }, 1s)) << "the publisher was never held back";
  broker.Kill();
  EXPECT_TRUE(Eventually([&] { return done.load(); }, 20s)) << "the held publisher was left waiting";
  if (!done) inst->cleanup();  // so the join below can end
  publisher.join();
  EXPECT_LT(returned.load(), kCount);
  EXPECT_FALSE(error.empty()) << "the held publisher's message was dropped, yet it returned no error";

  ASSERT_TRUE(Eventually([&] { return cb->losts.load() >= 1; }, 20s));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(mq.Publish({}, {"held", "disconnected"}, "1").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

  // Once connected again, a paused broker holds back nobody at first: the
  // dropped messages no longer count as unsent.
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(Eventually([&] { return cb->connects.load() >= 1; }, 40s)) << "no reconnection";
  broker.Pause();
  std::atomic<bool> small_done{false}, small_ok{false};
  std::thread small([&] {
    small_ok = mq.Publish({}, {"held", "after"}, "1").has_value();
    small_done = true;
  });
  EXPECT_TRUE(Eventually([&] { return small_done.load(); }, 5s))
      << "a publisher was held back by messages dropped with the old connection";
  broker.Resume();
  small.join();
  EXPECT_TRUE(small_ok.load());
  inst->cleanup();
  EXPECT_NE(log.Text().find("MQTT publish held/"), std::string::npos) << "the dropped messages were not logged";
}

// After Close nothing reaches the callbacks, a publish fails, and a second
// Close does nothing.
TEST(MQTTClient, CloseIsFinal) {
  PrivateBroker broker;
  ASSERT_TRUE(broker.Start());
  auto inst = NewMQTT(broker.Conf());
  ASSERT_TRUE(inst.has_value()) << inst.error().Error();
  auto cb = std::make_shared<CountingCallback>();
  inst->mq->Callback(cb);
  Inbox got;
  ASSERT_TRUE(inst->mq->Consume({}, {"closed", "#"}, -1, got.Handler()).has_value());
  inst->cleanup();
  inst->cleanup();
  EXPECT_FALSE(inst->mq->Publish({}, {"closed", "x"}, "1").has_value());
  {
    Raw pub(DNS(broker.Conf()));
    pub.Pub("closed/x", "1");
  }
  broker.Stop();
  ASSERT_TRUE(broker.Start());
  EXPECT_FALSE(Eventually([&] { return cb->losts.load() + cb->connects.load() > 0 || !got.Got().empty(); }, 3s))
      << "losts " << cb->losts.load() << ", connects " << cb->connects.load() << ", messages " << got.Got().size();
}

// A listener that reads the CONNECT of each connection and answers it with
// the return code `answer` gives for its protocol level, or not at all.
class FakeBroker {
 public:
  struct Connect {
    std::string protocol;
    int level = 0, flags = 0, keepalive = 0;
    std::string client_id, username, password;
  };
  explicit FakeBroker(std::function<std::optional<int>(int level)> answer) : answer_(std::move(answer)) {
    fd_ = LoopbackSocket(8, port_);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeBroker() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(fd_);
  }
  config::MQTTConf Conf() const {
    config::MQTTConf conf;
    conf.Host = "127.0.0.1";
    conf.Port = port_;
    return conf;
  }
  std::vector<Connect> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      {
        std::lock_guard l(mu_);
        conn_ = c;
        if (stopped_) ::shutdown(c, SHUT_RDWR);
      }
      Handle(c);
      {
        std::lock_guard l(mu_);
        conn_ = -1;
      }
      ::close(c);
    }
  }
  static bool ReadFull(int c, char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(c, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  void Handle(int c) {
    char h = 0;
    if (!ReadFull(c, &h, 1) || static_cast<unsigned char>(h) != 0x10) return;
    std::size_t len = 0;
    for (int shift = 0;; shift += 7) {
      char b = 0;
      if (shift > 21 || !ReadFull(c, &b, 1)) return;
      len |= static_cast<std::size_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    std::string body(len, '\0');
    if (!ReadFull(c, body.data(), len)) return;
    std::size_t pos = 0;
    auto u8 = [&] { return pos < body.size() ? static_cast<unsigned char>(body[pos++]) : 0; };
    auto u16 = [&] {
      const int hi = u8();
      return hi << 8 | u8();
    };
    auto str = [&] {
      const std::size_t n = static_cast<std::size_t>(u16());
      std::string out = body.substr(std::min(pos, body.size()), n);
      pos += n;
      return out;
    };
    Connect got;
    got.protocol = str();
    got.level = u8();
    got.flags = u8();
    got.keepalive = u16();
    got.client_id = str();
    if (got.flags & 0x04) {  // a will: topic and message
      str();
      str();
    }
    if (got.flags & 0x80) got.username = str();
    if (got.flags & 0x40) got.password = str();
    {
      std::lock_guard l(mu_);
      seen_.push_back(got);
    }
    if (auto rc = answer_(got.level)) {
      const char ack[] = {0x20, 0x02, 0x00, static_cast<char>(*rc)};
      if (::write(c, ack, sizeof ack) != static_cast<ssize_t>(sizeof ack) || *rc != 0) return;
    }
    // Kept until the client closes it.
    char buf[256];
    while (::read(c, buf, sizeof buf) > 0) {
    }
  }

  std::function<std::optional<int>(int)> answer_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  bool stopped_ = false;
  int conn_ = -1;
  std::vector<Connect> seen_;
};

// The protocol version asked for: 3.1.1 by default, the bridge forms
// (128 + version) as their base version, and any other value 3.1.1 first,
// then 3.1 when the broker refuses 3.1.1.
TEST(MQTTClient, AsksForTheProtocolVersionOfTheSettings) {
  struct Case {
    std::uint64_t version;
    std::set<int> accepted;  // by the broker
    bool connects;
    std::vector<int> asked;
  } cases[] = {
      {0, {3, 4}, true, {4}},      {3, {3, 4}, true, {3}},   {4, {3, 4}, true, {4}},
      {131, {3, 4}, true, {3}},    {132, {3, 4}, true, {4}}, {5, {3}, true, {4, 3}},
      {4, {3}, false, {4}},        {3, {4}, false, {3}},
  };
  for (const auto& c : cases) {
    FakeBroker fake([&](int level) -> std::optional<int> { return c.accepted.count(level) ? 0 : 1; });
    auto conf = fake.Conf();
    conf.ProtocolVersion = c.version;
    conf.ConnectTimeout = 10;
    auto r = NewMQTT(conf);
    EXPECT_EQ(r.has_value(), c.connects) << "version " << c.version << ": " << (r ? "" : r.error().Error());
    if (r) r->cleanup();
    std::vector<int> asked;
    for (const auto& s : fake.Seen()) {
      asked.push_back(s.level);
      EXPECT_EQ(s.protocol, s.level == 3 ? "MQIsdp" : "MQTT") << "version " << c.version;
    }
    EXPECT_EQ(asked, c.asked) << "version " << c.version;
  }
}

// The CONNECT asks for a clean session with the keep-alive (60 s unless
// set), the credentials that are set, and the client id.
TEST(MQTTClient, ConnectCarriesTheSettings) {
  struct Case {
    std::uint64_t keepalive;
    std::string user, password, prefix;
    int want_keepalive;
  } cases[] = {
      {0, "", "", "", 60},
      {30, "core", "secret", "node", 30},
      {600, "core", "", "", 600},
  };
  for (const auto& c : cases) {
    FakeBroker fake([](int) -> std::optional<int> { return 0; });
    auto conf = fake.Conf();
    conf.KeepAlive = c.keepalive;
    conf.Username = c.user;
    conf.Password = c.password;
    conf.ClientIdPrefix = c.prefix;
    auto r = NewMQTT(conf);
    ASSERT_TRUE(r.has_value()) << r.error().Error();
    const std::string id = r->mq->ClientID();
    r->cleanup();
    auto seen = fake.Seen();
    ASSERT_EQ(seen.size(), 1u) << c.keepalive;
    const auto& s = seen[0];
    EXPECT_TRUE(s.flags & 0x02) << "no clean session";
    EXPECT_EQ(s.keepalive, c.want_keepalive);
    EXPECT_EQ(bool(s.flags & 0x80), !c.user.empty());
    EXPECT_EQ(s.username, c.user);
    EXPECT_EQ(bool(s.flags & 0x40), !c.password.empty());
    EXPECT_EQ(s.password, c.password);
    if (c.prefix.empty()) {
      EXPECT_EQ(id, "");
      EXPECT_EQ(s.client_id, "") << "the broker is to assign the id";
    } else {
      EXPECT_EQ(s.client_id, id);
      EXPECT_EQ(id.rfind(c.prefix + "_", 0), 0u) << id;
    }
  }
  // A password goes only with a user name: such settings are refused before
  // anything is sent.
  FakeBroker fake([](int) -> std::optional<int> { return 0; });
  auto conf = fake.Conf();
  conf.Password = "secret";
  auto r = NewMQTT(conf);
  EXPECT_FALSE(r.has_value());
  if (r) r->cleanup();
  EXPECT_TRUE(fake.Seen().empty());
}

// A broker that takes the connection but never answers, or whose host never
// answers the TCP handshake, costs the connect timeout, not the system's TCP
// timeout of minutes nor the keep-alive.
TEST(MQTTClient, ABrokerThatDoesNotAnswerFailsWithinTheConnectTimeout) {
  FakeBroker silent([](int) -> std::optional<int> { return std::nullopt; });
  // A listener whose queue of connections is full drops new handshakes.
  int full_port = 0;
  int full = LoopbackSocket(0, full_port);
  ASSERT_GE(full, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(full_port));
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  struct Case {
    const char* name;
    int port;
  } cases[] = {{"silent broker", static_cast<int>(silent.Conf().Port)}, {"unanswered handshake", full_port}};
  for (const auto& c : cases) {
    config::MQTTConf conf;
    conf.Host = "127.0.0.1";
    conf.Port = c.port;
    conf.ConnectTimeout = 2;
    conf.KeepAlive = 60;
    const auto start = std::chrono::steady_clock::now();
    auto r = NewMQTT(conf);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.has_value()) << c.name;
    EXPECT_GE(took, 1900ms) << c.name << ": gave up before the timeout";
    EXPECT_LT(took, 10s) << c.name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms";
  }
  ::close(filler);
  ::close(full);
}

}  // namespace
}  // namespace nb::service::mq
