// Transactions whose connection is lost at the COMMIT: the answer tells what
// the store holds. A proxy between the client and the real server cuts the
// link at the chosen moment of the commit and learns each session's id on the
// server, so that a second connection can end sessions as an administrator
// would (pg_terminate_backend, KILL).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/reldb/client.h"
#include "service/reldb/db_handle.h"
#include "service/reldb/driver.h"
#include "service/reldb/store_for_test.h"
#include "tests/support/eventually.h"

namespace nb::service::reldb::commit_loss {
namespace {

// What the proxy does at the next COMMIT a client sends.
enum class Cut {
  None,
  // the COMMIT never reaches the server, and both links close
  BeforeServer,
  // the server gets the COMMIT, the client never gets its answer
  AfterServer,
  // the client's link closes; the server's stays open, the COMMIT unsent
  // (a link cut on the way: the server still holds the transaction)
  ServerWaits,
  // the client gets the COMMIT's answer, then the link closes before the
  // rest of the exchange (PostgreSQL)
  AfterAnswer,
  // what comes before the COMMIT reaches the server, which then ends the
  // session (Proxy::Ending) while the client waits; the COMMIT is never sent
  Ended,
};

class Proxy {
 public:
  Proxy(std::string_view dialect, std::string host, int port)
      : pg_(dialect == kPostgres), host_(std::move(host)), port_(port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_here_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~Proxy() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    accept_.join();
    std::vector<std::thread> links;
    {
      std::lock_guard lk(mu_);
      links.swap(links_);
    }
    for (auto& t : links) t.join();
  }

  int port() const { return port_here_; }
  // Ends the session of the id given (Cut::Ended), on a link of its own.
  std::function<void(std::int64_t)> Ending;
  void Arm(Cut c) {
    std::lock_guard lk(mu_);
    armed_ = c;
    fired_ = false;
  }
  bool Fired() {
    std::lock_guard lk(mu_);
    return fired_;
  }
  // The server's ids of the sessions opened through the proxy and still open.
  std::vector<std::int64_t> Sessions() {
    std::lock_guard lk(mu_);
    return {open_.begin(), open_.end()};
  }

 private:
  void Accept() {
    while (!stop_) {
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      ::inet_pton(AF_INET, host_ == "localhost" ? "127.0.0.1" : host_.c_str(), &a.sin_addr);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      std::lock_guard lk(mu_);
      links_.emplace_back([this, c, s] { Link(c, s); });
    }
  }

  // The length of the first whole message of buf, 0 while it is incomplete.
  std::size_t Whole(const std::string& buf, bool fromClient, bool first) const {
    if (pg_) {
      const std::size_t head = fromClient && first ? 0 : 1;  // the startup message has no type byte
      if (buf.size() < head + 4) return 0;
      std::uint32_t n;
      std::memcpy(&n, buf.data() + head, 4);
      const std::size_t total = head + ntohl(n);
      return buf.size() >= total ? total : 0;
    }
    if (buf.size() < 4) return 0;
    const std::size_t total = 4 + (static_cast<unsigned char>(buf[0]) | static_cast<unsigned char>(buf[1]) << 8 |
                                   static_cast<unsigned char>(buf[2]) << 16);
    return buf.size() >= total ? total : 0;
  }

