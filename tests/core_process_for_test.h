/*
 * Gives end-to-end tests what they need to run the server from outside. Start forks and executes
 * the program with its output going to a log file, and Stop or the destructor ends it. Call sends
 * one blocking HTTP request and fills a Reply, whose accessors parse the body on demand. DialectOf
 * describes one database twice, as YAML text for the server and as a struct for the test's own
 * client, so that both reach the same store. TestAuther builds a token service with fixed
 * settings, and ProjectToken issues tokens through it; they match the server's only while its
 * configuration holds the same values.
 */
#pragma once
// For the end-to-end tests: the built `core` executable as a child process,
// a free loopback port for it, and a blocking HTTP client of its routes.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "service/config/config.h"
#include "service/init/auther/auther.h"
#include "service/redisdb/redisdb.h"

namespace nb::tests {

// A variable that is set but empty counts as unset, so callers need a single null check.
inline const char* Env(const char* n) {
  const char* v = std::getenv(n);
  return v && *v ? v : nullptr;
}

// Port 0 in the zeroed address makes the kernel pick a free port, which getsockname then reads
// back. The socket is closed before returning so that the server can bind the number itself.
inline int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

struct Reply {
  // Stays 0 when the transfer itself fails, because Call fills it only after CURLE_OK.
  long status = 0;
  std::string body;
  std::string count;  // header "count"
  // Parses anew on each call and returns a copy; a body that is not JSON gives a default Value.
  // Pointers into the result need a named copy that outlives them.
  nb::json::Value json() const {
    auto v = nb::json::Parse(body);
    return v ? *v : nb::json::Value();
  }
  std::int64_t code() const { return json()["code"].get_int().value_or(0); }
  std::string message() const { return json()["message"].get_string().value_or(""); }
  // The "id" of every listed document, in order.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    auto v = json();
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(v[i]["id"].get_string().value_or("?"));
    return out;
  }
};

// libcurl may deliver a body in several pieces, hence the append. Returning anything but n * m
// would abort the transfer.
inline size_t OnBody(char* p, size_t n, size_t m, void* out) {
  static_cast<std::string*>(out)->append(p, n * m);
  return n * m;
}
inline size_t OnHeader(char* p, size_t n, size_t m, void* out) {
  // The header data is not null-terminated, so it is copied before the C string comparison.
  std::string line(p, n * m);
  // Header names are case-insensitive. "Count: 12\r\n" is cut to " 12\r\n", then "12\r\n", then
  // "12"; a header without a value ends up as "".
  if (line.size() > 6 && strncasecmp(line.c_str(), "count:", 6) == 0) {
    std::string v = line.substr(6);
    v.erase(0, v.find_first_not_of(' '));
    v.erase(v.find_last_not_of("\r\n") + 1);
    *static_cast<std::string*>(out) = v;
  }
  return n * m;
}

inline std::string Escape(const std::string& s) {
  CURL* h = curl_easy_init();
  char* e = curl_easy_escape(h, s.c_str(), static_cast<int>(s.size()));
  // The escaped text belongs to libcurl, so it is copied before curl_free releases it.
  std::string out(e);
  curl_free(e);
  curl_easy_cleanup(h);
  return out;
}

inline Reply Call(const std::string& method, const std::string& url, const std::string& body,
           const std::vector<std::string>& headers) {
  Reply r;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  // Replaces only the method word of the request. Whether a body is sent depends on the POSTFIELDS
  // options below.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    // libcurl keeps this pointer without copying, so body must live until the transfer is done.
    // The explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& x : headers) list = curl_slist_append(list, x.c_str());
  // The handle refers to the list without owning it, so the list is freed only after the transfer.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.count);
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return r;
}

