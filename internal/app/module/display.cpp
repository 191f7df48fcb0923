// The display resources of a project: styles, themes, resource types and
// script settings, each with its data access, logic and routes.

#include "internal/app/api/a_display.h"
#include "internal/app/api/a_svg.h"
#include "internal/app/bll/b_svg.h"
#include "internal/app/bll/b_display.h"
#include "internal/app/model/model/m_display.h"
#include "internal/app/module/module.h"
#include "internal/app/module/packages.h"
#include "internal/app/router/router.h"

namespace nb::internal::app::module {

namespace {

template <class Logic>
void DisplayGroup(Offer& o, const char* group, std::shared_ptr<api::DisplayRoutes<Logic>> h) {
  using H = api::DisplayRoutes<Logic>;
  o.Http.Add([h, group](const service::web::RouterGroup& core) {
    auto g = core.Group(group);
    g.GET("", router::Bind(h, &H::Query));
    g.GET(":id", router::Bind(h, &H::Get));
    g.POST("", router::Bind(h, &H::Create));
    g.PATCH(":id", router::Bind(h, &H::Update));
    g.PUT(":id", router::Bind(h, &H::Replace));
    g.DELETE(":id", router::Bind(h, &H::Delete));
  });
}

template <class Logic, class Model>
errors::Result<void> DisplayKind(Deps& d, Offer& o, const char* group, bool nameOnReplace, bool fold) {
  auto model = Model::New(d.DB);
  NB_TRY(model);
  auto logic = Logic::New(*model, nameOnReplace);
  NB_TRY(logic);
  d.Share(*logic);
  auto h = std::make_shared<api::DisplayRoutes<Logic>>(d.Auth, *logic, fold,
                                                       std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout));
  DisplayGroup<Logic>(o, group, std::move(h));
  return {};
}

}  // namespace

errors::Result<void> BuildDisplay(Deps& d, Offer& o) {
  if (auto r = Check("api::DisplayRoutes", {Required("Auth", d.Auth)}); !r) return r;
  NB_TRY((DisplayKind<bll::Style, model::Style>(d, o, "style", true, false)));
  NB_TRY((DisplayKind<bll::Theme, model::Theme>(d, o, "theme", false, true)));
  NB_TRY((DisplayKind<bll::ResourceType, model::ResourceType>(d, o, "resourceType", true, false)));
  NB_TRY((DisplayKind<bll::ScriptSetting, model::ScriptSetting>(d, o, "scriptSetting", false, true)));

  // The symbol library: the cache of its built-in categories lives as
  // long as the process.
  const auto bounds = ArchiveLimitsOf(*d.Conf);
  auto svg = std::make_shared<bll::SVG>(
      d.Conf->SVG, bll::SVG::Limits{.maxEntries = bounds.maxEntries,
                                    .maxEntryBytes = bounds.maxEntryBytes,
                                    .maxTotalBytes = bounds.maxTotalBytes});
  d.Share(svg);
  auto h = std::make_shared<api::SVG>(d.Auth, svg, std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout));
  o.Http.Add([h](const service::web::RouterGroup& core) {
    auto g = core.Group("svg");
    g.GET("category", router::Bind(h, &api::SVG::Category));
    g.GET("categoryProject", router::Bind(h, &api::SVG::CategoryProject));
    g.GET(":category/category/files", router::Bind(h, &api::SVG::CategoryFiles));
    g.GET(":category/categoryProject/files", router::Bind(h, &api::SVG::CategoryProjectFiles));
    g.POST(":category", router::Bind(h, &api::SVG::Upload));
    g.DELETE(":category", router::Bind(h, &api::SVG::Delete));
  });
  return {};
}

}  // namespace nb::internal::app::module
