// Streamed replies on the real server, driven over loopback with raw
// sockets: the chunked body as the client reads it, a producer that fails
// before or after its first piece, a client that reads slowly or not at all,
// and the request deadline that does not end a flowing body.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

#include "service/web/reply/reply.h"
#include "service/web/server.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_socket.h"

namespace nb::service::web {
namespace {

using nb::tests::Eventually;
using nb::tests::support::Raw;
using Clock = std::chrono::steady_clock;

// A reply as the client sees it: status, head, the chunked body decoded,
// whether its last chunk came, and what followed it on the connection.
struct Seen {
  int status = 0;
  std::string head;
  std::string body;
  bool complete = false;
  std::string rest;
};

Seen Decode(const std::string& wire) {
  Seen s;
  auto end = wire.find("\r\n\r\n");
  if (!wire.starts_with("HTTP/1.") || end == std::string::npos) return s;
  s.status = std::stoi(wire.substr(9, 3));
  s.head = wire.substr(0, end + 2);
  std::size_t at = end + 4;
  if (s.head.find("Transfer-Encoding: chunked") == std::string::npos) {
    s.body = wire.substr(at);
    return s;
  }
  for (;;) {
    auto line = wire.find("\r\n", at);
    if (line == std::string::npos) return s;
    std::size_t n = std::stoul(wire.substr(at, line - at), nullptr, 16);
    at = line + 2;
    if (n == 0) {
      s.complete = wire.compare(at, 2, "\r\n") == 0;
      s.rest = s.complete ? wire.substr(at + 2) : std::string();
      return s;
    }
    if (wire.size() < at + n + 2) {
      s.body += wire.substr(at);
      return s;
    }
    s.body += wire.substr(at, n);
    at += n + 2;
  }
}

// Piece i of a body: distinct bytes, so lost, doubled or reordered pieces show.
std::string Piece(std::size_t i, std::size_t size) {
  std::string p(size, '\0');
  for (std::size_t k = 0; k < size; ++k) p[k] = static_cast<char>('a' + (i * 7 + k) % 26);
  return p;
}

class StreamedReply : public ::testing::Test {
 protected:
  void SetUp() override {
    opts.host = "127.0.0.1";
    opts.io_threads = 2;
    opts.workers = 2;
  }
  void TearDown() override {
    gate.set_value();
    if (server) server->Stop();
  }

  // GET /stream?pieces=N&size=S&fail=K&throw=1&gate=1: N pieces of S bytes;
  // with fail the producer fails after K pieces (0: before the first), with
  // throw it raises instead; with gate it waits after the first piece until
  // the test opens the gate.
  void Start() {
    gate = std::promise<void>();
    auto e = std::make_shared<Engine>();
    e->NoRoute([](Context& c) { reply::ResError(c, errors::New("no route")); });
    // A finisher as the compression middleware registers one: it must not
    // rework a streamed body.
    e->Use([](Context& c) {
      c.OnFinish([](Context& c) {
        c.res.headers.Set("Content-Encoding", "gzip");
        c.res.body = "reworked";
      });
    });
    e->Root().GET("/time", [](Context& c) { reply::ResJSON(c, 200, std::string("now")); });
    e->Root().GET("/stream", [this, opened = gate.get_future().share()](Context& c) {
      const std::size_t pieces = std::stoul(c.req.Query("pieces"));
      const std::size_t size = std::stoul(c.req.Query("size"));
      auto fail = c.req.QueryOpt("fail");
      const bool raise = c.req.Query("throw") == "1";
      const bool wait = c.req.Query("gate") == "1";
      c.res.headers.Set("Content-Type", "application/octet-stream");
      c.res.headers.Set("Content-Disposition", "attachment; filename=c1.zip");
      reply::ResStream(c, [=, this](StreamWriter& w) -> errors::Result<void> {
        for (std::size_t i = 0; i < pieces; ++i) {
          if (fail && std::stoul(*fail) == i) {
            if (raise) throw std::runtime_error("producer fault");
            return errors::Err(errors::New("the producer failed"));
          }
          inside = true;
          auto r = w.Write(Piece(i, size));
          inside = false;
          if (!r) {
            refused = r.error().Error();
            return r;
          }
          written += size;
          if (wait && i == 0) opened.wait();
        }
        return {};
      });
    });
    server = std::make_shared<HttpServer>(e, opts);
    auto r = server->Start();
    ASSERT_TRUE(r) << r.error().Error();
  }

