#pragma once
// What the end-to-end tests of the HTTP routes share: the built `core`
// executable started on one SQL dialect against the test servers, a real
// HTTP client, tokens signed with the server's key, direct SQL reads of the
// store it writes and a broker subscription of its operation logs.
//
// A test target using it defines NB_CORE_BIN and links nb_service,
// CURL::libcurl and GTest.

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
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/local_servers_for_test.h"
#include "json/json.h"
#include "service/init/auther/auther.h"
#include "service/mq/mq.h"
#include "service/mq/test_util.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/client.h"
#include "service/reldb/dialect.h"
#include "service/reldb/driver.h"

namespace nb::tests {

namespace fs = std::filesystem;

inline const char* Env(const char* n) {
  const char* v = std::getenv(n);
  return v && *v ? v : nullptr;
}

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
  long status = 0;
  std::string body;
  std::vector<std::string> headers;
  json::Value json() const {
    auto v = json::Parse(body);
    return v ? *v : json::Value();
  }
  std::int64_t code() const { return json()["code"].get_int().value_or(0); }
  std::string message() const { return json()["message"].get_string().value_or(""); }
  // The value of a response header ("" when absent); names compare without case.
  std::string header(std::string_view name) const {
    for (const auto& h : headers) {
      auto colon = h.find(':');
      if (colon != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < colon && same; ++i) same = std::tolower(h[i]) == std::tolower(name[i]);
      if (!same) continue;
      std::string v = h.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
      return v;
    }
    return "";
  }
};

inline size_t OnBody(char* p, size_t n, size_t m, void* out) {
  static_cast<std::string*>(out)->append(p, n * m);
  return n * m;
}
inline size_t OnHeader(char* p, size_t n, size_t m, void* out) {
  static_cast<std::vector<std::string>*>(out)->emplace_back(p, n * m);
  return n * m;
}

inline Reply Call(const std::string& method, const std::string& url, const std::string& body,
                  const std::vector<std::string>& headers) {
  Reply r;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& x : headers) list = curl_slist_append(list, x.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return r;
}

