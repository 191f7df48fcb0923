// Realtime subscriptions through the running server: WebSocket clients on
// GET /core/ws/:type, events published on the real MQTT broker. Frames are
// awaited with a deadline, never by sleeping.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <amqp.h>

#include <cstdlib>

#include "json/json.h"
#include "service/mq/mq.h"
#include "service/entitys/user.h"
#include "service/pkg/auth/jwtauth/jwtauth.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"
#include "tests/support/eventually.h"

namespace {

namespace json = nb::json;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

std::string Text(const json::Value& v) { return json::MarshalValue(v).value_or("?"); }
constexpr const char* kHeartbeat = "client send keeplive message!";

// A WebSocket client that keeps one read outstanding and collects frames.
class Client {
 public:
  // Connects to path on the server; false when the handshake failed.
  bool Open(int port, const std::string& path, const std::string& authorization = "") {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    if (!authorization.empty())
      ws_.set_option(websocket::stream_base::decorator(
          [authorization](websocket::request_type& r) { r.set(beast::http::field::authorization, authorization); }));
    ws_.handshake("127.0.0.1", path, ec);
    if (ec) return false;
    Read();
    return true;
  }
  // The next frame within the wait; nothing when none came (closed_ tells
  // whether the server ended the connection).
  std::optional<std::string> Next(std::chrono::milliseconds within = 10s) {
    auto until = std::chrono::steady_clock::now() + within;
    while (frames_.empty() && !closed_ && std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_one_for(until - std::chrono::steady_clock::now());
    }
    if (frames_.empty()) return std::nullopt;
    auto f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  // Waits for the server to end the connection.
  bool Closed(std::chrono::milliseconds within = 10s) {
    auto until = std::chrono::steady_clock::now() + within;
    while (!closed_ && std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_one_for(until - std::chrono::steady_clock::now());
    }
    return closed_;
  }
  void Send(const std::string& text) { ws_.write(net::buffer(text)); }

 private:
  void Read() {
    ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        closed_ = true;
        return;
      }
      frames_.push_back(beast::buffers_to_string(buf_.data()));
      buf_.consume(buf_.size());
      Read();
    });
  }
  net::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  beast::flat_buffer buf_;
  std::deque<std::string> frames_;
  bool closed_ = false;
};

class RealtimeHttp : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  void SetUp() override {
    Start("rt");
    if (HasFatalFailure()) return;
    std::vector<nb::service::entitys::User> users(3);
    users[0].ID = kRoot, users[1].ID = "u1", users[2].ID = "u2";
    for (auto& u : users) u.Name = u.ID;
    auto added = nb::service::reldb::InsertAs(Db(), {}, project, users);
    ASSERT_TRUE(added) << added.error().Error();
  }

  std::string Path(const std::string& type, const std::string& token, const std::string& query = "",
                   const std::string& of = "") {
    std::string p = "/core/ws/" + type + "?x-request-project=" + nb::tests::Escape(of.empty() ? project : of);
    if (!token.empty()) p += "&token=" + nb::tests::Escape(token);
    if (!query.empty()) p += "&query=" + nb::tests::Escape(query);
    return p;
  }
  void Publish(const std::vector<std::string>& topic, const std::string& payload) {
    ASSERT_TRUE((publisher ? publisher : broker.mq)->Publish({}, topic, payload));
  }
  // An administrator's "data" subscription of row R1 gets its values rounded.
  void AdminDataCase() {
    Client admin;
    ASSERT_TRUE(admin.Open(core.Port(), Path("data", rootToken, R"([{"tableId":"T","id":"R1","allTag":true}])")));
    Subscribed(admin, "data");
    Publish({"data", project, "T", "R1"}, R"({"fields":{"b":true,"s":"on"},"time":0})");
    auto got = Frame(admin);
    ASSERT_TRUE(got);
    EXPECT_EQ(Text((*got)["code"]), "200") << Text(*got);
    EXPECT_EQ(Text((*got)["data"]["fields"]), R"({"b":1,"s":"on"})") << Text(*got);
    EXPECT_EQ((*got)["data"]["tableDataId"].get_string().value_or(""), "R1") << Text(*got);
    EXPECT_NE(Text((*got)["data"]["time"]), "0") << "a time of 0 is the time it came";
  }
  // Where the test publishes (the MQTT broker when unset).
  std::shared_ptr<nb::service::mq::MQ> publisher;
  // Publishes probes of row R1 until the client gets one: its subscription
  // is then registered. Probe frames still in flight are skipped by Frame.
  void Subscribed(Client& c, const std::string& prefix) {
    for (int i = 0; i < 100; ++i) {
      Publish({prefix, project, "T", "R1"}, prefix == "data"      ? R"({"fields":{"probe":"p"}})"
                                            : prefix == "warning" ? R"({"probe":"p","level":"高","type":"t"})"
                                                                  : R"({"probe":"p"})");
      if (auto f = c.Next(200ms)) {
        ASSERT_NE(f->find("probe"), std::string::npos) << *f;
        return;
      }
    }
    FAIL() << "the subscription never received its probe";
  }
  // The next frame that is no probe.
  std::optional<json::Value> Frame(Client& c) {
    for (;;) {
      auto f = c.Next();
      if (!f) return std::nullopt;
      if (f->find("probe") != std::string::npos) continue;
      auto v = json::Parse(*f);
      EXPECT_TRUE(v) << *f;
      return v ? std::optional<json::Value>(*v) : std::nullopt;
    }
  }
};

