// The bare counterpart of the core's "data" subscriptions for
// bench/ws_fanout.sh: a WebSocket server on Boost.Beast that takes the value
// messages of one row from MQTT and sends every connected client the frame
// the core sends for it (fields rounded to three decimals, booleans as 0/1,
// the row and table named, a time of 0 replaced by now). No token, no
// filter, no queue bound: what is left is the broker, the JSON and the
// sockets.
//
//   ws_fanout_server <port> <mqtt port> <project>
// Prints the port and serves until SIGINT or SIGTERM.

#include <utility>  // before Boost.Asio, which uses std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "service/mq/mq.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = nb::json;
using tcp = net::ip::tcp;

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : ws_(std::move(s)) {}
  template <class Done>
  void Start(Done done) {
    ws_.async_accept([self = shared_from_this(), done](beast::error_code ec) {
      if (ec) return;
      done(self);
      self->Read();
    });
  }
  // Queues the frame; one write at a time, on the session's strand.
  void Send(std::shared_ptr<const std::string> frame) {
    net::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)] {
      self->queue_.push_back(std::move(frame));
      if (self->queue_.size() == 1) self->Write();
    });
  }
  bool closed = false;

 private:
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return void(self->closed = true);
      self->buf_.consume(self->buf_.size());
      self->Read();
    });
  }
  void Write() {
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return void(self->closed = true);
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->Write();
    });
  }
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<std::shared_ptr<const std::string>> queue_;
};

// The frame of a value message of row <row> of table <table>.
std::shared_ptr<const std::string> FrameOf(const std::string& table, const std::string& row,
                                           const std::string& payload) {
  auto v = json::Parse(payload);
  if (!v || !v->is_map_kind()) return nullptr;
  json::Map data = *v->if_map();
  if (auto* f = v->find("fields"); f && f->is_map_kind()) {
    json::Map fields;
    for (const auto& [k, x] : *f->if_map()) {
      if (const auto* b = x.if_bool()) fields[k] = json::Value(*b ? 1 : 0);
      else if (const auto* d = x.if_double()) fields[k] = json::Value(std::round(*d * 1000) / 1000);
      else fields[k] = x;
    }
    data["fields"] = json::Value(std::move(fields));
  }
  const json::Value* t = v->find("time");
  if (!t || (t->if_int() && *t->if_int() == 0) || (t->if_double() && *t->if_double() == 0))
    data["time"] = json::Value(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
  data["id"] = json::Value(row);
  data["onlineType"] = json::Value("");
  data["tableDataId"] = json::Value(row);
  data["tableId"] = json::Value(table);
  auto text = json::MarshalValue(json::Value(json::Map{{"code", json::Value(200)}, {"data", json::Value(std::move(data))}}));
  if (!text) return nullptr;
  return std::make_shared<const std::string>(std::move(*text));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return std::fprintf(stderr, "usage: ws_fanout_server <port> <mqtt port> <project>\n"), 2;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), std::stoi(argv[1])));
  std::mutex mu;
  std::vector<std::shared_ptr<Session>> sessions;
  std::function<void()> accept = [&] {
    acceptor.async_accept(net::make_strand(io), [&](beast::error_code ec, tcp::socket s) {
      if (!ec)
        std::make_shared<Session>(std::move(s))->Start([&](std::shared_ptr<Session> ready) {
          std::lock_guard l(mu);
          sessions.push_back(std::move(ready));
        });
      accept();
    });
  };
  accept();

  nb::service::config::MQConf conf;
  conf.MQType = "MQTT";
  conf.MQTT.Host = "127.0.0.1";
  conf.MQTT.Port = std::stoi(argv[2]);
  conf.MQTT.ClientIdPrefix = "ws-fanout-bare";
  auto mq = nb::service::mq::NewMQ(conf);
  if (!mq) return std::fprintf(stderr, "%s\n", mq.error().Error().c_str()), 1;
  auto consumed = mq->mq->Consume({}, {"data", argv[3], "+", "+"}, -1,
                                  [&](const std::string&, const std::vector<std::string>& parts, const std::string& payload) {
                                    if (parts.size() < 4) return;
                                    auto frame = FrameOf(parts[2], parts[3], payload);
                                    if (!frame) return;
                                    std::lock_guard l(mu);
                                    for (auto& s : sessions)
                                      if (!s->closed) s->Send(frame);
                                  });
  if (!consumed) return std::fprintf(stderr, "%s\n", consumed.error().Error().c_str()), 1;

  std::printf("%d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  const unsigned n = std::max(2u, std::thread::hardware_concurrency() / 2);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < n; ++i) pool.emplace_back([&] { io.run(); });
  int sig = 0;
  sigwait(&set, &sig);
  io.stop();
  for (auto& t : pool) t.join();
  if (mq->cleanup) mq->cleanup();
  return 0;
}
