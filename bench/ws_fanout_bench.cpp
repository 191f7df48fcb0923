// Helper of bench/ws_fanout.sh: a token for the running core, and the load:
// N WebSocket clients on one path, then M value messages of one row
// published on MQTT at full rate; prints the frames per second received
// over all clients (from the first publish to the last frame), then the
// frames received.
//
//   ws_fanout_bench token <redis addr> <signing key> <project> <user>
//   ws_fanout_bench run <port> <path> <clients> <messages> <mqtt port> <project>

#include <utility>  // before Boost.Asio, which uses std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "service/mq/mq.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

std::atomic<long> frames{0}, connected{0}, failed{0};
std::atomic<std::int64_t> lastFrame{0};  // steady nanoseconds

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(net::io_context& io, int port, std::string path) : ws_(net::make_strand(io)), port_(port), path_(std::move(path)) {}
  void Start() {
    beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), [self = shared_from_this()](beast::error_code ec) {
          if (ec) return void(++failed);
          beast::get_lowest_layer(self->ws_).expires_never();
          self->ws_.async_handshake("127.0.0.1", self->path_, [self](beast::error_code ec) {
            if (ec) return void(++failed);
            ++connected;
            self->Read();
          });
        });
  }
  bool Seen() const { return seen_.load(); }

 private:
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->buf_.consume(self->buf_.size());
      self->seen_ = true;
      ++frames;
      lastFrame = Clock::now().time_since_epoch().count();
      self->Read();
    });
  }
  websocket::stream<beast::tcp_stream> ws_;
  int port_;
  std::string path_;
  beast::flat_buffer buf_;
  std::atomic<bool> seen_{false};
};

int Run(char** argv) {
  const int port = std::atoi(argv[2]), clients = std::atoi(argv[4]), messages = std::atoi(argv[5]);
  const std::string path = argv[3], project = argv[7];
  net::io_context io;
  auto guard = net::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
  std::vector<std::shared_ptr<Client>> all;
  for (int i = 0; i < clients; ++i) {
    all.push_back(std::make_shared<Client>(io, port, path));
    all.back()->Start();
  }
  auto stop = [&](int rc) {
    io.stop();
    for (auto& t : pool) t.join();
    return rc;
  };
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (connected + failed < clients && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (connected < clients) return std::cerr << connected << " of " << clients << " clients connected\n", stop(1);

  nb::service::config::MQConf conf;
  conf.MQType = "MQTT";
  conf.MQTT.Host = "127.0.0.1";
  conf.MQTT.Port = std::atoi(argv[6]);
  conf.MQTT.ClientIdPrefix = "ws-fanout-load";
  auto mq = nb::service::mq::NewMQ(conf);
  if (!mq) return std::cerr << mq.error().Error() << "\n", stop(1);
  const std::vector<std::string> topic{"data", project, "T", "R1"};
  // probes until every subscription is registered
  for (;;) {
    long seen = 0;
    for (const auto& c : all) seen += c->Seen();
    if (seen == clients) break;
    if (Clock::now() > deadline) return std::cerr << seen << " of " << clients << " subscriptions answer\n", stop(1);
    if (!mq->mq->Publish({}, topic, R"({"fields":{"probe":"p"},"time":0})")) return stop(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the probes in flight land
  frames = 0;
  const auto start = Clock::now();
  for (int i = 0; i < messages; ++i) {
    // texts and booleans: shown as they come, with no data point to read
    std::string payload = R"({"fields":{"s":"v)" + std::to_string(i) + R"(","b":true},"time":0})";
    if (auto r = mq->mq->Publish({}, topic, payload); !r) return std::cerr << r.error().Error() << "\n", stop(1);
  }
  // until every frame came, or none came for 3 s
  const long want = static_cast<long>(clients) * messages;
  for (long before = -1; frames < want;) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (frames == before) break;
    before = frames;
  }
  const double seconds =
      std::chrono::duration<double>(Clock::duration(lastFrame.load()) - start.time_since_epoch()).count();
  std::cerr << "frames " << frames << " of " << want << " in " << seconds << " s\n";
  // the frames too: a side that lost some did less work than the other
  std::printf("%.1f %ld\n", seconds > 0 ? static_cast<double>(frames) / seconds : 0.0, frames.load());
  if (mq->cleanup) mq->cleanup();
  return stop(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "token" && argc == 6) return nb::bench::PrintToken(argv);
  if (mode == "run" && argc == 8) return Run(argv);
  std::cerr << "usage: see the head of bench/ws_fanout_bench.cpp\n";
  return 2;
}
