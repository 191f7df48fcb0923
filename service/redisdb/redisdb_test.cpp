// Runs against the real servers named by NB_REDIS_ADDR (single) and
// NB_REDIS_CLUSTER_ADDRS (three masters).
#include "service/redisdb/redisdb.h"

#include "service/config/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "service/redisdb/conn.h"
#include "service/redisdb/testutil.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace nb::service::redisdb {
namespace {

using namespace std::chrono_literals;
const logger::Context ctx;

std::string env_or_fail(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    ADD_FAILURE() << name << " is not set: start the servers (servers.sh start redis redis-cluster) and load their env";
    return "";
  }
  return v;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, sep))
    if (!part.empty()) out.push_back(part);
  return out;
}

// A key prefix of its own per test, so that ctest -j runs do not meet.
std::string prefix() {
  const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("nbtest:") + t->test_suite_name() + "." + t->name() + ":" + std::to_string(::getpid()) + ":";
}

// A plain connection beside the client under test, to look at the server directly.
class Raw : public testutil::Raw {
 public:
  explicit Raw(const std::string& addr) : testutil::Raw(addr) {
    if (!ok()) ADD_FAILURE() << "cannot connect to " << addr;
  }
};

config::RedisConf single_conf() {
  config::RedisConf c;
  c.Addrs = {env_or_fail("NB_REDIS_ADDR")};
  return c;
}

config::RedisConf cluster_conf() {
  config::RedisConf c;
  c.Type = "cluster";
  c.Addrs = split(env_or_fail("NB_REDIS_CLUSTER_ADDRS"), ',');
  return c;
}

struct Built {
  std::shared_ptr<Client> cli;
  Cleanup cleanup;
  ~Built() {
    if (cleanup) cleanup();
  }
};

std::unique_ptr<Built> build(const config::RedisConf& c) {
  auto r = NewRedisDB(c);
  if (!r) {
    ADD_FAILURE() << r.error().Error();
    return nullptr;
  }
  auto b = std::make_unique<Built>();
  b->cli = r->first;
  b->cleanup = r->second;
  return b;
}

// ---- pure helpers -------------------------------------------------------------

TEST(RedisSlot, KeysAndHashTags) {
  EXPECT_EQ(Slot("123456789"), 0x31C3);  // the CRC16 check value
  EXPECT_EQ(Slot("foo"), 12182);
  EXPECT_EQ(Slot("{user1000}.following"), Slot("{user1000}.followers"));
  EXPECT_EQ(Slot("{user1000}.following"), Slot("user1000"));
  EXPECT_EQ(Slot("foo{}{bar}"), Slot(std::string("foo{}{bar}")));  // empty tag: whole key
  EXPECT_NE(Slot("foo{}{bar}"), Slot("bar"));
  EXPECT_EQ(Slot("foo{{bar}}zap"), Slot("{bar"));  // first { to the first } after it
  EXPECT_EQ(Slot("foo{bar}{zap}"), Slot("bar"));
  EXPECT_EQ(Slot("no{close"), Slot(std::string("no{close")));
}