// The `core` executable as a child process; its output goes to a file.
// NB_CORE_BIN names the executable (a compile definition of the test).
struct Core {
  // -1 means no child. Stop returns early on such values, since kill() with 0 or -1 would signal a
  // whole group of processes instead of one.
  pid_t pid = -1;
  std::filesystem::path log;
  // Returns as soon as the child is forked and does not wait for the server to listen; the caller
  // has to poll for that.
  void Start(const std::filesystem::path& dir, const std::filesystem::path& conf) {
    log = dir / "core.log";
    pid = fork();
    if (pid == 0) {
      // Opened before the chdir, so a relative dir still leads to the same file that Output reads
      // in the parent. A relative conf, however, is resolved inside dir.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execl(NB_CORE_BIN, NB_CORE_BIN, "-c", conf.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and stream buffers copied from
      // the test process, which would otherwise run twice.
      _exit(127);
    }
  }
  std::string Output() const {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Asks with SIGTERM, polls 100 times at 100 ms (about 10 seconds), then kills. Each way out
  // reaps the child and resets pid, so the destructor can call it again without effect.
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Core() { Stop(); }
};

// The server's store on dialect d ("sqlite", "postgres" or "mariadb"):
// the "RelDB" line of its configuration and the same settings for the
// test's own client. error says which servers are not configured.
struct Dialect {
  // Indented by two spaces because it is a fragment to be placed under a parent key.
  std::string yaml;
  nb::service::config::RelDBConf conf;
  std::string error;
};
// Names other than "sqlite" and "postgres" take the MariaDB branch. When variables are missing,
// error is set and yaml stays empty, so callers check error first.
inline Dialect DialectOf(const std::string& d, const std::filesystem::path& dir) {
  Dialect out;
  auto& c = out.conf;
  if (d == "sqlite") {
    c.DBType = "sqlite3";
    c.Sqlite3.Path = (dir / "core.db").string();
    out.yaml = "  RelDB: {DBType: sqlite3, Sqlite3: {Path: " + c.Sqlite3.Path + "}}\n";
  } else if (d == "postgres") {
    // The comma expression stores the message and then returns out, in one statement.
    if (!Env("NB_PG_HOST") || !Env("NB_PG_PORT")) return out.error = "PostgreSQL is not configured (NB_PG_HOST, NB_PG_PORT)", out;
    c.DBType = "postgres";
    c.Postgres.Host = Env("NB_PG_HOST");
    c.Postgres.Port = std::atoi(Env("NB_PG_PORT"));
    // The default is settled here once; the YAML below takes the user from c, so server and client
    // cannot differ.
    c.Postgres.User = Env("NB_PG_USER") ? Env("NB_PG_USER") : "postgres";
    c.Postgres.DBName = "postgres";
    c.Postgres.SSLMode = "disable";
    out.yaml = std::string("  RelDB: {DBType: postgres, Postgres: {Host: ") + Env("NB_PG_HOST") + ", Port: " +
               Env("NB_PG_PORT") + ", User: " + c.Postgres.User + ", DBName: postgres, SSLMode: disable}}\n";
  } else {
    if (!Env("NB_MYSQL_HOST") || !Env("NB_MYSQL_PORT"))
      return out.error = "MariaDB is not configured (NB_MYSQL_HOST, NB_MYSQL_PORT)", out;
    c.DBType = "mysql";
    c.MySQL.Host = Env("NB_MYSQL_HOST");
    c.MySQL.Port = std::atoi(Env("NB_MYSQL_PORT"));
    c.MySQL.User = Env("NB_MYSQL_USER") ? Env("NB_MYSQL_USER") : "root";
    c.MySQL.Password = Env("NB_MYSQL_PASSWORD") ? Env("NB_MYSQL_PASSWORD") : "";
    c.MySQL.Parameters = "charset=utf8mb4";
    out.yaml = std::string("  RelDB: {DBType: mysql, MySQL: {Host: ") + Env("NB_MYSQL_HOST") + ", Port: " +
               Env("NB_MYSQL_PORT") + ", User: " + c.MySQL.User + ", Password: \"" + c.MySQL.Password +
               "\", Parameters: \"charset=utf8mb4\"}}\n";
  }
  return out;
}

// The token service of the server's configuration (LocalServersYaml) on the
// Redis of NB_REDIS_ADDR, so that its tokens are the server's own;
// cleanup closes its Redis client.
inline nb::errors::Result<std::shared_ptr<nb::service::pkg::auth::Auther>> TestAuther(std::function<void()>& cleanup) {
  nb::service::config::RedisConf rc;
  rc.Addrs = {Env("NB_REDIS_ADDR") ? Env("NB_REDIS_ADDR") : ""};
  auto redis = nb::service::redisdb::NewRedisDB(rc);
  if (!redis) return nb::errors::Err(redis.error());
  // Set only on success; after an error the caller's function is left as it was.
  cleanup = redis->second;
  nb::service::config::JWTAuthConf jc;
  jc.Enable = true;
  jc.SigningMethod = "HS256";
  jc.SigningKey = "test-signing-key";
  jc.Expired = 7200;
  jc.RedisPrefix = "t";
  return nb::service::init::auther::NewAuth(redis->first, jc);
}

// A project token of user in project, as the login would issue it ("" on failure).
inline std::string ProjectToken(nb::service::pkg::auth::Auther& auther, const std::string& project,
                                const std::string& user) {
  auto t = auther.GenerateToken({}, nb::service::pkg::auth::Custom{std::string(nb::service::pkg::auth::kTokenTypeProject)},
                                project, user);
  return t ? (*t)->GetAccessToken() : "";
}

}  // namespace nb::tests
