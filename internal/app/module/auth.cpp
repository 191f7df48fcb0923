// Login: verification, captcha, tokens, concurrent-login slots and their
// gate on every "/core" route, application logins and the service token
// job. Routes under "/auth" and POST "/user/check".

#include "internal/app/api/a_auth.h"
#include "internal/app/bll/users/b_auth.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/grpc/provider/g_auth.h"
#include "internal/app/middlewarex/login_limit.h"
#include "internal/app/model/model/users/m_auth.h"
#include "internal/app/module/module.h"
#include "service/flow/login.h"
#include "internal/app/router/router.h"
#include "logger/logger.h"
#include "service/cron/cron.h"
#include "service/init/auther/auther.h"

namespace nb::internal::app::module {

// Collects the collaborators, builds the login logic and hands it out in several forms: shared
// with other modules, as the login gate, behind the HTTP routes, as a gRPC provider and as a start
// job. All of them hold the same logic object. A required piece that can't be had ends the build
// before anything is shared or registered.
errors::Result<void> BuildAuth(Deps& d, Offer& o) {
  constexpr std::string_view kName = "auth";
  auto users = d.Need<model::User>(kName, "model::User");
  NB_TRY(users);
  auto settings = d.Need<model::Setting>(kName, "model::Setting");
  NB_TRY(settings);
  auto context = d.Need<bll::RowContext>(kName, "bll::RowContext");
  NB_TRY(context);
  auto reads = d.Need<bll::RowReads>(kName, "bll::RowReads");
  NB_TRY(reads);
  auto model = model::Auth::New(d.DB);
  NB_TRY(model);
  auto dashboards = model::NewDashboardGet(d.DB);
  NB_TRY(dashboards);
  // Taken as a copy because the auther factory and the token job below keep using these settings
  // after this function has returned.
  const service::config::JWTAuthConf jwt = d.Conf->App.JWTAuth;
  // Optional: without the flow module no flow starts on a login.
  auto loginFlows = d.Optional<service::flow::LoginFlowHook>("auth", "service::flow::LoginFlowHook");
  auto logic = bll::Auth::New({.UserModel = *users,
                               .SettingModel = *settings,
                               .AuthModel = *model,
                               .Context = *context,
                               .Reads = *reads,
                               .Token = d.Auth,
                               .NewAuth = [redis = d.RedisDB, jwt](std::int64_t seconds) {
                                 // Only the lifetime, in seconds, differs from the configured
                                 // auther. The other settings and the Redis client stay the same.
                                 auto c = jwt;
                                 c.Expired = seconds;
                                 return service::init::auther::NewAuth(redis, c);
                               },
                               .Keys = std::make_shared<model::Keys>(d.RedisDB),
                               .Logs = d.Optional<bll::LogWriter>("auth", "bll::LogWriter"),
                               .Expired = jwt.Expired,
                               .RootUserName = d.Conf->App.Root.UserName,
                               .Clock = d.Clock,
                               // shares make their users through the user logic and read dashboards
                               .UserBll = d.Optional<bll::User>("auth", "bll::User"),
                               .Dashboards = *dashboards,
                               .LoginFlows = loginFlows ? loginFlows->Start : nullptr,
                               .Background = d.Background});
  NB_TRY(logic);
  NB_ASSIGN_OR_RETURN(auto handler, api::Auth::New({.Token = d.Auth,
                                                    .AuthBll = *logic,
                                                    .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout)}));
  // Shared only once both the logic and its handler have been built, so other modules never
  // receive a half-made login.
  d.Share<bll::Auth>(*logic);
  // The gate gets the same auther and logic as the login handler, so both work on one set of login
  // state. The skippers name the requests that the gate lets through unchecked.
  o.Http.LoginLimit = middlewarex::LoginLimitMiddleware(d.Auth, *logic, middlewarex::LoginLimitSkippers());
  // The routes are only recorded here and added when the callback receives its router group. It
  // therefore holds its own copy of the handler.
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("auth");
    g.POST("login", router::Bind(handler, &api::Auth::Login));
    g.POST("login/refresh-token", router::Bind(handler, &api::Auth::RefreshToken));
    g.GET("token", router::Bind(handler, &api::Auth::GetAppToken));
    g.GET("captcha", router::Bind(handler, &api::Auth::GenerateCaptcha));
    g.GET("logout", router::Bind(handler, &api::Auth::Logout));
    g.GET("user", router::Bind(handler, &api::Auth::GetCurrentUserInfo));
    g.PUT("user", router::Bind(handler, &api::Auth::ModifyCurrentUserInfo));
    g.POST("shareDashboard/:id", router::Bind(handler, &api::Auth::ShareDashboardByID));
    g.POST("share/:id", router::Bind(handler, &api::Auth::ShareByID));
    g.GET("login/dashboard", router::Bind(handler, &api::Auth::LoginDashboard));
    g.GET("tag", router::Bind(handler, &api::Auth::GetModelNodeTagSum));
    // This route belongs to the "user" group although the login handler serves it.
    core.Group("user").POST("check", router::Bind(handler, &api::Auth::Check));
  });
  // This is the user logic, not the user model of the same name above. Without it the gRPC
  // provider isn't offered, while the HTTP routes work on.
  if (auto users = d.Optional<bll::User>("auth", "bll::User")) {
    NB_ASSIGN_OR_RETURN(auto served,
                        provider::AppProvider::New({.F = o.Grpc.Frame(), .AuthBll = *logic, .UserBll = users}));
    o.Grpc.Provide<router::AppProvider>(served);
  }
  // The service token: stored once before the start completes (a failure
  // ends the start), then renewed once per token lifetime.
  o.Jobs.push_back([logic = *logic, cron = d.Cron, every = jwt.Expired]() -> errors::Result<void> {
    logger::Context ctx;
    // The first save comes before the scheduler is looked at, and both a failed save and a missing
    // scheduler make the job return an error.
    if (auto r = logic->SaveServiceToken(ctx); !r) return r;
    if (!cron) return errors::Err(errors::New("组件[auth]缺少必需的协作者[Cron]"));
    // The lifetime in seconds becomes the interval: 7200 gives "@every 7200s".
    auto id = cron->AddFunc(errors::Sprintf("@every %ds", every), [logic] {
      // Each run has its own context. A failed renewal is only logged, since no caller is waiting
      // for the result, and the schedule stays in place for the next run.
      logger::Context jobCtx;
      if (auto r = logic->SaveServiceToken(jobCtx); !r)
        logger::WithContext(jobCtx).Errorf("更新内存中token错误: %s", r.error().Error());
    });
    NB_TRY(id);
    return {};
  });
  return {};
}

}  // namespace nb::internal::app::module