// The `core` executable as a child process; its output goes to a file.
struct Core {
  pid_t pid = -1;
  fs::path log;
  void Start(const fs::path& dir, const fs::path& conf) {
    log = dir / "core.log";
    pid = fork();
    if (pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execl(NB_CORE_BIN, NB_CORE_BIN, "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  std::string Output() const {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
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

// Direct SQL on the store the server writes, to see what it did.
class Store {
 public:
  Store(std::string dialect, std::string dsn, std::string project)
      : dialect_(std::move(dialect)), dsn_(std::move(dsn)), project_(std::move(project)) {}

  std::string Quote(const std::string& id) const {
    return dialect_ == service::reldb::kMySQL ? "`" + id + "`" : "\"" + id + "\"";
  }
  std::string Table(const std::string& t) const {
    return dialect_ == service::reldb::kSqlite ? Quote(t) : Quote(project_) + "." + Quote(t);
  }
  std::string P(int i) const { return dialect_ == service::reldb::kPostgres ? "$" + std::to_string(i) : "?"; }

  errors::Result<service::reldb::ResultSet> Query(const std::string& sql, std::vector<json::Value> args = {}) {
    auto c = service::reldb::OpenConn(dialect_, dsn_);
    if (!c) return errors::Err(c.error());
    return (*c)->Query(service::reldb::SQL{sql, std::move(args)});
  }
  errors::Result<void> Exec(const std::string& sql, std::vector<json::Value> args = {}) {
    auto c = service::reldb::OpenConn(dialect_, dsn_);
    if (!c) return errors::Err(c.error());
    auto r = (*c)->Exec(service::reldb::SQL{sql, std::move(args)});
    if (!r) return errors::Err(r.error());
    return {};
  }
  // The rows of a table as maps (none when the table is missing).
  std::vector<json::Map> Rows(const std::string& table, const std::string& where = "",
                              std::vector<json::Value> args = {}) {
    std::vector<json::Map> out;
    auto rs = Query("SELECT * FROM " + Table(table) + (where.empty() ? "" : " WHERE " + where), std::move(args));
    if (!rs) return out;
    for (std::size_t i = 0; i < rs->size(); ++i) out.push_back(rs->RowMap(i));
    return out;
  }
  // The column names of a table.
  std::set<std::string> Columns(const std::string& table) {
    std::string sql;
    std::vector<json::Value> args;
    if (dialect_ == service::reldb::kSqlite) {
      sql = "SELECT name AS c FROM pragma_table_info(?)";
      args = {json::Value(table)};
    } else {
      sql = "SELECT column_name AS c FROM information_schema.columns WHERE table_schema = " + P(1) +
            " AND table_name = " + P(2);
      args = {json::Value(project_), json::Value(table)};
    }
    std::set<std::string> out;
    auto rs = Query(sql, args);
    EXPECT_TRUE(rs) << (rs ? "" : rs.error().Error());
    if (!rs) return out;
    for (const auto& v : rs->cells) out.insert(json::ToDisplayString(v));
    return out;
  }
  // The project's database (or schema), as the project set-up makes it.
  void Make() {
    errors::Result<void> made;
    if (dialect_ == service::reldb::kPostgres) made = Exec("CREATE SCHEMA " + Quote(project_));
    if (dialect_ == service::reldb::kMySQL) made = Exec("CREATE DATABASE " + Quote(project_) + " CHARACTER SET utf8mb4");
    EXPECT_TRUE(made) << made.error().Error();
  }
  void Drop() {
    if (dialect_ == service::reldb::kPostgres) (void)Exec("DROP SCHEMA IF EXISTS " + Quote(project_) + " CASCADE");
    if (dialect_ == service::reldb::kMySQL) (void)Exec("DROP DATABASE IF EXISTS " + Quote(project_));
  }
  const std::string& dialect() const { return dialect_; }
  const std::string& dsn() const { return dsn_; }

 private:
  std::string dialect_, dsn_, project_;
};

// One running server per test on the dialect of the parameter ("sqlite",
// "postgres", "mariadb"), its project named after prefix, the dialect and
// the process; the operation-log topics of the project are subscribed.
// StoreT is Store or a test's own subclass of it.
template <class StoreT = Store>
class CoreHttpTestT : public ::testing::TestWithParam<std::string> {
 protected:
  static constexpr const char* kRoot = "rootadmin";

  // prefix names the project, its folder and the server ("core-<prefix>").
  void Start(const std::string& prefix) {
    for (const char* need : {"NB_REDIS_ADDR", "NB_ETCD_ENDPOINT", "NB_MQTT_ADDR"})
      ASSERT_TRUE(Env(need)) << need << " is not set: start the test servers";
    const std::string d = GetParam();
    project = prefix + "_" + d + "_" + std::to_string(getpid());
    dir = fs::temp_directory_path() / ("nb-" + project);
    fs::remove_all(dir);
    fs::create_directories(dir);
    int port = FreePort();
    grpcPort = FreePort();
    base = "http://127.0.0.1:" + std::to_string(port) + "/core";

    std::string reldbLine;
    if (d == "sqlite") {
      rel.DBType = "sqlite3";
      rel.Sqlite3.Path = (dir / "core.db").string();
      reldbLine = "  RelDB: {DBType: sqlite3, Sqlite3: {Path: " + rel.Sqlite3.Path + "}}\n";
      store = std::make_unique<StoreT>(std::string(service::reldb::kSqlite), rel.Sqlite3.Path, project);
    } else if (d == "postgres") {
      ASSERT_TRUE(Env("NB_PG_HOST") && Env("NB_PG_PORT")) << "PostgreSQL is not configured (NB_PG_HOST, NB_PG_PORT)";
      std::string user = Env("NB_PG_USER") ? Env("NB_PG_USER") : "postgres";
      reldbLine = std::string("  RelDB: {DBType: postgres, Postgres: {Host: ") + Env("NB_PG_HOST") +
                  ", Port: " + Env("NB_PG_PORT") + ", User: " + user + ", DBName: postgres, SSLMode: disable}}\n";
      rel.DBType = "postgres";
      rel.Postgres.Host = Env("NB_PG_HOST");
      rel.Postgres.Port = std::atoi(Env("NB_PG_PORT"));
      rel.Postgres.User = user;
      rel.Postgres.DBName = "postgres";
      rel.Postgres.SSLMode = "disable";
      store = std::make_unique<StoreT>(std::string(service::reldb::kPostgres),
                                       service::reldb::PostgresDSN(rel.Postgres), project);
    } else {
      ASSERT_TRUE(Env("NB_MYSQL_HOST") && Env("NB_MYSQL_PORT"))
          << "MariaDB is not configured (NB_MYSQL_HOST, NB_MYSQL_PORT)";
      std::string user = Env("NB_MYSQL_USER") ? Env("NB_MYSQL_USER") : "root";
      std::string pass = Env("NB_MYSQL_PASSWORD") ? Env("NB_MYSQL_PASSWORD") : "";
      reldbLine = std::string("  RelDB: {DBType: mysql, MySQL: {Host: ") + Env("NB_MYSQL_HOST") + ", Port: " +
                  Env("NB_MYSQL_PORT") + ", User: " + user + ", Password: \"" + pass +
                  "\", Parameters: \"charset=utf8mb4\"}}\n";
      rel.DBType = "mysql";
      rel.MySQL.Host = Env("NB_MYSQL_HOST");
      rel.MySQL.Port = std::atoi(Env("NB_MYSQL_PORT"));
      rel.MySQL.User = user;
      rel.MySQL.Password = pass;
      rel.MySQL.Parameters = "charset=utf8mb4";
      store = std::make_unique<StoreT>(std::string(service::reldb::kMySQL), service::reldb::MySQLDSN(rel.MySQL),
                                       project);
    }
    store->Drop();
    std::string extra = reldbLine + "  Server: {HTTP: {Host: 127.0.0.1, Port: " + std::to_string(port) +
                        "}, GRPC: {Host: 127.0.0.1, Port: " + std::to_string(grpcPort) + "}}\n" +
                        "  Root: {UserName: " + kRoot + "}\n";
    std::ofstream(dir / "config.yaml") << internal::app::testing::LocalServersYaml(dir.string(), "core-" + prefix, extra);

    // Tokens signed with the server's key, as its login would issue them.
    service::config::RedisConf rc;
    rc.Addrs = {Env("NB_REDIS_ADDR")};
    auto redis = service::redisdb::NewRedisDB(rc);
    ASSERT_TRUE(redis) << redis.error().Error();
    redis_cleanup = redis->second;
    service::config::JWTAuthConf jc;
    jc.Enable = true;
    jc.SigningMethod = "HS256";
    jc.SigningKey = "test-signing-key";
    jc.Expired = 7200;
    jc.RedisPrefix = "t";
    auto a = service::init::auther::NewAuth(redis->first, jc);
    ASSERT_TRUE(a) << a.error().Error();
    auther = *a;
    rootToken = Token(kRoot);

    // The broker, subscribed before the server writes anything.
    service::config::MQConf mq;
    mq.MQType = "MQTT";
    std::string addr = Env("NB_MQTT_ADDR");
    mq.MQTT.Host = "127.0.0.1";
    mq.MQTT.Port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
    auto m = service::mq::NewMQ(mq);
    ASSERT_TRUE(m) << m.error().Error();
    broker = *m;
    ASSERT_TRUE(broker.mq->Consume({}, {"logHandle", project, "+"}, -1, logs.Handler()));
    BeforeStart();
    if (HasFatalFailure()) return;

    core.Start(dir, dir / "config.yaml");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && Call("GET", base + "/time", "", {}).status != 200)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(Call("GET", base + "/time", "", {}).status, 200) << core.Output();
  }

  // Runs once the store is empty and the broker subscribed, before the
  // server starts.
  virtual void BeforeStart() {}

  void TearDown() override {
    core.Stop();
    if (HasFailure()) std::cerr << core.Output().substr(0, 20000);
    if (broker.cleanup) broker.cleanup();
    if (store) store->Drop();
    if (redis_cleanup) redis_cleanup();
    fs::remove_all(dir);
  }

  // A project token of user (for project `of`, default this test's).
  std::string Token(const std::string& user, const std::string& of = "") {
    auto t = auther->GenerateToken({}, service::pkg::auth::Custom{std::string(service::pkg::auth::kTokenTypeProject)},
                                   of.empty() ? project : of, user);
    EXPECT_TRUE(t);
    return t ? (*t)->GetAccessToken() : "";
  }

  Reply Do(const std::string& method, const std::string& path, const std::string& body, const std::string& token,
           std::vector<std::string> headers = {}) {
    headers.push_back("x-request-project: " + project);
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return Call(method, base + path, body, headers);
  }

  std::string project, base, rootToken;
  int grpcPort = 0;
  fs::path dir;
  service::config::RelDBConf rel;  // the server's store, for seeding through the store client
  std::unique_ptr<StoreT> store;
  std::shared_ptr<service::pkg::auth::Auther> auther;
  std::function<void()> redis_cleanup;
  service::mq::Instance broker;
  service::mq::testing::Inbox logs;
  Core core;
};

using CoreHttpTest = CoreHttpTestT<>;

}  // namespace nb::tests
