#pragma once
// What the load-test helpers share: a token for the running core, the store
// settings they open, the rate of a direct loop run on worker threads, and
// (from bench_rounds.h) ratios of sides measured in alternating rounds.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_rounds.h"
#include "service/init/auther/auther.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/client.h"
#include "service/reldb/dialect.h"
#include "service/reldb/driver.h"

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

// What PostgreSQL's autovacuum does within a minute of the writes, done
// before a run's rounds: the visibility map and the planner's statistics of
// one table. Left to autovacuum it may come by during a round, on the CPUs of
// whichever side runs then. Names a failure on stderr.
inline bool VacuumAnalyze(const std::string& dsn, std::string_view project, std::string_view table) {
  namespace reldb = service::reldb;
  auto conn = reldb::OpenConn(reldb::kPostgres, dsn);
  auto r = conn ? (*conn)->Exec({"VACUUM ANALYZE " + reldb::QuoteTable(reldb::kPostgres, project, table), {}})
                : errors::Result<reldb::ExecResult>(errors::Err(conn.error()));
  if (!r) std::cerr << "vacuum: " << r.error().Error() << "\n";
  return r.has_value();
}

// Runs body(thread index, more, done) on `threads` threads for `seconds`:
// each opens its own worker and, while more() holds, does rounds, counting
// them in done; it answers false when it could not start or a round failed.
// Answers the rounds of all threads, or names the failure and answers -1.
template <class Body>
long RunRounds(int threads, double seconds, const char* failure, Body body) {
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
  if (failed) return std::cerr << failure << "\n", -1;
  return total;
}

// RunRounds, printing the rounds per second: answers 0, or 1 on a failure.
template <class Body>
int PrintRate(int threads, double seconds, const char* failure, Body body) {
  const long total = RunRounds(threads, seconds, failure, std::move(body));
  if (total < 0) return 1;
  std::printf("%.1f\n", static_cast<double>(total) / seconds);
  return 0;
}

// RunRounds, printing the rounds per second and the rounds, for a caller
// that checks the work the rounds left behind (rows stored, calls counted).
template <class Body>
int PrintRateAndRounds(int threads, double seconds, const char* failure, Body body) {
  const long total = RunRounds(threads, seconds, failure, std::move(body));
  if (total < 0) return 1;
  std::printf("%.1f %ld\n", static_cast<double>(total) / seconds, total);
  return 0;
}

// The work of one round (rows read and the total they were counted from,
// bytes): every round of every thread must do the same, or its rate means
// nothing. Same() answers false, naming both, at the first that differs.
class RoundWork {
 public:
  bool Same(long long rows, long long total = -1) {
    std::call_once(first_, [&] { rows_ = rows, total_ = total; });
    if (rows == rows_ && total == total_) return true;
    std::cerr << "the rounds did different work: " << rows_ << "/" << total_ << " and " << rows << "/" << total << "\n";
    return false;
  }
  // "rows" or "rows total", for the script to compare with the core's answer
  std::string Text() const {
    return std::to_string(rows_) + (total_ < 0 ? "" : " " + std::to_string(total_));
  }

 private:
  std::once_flag first_;
  long long rows_ = -1, total_ = -1;
};

// RunRounds, printing the rounds per second and then the work of one round.
template <class Body>
int PrintRateAndWork(int threads, double seconds, const char* failure, const RoundWork& work, Body body) {
  const long total = RunRounds(threads, seconds, failure, std::move(body));
  if (total < 0) return 1;
  std::printf("%.1f %s\n", static_cast<double>(total) / seconds, work.Text().c_str());
  return 0;
}

// A benchmark compares rates only of sides that did the same work: a side
// that read fewer rows or fetched fewer rules is not slower or faster, it
// measured something else. Names the counts on stderr and answers false
// when they differ.
inline bool SameWork(const char* what, long long core, long long reference) {
  if (core == reference) return std::cerr << "same work (" << what << "): " << core << "\n", true;
  std::cerr << "different work (" << what << "): " << core << " against " << reference << "; no ratio\n";
  return false;
}

// SameWork for the `i`th of `n` rounds (or runs) that each do the same
// work: quiet while the counts agree, except for the last, which names them
// as SameWork does (every one before it agreed, or there would be no last).
inline bool SameWorkInRound(int i, int n, const char* what, long long core, long long reference) {
  if (core == reference && i + 1 < n) return true;
  return SameWork(what, core, reference);
}

}  // namespace nb::bench
