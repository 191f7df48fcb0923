#pragma once
// For tests that drive the built `core` executable: the store settings of
// one SQL dialect on the servers of the test run, the running process with
// its configuration, a real HTTP client, and tokens signed as the server's
// login signs them. A missing server address fails the test.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "internal/app/local_servers_for_test.h"
#include "tests/support/core_bin.h"
#include "tests/support/eventually.h"
#include "tests/support/http_for_test.h"
#include "json/json.h"
#include "service/init/auther/auther.h"
#include "service/pkg/auth/auth.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/client.h"
#include "service/reldb/dialect.h"
#include "service/reldb/store_for_test.h"

namespace nb::tests::support {

namespace fs = std::filesystem;

using service::reldb::testdb::Env;

// A loopback port nobody listens on, taken from below the kernel's range of
// outgoing ports: a port from that range can be taken by any connection the
// other tests open between this pick and the server's bind. The scan starts
// at a random place so parallel tests rarely pick the same one.
inline int FreePort() {
  int lo = 15000, hi = 32000;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
    int eph = 0;
    if (range >> eph && eph > lo + 2000) hi = std::min(hi, eph);
  }
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  int port = lo + static_cast<int>(pick() % static_cast<unsigned>(hi - lo));
  for (int tried = 0; tried < hi - lo; ++tried, port = port + 1 < hi ? port + 1 : lo) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (free) return port;
  }
  return 0;
}

// The store settings of dialect d ("sqlite", "postgres", "mysql"), the
// SQLite file in dir; nullopt (and a failure) without the server's address.
// The test run's MQTT broker (NB_MQTT_ADDR), for subscribing beside a server.
inline service::config::MQConf BrokerConf() {
  service::config::MQConf mq;
  mq.MQType = "MQTT";
  std::string addr = Env("NB_MQTT_ADDR") ? Env("NB_MQTT_ADDR") : "";
  mq.MQTT.Host = "127.0.0.1";
  mq.MQTT.Port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  // tests read what arrives by its place: handled one at a time, in the
  // broker's order, not on a pool that may swap two close messages
  mq.MQTT.Order = true;
  return mq;
}

inline std::optional<service::config::RelDBConf> StoreConf(std::string_view d, const fs::path& dir) {
  return service::reldb::testdb::Conf(d, (dir / "core.db").string());
}

// The configuration line of the store settings.
inline std::string StoreYaml(const service::config::RelDBConf& c) {
  if (c.DBType == "sqlite3") return "  RelDB: {DBType: sqlite3, Sqlite3: {Path: " + c.Sqlite3.Path + "}}\n";
  if (c.DBType == "postgres")
    return "  RelDB: {DBType: postgres, Postgres: {Host: " + c.Postgres.Host + ", Port: " +
           std::to_string(c.Postgres.Port) + ", User: " + c.Postgres.User + ", DBName: " + c.Postgres.DBName +
           ", SSLMode: " + c.Postgres.SSLMode + "}}\n";
  return "  RelDB: {DBType: mysql, MySQL: {Host: " + c.MySQL.Host + ", Port: " + std::to_string(c.MySQL.Port) +
         ", User: " + c.MySQL.User + ", Password: \"" + c.MySQL.Password + "\", Parameters: \"" + c.MySQL.Parameters +
         "\"}}\n";
}

inline Reply Call(const std::string& method, const std::string& url, const std::string& body,
                  const std::vector<std::string>& headers) {
  Reply r;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // A bound for a core that never answers, not a measure of speed: a body
  // near the value limit takes its time under the sanitizers on a busy machine.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& x : headers) list = curl_slist_append(list, x.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, detail::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, detail::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  if (CURLcode rc = curl_easy_perform(h); rc == CURLE_OK)
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  else
    r.failure = curl_easy_strerror(rc);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return r;
}

// Text as one query-parameter value.
inline std::string Escape(const std::string& text) {
  CURL* h = curl_easy_init();
  char* e = curl_easy_escape(h, text.data(), static_cast<int>(text.size()));
  std::string out = e ? e : "";
  curl_free(e);
  curl_easy_cleanup(h);
  return out;
}