TEST(RedisArg, Encoding) {
  struct Case {
    Arg arg;
    std::string want;
  } cases[] = {
      {Arg("text"), "text"},       {Arg(std::string("a b")), "a b"},
      {Arg(42), "42"},             {Arg(std::int64_t{-7}), "-7"},
      {Arg(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {Arg(true), "1"},            {Arg(false), "0"},
      {Arg(1.5), "1.5"},           {Arg(0.1), "0.1"},
      {Arg(100.0), "100"},         {Arg(1e21), "1000000000000000000000"},
      {Arg(1.5f), "1.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.arg.text, c.want);
}

TEST(RedisRedirect, Parse) {
  auto moved = ParseRedirect(errors::Plain("MOVED 3999 127.0.0.1:6381"));
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->ask);
  EXPECT_EQ(moved->slot, 3999);
  EXPECT_EQ(moved->addr, "127.0.0.1:6381");
  auto ask = ParseRedirect(errors::Plain("ASK 1 :7000"));
  ASSERT_TRUE(ask);
  EXPECT_TRUE(ask->ask);
  EXPECT_EQ(ask->addr, ":7000");
  for (const char* no : {"ERR MOVED 1 x", "MOVED x 127.0.0.1:1", "MOVED 99999 h:1", "MOVED 5", "WRONGTYPE x"})
    EXPECT_FALSE(ParseRedirect(errors::Plain(no))) << no;
  EXPECT_FALSE(ParseRedirect(std::nullopt));
}

// ---- single server -------------------------------------------------------------

TEST(RedisSingle, SetExpiryIsSentInMillisecondsOrSeconds) {
  auto b = build(single_conf());
  ASSERT_TRUE(b);
  Raw raw(single_conf().Addrs[0]);
  const auto p = prefix();

  ASSERT_TRUE(b->cli->Set(ctx, p + "px", "v", 1500ms).Result());
  auto pttl = raw.Int({"pttl", p + "px"});
  EXPECT_GT(pttl, 1400);
  EXPECT_LE(pttl, 1500);

  ASSERT_TRUE(b->cli->Set(ctx, p + "sub", "v", 300ms).Result());
  EXPECT_LE(raw.Int({"pttl", p + "sub"}), 300);

  auto st = b->cli->Set(ctx, p + "ex", 7, 2s);
  ASSERT_TRUE(st.Result());
  EXPECT_EQ(st.Val(), "OK");
  EXPECT_EQ(raw.Int({"ttl", p + "ex"}), 2);
  EXPECT_EQ(raw.Str({"get", p + "ex"}), "7");

  ASSERT_TRUE(b->cli->Set(ctx, p + "none", "v", Duration::zero()).Result());
  EXPECT_EQ(raw.Int({"pttl", p + "none"}), -1);
  b->cli->Del(ctx, p + "px", p + "sub", p + "ex", p + "none");
}

TEST(RedisSingle, MissingKeyIsTheNilReply) {
  auto b = build(single_conf());
  ASSERT_TRUE(b);
  const auto p = prefix();
  auto g = b->cli->Get(ctx, p + "missing");
  ASSERT_TRUE(g.Err());
  EXPECT_TRUE(IsNil(g.Err()));
  EXPECT_EQ(g.Err()->Error(), "redis: nil");
  EXPECT_EQ(g.Val(), "");

  ASSERT_TRUE(b->cli->HSet(ctx, p + "h", "a", 1).Result());
  auto hg = b->cli->HGet(ctx, p + "h", "nope");
  EXPECT_TRUE(IsNil(hg.Err()));
  EXPECT_TRUE(IsNil(b->cli->HGet(ctx, p + "nohash", "a").Err()));

  auto all = b->cli->HGetAll(ctx, p + "nohash");
  EXPECT_FALSE(all.Err());
  EXPECT_TRUE(all.Val().empty());

  // A failure is not the nil reply.
  auto wrong = b->cli->Get(ctx, p + "h");
  ASSERT_TRUE(wrong.Err());
  EXPECT_FALSE(IsNil(wrong.Err()));
  EXPECT_TRUE(wrong.Err()->Error().starts_with("WRONGTYPE")) << wrong.Err()->Error();
  b->cli->Del(ctx, p + "h");
}

TEST(RedisSingle, StringsAndHashes) {
  auto b = build(single_conf());
  ASSERT_TRUE(b);
  auto& c = *b->cli;
  const auto p = prefix();
  const std::string h = p + "hash";

  EXPECT_EQ(c.HSet(ctx, h, "a", "1", "b", 2).Val(), 2);
  EXPECT_EQ(c.HSet(ctx, h, std::map<std::string, std::string>{{"b", "3"}, {"c", "x"}}).Val(), 1);
  auto hm = c.HMSet(ctx, h, std::map<std::string, int>{{"d", 4}}, "e", true);
  ASSERT_TRUE(hm.Result());
  EXPECT_TRUE(hm.Val());
  EXPECT_EQ(c.HGetAll(ctx, h).Val(),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}, {"c", "x"}, {"d", "4"}, {"e", "1"}}));
  EXPECT_EQ(c.HGet(ctx, h, "b").Val(), "3");
  auto mg = c.HMGet(ctx, h, "a", "zz", "c");
  ASSERT_TRUE(mg.Result());
  EXPECT_EQ(mg.Val(), (std::vector<std::optional<std::string>>{"1", std::nullopt, "x"}));
  EXPECT_TRUE(c.HSetNX(ctx, h, "f", "first").Val());
  EXPECT_FALSE(c.HSetNX(ctx, h, "f", "second").Val());
  EXPECT_EQ(c.HGet(ctx, h, "f").Val(), "first");
  EXPECT_EQ(c.HDel(ctx, h, "a", "zz").Val(), 1);

  // HSET with an odd number of values is the server's error.
  auto odd = c.HSet(ctx, h, "only-field");
  ASSERT_TRUE(odd.Err());
  EXPECT_NE(odd.Err()->Error().find("wrong number of arguments"), std::string::npos);

  EXPECT_TRUE(c.SetNX(ctx, p + "nx", "1", Duration::zero()).Val());
  EXPECT_FALSE(c.SetNX(ctx, p + "nx", "2", Duration::zero()).Val());
  auto nxe = c.SetNX(ctx, p + "nxe", "1", 5s);
  ASSERT_TRUE(nxe.Result());
  EXPECT_TRUE(nxe.Val());
  auto nxe2 = c.SetNX(ctx, p + "nxe", "2", 5s);
  EXPECT_FALSE(nxe2.Err());  // the key being there is no error
  EXPECT_FALSE(nxe2.Val());
  EXPECT_EQ(c.Get(ctx, p + "nxe").Val(), "1");
  Raw raw(single_conf().Addrs[0]);
  EXPECT_EQ(raw.Int({"ttl", p + "nxe"}), 5);

  EXPECT_EQ(c.Exists(ctx, h, p + "nx", p + "missing").Val(), 2);
  EXPECT_EQ(c.Del(ctx, std::vector<std::string>{h, p + "nx", p + "nxe", p + "missing"}).Val(), 3);
  EXPECT_EQ(c.Exists(ctx, h).Val(), 0);
}

