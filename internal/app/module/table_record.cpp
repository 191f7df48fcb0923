// Asset records: the record logic over the row logic's narrowing and the
// shared record data access, and the record routes.

#include "apiclient/client/client.h"
#include "internal/app/api/a_table_record.h"
#include "internal/app/bll/b_global_rules.h"
#include "internal/app/bll/rows/b_row_import.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/records/b_table_record.h"
#include "internal/app/model/model/m_realtime.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/module/module.h"
#include "service/cache/setting/setting.h"
#include "internal/app/router/router.h"
#include "internal/app/grpc/provider/g_table_schema.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::module {

// Wires the asset-record logic and offers it over gRPC and HTTP. The required collaborators are
// asked for first, and the first one that yields an error ends the build before anything is shared
// or offered. They then go into one bll::TableRecord, and that same instance is shared through
// Deps, given to the gRPC provider and given to the HTTP handler, so both entrances run the same
// logic. Whatever provides the needed row logic, row data access and rule client has to be built
// before this runs.
errors::Result<void> BuildTableRecord(Deps& d, Offer& o) {
  constexpr std::string_view kName = "tableRecord";
  auto records = d.Need<model::TableRecord>(kName, "model::TableRecord");
  NB_TRY(records);
  auto reads = d.Need<bll::RowReads>(kName, "bll::RowReads");
  NB_TRY(reads);
  auto rows = d.Need<bll::RowWrites>(kName, "bll::RowWrites");
  NB_TRY(rows);
  auto context = d.Need<bll::RowContext>(kName, "bll::RowContext");
  NB_TRY(context);
  auto rowModel = d.Need<model::TableData>(kName, "model::TableData");
  NB_TRY(rowModel);
  auto import = d.Need<bll::RowImport>(kName, "bll::RowImport");
  NB_TRY(import);
  // Built here straight over d.DB instead of being asked for, so this builder does not depend on
  // the table definitions having been shared first.
  auto defs = model::TableSchema::New(d.DB);
  NB_TRY(defs);
  // Global rules come from the warning service through the facade.
  auto peers = d.Need<apiclient::Client>(kName, "apiclient::Client");
  NB_TRY(peers);
  // Optional: the warning kinds of the settings cache, through the data
  // gateway (without it workbook rules keep their kind's name).
  decltype(bll::TableRecord::Deps::WarnKindID) warnKindID;
  // Both the gateway and Redis must be present, because the lambda dereferences both. With either
  // one absent, warnKindID stays empty. The lambda takes its own copies of the pointers rather
  // than a reference to d, since it is called after this function has returned.
  if (auto gateway = d.Optional<service::cache::DataAquisitionClient>(kName, "service::cache::DataAquisitionClient"); gateway && d.RedisDB)
    warnKindID = [redis = d.RedisDB, gateway](const nb::logger::Context& ctx, std::string_view project,
                                              const std::string& name) {
      return service::cache::setting::GetByWarnKindName(ctx, *redis, *gateway, project, name);
    };
  // the realtime values and online states the list filters and shows
  std::shared_ptr<model::Realtime> realtime;
  // Without Redis the pointer stays null and the build still succeeds; with Redis, a failing New
  // ends the build.
  if (d.RedisDB) {
    auto r = model::Realtime::New(d.RedisDB);
    NB_TRY(r);
    realtime = *r;
  }
  // The import limits are read from the row import logic, so record imports and row imports work
  // under the same bounds. warnKindID is moved in here and must not be used further down.
  auto logic = bll::TableRecord::New({.TableRecordModel = *records,
                                      .TableModel = *defs,
                                      .Reads = *reads,
                                      .Writes = *rows,
                                      .Context = *context,
                                      .TableDataModel = *rowModel,
                                      .RealtimeModel = realtime,
                                      .MQ = d.Mq,
                                      .Clock = d.Clock,
                                      .RootUserName = d.Conf->App.Root.UserName,
                                      .ImportLimits = (*import)->Limits(),
                                      .WarnKindID = std::move(warnKindID),
                                      .QueryRule = bll::RulesOver(*peers)});
  NB_TRY(logic);
  d.Share<bll::TableRecord>(*logic);
  NB_ASSIGN_OR_RETURN(auto served, provider::TableRecordProvider::New({.F = o.Grpc.Frame(), .TableRecordBll = *logic}));
  o.Grpc.Provide<router::TableRecordProvider>(served);
  NB_ASSIGN_OR_RETURN(
      auto handler,
      api::TableRecord::New(
          {.Auth = d.Auth, .ExtBll = *logic, .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout)}));
  // The lambda holds its own copy of handler, so the handler lives as long as the route entry
  // does, beyond the end of this function.
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("t").Group("record");
    g.GET("", router::Bind(handler, &api::TableRecord::Query));
    g.GET(":id", router::Bind(handler, &api::TableRecord::Get));
    g.POST("", router::Bind(handler, &api::TableRecord::Create));
    g.PUT(":id", router::Bind(handler, &api::TableRecord::Replace));
    g.PATCH(":id", router::Bind(handler, &api::TableRecord::Update));
    g.DELETE(":id", router::Bind(handler, &api::TableRecord::Delete));
    // The fixed segments before the id keep this POST apart from the plain create on the group
    // root.
    g.POST("update/excel/prop/:id", router::Bind(handler, &api::TableRecord::UpdatePropExcel));
  });
  return {};
}

}  // namespace nb::internal::app::module
