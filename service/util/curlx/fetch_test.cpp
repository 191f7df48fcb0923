// Downloads by URL against a small HTTP server on loopback: which addresses
// and schemes are refused before anything is sent, redirects answered as
// their status, the size bound, and the status text as the peer sent it.

#include "service/util/curlx/fetch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace nb::service::util::curlx {
namespace {

// Answers every connection with one canned reply; counts the requests it
// read (a request is counted once its header has arrived).
class Peer {
 public:
  // Port 0 lets the system choose a free port, which getsockname reads back. Listening starts
  // before the thread does, so a connection made as soon as the constructor returns waits in the
  // backlog instead of being refused.
  explicit Peer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes the thread blocked in accept, which then fails and ends Serve; the join
  // must come after it or it would wait forever.
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }
  int Requests() const { return requests_; }
  std::string Url(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + "/pkg.zip";
  }

 private:
  // One thread serves connections in turn until accept fails.
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // A header can arrive in several pieces, so reading goes on until its closing blank line. A
      // peer that closes first, as a refused download does, leaves the loop without one and is not
      // counted.
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      if (got.find("\r\n\r\n") != std::string::npos) {
        // Counted before the reply goes out, so a test that has received the reply already sees
        // the new count.
        ++requests_;
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  std::string reply_;
  int fd_ = -1, port_ = 0;
  // Written by the serving thread and read by the test's.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Each header line in more must bring its own "\r\n", since the next header follows it directly.
std::string Reply(const std::string& status, const std::string& body, const std::string& more = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + more +
         "Connection: close\r\n\r\n" + body;
}

// Every refused case must leave the request count untouched, which shows that the refusal comes
// after connecting but before sending. The allowed cases cover a match with the port and a match
// by name in another letter case.
TEST(Fetch, InnerAddressesAreRefusedBeforeTheRequestUnlessTheirHostIsAllowed) {
  Peer peer(Reply("200 OK", "PK-archive"));
  const std::string port = std::to_string(peer.Port());
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> allow;
    bool fetched;
  };
  for (const auto& k : {
           Case{"loopback not allowed", peer.Url(), {}, false},
           Case{"a name that resolves to loopback", peer.Url("localhost"), {}, false},
           Case{"another port of the allowed host", peer.Url(), {"127.0.0.1:1"}, false},
           Case{"allowed with its port", peer.Url(), {"127.0.0.1:" + port}, true},
           Case{"allowed by name, any port", peer.Url("LocalHost"), {"localhost"}, true},
       }) {
    SCOPED_TRACE(k.name);
    // One peer serves all cases and its count only grows, so each case compares with the count at
    // its own start.
    const int before = peer.Requests();
    FetchRules rules;
    rules.AllowHosts = k.allow;
    auto got = Fetch(k.url, rules);
    if (k.fetched) {
      EXPECT_EQ(got.Failed, FetchFault::None) << got.Why;
      EXPECT_EQ(got.Status, 200);
      EXPECT_EQ(got.Body, "PK-archive");
      EXPECT_EQ(peer.Requests(), before + 1);
    } else {
      EXPECT_EQ(got.Failed, FetchFault::Refused) << got.Why;
      EXPECT_TRUE(got.Body.empty());
      EXPECT_EQ(peer.Requests(), before) << "the request was sent";
    }
  }
}

// The local hosts are allowed so that the address rule cannot be what refuses these; "/etc/passwd"
// has no scheme at all and fails as a URL.
TEST(Fetch, OnlyWebSchemesAreFetched) {
  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x", "/etc/passwd",
                                "dict://127.0.0.1:11211/stat"}) {
    SCOPED_TRACE(url);
    FetchRules rules;
    rules.AllowHosts = {"127.0.0.1", "localhost"};
    auto got = Fetch(url, rules);
    EXPECT_EQ(got.Failed, FetchFault::Refused) << got.Why;
    EXPECT_TRUE(got.Body.empty());
  }
}

TEST(Fetch, RedirectsAreAnsweredAsTheirStatusAndBodiesAreBounded) {
  FetchRules rules;
  rules.AllowHosts = {"127.0.0.1"};
  rules.MaxBytes = 1000;
  {
    // The target sits on an allowed host, so a followed redirect would reach it and show in its
    // count.
    Peer target(Reply("200 OK", "secret"));
    Peer redirect(Reply("302 Found", "", "Location: " + target.Url() + "\r\n"));
    auto got = Fetch(redirect.Url(), rules);
    EXPECT_EQ(got.Failed, FetchFault::None) << got.Why;
    EXPECT_EQ(got.Status, 302);
    EXPECT_EQ(got.StatusText, "302 Found");
    EXPECT_EQ(target.Requests(), 0) << "the redirect was followed";
  }
  {
    // An error status is a completed download: the status and its text are handed on for the
    // caller to judge.
    Peer missing(Reply("404 Not Found", "gone"));
    auto got = Fetch(missing.Url(), rules);
    EXPECT_EQ(got.Status, 404);
    EXPECT_EQ(got.StatusText, "404 Not Found");
  }
  struct Case {
    const char* name;
    std::string reply;
    FetchFault want;
  };
  // One byte past the bound of 1000. The chunked reply below gives the same size in hex: 3e9 is
  // 768 + 224 + 9 = 1001.
  const std::string big(1001, 'x');
  // The declared length is over the bound before any body is read, while the chunked reply gives
  // no total and is caught only as its bytes are counted.
  for (const auto& k : {
           Case{"exactly the bound", Reply("200 OK", std::string(1000, 'x')), FetchFault::None},
           Case{"declared past the bound", Reply("200 OK", big), FetchFault::TooLarge},
           Case{"undeclared past the bound",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3e9\r\n" + big + "\r\n0\r\n\r\n",
                FetchFault::TooLarge},
       }) {
    SCOPED_TRACE(k.name);
    Peer peer(k.reply);
    auto got = Fetch(peer.Url(), rules);
    EXPECT_EQ(got.Failed, k.want) << got.Why;
    // What had arrived before the bound was crossed must not be handed out as if it were the file.
    if (k.want == FetchFault::TooLarge) {
      EXPECT_TRUE(got.Body.empty());
    }
  }
}

