// Operation logs: the one writer every domain logs its changes through
// (stored, read back, announced on "logHandle"), built first and shared;
// then the log routes, once the row logic gives the readers' scopes.

#include "apiclient/client/client.h"
#include "internal/app/api/a_cycle.h"
#include "internal/app/api/a_log.h"
#include "internal/app/bll/b_cycle.h"
#include "internal/app/bll/logs/b_log.h"
#include "internal/app/bll/b_stats.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/model/model/m_cycle.h"
#include "internal/app/model/model/logs/m_log.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/users/m_user.h"
#include "internal/app/model/model/m_runs.h"
#include "internal/app/module/module.h"
#include "internal/app/module/project_list.h"
#include "internal/app/router/router.h"
#include "internal/app/grpc/provider/g_services.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::module {

// Runs in three stages that pass objects on through Deps. The first shares the log store and the
// writer and offers no routes; the second builds the reading logic over them, serves it by HTTP
// and gRPC and shares it; the third needs that logic for the clean and archive cycles, which it
// exposes as routes and starts by a job. The stages must run in this order, and the modules
// sharing roles, users, table schemas and the row context must come before the second.
errors::Result<void> BuildLog(Deps& d, Offer&) {
  // the acting users that list reads attach
  auto users = model::User::New(d.DB);
  // This user store serves the log store only and is not shared. BuildLogRoutes asks for
  // model::User through Need, so another module has to share one before it runs.
  NB_TRY(users);
  auto peers = d.Need<apiclient::Client>("log", "apiclient::Client");
  NB_TRY(peers);
  auto m = model::Log::New(d.DB, *users, *peers);
  NB_TRY(m);
  auto writer = bll::LogWriter::New({.LogModel = *m, .MQ = d.Mq});
  NB_TRY(writer);
  d.Share<model::Log>(*m);
  d.Share<bll::LogWriter>(*writer);
  return {};
}

// Puts one logic object behind the gRPC provider, the PDF export and the HTTP handler, so all
// three read logs through the same collaborators. It takes the writer and the store from BuildLog
// instead of making new ones, and stops with an error if either is missing.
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
  auto rows = d.Need<bll::RowContext>(kName, "bll::RowContext");
  NB_TRY(rows);
  auto logic = bll::Log::New({.LogModel = *logs,
                              .Writer = *writer,
                              .RoleModel = *roles,
                              .UserModel = *users,
                              .TableModel = *tables,
                              .Context = *rows,
                              .RootUserName = d.Conf->App.Root.UserName});
  NB_TRY(logic);
  NB_ASSIGN_OR_RETURN(auto served, provider::LogProvider::New({.F = o.Grpc.Frame(), .LogBll = *logic}));
  o.Grpc.Provide<router::LogProvider>(served);
  // the font is read at each PDF export, relative to the working folder
  auto exports = bll::LogExport::New({.LogBll = *logic, .FontFile = "configs/microsoft.ttf", .Clock = d.Clock});
  NB_TRY(exports);
  NB_ASSIGN_OR_RETURN(auto handler, api::Log::New({.Auth = d.Auth,
                                                   .LogBll = *logic,
                                                   .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout),
                                                   .Exports = *exports}));
  // BuildLogRetention asks for this type through Need and fails without it. The export object is
  // not shared and is reached through the handler.
  d.Share<bll::Log>(*logic);
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("log");
    // before ":id", which would take "type"
    g.GET("type", router::Bind(handler, &api::Log::Types));
    g.GET("", router::Bind(handler, &api::Log::Query));
    g.GET(":id", router::Bind(handler, &api::Log::Get));
    g.GET("export/:type", router::Bind(handler, &api::Log::Export));
    g.POST("", router::Bind(handler, &api::Log::Create));
    g.PATCH(":id", router::Bind(handler, &api::Log::Update));
    g.PUT(":id", router::Bind(handler, &api::Log::Replace));
    g.DELETE(":id", router::Bind(handler, &api::Log::Delete));
  });
  return {};
}

