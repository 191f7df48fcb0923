#pragma once
// For the cache tests: a gateway fake, the Redis clients of the test run
// (single server and cluster) and a clock the process-wide maps follow.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "service/cache/cache.h"
#include "service/redisdb/redisdb.h"

namespace nb::service::cache::testutil {

// Records by "<table>/<id>" as JSON, query answers by "<table>?<filter
// JSON>"; counts calls; runs `during` (once) in the middle of a read, after
// the record was taken, as a slow store would.
struct Gateway : NoopDataAquisitionClient {
  std::map<std::string, std::string> records;
  reldb::QueryOption lastQuery;
  int calls = 0;
  std::optional<std::string> fail;
  std::function<void()> during;

  errors::Result<std::string> answer(const std::string& key, const Target& result) {
    ++calls;
    if (fail) return errors::Err(errors::Plain(*fail));
    auto it = records.find(key);
    if (it == records.end()) return errors::Err(errors::Plain("record not found: " + key));
    std::string v = it->second;
    if (auto d = std::exchange(during, nullptr)) d();
    NB_TRY(result.Decode(v));
    return v;
  }
  errors::Result<std::string> Get(const logger::Context&, std::string_view table, std::string_view,
                                  std::string_view id, Target result) override {
    return answer(std::string(table) + "/" + std::string(id), result);
  }
  errors::Result<std::int64_t> Query(const logger::Context&, std::string_view table, std::string_view,
                                     const json::Value& query, Target result) override {
    NB_TRY(json::Read(query, lastQuery));
    auto filter = json::MarshalValue(json::Value(lastQuery.Filter));
    auto got = answer(std::string(table) + "?" + (filter ? *filter : std::string()), result);
    NB_TRY(got);
    return std::int64_t{0};
  }
  errors::Result<std::string> GetData(const logger::Context&, std::string_view, std::string_view tableID,
                                      std::string_view id, Target result) override {
    return answer(std::string(tableID) + "/" + std::string(id), result);
  }
};

// A client of the single server (cluster false) or of the test cluster; an
// absent server fails the test.
inline std::shared_ptr<redisdb::Client> Connect(bool cluster) {
  const char* env = std::getenv(cluster ? "NB_REDIS_CLUSTER_ADDRS" : "NB_REDIS_ADDR");
  if (!env || !*env) {
    ADD_FAILURE() << (cluster ? "NB_REDIS_CLUSTER_ADDRS" : "NB_REDIS_ADDR")
                  << " is not set: start the servers (servers.sh start) and load their env";
    return nullptr;
  }
  config::RedisConf c;
  if (cluster) c.Type = "cluster";
  std::stringstream in(env);
  for (std::string a; std::getline(in, a, ',');) c.Addrs.push_back(a);
  auto r = redisdb::NewRedisDB(c);
  if (!r) {
    ADD_FAILURE() << r.error().Error();
    return nullptr;
  }
  return r->first;
}

// A project id of the running test, so that parallel runs never share keys.
inline std::string Project() {
  const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("nbt_") + t->test_suite_name() + "_" + t->name() + "_" + std::to_string(::getpid());
  for (auto& ch : name)
    if (ch == '/') ch = '_';
  return name;
}

// A test clock for one process-wide map while in scope.
struct Clock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  LocalCache& map;
  explicit Clock(LocalCache& m) : map(m) {
    map.SetClock([this] { return now; });
  }
  ~Clock() { map.SetClock(&std::chrono::steady_clock::now); }
};

// A test on one Redis topology (the parameter: cluster or not) with its own
// project; the kinds' hashes named in `kinds` ("user", "D1:dept", ...) are
// dropped afterwards.
class RedisTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    cli = Connect(GetParam());
    ASSERT_TRUE(cli);
    p = Project();
  }
  void TearDown() override {
    if (!cli) return;
    for (const auto& k : kinds) (void)cli->Del(logger::Context{}, p + ":" + k);
    (void)cli->Close();
  }
  std::shared_ptr<redisdb::Client> cli;
  std::string p;
  std::vector<std::string> kinds;
  Gateway gw;
};

inline std::string TopologyName(const ::testing::TestParamInfo<bool>& i) { return i.param ? "Cluster" : "Single"; }

}  // namespace nb::service::cache::testutil
