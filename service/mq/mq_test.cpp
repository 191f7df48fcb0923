#include "service/mq/mq.h"

#include <amqp.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "service/mq/mqtt.h"

namespace nb::service::mq {
namespace {

using Parts = std::vector<std::string>;

TEST(MQSplitN, CountsLikeTheTopicRules) {
  struct Case {
    std::string s;
    int n;
    Parts want;
  } cases[] = {
      {"data/p1/t1/r1/x", 4, {"data", "p1", "t1", "r1/x"}},
      {"data/p1/t1/r1/x", -1, {"data", "p1", "t1", "r1", "x"}},
      {"data/p1/t1/r1/x", 0, {}},
      {"data/p1/t1/r1/x", 1, {"data/p1/t1/r1/x"}},
      {"data/p1", 9, {"data", "p1"}},
      {"a//b/", -1, {"a", "", "b", ""}},
      {"", 3, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitN(c.s, "/", c.n), c.want) << c.s << " " << c.n;
  EXPECT_EQ(SplitN("data.p1.t1.r1.x", ".", 4), (Parts{"data", "p1", "t1", "r1.x"}));
  EXPECT_EQ(Join({"data", "p1", "t1", "r1"}, "/"), "data/p1/t1/r1");
  EXPECT_EQ(Join({"data", "p1", "t1", "r1"}, "."), "data.p1.t1.r1");
  EXPECT_EQ(Join({}, "."), "");
}

TEST(MQTopicMatches, WildcardsOfTheFilter) {
  struct Case {
    std::string filter, topic;
    bool want;
  } cases[] = {
      {"data/#", "data/p1/t1/r1/x", true}, {"data/#", "data", true},        {"data/#", "datax/p1", false},
      {"data/+/t1", "data/p1/t1", true},   {"data/+/t1", "data/p1/t2", false}, {"data/+", "data/p1/t1", false},
      {"data/p1", "data/p1", true},        {"data/p1", "data/p1/t1", false}, {"#", "$SYS/broker", false},
      {"+/x", "a/x", true},                {"data/+/+", "data/p1/", true},
      // empty levels are levels of their own
      {"a//b", "a//b", true},              {"a/+/b", "a//b", true},          {"a/+/b", "a/b", false},
      {"a", "a/", false},                  {"a/", "a", false},               {"a/#", "a/", true},
      {"+", "", true},                     {"#", "", true},                  {"", "", true},
      {"", "a", false},                    {"a/b/#", "a", false},            {"+/+", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TopicMatches(c.filter, c.topic), c.want) << c.filter << " " << c.topic;
}

TEST(MQAddress, MQTTAddress) {
  config::MQTTConf c;
  c.Host = "broker.local";
  c.Port = 1883;
  EXPECT_EQ(DNS(c), "tcp://broker.local:1883");
}

// User name, password and virtual host are escaped, so the AMQP library reads
// back exactly what the settings hold.
TEST(MQAddress, AMQPAddressEscapesCredentials) {
  struct Case {
    std::string user, password, vhost, want;
  } cases[] = {
      {"guest", "guest", "", "amqp://guest:guest@mq.local:5672/"},
      {"guest", "guest", "/", "amqp://guest:guest@mq.local:5672/%2F"},
      {"us@er:x", "p@ss/w:rd%#?", "prod/a", "amqp://us%40er%3Ax:p%40ss%2Fw%3Ard%25%23%3F@mq.local:5672/prod%2Fa"},
  };
  for (const auto& k : cases) {
    config::RabbitMQConf c;
    c.Host = "mq.local";
    c.Port = 5672;
    c.Username = k.user;
    c.Password = k.password;
    c.VHost = k.vhost;
    std::string url = DNS(c);
    EXPECT_EQ(url, k.want);
    amqp_connection_info info{};
    ASSERT_EQ(amqp_parse_url(url.data(), &info), AMQP_STATUS_OK) << url;
    EXPECT_STREQ(info.user, k.user.c_str());
    EXPECT_STREQ(info.password, k.password.c_str());
    EXPECT_STREQ(info.host, "mq.local");
    EXPECT_EQ(info.port, 5672);
    EXPECT_STREQ(info.vhost, k.vhost.c_str());
  }
}

TEST(MQNew, UnknownTypeFails) {
  for (const char* type : {"kafka", "", "MQTT5"}) {
    config::MQConf c;
    c.MQType = type;
    auto r = NewMQ(c);
    ASSERT_FALSE(r.has_value()) << type;
    EXPECT_EQ(r.error().Error(), "未知mq类型");
  }
}

TEST(MQClientID, PrefixAndNewObjectID) {
  std::string a = NewClientID("core"), b = NewClientID("core");
  EXPECT_EQ(a.size(), 29u);
  EXPECT_TRUE(std::regex_match(a, std::regex("core_[0-9a-f]{24}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(NewClientID(""), "");
}

TEST(MQContext, ExchangeAndQueueValues) {
  logger::Context base;
  EXPECT_EQ(ExchangeFrom(base), nullptr);
  EXPECT_EQ(QueueFrom(base), nullptr);
  auto ctx = WithQueue(WithExchange(base, "ex1"), "q1");
  ASSERT_NE(ExchangeFrom(ctx), nullptr);
  ASSERT_NE(QueueFrom(ctx), nullptr);
  EXPECT_EQ(*ExchangeFrom(ctx), "ex1");
  EXPECT_EQ(*QueueFrom(ctx), "q1");
  EXPECT_EQ(*ExchangeFrom(WithExchange(ctx, "ex2")), "ex2");
  EXPECT_EQ(*ExchangeFrom(ctx), "ex1");  // the original is untouched
  EXPECT_EQ(ExchangeFrom(base), nullptr);
}

}  // namespace
}  // namespace nb::service::mq
