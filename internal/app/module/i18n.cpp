// Language packs and OAuth application registrations: data access, logic and
// the routes under "/i18n" and "/oauthApp".

#include "internal/app/api/a_i18n.h"
#include "internal/app/api/a_oauth_app.h"
#include "internal/app/bll/b_i18n.h"
#include "internal/app/bll/b_oauth_app.h"
#include "internal/app/model/model/m_i18n.h"
#include "internal/app/model/model/m_oauth_app.h"
#include "internal/app/module/module.h"
#include "internal/app/router/router.h"

namespace nb::internal::app::module {

// Builds two separate stacks, one for language packs and one for OAuth applications, each going
// from store to logic to handler, with every layer holding the one made before it. The logic
// objects are shared under their own types before the handlers exist, while the routes are added
// last, so a step that fails adds no route. Neither stack asks an earlier module for anything;
// both need only the database, the auth object and the configuration.
errors::Result<void> BuildI18N(Deps& d, Offer& o) {
  const auto timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout);
  auto i18nModel = model::I18N::New(d.DB);
  NB_TRY(i18nModel);
  auto i18n = bll::I18N::New({.I18NModel = *i18nModel});
  NB_TRY(i18n);
  auto appModel = model::OauthApp::New(d.DB);
  NB_TRY(appModel);
  auto apps = bll::OauthApp::New({.OauthAppModel = *appModel});
  NB_TRY(apps);
  d.Share<bll::I18N>(*i18n);
  d.Share<bll::OauthApp>(*apps);
  NB_ASSIGN_OR_RETURN(auto i18nHandler, api::I18N::New({.Auth = d.Auth, .I18NBll = *i18n, .Timeout = timeout}));
  NB_ASSIGN_OR_RETURN(auto appHandler, api::OauthApp::New({.Auth = d.Auth, .OauthAppBll = *apps, .Timeout = timeout}));
  // The handlers are captured by copy because the closure is handed over to the router and must
  // not refer to locals of this function, which are gone once it returns.
  o.Http.Add([i18nHandler, appHandler](const service::web::RouterGroup& core) {
    auto g = core.Group("i18n");
    g.POST("", router::Bind(i18nHandler, &api::I18N::Create));
    g.DELETE(":id", router::Bind(i18nHandler, &api::I18N::Delete));
    g.PATCH(":id", router::Bind(i18nHandler, &api::I18N::Update));
    g.PUT(":id", router::Bind(i18nHandler, &api::I18N::Replace));
    g.GET(":id", router::Bind(i18nHandler, &api::I18N::Get));
    g.GET("", router::Bind(i18nHandler, &api::I18N::Query));
    auto a = core.Group("oauthApp");
    a.POST("", router::Bind(appHandler, &api::OauthApp::Create));
    a.DELETE(":id", router::Bind(appHandler, &api::OauthApp::Delete));
    a.PATCH(":id", router::Bind(appHandler, &api::OauthApp::Update));
    a.PUT(":id", router::Bind(appHandler, &api::OauthApp::Replace));
    a.GET(":id", router::Bind(appHandler, &api::OauthApp::Get));
    a.GET("", router::Bind(appHandler, &api::OauthApp::Query));
  });
  return {};
}

}  // namespace nb::internal::app::module
