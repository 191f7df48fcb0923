// The core's HTTP frame with its whole middleware chain and the time routes,
// for load tests: http_frame_server <port> [locale dir]. Prints the port and
// serves until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <string>

#include "internal/app/api/a_time.h"
#include "internal/app/router/router.h"
#include "service/app/server.h"
#include "service/clock/clock.h"
#include "service/pkg/auth/auth.h"
#include "service/web/middleware/middleware.h"

namespace {

// No request of the load carries a token, so the token service is never asked.
class NoAuther : public nb::service::pkg::auth::Auther {
 public:
  // Reports success without doing anything, as there is no token to forget.
  nb::errors::Result<void> DestroyToken(const nb::logger::Context&, std::string_view) override { return {}; }
  nb::errors::Result<std::shared_ptr<nb::service::pkg::auth::TokenInfo>> GenerateToken(
      const nb::logger::Context&, const nb::service::pkg::auth::Custom&, std::string_view, std::string_view) override {
    return nb::errors::Err(nb::errors::New("no tokens here"));
  }
  // Refuses whatever token it is given with the auth package's own invalid-token error.
  nb::errors::Result<nb::service::pkg::auth::TokenUser> ParseUserID(const nb::logger::Context&,
                                                                    std::string_view) override {
    return nb::errors::Err(nb::service::pkg::auth::ErrInvalidToken);
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace nb;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the server starts, because new threads inherit the mask of the thread that
  // creates them. Otherwise a signal could reach a thread with its default action and end the
  // process before Stop runs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  service::config::Config conf;
  conf.ServerName = "core";
  conf.RunMode = "release";
  conf.Server.HTTP.Host = "127.0.0.1";
  // Without an argument the port is 0, which asks the system for a free one; that is why the port
  // printed below is read back from the server.
  conf.Server.HTTP.Port = argc > 1 ? std::stoi(argv[1]) : 0;
  conf.Server.HTTP.Timeout = 30;
  if (argc > 2) conf.LocaleDir = argv[2];
  // An optional third argument sets the number of workers; left out, the default of the config
  // stands.
  if (argc > 3) conf.Server.HTTP.Workers = std::stoi(argv[3]);
  conf.CORS.Enable = true;
  conf.CORS.AllowOrigins = {"http://localhost"};
  conf.CORS.AllowMethods = {"GET", "POST"};
  conf.GZIP.Enable = true;
  conf.GZIP.ExcludedExtentions = {".png"};

  auto auther = std::make_shared<NoAuther>();
  auto router = std::make_shared<internal::app::router::Router>();
  auto built =
      internal::app::api::Time::New({.TimeBll = std::make_shared<internal::app::bll::Time>(service::clock::System())});
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().Error().c_str());
    return 1;
  }
  auto time = *built;
  // The lambda and the bound handlers hold time by value, so they do not depend on this local
  // variable.
  router->Add([time](const service::web::RouterGroup& core) {
    auto g = core.Group("time");
    // GetTime is marked NonBlocking, like the login check below, while the websocket route is
    // registered without that mark.
    g.GET("", service::web::NonBlocking(internal::app::router::Bind(time, &internal::app::api::Time::GetTime)));
    g.GET("ws", internal::app::router::Bind(time, &internal::app::api::Time::RealTime));
  });
  // stands in for the concurrent-login check, which lets the time pass on the I/O thread
  router->LoginLimit = service::web::NonBlocking([](service::web::Context&) {});
  service::app::Http http{router,
                          {service::web::middleware::TokenMiddleware(
                              auther, "root", {service::web::middleware::AllowPathPrefixSkipper({"/core/auth/login"})})}};
  auto server = service::app::InitHttpServer(http, conf);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Error().c_str());
    return 1;
  }
  // Start returns once the server is up or has failed, and main goes on to wait for a signal.
  if (auto r = (*server)->Start(); !r) {
    std::fprintf(stderr, "%s\n", r.error().Error().c_str());
    return 1;
  }
  std::printf("%d\n", (*server)->Port());
  // Stdout is fully buffered when it goes to a pipe or file, so without the flush a script waiting
  // for the port would see nothing until exit.
  std::fflush(stdout);
  int sig = 0;
  // Takes the blocked signal synchronously on this thread, so Stop runs as ordinary code and not
  // inside a signal handler.
  sigwait(&set, &sig);
  (*server)->Stop();
  return 0;
}