TEST_P(RealtimeHttp, ALoginThatFailsIsAnsweredWithItsErrorFrameAndTheConnectionEnds) {
  // a token that ran out: signed with the server's key, expired before use
  auto old = nb::service::pkg::auth::jwtauth::New(
      nullptr, {nb::service::pkg::auth::jwtauth::SetSigningKey("test-signing-key"),
                nb::service::pkg::auth::jwtauth::SetExpired(-10)});
  auto expired = old->GenerateToken({}, nb::service::pkg::auth::Custom{"project"}, project, "u1");
  ASSERT_TRUE(expired);
  const std::string query = R"([{"tableId":"T","id":"R1","allTag":true}])";

  struct Case {
    const char* what;
    std::string path, authorization, error, messagePrefix;
  } cases[] = {
      {"no token", Path("systemvariable", ""), "", "token", "websocket请求未包含token"},
      {"a token in the Authorization header only", Path("data", "", query), "Bearer " + Token("u1"), "token",
       "websocket请求未包含token"},
      {"a forged token", Path("data", "forged.token.text", query), "", "user", "获取当前用户ID失败:"},
      {"an expired token", Path("data", (*expired)->GetAccessToken(), query), "", "user", "获取当前用户ID失败:"},
      {"a token of another project", Path("data", Token("u1", "elsewhere"), query), "", "user",
       "获取当前用户ID失败:"},
      {"no type", "/core/ws/?token=" + Token("u1"), "", "subType", "websocket请求未指定订阅类型"},
      {"a type in another letter case", Path("Data", Token("u1"), query), "", "query", "请求参数中订阅类型的值不正确"},
  };
  for (const auto& c : cases) {
    Client ws;
    ASSERT_TRUE(ws.Open(core.Port(), c.path, c.authorization)) << c.what;
    auto f = ws.Next();
    ASSERT_TRUE(f) << c.what;
    auto v = json::Parse(*f);
    ASSERT_TRUE(v) << *f;
    EXPECT_EQ((*v)["code"].get_int().value_or(0), 400) << c.what << ": " << *f;
    EXPECT_EQ((*v)["error"].get_string().value_or(""), c.error) << c.what << ": " << *f;
    EXPECT_EQ((*v)["message"].get_string().value_or("").rfind(c.messagePrefix, 0), 0u) << c.what << ": " << *f;
    EXPECT_TRUE(ws.Closed()) << c.what;
  }
  // nothing of the refused connections reached the log of the token
  EXPECT_EQ(core.Output().find(Token("u1")), std::string::npos);
}

