// Roles: the role store (shared for the administrator check and the
// permission context), the role logic (shared with the definition writes)
// and the role routes; the refused API call records beside them.

#include "internal/app/api/a_api_permission.h"
#include "internal/app/api/a_role.h"
#include "internal/app/bll/b_api_permission.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/bll/b_role.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/model/model/m_api_permission.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/module/module.h"
#include "internal/app/router/router.h"
#include "internal/app/grpc/provider/g_services.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::module {

// The role store comes before the row logic (which reads roles); the role
// logic after it, so that it is built with the refresh of the permission
// contexts the row logic keeps.
errors::Result<void> BuildRoleStore(Deps& d, Offer&) {
  auto store = model::Role::New(d.DB);
  NB_TRY(store);
  d.Share<model::Role>(*store);
  return {};
}

errors::Result<void> BuildRole(Deps& d, Offer& o) {
  auto log = d.Need<bll::LogWriter>("role", "bll::LogWriter");
  NB_TRY(log);
  auto store = d.Need<model::Role>("role", "model::Role");
  NB_TRY(store);
  auto rows = d.Optional<bll::RowContext>("role", "bll::RowContext");
  auto role = bll::Role::New({.RoleModel = *store,
                              .Logs = *log,
                              .Keys = std::make_shared<model::Keys>(d.RedisDB),
                              .RootUserName = d.Conf->App.Root.UserName,
                              // role changes reach the cached permission contexts of their members
                              .RefreshContexts = rows ? bll::ContextRefresher(rows) : nullptr});
  NB_TRY(role);
  auto refusals = model::APIPermission::New(d.DB);
  NB_TRY(refusals);
  auto refusalLogic = bll::APIPermission::New({.APIPermissionModel = *refusals});
  NB_TRY(refusalLogic);
  const std::chrono::seconds timeout(d.Conf->App.Server.HTTP.Timeout);
  NB_ASSIGN_OR_RETURN(auto handler, api::Role::New({.Auth = d.Auth, .RoleBll = *role, .Timeout = timeout}));
  NB_ASSIGN_OR_RETURN(auto refusalHandler,
                      api::APIPermission::New({.Auth = d.Auth, .APIPermissionBll = *refusalLogic, .Timeout = timeout}));
  d.Share<bll::Role>(*role);
  NB_ASSIGN_OR_RETURN(auto served, provider::RoleProvider::New({.F = o.Grpc.Frame(), .RoleBll = *role}));
  o.Grpc.Provide<router::RoleProvider>(served);

  o.Http.Add([handler, refusalHandler](const service::web::RouterGroup& core) {
    auto g = core.Group("role");
    // before ":id", which would take "admin"
    g.GET("admin/check", router::Bind(handler, &api::Role::AdminRoleCheck));
    g.GET("", router::Bind(handler, &api::Role::Query));
    g.GET(":id", router::Bind(handler, &api::Role::Get));
    g.POST("", router::Bind(handler, &api::Role::Create));
    g.PATCH(":id", router::Bind(handler, &api::Role::Update));
    g.PUT(":id", router::Bind(handler, &api::Role::Replace));
    g.DELETE(":id", router::Bind(handler, &api::Role::Delete));

    auto a = core.Group("apipermission");
    a.POST("", router::Bind(refusalHandler, &api::APIPermission::Create));
    a.DELETE(":id", router::Bind(refusalHandler, &api::APIPermission::Delete));
    a.PATCH(":id", router::Bind(refusalHandler, &api::APIPermission::Update));
    a.PUT(":id", router::Bind(refusalHandler, &api::APIPermission::Replace));
    a.GET(":id", router::Bind(refusalHandler, &api::APIPermission::Get));
    a.GET("", router::Bind(refusalHandler, &api::APIPermission::Query));
  });
  return {};
}

}  // namespace nb::internal::app::module
