#include "internal/app/injector.h"

#include "internal/app/api/a_table_schema.h"
#include "internal/app/api/a_time.h"
#include "internal/app/bll/b_role.h"
#include "internal/app/bll/b_table_data.h"
#include "internal/app/bll/b_table_schema.h"
#include "internal/app/bll/b_time.h"
#include "internal/app/model/model/m_log.h"
#include "internal/app/model/model/m_table_schema.h"
#include "internal/app/router/grpc_router.h"
#include "service/cron/cron.h"
#include "service/etcd/etcd.h"
#include "service/init/auther/auther.h"
#include "service/mq/mq.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/client.h"

namespace nb::internal::app {

Factories Factories::Default() {
  Factories f;
  f.Redis = [](const service::config::RedisConf& c) { return service::redisdb::NewRedisDB(c); };
  f.Auth = [](std::shared_ptr<service::redisdb::Client> r, const service::config::JWTAuthConf& c) {
    return service::init::auther::NewAuth(std::move(r), c);
  };
  f.Etcd = [](const service::config::EtcdConf& c) {
    return service::etcd::New(c.Endpoints, c.DialTimeout, c.Username, c.Password);
  };
  f.DB = [](const service::config::RelDBConf& c) { return service::reldb::NewDB(c); };
  f.Cron = [] { return service::cron::InitCron(); };
  f.MQ = [](const service::config::MQConf& c) -> Built<service::mq::MQ> {
    auto m = service::mq::NewMQ(c);
    if (!m) return errors::Err(m.error());
    return std::pair{m->mq, m->cleanup};
  };
  return f;
}

errors::Result<std::pair<Injector, Cleanup>> BuildInjector(const config::Root& c, const Factories& f) {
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

  // 1. Redis, token service, etcd, relational store.
  auto redis = f.Redis(c.App.Redis);
  if (!step(redis, inj.RedisDB)) return fail(redis.error());
  auto auth = f.Auth(inj.RedisDB, c.App.JWTAuth);
  if (!auth) return fail(auth.error());
  inj.Auth = *auth;
  auto etcd = f.Etcd(c.App.Etcd);
  if (!step(etcd, inj.Client)) return fail(etcd.error());
  auto db = f.DB(c.App.RelDB);
  if (!step(db, inj.DB)) return fail(db.error());

  // 2. Peer-service client, then the domains' data-access objects, come here.
  auto table_model = model::TableSchema::New(inj.DB);
  if (!table_model) return fail(table_model.error());
  auto log_model = model::Log::New(inj.DB);
  if (!log_model) return fail(log_model.error());
  auto role_model = model::Role::New(inj.DB);
  if (!role_model) return fail(role_model.error());

  // 4. Shared job scheduler; 5. message broker.
  auto cron = f.Cron();
  if (!step(cron, inj.Cron)) return fail(cron.error());
  auto mq = f.MQ(c.App.MQ);
  if (!step(mq, inj.Mq)) return fail(mq.error());

  // 6-11. File server, time-series client, websocket component and the
  // domains' business objects and handlers come here as they are built.
  auto time_bll = std::make_shared<bll::Time>();
  auto time_api = std::make_shared<api::Time>(inj.Auth, time_bll);

  auto role_bll = std::make_shared<bll::Role>();
  role_bll->RoleModel = *role_model;
  role_bll->RedisDB = inj.RedisDB;
  role_bll->LogModel = *log_model;
  role_bll->RootUserName = c.App.Root.UserName;
  auto table_data_bll = std::make_shared<bll::TableData>();
  table_data_bll->RoleModel = *role_model;
  table_data_bll->RedisDB = inj.RedisDB;
  table_data_bll->RootUserName = c.App.Root.UserName;
  auto table_schema_bll = std::make_shared<bll::TableSchema>();
  table_schema_bll->TableModel = *table_model;
  table_schema_bll->RoleModel = *role_model;
  table_schema_bll->RedisDB = inj.RedisDB;
  table_schema_bll->MQ = inj.Mq;
  table_schema_bll->LogModel = *log_model;
  table_schema_bll->RoleBll = role_bll;
  table_schema_bll->TableDataBll = table_data_bll;
  table_schema_bll->RootUserName = c.App.Root.UserName;
  auto table_schema_api = std::make_shared<api::TableSchema>(inj.Auth, table_schema_bll);

  // 12. Routers.
  auto r = std::make_shared<router::Router>();
  r->Auth = inj.Auth;
  r->RedisDB = inj.RedisDB;
  r->TimeAPI = time_api;
  r->TableSchemaAPI = table_schema_api;
  r->FileServerRoot = c.App.FileServer.FileServer;
  inj.HttpRouter = r;
  inj.GrpcRouter = std::make_shared<router::GrpcRouter>();

  return std::pair{std::move(inj), stack.Release()};
}

}  // namespace nb::internal::app
