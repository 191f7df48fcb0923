// Work-table definitions: data access, logic and the write routes.

#include "apiclient/client/client.h"
#include "internal/app/api/a_table_schema.h"
#include "internal/app/bll/dashboards/b_dashboard.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/bll/b_role.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/bll/definitions/b_table_schema.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/module/module.h"
#include "internal/app/router/router.h"
#include "internal/app/grpc/provider/g_table_schema.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::module {

// Wires the work-table definitions: builds their data access and logic, shares both, and offers
// them over gRPC and HTTP. Required collaborators end the build when they yield an error, while
// the flow hooks and the dashboard logic may be absent and are replaced by empty values. The data
// access instance that is shared is the one the logic itself works on. The time-series builder
// needs both shared objects and the user builder needs the data access, so this one has to run
// before them.
errors::Result<void> BuildTableSchema(Deps& d, Offer& o) {
  constexpr std::string_view kName = "tableSchema";
  auto model = model::TableSchema::New(d.DB);
  NB_TRY(model);
  auto log = d.Need<bll::LogWriter>(kName, "bll::LogWriter");
  NB_TRY(log);
  auto role = d.Need<bll::Role>(kName, "bll::Role");
  NB_TRY(role);
  auto rows = d.Need<bll::RowContext>(kName, "bll::RowContext");
  NB_TRY(rows);
  auto roles = d.Need<model::Role>(kName, "model::Role");
  NB_TRY(roles);
  // Optional: without hooks no flow starts.
  auto hooks = d.Optional<service::flow::TableFlowHooks>("tableSchema", "service::flow::TableFlowHooks");
  auto peers = d.Need<apiclient::Client>(kName, "apiclient::Client");
  NB_TRY(peers);
  // Optional: without the dashboard logic the definition store deletes the
  // dashboards of a definition without blanking their home bindings.
  auto dashboards = d.Optional<bll::Dashboard>("tableSchema", "bll::Dashboard");
  // Stays an empty function when there is no dashboard logic, and is passed on in that state, so
  // whoever calls it has to test it first.
  std::function<errors::Result<void>(service::reldb::Tx&, const bll::Caller&, const std::string&)> deleteDashboard;
  if (dashboards)
    deleteDashboard = [dashboards](service::reldb::Tx& tx, const bll::Caller& c, const std::string& id) {
      // The caller's transaction is handed through, so the dashboard deletion belongs to the same
      // unit of work as the deletion of its definition and does not open one of its own.
      return dashboards->DeleteTx(tx, c, id);
    };

  // Absent hooks become a default-constructed TableFlowHooks, so the logic gets a value in either
  // case and never a null pointer. The rule query is built over the same kind of client the asset
  // records use. deleteDashboard is moved from and is not to be used after this.
  auto logic = bll::TableSchema::New({.TableModel = *model,
                                      .RoleModel = *roles,
                                      .Keys = std::make_shared<model::Keys>(d.RedisDB),
                                      .MQ = d.Mq,
                                      .Logs = *log,
                                      .RoleBll = *role,
                                      .Context = *rows,
                                      .Background = d.Background,
                                      .Clock = d.Clock,
                                      .FlowHooks = hooks ? *hooks : service::flow::TableFlowHooks{},
                                      .RootUserName = d.Conf->App.Root.UserName,
                                      .QueryRule = bll::RulesOver(*peers),
                                      .DeleteDashboard = std::move(deleteDashboard)});
  NB_TRY(logic);
  NB_ASSIGN_OR_RETURN(auto handler,
                      api::TableSchema::New({.Auth = d.Auth,
                                             .TableSchemaBll = *logic,
                                             .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout)}));
  // Shared after the logic and the handler have both been built, so an error in either leaves no
  // half-wired definitions behind for other builders to find.
  d.Share<model::TableSchema>(*model);
  d.Share<bll::TableSchema>(*logic);
  NB_ASSIGN_OR_RETURN(auto served, provider::TableSchemaProvider::New({.F = o.Grpc.Frame(), .TableBll = *logic}));
  o.Grpc.Provide<router::TableSchemaProvider>(served);

  // The writes ("/t/schema"; PATCH on "*id" is an update or, with
  // "change/", a change of id).
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("t").Group("schema");
    g.POST("", router::Bind(handler, &api::TableSchema::Create));
    g.PUT(":id", router::Bind(handler, &api::TableSchema::Replace));
    // A catch-all is needed here: a ":id" parameter ends at the next slash, so a path such as
    // "change/abc" would not match it. The handler therefore has to tell the two forms apart
    // itself.
    g.PATCH("*id", router::Bind(handler, &api::TableSchema::GetHandler));
    g.DELETE(":id", router::Bind(handler, &api::TableSchema::Delete));
    g.GET("", router::Bind(handler, &api::TableSchema::Query));
    g.GET(":id", router::Bind(handler, &api::TableSchema::Get));
    // This and the lookups below put a fixed word before the id, which gives them one segment more
    // than ":id"; a definition whose id is "tag" can still be read by the route above.
    g.GET("tag/:id", router::Bind(handler, &api::TableSchema::FindTagByID));
    g.GET("command/:id", router::Bind(handler, &api::TableSchema::FindCommandsByID));
    g.POST("commands", router::Bind(handler, &api::TableSchema::FindCommandsByIDs));
    g.GET("child/:id", router::Bind(handler, &api::TableSchema::GetChildTable));
    g.GET("parent/:id", router::Bind(handler, &api::TableSchema::GetParentTable));
    g.GET("relations/:id", router::Bind(handler, &api::TableSchema::GetTableRelations));
    // The statistics sit directly under "t", beside "schema" and not below it, so "t/count" cannot
    // be taken for a definition id.
    auto t = core.Group("t");
    t.GET("count", router::Bind(handler, &api::TableSchema::StatsNodeUnderModel));
    t.GET("status/stats", router::Bind(handler, &api::TableSchema::StatsQuery));
  });
  return {};
}

}  // namespace nb::internal::app::module
