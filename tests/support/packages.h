#pragma once
// Helpers of the package suites (components, dashboards): archives made
// with the project's zip writer, the central directory read back byte by
// byte, files on disk, and a package server on loopback.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/ziparc/ziparc.h"

namespace nb::tests::packages {

// A package: its entries in order, encrypted with a password.
inline std::string Package(const std::vector<std::pair<std::string, std::string>>& entries,
                           const std::string& password) {
  std::string out;
  nb::pkg::ziparc::Writer w(
      [&](std::string_view b) -> nb::errors::Result<void> {
        out.append(b);
        return {};
      },
      password);
  for (const auto& [name, data] : entries) EXPECT_TRUE(w.Add(name, data));
  EXPECT_TRUE(w.Close());
  return out;
}

// The members of a zip's central directory that tell how an entry was written.
struct Entry {
  std::string name;
  unsigned flags = 0, method = 0;
  std::uint32_t crc = 0, external = 0;
  std::string extra;
};
inline std::vector<Entry> Central(const std::string& zip) {
  auto u16 = [&](std::size_t at) { return unsigned(std::uint8_t(zip[at])) | unsigned(std::uint8_t(zip[at + 1])) << 8; };
  auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16; };
  std::vector<Entry> out;
  auto eocd = zip.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos || eocd + 22 > zip.size()) return out;
  std::size_t at = u32(eocd + 16);
  for (unsigned i = 0; i < u16(eocd + 10) && at + 46 <= zip.size(); ++i) {
    Entry e;
    e.flags = u16(at + 8);
    e.method = u16(at + 10);
    e.crc = u32(at + 16);
    e.external = u32(at + 38);
    const unsigned n = u16(at + 28), x = u16(at + 30), k = u16(at + 32);
    e.name = zip.substr(at + 46, n);
    e.extra = zip.substr(at + 46 + n, x);
    out.push_back(e);
    at += 46 + n + x + k;
  }
  return out;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// n bytes that do not compress.
inline std::string Bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& ch : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return out;
}

// A multipart body with the archive as form file "file".
inline std::string FormBody(const std::string& boundary, const std::string& archive) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.zip\"\r\n" +
         "Content-Type: application/zip\r\n\r\n" + archive + "\r\n--" + boundary + "--\r\n";
}

// A package server on loopback: each path answers its canned reply; it
// counts the requests it read.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  // Starts answering: path → full reply.
  void Serve(std::map<std::string, std::string> replies) {
    replies_ = std::move(replies);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          auto n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        if (got.find("\r\n\r\n") != std::string::npos) {
          ++requests_;
          auto sp = got.find(' ');
          std::string path = got.substr(sp + 1, got.find(' ', sp + 1) - sp - 1);
          auto it = replies_.find(path);
          std::string r = it == replies_.end() ? Answer("404 Not Found", "") : it->second;
          ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  static std::string Answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  int Port() const { return port_; }
  int Requests() const { return requests_; }

 private:
  int fd_ = -1, port_ = 0;
  std::map<std::string, std::string> replies_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A peer that takes every connection and never answers: it reads what
// comes until the other side closes, and tells when each connection was
// closed, so a test sees how long a download held on.
class Silent {
 public:
  using Clock = std::chrono::steady_clock;
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        const std::size_t i = conns_.size();
        conns_.push_back({c, std::nullopt});
        readers_.emplace_back([this, c, i] {
          char buf[4096];
          while (::recv(c, buf, sizeof buf, 0) > 0) {
          }
          std::lock_guard lk(mu_);
          conns_[i].closed = Clock::now();
        });
      }
    });
  }
  ~Silent() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepting_.join();
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
    }
    for (auto& t : readers_) t.join();
    for (auto& c : conns_) ::close(c.fd);
  }
  int Port() const { return port_; }
  // The connections taken so far.
  std::size_t Taken() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  // When each connection taken so far was closed by the other side (none while open).
  std::vector<std::optional<Clock::time_point>> Closed() {
    std::lock_guard lk(mu_);
    std::vector<std::optional<Clock::time_point>> out;
    for (const auto& c : conns_) out.push_back(c.closed);
    return out;
  }

 private:
  struct Conn {
    int fd;
    std::optional<Clock::time_point> closed;
  };
  int fd_ = -1, port_ = 0;
  std::mutex mu_;
  std::vector<Conn> conns_;
  std::vector<std::thread> readers_;
  std::thread accepting_;
};

}  // namespace nb::tests::packages
