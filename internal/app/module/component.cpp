// Users' saved components: data access, logic and the routes under "/component".

#include "internal/app/api/a_component.h"
#include "internal/app/bll/dashboards/b_component.h"
#include "internal/app/bll/media/b_media_files.h"
#include "internal/app/model/model/dashboards/m_component.h"
#include "internal/app/module/module.h"
#include "internal/app/module/packages.h"
#include "internal/app/router/router.h"

namespace nb::internal::app::module {

// Builds users' saved components from the model up, shares the logic and offers its routes, among
// them export, save and the two kinds of import. Archive limits and fetch rules come from helpers
// the dashboards also use, so both features follow the same settings.
errors::Result<void> BuildComponent(Deps& d, Offer& o) {
  auto model = model::Component::New(d.DB);
  NB_TRY(model);
  // The reference is used only while building. The route closure below does not capture it, so it
  // need not outlive this call.
  const auto& conf = *d.Conf;
  // the media library's files; exports and saves are refused without it
  auto media = d.Optional<bll::MediaFiles>("component", "bll::MediaFiles");
  // Limits bound the archives and Fetch carries the rules for fetching. Media is passed on as
  // Optional returned it, so a start without the media library still gets this far.
  auto logic = bll::Component::New({.ComponentModel = *model,
                                    .Files = conf.App.FileServer,
                                    .Limits = ArchiveLimitsOf(conf),
                                    .Media = media,
                                    .Fetch = FetchRulesOf(d)});
  NB_TRY(logic);
  NB_ASSIGN_OR_RETURN(
      auto handler,
      api::Component::New(
          {.Auth = d.Auth, .ComponentBll = *logic, .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout)}));
  d.Share<bll::Component>(*logic);
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("component");
    g.GET("", router::Bind(handler, &api::Component::Query));
    g.GET(":id", router::Bind(handler, &api::Component::Get));
    g.POST("", router::Bind(handler, &api::Component::Create));
    // The fixed POST names cannot clash with an id, since no POST route here takes one.
    g.POST("export", router::Bind(handler, &api::Component::Export));
    g.POST("save", router::Bind(handler, &api::Component::SaveData));
    g.POST("offlineImport", router::Bind(handler, &api::Component::OfflineImport));
    g.POST("onlineImport", router::Bind(handler, &api::Component::OnlineImport));
    g.PATCH(":id", router::Bind(handler, &api::Component::Update));
    g.PUT(":id", router::Bind(handler, &api::Component::Replace));
    g.DELETE(":id", router::Bind(handler, &api::Component::Delete));
  });
  return {};
}

}  // namespace nb::internal::app::module
