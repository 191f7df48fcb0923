#pragma once
// What the load-test helpers share: a token for the running core, the store
// settings they open, and the rate of a direct loop run on worker threads.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "service/init/auther/auther.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/client.h"

namespace nb::bench {

// `<helper> token <redis addr> <signing key> <project> <user>`: prints a
// project token the running core accepts (signed as configs/config.yaml signs).
inline int PrintToken(char** argv) {
  service::config::RedisConf rc;
  rc.Addrs = {argv[2]};
  auto redis = service::redisdb::NewRedisDB(rc);
  if (!redis) return std::cerr << redis.error().Error() << "\n", 1;
  service::config::JWTAuthConf jc;
  jc.Enable = true;
  jc.SigningMethod = "HS512";
  jc.SigningKey = argv[3];
  jc.Expired = 7200;
  auto a = service::init::auther::NewAuth(redis->first, jc);
  if (!a) return std::cerr << a.error().Error() << "\n", 1;
  auto t = (*a)->GenerateToken({}, service::pkg::auth::Custom{std::string(service::pkg::auth::kTokenTypeProject)},
                               argv[4], argv[5]);
  if (!t) return std::cerr << t.error().Error() << "\n", 1;
  std::cout << (*t)->GetAccessToken() << "\n";
  redis->second();
  return 0;
}

// The store a helper opens: "sqlite" with a file path, or "postgres" with
// "host port user" (database postgres, no TLS).
inline service::config::RelDBConf StoreConf(const std::string& dialect, const std::string& where) {
  service::config::RelDBConf c;
  c.LogLevel = 1;
  c.MaxOpenConns = 4;
  c.MaxIdleConns = 4;
  if (dialect == "sqlite") {
    c.DBType = "sqlite3";
    c.Sqlite3.Path = where;
    return c;
  }
  c.DBType = "postgres";
  char host[256] = {0}, user[256] = {0};
  int port = 0;
  std::sscanf(where.c_str(), "%255s %d %255s", host, &port, user);
  c.Postgres.Host = host;
  c.Postgres.Port = port;
  c.Postgres.User = user;
  c.Postgres.DBName = "postgres";
  c.Postgres.SSLMode = "disable";
  return c;
}

// Runs body(thread index, more, done) on `threads` threads for `seconds`:
// each opens its own worker and, while more() holds, does rounds, counting
// them in done; it answers false when it could not start or a round failed.
// Prints the rounds per second and answers 0, or names the failure and
// answers 1.
template <class Body>
int PrintRate(int threads, double seconds, const char* failure, Body body) {
  using Clock = std::chrono::steady_clock;
  std::atomic<long> total{0};
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto more = [end] { return Clock::now() < end; };
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&, i] {
      long done = 0;
      if (!body(i, more, done)) failed = true;
      total += done;
    });
  for (auto& t : pool) t.join();
  if (failed) return std::cerr << failure << "\n", 1;
  std::printf("%.1f\n", static_cast<double>(total) / seconds);
  return 0;
}

}  // namespace nb::bench
