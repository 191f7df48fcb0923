#pragma once
// A raw loopback connection for tests of the HTTP frame: what a client
// sends byte by byte and what comes back, with a receive time limit so that
// a server that does not answer fails the test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace nb::tests::support {

// A loopback socket with a receive time limit, so a server that fails to
// answer fails the test instead of hanging it.
class Raw {
 public:
  explicit Raw(int port, int limitSeconds = 10) : Raw() {
    Limit(limitSeconds);
    Connect(port);
  }
  // A socket not yet connected: connecting it later takes no descriptor.
  Raw() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    Limit(10);
  }
  void Limit(int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Connects from the loopback address from (such as "127.0.0.2").
  bool ConnectFrom(const char* from, int port) {
    sockaddr_in l{};
    l.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &l.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0) return false;
    return Connect(port);
  }
  bool Connect(int port) {
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return ok_;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  void Send(std::string_view s) {
    while (!s.empty()) {
      auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything until the server closes (or the time limit).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = n == 0;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // One reply of a known short body: reads until its end.
  std::string ReadReply() {
    std::string out;
    char buf[4096];
    while (true) {
      auto head = out.find("\r\n\r\n");
      if (head != std::string::npos) {
        auto cl = out.find("Content-Length: ");
        if (cl == std::string::npos || cl > head) return out;
        if (cl != std::string::npos && cl < head &&
            out.size() >= head + 4 + std::stoul(out.substr(cl + 16)))
          return out;
      }
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // What arrives until the reply head is complete.
  std::string Head() {
    std::string out;
    char buf[4096];
    while (out.find("\r\n\r\n") == std::string::npos) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads until the server closes; false when it did not within the time limit.
  bool UntilClosed() {
    char buf[4096];
    for (;;) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool closed() const { return closed_; }
  friend int fd_of(const Raw& r) { return r.fd_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
};

}  // namespace nb::tests::support
