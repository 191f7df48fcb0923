// The row list over gRPC against the same list over HTTP, both from the
// running core: callers on one gRPC channel call TableDataService.Query,
// then as many Beast clients on keep-alive connections send the same query
// to GET /core/t/<table>/d. Prints both rates and their ratio. Driven by
// bench/grpc_rows.sh, which starts the core and seeds the table.
//
//   grpc_rows seed GRPC_PORT PROJECT TOKEN TABLE ROWS COLUMNS
//   grpc_rows run HTTP_PORT GRPC_PORT PROJECT TOKEN TABLE SECONDS CALLERS [CHANNELS]
//
// CHANNELS (default 1, the measured figure) spreads the callers over that
// many channels, each its own connection: what one connection costs.

#include <grpcpp/grpcpp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/core.grpc.pb.h"
#include "json/json.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

const char* kQuery = R"({"limit":50,"sort":{"flow":-1}})";

std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", ch);
      out += b;
    }
  }
  return out;
}

void Meta(grpc::ClientContext& ctx, const std::string& project, const std::string& token) {
  ctx.AddMetadata("x-request-project", project);
  ctx.AddMetadata("authorization", token);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
}

// ROWS rows of COLUMNS number columns "c1".."cN" and "flow", 500 a call.
int Seed(int port, const std::string& project, const std::string& token, const std::string& table, int rows,
         int columns) {
  auto stub = ::core::TableDataService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  for (int at = 0; at < rows; at += 500) {
    std::string data = "[";
    for (int i = at; i < std::min(rows, at + 500); ++i) {
      data += (i == at ? "{" : ",{");
      data += "\"id\":\"r" + std::to_string(i) + "\",\"flow\":" + std::to_string(i % 997);
      for (int c = 1; c < columns; ++c) data += ",\"c" + std::to_string(c) + "\":" + std::to_string(i * c % 10007);
      data += "}";
    }
    data += "]";
    grpc::ClientContext ctx;
    Meta(ctx, project, token);
    ::core::CreateDataRequest req;
    req.set_table(table);
    req.set_data(data);
    ::api::Response out;
    auto st = stub->CreateMany(&ctx, req, &out);
    if (!st.ok() || !out.status()) {
      std::fprintf(stderr, "seed refused: %s %s\n", st.error_message().c_str(), out.detail().c_str());
      return 1;
    }
  }
  return 0;
}

// Each caller's first answer is read for its rows (later ones are only
// counted, so that decoding them does not weigh on the rate): both roads
// must answer the same page.
struct Tally {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  nb::bench::RoundWork rows;
  void First(const std::string& answer) {
    auto v = nb::json::Parse(answer);
    const nb::json::Value* page = !v ? nullptr : v->if_list() ? &*v : v->find("data");
    if (!rows.Same(page && page->if_list() ? static_cast<long long>(page->if_list()->size()) : -1)) ++failed;
  }
};

double OverGrpc(int port, const std::string& project, const std::string& token, const std::string& table,
                int seconds, int callers, int channels, std::string& rows) {
  std::vector<std::unique_ptr<::core::TableDataService::Stub>> stubs;
  for (int i = 0; i < channels; ++i) {
    // channels with equal arguments would share one connection
    grpc::ChannelArguments args;
    args.SetInt("nb.bench.channel", i);
    stubs.push_back(::core::TableDataService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args)));
  }
  Tally t;
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&, stub = stubs[i % channels].get()] {
      ::core::QueryDataRequest req;
      req.set_table(table);
      req.set_query(kQuery);
      for (bool first = true; !t.stop.load(); first = false) {
        grpc::ClientContext ctx;
        Meta(ctx, project, token);
        ::api::Response out;
        auto st = stub->Query(&ctx, req, &out);
        ++(st.ok() && out.status() ? t.done : t.failed);
        if (first) t.First(out.result());
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  t.stop = true;
  for (auto& th : threads) th.join();
  if (t.failed) std::fprintf(stderr, "grpc: %ld failed calls\n", t.failed.load());
  rows = t.rows.Text();
  return t.failed ? -1 : static_cast<double>(t.done.load()) / seconds;
}

double OverHttp(int port, const std::string& project, const std::string& token, const std::string& table,
                int seconds, int callers, std::string& rows) {
  const std::string target = "/core/t/" + table + "/d?query=" + Escape(kQuery);
  Tally t;
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&] {
      boost::asio::io_context io;
      tcp::resolver resolver(io);
      beast::tcp_stream stream(io);
      beast::error_code ec;
      stream.connect(resolver.resolve("127.0.0.1", std::to_string(port)), ec);
      if (ec) {
        ++t.failed;
        return;
      }
      http::request<http::empty_body> req{http::verb::get, target, 11};
      req.set(http::field::host, "127.0.0.1");
      req.set("x-request-project", project);
      req.set(http::field::authorization, "Bearer " + token);
      req.keep_alive(true);
      beast::flat_buffer buf;
      for (bool first = true; !t.stop.load(); first = false) {
        http::write(stream, req, ec);
        http::response<http::string_body> res;
        if (!ec) http::read(stream, buf, res, ec);
        if (ec) {
          ++t.failed;
          return;
        }
        ++(res.result_int() == 200 ? t.done : t.failed);
        if (first) t.First(res.body());
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  t.stop = true;
  for (auto& th : threads) th.join();
  if (t.failed) std::fprintf(stderr, "http: %ld failed requests\n", t.failed.load());
  rows = t.rows.Text();
  return t.failed ? -1 : static_cast<double>(t.done.load()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "seed" && argc == 8)
    return Seed(std::atoi(argv[2]), argv[3], argv[4], argv[5], std::atoi(argv[6]), std::atoi(argv[7]));
  if (mode == "run" && (argc == 9 || argc == 10)) {
    const int seconds = std::atoi(argv[7]), callers = std::atoi(argv[8]);
    const int channels = std::max(1, argc == 10 ? std::atoi(argv[9]) : 1);
    std::string grpcRows, httpRows;
    const double g = OverGrpc(std::atoi(argv[3]), argv[4], argv[5], argv[6], seconds, callers, channels, grpcRows);
    const double h = OverHttp(std::atoi(argv[2]), argv[4], argv[5], argv[6], seconds, callers, httpRows);
    if (g < 0 || h < 0) return std::fprintf(stderr, "a road failed; no ratio\n"), 1;
    if (grpcRows != httpRows)
      return std::fprintf(stderr, "different work (rows per answer): grpc %s, http %s; no ratio\n", grpcRows.c_str(),
                          httpRows.c_str()),
             1;
    std::fprintf(stderr, "same work (rows per answer): %s\n", grpcRows.c_str());
    std::printf("grpc: %.0f calls/s   http: %.0f req/s   ratio %.2f (target >= 0.9)\n", g, h, h > 0 ? g / h : 0.0);
    return 0;
  }
  std::fprintf(stderr,
               "usage: grpc_rows seed GRPC_PORT PROJECT TOKEN TABLE ROWS COLUMNS\n"
               "       grpc_rows run HTTP_PORT GRPC_PORT PROJECT TOKEN TABLE SECONDS CALLERS [CHANNELS]\n");
  return 2;
}