  static bool SendAll(int fd, std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads the server's link until it closes, keeping nothing.
  static void Drain(int s) {
    char buf[4096];
    while (::recv(s, buf, sizeof buf, 0) > 0) {
    }
  }

  void Link(int c, int s) {
    std::string up, down;  // bytes not yet forwarded, from the client and from the server
    bool firstUp = true, firstDown = true;
    std::set<std::string> commitPlans;  // PostgreSQL: the names of plans of "COMMIT"
    std::int64_t session = 0;
    Cut pending = Cut::None;  // fired on this link, waiting for its moment
    bool answered = false, swallow = false;
    auto end = [&] {
      std::lock_guard lk(mu_);
      open_.erase(session);
    };
    for (;;) {
      pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      if (::poll(p, 2, 200) < 0) break;
      if (stop_) break;
      char buf[16384];
      if (p[0].revents) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (swallow) continue;
        up.append(buf, static_cast<std::size_t>(n));
        std::string out;
        while (std::size_t m = Whole(up, true, firstUp)) {
          std::string msg = up.substr(0, m);
          up.erase(0, m);
          const bool first = firstUp;
          firstUp = false;
          bool commit = false;
          if (pg_ && !first && msg[0] == 'P') {
            const char* name = msg.data() + 5;
            const char* text = name + std::strlen(name) + 1;
            if (std::string_view(text) == "COMMIT") commitPlans.insert(name);
          } else if (pg_ && !first && msg[0] == 'B') {
            const char* portal = msg.data() + 5;
            commit = commitPlans.count(portal + std::strlen(portal) + 1) > 0;
          } else if (!pg_) {
            commit = msg.size() == 4 + 7 && msg.compare(4, 7, "\x03" "COMMIT") == 0;
          }
          if (commit && pending == Cut::None) {
            std::lock_guard lk(mu_);
            if (armed_ != Cut::None) {
              pending = armed_;
              armed_ = Cut::None;
              fired_ = true;
            }
          }
          if (commit && (pending == Cut::BeforeServer || pending == Cut::ServerWaits)) {
            SendAll(s, out);
            ::close(c);
            if (pending == Cut::BeforeServer) ::shutdown(s, SHUT_WR);
            Drain(s);
            ::close(s);
            return end();
          }
          if (commit && pending == Cut::Ended) {
            // the server answers the rest with the session's end
            SendAll(s, out);
            out.clear();
            Ending(session);
            swallow = true;
            up.clear();
            break;
          }
          out += msg;
          // MariaDB runs the COMMIT as it comes; PostgreSQL at the sync after it
          const bool sent = pending == Cut::AfterServer && (!pg_ || msg[0] == 'S');
          if (sent) {
            SendAll(s, out);
            ::close(c);
            ::shutdown(s, SHUT_WR);
            Drain(s);
            ::close(s);
            return end();
          }
        }
        if (!SendAll(s, out)) break;
      }
      if (p[1].revents) {
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        down.append(buf, static_cast<std::size_t>(n));
        std::string out;
        while (std::size_t m = Whole(down, false, firstDown)) {
          std::string msg = down.substr(0, m);
          down.erase(0, m);
          if (pg_ && msg[0] == 'K' && msg.size() >= 9) {
            std::uint32_t pid;
            std::memcpy(&pid, msg.data() + 5, 4);
            session = ntohl(pid);
          } else if (!pg_ && firstDown && msg.size() > 5) {
            // the greeting: protocol, the server's version, the connection id
            const char* version = msg.data() + 5;
            std::uint32_t id;
            std::memcpy(&id, version + std::strlen(version) + 1, 4);
            session = id;
          }
          if (session) {
            std::lock_guard lk(mu_);
            open_.insert(session);
          }
          firstDown = false;
          out += msg;
          answered = pending == Cut::AfterAnswer && msg[0] == 'C' && msg.size() >= 12 &&
                     msg.compare(5, 7, std::string_view("COMMIT\0", 7)) == 0;
          if (answered) break;
        }
        SendAll(c, out);
        if (answered) {
          ::close(c);
          ::shutdown(s, SHUT_WR);
          Drain(s);
          ::close(s);
          return end();
        }
      }
    }
    ::close(c);
    ::close(s);
    end();
  }