TEST(RedisSingle, PipelineFillsEveryResultOnExec) {
  auto b = build(single_conf());
  ASSERT_TRUE(b);
  const auto p = prefix();
  auto pipe = b->cli->Pipeline();
  std::vector<IntCmd> sets;
  for (int i = 0; i < 200; ++i) sets.push_back(pipe->HSet(ctx, p + "h", "f" + std::to_string(i), i));
  auto all = pipe->HGetAll(ctx, p + "h");
  auto miss = pipe->Get(ctx, p + "missing");
  EXPECT_EQ(pipe->Len(), 202u);
  // Nothing is sent before Exec.
  EXPECT_FALSE(sets[0].Err());
  EXPECT_EQ(sets[0].Val(), 0);
  Raw raw(single_conf().Addrs[0]);
  EXPECT_EQ(raw.Int({"exists", p + "h"}), 0);

  auto r = pipe->Exec(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNil(r.error()));  // the first failed command, here the nil reply
  EXPECT_EQ(pipe->Len(), 0u);
  for (auto& s : sets) {
    ASSERT_FALSE(s.Err());
    EXPECT_EQ(s.Val(), 1);
  }
  ASSERT_EQ(all.Val().size(), 200u);
  EXPECT_EQ(all.Val().at("f199"), "199");
  EXPECT_TRUE(IsNil(miss.Err()));
  EXPECT_TRUE(pipe->Exec(ctx));  // empty
  b->cli->Del(ctx, p + "h");
}

TEST(RedisSingle, TxPipelineIsAllOrNothing) {
  auto b = build(single_conf());
  ASSERT_TRUE(b);
  const auto p = prefix();
  Raw raw(single_conf().Addrs[0]);

  auto tx = b->cli->TxPipeline();
  auto a = tx->HSet(ctx, p + "h", "a", 1);
  auto s = tx->Set(ctx, p + "s", "v", 10s);
  auto g = tx->Get(ctx, p + "s");
  ASSERT_TRUE(tx->Exec(ctx));
  EXPECT_EQ(a.Val(), 1);
  EXPECT_EQ(s.Val(), "OK");
  EXPECT_EQ(g.Val(), "v");

  // A command refused while queueing aborts the whole transaction.
  auto bad = b->cli->TxPipeline();
  auto ok1 = bad->HSet(ctx, p + "h", "b", 2);
  auto refused = bad->HSet(ctx, p + "h", "odd");
  auto r = bad->Exec(ctx);
  ASSERT_FALSE(r);
  ASSERT_TRUE(refused.Err());
  EXPECT_NE(refused.Err()->Error().find("wrong number of arguments"), std::string::npos);
  ASSERT_TRUE(ok1.Err());
  EXPECT_TRUE(ok1.Err()->Error().starts_with("EXECABORT")) << ok1.Err()->Error();
  EXPECT_EQ(raw.Int({"hexists", p + "h", "b"}), 0);
  b->cli->Del(ctx, p + "h", p + "s");
}

TEST(RedisSingle, PoolIsSharedByThreads) {
  auto c = single_conf();
  c.PoolSize = 2;
  auto b = build(c);
  ASSERT_TRUE(b);
  const auto p = prefix();
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        std::string key = p + std::to_string(t);
        if (!b->cli->HSet(ctx, key, std::to_string(i), i).Result()) ++failures;
        if (i % 10 == 0) {
          auto pipe = b->cli->Pipeline();
          pipe->HGetAll(ctx, key);
          if (!pipe->Exec(ctx)) ++failures;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(b->cli->HGetAll(ctx, p + std::to_string(t)).Val().size(), 100u);
    b->cli->Del(ctx, p + std::to_string(t));
  }
}