TEST_P(RealtimeHttp, TheTimeComesAtOnceWithoutToken) {
  Client ws;
  ASSERT_TRUE(ws.Open(core.Port(), "/core/ws/time"));
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  auto f = ws.Next(5s);
  ASSERT_TRUE(f);
  auto v = json::Parse(*f);
  ASSERT_TRUE(v && v->size() == 1) << *f;
  EXPECT_NEAR(static_cast<double>((*v)["time"].get_int().value_or(0)), static_cast<double>(before), 5000.0) << *f;
}

TEST_P(RealtimeHttp, ANarrowedUserReceivesOnlyTheValuesAndChangesOfHisRows) {
  auto def = Do("POST", "/t/schema", R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string"}}}})",
                rootToken);
  ASSERT_EQ(def.status, 200) << def.body;
  // u1 sees row R1 of T only
  auto scope = Do("PATCH", "/user/u1",
                  R"({"onlyNode":true,"tableDataSetting":[{"table":{"id":"T","title":"T"},"selectType":"",
                      "selectRecord":[{"id":"R1","name":"R1"}]}]})",
                  rootToken);
  ASSERT_EQ(scope.status, 200) << scope.body;

  struct Case {
    const char* type;
    std::string query;
    std::string foreign, mine;  // payloads for R2, then R1
    std::string expectMine;     // u1's frame of R1
  } cases[] = {
      {"data", R"([{"tableId":"T","id":"R1","allTag":true},{"tableId":"T","id":"R2","allTag":true}])",
       R"({"fields":{"b":true},"time":7})", R"({"fields":{"b":false,"s":"on"},"time":9,"tableId":"X","id":"Y"})",
       R"({"code":200,"data":{"fields":{"b":0,"s":"on"},"id":"R1","onlineType":"","tableDataId":"R1","tableId":"T","time":9}})"},
      {"tabledata", R"([{"tableId":"T","all":true}])", R"({"name":"two"})", R"({"name":"one"})",
       R"({"code":200,"data":{"name":"one","tableDataId":"R1","tableId":"T","uid":"R1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Client admin, narrowed;
    // the admin's filter comes as the first message, u1's in the URL with "Bearer "
    ASSERT_TRUE(admin.Open(core.Port(), Path(c.type, rootToken)));
    admin.Send(R"({"type":"x","data":)" + c.query + "}");
    ASSERT_TRUE(narrowed.Open(core.Port(), Path(c.type, "Bearer " + Token("u1"), c.query)));
    Subscribed(admin, c.type);
    Subscribed(narrowed, c.type);

    Publish({c.type, project, "T", "R2"}, c.foreign);
    auto adminSees = Frame(admin);
    ASSERT_TRUE(adminSees);
    EXPECT_EQ((*adminSees)["data"]["tableDataId"].get_string().value_or(""), "R2") << Text(*adminSees);
    // R2 reached every queue before the admin got it: u1's next frame would be it
    Publish({c.type, project, "T", "R1"}, c.mine);
    auto mine = Frame(narrowed);
    ASSERT_TRUE(mine);
    EXPECT_EQ(Text(*mine), c.expectMine);
    auto adminToo = Frame(admin);
    ASSERT_TRUE(adminToo);
    EXPECT_EQ(Text(*adminToo), c.expectMine);
  }
}