  const bool pg_;
  std::string host_;
  int port_;
  int port_here_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> links_;
  Cut armed_ = Cut::None;
  bool fired_ = false;
  std::set<std::int64_t> open_;
};

Layout Rows_() {
  return {Col("id").Primary(), Col("name").Size(100)};
}

// Inserts the row of id into table.
errors::Result<std::int64_t> Put(Access& a, const Ctx& ctx, const std::string& project, const char* table,
                                 const std::string& id) {
  Rows rows{Row{{"id", json::Value(id)}, {"name", json::Value("n")}}};
  return a.Insert(ctx, project, table, rows, Rows_());
}

class CommitLost : public testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    project = "commit" + std::to_string(getpid()) + "_" + std::string(GetParam());
    auto conf = testdb::Conf(GetParam(), "");
    ASSERT_TRUE(conf);
    direct = *conf;
    if (GetParam() == kPostgres) {
      proxy = std::make_unique<Proxy>(GetParam(), conf->Postgres.Host, static_cast<int>(conf->Postgres.Port));
      conf->Postgres.Host = "127.0.0.1";
      conf->Postgres.Port = proxy->port();
    } else {
      proxy = std::make_unique<Proxy>(GetParam(), conf->MySQL.Host, static_cast<int>(conf->MySQL.Port));
      conf->MySQL.Host = "127.0.0.1";
      conf->MySQL.Port = proxy->port();
    }
    conf->MaxOpenConns = 8;
    conf->MaxIdleConns = 4;
    auto r = NewDB(*conf);
    ASSERT_TRUE(r) << r.error().Error();
    db = r->first;
    cleanup = r->second;
    (void)db->DropDB(project);
    ASSERT_TRUE(Put(*db, ctx, project, "items", "r0"));
    ASSERT_TRUE(Put(*db, ctx, project, "logs", "r0"));
  }
  void TearDown() override {
    if (db) (void)db->DropDB(project);
    if (cleanup) cleanup();
    db.reset();
    proxy.reset();
  }

  // One create: the row and a second one beside it (as a record and its
  // log), in one transaction; together: the inserts go with the commit.
  errors::Result<void> Create(const std::string& id, bool together) {
    auto fc = [&](Tx& tx) -> errors::Result<void> {
      NB_TRY(Put(tx, ctx, project, "items", id));
      NB_TRY(Put(tx, ctx, project, "logs", id));
      return {};
    };
    return together ? db->TransactionInsertsTogether(project, {}, fc) : db->Transaction(project, {}, fc);
  }
  // Whether the row and its companion are stored, read on a direct
  // connection: both or neither.
  bool Stored(const std::string& id) {
    Row items, logs;
    auto a = db->FindByID(ctx, project, "items", json::Value(id), items, Rows_());
    auto b = db->FindByID(ctx, project, "logs", json::Value(id), logs, Rows_());
    EXPECT_TRUE(a || a.error().StatusCode == 404) << a.error().Error();
    EXPECT_TRUE(b || b.error().StatusCode == 404) << b.error().Error();
    const bool one = a && !items.empty(), two = b && !logs.empty();
    EXPECT_EQ(one, two) << id;
    return one;
  }

  Ctx ctx;
  std::string project;
  config::RelDBConf direct;
  std::unique_ptr<Proxy> proxy;
  std::shared_ptr<DBClient> db;
  Cleanup cleanup;
};

