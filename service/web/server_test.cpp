// The HTTP server with a small engine of its own, driven over loopback with
// raw sockets and a WebSocket client: header-phase checks, body and framing
// limits, the shared body memory, the header deadline, WebSocket sessions
// and their bounds, file ranges, running out of descriptors. Deadlines are
// configured short and waited for by reading until the server closes.

#include "service/web/server.h"

#include "service/web/delay.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "logger/logger.h"
#include "service/web/static_files.h"
#include "service/web/websocket.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_socket.h"

namespace nb::service::web {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

void reply(Context& c, int status, std::string body) {
  c.res.status = status;
  c.res.body = std::move(body);
  c.res.written = true;
  c.Abort();
}

using nb::tests::support::Raw;

int status_of(const std::string& reply) {
  if (!reply.starts_with("HTTP/1.")) return 0;
  return std::stoi(reply.substr(9, 3));
}
int replies_in(const std::string& s) {
  int n = 0;
  for (std::size_t at = 0; (at = s.find("HTTP/1.", at)) != std::string::npos; ++at)
    if (at == 0 || s.compare(at - 2, 2, "\r\n") == 0) ++n;
  return n;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class HttpFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = fs::temp_directory_path() / ("nb_frame_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(tmp);
    opts.host = "127.0.0.1";
    opts.io_threads = 2;
    opts.workers = 2;
    opts.body_limit = 4096;
    opts.open_body_limit = 1024;
    opts.websocket_limit = 8;
    opts.websocket_message_limit = 1024;
  }
  void TearDown() override {
    if (server) server->Stop();
    fs::remove_all(tmp);
  }

  void Start() {
    auto e = std::make_shared<Engine>();
    e->NoRoute([](Context& c) { reply(c, 404, "no route"); });
    // Stands in for the token checks: "Authorization: ok" verifies the
    // caller; writes need it, except the open login.
    e->Use([](Context& c) {
      if (c.req.headers.Get("Authorization") == "ok") MarkCallerVerified(c);
      if (c.req.method == "POST" && !CallerVerified(c) && c.req.path != "/core/login") reply(c, 401, "no token");
    });
    auto core = e->Group("/core");
    core.GET("time", [](Context& c) { reply(c, 200, "1765771200000"); });
    core.GET("big", [this](Context& c) {
      if (holdBig.valid()) holdBig.wait();
      reply(c, 200, BigBody());
    });
    auto upload = [this](Context& c) {
      ++uploads;
      reply(c, 200, std::to_string(c.req.body.size()));
    };
    core.POST("upload", upload);
    core.POST("login", upload);
    // The spooled route: a check names the folder; the handler reads the file.
    auto spooled = core.Group("spooled", {[this](Context& c) {
      SpoolBody(c, BodySpool{tmp.string(), 300000});
      c.Next();
    }});
    spooled.POST("", [this](Context& c) {
      struct stat st {};
      std::string answer = "memory:" + std::to_string(c.req.body.size());
      if (!c.req.body_file.empty() && ::stat(c.req.body_file.c_str(), &st) == 0) {
        std::ifstream in(c.req.body_file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        spooledFile = c.req.body_file;
        answer = "file:" + std::to_string(bytes.size()) + ":" + std::to_string(st.st_mode & 0777) + ":" +
                 (bytes == std::string(bytes.size(), 'z') ? "same" : "other");
      }
      reply(c, 200, answer);
    });
    core.GET("files/*path", StaticFileHandler(tmp.string(), "path", [](Context& c) { reply(c, 404, "no file"); }));
    core.GET("echo", [this](Context& c) {
      auto s = Upgrade(c);
      if (!s) return reply(c, 400, s.error().Error());
      (*s)->OnMessage([](WebSocketSession& s, std::string_view msg, bool) { s.Send("echo:" + std::string(msg)); });
      (*s)->OnClose([this](const errors::OptErr& why) {
        std::lock_guard lk(mu);
        ends.push_back(why ? why->Error() : std::string());
        ends_cv.notify_all();
      });
    });
    server = std::make_shared<HttpServer>(e, opts);
    auto r = server->Start();
    ASSERT_TRUE(r) << r.error().Error();
  }

  std::string Exchange(const std::string& request) {
    Raw s(server->Port());
    EXPECT_TRUE(s.ok());
    s.Send(request);
    return s.ReadAll();
  }

  // The reply head to a raw handshake on target (the connection is closed after it).
  std::string Handshake(const std::string& target) {
    Raw s(server->Port());
    s.Send("GET " + target +
           " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string out;
    char buf[1024];
    while (out.find("\r\n\r\n") == std::string::npos) {
      auto n = ::recv(fd_of(s), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Waits until n sessions have ended.
  bool Ended(std::size_t n) {
    std::unique_lock lk(mu);
    return ends_cv.wait_for(lk, std::chrono::seconds(10), [&] { return ends.size() >= n; });
  }

  struct Client {
    net::io_context io;
    websocket::stream<net::ip::tcp::socket> ws{io};
    beast::error_code Open(int port, const std::string& target) {
      beast::error_code ec;
      ws.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
      if (ec) return ec;
      ws.handshake("127.0.0.1", target, ec);
      return ec;
    }
  };

  // Larger than what the kernel buffers on both ends of a loopback
  // connection, so that the server is still writing when the client reads.
  static std::string BigBody() {
    std::string b(16 << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
    return b;
  }

  // Waits for the header's time to pass on the server's own clock: a
  // connection that sends half a header now is closed once it has.
  void HeaderTimePasses() {
    Raw half(server->Port());
    half.Send("GET /core/time HTTP/1.1\r\nHo");
    auto rest = half.ReadAll();
    EXPECT_TRUE(half.closed()) << rest;
  }

  fs::path tmp;
  ServerOptions opts;
  std::shared_future<void> holdBig;
  std::shared_ptr<HttpServer> server;
  std::atomic<int> uploads{0};
  std::string spooledFile;
  std::mutex mu;
  std::condition_variable ends_cv;
  std::vector<std::string> ends;
};

TEST_F(HttpFrame, WriteChecksRunOnTheHeaderBeforeTheBodyIsRead) {
  Start();
  // An anonymous write announcing far more than it sends is refused at once.
  auto r = Exchange("POST /core/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\nabc");
  EXPECT_EQ(status_of(r), 401) << r;
  EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
  EXPECT_EQ(replies_in(r), 1);
  EXPECT_EQ(uploads, 0);

  // A write that passes gets "100 Continue" before its body is read.
  Raw s(server->Port());
  s.Send("POST /core/upload HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::string cont = s.ReadReply();
  EXPECT_TRUE(cont.starts_with("HTTP/1.1 100 Continue")) << cont;
  s.Send("hello");
  std::string rest = s.ReadReply();
  EXPECT_EQ(status_of(rest.substr(rest.find("HTTP/1.1 200"))), 200) << rest;
  EXPECT_TRUE(rest.ends_with("\r\n\r\n5")) << rest;
  EXPECT_EQ(uploads, 1);
}

TEST_F(HttpFrame, BodiesPastTheLimitGet413) {
  Start();
  std::string head = "POST /core/upload HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\n";
  // Announced too large: refused before any byte of it is sent, after the
  // checks (an anonymous write is refused as such).
  auto big = Exchange(head + "Content-Length: 4097\r\n\r\n");
  EXPECT_EQ(status_of(big), 413) << big;
  auto anonymous = Exchange("POST /core/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 400000000\r\n\r\n");
  EXPECT_EQ(status_of(anonymous), 401) << anonymous;
  // Chunked: refused while reading, once the chunks pass the limit.
  std::string chunk = "800\r\n" + std::string(2048, 'a') + "\r\n";
  auto chunked = Exchange(head + "Transfer-Encoding: chunked\r\n\r\n" + chunk + chunk + chunk + "0\r\n\r\n");
  EXPECT_EQ(status_of(chunked), 413) << chunked;
  EXPECT_EQ(replies_in(chunked), 1);
  // At the limit: served.
  auto exact = Exchange(head + "Content-Length: 4096\r\nConnection: close\r\n\r\n" + std::string(4096, 'b'));
  EXPECT_EQ(status_of(exact), 200) << exact;
  EXPECT_TRUE(exact.ends_with("4096"));
  EXPECT_EQ(uploads, 1);
}

TEST_F(HttpFrame, ASpooledBodyGoesToAPrivateFileThatEndsWithTheRequest) {
  Start();
  const std::string head = "POST /core/spooled HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\n";
  // past the server's memory limit, within the route's own
  auto sent = Exchange(head + "Content-Length: 200000\r\nConnection: close\r\n\r\n" + std::string(200000, 'z'));
  EXPECT_EQ(status_of(sent), 200) << sent;
  EXPECT_TRUE(sent.ends_with("file:200000:384:same")) << sent;  // 0600
  EXPECT_FALSE(spooledFile.empty());
  // gone once the request ended (after its reply)
  EXPECT_TRUE(nb::tests::Eventually([&] { return !fs::exists(spooledFile); }));
  std::string chunk = "10000\r\n" + std::string(65536, 'z') + "\r\n";
  auto chunked = Exchange(head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunk + chunk +
                          "0\r\n\r\n");
  EXPECT_TRUE(chunked.ends_with("file:131072:384:same")) << chunked;
  EXPECT_EQ(server->BodyMemory(), 0u);
  // past the route's limit, announced or sent
  EXPECT_EQ(status_of(Exchange(head + "Content-Length: 300001\r\n\r\n")), 413);
  auto over = Exchange(head + "Transfer-Encoding: chunked\r\n\r\n" + chunk + chunk + chunk + chunk + chunk +
                       "0\r\n\r\n");
  EXPECT_EQ(status_of(over), 413) << over;
  // an anonymous caller is never spooled
  auto open = Exchange("POST /core/spooled HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(status_of(open), 401) << open;
  // nothing is left in the folder
  EXPECT_TRUE(nb::tests::Eventually([&] { return fs::is_empty(tmp); }));
}

TEST_F(HttpFrame, OpenRequestsTakeSmallBodies) {
  Start();
  const std::string login = "POST /core/login HTTP/1.1\r\nHost: x\r\n";
  // Announced past the open limit: refused on the header, nothing read.
  auto big = Exchange(login + "Content-Length: 31000000\r\n\r\n");
  EXPECT_EQ(status_of(big), 413) << big;
  std::string chunk = "200\r\n" + std::string(512, 'a') + "\r\n";
  auto chunked = Exchange(login + "Transfer-Encoding: chunked\r\n\r\n" + chunk + chunk + chunk + "0\r\n\r\n");
  EXPECT_EQ(status_of(chunked), 413) << chunked;
  EXPECT_EQ(uploads, 0);
  auto small = Exchange(login + "Content-Length: 1024\r\nConnection: close\r\n\r\n" + std::string(1024, 'b'));
  EXPECT_EQ(status_of(small), 200) << small;
  // A verified caller may send more on the same route.
  auto verified = Exchange(login + "Authorization: ok\r\nContent-Length: 4000\r\nConnection: close\r\n\r\n" +
                           std::string(4000, 'c'));
  EXPECT_EQ(status_of(verified), 200) << verified;
  EXPECT_TRUE(verified.ends_with("4000"));
  EXPECT_EQ(server->BodyMemory(), 0u);
}

TEST_F(HttpFrame, BodiesInFlightShareTheBodyMemory) {
  opts.body_memory = 6000;
  Start();
  const std::string head = "POST /core/upload HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\nConnection: close\r\n";
  // A body arriving slowly holds its share while it arrives.
  Raw slow(server->Port());
  slow.Send(head + "Content-Length: 4000\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(slow.ReadReply().starts_with("HTTP/1.1 100 Continue"));
  slow.Send(std::string(1000, 'a'));
  EXPECT_EQ(server->BodyMemory(), 4000u);
  // What does not fit beside it is refused before it is read; what fits is served.
  auto refused = Exchange(head + "Content-Length: 3000\r\n\r\n" + std::string(3000, 'b'));
  EXPECT_EQ(status_of(refused), 503) << refused;
  auto chunked = Exchange(head + "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + std::string(3000, 'b') + "\r\n0\r\n\r\n");
  EXPECT_EQ(status_of(chunked), 503) << chunked;
  auto fits = Exchange(head + "Content-Length: 1500\r\n\r\n" + std::string(1500, 'c'));
  EXPECT_EQ(status_of(fits), 200) << fits;
  slow.Send(std::string(3000, 'a'));
  auto done = slow.ReadAll();
  EXPECT_EQ(status_of(done.substr(done.find("HTTP/1.1 2"))), 200) << done;
  EXPECT_TRUE(done.ends_with("4000"));
  auto after = Exchange(head + "Content-Length: 3000\r\n\r\n" + std::string(3000, 'b'));
  EXPECT_EQ(status_of(after), 200) << after;
  EXPECT_EQ(server->BodyMemory(), 0u);
}

TEST_F(HttpFrame, HeadersHaveADeadlineWithoutARequestTimeout) {
  opts.timeout_seconds = 0;
  opts.header_timeout = std::chrono::milliseconds(200);
  Start();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Raw>> slow;
  for (const std::string& part : {std::string("GET /core/time HTTP/1.1\r\nHost"), std::string(""),
                                  std::string("POST /core/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab")}) {
    slow.push_back(std::make_unique<Raw>(server->Port()));
    slow.back()->Send(part);
  }
  // Others are served meanwhile.
  auto t = Exchange("GET /core/time HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(t), 200);
  // A partial header, a silent connection and an open body that stalls are
  // closed once the header's time has passed.
  for (auto& s : slow) {
    auto rest = s->ReadAll();
    EXPECT_TRUE(s->closed()) << rest;
    EXPECT_EQ(status_of(rest), 0) << rest;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // A kept connection waiting for its next request is closed the same way.
  Raw kept(server->Port());
  kept.Send("GET /core/time HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_of(kept.ReadReply()), 200);
  kept.ReadAll();
  EXPECT_TRUE(kept.closed());
}

// The header's time runs from the request's start; a reply that is still
// being written when it has passed, or that is ready only after, must
// arrive whole and leave the connection open for the next request.
TEST_F(HttpFrame, LargeRepliesOutliveTheHeadersTime) {
  opts.header_timeout = std::chrono::milliseconds(300);
  struct Case {
    const char* name;
    int timeoutSeconds;
    bool holdHandler;  // else the client stops reading mid-reply
  } cases[] = {
      {"slow reader, no request timeout", 0, false},
      {"slow reader, within the request timeout", 60, false},
      {"slow handler, no request timeout", 0, true},
      {"slow handler, within the request timeout", 60, true},
  };
  const std::string want = BigBody();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (server) server->Stop();
    opts.timeout_seconds = k.timeoutSeconds;
    std::promise<void> release;
    holdBig = k.holdHandler ? release.get_future().share() : std::shared_future<void>();
    Start();
    Raw big;
    int small = 16 * 1024;
    ::setsockopt(fd_of(big), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(big.Connect(server->Port()));
    big.Send("GET /core/big HTTP/1.1\r\nHost: x\r\n\r\n");
    if (!k.holdHandler) {
      pollfd p{fd_of(big), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1);  // the reply has begun
    }
    HeaderTimePasses();
    release.set_value();
    // The next request goes out at once: sent after the drain, it would race
    // the next request's header time, which starts when the server's write
    // ends while megabytes still wait in the socket buffers.
    big.Send("GET /core/time HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    char buf[64 * 1024];
    auto head_end = std::string::npos;
    // the whole big reply, then the next reply's header
    auto done = [&] {
      if (head_end == std::string::npos) head_end = got.find("\r\n\r\n");
      if (head_end == std::string::npos || got.size() < head_end + 4 + want.size()) return false;
      return got.find("\r\n\r\n", head_end + 4 + want.size()) != std::string::npos;
    };
    while (!done()) {
      auto n = ::recv(fd_of(big), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_NE(head_end, std::string::npos) << got.substr(0, 200);
    EXPECT_EQ(status_of(got), 200) << got.substr(0, head_end);
    ASSERT_GE(got.size() - head_end - 4, want.size());
    EXPECT_TRUE(got.compare(head_end + 4, want.size(), want) == 0);
    EXPECT_EQ(status_of(got.substr(head_end + 4 + want.size())), 200);
  }
}

TEST_F(HttpFrame, FramingErrorsGetOneReplyAndClose) {
  Start();
  const std::string get = "GET /core/time HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"smuggled after an unknown coding",
       "POST /core/upload HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\nTransfer-Encoding: gzip\r\n\r\n" + get, 400},
      {"coding before chunked",
       "POST /core/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + get, 400},
      {"chunked and a length",
       "POST /core/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n" + get,
       400},
      {"length and chunked",
       "POST /core/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + get,
       400},
      {"negative length", "POST /core/upload HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n" + get, 400},
      {"garbage length", "POST /core/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3x\r\n\r\nabc" + get, 400},
      {"conflicting lengths",
       "POST /core/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd" + get, 400},
      {"chunked in HTTP/1.0",
       "POST /core/upload HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + get, 400},
      {"long URL", "GET /core/time?" + std::string(9000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"URL past the header limit", "GET /core/time?" + std::string(70000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"headers past the limit", "GET /core/time HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n",
       431},
      {"HTTP/2.0", "GET /core/time HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"HTTP/1.2", "GET /core/time HTTP/1.2\r\nHost: x\r\n\r\n", 505},
      {"malformed version", "GET /core/time HTTP/1\r\nHost: x\r\n\r\n", 505},
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"bare LF request line", "GET /core/time HTTP/1.1\nHost: x\n\n", 400},
      {"bad chunk size",
       "POST /core/upload HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n" +
           get,
       400},
      {"chunk data longer than its size",
       "POST /core/upload HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n" +
           get,
       400},
  };
  for (const auto& k : cases) {
    Raw s(server->Port());
    ASSERT_TRUE(s.ok());
    s.Send(k.request);
    auto r = s.ReadAll();
    EXPECT_EQ(status_of(r), k.status) << k.name << ": " << r.substr(0, 200);
    EXPECT_EQ(replies_in(r), 1) << k.name;
    EXPECT_TRUE(s.closed()) << k.name;
  }
  EXPECT_EQ(uploads, 0);
  // A sound request on a kept connection: two answers, no library name.
  Raw s(server->Port());
  s.Send(get + get);
  auto one = s.ReadReply();
  auto two = s.ReadReply();
  EXPECT_EQ(status_of(one), 200);
  EXPECT_EQ(status_of(two.empty() ? one.substr(one.rfind("HTTP/1.1")) : two), 200);
  EXPECT_EQ(one.find("Server:"), std::string::npos) << one;
}

TEST_F(HttpFrame, RangesStreamFromTheFile) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>('a' + i % 26);
  std::ofstream(tmp / "big.bin", std::ios::binary) << data;
  // The handler leaves the range to the server: nothing of the file is loaded.
  Context c;
  c.req.method = "GET";
  c.req.path = "/core/files/big.bin";
  c.params = {{"path", "/big.bin"}};
  c.req.headers.Set("Range", "bytes=100-");
  StaticFileHandler(tmp.string(), "path", nullptr)(c);
  EXPECT_EQ(c.res.status, 206);
  EXPECT_TRUE(c.res.body.empty());
  ASSERT_TRUE(c.res.file && c.res.file->length);
  EXPECT_EQ(c.res.file->offset, 100u);
  EXPECT_EQ(*c.res.file->length, data.size() - 100);

  Start();
  struct Case {
    std::string range, body;
    std::string content_range;
  } cases[] = {
      {"bytes=100-", data.substr(100), "bytes 100-99999/100000"},
      {"bytes=0-9", data.substr(0, 10), "bytes 0-9/100000"},
      {"bytes=-5", data.substr(99995), "bytes 99995-99999/100000"},
      {"bytes=99990-200000", data.substr(99990), "bytes 99990-99999/100000"},
  };
  for (const auto& k : cases) {
    auto r = Exchange("GET /core/files/big.bin HTTP/1.1\r\nHost: x\r\nRange: " + k.range + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(r), 206) << k.range;
    EXPECT_NE(r.find("Content-Range: " + k.content_range + "\r\n"), std::string::npos) << k.range;
    EXPECT_NE(r.find("Content-Length: " + std::to_string(k.body.size()) + "\r\n"), std::string::npos) << k.range;
    EXPECT_TRUE(r.ends_with("\r\n\r\n" + k.body)) << k.range;
  }
  auto whole = Exchange("GET /core/files/big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(whole), 200);
  EXPECT_TRUE(whole.ends_with("\r\n\r\n" + data));
}

TEST_F(HttpFrame, WebSocketSessionsAnswerPingsAndEndOnClose) {
  Start();
  Client a;
  ASSERT_FALSE(a.Open(server->Port(), "/core/echo"));
  bool pong = false;
  a.ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) pong = true;
  });
  a.ws.ping("p");
  a.ws.write(net::buffer(std::string("hi")));
  beast::flat_buffer buf;
  a.ws.read(buf);
  EXPECT_TRUE(pong);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:hi");
  EXPECT_EQ(server->WebSockets(), 1u);
  a.ws.close(websocket::close_code::normal);
  ASSERT_TRUE(Ended(1));
  EXPECT_EQ(ends[0], "");  // an orderly end
  EXPECT_EQ(server->WebSockets(), 0u);
}

TEST_F(HttpFrame, BadFramesCloseWithTheProtocolsCode) {
  Start();
  {
    Client big;
    ASSERT_FALSE(big.Open(server->Port(), "/core/echo"));
    big.ws.write(net::buffer(std::string(2000, 'x')));
    beast::flat_buffer buf;
    beast::error_code ec;
    big.ws.read(buf, ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(big.ws.reason().code, websocket::close_code::too_big);
  }
  {
    Client bad;
    ASSERT_FALSE(bad.Open(server->Port(), "/core/echo"));
    // A client frame without a mask.
    net::write(bad.ws.next_layer(), net::buffer(std::string("\x81\x02hi", 4)));
    beast::flat_buffer buf;
    beast::error_code ec;
    bad.ws.read(buf, ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(bad.ws.reason().code, websocket::close_code::protocol_error);
  }
  ASSERT_TRUE(Ended(2));
  EXPECT_NE(ends[0], "");
  EXPECT_NE(ends[1], "");
  EXPECT_EQ(server->WebSockets(), 0u);
}

TEST_F(HttpFrame, SessionsAreBoundedAndNeedARoute) {
  opts.websocket_limit = 40;
  Start();
  std::size_t threads = thread_count();
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 40; ++i) {
    open.push_back(std::make_unique<Client>());
    ASSERT_FALSE(open.back()->Open(server->Port(), "/core/echo")) << i;
  }
  EXPECT_EQ(server->WebSockets(), 40u);
  EXPECT_LE(thread_count(), threads + 1) << "sessions must not get threads";

  EXPECT_EQ(status_of(Handshake("/core/echo")), 503);
  // Plain requests are still served.
  auto t = Exchange("GET /core/time HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(t), 200);

  open.pop_back();  // closes the socket: the session ends at its next read
  ASSERT_TRUE(Ended(1));
  EXPECT_EQ(status_of(Handshake("/core/nowhere")), 404);
  EXPECT_EQ(status_of(Handshake("/core/time")), 200);  // a route that takes no handshake answers as usual
  auto taken = Handshake("/core/echo");
  EXPECT_EQ(status_of(taken), 101);  // the place of the ended session
  EXPECT_EQ(taken.find("Beast"), std::string::npos) << taken;
  ASSERT_TRUE(Ended(2));  // its client has gone
  EXPECT_EQ(server->WebSockets(), 39u);
  ASSERT_TRUE(Ended(2)) << ends.size();  // its client has gone
  EXPECT_EQ(server->WebSockets(), 39u);
}

TEST_F(HttpFrame, SilentSessionsArePingedAndClosed) {
  opts.websocket_idle = std::chrono::milliseconds(300);
  Start();
  // One client never reads, so it never answers the server's ping.
  Client silent;
  ASSERT_FALSE(silent.Open(server->Port(), "/core/echo"));
  // The other keeps a read pending: the stream answers pings on its own.
  Client alive;
  ASSERT_FALSE(alive.Open(server->Port(), "/core/echo"));
  std::atomic<int> pings{0};
  alive.ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++pings;
  });
  beast::flat_buffer buf;
  beast::error_code read_ec;
  alive.ws.async_read(buf, [&](beast::error_code ec, std::size_t) { read_ec = ec; });
  std::thread io([&] { alive.io.run_for(std::chrono::seconds(10)); });
  ASSERT_TRUE(Ended(1));
  EXPECT_NE(ends[0], "") << "the silent session ends on its idle time";
  // Answered pings keep the other one open past several idle times.
  EXPECT_TRUE(nb::tests::Eventually([&] { return pings >= 4; }, std::chrono::seconds(10), std::chrono::milliseconds(5)))
      << pings;
  EXPECT_EQ(server->WebSockets(), 1u);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(ends.size(), 1u);
  }
  net::post(alive.io, [&] { beast::get_lowest_layer(alive.ws).close(); });
  io.join();
  ASSERT_TRUE(Ended(2));
}

TEST_F(HttpFrame, SessionsAreBoundedPerAddress) {
  opts.websocket_per_address = 3;
  Start();
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>());
    ASSERT_FALSE(open.back()->Open(server->Port(), "/core/echo")) << i;
  }
  EXPECT_EQ(status_of(Handshake("/core/echo")), 503);
  // Another address has its own share.
  const std::string hs =
      "GET /core/echo HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  Raw other;
  ASSERT_TRUE(other.ConnectFrom("127.0.0.2", server->Port()));
  other.Send(hs);
  EXPECT_EQ(status_of(other.ReadReply()), 101);
  EXPECT_EQ(server->WebSockets(), 4u);
  // A place given back can be taken again.
  open.pop_back();
  ASSERT_TRUE(Ended(1));
  auto again = std::make_unique<Client>();
  EXPECT_FALSE(again->Open(server->Port(), "/core/echo"));
}

TEST_F(HttpFrame, StopEndsOpenSessions) {
  Start();
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>());
    ASSERT_FALSE(open.back()->Open(server->Port(), "/core/echo"));
  }
  EXPECT_TRUE(server->Stop());
  ASSERT_TRUE(Ended(3));
  EXPECT_EQ(server->WebSockets(), 0u);
  for (auto& c : open) {
    beast::flat_buffer buf;
    beast::error_code ec;
    c->ws.read(buf, ec);
    EXPECT_TRUE(ec);
  }
}

TEST_F(HttpFrame, StopGivesUpOnAStuckHandlerAfterTheDrain) {
  auto e = std::make_shared<Engine>();
  std::promise<void> release, entered;
  auto gate = release.get_future().share();
  e->Root().GET("/stuck", [&, gate](Context& c) {
    entered.set_value();
    gate.wait();
    reply(c, 200, "late");
  });
  opts.drain = std::chrono::milliseconds(50);
  server = std::make_shared<HttpServer>(e, opts);
  ASSERT_TRUE(server->Start());
  Raw s(server->Port());
  s.Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  EXPECT_FALSE(server->Stop());  // the handler still runs
  EXPECT_EQ(server->Running(), 1u);
  release.set_value();  // it ends on its kept thread; nothing is detached
  s.ReadAll();
}

TEST_F(HttpFrame, LargeBodiesLeaveWorkersToSmallRequests) {
  auto e = std::make_shared<Engine>();
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> entered{0};
  e->Use([](Context& c) { MarkCallerVerified(c); });
  e->Root().POST("/large", [&, gate](Context& c) {
    ++entered;
    gate.wait();
    reply(c, 200, std::to_string(c.req.body.size()));
  });
  e->Root().GET("/time", [](Context& c) { reply(c, 200, "now"); });
  opts.workers = 2;
  opts.large_body = 1024;
  server = std::make_shared<HttpServer>(e, opts);
  ASSERT_TRUE(server->Start());
  const std::string body(2000, 'x');
  Raw a(server->Port()), b(server->Port());
  for (Raw* r : {&a, &b})
    r->Send("POST /large HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + body);
  ASSERT_TRUE(nb::tests::Eventually([&] { return entered.load() >= 1; }, std::chrono::seconds(10)));
  // Both large requests are waiting for their handler: one of the two
  // workers runs one of them, the other worker answers small requests.
  Raw small(server->Port());
  small.Send("GET /time HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_of(small.ReadReply()), 200);
  EXPECT_EQ(entered.load(), 1) << "the second large request took the last worker";
  release.set_value();
  for (Raw* r : {&a, &b}) {
    auto got = r->ReadReply();
    EXPECT_EQ(status_of(got), 200);
    EXPECT_NE(got.find("2000"), std::string::npos) << got;
  }
  EXPECT_EQ(entered.load(), 2);
}

// Where each step of a request ran: marked steps on the connection's I/O
// thread up to the first step that may wait (an unmarked one, or a HandOff),
// and everything from there, finishers included, on one worker.
TEST_F(HttpFrame, ARequestMovesToAWorkerOnceAtItsFirstStepThatMayWait) {
  auto e = std::make_shared<Engine>();
  std::mutex steps_mu;
  std::vector<std::pair<std::string, std::thread::id>> steps;
  auto note = [&](std::string step) {
    std::lock_guard lk(steps_mu);
    steps.emplace_back(std::move(step), std::this_thread::get_id());
  };
  e->NoRoute(NonBlocking([&](Context& c) {
    note("none");
    reply(c, 404, "no route");
  }));
  e->Use(NonBlocking([&](Context& c) {
    note("first");
    c.OnFinish([&](Context&) { note("finish"); });
  }));
  // stands in for the token check: a token is looked up on a worker
  e->Use(NonBlocking([&](Context& c) {
    note("token");
    if (c.req.headers.Has("Authorization") && c.OnIoThread()) return c.HandOff();
    MarkCallerVerified(c);
  }));
  e->Root().GET("/time", NonBlocking([&](Context& c) {
    note("handler");
    reply(c, 200, "now");
  }));
  auto stored = [&](Context& c) {
    note("handler");
    reply(c, 200, "stored:" + c.req.body);
  };
  e->Root().GET("/store", stored);
  e->Root().POST("/store", stored);
  server = std::make_shared<HttpServer>(e, opts);
  ASSERT_TRUE(server->Start());

  struct Case {
    std::string request;
    std::string places;
    std::string reply;
    bool one_worker = true;
  };
  const std::string auth = "Authorization: t\r\n";
  const std::vector<Case> cases = {
      {"GET /time HTTP/1.1\r\nHost: x\r\n\r\n", "first:io token:io handler:io finish:io", "now"},
      {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", "first:io token:io none:io finish:io", "no route"},
      {"GET /time HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", "first:io token:io token:w handler:w finish:w", "now"},
      {"GET /store HTTP/1.1\r\nHost: x\r\n\r\n", "first:io token:io handler:w finish:w", "stored:"},
      {"GET /store HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", "first:io token:io token:w handler:w finish:w",
       "stored:"},
      // the body is read on the I/O thread between the checks and the handler
      {"POST /store HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "first:io token:io handler:w finish:w",
       "stored:abc"},
      // a token looked up before the body is read, the handler after it: a worker each
      {"POST /store HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 3\r\n\r\nabc",
       "first:io token:io token:w handler:w finish:w", "stored:abc", false},
  };
  for (const auto& k : cases) {
    {
      std::lock_guard lk(steps_mu);
      steps.clear();
    }
    Raw s(server->Port());
    s.Send(k.request);
    auto got = s.ReadReply();
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + k.reply)) << k.request << got;
    // the finishers ran before the reply went out
    std::lock_guard lk(steps_mu);
    std::string places;
    std::optional<std::thread::id> worker;
    bool one_worker = true;
    for (const auto& [step, id] : steps) {
      const bool io = id == steps.front().second;
      if (!io && worker && *worker != id) one_worker = false;
      if (!io) worker = id;
      places += (places.empty() ? "" : " ") + step + (io ? ":io" : ":w");
    }
    EXPECT_EQ(places, k.places) << k.request;
    EXPECT_TRUE(one_worker || !k.one_worker) << k.request << "the request changed workers";
  }
}

TEST_F(HttpFrame, ADelayedReplyHoldsNoWorker) {
  auto e = std::make_shared<Engine>();
  e->Root().GET("/later", [](Context& c) {
    reply(c, 200, "later");
    ReplyAfter(c, std::chrono::milliseconds(1500));
  });
  e->Root().GET("/now", [](Context& c) { reply(c, 200, "now"); });
  opts.workers = 1;
  server = std::make_shared<HttpServer>(e, opts);
  ASSERT_TRUE(server->Start());
  auto t0 = std::chrono::steady_clock::now();
  Raw later(server->Port());
  later.Send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
  // The one worker is free while the first reply waits: the second request
  // is answered, and before the first.
  Raw now(server->Port());
  now.Send("GET /now HTTP/1.1\r\nHost: x\r\n\r\n");
  auto second = now.ReadReply();
  EXPECT_EQ(status_of(second), 200);
  pollfd waiting{fd_of(later), POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the delayed reply came first";
  auto first = later.ReadReply();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(status_of(first), 200);
  EXPECT_NE(first.find("later"), std::string::npos) << first;
  // The connection carries on after it.
  later.Send("GET /now HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_of(later.ReadReply()), 200);
}

// A handler waiting on work of its own threads parks its request: the one
// worker answers others meanwhile; the rest runs once the work hands it
// back (twice here), then the finishers.
TEST_F(HttpFrame, AnAwaitingHandlerHoldsNoWorker) {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::vector<std::thread> work;
  std::mutex work_mu;
  auto elsewhere = [&](std::function<void()> fn) {
    std::lock_guard lk(work_mu);
    work.emplace_back(std::move(fn));
  };
  auto e = std::make_shared<Engine>();
  e->Use([](Context& c) {
    c.OnFinish([](Context& done) { done.res.headers.Set("X-Finished", done.res.body); });
    c.Next();
  });
  e->Root().GET("/wait", [&](Context& c) {
    c.Await([&, released](Resume resume) {
      elsewhere([released, resume] {
        released.wait();
        resume([resume](Context& c) {
          c.res.body = "first";
          // waits once more, for work that ends at once
          c.Await([](Resume again) { again([](Context& c) { reply(c, 200, c.res.body + "+second"); }); });
        });
      });
    });
  });
  e->Root().GET("/fails", [](Context& c) {
    c.Await([](Resume) { throw std::runtime_error("no work to start"); });
  });
  e->Root().GET("/now", [](Context& c) { reply(c, 200, "now"); });
  opts.workers = 1;
  server = std::make_shared<HttpServer>(e, opts);
  ASSERT_TRUE(server->Start());
  Raw waiting(server->Port());
  waiting.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(nb::tests::Eventually([&] { return server->Running() == 1; }));
  Raw now(server->Port());
  now.Send("GET /now HTTP/1.1\r\nHost: x\r\n\r\n");
  auto second = now.ReadReply();
  EXPECT_EQ(status_of(second), 200);
  EXPECT_NE(second.find("X-Finished: now"), std::string::npos) << second;
  pollfd parked{fd_of(waiting), POLLIN, 0};
  EXPECT_EQ(::poll(&parked, 1, 0), 0) << "the parked request was answered before its work ended";
  EXPECT_TRUE(nb::tests::Eventually([&] { return server->Running() == 1; }));
  go.set_value();
  auto first = waiting.ReadReply();
  EXPECT_EQ(status_of(first), 200);
  EXPECT_NE(first.find("first+second"), std::string::npos) << first;
  // the finisher ran once, after the last rest
  EXPECT_NE(first.find("X-Finished: first+second"), std::string::npos) << first;
  // the connection carries on after it
  waiting.Send("GET /now HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_of(waiting.ReadReply()), 200);
  // a start that fails ends its request as any fault does: no reply, closed
  Raw fails(server->Port());
  fails.Send("GET /fails HTTP/1.1\r\nHost: x\r\n\r\n");
  auto none = fails.ReadAll();
  EXPECT_TRUE(fails.closed());
  EXPECT_EQ(status_of(none), 0) << none;
  ASSERT_TRUE(nb::tests::Eventually([&] { return server->Running() == 0; }));
  std::lock_guard lk(work_mu);
  for (auto& t : work) t.join();
}

// Work that hands a parked request back after the server stopped (and is
// gone) finds no worker: the rest never runs, and what the request held is
// freed with the work's last reference.
TEST_F(HttpFrame, ARequestResumedAfterTheStopIsDropped) {
  std::mutex mu;
  Resume parked;
  auto e = std::make_shared<Engine>();
  e->Root().GET("/wait", [&](Context& c) {
    c.Await([&](Resume resume) {
      std::lock_guard lk(mu);
      parked = std::move(resume);
    });
  });
  opts.drain = std::chrono::milliseconds(200);
  server = std::make_shared<HttpServer>(e, opts);
  ASSERT_TRUE(server->Start());
  Raw waiting(server->Port());
  waiting.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(nb::tests::Eventually([&] {
    std::lock_guard lk(mu);
    return parked != nullptr;
  }));
  EXPECT_FALSE(server->Stop()) << "the parked request did not count as running";
  server.reset();
  std::atomic<bool> ran{false};
  std::lock_guard lk(mu);
  parked([&](Context& c) {
    ran = true;
    reply(c, 200, "late");
  });
  parked = nullptr;
  EXPECT_FALSE(ran.load());
  auto rest = waiting.ReadAll();
  EXPECT_EQ(status_of(rest), 0) << rest;
}

// Lowers the limit of open descriptors and restores it.
class FewDescriptors {
 public:
  explicit FewDescriptors(rlim_t spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open;
    rlimit low = saved_;
    low.rlim_cur = open + spare;
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(HttpFrame, AcceptingPausesWhenDescriptorsRunOut) {
  std::mutex log_mu;
  int accept_lines = 0;
  logger::SetOutput([&](std::string_view line) {
    std::lock_guard lk(log_mu);
    if (line.find("HTTP accept") != std::string_view::npos) ++accept_lines;
  });
  Start();
  Raw before(server->Port());
  ASSERT_TRUE(before.ok());
  const std::string get = "GET /core/time HTTP/1.1\r\nHost: x\r\n\r\n";
  before.Send(get);
  EXPECT_EQ(status_of(before.ReadReply()), 200);
  auto t0 = std::chrono::steady_clock::now();
  {
    // The last client's socket is made first: freeing a descriptor for it
    // later would race with the server's next try to accept.
    Raw late;
    FewDescriptors few(16);
    // Connect until this process (server included) has no descriptor left.
    std::vector<std::unique_ptr<Raw>> fill;
    for (int i = 0; i < 64; ++i) {
      auto r = std::make_unique<Raw>(server->Port());
      if (!r->ok()) break;
      fill.push_back(std::move(r));
    }
    ASSERT_FALSE(fill.empty());
    // One more client waits in the backlog: the server cannot accept it.
    EXPECT_TRUE(late.Connect(server->Port()));
    // The connection opened before keeps being served.
    for (int i = 0; i < 3; ++i) {
      before.Send(get);
      EXPECT_EQ(status_of(before.ReadReply()), 200);
    }
  }
  // With descriptors back, new connections are accepted again.
  auto after = Exchange(get.substr(0, get.size() - 2) + "Connection: close\r\n\r\n");
  EXPECT_EQ(status_of(after), 200);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  logger::SetOutputStderr();
  std::lock_guard lk(log_mu);
  EXPECT_GE(accept_lines, 1);
  EXPECT_LE(accept_lines, 1 + secs);
}

// Unset, the pools are sized by the CPUs the server may run on: started
// under a one-CPU mask (taskset), one I/O thread and four workers, however
// many cores the machine has; set sizes stay as given.
TEST(HttpServerSizing, DefaultPoolsFollowTheAllowedCPUs) {
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
  int first = 0;
  while (!CPU_ISSET(first, &own)) ++first;
  ServerOptions unset, set;
  set.io_threads = 3;
  set.workers = 7;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    unset = HttpServer(std::make_shared<Engine>(), ServerOptions{}).Options();
    set = HttpServer(std::make_shared<Engine>(), set).Options();
  });
  t.join();
  EXPECT_EQ(unset.io_threads, 1u);
  EXPECT_EQ(unset.workers, 4u);
  EXPECT_EQ(set.io_threads, 3u);
  EXPECT_EQ(set.workers, 7u);
}

}  // namespace
}  // namespace nb::service::web
