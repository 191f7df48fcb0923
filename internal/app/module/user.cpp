// Users and applications: data access, logic and the routes under "/user"
// and "/app" and POST "/register/admin".

#include "internal/app/api/a_user.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/b_outside.h"
#include "internal/app/bll/users/b_user.h"
#include "internal/app/model/model/users/m_user.h"
#include "internal/app/module/module.h"
#include "internal/app/router/router.h"
#include "internal/app/grpc/provider/g_table_data.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::module {

// Wires users and applications: builds the user data access and logic, shares both and registers
// the routes. Log writer, roles, table definitions and settings are required, whereas row data,
// row context and the outside channels may be null. Applications have no logic of their own: they
// go through the same handler and bll::User as users do. The WeChat builder needs the shared user
// data access and so has to run after this one, while the outside channels must be shared before
// it to be picked up.
errors::Result<void> BuildUser(Deps& d, Offer& o) {
  constexpr std::string_view kName = "user";
  auto log = d.Need<bll::LogWriter>(kName, "bll::LogWriter");
  NB_TRY(log);
  auto roles = d.Need<model::Role>(kName, "model::Role");
  NB_TRY(roles);
  auto tables = d.Need<model::TableSchema>(kName, "model::TableSchema");
  NB_TRY(tables);
  auto settings = d.Need<model::Setting>(kName, "model::Setting");
  NB_TRY(settings);
  // May be null. Three things below depend on it: the context given to the logic, the refresher
  // and the gRPC provider.
  auto context = d.Optional<bll::RowContext>("user", "bll::RowContext");
  auto model = model::User::New(d.DB);
  NB_TRY(model);
  // RefreshContexts is null when there is no row context, so the refresher is not built over a
  // null pointer and the logic has to allow for its absence. The optional lookups are passed on as
  // they come, null included.
  auto logic = bll::User::New({.UserModel = *model,
                               .SettingModel = *settings,
                               .TableModel = *tables,
                               .RoleModel = *roles,
                               .Auth = d.Auth,
                               .Keys = std::make_shared<model::Keys>(d.RedisDB),
                               .Clock = d.Clock,
                               .Logs = *log,
                               .TableDataModel = d.Optional<model::TableData>("user", "model::TableData"),
                               .Context = context,
                               .RootUserName = d.Conf->App.Root.UserName,
                               .Warningkind = d.Conf->Warningkind,
                               .DefaultAppKey = d.Conf->DefaultAppKey,
                               .DefaultAppSecret = d.Conf->DefaultAppSecret,
                               .Channels = d.Optional<bll::Outside>("user", "bll::Outside"),
                               // changes of a user reach his cached permission context
                               .RefreshContexts = context ? bll::ContextRefresher(context) : nullptr});
  NB_TRY(logic);
  NB_ASSIGN_OR_RETURN(auto handler, api::User::New({.Auth = d.Auth,
                                                    .UserBll = *logic,
                                                    .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout)}));
  // The instance shared here is the one the logic holds, so other builders work on the same data
  // access object.
  d.Share<model::User>(*model);
  d.Share<bll::User>(*logic);
  // The gRPC provider works with the row context as well as with the logic. Without a context it
  // is left out, and the HTTP routes below are still registered.
  if (context) {
    NB_ASSIGN_OR_RETURN(auto served,
                        provider::UserProvider::New({.F = o.Grpc.Frame(), .UserBll = *logic, .Context = context}));
    o.Grpc.Provide<router::UserProvider>(served);
  }
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto user = core.Group("user");
    user.POST("", router::Bind(handler, &api::User::Create));
    // Acts on the current user, so the path carries no id, unlike the routes by ":id" below.
    user.POST("changepwd", router::Bind(handler, &api::User::UpdateCurrentUserPassword));
    user.GET("", router::Bind(handler, &api::User::Query));
    user.GET(":id", router::Bind(handler, &api::User::Get));
    user.PATCH(":id", router::Bind(handler, &api::User::Update));
    user.PUT(":id", router::Bind(handler, &api::User::Replace));
    user.DELETE(":id", router::Bind(handler, &api::User::Delete));
    // Just creating and listing have application methods of their own. Reading, updating,
    // replacing and deleting by id are the very methods bound for users, so a change to one of
    // them affects both groups.
    auto app = core.Group("app");
    app.POST("", router::Bind(handler, &api::User::CreateApp));
    app.GET("", router::Bind(handler, &api::User::QueryApp));
    app.GET(":id", router::Bind(handler, &api::User::Get));
    app.PATCH(":id", router::Bind(handler, &api::User::Update));
    app.PUT(":id", router::Bind(handler, &api::User::Replace));
    app.DELETE(":id", router::Bind(handler, &api::User::Delete));
    // Stands outside the "user" and "app" groups, though the same handler answers it.
    core.Group("register").POST("admin", router::Bind(handler, &api::User::RegisterAdmin));
  });
  return {};
}

}  // namespace nb::internal::app::module