// Each moment of the cut, with inserts sent one by one and (PostgreSQL)
// with the commit: the answer is what the store holds.
TEST_P(CommitLost, TheAnswerTellsWhatTheStoreHolds) {
  struct Case {
    Cut cut;
    bool stored;
    const char* what;
  };
  std::vector<Case> cases = {
      {Cut::BeforeServer, false, "the COMMIT never reached the server"},
      {Cut::AfterServer, true, "the server committed, its answer was lost"},
      {Cut::ServerWaits, false, "the server still held the transaction"},
  };
  if (GetParam() == kPostgres) cases.push_back({Cut::AfterAnswer, true, "the answer came, the session ended after"});
  int n = 0;
  for (const Case& c : cases) {
    for (bool together : {false, true}) {
      if (together && GetParam() != kPostgres) continue;
      const std::string id = "c" + std::to_string(++n);
      SCOPED_TRACE(std::string(c.what) + (together ? ", inserts with the commit" : ", inserts one by one"));
      proxy->Arm(c.cut);
      auto r = Create(id, together);
      EXPECT_TRUE(proxy->Fired());
      EXPECT_EQ(r.has_value(), c.stored) << (r ? "" : r.error().Error());
      EXPECT_EQ(Stored(id), c.stored);
      // the same create after a failure is no "already exists": nothing was stored
      if (!c.stored) {
        auto again = Create(id, together);
        EXPECT_TRUE(again) << again.error().Error();
        EXPECT_TRUE(Stored(id));
      }
    }
  }
  // no session is left holding a transaction
  EXPECT_TRUE(tests::Eventually([&] { return db->Handle()->pool->open_count() <= 4; }));
}

// A connection lost before the transaction runs begins again; one lost
// inside it fails it, and nothing of it is stored, whichever way its
// inserts travel.
TEST_P(CommitLost, ALinkCutInsideTheTransactionFailsIt) {
  auto admin = OpenConn(GetParam(), GetParam() == kPostgres ? PostgresDSN(direct.Postgres) : MySQLDSN(direct.MySQL));
  ASSERT_TRUE(admin) << admin.error().Error();
  for (bool together : {false, true}) {
    if (together && GetParam() != kPostgres) continue;
    const std::string id = together ? "in2" : "in1";
    bool killed = false;
    auto run = [&](const TxFunc& fc) {
      return together ? db->TransactionInsertsTogether(project, {}, fc) : db->Transaction(project, {}, fc);
    };
    auto r = run([&](Tx& tx) -> errors::Result<void> {
      NB_TRY(Put(tx, ctx, project, "items", id));
      if (!killed) {
        killed = true;
        for (auto s : proxy->Sessions()) {
          auto k = (*admin)->Query(GetParam() == kPostgres
                                       ? SQL{"SELECT pg_terminate_backend($1::int)", {json::Value(s)}}
                                       : SQL{"KILL " + std::to_string(s), {}});
          EXPECT_TRUE(k) << k.error().Error();
        }
      }
      NB_TRY(Put(tx, ctx, project, "logs", id));
      return {};
    });
    EXPECT_FALSE(r) << id;
    EXPECT_FALSE(Stored(id)) << id;
  }
}

// A transaction sent whole (BEGIN, inserts, COMMIT in one pipeline) whose
// session the server ends once it holds everything but the COMMIT: the
// create fails and nothing of it is stored; the same create then succeeds.
TEST_P(CommitLost, ASessionEndedInsideAPipelinedCreateFailsIt) {
  if (GetParam() != kPostgres) GTEST_SKIP() << "only PostgreSQL pipelines a transaction";
  auto admin = OpenConn(GetParam(), PostgresDSN(direct.Postgres));
  ASSERT_TRUE(admin) << admin.error().Error();
  proxy->Ending = [&](std::int64_t s) {
    auto k = (*admin)->Query(SQL{"SELECT pg_terminate_backend($1::int)", {json::Value(s)}});
    EXPECT_TRUE(k) << k.error().Error();
  };
  proxy->Arm(Cut::Ended);
  auto r = Create("end1", true);
  EXPECT_TRUE(proxy->Fired());
  EXPECT_FALSE(r);
  EXPECT_FALSE(Stored("end1"));
  auto again = Create("end1", true);
  EXPECT_TRUE(again) << again.error().Error();
  EXPECT_TRUE(Stored("end1"));
}

