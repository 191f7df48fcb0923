// Dashboards and their display resources: data access, logic and the
// routes under "/dashboard". Built before the work-table definitions, whose
// delete runs the dashboard delete on its own transaction.

#include "internal/app/api/a_dashboard.h"
#include "internal/app/api/a_site.h"
#include "internal/app/bll/dashboards/b_dashboard_draft.h"
#include "internal/app/bll/dashboards/b_site.h"
#include "internal/app/model/model/dashboards/m_dashboard_draft.h"
#include "internal/app/model/model/m_display.h"
#include "internal/app/bll/dashboards/b_dashboard.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/model/model/dashboards/m_dashboard.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/users/m_user.h"
#include "internal/app/module/module.h"
#include "internal/app/module/packages.h"
#include "internal/app/router/router.h"

namespace nb::internal::app::module {

// Builds three features that lean on each other: dashboards, sites and dashboard drafts. The
// dashboard logic comes first because the site logic is given it, while drafts use the same roles
// and row context but not the dashboard logic. Each logic is shared as soon as it exists, and the
// routes are offered at the end, once all three handlers have been made.
errors::Result<void> BuildDashboard(Deps& d, Offer& o) {
  constexpr std::string_view kName = "dashboard";
  // The log writer, row context and roles belong to other modules, which must have shared them
  // before this build runs; a missing one ends it here with an error.
  auto logs = d.Need<bll::LogWriter>(kName, "bll::LogWriter");
  NB_TRY(logs);
  auto rows = d.Need<bll::RowContext>(kName, "bll::RowContext");
  NB_TRY(rows);
  auto roles = d.Need<model::Role>(kName, "model::Role");
  NB_TRY(roles);
  auto dashboards = model::Dashboard::New(d.DB);
  NB_TRY(dashboards);
  // The user model is built here from the database instead of being asked for, so dashboards do
  // not depend on the users' module being built first.
  auto users = model::User::New(d.DB);
  NB_TRY(users);
  // Files, Limits and Fetch are all derived from the configuration by helpers, so a change to
  // those settings reaches dashboards and components alike.
  auto logic = bll::Dashboard::New({.DashboardModel = *dashboards,
                                    .RoleModel = *roles,
                                    .UserModel = *users,
                                    .Rows = *rows,
                                    .Logs = *logs,
                                    .Clock = d.Clock,
                                    .RootUserName = d.Conf->App.Root.UserName,
                                    .Files = MediaSettingsOf(*d.Conf),
                                    .Limits = ArchiveLimitsOf(*d.Conf),
                                    .Fetch = FetchRulesOf(d)});
  NB_TRY(logic);
  // One timeout, read as seconds, serves the dashboard, site and draft handlers.
  const auto timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout);
  NB_ASSIGN_OR_RETURN(auto handler, api::Dashboard::New({.Auth = d.Auth, .DashboardBll = *logic, .Timeout = timeout}));
  // Shared before the sites and drafts are tried, so an error in those leaves the dashboard logic
  // already shared, though the build as a whole fails.
  d.Share<bll::Dashboard>(*logic);

  auto siteModel = model::Site::New(d.DB);
  NB_TRY(siteModel);
  // Sites work through the dashboard logic rather than its model, so whatever that logic enforces
  // also holds for calls coming from a site.
  auto sites = bll::Site::New({.SiteModel = *siteModel, .Dashboards = *logic, .Clock = d.Clock});
  NB_TRY(sites);
  d.Share<bll::Site>(*sites);
  NB_ASSIGN_OR_RETURN(auto siteHandler, api::Site::New({.Auth = d.Auth, .SiteBll = *sites, .Timeout = timeout}));
  auto draftModel = model::DashboardDraft::New(d.DB);
  NB_TRY(draftModel);
  // Drafts get the same role and row objects and the same root user name as the dashboards, so
  // both judge a caller from the same sources.
  auto drafts = bll::DashboardDraft::New({.DraftModel = *draftModel,
                                          .RoleModel = *roles,
                                          .Rows = *rows,
                                          .Clock = d.Clock,
                                          .RootUserName = d.Conf->App.Root.UserName});
  NB_TRY(drafts);
  d.Share<bll::DashboardDraft>(*drafts);
  NB_ASSIGN_OR_RETURN(auto draftHandler,
                      api::DashboardDraft::New({.Auth = d.Auth, .DraftBll = *drafts, .Timeout = timeout}));

  // Two groups in one registration, each with its own handler. The drafts are served under
  // "dashboardVersion", which differs from the type's name, so search for the path when tracing a
  // request.
  o.Http.Add([siteHandler, draftHandler](const service::web::RouterGroup& core) {
    auto s = core.Group("site");
    s.GET("", router::Bind(siteHandler, &api::Site::Query));
    s.GET(":id", router::Bind(siteHandler, &api::Site::Get));
    s.POST("", router::Bind(siteHandler, &api::Site::Create));
    s.PATCH(":id", router::Bind(siteHandler, &api::Site::Update));
    s.PUT(":id", router::Bind(siteHandler, &api::Site::Replace));
    s.DELETE(":id", router::Bind(siteHandler, &api::Site::Delete));
    auto v = core.Group("dashboardVersion");
    v.GET("", router::Bind(draftHandler, &api::DashboardDraft::Query));
    v.GET(":id", router::Bind(draftHandler, &api::DashboardDraft::Get));
    v.POST("", router::Bind(draftHandler, &api::DashboardDraft::Create));
    v.PATCH(":id", router::Bind(draftHandler, &api::DashboardDraft::Update));
    v.PUT(":id", router::Bind(draftHandler, &api::DashboardDraft::Replace));
    v.DELETE(":id", router::Bind(draftHandler, &api::DashboardDraft::Delete));
  });
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("dashboard");
    g.GET("", router::Bind(handler, &api::Dashboard::Query));
    // The id is a second segment here, so "dashboard/export/7" exports dashboard 7 while
    // "dashboard/7" reads it.
    g.GET("export/:id", router::Bind(handler, &api::Dashboard::Export));
    g.POST("offlineImport", router::Bind(handler, &api::Dashboard::OfflineImport));
    g.POST("onlineImport", router::Bind(handler, &api::Dashboard::OnlineImport));
    g.POST("", router::Bind(handler, &api::Dashboard::Create));
    g.GET(":id", router::Bind(handler, &api::Dashboard::Get));
    g.PATCH(":id", router::Bind(handler, &api::Dashboard::Update));
    g.PUT(":id", router::Bind(handler, &api::Dashboard::Replace));
    g.DELETE(":id", router::Bind(handler, &api::Dashboard::Delete));
    // A POST with an id copies that dashboard; the POST without one, above, creates a new one.
    // Only the path tells the two apart.
    g.POST(":id", router::Bind(handler, &api::Dashboard::Copy));
  });
  return {};
}

}  // namespace nb::internal::app::module