// A user whose scope holds table T whole gets the values of every row of
// it, as the administrator does; a user whose rows are others gets none.
TEST_P(RealtimeHttp, AUserWhoseScopeHoldsTheTableWholeReceivesTheValuesOfItsRows) {
  auto def = Do("POST", "/t/schema", R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string"}}}})",
                rootToken);
  ASSERT_EQ(def.status, 200) << def.body;
  auto whole = Do("PATCH", "/user/u2", R"({"onlyNode":true,"tableSetting":[{"id":"T"}]})", rootToken);
  ASSERT_EQ(whole.status, 200) << whole.body;
  auto shown = Do("GET", "/t/warningfilter", "", Token("u2"));
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.body, R"([{"all":true,"data":null,"tableId":"T"}])");
  auto rows = Do("PATCH", "/user/u1",
                 R"({"onlyNode":true,"tableDataSetting":[{"table":{"id":"T","title":"T"},"selectType":"",
                     "selectRecord":[{"id":"R1","name":"R1"}]}]})",
                 rootToken);
  ASSERT_EQ(rows.status, 200) << rows.body;

  // R1 carries the probes; R is the row asked for
  const std::string query = R"([{"tableId":"T","id":"R1","allTag":true},{"tableId":"T","id":"R","allTag":true}])";
  Client admin, tableWhole, otherRows;
  ASSERT_TRUE(admin.Open(core.Port(), Path("data", rootToken, query)));
  ASSERT_TRUE(tableWhole.Open(core.Port(), Path("data", Token("u2"), query)));
  ASSERT_TRUE(otherRows.Open(core.Port(), Path("data", Token("u1"), query)));
  for (Client* c : {&admin, &tableWhole, &otherRows}) Subscribed(*c, "data");

  Publish({"data", project, "T", "R"}, R"({"fields":{"s":"on","b":true},"time":0})");
  for (Client* c : {&admin, &tableWhole}) {
    auto got = Frame(*c);
    ASSERT_TRUE(got) << (c == &admin ? "admin" : "whole-table user");
    EXPECT_EQ(Text((*got)["data"]["fields"]), R"({"b":1,"s":"on"})") << Text(*got);
    EXPECT_EQ((*got)["data"]["tableDataId"].get_string().value_or(""), "R") << Text(*got);
    EXPECT_NE(Text((*got)["data"]["time"]), "0") << Text(*got);
  }
  // R reached every queue before R1 did: u1's next frame would be it
  Publish({"data", project, "T", "R1"}, R"({"fields":{"s":"mine"},"time":5})");
  auto his = Frame(otherRows);
  ASSERT_TRUE(his);
  EXPECT_EQ((*his)["data"]["tableDataId"].get_string().value_or(""), "R1") << Text(*his);
}

// Warnings reach an administrator by the levels he names and a narrowed
// user by his rows, each as published with the row that raised it.
TEST_P(RealtimeHttp, WarningsAreNarrowedByLevelForTheAdminAndByRowForTheUser) {
  auto def = Do("POST", "/t/schema", R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string"}}}})",
                rootToken);
  ASSERT_EQ(def.status, 200) << def.body;
  auto scope = Do("PATCH", "/user/u1",
                  R"({"onlyNode":true,"tableDataSetting":[{"table":{"id":"T","title":"T"},"selectType":"",
                      "selectRecord":[{"id":"R1","name":"R1"}]}]})",
                  rootToken);
  ASSERT_EQ(scope.status, 200) << scope.body;
  Client admin, narrowed;
  ASSERT_TRUE(admin.Open(core.Port(), Path("warning", rootToken, R"({"level":["高"]})")));
  ASSERT_TRUE(narrowed.Open(core.Port(), Path("warning", Token("u1"), "{}")));
  Subscribed(admin, "warning");
  Subscribed(narrowed, "warning");

  const std::string high2 = R"({"code":200,"data":{"level":"高","tableDataId":"R2","tableId":"T","type":"过温","uid":"R2"}})";
  const std::string low1 = R"({"code":200,"data":{"level":"低","tableDataId":"R1","tableId":"T","type":["过压"],"uid":"R1"}})";
  const std::string high1 = R"({"code":200,"data":{"level":"高","tableDataId":"R1","tableId":"T","type":"过温","uid":"R1"}})";
  // each warning is in every queue before its first receiver has it: a
  // frame that should have been dropped would come before the next one
  auto next = [&](Client& c, const std::string& want, const char* who) {
    auto got = Frame(c);
    ASSERT_TRUE(got) << who << " missing " << want;
    EXPECT_EQ(Text(*got), want) << who;
  };
  Publish({"warning", project, "T", "R2"}, R"({"level":"高","type":"过温"})");
  next(admin, high2, "admin");
  Publish({"warning", project, "T", "R1"}, R"({"level":"低","type":["过压"]})");
  next(narrowed, low1, "u1");
  Publish({"warning", project, "T", "R1"}, R"({"level":"高","type":"过温"})");
  next(admin, high1, "admin");
  next(narrowed, high1, "u1");
  // a warning without its level is no warning
  Publish({"warning", project, "T", "R1"}, R"({"type":"过温"})");
  Publish({"warning", project, "T", "R1"}, R"({"level":"高","type":"last"})");
  auto last = Frame(narrowed);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["data"]["type"].get_string().value_or(""), "last") << Text(*last);
}