// Pooled connections whose sessions the server ended while they were idle:
// the next transaction runs on a fresh one, whichever way its statements
// travel, and is stored once.
TEST_P(CommitLost, AConnectionLostBeforeTheTransactionRunsItAgain) {
  auto admin = OpenConn(GetParam(), GetParam() == kPostgres ? PostgresDSN(direct.Postgres) : MySQLDSN(direct.MySQL));
  ASSERT_TRUE(admin) << admin.error().Error();
  int n = 0;
  for (bool together : {false, true}) {
    if (together && GetParam() != kPostgres) continue;
    const std::string id = "before" + std::to_string(++n);
    SCOPED_TRACE(together ? "sent whole" : "statement by statement");
    ASSERT_TRUE(Create(id + "warm", together));
    ASSERT_GT(db->Handle()->pool->idle_count(), 0);
    for (auto s : proxy->Sessions()) {
      auto k = (*admin)->Query(GetParam() == kPostgres ? SQL{"SELECT pg_terminate_backend($1::int)", {json::Value(s)}}
                                                       : SQL{"KILL " + std::to_string(s), {}});
      EXPECT_TRUE(k) << k.error().Error();
    }
    // every ended session's farewell has reached its client
    ASSERT_TRUE(tests::Eventually([&] { return proxy->Sessions().empty(); }));
    const auto opened = db->Handle()->pool->opened_count();
    auto r = Create(id, together);
    EXPECT_TRUE(r) << r.error().Error();
    EXPECT_TRUE(Stored(id));
    EXPECT_GT(db->Handle()->pool->opened_count(), opened);
  }
}

// Creates under load while a second connection ends the sessions of the
// client at random moments: every create answered as failed is absent,
// every one answered as done is present.
TEST_P(CommitLost, CreatesWhileSessionsAreEnded) {
  auto admin = OpenConn(GetParam(), GetParam() == kPostgres ? PostgresDSN(direct.Postgres) : MySQLDSN(direct.MySQL));
  ASSERT_TRUE(admin) << admin.error().Error();
  constexpr int kThreads = 6, kEach = 40;
  std::mutex mu;
  std::map<std::string, bool> answers;
  std::atomic<int> running{kThreads}, done{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "w" + std::to_string(t) + "_" + std::to_string(i);
        auto r = Create(id, i % 2 == 0);
        std::lock_guard lk(mu);
        answers[id] = r.has_value();
        ++done;
      }
      --running;
    });
  }
  std::mt19937 gen(7);
  int kills = 0;
  while (running > 0) {
    auto sessions = proxy->Sessions();
    if (sessions.empty()) {
      std::this_thread::yield();
      continue;
    }
    const auto s = sessions[gen() % sessions.size()];
    if (GetParam() == kPostgres) {
      auto k = (*admin)->Query(SQL{"SELECT pg_terminate_backend($1::int)", {json::Value(s)}});
      ASSERT_TRUE(k) << k.error().Error();
    } else {
      auto k = (*admin)->Exec(SQL{"KILL " + std::to_string(s), {}});
      // 1094: the session ended meanwhile
      ASSERT_TRUE(k || k.error().Error().rfind("Error 1094", 0) == 0) << k.error().Error();
    }
    ++kills;
    // a few creates of the writers between two kills
    const int next = done + 1 + static_cast<int>(gen() % 3);
    ASSERT_TRUE(tests::Eventually([&] { return done >= next || running == 0; }, std::chrono::seconds(60),
                                  std::chrono::milliseconds(1)));
  }
  for (auto& w : writers) w.join();
  int failed = 0;
  for (const auto& [id, ok] : answers) {
    EXPECT_EQ(Stored(id), ok) << id << (ok ? " answered as done" : " answered as failed");
    failed += !ok;
  }
  EXPECT_GT(kills, 0);
  EXPECT_GT(failed, 0) << "no create met an ended session";
  std::printf("%d creates, %d answered as failed, %d sessions ended\n", kThreads * kEach, failed, kills);
}

INSTANTIATE_TEST_SUITE_P(Servers, CommitLost, testing::Values(kPostgres, kMySQL),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace nb::service::reldb::commit_loss