// A redis-server of the test's own on a free loopback port, stopped and
// started again at will.
class PrivateRedis {
 public:
  // A cluster node keeps its slots across restarts in the config file of its folder.
  explicit PrivateRedis(bool cluster = false) : cluster_(cluster) {
    port_ = FreePort();
    if (cluster_) {
      // the node's bus port is named: its default, 10000 above the port,
      // lies past 65535 for most ports the system hands out
      do bus_ = FreePort(); while (bus_ == port_);
      std::string tmpl = (std::filesystem::temp_directory_path() / "nb-redis-node-XXXXXX").string();
      if (::mkdtemp(tmpl.data())) dir_ = tmpl;
    }
  }
  ~PrivateRedis() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string Addr() const { return "127.0.0.1:" + port_; }
  bool Start() {
    if (cluster_ && dir_.empty()) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<std::string> args{"redis-server", "--port", port_, "--bind", "127.0.0.1", "--save", "",
                                    "--appendonly", "no", "--loglevel", "warning"};
      if (cluster_)
        args.insert(args.end(), {"--cluster-enabled", "yes", "--cluster-port", bus_, "--dir", dir_,
                                 "--cluster-config-file", "nodes.conf"});
      std::vector<char*> argv;
      for (auto& x : args) argv.push_back(x.data());
      argv.push_back(nullptr);
      ::execvp("redis-server", argv.data());
      _exit(127);
    }
    if (pid_ <= 0 || !tests::Eventually([&] {
          testutil::Raw raw(Addr());  // quiet while it cannot connect yet
          return raw.ok() && raw.Str({"ping"}) == "PONG";
        }))
      return false;
    if (!cluster_) return true;
    testutil::Raw raw(Addr());
    if (!slotted_) {
      std::vector<std::string> add{"cluster", "addslots"};
      for (int slot = 0; slot < 16384; ++slot) add.push_back(std::to_string(slot));
      if (raw.Str(add) != "OK") return false;
      slotted_ = true;
    }
    return tests::Eventually([&] { return raw.Str({"cluster", "info"}).find("cluster_state:ok") != std::string::npos; });
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static std::string FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return std::to_string(ntohs(a.sin_port));
  }

  bool cluster_;
  bool slotted_ = false;
  std::string dir_;
  std::string bus_;
  std::string port_;
  pid_t pid_ = -1;
};

// A connection kept in the pool from before a restart of the server is
// closed by then: the first request after the restart is served on a new
// one, whether it is a command, a pipeline, a transaction or a watched write,
// on a single server and on a cluster node alike.
TEST(RedisRestart, TheFirstRequestAfterARestartOfTheServerIsServed) {
  for (bool cluster : {false, true}) {
    SCOPED_TRACE(cluster ? "cluster" : "single");
    PrivateRedis server(cluster);
    ASSERT_TRUE(server.Start());
    config::RedisConf c;
    if (cluster) c.Type = "cluster";
    c.Addrs = {server.Addr()};
    c.PoolSize = 4;
    auto b = build(c);
    ASSERT_TRUE(b);
    struct Case {
      const char* name;
      std::function<errors::Result<void>()> request;
    };
    const std::vector<Case> cases{
        {"command",
         [&]() -> errors::Result<void> {
           NB_TRY(b->cli->Set(ctx, "k", "v", Duration::zero()).Result());
           return {};
         }},
        {"pipeline",
         [&]() -> errors::Result<void> {
           auto pipe = b->cli->Pipeline();
           pipe->Set(ctx, "k", "v", Duration::zero());
           pipe->Get(ctx, "k");
           return pipe->Exec(ctx);
         }},
        {"transaction",
         [&]() -> errors::Result<void> {
           auto tx = b->cli->TxPipeline();
           tx->Set(ctx, "k", "v", Duration::zero());
           return tx->Exec(ctx);
         }},
        {"watch",
         [&]() -> errors::Result<void> {
           return b->cli->Watch(ctx, [&](Tx& tx) -> errors::Result<void> {
             return tx.TxPipelined(ctx, [&](Pipeliner& p) { p.Set(ctx, "k", "w", Duration::zero()); });
           }, {"k"});
         }},
    };
    for (const auto& cs : cases) {
      SCOPED_TRACE(cs.name);
      ASSERT_TRUE(cs.request()) << "before the restart";  // its connection stays in the pool
      server.Stop();
      ASSERT_TRUE(server.Start());
      auto first = cs.request();
      EXPECT_TRUE(first) << first.error().Error();
      EXPECT_TRUE(b->cli->Get(ctx, "k").Result()) << "the request after it";
    }
    // while the server is down requests fail, and they are served once it is back
    server.Stop();
    EXPECT_FALSE(cases[0].request());
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(cases[0].request());
  }
}

TEST(RedisSingle, ClosedClientFailsAndCloseIsReportedOnce) {
  auto r = NewRedisDB(single_conf());
  ASSERT_TRUE(r) << r.error().Error();
  auto [cli, cleanup] = *r;
  auto pipe = cli->Pipeline();
  pipe->Get(ctx, prefix() + "x");
  cleanup();
  auto g = cli->Get(ctx, prefix() + "x");
  ASSERT_TRUE(g.Err());
  EXPECT_EQ(g.Err()->Error(), "redis: client is closed");
  EXPECT_FALSE(pipe->Exec(ctx));
  auto again = cli->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Error(), "redis: client is closed");
}

// ---- construction -------------------------------------------------------------