TEST_P(RealtimeHttp, ADocumentLockIsSharedByItsViewersAndGoesWithItsHolder) {
  auto lockFrame = [](Client& c) -> json::Value {
    auto f = c.Next();
    if (!f) return json::Value("no frame");
    auto v = json::Parse(*f);
    return v ? *v : json::Value(*f);
  };
  auto request = [](const std::string& op) { return R"({"type":"lock","data":{"op":")" + op + R"(","docId":"d"}})"; };

  std::optional<Client> u1(std::in_place);
  Client u2;
  // u1 names the document in the URL, u2 in its first message
  ASSERT_TRUE(u1->Open(core.Port(), Path("lock", Token("u1"), R"({"op":"query","docId":"d"})")));
  EXPECT_EQ(Text(lockFrame(*u1)), R"({"code":200,"data":{"docId":"d","lock":false,"lockUser":{},"viewUsers":["u1"]}})");
  ASSERT_TRUE(u2.Open(core.Port(), Path("lock", Token("u2"))));
  u2.Send(request("query"));
  EXPECT_EQ(Text(lockFrame(u2)),
            R"({"code":200,"data":{"docId":"d","lock":false,"lockUser":{},"viewUsers":["u1","u2"]}})");

  u1->Send(request("lock"));
  auto seen1 = lockFrame(*u1), seen2 = lockFrame(u2);
  EXPECT_EQ(Text(seen1), Text(seen2));
  const std::string session = seen1["data"]["lockUser"]["sessionId"].get_string().value_or("");
  EXPECT_EQ(session.size(), 36u) << Text(seen1);
  EXPECT_EQ(Text(seen1), R"({"code":200,"data":{"docId":"d","lock":true,"lockUser":{"sessionId":")" + session +
                             R"(","userId":"u1"},"viewUsers":["u1","u2"]}})");

  struct Case {
    std::string op, error, message;
  } cases[] = {{"lock", "lock", "文档已锁"}, {"unlock", "unlock", "不能解锁其他用户的锁"}};
  for (const auto& c : cases) {
    u2.Send(kHeartbeat);  // answered by nothing
    u2.Send(request(c.op));
    EXPECT_EQ(Text(lockFrame(u2)),
              R"({"code":400,"error":")" + c.error + R"(","message":")" + c.message + R"("})");
  }

  // u1's connection breaks off: his lock is released and u2 is told
  u1.reset();
  EXPECT_EQ(Text(lockFrame(u2)), R"({"code":200,"data":{"docId":"d","lock":false,"lockUser":{},"viewUsers":["u2"]}})");
  u2.Send(request("lock"));
  EXPECT_EQ(lockFrame(u2)["data"]["lockUser"]["userId"].get_string().value_or(""), "u2");
}

