// Helper of bench/media_chunks.sh: a token for the running core, and the
// load: one file sent through "prepare" and "uploadChunk" in chunks of a
// fixed size by parallel clients (one kept-alive connection each, a chunk
// read from the file at its offset per request); prints the MB/s from the
// first chunk sent to the last one answered, then checks that "prepare"
// calls the file uploaded.
//
//   media_chunks_bench token <redis addr> <signing key> <project> <user>
//   media_chunks_bench run <port> <token> <project> <file> <catalog> <clients> <chunk MiB>

#include <utility>  // before Boost.Asio, which uses std::exchange

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The Content-Type header names this boundary bare; in the body each delimiter is "--" plus it,
// and the last one ends in "--" too.
constexpr const char* kBoundary = "nbChunkBoundary";

// Returns one text part that ends in CRLF, so parts can be joined as they are. The caller appends
// the closing delimiter after the last one.
std::string Field(const std::string& name, const std::string& value) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
         "\r\n";
}

struct Target {
  int port;
  std::string token, project;
};

// One kept-alive connection; the reply's status and body of each form posted.
class Conn {
 public:
  explicit Conn(const Target& t) : t_(t), socket_(io_) {
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(t.port)));
  }
  // Blocks until the whole reply is read, so a connection has one request under way at a time. Any
  // HTTP status is returned to the caller; a broken connection throws.
  std::pair<unsigned, std::string> Post(const std::string& path, std::string body) {
    http::request<http::string_body> req{http::verb::post, path, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + t_.token);
    req.set("x-request-project", t_.project);
    req.set(http::field::content_type, std::string("multipart/form-data; boundary=") + kBoundary);
    req.keep_alive(true);
    req.body() = std::move(body);
    // Sets Content-Length from the body, so it must come after the body is in place.
    req.prepare_payload();
    http::write(socket_, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(socket_, buf, res);
    return {res.result_int(), res.body()};
  }

 private:
  // Held by reference: the Target must outlive the connection. Run joins its workers before its
  // own goes away.
  const Target& t_;
  // Declared before the socket, which is constructed from it and must be destroyed first.
  net::io_context io_;
  tcp::socket socket_;
};

int Run(char** argv) {
  const Target t{std::atoi(argv[2]), argv[3], argv[4]};
  const std::string file = argv[5], catalog = argv[6];
  const int clients = std::atoi(argv[7]);
  // Widened to 64 bits before the shift, so 2048 MiB or more does not overflow an int.
  const std::int64_t chunk = std::int64_t{std::atoi(argv[8])} << 20;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::cerr << "cannot read " << file << "\n", 1;
  const std::int64_t total = st.st_size;
  // Rounds up to count a shorter last chunk: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3.
  const std::int64_t chunks = (total + chunk - 1) / chunk;
  // Made from the size and process id, not from the file's content. Both prepare calls and every
  // chunk must carry the same value, as it ties them together.
  const std::string hash = "bench" + std::to_string(total) + "x" + std::to_string(::getpid());
  auto prepare = [&](Conn& c) {
    return c.Post("/core/mediaLibrary/prepare", Field("fileSize", std::to_string(total)) + Field("contentHash", hash) +
                                                    Field("catalog", catalog) + "--" + kBoundary + "--\r\n");
  };
  {
    Conn c(t);
    auto [status, body] = prepare(c);
    if (status != 200) return std::cerr << "prepare: " << status << " " << body << "\n", 1;
  }
  // Shared by the workers: each fetch-and-add hands out an index once, so no chunk is sent twice.
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> failed{false};
  // Taken before the threads start, so their connecting counts in the measured time.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int w = 0; w < clients; ++w)
    pool.emplace_back([&] {
      try {
        Conn c(t);
        std::string bytes;
        // The failure flag is tested first, so after a failure no worker takes another index.
        for (std::int64_t i; !failed && (i = next++) < chunks;) {
          // The end is exclusive and cut to the file size: with 10 bytes and chunks of 4, index 2
          // covers 8 to 10.
          const std::int64_t from = i * chunk, to = std::min(total, from + chunk);
          bytes.resize(static_cast<std::size_t>(to - from));
          // Reads at an explicit offset, so the threads share one descriptor without moving a
          // common position. A short read fails the run.
          if (::pread(fd, bytes.data(), bytes.size(), from) != static_cast<ssize_t>(bytes.size())) {
            failed = true;
            break;
          }
          std::string body = Field("fileHash", hash) + Field("chunkName", "big.bin_" + std::to_string(i)) +
                             Field("chunkNum", std::to_string(chunks)) + Field("start", std::to_string(from)) +
                             Field("end", std::to_string(to)) + Field("total", std::to_string(total)) +
                             Field("index", std::to_string(i)) + Field("fileName", "big.bin");
          // Written out here because Field adds neither a file name nor a content type.
          body += std::string("--") + kBoundary +
                  "\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"blob\"\r\n"
                  "Content-Type: application/octet-stream\r\n\r\n";
          body += bytes;
          // The leading CRLF belongs to the delimiter, not to the chunk's bytes.
          body += std::string("\r\n--") + kBoundary + "--\r\n";
          auto [status, reply] = c.Post("/core/mediaLibrary/uploadChunk", std::move(body));
          if (status != 200) {
            std::cerr << "chunk " << i << ": " << status << " " << reply << "\n";
            failed = true;
          }
        }
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would terminate the process, so it becomes a
        // failed run here.
        std::cerr << e.what() << "\n";
        failed = true;
      }
    });
  // Every worker must be done before the clock is read and the descriptor closed.
  for (auto& th : pool) th.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  if (failed) return 1;
  Conn c(t);
  auto [status, body] = prepare(c);
  // A plain text match: the reply must hold this key and value without a space between them.
  if (status != 200 || body.find("\"uploaded\":true") == std::string::npos)
    return std::cerr << "not uploaded: " << status << " " << body.substr(0, 200) << "\n", 1;
  // Decimal megabytes, though chunks are sized in MiB: 500,000,000 bytes in 4 seconds print 125.0.
  std::printf("%.1f\n", static_cast<double>(total) / 1e6 / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "token" && argc == 6) return nb::bench::PrintToken(argv);
  if (mode == "run" && argc == 9) return Run(argv);
  std::cerr << "usage: see the head of bench/media_chunks_bench.cpp\n";
  return 2;
}