TEST(RedisNew, TypeSelectsTheClient) {
  auto cl = cluster_conf();
  for (const char* type : {"cluster", "CLUSTER", "Cluster"}) {
    cl.Type = type;
    auto b = build(cl);
    ASSERT_TRUE(b);
    EXPECT_NE(dynamic_cast<RedisClusterClient*>(b->cli.get()), nullptr) << type;
  }
  // Any other type is the single-node client on the first address only: a
  // dead second address does not matter, a dead first one does.
  auto single = single_conf();
  single.Type = "";
  single.Addrs.push_back("127.0.0.1:1");
  auto b = build(single);
  ASSERT_TRUE(b);
  EXPECT_NE(dynamic_cast<RedisClient*>(b->cli.get()), nullptr);
  EXPECT_TRUE(b->cli->Ping(ctx).Result());

  single.Type = "sentinel";
  std::swap(single.Addrs[0], single.Addrs[1]);
  auto bad = NewRedisDB(single);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Error().starts_with("Redis客户端Ping错误: ")) << bad.error().Error();

  config::RedisConf none;
  EXPECT_FALSE(NewRedisDB(none));
}

// A port that nothing listens on.
int dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(RedisNew, UnreachableServerFailsTheStartUpPing) {
  config::RedisConf c;
  c.Addrs = {"127.0.0.1:" + std::to_string(dead_port())};
  auto r = NewRedisDB(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), "Redis客户端Ping错误: dial tcp " + c.Addrs[0] + ": Connection refused");

  c.Type = "cluster";
  auto rc = NewRedisDB(c);
  ASSERT_FALSE(rc);
  EXPECT_TRUE(rc.error().Error().starts_with("Redis客户端Ping错误: ")) << rc.error().Error();
}

TEST(RedisNew, SilentServerFailsTheStartUpPingAfterTheTimeout) {
  // A listener that accepts at the kernel level and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  config::RedisConf c;
  c.Addrs = {"127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
  auto start = std::chrono::steady_clock::now();
  auto r = NewRedisDB(c);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), "Redis客户端Ping错误: redis: " + c.Addrs[0] + ": i/o timeout");
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 15s);
}

// ---- cluster ------------------------------------------------------------------

// The master serving each slot, read straight from a node.
struct Topology {
  std::vector<std::pair<std::pair<int, int>, std::string>> ranges;  // [lo, hi] -> addr
  std::string Owner(int slot) const {
    for (const auto& [r, addr] : ranges)
      if (slot >= r.first && slot <= r.second) return addr;
    return "";
  }
  std::set<std::string> Masters() const {
    std::set<std::string> s;
    for (const auto& r : ranges) s.insert(r.second);
    return s;
  }
};

Topology topology(const std::string& any) {
  Raw raw(any);
  Topology t;
  for (const auto& r : raw.Do({"cluster", "slots"}).elements) {
    t.ranges.push_back({{static_cast<int>(r.elements[0].integer), static_cast<int>(r.elements[1].integer)},
                        r.elements[2].elements[0].str + ":" + std::to_string(r.elements[2].elements[1].integer)});
  }
  return t;
}

// A clean stop closes each node's pool once: nothing is logged as unfinished.
TEST(RedisCluster, ACleanStopLogsNothing) {
  nb::tests::LogCapture log;
  {
    auto r = NewRedisDB(cluster_conf());
    ASSERT_TRUE(r) << r.error().Error();
    auto [cli, cleanup] = *r;
    EXPECT_FALSE(cli->Set(ctx, prefix() + "stop", "1", std::chrono::seconds(10)).Err());
    cleanup();
  }
  EXPECT_EQ(log.Text().find("redis"), std::string::npos) << log.Text();
}

TEST(RedisCluster, KeysSpreadOverEveryMaster) {
  auto conf = cluster_conf();
  auto b = build(conf);
  ASSERT_TRUE(b);
  auto topo = topology(conf.Addrs[0]);
  ASSERT_EQ(topo.Masters().size(), 3u);
  const auto p = prefix();

  // Keys until every master holds some.
  std::map<std::string, std::vector<std::string>> keys_of;
  for (int i = 0; keys_of.size() < 3 || i < 30; ++i) {
    std::string k = p + std::to_string(i);
    keys_of[topo.Owner(Slot(k))].push_back(k);
  }
  for (const auto& [owner, keys] : keys_of) {
    for (const auto& k : keys) {
      auto set = b->cli->Set(ctx, k, "v:" + k, 60s);
      ASSERT_FALSE(set.Err()) << k << ": " << set.Err()->Error();
      EXPECT_EQ(b->cli->Get(ctx, k).Val(), "v:" + k);
    }
    // The key lives on its slot's master.
    Raw raw(owner);
    EXPECT_EQ(raw.Str({"get", keys.front()}), "v:" + keys.front());
  }
  EXPECT_TRUE(IsNil(b->cli->Get(ctx, p + "missing").Err()));

  // Keys with one hash tag share a slot, so one transaction may hold them.
  auto tx = b->cli->TxPipeline();
  auto h1 = tx->HSet(ctx, "{" + p + "tag}a", "f", 1);
  auto h2 = tx->HSet(ctx, "{" + p + "tag}b", "f", 2);
  auto ran = tx->Exec(ctx);
  ASSERT_TRUE(ran) << ran.error().Error();
  EXPECT_EQ(h1.Val() + h2.Val(), 2);
  EXPECT_EQ(b->cli->Del(ctx, "{" + p + "tag}a", "{" + p + "tag}b").Val(), 2);

  for (const auto& [owner, keys] : keys_of)
    for (const auto& k : keys) b->cli->Del(ctx, k);
}

