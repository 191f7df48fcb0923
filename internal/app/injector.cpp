#include "internal/app/injector.h"

#include "apiclient/client/client.h"

#include "internal/app/bll/users/b_user.h"
#include "internal/app/model/model/users/m_app_users.h"
#include "internal/app/model/model/m_keys.h"
#include "internal/app/model/model/users/m_user.h"
#include "internal/app/router/grpc_router.h"
#include "logger/logger.h"
#include "pkg/utils/password.h"
#include "service/clock/clock.h"
#include "service/cron/cron.h"
#include "service/etcd/etcd.h"
#include "service/init/auther/auther.h"
#include "service/mq/mq.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/client.h"
#include "service/threads/threads.h"
#include "service/tsdb/tsdb.h"

namespace nb::internal::app {

Factories Factories::Default() {
  Factories f;
  f.Redis = [](const service::config::RedisConf& c) { return service::redisdb::NewRedisDB(c); };
  f.Auth = [](std::shared_ptr<service::redisdb::Client> r, const service::config::JWTAuthConf& c) {
    // the stamps of the request's cached definition and context come with the token check
    return service::init::auther::NewAuth(std::move(r), c, service::clock::System(), &model::Keys::ReadWithToken);
  };
  f.Etcd = [](const service::config::EtcdConf& c) {
    return service::etcd::New(c.Endpoints, c.DialTimeout, c.Username, c.Password);
  };
  f.DB = [](const service::config::RelDBConf& c) { return service::reldb::NewDB(c); };
  f.APIClient = [](std::shared_ptr<service::etcd::Client> etcd,
                   const service::config::APIConf& c) -> Built<apiclient::Client> {
    apiclient::config::Config cfg{.Metadata = c.Metadata, .Type = c.Type, .ProjectId = c.ProjectId, .AK = c.AK,
                                  .SK = c.SK, .Timeout = c.Timeout};
    for (const auto& [name, s] : c.Services) cfg.Services[name].Metadata = s.Metadata;
    auto built = apiclient::NewClient(std::move(etcd), std::move(cfg));
    NB_TRY(built);
    return std::pair{built->first, Cleanup(built->second)};
  };
  f.Cron = [] { return service::cron::InitCron(); };
  f.MQ = [](const service::config::MQConf& c) -> Built<service::mq::MQ> {
    auto m = service::mq::NewMQ(c);
    NB_TRY(m);
    return std::pair{m->mq, m->cleanup};
  };
  f.TSDB = [](const service::config::TSDBConf& c) -> Built<service::tsdb::TSDB> { return service::tsdb::NewTSDB(c); };
  return f;
}

errors::Result<std::pair<Injector, Cleanup>> BuildInjector(const config::Root& c, const Factories& f,
                                                           const std::vector<module::Module>& modules) {
  CleanupStack stack;
  Injector inj;
  // Runs one infrastructure step: on failure everything built so far goes.
  auto step = [&](auto built, auto& into) -> bool {
    if (!built) return false;
    into = built->first;
    stack.Push(std::move(built->second));
    return true;
  };
  auto fail = [&](const errors::ResponseError& e) -> errors::Result<std::pair<Injector, Cleanup>> {
    stack.RunAll();
    return errors::Err(e);
  };

  // Redis, token service, etcd, relational store.
  auto redis = f.Redis(c.App.Redis);
  if (!step(redis, inj.RedisDB)) return fail(redis.error());
  auto auth = f.Auth(inj.RedisDB, c.App.JWTAuth);
  if (!auth) return fail(auth.error());
  inj.Auth = *auth;
  auto etcd = f.Etcd(c.App.Etcd);
  if (!step(etcd, inj.Client)) return fail(etcd.error());
  auto db = f.DB(c.App.RelDB);
  if (!step(db, inj.DB)) return fail(db.error());

  // The peer-service client: found through etcd, closed after the
  // components that call it.
  auto peers = f.APIClient(inj.Client, c.App.API);
  if (!step(peers, inj.APIClient)) return fail(peers.error());
  // A facade that reaches no peer stands in where none was built (tests).
  if (!inj.APIClient) inj.APIClient = std::make_shared<apiclient::Client>();

  // Shared job scheduler; message broker.
  auto cron = f.Cron();
  if (!step(cron, inj.Cron)) return fail(cron.error());
  auto mq = f.MQ(c.App.MQ);
  if (!step(mq, inj.Mq)) return fail(mq.error());
  // File server and websocket component come here; the time-series
  // client is released first of the components.
  auto tsdb = f.TSDB(c.App.TSDB);
  if (!step(tsdb, inj.TSDB)) return fail(tsdb.error());

  // The background pools stop before the components their tasks use.
  const auto& bg = c.Background;
  for (auto [name, n] : {std::pair{"Threads", bg.Threads}, std::pair{"Queue", bg.Queue},
                         std::pair{"LongThreads", bg.LongThreads}, std::pair{"LongQueue", bg.LongQueue},
                         std::pair{"RealtimeThreads", bg.RealtimeThreads},
                         std::pair{"RealtimeQueue", bg.RealtimeQueue}, std::pair{"QueueMB", bg.QueueMB},
                         std::pair{"RealtimeQueueMB", bg.RealtimeQueueMB}})
    if (n <= 0) return fail(errors::New(errors::Sprintf("Background.%s 必须为正数: %d", name, n)));
  inj.Background = std::make_shared<executor::BoundedExecutor>(
      executor::Options{.Threads = static_cast<std::size_t>(bg.Threads),
                        .Queue = static_cast<std::size_t>(bg.Queue),
                        .QueueBytes = static_cast<std::size_t>(bg.QueueMB) << 20});
  inj.LongRuns = std::make_shared<executor::BoundedExecutor>(executor::Options{
      .Threads = static_cast<std::size_t>(bg.LongThreads), .Queue = static_cast<std::size_t>(bg.LongQueue)});
  stack.Push([short_tasks = inj.Background, long_runs = inj.LongRuns] {
    for (const auto& ex : {short_tasks, long_runs})
      if (auto r = ex->Stop(); !r) logger::Errorf("%s", r.error().Error());
  });

  // Every password hash and verify of the process runs on this bounded work.
  {
    const auto& pw = c.Passwords;
    if (pw.Concurrent < 0) return fail(errors::New(errors::Sprintf("Passwords.Concurrent 不能为负数: %d", pw.Concurrent)));
    const std::size_t at_once =
        pw.Concurrent == 0 ? ::nb::service::threads::UsableCPUs() : static_cast<std::size_t>(pw.Concurrent);
    const std::size_t queue = pw.Queue == 0 ? at_once : pw.Queue < 0 ? 0 : static_cast<std::size_t>(pw.Queue);
    ::nb::pkg::utils::SetPasswordWork(std::make_shared<::nb::pkg::utils::PasswordWork>(at_once, queue));
  }

  // The domains, then the routers that serve them.
  auto http = std::make_shared<router::Router>();
  http->FileServerRoot = c.App.FileServer.FileServer;
  // The frame every gRPC provider of the modules runs in, built before the
  // first of them: whom a token acts as needs the user's type.
  std::shared_ptr<const provider::Frame> frame;
  if (!modules.empty()) {
    auto users = model::User::New(inj.DB);
    if (!users) return fail(users.error());
    auto apps = model::AppUsers::New(*users);
    if (!apps) return fail(apps.error());
    auto built = provider::Frame::New(
        {.Auth = inj.Auth,
         .RootUserName = c.App.Root.UserName,
         .Timeout = std::chrono::seconds(c.App.Server.GRPC.Timeout),
         .IsService = [apps = *apps](const logger::Context& ctx, const std::string& project,
                                     const std::string& id) -> errors::Result<bool> {
           auto kind = apps->KindOf(ctx, project, id);
           NB_TRY(kind);
           return bll::ActsAsService(project, id, *kind);
         }});
    if (!built) return fail(built.error());
    frame = *built;
  }
  auto grpc = std::make_shared<router::GrpcRouter>(frame);
  module::Deps deps;
  deps.Conf = &c;
  deps.Auth = inj.Auth;
  deps.RedisDB = inj.RedisDB;
  deps.DB = inj.DB;
  deps.Cron = inj.Cron;
  deps.Clock = service::clock::System();
  deps.Mq = inj.Mq;
  deps.Etcd = inj.Client;
  deps.Share<apiclient::Client>(inj.APIClient);
  deps.TSDB = inj.TSDB;
  deps.Background = inj.Background;
  deps.LongRuns = inj.LongRuns;
  auto stops = std::make_shared<std::vector<module::Stop>>();
  module::Offer offer{*http, *grpc, inj.Jobs, stops.get()};
  // The modules' stops run before the pools and components their objects use.
  stack.Push([stops] {
    for (auto it = stops->rbegin(); it != stops->rend(); ++it) (*it)();
  });
  for (const auto& m : modules)
    if (auto r = m.Build(deps, offer); !r) return fail(r.error());
  inj.HttpRouter = http;
  inj.GrpcRouter = grpc;

  return std::pair{std::move(inj), stack.Release()};
}

}  // namespace nb::internal::app
