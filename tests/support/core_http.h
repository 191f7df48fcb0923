#pragma once
// A fixture over the shared test support for the end-to-end tests of the
// HTTP routes: the built `core` on the SQL dialect of the parameter, its
// project's store read back with plain SQL, and its operation logs
// subscribed on the broker.
//
// A test target using it defines NB_CORE_BIN_REL and links nb_service,
// CURL::libcurl and GTest.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "service/mq/mq.h"
#include "service/mq/test_util.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/client.h"
#include "service/reldb/driver.h"
#include "tests/support/core_for_test.h"

namespace nb::tests {

namespace fs = std::filesystem;
using support::Call;
using support::Env;
using support::Escape;
using support::Obj;
using support::Reply;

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
    NB_TRY(c);
    return (*c)->Query(service::reldb::SQL{sql, std::move(args)});
  }
  errors::Result<void> Exec(const std::string& sql, std::vector<json::Value> args = {}) {
    auto c = service::reldb::OpenConn(dialect_, dsn_);
    NB_TRY(c);
    auto r = (*c)->Exec(service::reldb::SQL{sql, std::move(args)});
    NB_TRY(r);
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

 private:
  std::string dialect_, dsn_, project_;
};

// The core that the tests of a sharing suite hand on to the next one (one
// per process), with what it was started for.
struct SharedCore {
  std::string key;
  support::Core core;
  int projects = 0;  // projects made on it, for the next one's name
  ~SharedCore() {
    const fs::path dir = core.Dir();
    core.Stop();
    if (!dir.empty()) fs::remove_all(dir);
  }
};
inline SharedCore& TheSharedCore() {
  static SharedCore slot;
  return slot;
}

// One running server per test on the dialect of the parameter ("sqlite",
// "postgres", "mariadb" or "mysql"), its project named after prefix, the
// dialect and the process; the operation-log topics of the project are
// subscribed. A suite that answers SharesCore() lets its tests on a server
// store use one core, each in a project of its own. Every end-to-end suite
// starts its server through this fixture. StoreT is Store or a test's own
// subclass of it.
template <class StoreT = Store>
class CoreHttpTestT : public ::testing::TestWithParam<std::string> {
 protected:
  static constexpr const char* kRoot = "rootadmin";

  // prefix names the project, its folder and the server ("core-<prefix>").
  void Start(const std::string& prefix) { StartOn(GetParam(), prefix); }

  // As Start, on dialect d (for suites that are not parameterised); named,
  // when given, is the project instead of "<prefix>_<d>_<pid>".
  void StartOn(const std::string& d, const std::string& prefix, const std::string& named = "") {
    for (const char* need : {"NB_REDIS_ADDR", "NB_ETCD_ENDPOINT", "NB_MQTT_ADDR", "NB_INFLUX_URL"})
      ASSERT_TRUE(Env(need)) << need << " is not set: start the test servers";
    // SQLite keeps every project in one file: its tests never share a core
    SharedCore& shared = TheSharedCore();
    const bool share = SharesCore() && named.empty() && d != "sqlite";
    // the suite, not the test: each test is a class of its own
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto keyOf = [&] {
      return std::string(info ? info->test_suite_name() : "") + "\n" + d + "\n" + prefix + "\n" + ExtraConfig() +
             "\n" + ExtraHTTP();
    };
    std::string key = keyOf();
    bool reuse = share && shared.key == key && shared.core.Running();
    project = named.empty() ? prefix + "_" + d + "_" + std::to_string(getpid()) : named;
    if (share && shared.projects > 0) project += "_" + std::to_string(shared.projects);
    if (reuse) {
      dir = shared.core.Dir();
    } else {
      const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
      std::string folder = "nb-" + project + (named.empty() ? "" : "-" + std::to_string(getpid())) + "-" +
                           (test ? test->name() : "");
      for (auto& ch : folder)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-') ch = '_';
      dir = fs::temp_directory_path() / folder;
      fs::remove_all(dir);
      fs::create_directories(dir);
    }

    auto conf = support::StoreConf(d == "mariadb" ? service::reldb::kMySQL : d, dir);
    ASSERT_TRUE(conf);
    rel = *conf;
    if (rel.DBType == "sqlite3")
      store = std::make_unique<StoreT>(std::string(service::reldb::kSqlite), rel.Sqlite3.Path, project);
    else if (rel.DBType == "postgres")
      store = std::make_unique<StoreT>(std::string(service::reldb::kPostgres),
                                       service::reldb::PostgresDSN(rel.Postgres), project);
    else
      store = std::make_unique<StoreT>(std::string(service::reldb::kMySQL), service::reldb::MySQLDSN(rel.MySQL),
                                       project);
    store->Drop();
    ASSERT_TRUE(tokens.Open()) << "no token service on the test Redis";
    rootToken = Token(kRoot);

    // The broker, subscribed before the server writes anything.
    auto m = service::mq::NewMQ(support::BrokerConf());
    ASSERT_TRUE(m) << m.error().Error();
    broker = *m;
    ASSERT_TRUE(broker.mq->Consume({}, {"logHandle", project, "+"}, -1, logs.Handler()));
    BeforeStart();
    if (HasFatalFailure()) return;
    // what the test prepared may change the settings its core needs
    if (share && keyOf() != key) {
      key = keyOf();
      reuse = false;
    }

    if (reuse) {
      core.TakeFrom(shared.core);
    } else {
      if (share) {
        // the core of another suite or setting goes, with its folder
        const fs::path old = shared.core.Dir();
        shared.core.Stop();
        if (!old.empty() && old != dir) fs::remove_all(old);
        shared.key.clear();
      }
      ASSERT_TRUE(core.Start(dir, "core-" + prefix,
                             support::StoreYaml(rel) + "  Root: {UserName: " + kRoot + "}\n" + ExtraConfig(),
                             ExtraHTTP()))
          << core.Output();
    }
    if (share) {
      shared_ = true;
      shared.key = key;
      ++shared.projects;
    }
    base = core.Base();
    grpcPort = core.GrpcPort();
  }

