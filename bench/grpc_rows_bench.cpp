// Helper of bench/grpc_rows.sh: a token for the running core, the seed rows
// of a 20-column work table, and the two load generators of the same row
// query: 32 callers on one gRPC channel calling TableDataService.Query, and
// 32 kept-alive HTTP connections sending GET /core/t/<table>/d.
//
//   grpc_rows_bench token <redis addr> <signing key> <project> <user>
//   grpc_rows_bench seed <sqlite path> <project> <table> <rows>
//   grpc_rows_bench grpc <grpc port> <token> <project> <table> <query> <callers> <seconds>
//   grpc_rows_bench http <http port> <token> <project> <table> <query> <connections> <seconds>
// The load commands print calls per second.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/core.grpc.pb.h"
#include "service/reldb/client.h"

namespace {

namespace reldb = nb::service::reldb;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

int Seed(char** argv) {
  auto db = reldb::NewDB(nb::bench::StoreConf("sqlite", argv[2]));
  if (!db) return std::cerr << db.error().Error() << "\n", 1;
  const int n = std::atoi(argv[5]);
  for (int start = 0; start < n; start += 500) {
    reldb::Rows rows;
    for (int i = start; i < std::min(n, start + 500); ++i) {
      reldb::Row r{{"id", nb::json::Value("r" + std::to_string(i))},
                   {"flow", nb::json::Value(static_cast<double>(i % 1000))}};
      for (int c = 1; c < 19; ++c) r["c" + std::to_string(c)] = nb::json::Value("value " + std::to_string(i * c % 9973));
      rows.push_back(std::move(r));
    }
    auto r = db->first->Insert({}, argv[3], argv[4], rows, {});
    if (!r) return std::cerr << r.error().Error() << "\n", 1;
  }
  db->second();
  return 0;
}

// Runs body on n threads for the seconds given; calls per second, or -1
// when a call failed.
template <class Body>
double Load(int n, double seconds, Body body) {
  std::atomic<long> calls{0};
  std::atomic<bool> failed{false}, stop{false};
  std::vector<std::thread> ts;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&, i] {
      auto call = body(i);
      while (!stop.load(std::memory_order_relaxed)) {
        if (!call()) {
          failed = true;
          return;
        }
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return failed ? -1 : static_cast<double>(calls.load()) / took;
}

int Grpc(char** argv) {
  // NB_GRPC_CHANNELS (default 1) channels, the callers spread over them
  const int channels = std::getenv("NB_GRPC_CHANNELS") ? std::atoi(std::getenv("NB_GRPC_CHANNELS")) : 1;
  std::vector<std::unique_ptr<core::TableDataService::Stub>> stubs;
  for (int i = 0; i < std::max(1, channels); ++i) {
    grpc::ChannelArguments args;
    args.SetInt("grpc.channel_id", i);  // a channel of its own, not a shared subchannel
    if (const char* w = std::getenv("NB_GRPC_WINDOW")) args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, std::atoi(w));
    stubs.push_back(core::TableDataService::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::string(argv[2]), grpc::InsecureChannelCredentials(), args)));
  }
  const std::string token = argv[3], project = argv[4], table = argv[5], query = argv[6];
  double rate = Load(std::atoi(argv[7]), std::atof(argv[8]), [&](int i) {
    auto* stub = stubs[i % stubs.size()].get();
    return [&, stub] {
      grpc::ClientContext ctx;
      ctx.AddMetadata("authorization", token);
      ctx.AddMetadata("x-request-project", project);
      core::QueryDataRequest req;
      req.set_table(table);
      req.set_query(query);
      api::Response res;
      auto st = stub->Query(&ctx, req, &res);
      if (!st.ok() || !res.status()) {
        std::cerr << "grpc: " << st.error_message() << " " << res.info() << "\n";
        return false;
      }
      return !res.result().empty();
    };
  });
  std::printf("%.1f\n", rate);
  return rate < 0;
}

std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int Http(char** argv) {
  const int port = std::atoi(argv[2]);
  const std::string token = argv[3], project = argv[4];
  const std::string target = "/core/t/" + std::string(argv[5]) + "/d?query=" + Escape(argv[6]);
  double rate = Load(std::atoi(argv[7]), std::atof(argv[8]), [&](int) {
    auto io = std::make_shared<net::io_context>();
    auto sock = std::make_shared<tcp::socket>(*io);
    sock->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    auto buf = std::make_shared<beast::flat_buffer>();
    return [=] {
      http::request<http::empty_body> req{http::verb::get, target, 11};
      req.set(http::field::host, "127.0.0.1");
      req.set(http::field::authorization, "Bearer " + token);
      req.set("x-request-project", project);
      req.keep_alive(true);
      beast::error_code ec;
      http::write(*sock, req, ec);
      if (ec) return false;
      http::response<http::string_body> res;
      http::read(*sock, *buf, res, ec);
      if (ec || res.result_int() != 200) {
        std::cerr << "http: " << ec.message() << " " << res.result_int() << " " << res.body().substr(0, 200) << "\n";
        return false;
      }
      return !res.body().empty();
    };
  });
  std::printf("%.1f\n", rate);
  return rate < 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "token" && argc == 6) return nb::bench::PrintToken(argv);
  if (mode == "seed" && argc == 6) return Seed(argv);
  if (mode == "grpc" && argc == 9) return Grpc(argv);
  if (mode == "http" && argc == 9) return Http(argv);
  std::cerr << "usage: see the head of bench/grpc_rows_bench.cpp\n";
  return 2;
}
