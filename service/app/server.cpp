/*
 * Assembles a service's HTTP server from its configuration, runs it beside an optional gRPC part
 * and announces the instance through the registrar. InitApp drives it: InitHttpServer builds the
 * engine, HTTP starts before gRPC, and registration comes last because the entry carries the ports
 * in use. A failure on that path stops what already runs, and the returned Cleanup deregisters
 * before it stops the servers. Routes pass the middleware added before them, so the order of the
 * engine calls decides what a request goes through.
 */
#include "service/app/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "logger/logger.h"
#include "service/web/middleware/middleware.h"
#include "service/web/reply/reply.h"

namespace nb::service::app {

namespace mw = web::middleware;

// Matching is exact, so "Debug" is refused like any unknown mode.
errors::Result<std::string> EngineMode(const std::string& run_mode) {
  if (run_mode.empty()) return std::string("debug");
  if (run_mode == "debug" || run_mode == "release" || run_mode == "test") return run_mode;
  return errors::Err(errors::Errorf("未知的运行模式: %s (可选的模式: debug release test)", run_mode));
}

// The handler keeps a plain pointer to the engine, which must stay at the same address for as long
// as its routes can be called. An owning pointer would make the engine hold itself through its own
// handler.
void RegisterPprof(web::Engine& engine, const std::string& prefix) {
  std::string base = web::JoinPaths(prefix, "pprof");
  const web::Engine* eng = &engine;
  engine.AddRoute("GET", base + "/*name", {[eng, base](web::Context& c) {
                    std::string name = c.Param("name");
                    std::string body;
                    // The wildcard value carries its leading slash: a request for <base>/status
                    // gives "/status". The bare path lists the available names.
                    if (name == "/" || name.empty()) {
                      body = "status\nroutes\n";
                    } else if (name == "/status") {
                      std::ifstream f("/proc/self/status");
                      std::stringstream ss;
                      // If the file cannot be opened, nothing is copied and the reply is a 200
                      // with an empty body.
                      ss << f.rdbuf();
                      body = ss.str();
                    } else if (name == "/routes") {
                      // Read at request time, so routes added after this one are listed too.
                      for (const auto& r : eng->Routes()) body += r.method + " " + r.path + "\n";
                    } else {
                      return mw::NoRouteHandler()(c);
                    }
                    c.res.status = 200;
                    c.res.headers.Set("Content-Type", "text/plain; charset=utf-8");
                    c.res.body = std::move(body);
                    c.res.written = true;
                    c.Abort();
                  }});
}

namespace {

constexpr std::string_view kSwaggerDoc =
    R"({"basePath":"/core","host":"","info":{"description":"云平台核心服务接口文档","title":"核心服务","version":""},"paths":{},"schemes":["http","https"],"swagger":"2.0"})";
constexpr std::string_view kSwaggerPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>核心服务</title></head><body>"
    "<h1>核心服务</h1><p>云平台核心服务接口文档</p><p><a href=\"doc.json\">doc.json</a></p></body></html>";

// Called after the middleware and the service's routes, so unlike the diagnostics these pages pass
// the whole chain.
void register_swagger(web::Engine& engine, const std::string& prefix) {
  engine.Root().GET(web::JoinPaths(prefix, "swagger/*any"), web::NonBlocking([](web::Context& c) {
    std::string any = c.Param("any");
    if (any == "/doc.json") {
      c.res.headers.Set("Content-Type", "application/json; charset=utf-8");
      c.res.body = std::string(kSwaggerDoc);
    } else if (any == "/" || any == "/index.html") {
      c.res.headers.Set("Content-Type", "text/html; charset=utf-8");
      c.res.body = std::string(kSwaggerPage);
    } else {
      return mw::NoRouteHandler()(c);
    }
    c.res.status = 200;
    c.res.written = true;
    c.Abort();
  }));
}


}  // namespace

errors::Result<std::shared_ptr<web::HttpServer>> InitHttpServer(const Http& http, const config::Config& conf) {
  auto mode = EngineMode(conf.RunMode);
  NB_TRY(mode);
  if (!http.Router) return errors::Err(errors::New("HTTP路由为空"));
  auto engine = std::make_shared<web::Engine>();
  engine->NoRoute(mw::NoRouteHandler());
  engine->NoMethod(mw::NoMethodHandler());
  std::string prefix = http.Router->Prefixes();
  // Diagnostics pass no middleware: they are registered before it.
  if (conf.Pprof.Enable) RegisterPprof(*engine, prefix);

  // Tracing is added first and thus wraps the rest, recovery included.
  engine->Use(mw::TraceMiddleware({mw::AllowPathPrefixNoSkipper({prefix})}));
  engine->Use(mw::RecoveryMiddleware());
  std::error_code ec;
  // The error_code overload does not throw: a missing directory just leaves localisation out,
  // while a failure to load an existing one stops the start.
  if (!conf.LocaleDir.empty() && std::filesystem::is_directory(conf.LocaleDir, ec)) {
    auto i18n = mw::GinI18nLocalize(conf.LocaleDir);
    NB_TRY(i18n);
    engine->Use(std::move(*i18n));
  }
  if (conf.CORS.Enable) {
    auto cors = mw::CORSMiddleware(conf.CORS);
    NB_TRY(cors);
    engine->Use(std::move(*cors));
  }
  engine->Use(mw::ProjectIDMiddleware());
  // The service's own middleware runs inside the kit's and can build on it; gzip follows as the
  // innermost step, next to the routes.
  for (const auto& m : http.Middlewares) engine->Use(m);
  if (conf.GZIP.Enable) engine->Use(mw::GzipMiddleware(conf.GZIP));

  NB_TRY(http.Router->Register(*engine));
  if (conf.Swagger) register_swagger(*engine, prefix);
  // Asked once all routes are in, so an error the engine recorded while any of them was added
  // stops the start here.
  if (engine->Error()) return errors::Err(*engine->Error());
  if (*mode == "debug") {
    for (const auto& r : engine->Routes()) logger::Debugf("路由 %-7s %s", r.method, r.path);
  }

  web::ServerOptions opts;
  opts.host = conf.Server.HTTP.Host;
  opts.port = static_cast<int>(conf.Server.HTTP.Port);
  opts.timeout_seconds = conf.Server.HTTP.Timeout;
  // Zero or less keeps the default of ServerOptions. The test must come before the cast, which
  // would turn a negative number into a huge unsigned one. Shifting by 20 turns megabytes into
  // bytes: 8 becomes 8388608.
  if (conf.Server.HTTP.Workers > 0) opts.workers = static_cast<std::size_t>(conf.Server.HTTP.Workers);
  if (conf.Server.HTTP.BodyLimit > 0) opts.body_limit = static_cast<std::uint64_t>(conf.Server.HTTP.BodyLimit) << 20;
  if (conf.Server.HTTP.BodyMemoryMB > 0)
    opts.body_memory = static_cast<std::uint64_t>(conf.Server.HTTP.BodyMemoryMB) << 20;
  opts.value_limit = ValueLimit(conf.Server.HTTP.ValueLimitMB, http.StoreValueBound);
  // The second call leaves the store's bound out, so the warning appears only if that bound
  // lowered the limit: 0 configured means 16 MB, and a 4 MB bound then logs 4, 16, 4.
  if (const std::uint64_t configured = ValueLimit(conf.Server.HTTP.ValueLimitMB, 0); opts.value_limit < configured)
    logger::Warnf("数据库单条语句的大小限制只容许%dMB的值，请求中单个值的上限由%dMB降为%dMB", opts.value_limit >> 20,
                  configured >> 20, opts.value_limit >> 20);
  if (conf.Server.HTTP.HeaderTimeout > 0) opts.header_timeout = std::chrono::seconds(conf.Server.HTTP.HeaderTimeout);
  if (conf.Server.HTTP.WebSocketLimit > 0)
    opts.websocket_limit = static_cast<std::size_t>(conf.Server.HTTP.WebSocketLimit);
  if (conf.Server.HTTP.WebSocketPerAddress > 0)
    opts.websocket_per_address = static_cast<std::size_t>(conf.Server.HTTP.WebSocketPerAddress);
  if (conf.Server.HTTP.WebSocketIdle > 0) opts.websocket_idle = std::chrono::seconds(conf.Server.HTTP.WebSocketIdle);
  return std::make_shared<web::HttpServer>(std::move(engine), std::move(opts));
}

// With 64 MB configured and a bound of 33000000 bytes, 31 whole megabytes fit, so the result is 31
// << 20 = 32505856. A configured value of zero or less counts as 16.
std::uint64_t ValueLimit(std::int64_t configured_mb, std::uint64_t store_bound) {
  const std::uint64_t configured = static_cast<std::uint64_t>(configured_mb > 0 ? configured_mb : 16);
  if (store_bound == 0) return configured << 20;
  // Rounds down to stay within the bound; a bound below one megabyte counts as one.
  const std::uint64_t fits = std::max<std::uint64_t>(1, store_bound >> 20);  // whole megabytes
  return std::min(configured, fits) << 20;
}

errors::Result<Cleanup> InitApp(std::shared_ptr<Registrar> registrar, const Http& http, const config::Config& conf,
                                std::optional<GrpcPart> grpc) {
  // The name is a segment of the registry key, so it is checked before anything starts.
  if (conf.ServerName.empty()) return errors::Err(errors::New("服务名为空"));
  std::shared_ptr<web::HttpServer> server;
  if (http.Router) {
    auto s = InitHttpServer(http, conf);
    NB_TRY(s);
    server = *s;
  } else if (conf.Pprof.Enable) {
    // A service without routes offers only the diagnostics.
    auto engine = std::make_shared<web::Engine>();
    engine->NoRoute(mw::NoRouteHandler());
    engine->NoMethod(mw::NoMethodHandler());
    RegisterPprof(*engine, conf.Pprof.Prefix);
    engine->Use(mw::RecoveryMiddleware());
    web::ServerOptions opts;
    opts.host = conf.Pprof.Host;
    opts.port = static_cast<int>(conf.Pprof.Port);
    auto pprof = std::make_shared<web::HttpServer>(std::move(engine), std::move(opts));
    std::string addr = web::JoinHostPort(conf.Pprof.Host, conf.Pprof.Port);
    logger::Infof("Pprof HTTP server is running at %s.", addr);
    // Failing to start the diagnostics is logged and does not fail the service, unlike the main
    // server below.
    if (auto r = pprof->Start(); !r) {
      logger::Errorf("Pprof HTTP server err %s.", r.error().Error());
      return Cleanup([] {});
    }
    return Cleanup([pprof] { pprof->Stop(); });
  } else {
    return Cleanup([] {});
  }

  if (auto r = server->Start(); !r) return errors::Err(errors::Errorf("failed to server: %s", r.error().Error()));
  // Shared with the cleanup, which must deregister the very id generated here.
  auto ins = std::make_shared<ServiceInstance>();
  ins->ID = NewTimeUUID();
  ins->Name = conf.ServerName;
  ins->Metadata = conf.Server.Metadata;
  ins->Endpoints.push_back(EndpointURL("http", conf.Server.HTTP.Host, server->Port()));
  if (grpc) {
    auto port = grpc->Start();
    if (!port) {
      // HTTP already listens at this point and no Cleanup has been handed out, so it has to be
      // stopped here.
      server->Stop();
      return errors::Err(errors::Errorf("failed to server: %s", port.error().Error()));
    }
    ins->Endpoints.push_back(EndpointURL("grpc", conf.Server.GRPC.Host, *port));
  }
  // Captures copies, which keep the server alive after InitApp returns, and stops in reverse order
  // of the start.
  auto stop_servers = [server, grpc] {
    if (grpc) grpc->Stop();
    server->Stop();
  };
  if (registrar) {
    if (auto r = registrar->Register(*ins); !r) {
      stop_servers();
      return errors::Err(errors::Errorf("failed to server: %s", r.error().Error()));
    }
  }
  return Cleanup([stop_servers, registrar, ins] {
    // The entry goes first, while the servers still answer, so others stop finding the instance
    // before it closes. A failed removal is logged and the servers stop regardless.
    if (registrar) {
      if (auto r = registrar->Deregister(*ins); !r) logger::Errorf("%s", r.error().Error());
    }
    stop_servers();
  });
}

}  // namespace nb::service::app