// The `core` executable as a child process in its own folder, serving
// "/core" on a free loopback port; its output goes to core.log there.
class Core {
 public:
  // extra: configuration lines under App (see LocalServersYaml); http:
  // members of `Server.HTTP` beside its address ("HeaderTimeout: 1, ...").
  // A port picked free can be taken by another test before the core binds
  // it: a core that exits on that starts again on fresh ports.
  bool Start(const fs::path& dir, const std::string& name, const std::string& extra, const std::string& http = "") {
    for (int tries = 0;; ++tries) {
      if (StartOnce(dir, name, extra, http)) return true;
      if (pid_ > 0 || tries == 4) return false;
      std::string out = Output();
      if (out.find("already in use") == std::string::npos && out.find("cannot listen on") == std::string::npos)
        return false;
    }
  }
  bool StartOnce(const fs::path& dir, const std::string& name, const std::string& extra, const std::string& http) {
    dir_ = dir;
    int port = FreePort();
    base_ = "http://127.0.0.1:" + std::to_string(port) + "/core";
    port_ = port;
    grpc_port_ = FreePort();
    std::string lines = extra + "  Server: {HTTP: {Host: 127.0.0.1, Port: " + std::to_string(port) +
                        (http.empty() ? "" : ", " + http) + "}, GRPC: {Host: 127.0.0.1, Port: " +
                        std::to_string(grpc_port_) + "}}\n";
    std::ofstream(dir / "config.yaml") << internal::app::testing::LocalServersYaml(dir.string(), name, lines);
    fs::path log = dir / "core.log";
    fs::path conf = dir / "config.yaml";
    const std::string bin = nb::tests::CoreBin();
    pid_ = fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execl(bin.c_str(), bin.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once every port it serves answers: the HTTP routes with a reply,
    // the gRPC port (it starts after HTTP) once the core says it listens
    // there; a connection alone could be taken by another process's server
    // that the core's failed bind is about to meet.
    const std::string grpcUp = "GRPC server is running at 127.0.0.1:" + std::to_string(grpc_port_) + " (port";
    bool exited = false;
    return Eventually(
               [&] {
                 if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                   exited = true;
                   pid_ = -1;
                   return true;
                 }
                 return Call("GET", base_ + "/time", "", {}).status == 200 &&
                        Output().find(grpcUp) != std::string::npos && Accepts(grpc_port_);
               },
               std::chrono::seconds(60), std::chrono::milliseconds(25)) &&
           !exited;
  }
  // True when a connection to the loopback port is accepted.
  static bool Accepts(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  // Takes over the running core of other (which then holds none).
  void TakeFrom(Core& other) {
    Stop();
    dir_ = other.dir_;
    base_ = other.base_;
    port_ = other.port_;
    grpc_port_ = other.grpc_port_;
    pid_ = std::exchange(other.pid_, -1);
  }
  // True while the core runs (it has not exited).
  bool Running() {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }
  const fs::path& Dir() const { return dir_; }
  const std::string& Base() const { return base_; }
  int Port() const { return port_; }
  int GrpcPort() const { return grpc_port_; }
  pid_t Pid() const { return pid_; }
  // Whether the last lines of the log hold the exit record.
  bool LogEndsWithExit() const {
    std::ifstream in(dir_ / "core.log", std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0) return false;
    const std::streamoff from = std::max<std::streamoff>(0, size - 4096);
    in.seekg(from);
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    return tail.find("msg=\"服务退出\"") != std::string::npos;
  }
  std::string Output() const {
    std::ifstream in(dir_ / "core.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Stops the core as a signal does. Once it has logged its exit every
  // cleanup has run and only the process's final pause is left, which the
  // tests do not need to sit through.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    bool exited = false;
    if (Eventually(
            [&] {
              exited = exited || waitpid(pid_, nullptr, WNOHANG) == pid_;
              return exited || LogEndsWithExit();
            },
            std::chrono::seconds(10)) &&
        exited) {
      pid_ = -1;
      return;
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~Core() { Stop(); }

 private:
  fs::path dir_;
  std::string base_;
  int port_ = 0;
  int grpc_port_ = 0;
  pid_t pid_ = -1;
};

// The object a JSON text holds (a test failure and an empty one if it holds
// none).
inline json::Map Obj(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v && v->if_map()) << text;
  return v && v->if_map() ? *v->if_map() : json::Map{};
}

// Tokens signed with the key of LocalServersYaml, as the server's login
// issues them.
class Tokens {
 public:
  bool Open() {
    if (!Env("NB_REDIS_ADDR")) return false;
    service::config::RedisConf rc;
    rc.Addrs = {Env("NB_REDIS_ADDR")};
    auto redis = service::redisdb::NewRedisDB(rc);
    if (!redis) return false;
    cleanup_ = redis->second;
    service::config::JWTAuthConf jc;
    jc.Enable = true;
    jc.SigningMethod = "HS256";
    jc.SigningKey = "test-signing-key";
    jc.Expired = 7200;
    jc.RedisPrefix = "t";
    auto a = service::init::auther::NewAuth(redis->first, jc);
    if (!a) return false;
    auther_ = *a;
    return true;
  }
  // A project token of user for project; type "spm" makes a platform token.
  std::string Of(const std::string& user, const std::string& project,
                 std::string_view type = service::pkg::auth::kTokenTypeProject) {
    auto t = auther_->GenerateToken({}, service::pkg::auth::Custom{std::string(type)}, project, user);
    EXPECT_TRUE(t);
    return t ? (*t)->GetAccessToken() : "";
  }
  ~Tokens() {
    auther_.reset();
    if (cleanup_) cleanup_();
  }

 private:
  std::shared_ptr<service::pkg::auth::Auther> auther_;
  std::function<void()> cleanup_;
};

}  // namespace nb::tests::support
