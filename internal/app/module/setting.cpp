// The project setting: data access, logic and the routes under "/setting".

#include "internal/app/api/a_setting.h"
#include "internal/app/bll/b_setting.h"
#include "internal/app/model/model/m_setting.h"
#include "internal/app/module/module.h"
#include "internal/app/router/router.h"
#include "logger/logger.h"
#include "service/cache/setting/setting.h"
#include "internal/app/grpc/provider/g_services.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::module {

// Builds the project settings from storage up to both transports: one logic object serves the HTTP
// handler and the gRPC provider. The logic is given a callback that clears cached settings, so a
// write through either transport goes through the same clearing. Any step that fails ends the
// build with its error.
errors::Result<void> BuildSetting(Deps& d, Offer& o) {
  auto model = model::Setting::New(d.DB, d.RedisDB);
  NB_TRY(model);
  // Each settings write drops the project's settings from the read caches
  // (this process, and Redis for every instance).
  auto drop = [redis = d.RedisDB](const nb::logger::Context& ctx, const std::string& project) {
    // With Redis the drop goes through TriggerDelete, and a failure is logged and goes no further:
    // the callback returns nothing, so the settings logic cannot learn of it. Without Redis the
    // entry is erased from this process's cache directly.
    if (redis) {
      if (auto r = service::cache::setting::TriggerDelete(ctx, *redis, project); !r)
        logger::WithContext(ctx).Errorf("删除设置缓存错误, %s", r.error().Error());
    } else {
      service::cache::setting::SettingCache().Delete(project);
    }
  };
  auto logic = bll::Setting::New({.SettingModel = *model, .DropCache = drop});
  NB_TRY(logic);
  NB_ASSIGN_OR_RETURN(
      auto handler,
      api::Setting::New(
          {.Auth = d.Auth, .SettingBll = *logic, .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout)}));
  d.Share<model::Setting>(*model);
  d.Share<bll::Setting>(*logic);
  NB_ASSIGN_OR_RETURN(auto served, provider::SettingProvider::New({.F = o.Grpc.Frame(), .SettingBll = *logic}));
  o.Grpc.Provide<router::SettingProvider>(served);
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("setting");
    // No route carries an id, and PUT on the bare group is bound to Create.
    g.PUT("", router::Bind(handler, &api::Setting::Create));
    g.PATCH("", router::Bind(handler, &api::Setting::Update));
    g.GET("", router::Bind(handler, &api::Setting::Query));
  });
  return {};
}

}  // namespace nb::internal::app::module