// One cycle object handles both the clean and the archive kind; the kind travels as an argument of
// each handler call. Routes, job and stop are added after the last step that can fail, so an error
// leaves no job behind for a cycle that was not fully built.
errors::Result<void> BuildLogRetention(Deps& d, Offer& o) {
  constexpr std::string_view kName = "logRetention";
  auto logs = d.Need<model::Log>(kName, "model::Log");
  NB_TRY(logs);
  auto logic = d.Need<bll::Log>(kName, "bll::Log");
  NB_TRY(logic);
  auto roles = d.Need<model::Role>(kName, "model::Role");
  NB_TRY(roles);
  auto rows = d.Need<bll::RowContext>(kName, "bll::RowContext");
  NB_TRY(rows);
  auto store = model::Cycle::New(d.DB, *logs);
  NB_TRY(store);
  auto projects = ProjectListOf(d, kName);
  NB_TRY(projects);
  auto runs = model::Runs::New(d.DB);
  NB_TRY(runs);
  // The cycle gets the LongRuns pool and not Background, so that a long clean or archive run takes
  // no worker away from the short tasks.
  auto cycle = bll::Cycle::New({.CycleModel = *store,
                                .Runs = *runs,
                                .LogBll = *logic,
                                .RoleModel = *roles,
                                .Context = *rows,
                                .Projects = *projects,
                                .LongRuns = d.LongRuns,
                                .Clock = d.Clock,
                                .RootUserName = d.Conf->App.Root.UserName});
  NB_TRY(cycle);
  d.Share<bll::Cycle>(*cycle);
  NB_ASSIGN_OR_RETURN(auto h, api::Cycle::New({.Auth = d.Auth,
                                               .CycleBll = *cycle,
                                               .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout)}));
  o.Http.Add([h](const service::web::RouterGroup& core) {
    using service::web::Context;
    // Registers the same six routes once per kind. The closures below copy kind because they
    // outlive the loop pass that made it; a reference would dangle.
    for (const std::string kind : {bll::logplan::kClean, bll::logplan::kArchive}) {
      const bool clean = kind == bll::logplan::kClean;
      auto g = core.Group(clean ? "cleancycle" : "archivecycle");
      // Plain closures stand in for router::Bind here because these handler methods take the kind
      // as a second argument.
      g.GET("", [h, kind](Context& c) { h->QueryCycle(c, kind); });
      g.POST("", [h, kind](Context& c) { h->CreateCycle(c, kind); });
      // For the archive kind, clean is false, so this becomes POST archivecycle/archiveonce; for
      // the clean kind it is POST cleancycle/cleanonce.
      g.POST(clean ? "cleanonce" : "archiveonce", [h, kind](Context& c) { h->ExecOnce(c, kind); });
      g.GET(":name", [h, kind](Context& c) { h->QueryCycleByName(c, kind); });
      g.PATCH(":name", [h, kind](Context& c) { h->UpdateCycle(c, kind); });
      g.DELETE(":name", [h, kind](Context& c) { h->DeleteCycle(c, kind); });
    }
    auto a = core.Group("archivedlog");
    a.GET("", router::Bind(h, &api::Cycle::QueryArcLogs));
    a.GET(":id", router::Bind(h, &api::Cycle::QueryArcLogByID));
    a.POST("restore/:id", router::Bind(h, &api::Cycle::RestoreByID));
    a.DELETE(":id", router::Bind(h, &api::Cycle::DeleteByID));
  });
  // Scheduled once the servers serve; stopped before the store and the pools close.
  o.Jobs.push_back([c = *cycle]() -> errors::Result<void> {
    // Start returns nothing, so the job reports success whatever the cycle does afterwards. The
    // closure holds its own copy of the pointer, which keeps the cycle alive until the job runs.
    c->Start();
    return {};
  });
  // Stops may be null, and then the cycle is simply not stopped. Stops run newest first, so this
  // one runs before those pushed by modules built earlier.
  if (o.Stops) o.Stops->push_back([c = *cycle] { c->Stop(); });
  return {};
}

}  // namespace nb::internal::app::module