TEST_P(RealtimeHttp, AVariableWrittenOverHttpReachesTheVariableSubscribersOfItsProject) {
  Client mine;
  ASSERT_TRUE(mine.Open(core.Port(), Path("systemvariable", Token("u1"))));
  Subscribed(mine, "systemvariable");
  auto created = Do("POST", "/systemVariable", R"({"name":"n1","uid":"u1","type":"string","value":"on"})", rootToken);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.json()["InsertedID"].get_string().value_or("");
  auto got = Frame(mine);
  ASSERT_TRUE(got);
  EXPECT_EQ(Text(*got), R"({"code":200,"data":{"id":")" + id + R"(","name":"n1","type":"string","uid":"u1","value":"on"}})");
}

TEST_P(RealtimeHttp, ARefusedCallIsStoredWithItsUserAndTheTimeOfStoring) {
  // Published until the consumer has it (its subscription may still be on
  // its way to the broker); the one id keeps it to one row.
  ASSERT_TRUE(nb::tests::Eventually([&] {
    Publish({"apipermission", project, "x"},
            R"({"id":"a1","user":"u1","url":"/core/role","method":"POST","time":"2001-01-01T00:00:00Z"})");
    return store->Rows("api_permission").size() == 1;
  })) << core.Output();
  auto row = store->Rows("api_permission")[0];
  EXPECT_EQ(row["user"].get_string().value_or(""), "u1") << Text(json::Value(row));
  EXPECT_EQ(row["url"].get_string().value_or(""), "/core/role");
  EXPECT_FALSE(row["time"].is_null());
  EXPECT_EQ(Text(row["time"]).find("2001"), std::string::npos) << "the sender's time is not kept: " << Text(row["time"]);
}

INSTANTIATE_TEST_SUITE_P(Dialects, RealtimeHttp, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& i) { return i.param; });

// The same server on RabbitMQ: its consumers take the values of the test's
// own exchange.
class RealtimeRabbitHttp : public RealtimeHttp {
 protected:
  void BeforeStart() override {
    const char* url = std::getenv("NB_AMQP_URL");
    ASSERT_TRUE(url && *url) << "NB_AMQP_URL is not set: start the rabbitmq test server";
    amqp_connection_info info{};
    std::string text = url;
    ASSERT_EQ(amqp_parse_url(text.data(), &info), AMQP_STATUS_OK) << url;
    conf.MQType = "rabbit";
    conf.RabbitMQ.Host = info.host;
    conf.RabbitMQ.Port = info.port;
    conf.RabbitMQ.Username = info.user;
    conf.RabbitMQ.Password = info.password;
    conf.RabbitMQ.VHost = *info.vhost ? info.vhost : "/";
    conf.RabbitMQ.Exchange = "nb.rt." + project;
    conf.RabbitMQ.Queue = "nb.rt.q." + project;
    auto m = nb::service::mq::NewMQ(conf);
    ASSERT_TRUE(m) << m.error().Error();
    rabbit = *m;
    publisher = rabbit.mq;
  }
  void TearDown() override {
    RealtimeHttp::TearDown();
    publisher.reset();
    if (rabbit.cleanup) rabbit.cleanup();
  }
  std::string ExtraConfig() override {
    const auto& r = conf.RabbitMQ;
    return "  MQ: {MQType: rabbit, RabbitMQ: {Host: " + r.Host + ", Port: " + std::to_string(r.Port) +
           ", Username: " + r.Username + ", Password: " + r.Password + ", VHost: \"" + r.VHost +
           "\", Exchange: " + r.Exchange + ", Queue: " + r.Queue + "}}\n";
  }
  nb::service::config::MQConf conf;
  nb::service::mq::Instance rabbit;
};

// The broker clients of RabbitMQ keep no callback: the consumers lived
// only as long as the start-up and every value was dropped.
TEST_P(RealtimeRabbitHttp, AnAdminDataSubscriptionGetsTheValuesOfItsRow) { AdminDataCase(); }

INSTANTIATE_TEST_SUITE_P(Dialects, RealtimeRabbitHttp, ::testing::Values("sqlite"),
                         [](const auto& i) { return i.param; });

}  // namespace
