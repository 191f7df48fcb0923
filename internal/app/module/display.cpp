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

// Builds a project's display resources and its symbol library. Four kinds of resource go through
// one template that makes model, logic and handler, offers the same six routes under the kind's
// own group name and returns the logic for BuildDisplay to share. The symbol library follows by
// hand, since it has no database model here and its routes have a different shape.
template <class Logic>
void DisplayGroup(Offer& o, const char* group, std::shared_ptr<api::DisplayRoutes<Logic>> h) {
  using H = api::DisplayRoutes<Logic>;
  // The group name is captured as a bare pointer, so it must outlive the registration. The callers
  // pass string literals, which do; a temporary string's text would not.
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

// The logic of one kind, its routes offered; the caller shares it.
template <class Logic, class Model>
errors::Result<std::shared_ptr<Logic>> DisplayKind(Deps& d, Offer& o, const char* group, bool nameOnReplace,
                                                   bool fold) {
  auto model = Model::New(d.DB);
  NB_TRY(model);
  // Of the two flags, nameOnReplace goes to the logic and fold, further down, to the handler, so
  // they act in different layers.
  auto logic = Logic::New(*model, nameOnReplace);
  NB_TRY(logic);
  NB_ASSIGN_OR_RETURN(
      auto h, api::DisplayRoutes<Logic>::New({.Auth = d.Auth,
                                              .Bll = *logic,
                                              .Fold = fold,
                                              .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout)}));
  // The routes are offered before the caller shares the logic. The handler is moved in, as it is
  // not used again here.
  DisplayGroup<Logic>(o, group, std::move(h));
  return *logic;
}

}  // namespace

// The flags come in two pairings: styles and resource types pass nameOnReplace true and fold
// false, themes and script settings the reverse. Both are plain bools, so swapping them would
// still compile.
errors::Result<void> BuildDisplay(Deps& d, Offer& o) {
  // The extra parentheses are needed: without them the macro would split its argument at the comma
  // between the template types.
  NB_ASSIGN_OR_RETURN(auto styles, (DisplayKind<bll::Style, model::Style>(d, o, "style", true, false)));
  d.Share<bll::Style>(styles);
  NB_ASSIGN_OR_RETURN(auto themes, (DisplayKind<bll::Theme, model::Theme>(d, o, "theme", false, true)));
  d.Share<bll::Theme>(themes);
  NB_ASSIGN_OR_RETURN(auto kinds,
                      (DisplayKind<bll::ResourceType, model::ResourceType>(d, o, "resourceType", true, false)));
  d.Share<bll::ResourceType>(kinds);
  NB_ASSIGN_OR_RETURN(auto scripts,
                      (DisplayKind<bll::ScriptSetting, model::ScriptSetting>(d, o, "scriptSetting", false, true)));
  d.Share<bll::ScriptSetting>(scripts);

  // The symbol library: the cache of its built-in categories lives as
  // long as the process.
  const auto bounds = ArchiveLimitsOf(*d.Conf);
  // The archive limits are copied field by field into the library's own type, so a limit added to
  // the one does not reach the other by itself.
  auto svg = std::make_shared<bll::SVG>(
      d.Conf->SVG, bll::SVG::Limits{.maxEntries = bounds.maxEntries,
                                    .maxEntryBytes = bounds.maxEntryBytes,
                                    .maxTotalBytes = bounds.maxTotalBytes});
  d.Share<bll::SVG>(svg);
  NB_ASSIGN_OR_RETURN(
      auto h,
      api::SVG::New({.Auth = d.Auth, .SVGBll = svg, .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout)}));
  o.Http.Add([h](const service::web::RouterGroup& core) {
    auto g = core.Group("svg");
    g.GET("category", router::Bind(h, &api::SVG::Category));
    g.GET("categoryProject", router::Bind(h, &api::SVG::CategoryProject));
    // The category comes first and the next segment picks the source: "svg/a/category/files" and
    // "svg/a/categoryProject/files" ask for the same name in two different places.
    g.GET(":category/category/files", router::Bind(h, &api::SVG::CategoryFiles));
    g.GET(":category/categoryProject/files", router::Bind(h, &api::SVG::CategoryProjectFiles));
    g.POST(":category", router::Bind(h, &api::SVG::Upload));
    g.DELETE(":category", router::Bind(h, &api::SVG::Delete));
  });
  return {};
}

}  // namespace nb::internal::app::module
