// Operation logs: the one writer every domain logs its changes through
// (stored, read back, announced on "logHandle"), built first and shared;
// then the log routes, once the row logic gives the readers' scopes.

#include "apiclient/client/client.h"
#include "apiclient/warning/rule_client.h"
#include "internal/app/api/a_log.h"
#include "internal/app/bll/b_log.h"
#include "internal/app/bll/b_log_writer.h"
#include "internal/app/bll/b_table_data.h"
#include "internal/app/model/model/m_log.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/m_table_schema.h"
#include "internal/app/model/model/m_user.h"
#include "internal/app/module/module.h"
#include "internal/app/router/router.h"

namespace nb::internal::app::module {

errors::Result<void> BuildLog(Deps& d, Offer&) {
  // the acting users that list reads attach
  auto users = model::User::New(d.DB);
  NB_TRY(users);
  std::shared_ptr<apiclient::Client> peers = d.Optional<apiclient::Client>("log", "apiclient::Client");
  if (!peers)
    peers = std::make_shared<apiclient::PendingClient>(
        d.Optional<apiclient::warning::RuleClient>("log", "apiclient::warning::RuleClient"));
  auto m = model::Log::New(d.DB, *users, peers);
  NB_TRY(m);
  auto writer = bll::LogWriter::New({.LogModel = *m, .MQ = d.Mq});
  NB_TRY(writer);
  d.Share(*m);
  d.Share(*writer);
  return {};
}

errors::Result<void> BuildLogRoutes(Deps& d, Offer& o) {
  constexpr std::string_view kName = "logRoutes";
  auto logs = d.Need<model::Log>(kName, "model::Log");
  NB_TRY(logs);
  auto writer = d.Need<bll::LogWriter>(kName, "bll::LogWriter");
  NB_TRY(writer);
  auto roles = d.Need<model::Role>(kName, "model::Role");
  NB_TRY(roles);
  auto users = d.Need<model::User>(kName, "model::User");
  NB_TRY(users);
  auto tables = d.Need<model::TableSchema>(kName, "model::TableSchema");
  NB_TRY(tables);
  auto rows = d.Need<bll::TableData>(kName, "bll::TableData");
  NB_TRY(rows);
  auto logic = bll::Log::New({.LogModel = *logs,
                              .Writer = *writer,
                              .RoleModel = *roles,
                              .UserModel = *users,
                              .TableModel = *tables,
                              .TableDataBll = *rows,
                              .RootUserName = d.Conf->App.Root.UserName});
  NB_TRY(logic);
  NB_TRY(Check("api::Log", {Required("Auth", d.Auth)}));
  auto handler = std::make_shared<api::Log>(d.Auth, *logic, std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout));
  d.Share(*logic);
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("log");
    // before ":id", which would take "type"
    g.GET("type", router::Bind(handler, &api::Log::Types));
    g.GET("", router::Bind(handler, &api::Log::Query));
    g.GET(":id", router::Bind(handler, &api::Log::Get));
    g.POST("", router::Bind(handler, &api::Log::Create));
    g.PATCH(":id", router::Bind(handler, &api::Log::Update));
    g.PUT(":id", router::Bind(handler, &api::Log::Replace));
    g.DELETE(":id", router::Bind(handler, &api::Log::Delete));
  });
  return {};
}

}  // namespace nb::internal::app::module