TEST(RedisCluster, PipelineIsGroupedPerNode) {
  auto conf = cluster_conf();
  auto b = build(conf);
  ASSERT_TRUE(b);
  auto topo = topology(conf.Addrs[0]);
  const auto p = prefix();
  std::set<std::string> touched;
  auto pipe = b->cli->Pipeline();
  std::vector<IntCmd> sets;
  for (int i = 0; i < 300; ++i) {
    std::string key = p + std::to_string(i % 30);
    touched.insert(topo.Owner(Slot(key)));
    sets.push_back(pipe->HSet(ctx, key, "f" + std::to_string(i), i));
  }
  std::vector<StringStringMapCmd> reads;
  for (int k = 0; k < 30; ++k) reads.push_back(pipe->HGetAll(ctx, p + std::to_string(k)));
  auto ran = pipe->Exec(ctx);
  ASSERT_TRUE(ran) << ran.error().Error();
  EXPECT_EQ(touched.size(), 3u);
  for (auto& s : sets) EXPECT_EQ(s.Val(), 1);
  for (auto& r : reads) EXPECT_EQ(r.Val().size(), 10u);

  // A transaction over several slots is one MULTI/EXEC per slot.
  auto tx = b->cli->TxPipeline();
  std::vector<IntCmd> dels;
  for (int k = 0; k < 30; ++k) dels.push_back(tx->Del(ctx, p + std::to_string(k)));
  ASSERT_TRUE(tx->Exec(ctx));
  for (auto& d : dels) EXPECT_EQ(d.Val(), 1);
}

// The hash tag of the slot the migration test moves. Always the same slot,
// so a run killed half-way leaves its traces where the next run repairs them.
const std::string kMovingTag = "{nb-moving-slot}";
constexpr int kMovingSlot = 97;

