/*
 * Turns the Redis settings into a ready client, single-server or cluster, by checking the
 * addresses, building the client and pinging the server before handing it out.
 */
#include "service/redisdb/redisdb.h"

#include <algorithm>
#include <cctype>

#include "json/text.h"
#include "logger/logger.h"
#include "service/redisdb/conn.h"

namespace nb::service::redisdb {

errors::Result<std::pair<std::shared_ptr<Client>, Cleanup>> NewRedisDB(const config::RedisConf& c) {
  return NewRedisDB(c, std::chrono::seconds(10), std::chrono::seconds(10));
}

errors::Result<std::pair<std::shared_ptr<Client>, Cleanup>> NewRedisDB(const config::RedisConf& c,
                                                                      Duration dial_timeout,
                                                                      Duration read_timeout) {
  std::string type = text::ToUpper(c.Type);
  bool cluster = type == "CLUSTER";

  Options opt;
  opt.Password = c.Password;
  opt.PoolSize = c.PoolSize;
  opt.DialTimeout = dial_timeout;
  opt.ReadTimeout = read_timeout;
  // Checked before front() below, which needs at least one address.
  if (c.Addrs.empty()) return errors::Err(errors::New("redis: no address configured (Redis.Addrs is empty)"));
  if (cluster) opt.Addrs = c.Addrs;
  else opt.Addrs = {c.Addrs.front()};
  for (const auto& a : opt.Addrs)
    NB_TRY(ParseAddr(a));

  std::shared_ptr<Client> cli;
  if (cluster) cli = std::make_shared<RedisClusterClient>(opt);
  else cli = std::make_shared<RedisClient>(opt);

  // The constructors return no error, so an unreachable server or a refused password shows up
  // here; the client is then closed and the ping's error returned.
  auto pong = cli->Ping(logger::Context{});
  if (pong.Err()) {
    logger::Dropped(cli->Close(), "Redis客户端的关闭");
    return errors::Err(errors::Errorf("Redis客户端Ping错误: %+v", *pong.Err()));
  }
  // The captured shared_ptr keeps the client alive until the cleanup is destroyed, even if the
  // caller drops its own.
  Cleanup cleanup = [cli] {
    if (auto r = cli->Close(); !r) logger::Errorf("redis close error: %s", r.error().Error());
  };
  return std::pair{cli, std::move(cleanup)};
}

}  // namespace nb::service::redisdb
