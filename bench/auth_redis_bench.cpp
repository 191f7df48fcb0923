// Token generate/parse (HS256) and a Redis pipeline of 1000 HSETs against the
// server named by NB_REDIS_ADDR. items_per_second is the operation rate.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>

#include "service/pkg/auth/jwtauth/jwtauth.h"
#include "service/pkg/auth/jwtauth/redisx/redisx.h"
#include "service/redisdb/redisdb.h"

namespace {

namespace jwtauth = nb::service::pkg::auth::jwtauth;
namespace redisdb = nb::service::redisdb;
const nb::logger::Context ctx;

// Every benchmark here uses the same key, method and expiry, so their figures differ by the work
// done and not by the setup. Without an argument the store is null and no Redis is involved.
std::shared_ptr<jwtauth::JWTAuth> hs256(std::shared_ptr<jwtauth::Storer> store = nullptr) {
  return jwtauth::New(std::move(store), {jwtauth::SetSigningKey("bench-signing-key-0123456789abcdef"),
                                         jwtauth::SetSigningMethod(jwtauth::SigningMethod::HS256),
                                         jwtauth::SetExpired(7200)});
}

void BM_TokenGenerateHS256(benchmark::State& state) {
  auto a = hs256();
  nb::service::pkg::auth::Custom custom{"project"};
  for (auto _ : state) {
    auto info = a->GenerateToken(ctx, custom, "default", "admin");
    if (!info) state.SkipWithError(info.error().Error().c_str());
    // Keeps the compiler from discarding a result that nothing else reads.
    benchmark::DoNotOptimize(info);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenGenerateHS256);

void BM_TokenParseHS256(benchmark::State& state) {
  auto a = hs256();
  // One token is made ahead of the loop, so its signing is not timed and every iteration parses
  // the same text.
  auto info = a->GenerateToken(ctx, {"project"}, "default", "admin");
  const std::string token = (*info)->GetAccessToken();
  for (auto _ : state) {
    auto u = a->ParseUserID(ctx, token);
    if (!u) state.SkipWithError(u.error().Error().c_str());
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenParseHS256);

void BM_TokenGenerateAndParseHS256(benchmark::State& state) {
  auto a = hs256();
  for (auto _ : state) {
    auto info = a->GenerateToken(ctx, {"project"}, "default", "admin");
    auto u = a->ParseUserID(ctx, (*info)->GetAccessToken());
    if (!u) state.SkipWithError(u.error().Error().c_str());
    benchmark::DoNotOptimize(u);
  }
  // One item is a generate and parse pair, so this rate is comparable to the two separate ones
  // only through their summed times.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenGenerateAndParseHS256);

std::shared_ptr<redisdb::Client> redis(benchmark::State& state) {
  // Initialised on the first call and kept, so the Redis benchmarks share one client however often
  // the library reruns them to settle the iteration count. A failed attempt is kept as well: the
  // null stays for the rest of the process.
  static std::shared_ptr<redisdb::Client> cli = [] () -> std::shared_ptr<redisdb::Client> {
    const char* addr = std::getenv("NB_REDIS_ADDR");
    if (!addr || !*addr) return nullptr;
    nb::service::config::RedisConf c;
    c.Addrs = {addr};
    auto r = redisdb::NewRedisDB(c);
    return r ? r->first : nullptr;
  }();
  if (!cli) state.SkipWithError("NB_REDIS_ADDR is not set or Redis is unreachable");
  return cli;
}

// With the destroyed-token check: one EXISTS round trip per parse.
void BM_TokenParseHS256WithRedisStore(benchmark::State& state) {
  auto cli = redis(state);
  // The benchmark is already marked as skipped by redis(), so returning is all that is left to do.
  if (!cli) return;
  auto a = hs256(jwtauth::redisx::NewStore(cli, "nbbench:" + std::to_string(::getpid()) + ":"));
  auto info = a->GenerateToken(ctx, {"project"}, "default", "admin");
  const std::string token = (*info)->GetAccessToken();
  for (auto _ : state) {
    auto u = a->ParseUserID(ctx, token);
    if (!u) state.SkipWithError(u.error().Error().c_str());
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenParseHS256WithRedisStore);

void BM_RedisPipeline1000HSet(benchmark::State& state) {
  auto cli = redis(state);
  if (!cli) return;
  // The process id keeps two runs at once on one machine from writing to the same hash.
  const std::string key = "nbbench:" + std::to_string(::getpid()) + ":hash";
  std::vector<std::string> fields;
  // The names are built ahead of the loop so that string building is not timed.
  for (int i = 0; i < 1000; ++i) fields.push_back("field" + std::to_string(i));
  for (auto _ : state) {
    auto pipe = cli->Pipeline();
    // Each round writes the same 1000 fields, so the hash stops growing after the first one and
    // later rounds overwrite.
    for (int i = 0; i < 1000; ++i) pipe->HSet(ctx, key, fields[i], i);
    auto r = pipe->Exec(ctx);
    if (!r) state.SkipWithError(r.error().Error().c_str());
  }
  // Outside the timed loop; it leaves no hash behind on the server.
  cli->Del(ctx, key);
  // Items are single HSETs: 50 iterations count as 50000 items, while the counter below counts
  // them as 50 pipelines. kIsRate divides that count by the elapsed time.
  state.SetItemsProcessed(state.iterations() * 1000);
  state.counters["pipelines_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RedisPipeline1000HSet)->Unit(benchmark::kMillisecond);

}  // namespace

// Stays outside the unnamed namespace because it defines the program's main.
BENCHMARK_MAIN();