  // The test's own client on the server's store, to seed rows and read
  // them back typed (opened on first use, closed at tear-down).
  service::reldb::DBClient& Db() {
    if (!db_) {
      auto conf = rel;
      conf.MaxOpenConns = 2;
      conf.MaxIdleConns = 1;
      conf.LogLevel = 1;
      auto opened = service::reldb::NewDB(conf);
      EXPECT_TRUE(opened) << opened.error().Error();
      if (!opened) std::abort();  // no test can go on without its store
      db_ = opened->first;
      db_cleanup_ = opened->second;
    }
    return *db_;
  }
  // The test's own client on the test Redis (opened on first use).
  service::redisdb::Client& Redis() {
    if (!redis_) {
      service::config::RedisConf rc;
      rc.Addrs = {Env("NB_REDIS_ADDR")};
      auto opened = service::redisdb::NewRedisDB(rc);
      EXPECT_TRUE(opened) << opened.error().Error();
      if (!opened) std::abort();
      redis_ = opened->first;
      redis_cleanup_ = opened->second;
    }
    return *redis_;
  }

  // Runs once the store is empty and the broker subscribed, before the
  // server starts.
  virtual void BeforeStart() {}
  // Configuration lines of the test beside App (one line per key).
  virtual std::string ExtraConfig() { return ""; }
  // Members of `Server.HTTP` beside the address ("HeaderTimeout: 1, ...").
  virtual std::string ExtraHTTP() { return ""; }
  // Runs before the server stops: a gRPC channel of the test closes here,
  // or the server's stop waits for its client to notice it going (seconds).
  virtual void BeforeStop() {}
  // Runs once the server stopped, before the store is dropped (the test's
  // Redis keys go here; with a shared core, it still runs).
  virtual void AfterStop() {}
  // True for a suite whose tests need no core of their own: none reads the
  // core's log or seeds before it starts, stops it or names its project.
  virtual bool SharesCore() const { return false; }

  void TearDown() override {
    BeforeStop();
    if (HasFailure()) {
      const std::string out = core.Output();
      std::cerr << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
    }
    // a test that failed may leave its core in any state: the next starts its own
    if (shared_ && !HasFailure()) {
      TheSharedCore().core.TakeFrom(core);
    } else {
      core.Stop();
      if (shared_) TheSharedCore().key.clear();
    }
    if (!project.empty()) AfterStop();
    if (broker.cleanup) broker.cleanup();
    db_.reset();
    if (db_cleanup_) db_cleanup_();
    db_cleanup_ = nullptr;
    redis_.reset();
    if (redis_cleanup_) redis_cleanup_();
    redis_cleanup_ = nullptr;
    if (store) store->Drop();
    if (!dir.empty() && !(shared_ && TheSharedCore().core.Dir() == dir)) fs::remove_all(dir);
  }

  // A project token of user (for project `of`, default this test's).
  std::string Token(const std::string& user, const std::string& of = "") {
    return tokens.Of(user, of.empty() ? project : of);
  }

  Reply Do(const std::string& method, const std::string& path, const std::string& body, const std::string& token,
           std::vector<std::string> headers = {}) {
    // A test that names another project in headers means that one.
    bool named = std::any_of(headers.begin(), headers.end(),
                             [](const std::string& h) { return h.rfind("x-request-project:", 0) == 0; });
    if (!named) headers.push_back("x-request-project: " + project);
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return Call(method, base + path, body, headers);
  }

  std::string project, base, rootToken;
  int grpcPort = 0;
  fs::path dir;
  service::config::RelDBConf rel;  // the server's store, for seeding through the store client
  std::unique_ptr<StoreT> store;
  support::Tokens tokens;
  service::mq::Instance broker;
  service::mq::testing::Inbox logs;
  support::Core core;

 private:
  bool shared_ = false;  // the core is the shared one, handed on at tear-down
  std::shared_ptr<service::reldb::DBClient> db_;
  service::reldb::Cleanup db_cleanup_;
  std::shared_ptr<service::redisdb::Client> redis_;
  std::function<void()> redis_cleanup_;
};

using CoreHttpTest = CoreHttpTestT<>;

}  // namespace nb::tests