// The system completes the handshake from the listen backlog, so connecting succeeds and the limit
// on the whole download is what ends the call.
TEST(Fetch, APeerThatNeverAnswersEndsAtTheTimeLimit) {
  // a listening socket nobody accepts on: the connection is made, no reply comes
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  FetchRules rules;
  rules.AllowHosts = {"127.0.0.1"};
  rules.Timeout = std::chrono::milliseconds(300);
  auto got = Fetch("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/pkg.zip", rules);
  ::close(fd);
  EXPECT_EQ(got.Failed, FetchFault::Transfer);
  // Leaves out the first letter so that either "Timed out" or "timed out" matches.
  EXPECT_NE(got.Why.find("imed out"), std::string::npos) << got.Why;
}

// The first half uses a silent socket to show that the nearer of the two limits wins; the second
// uses an answering peer to show that a past deadline stops the call before it connects.
TEST(Fetch, TheCallersDeadlineEndsADownloadBeforeTheRulesLimitAndOnePastFetchesNothing) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/pkg.zip";
  FetchRules rules;  // a minute for the whole download
  rules.AllowHosts = {"127.0.0.1"};
  const auto start = std::chrono::steady_clock::now();
  auto got = Fetch(silent, rules, start + std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(got.Failed, FetchFault::Transfer);
  EXPECT_NE(got.Why.find("imed out"), std::string::npos) << got.Why;
  // Slightly under the 300 ms given, because time passes before Fetch measures what is left and
  // the rest is cut to whole milliseconds.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5)) << "the rules' minute, not the deadline, ended it";

  Peer peer(Reply("200 OK", "PK"));
  rules.AllowHosts = {"127.0.0.1:" + std::to_string(peer.Port())};
  // One millisecond past makes the time left negative, so Fetch returns without opening a
  // connection.
  auto late = Fetch(peer.Url(), rules, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  EXPECT_EQ(late.Failed, FetchFault::Transfer);
  EXPECT_EQ(peer.Requests(), 0) << "a download past its deadline was sent";
  // The same peer and rules succeed with a future deadline, so the failure above was the
  // deadline's doing.
  EXPECT_EQ(Fetch(peer.Url(), rules, std::chrono::steady_clock::now() + std::chrono::seconds(30)).Body, "PK");
}

// The test first holds both slots itself, then lets them go at the end of the block and runs
// downloads that end in different ways.
TEST(Fetch, DownloadsPastTheSlotsAreRefusedAtOnceAndASlotComesBackWhenItsDownloadEnds) {
  Peer peer(Reply("200 OK", "PK"));
  FetchRules rules;
  rules.AllowHosts = {"127.0.0.1"};
  rules.Slots = std::make_shared<FetchSlots>(2);
  {
    auto one = rules.Slots->TryTake();
    auto two = rules.Slots->TryTake();
    ASSERT_TRUE(one && two);
    // The optional is empty, and asking again does not use up a slot.
    EXPECT_FALSE(rules.Slots->TryTake()) << "a third slot of two";
    auto busy = Fetch(peer.Url(), rules);
    EXPECT_EQ(busy.Failed, FetchFault::Busy);
    EXPECT_EQ(peer.Requests(), 0) << "a refused download reached the peer";
  }
  // each download gives its slot back, whichever way it ends
  for (const std::string& url : {peer.Url(), std::string("http://127.0.0.1:1/x"), peer.Url(), peer.Url()})
    EXPECT_NE(Fetch(url, rules).Failed, FetchFault::Busy) << url;
  // Three of the four URLs name the peer; the other points at port 1 and is there to end without a
  // reply.
  EXPECT_EQ(peer.Requests(), 3);
  // Both slots can be taken again only if none of the downloads kept one.
  auto one = rules.Slots->TryTake();
  auto two = rules.Slots->TryTake();
  EXPECT_TRUE(one && two);
}

TEST(Fetch, PublicAddressesAreTold) {
  struct Case {
    const char* ip;
    bool pub;
  };
  for (const auto& k : {Case{"8.8.8.8", true},          Case{"172.32.0.1", true},      Case{"2001:4860::8888", true},
                        Case{"127.0.0.2", false},       Case{"10.1.2.3", false},       Case{"172.16.0.1", false},
                        Case{"172.31.255.255", false},  Case{"192.168.1.1", false},    Case{"169.254.169.254", false},
                        Case{"224.0.0.1", false},       Case{"0.0.0.0", false},        Case{"::", false},
                        Case{"::1", false},             Case{"fe80::1", false},        Case{"fd00::1", false},
                        Case{"ff02::1", false},         Case{"::ffff:127.0.0.1", false}, Case{"::ffff:8.8.8.8", true},
                        Case{"not an address", false}}) {
    EXPECT_EQ(PublicAddress(k.ip), k.pub) << k.ip;
  }
}

}  // namespace
}  // namespace nb::service::util::curlx
