// The running server while its store restarts under load: a PostgreSQL or
// MariaDB instance of the test's own (in a temporary folder, on a loopback
// port of its own) is stopped and started again while 16 clients write.
// Requests may fail only while the store is down; every request begun after
// it answers again is served, and every acknowledged write is stored.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/core_http.h"

namespace {

namespace fs = std::filesystem;
namespace json = nb::json;
namespace reldb = nb::service::reldb;
using nb::tests::Eventually;
using Clock = std::chrono::steady_clock;

// The quoted form of a shell word.
std::string Sh(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// True when the shell command exits 0; its output goes to log.
bool Run(const std::string& command, const fs::path& log) {
  return std::system((command + " >>" + Sh(log.string()) + " 2>&1").c_str()) == 0;
}

// A store server of the test's own: made in dir, listening on 127.0.0.1:port.
class PrivateServer {
 public:
  virtual ~PrivateServer() = default;
  virtual bool Make() = 0;
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  // Whether a new connection is accepted and answers.
  bool Answers() {
    auto c = reldb::OpenConn(dialect_, dsn_);
    return c && (*c)->Ping();
  }
  bool WaitReady() { return Eventually([&] { return Answers(); }, std::chrono::seconds(90), std::chrono::milliseconds(50)); }
  int port() const { return port_; }
  // The end of the server's own log and of the commands run for it.
  std::string Log() const {
    std::string out;
    for (const char* name : {"server.log", "postgres.log"}) {
      std::ifstream in(dir_ / name);
      std::string text(std::istreambuf_iterator<char>(in), {});
      out += text.size() > 3000 ? text.substr(text.size() - 3000) : text;
    }
    return out;
  }

 protected:
  PrivateServer(fs::path dir, std::string dialect) : dir_(std::move(dir)), dialect_(std::move(dialect)) {
    port_ = nb::tests::support::FreePort();
  }
  fs::path dir_;
  std::string dialect_, dsn_;
  int port_ = 0;
};

// PostgreSQL refuses to run as root: as root its folder and processes
// belong to the postgres user.
class PrivatePostgres final : public PrivateServer {
 public:
  explicit PrivatePostgres(fs::path dir) : PrivateServer(std::move(dir), std::string(reldb::kPostgres)) {
    nb::service::config::PostgresConf c;
    c.Host = "127.0.0.1";
    c.Port = port_;
    c.User = "postgres";
    c.DBName = "postgres";
    c.SSLMode = "disable";
    dsn_ = reldb::PostgresDSN(c);
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql"))
      if (fs::exists(e.path() / "bin" / "initdb") && e.path().string() > bin_.string()) bin_ = e.path() / "bin";
  }
  ~PrivatePostgres() override {
    Stop();
  }
  bool Make() override {
    if (bin_.empty()) return false;
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
    if (::geteuid() == 0 && !Run("chown postgres:postgres " + Sh(dir_.string()), dir_ / "server.log")) return false;
    return Run(As(Sh((bin_ / "initdb").string()) + " -D " + Sh((dir_ / "data").string()) +
                  " -A trust -U postgres -E UTF8 --locale=C --no-sync"),
               dir_ / "server.log");
  }
  bool Start() override {
    std::string opts = "-p " + std::to_string(port_) + " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" +
                       dir_.string() + " -c fsync=off -c synchronous_commit=off";
    started_ = Run(As(Sh((bin_ / "pg_ctl").string()) + " -D " + Sh((dir_ / "data").string()) + " -l " +
                      Sh((dir_ / "postgres.log").string()) + " -o " + Sh(opts) + " -w -t 60 start"),
                   dir_ / "server.log");
    return started_ && WaitReady();
  }
  void Stop() override {
    if (!started_) return;
    Run(As(Sh((bin_ / "pg_ctl").string()) + " -D " + Sh((dir_ / "data").string()) + " -m fast -w -t 60 stop"),
        dir_ / "server.log");
    started_ = false;
  }

 private:
  static std::string As(const std::string& command) {
    return ::geteuid() == 0 ? "su postgres -s /bin/sh -c " + Sh(command) : command;
  }
  fs::path bin_;
  bool started_ = false;
};

class PrivateMariaDB final : public PrivateServer {
 public:
  explicit PrivateMariaDB(fs::path dir) : PrivateServer(std::move(dir), std::string(reldb::kMySQL)) {
    nb::service::config::MySQLConf c;
    c.Host = "127.0.0.1";
    c.Port = port_;
    c.User = "root";
    c.Parameters = "charset=utf8mb4";
    dsn_ = reldb::MySQLDSN(c);
  }
  ~PrivateMariaDB() override { Stop(); }
  bool Make() override {
    fs::create_directories(dir_ / "tmp");
    return Run("mariadb-install-db --no-defaults --datadir=" + Sh((dir_ / "data").string()) +
                   " --user=root --auth-root-authentication-method=normal --skip-test-db",
               dir_ / "server.log");
  }
  bool Start() override {
    pid_ = fork();
    if (pid_ == 0) {
      std::string datadir = "--datadir=" + (dir_ / "data").string(), port = "--port=" + std::to_string(port_),
                  sock = "--socket=" + (dir_ / "sock").string(), pid = "--pid-file=" + (dir_ / "mariadbd.pid").string(),
                  err = "--log-error=" + (dir_ / "server.log").string(), tmp = "--tmpdir=" + (dir_ / "tmp").string();
      execlp("mariadbd", "mariadbd", "--no-defaults", datadir.c_str(), "--user=root", port.c_str(),
             "--bind-address=127.0.0.1", sock.c_str(), pid.c_str(), err.c_str(), tmp.c_str(), "--skip-name-resolve",
             "--skip-log-bin", "--innodb-flush-log-at-trx-commit=2", "--innodb-buffer-pool-size=32M",
             "--innodb-use-native-aio=0", "--character-set-server=utf8mb4", "--collation-server=utf8mb4_unicode_ci",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid_ > 0 && WaitReady();
  }
  void Stop() override {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!Eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(60))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class StoreRestart : public nb::tests::CoreHttpTest {
 protected:
  void SetUp() override {
    const auto where = fs::temp_directory_path() / ("nb-store-" + GetParam() + "-" + std::to_string(::getpid()));
    fs::remove_all(where);
    if (GetParam() == "postgres") {
      server_ = std::make_unique<PrivatePostgres>(where);
      portVar_ = "NB_PG_PORT";
    } else {
      server_ = std::make_unique<PrivateMariaDB>(where);
      portVar_ = "NB_MYSQL_PORT";
    }
    where_ = where;
    ASSERT_TRUE(server_->Make()) << server_->Log();
    ASSERT_TRUE(server_->Start()) << server_->Log();
    // the core and the test's own reads go to the private server
    if (const char* was = std::getenv(portVar_)) sharedPort_ = was;
    ::setenv(portVar_, std::to_string(server_->port()).c_str(), 1);
    Start("restart");
  }
  void TearDown() override {
    nb::tests::CoreHttpTest::TearDown();
    server_.reset();
    if (!sharedPort_.empty()) ::setenv(portVar_, sharedPort_.c_str(), 1);
    fs::remove_all(where_);
  }

  std::unique_ptr<PrivateServer> server_;
  fs::path where_;
  const char* portVar_ = "";
  std::string sharedPort_;
};

TEST_P(StoreRestart, RequestsFailOnlyWhileTheStoreIsDown) {
  // Stages 0, 1, 2, ... : up, down, back (up again), up, down, back, up.
  auto down = [](int stage) { return stage % 3 == 1; };
  struct Done {
    int began, ended;
    long status;
    std::string name, body;
  };
  std::atomic<int> stage{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Done> done;
  // A request must be served unless it began while the store was down or
  // the store went down before it ended.
  auto mustServe = [&](const Done& d) {
    if (down(d.began)) return false;
    for (int s = d.began + 1; s <= d.ended; ++s)
      if (down(s)) return false;
    return true;
  };
  auto count = [&](auto&& pick) {
    std::lock_guard l(mu);
    return std::count_if(done.begin(), done.end(), pick);
  };

  constexpr int kClients = 16;
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k)
    clients.emplace_back([&, k] {
      // bounded in count as well as by the test's stages
      for (int i = 0; i < 5000 && !stop; ++i) {
        int began = stage;
        std::string name = "load" + std::to_string(k) + "_" + std::to_string(i);
        auto r = Do("POST", "/role", R"({"name":")" + name + "\"}", rootToken);
        std::lock_guard l(mu);
        done.push_back({began, stage, r.status, name, r.body.substr(0, 300)});
      }
    });

  auto servedIn = [&](int s) { return count([&](const Done& d) { return d.began == s && d.status == 200; }); };
  EXPECT_TRUE(Eventually([&] { return servedIn(0) >= 3 * kClients; }, std::chrono::seconds(60)));
  for (int round = 0; round < 2; ++round) {
    const int downStage = 3 * round + 1;
    stage = downStage;
    server_->Stop();
    // the store is really gone for the server
    EXPECT_TRUE(Eventually([&] { return count([&](const Done& d) { return d.began == downStage && d.status != 200; }) > 0; },
                           std::chrono::seconds(60)))
        << round;
    if (!server_->Start()) {
      stop = true;
      for (auto& t : clients) t.join();
      FAIL() << "the store did not start again: " << server_->Log();
    }
    stage = downStage + 1;
    // every client's next requests, and those after them, are served
    EXPECT_TRUE(Eventually([&] { return servedIn(downStage + 1) >= 3 * kClients; }, std::chrono::seconds(60))) << round;
    stage = downStage + 2;
    EXPECT_TRUE(Eventually([&] { return servedIn(downStage + 2) >= 3 * kClients; }, std::chrono::seconds(60))) << round;
  }
  stop = true;
  for (auto& t : clients) t.join();

  std::size_t acknowledged = 0, refused = 0;
  for (const auto& d : done) {
    if (mustServe(d)) { EXPECT_EQ(d.status, 200) << d.name << " (stage " << d.began << "): " << d.body; }
    if (d.status == 200) ++acknowledged;
    else ++refused;
  }
  EXPECT_GT(refused, 0u);
  // every acknowledged write is stored (a refused one may be too: the reply
  // can be lost after the commit)
  auto stored = store->Query("SELECT count(*) FROM " + store->Table("role") + " WHERE name LIKE 'load%'");
  ASSERT_TRUE(stored) << stored.error().Error();
  EXPECT_GE(static_cast<std::size_t>(reldb::CountOf(*stored)), acknowledged);
  EXPECT_LE(static_cast<std::size_t>(reldb::CountOf(*stored)), done.size());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreRestart, ::testing::Values("postgres", "mariadb"));

}  // namespace