// Moves one slot between two masters the way resharding does; every reply
// is checked, so a refused step fails the test where it happened.
struct SlotMover {
  std::vector<std::string> nodes;  // every master
  static void Expect(const Reply& r, const std::string& what) {
    EXPECT_TRUE(r.type == Reply::Type::Status && r.str == "OK") << what << ": " << r.str;
  }
  std::string Id(const std::string& addr) {
    auto id = Raw(addr).Str({"cluster", "myid"});
    EXPECT_EQ(id.size(), 40u) << "cluster myid of " << addr << ": " << id;
    return id;
  }
  void Begin(int slot, const std::string& from, const std::string& to) {
    const std::string s = std::to_string(slot);
    Expect(Raw(to).Do({"cluster", "setslot", s, "importing", Id(from)}), "importing on " + to);
    Expect(Raw(from).Do({"cluster", "setslot", s, "migrating", Id(to)}), "migrating on " + from);
  }
  void MoveKeys(int slot, const std::string& from, const std::string& to, std::vector<std::string> keys = {}) {
    Raw src(from);
    if (keys.empty())
      for (const auto& k : src.Do({"cluster", "getkeysinslot", std::to_string(slot), "1000"}).elements)
        keys.push_back(k.str);
    if (keys.empty()) return;
    auto a = ParseAddr(to);
    std::vector<std::string> args{"migrate", a->host, std::to_string(a->port), "", "0", "5000", "keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    // NOKEY: none of the keys was there any more (moved by an earlier step).
    auto r = src.Do(args);
    EXPECT_TRUE(r.type == Reply::Type::Status && (r.str == "OK" || r.str == "NOKEY")) << "migrate: " << r.str;
  }
  // The newest epoch every node knows of, once all know the same one.
  std::optional<long> CommonEpoch() {
    std::optional<long> seen;
    for (const auto& n : nodes) {
      auto info = Raw(n).Str({"cluster", "info"});
      auto at = info.find("cluster_current_epoch:");
      if (at == std::string::npos) return std::nullopt;
      long e = std::atol(info.c_str() + at + 22);
      if (seen && *seen != e) return std::nullopt;
      seen = e;
    }
    return seen;
  }
  template <class Done>
  void AwaitCluster(Done done, const std::string& what) {
    if (!nb::tests::Eventually(done, 10s, 50ms)) ADD_FAILURE() << "the nodes do not agree on " << what;
  }
  // Gives the slot to its new owner the way resharding does. The owner's
  // claim must carry an epoch above every other: its epoch is raised only
  // once every node knows the newest one (else two nodes can take the same
  // epoch, and settling that tie can hand the slot back), and the others
  // are told only after that, so a claim still on its way from the old
  // owner loses. Done when every node names the owner.
  void Finish(int slot, const std::string& to) {
    const std::string s = std::to_string(slot), id = Id(to);
    AwaitCluster([&] { return CommonEpoch().has_value(); }, "the current epoch");
    Expect(Raw(to).Do({"cluster", "setslot", s, "node", id}), "node on " + to);
    auto bumped = Raw(to).Do({"cluster", "bumpepoch"});
    EXPECT_TRUE(bumped.type == Reply::Type::Status &&
                (bumped.str.starts_with("BUMPED ") || bumped.str.starts_with("STILL ")))
        << "bumpepoch: " << bumped.str;
    AwaitCluster([&] { return CommonEpoch().has_value(); }, "the current epoch");
    for (const auto& n : nodes)
      if (n != to) Expect(Raw(n).Do({"cluster", "setslot", s, "node", id}), "node on " + n);
    AwaitCluster(
        [&] {
          for (const auto& n : nodes)
            if (topology(n).Owner(slot) != to) return false;
          return true;
        },
        "the owner of slot " + s);
  }
  void Move(int slot, const std::string& from, const std::string& to) {
    Begin(slot, from, to);
    MoveKeys(slot, from, to);
    Finish(slot, to);
  }
  // Leaves the slot stable on home: no node migrating or importing it, no
  // keys of it elsewhere, every node told the owner, the owner's claim on
  // the newest epoch, and every node agreeing. Also repairs what a run
  // killed half-way through a move left behind; the slot holds only this
  // test's keys, so keys stranded on another node are dropped there.
  void Settle(int slot, const std::string& home) {
    const std::string s = std::to_string(slot);
    for (const auto& n : nodes) Expect(Raw(n).Do({"cluster", "setslot", s, "stable"}), "stable on " + n);
    for (const auto& n : nodes) {
      Raw raw(n);
      if (n == home || raw.Do({"cluster", "countkeysinslot", s}).integer == 0) continue;
      // A node drops keys only of a slot it serves.
      Expect(raw.Do({"cluster", "setslot", s, "node", Id(n)}), "claim on " + n);
      for (const auto& k : raw.Do({"cluster", "getkeysinslot", s, "1000"}).elements)
        EXPECT_EQ(raw.Do({"del", k.str}).integer, 1) << "del " << k.str << " on " << n;
    }
    Finish(slot, home);
  }
};

TEST(RedisCluster, FollowsAskAndMovedWhileASlotMigrates) {
  auto conf = cluster_conf();
  auto b = build(conf);
  ASSERT_TRUE(b);
  ASSERT_EQ(Slot(kMovingTag), kMovingSlot);
  auto topo = topology(conf.Addrs[0]);
  auto masters = topo.Masters();
  ASSERT_EQ(masters.size(), 3u);
  const std::string tag = kMovingTag + prefix();
  const int slot = kMovingSlot;
  const std::string from = topo.Owner(slot);
  ASSERT_FALSE(from.empty()) << "slot " << slot << " has no owner";
  std::string to;
  for (const auto& m : masters)
    if (m != from) to = m;
  SlotMover mv{std::vector<std::string>(masters.begin(), masters.end())};
  mv.Settle(slot, from);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the cluster could not be settled before the test";
  // Whatever happens below, the slot ends stable on its first owner.
  struct Restore {
    SlotMover& mv;
    int slot;
    std::string home;
    ~Restore() { mv.Settle(slot, home); }
  } restore{mv, slot, from};

  ASSERT_TRUE(b->cli->Set(ctx, tag + "moved", "m", 60s).Result());
  ASSERT_TRUE(b->cli->Set(ctx, tag + "asked", "a", 60s).Result());

  // Half-way: the key already on the target is reached with ASKING.
  mv.Begin(slot, from, to);
  mv.MoveKeys(slot, from, to, {tag + "asked"});
  EXPECT_EQ(Raw(from).Do({"get", tag + "asked"}).str.substr(0, 3), "ASK");
  EXPECT_EQ(b->cli->Get(ctx, tag + "asked").Val(), "a");
  EXPECT_EQ(b->cli->Get(ctx, tag + "moved").Val(), "m");  // still on the source
  auto pipe = b->cli->Pipeline();
  auto pa = pipe->Get(ctx, tag + "asked");
  auto pm = pipe->Get(ctx, tag + "moved");
  EXPECT_TRUE(pipe->Exec(ctx));
  EXPECT_EQ(pa.Val(), "a");
  EXPECT_EQ(pm.Val(), "m");

  // Done: the client's slot map is out of date and MOVED leads it on.
  mv.MoveKeys(slot, from, to);
  mv.Finish(slot, to);
  EXPECT_EQ(Raw(from).Do({"get", tag + "moved"}).str.substr(0, 5), "MOVED");
  auto g = b->cli->Get(ctx, tag + "moved");
  EXPECT_FALSE(g.Err()) << g.Err()->Error();
  EXPECT_EQ(g.Val(), "m");
  EXPECT_EQ(Raw(to).Str({"get", tag + "moved"}), "m");

  // Back again; this time a pipeline and a transaction meet the MOVED.
  mv.Move(slot, to, from);
  auto p2 = b->cli->Pipeline();
  auto r1 = p2->Get(ctx, tag + "moved");
  auto r2 = p2->HSet(ctx, tag + "h", "f", 1);
  EXPECT_TRUE(p2->Exec(ctx));
  EXPECT_EQ(r1.Val(), "m");
  EXPECT_EQ(r2.Val(), 1);
  mv.Move(slot, from, to);
  auto tx = b->cli->TxPipeline();
  auto t1 = tx->Get(ctx, tag + "asked");
  auto t2 = tx->Del(ctx, tag + "h");
  EXPECT_TRUE(tx->Exec(ctx));
  EXPECT_EQ(t1.Val(), "a");
  EXPECT_EQ(t2.Val(), 1);

  mv.Move(slot, to, from);
  EXPECT_EQ(topology(conf.Addrs[0]).Owner(slot), from);
  b->cli->Del(ctx, tag + "moved");
  b->cli->Del(ctx, tag + "asked");
}

// The road of a read-through fill: WATCH, read, write in MULTI/EXEC; a
// change by anyone else between WATCH and EXEC aborts the write.
void WatchedWriteAbortsAfterAForeignChange(Client& cli, const std::string& key, const std::string& raw_addr) {
  Raw raw(raw_addr);
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "changed by another client" : "unchanged");
    (void)cli.Del(ctx, key);
    IntCmd written(nullptr);
    auto r = cli.Watch(ctx, [&](Tx& tx) -> errors::Result<void> {
      EXPECT_TRUE(IsNil(tx.HGet(ctx, key, "f").Err()));  // read on the watching connection
      if (foreign) raw.Do({"hset", key, "other", "x"});
      return tx.TxPipelined(ctx, [&](Pipeliner& p) { written = p.HSet(ctx, key, "f", "filled"); });
    }, {key});
    if (foreign) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsTxFailed(r.error())) << r.error().Error();
      EXPECT_EQ(raw.Int({"hexists", key, "f"}), 0);
    } else {
      ASSERT_TRUE(r) << r.error().Error();
      EXPECT_EQ(written.Val(), 1);
      EXPECT_EQ(raw.Str({"hget", key, "f"}), "filled");
    }
  }
  // A watch that ended without EXEC leaves no watch on the pooled connection.
  for (int i = 0; i < 3; ++i) {
    auto ended = cli.Watch(ctx, [&](Tx&) -> errors::Result<void> { return errors::Err(errors::Plain("given up")); }, {key});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().Message, "given up");  // fn's answer is Watch's
  }
  raw.Do({"hset", key, "other", "y"});
  auto again = cli.Watch(ctx, [&](Tx& tx) -> errors::Result<void> {
    return tx.TxPipelined(ctx, [&](Pipeliner& p) { p.HSet(ctx, key, "f", "again"); });
  }, {key});
  EXPECT_TRUE(again) << again.error().Error();
  EXPECT_EQ(raw.Str({"hget", key, "f"}), "again");
  (void)cli.Del(ctx, key);
}

TEST(RedisSingle, WatchedWriteAbortsAfterAForeignChange) {
  auto b = build(single_conf());
  ASSERT_TRUE(b);
  WatchedWriteAbortsAfterAForeignChange(*b->cli, prefix() + "w", single_conf().Addrs[0]);
}

TEST(RedisCluster, WatchedWriteAbortsAfterAForeignChange) {
  auto conf = cluster_conf();
  auto b = build(conf);
  ASSERT_TRUE(b);
  auto topo = topology(conf.Addrs[0]);
  const auto key = prefix() + "w";
  WatchedWriteAbortsAfterAForeignChange(*b->cli, key, topo.Owner(Slot(key)));
  std::string other = prefix() + "b";
  for (int i = 0; Slot(other) == Slot(key); ++i) other = prefix() + "b" + std::to_string(i);
  auto cross = b->cli->Watch(ctx, [](Tx&) -> errors::Result<void> { return {}; }, {key, other});
  ASSERT_FALSE(cross);
  EXPECT_NE(cross.error().Error().find("same slot"), std::string::npos);
}

}  // namespace
}  // namespace nb::service::redisdb