  std::string Expected(std::size_t pieces, std::size_t size) {
    std::string all;
    for (std::size_t i = 0; i < pieces; ++i) all += Piece(i, size);
    return all;
  }

  // True once the producer has waited inside Write for a few polls in a row
  // with nothing more written: the socket holds it back.
  bool Held() {
    std::size_t seen = written.load(), same = 0;
    return Eventually([&] {
      std::size_t now = written.load();
      same = inside && now == seen ? same + 1 : 0;
      seen = now;
      return same >= 5;
    });
  }

  ServerOptions opts;
  std::shared_ptr<HttpServer> server;
  std::promise<void> gate;
  std::atomic<std::size_t> written{0};
  std::atomic<bool> inside{false};
  std::string refused;  // the error the writer gave the producer
};

TEST_F(StreamedReply, TheBodyArrivesInPiecesAsTheHandlerSetItUp) {
  Start();
  struct Case {
    const char* name;
    std::string version;
    std::size_t pieces, size;
  };
  for (const auto& k : {Case{"many small pieces", "1.1", 300, 1000}, Case{"pieces past the window", "1.1", 5, 1 << 20},
                        Case{"no piece at all", "1.1", 0, 10}, Case{"HTTP/1.0 ends by the close", "1.0", 40, 5000}}) {
    SCOPED_TRACE(k.name);
    Raw s(server->Port());
    std::string target = "/stream?pieces=" + std::to_string(k.pieces) + "&size=" + std::to_string(k.size);
    // HTTP/1.1: a second request on the same connection follows the stream.
    std::string req = "GET " + target + " HTTP/" + k.version + "\r\nHost: x\r\n\r\n";
    if (k.version == "1.1") req += "GET /time HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    s.Send(req);
    auto seen = Decode(s.ReadAll());
    EXPECT_EQ(seen.status, 200);
    EXPECT_NE(seen.head.find("Content-Disposition: attachment; filename=c1.zip"), std::string::npos) << seen.head;
    EXPECT_EQ(seen.head.find("Content-Encoding"), std::string::npos) << "a finisher reworked the stream";
    EXPECT_EQ(seen.head.find("Content-Length"), std::string::npos) << seen.head;
    EXPECT_TRUE(seen.body == Expected(k.pieces, k.size)) << "got " << seen.body.size() << " bytes";
    if (k.version == "1.1") {
      EXPECT_TRUE(seen.complete);
      EXPECT_TRUE(seen.rest.starts_with("HTTP/1.1 200")) << seen.rest.substr(0, 100);
      // The finisher did rework the plain reply that followed.
      EXPECT_NE(seen.rest.find("reworked"), std::string::npos) << seen.rest;
    } else {
      EXPECT_EQ(seen.head.find("Transfer-Encoding"), std::string::npos) << seen.head;
    }
  }
}

TEST_F(StreamedReply, AFailingProducerGetsAnErrorReplyBeforeItsFirstPieceAndABrokenBodyAfter) {
  Start();
  struct Case {
    const char* name;
    std::string query;
    bool before;  // nothing was sent: an ordinary error reply
  };
  for (const auto& k : {Case{"fails first", "fail=0", true}, Case{"fails after two pieces", "fail=2", false},
                        Case{"raises after two pieces", "fail=2&throw=1", false}}) {
    SCOPED_TRACE(k.name);
    Raw s(server->Port());
    s.Send("GET /stream?pieces=5&size=3000&" + k.query + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // An error reply has its length and keeps the connection; a broken body ends with the close.
    auto wire = k.before ? s.ReadReply() : s.ReadAll();
    auto seen = Decode(wire);
    if (k.before) {
      EXPECT_EQ(seen.status, 400);
      EXPECT_NE(seen.body.find("the producer failed"), std::string::npos) << wire;
      EXPECT_NE(seen.head.find("application/json"), std::string::npos) << seen.head;
      EXPECT_EQ(seen.head.find("Content-Disposition"), std::string::npos) << "the download's headers stayed";
    } else {
      EXPECT_EQ(seen.status, 200);
      EXPECT_TRUE(seen.body == Expected(2, 3000)) << seen.body.size();
      EXPECT_FALSE(seen.complete) << "a failed producer's body looks complete";
      EXPECT_TRUE(s.closed());
    }
  }
}

TEST_F(StreamedReply, ASlowReaderHoldsTheProducerBack) {
  opts.stream_window = 64 << 10;
  Start();
  constexpr std::size_t kPieces = 1024, kSize = 64 << 10;  // 64 MiB
  Raw s;
  int small = 16 << 10;
  ::setsockopt(fd_of(s), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(s.Connect(server->Port()));
  s.Send("GET /stream?pieces=" + std::to_string(kPieces) + "&size=" + std::to_string(kSize) +
         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(Held());
  // What the producer got ahead is the window and the socket buffers, not the body.
  EXPECT_LT(written.load(), std::size_t{16} << 20);
  auto seen = Decode(s.ReadAll());
  EXPECT_TRUE(seen.complete);
  EXPECT_EQ(seen.body.size(), kPieces * kSize);
  EXPECT_TRUE(seen.body == Expected(kPieces, kSize));
}

TEST_F(StreamedReply, AClientThatStopsReadingEndsTheTransfer) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;
    bool stop;  // the server stops meanwhile
  };
  for (const auto& k : {Case{"past the idle time", std::chrono::milliseconds(300), false},
                        Case{"at the server's stop", std::chrono::milliseconds(60000), true}}) {
    SCOPED_TRACE(k.name);
    written = 0;
    refused.clear();
    opts.stream_idle = k.idle;
    opts.drain = std::chrono::milliseconds(100);
    Start();
    Raw s;
    int small = 16 << 10;
    ::setsockopt(fd_of(s), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(s.Connect(server->Port()));
    s.Send("GET /stream?pieces=4096&size=65536 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(Eventually([&] { return written.load() > 0; }));
    if (k.stop) server->Stop();
    // The producer's next write fails: it stops instead of waiting for ever.
    ASSERT_TRUE(Eventually([&] { return !inside && !refused.empty(); }));
    EXPECT_NE(refused.find("client is gone"), std::string::npos) << refused;
    EXPECT_LT(written.load(), std::size_t{4096} * 65536);
    EXPECT_FALSE(Decode(s.ReadAll()).complete);
    server->Stop();
    server.reset();
  }
}

TEST_F(StreamedReply, TheRequestDeadlineDoesNotEndAFlowingBody) {
  opts.timeout_seconds = 1;
  Start();
  Raw s(server->Port());
  s.Send("GET /stream?pieces=3&size=1000&gate=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return written.load() == 1000; }));
  const auto t0 = Clock::now();
  // The first piece is out; the rest follows once the request's deadline is past.
  ASSERT_TRUE(Eventually([&] { return Clock::now() - t0 > std::chrono::milliseconds(1500); }));
  gate.set_value();
  gate = {};
  auto seen = Decode(s.ReadAll());
  EXPECT_TRUE(seen.complete);
  EXPECT_TRUE(seen.body == Expected(3, 1000));
}

}  // namespace
}  // namespace nb::service::web
