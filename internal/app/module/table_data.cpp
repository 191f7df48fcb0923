// Work-table rows: the row data access, the row logic (permission context,
// narrowing, the read road, the single-row writes), the workbook import and
// their routes.

#include "apiclient/client/client.h"
#include "internal/app/api/a_table_data.h"
#include "internal/app/bll/b_data_interface.h"
#include "internal/app/bll/rows/b_new_rows.h"
#include "internal/app/bll/rows/b_row_import.h"
#include "internal/app/bll/rows/b_row_points.h"
#include "internal/app/bll/definitions/b_table_schema.h"
#include "internal/app/executor/lanes.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/model/model/dashboards/m_dashboard.h"
#include "internal/app/model/model/depts/m_dept.h"
#include "internal/app/model/model/m_keys.h"
#include "internal/app/model/model/m_realtime.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/m_setting.h"
#include "internal/app/model/model/users/m_user.h"
#include "internal/app/module/module.h"
#include "internal/app/router/router.h"
#include "service/cache/user/user.h"
#include "internal/app/grpc/provider/g_table_data.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::module {

// Assembles everything that works on table rows: permission context, reads, single and bulk
// writes, workbook import and data points. It first gathers the data accesses and collaborators,
// then lets NewRows build the four core parts, and puts import and points on top of them. Those
// parts are shared for later modules and handed to the HTTP handler, and four of them also to the
// gRPC provider. The parts use the same definition, row and record models, so a change of one of
// these objects here reaches them all.
errors::Result<void> BuildTableData(Deps& d, Offer& o) {
  constexpr std::string_view kName = "tableData";
  auto roles = d.Need<model::Role>(kName, "model::Role");
  NB_TRY(roles);
  // One definitions model for the whole build: the record model is constructed over it, and the
  // context, reads, writes, bulk, import and points receive the same object.
  auto defs = model::TableSchema::New(d.DB, d.RedisDB);
  NB_TRY(defs);
  auto rows = model::TableData::New(d.DB);
  NB_TRY(rows);
  // The client is needed just for the data-interface facade below, but it is mandatory: without it
  // the build stops, even if no table uses a data interface.
  auto peers = d.Need<apiclient::Client>(kName, "apiclient::Client");
  NB_TRY(peers);
  auto records = model::TableRecord::New(*defs, d.DB, d.RedisDB);
  NB_TRY(records);
  // Data-interface tables live in the data service, reached through the facade.
  std::shared_ptr<bll::DataInterface> peer = std::make_shared<bll::PeerDataInterface>(*peers);
  auto log = d.Need<bll::LogWriter>(kName, "bll::LogWriter");
  NB_TRY(log);
  // Without Redis, realtime aggregates read no values and commands get no
  // table or row names.
  // The same Keys hold the login cache of the permission context, with the
  // decoded contexts this process keeps.
  std::shared_ptr<model::Realtime> realtime;
  std::shared_ptr<model::Keys> keys;
  // Both pointers stay null without Redis and are passed on as null, so the parts that receive
  // them must cope with that. With Redis, a failing Realtime still ends the build; it does not
  // fall back to running without.
  if (d.RedisDB) {
    auto r = model::Realtime::New(d.RedisDB);
    NB_TRY(r);
    realtime = *r;
    // The decoded contexts belong to this one Keys object. The permission context and the points
    // get the same pointer; a second Keys made here would keep a separate set.
    keys = std::make_shared<model::Keys>(d.RedisDB, std::make_shared<service::cache::user::LoginContexts>());
  } else {
    d.Off(kName, "RedisDB");
  }
  // The context's own data accesses (the user, setting, dashboard and
  // department modules come later and build theirs).
  NB_ASSIGN_OR_RETURN(auto users, model::User::New(d.DB));
  // These instances are private to the permission context and are not shared through Deps. They
  // are given the database alone, whereas BuildSetting also passes Redis to its own settings
  // model.
  NB_ASSIGN_OR_RETURN(auto settings, model::Setting::New(d.DB));
  NB_ASSIGN_OR_RETURN(auto dashboards, model::Dashboard::New(d.DB));
  NB_ASSIGN_OR_RETURN(auto depts, model::Dept::New(d.DB));
  // The permission context, the reads, the writes and the bulk writes over
  // it (NewRows builds them in the order that lets the context's range
  // settings read rows).
  auto flows = d.Optional<bll::RowFlows>("tableData", "bll::RowFlows");
  // The four groups are, in order, the inputs of the permission context, the reads, the single-row
  // writes and the bulk writes. Flows goes to both kinds of write, so that bulk changes can start
  // flows as well. The publication lanes exist only if there is a background pool to run them,
  // else the field is null. Their bound is configured in megabytes and shifted to bytes: a QueueMB
  // of 64 becomes 64 << 20 = 67108864.
  auto built = bll::NewRows({.RoleModel = *roles,
                             .TableSchemaModel = *defs,
                             .TableDataModel = *rows,
                             .Clock = d.Clock,
                             .RootUserName = d.Conf->App.Root.UserName,
                             .Keys = keys,
                             .UserModel = users,
                             .SettingModel = settings,
                             .DashboardModel = dashboards,
                             .DeptModel = depts},
                            {.TableSchemaModel = *defs,
                             .TableDataModel = *rows,
                             .TableRecordModel = *records,
                             .RealtimeModel = realtime,
                             .Peer = peer,
                             .Clock = d.Clock,
                             .RootUserName = d.Conf->App.Root.UserName},
                            {.RoleModel = *roles,
                             .TableSchemaModel = *defs,
                             .TableDataModel = *rows,
                             .TableRecordModel = *records,
                             .Peer = peer,
                             .RootUserName = d.Conf->App.Root.UserName,
                             .MQ = d.Mq,
                             .Logs = *log,
                             .Background = d.Background,
                             // the row messages leave on the background pool, in order per row
                             .Publications = d.Background ? std::make_shared<executor::Lanes>(
                                                               d.Background,
                                                               executor::LaneOptions{.QueueBytes = static_cast<std::size_t>(d.Conf->Background.QueueMB) << 20})
                                                         : nullptr,
                             // optional: the flow service's starts of row events
                             .Flows = flows,
                             .Clock = d.Clock,
                             // optional: the media library's file removal
                             .Files = d.Optional<bll::RowFiles>("tableData", "bll::RowFiles"),
                             .WriteTimeout = std::chrono::seconds(d.Conf->App.Flow.WriteTimeout)},
                            {.TableSchemaModel = *defs,
                             .TableDataModel = *rows,
                             .Clock = d.Clock,
                             .RootUserName = d.Conf->App.Root.UserName,
                             .Logs = *log,
                             .Background = d.Background,
                             .Flows = flows});
  NB_TRY(built);
  // A reference into built, valid until this function returns; whatever must outlive the build
  // takes its own copy.
  const auto& td = built->Writes;
  // The workbook import; a setting of 0 or less keeps the built-in bound.
  nb::pkg::xlsx::Limits lim;
  {
    const auto& t = d.Conf->TableData;
    // The test for more than 0 also guards the cast: -1 turned into a 64-bit size_t would be
    // 18446744073709551615, which is no bound at all. Each setting is tested by itself, so one may
    // be overridden while the others keep their defaults.
    if (t.ImportMaxSheets > 0) lim.MaxSheets = static_cast<std::size_t>(t.ImportMaxSheets);
    if (t.ImportMaxRows > 0) lim.MaxRows = static_cast<std::size_t>(t.ImportMaxRows);
    if (t.ImportMaxColumns > 0) lim.MaxColumns = static_cast<std::size_t>(t.ImportMaxColumns);
    // The two megabyte settings become bytes, for example 8 << 20 = 8388608. The cast to 64 bits
    // comes before the shift, so that 4096 or more does not overflow a 32-bit value.
    if (t.ImportMaxTextMB > 0) lim.MaxText = static_cast<std::uint64_t>(t.ImportMaxTextMB) << 20;
    if (t.ImportMaxInflatedMB > 0) lim.MaxInflated = static_cast<std::uint64_t>(t.ImportMaxInflatedMB) << 20;
  }
  // The import gets the writes, bulk and context that NewRows has just built, not instances of its
  // own, so imported rows pass through the same objects as rows written by the routes.
  auto import = bll::RowImport::New({.Writes = td,
                                     .Bulk = built->Bulk,
                                     .TableSchemaModel = *defs,
                                     .TableDataModel = *rows,
                                     .Context = built->Context,
                                     .Clock = d.Clock,
                                     .Limits = lim});
  NB_TRY(import);
  auto points = bll::RowPoints::New({.Reads = built->Reads,
                                     .TableSchemaModel = *defs,
                                     .TableDataModel = *rows,
                                     .Names = keys,
                                     .RootUserName = d.Conf->App.Root.UserName});
  NB_TRY(points);
  // Sharing waits until the import and the points are built too, so an earlier failure publishes
  // nothing. BuildTableDataArchive needs the row model, context, reads, writes and bulk from here
  // and fails if one is missing; BuildRole takes the context if it is there.
  d.Share<model::TableData>(*rows);
  d.Share<model::TableRecord>(*records);
  d.Share<bll::RowContext>(built->Context);
  d.Share<bll::RowReads>(built->Reads);
  d.Share<bll::RowWrites>(td);
  d.Share<bll::RowBulk>(built->Bulk);
  d.Share<bll::RowImport>(*import);
  d.Share<bll::RowPoints>(*points);
  NB_ASSIGN_OR_RETURN(auto handler,
                      api::TableData::New({.Auth = d.Auth,
                                           .Reads = built->Reads,
                                           .Writes = td,
                                           .BulkBll = built->Bulk,
                                           .Context = built->Context,
                                           .ImportBll = *import,
                                           .PointsBll = *points,
                                           .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout)}));

  // The read routes; the static segments are registered before ":id".
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("t");
    // "archive" and "checkAdd" have the same shape as a row id, so behind ":id" they would be
    // looked up as rows.
    g.GET(":table/d/archive", router::Bind(handler, &api::TableData::FindArchiveTableData));
    g.GET(":table/d/checkAdd", router::Bind(handler, &api::TableData::CheckAdd));
    g.GET(":table/d", router::Bind(handler, &api::TableData::Query));
    g.GET(":table/d/:id", router::Bind(handler, &api::TableData::Get));
    g.POST(":table/d/many", router::Bind(handler, &api::TableData::SaveMany));
    // The same holds for DELETE, where "many" and "drop" must come before the single-row route or
    // they would be taken for the id of a row to delete.
    g.DELETE(":table/d/many", router::Bind(handler, &api::TableData::DeleteMany));
    g.DELETE(":table/d/drop", router::Bind(handler, &api::TableData::Drop));
    g.DELETE(":table/d/:id", router::Bind(handler, &api::TableData::Delete));
    g.POST(":table/d", router::Bind(handler, &api::TableData::Create));
    g.PUT(":table/d/:id", router::Bind(handler, &api::TableData::Replace));
    // PATCH is the one verb here registered with the wildcard "*id" and bound to GetHandler.
    g.PATCH(":table/d/*id", router::Bind(handler, &api::TableData::GetHandler));
  });
  // The visibility scopes.
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    // These paths have a single segment after "t", while the table routes have at least two
    // (":table/d"), so a table called "dept" does not collide with them.
    auto g = core.Group("t");
    g.GET("warningfilter", router::Bind(handler, &api::TableData::GetWarningFilterIDs));
    g.POST("dept", router::Bind(handler, &api::TableData::FindTableDataDeptByDeptIDs));
  });
  // Device rows: data points and commands; the workbook import.
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("t");
    // "tag/:id" and "command/:id" are one segment longer than ":table/d/:id", so they may be
    // registered after it.
    g.GET(":table/d/tag/:id", router::Bind(handler, &api::TableData::FindQueryTagByID));
    g.POST(":table/d/tags", router::Bind(handler, &api::TableData::FindQueryTagByIDs));
    g.GET(":table/d/command/:id", router::Bind(handler, &api::TableData::FindQueryCommandsByID));
    // Both import options are path segments, and a call has to give the two of them in this order.
    g.POST(":table/d/import/excel/:notSkip/:replaceAll", router::Bind(handler, &api::TableData::ImportExcel));
  });
  // The provider shares the handler's reads, writes, bulk and context. Import and points are not
  // passed, so they are reachable over HTTP only.
  NB_ASSIGN_OR_RETURN(auto served, provider::TableDataProvider::New(
                                        {.F = o.Grpc.Frame(),
                                         .Reads = built->Reads,
                                         .Writes = td,
                                         .BulkBll = built->Bulk,
                                         .Context = built->Context}));
  o.Grpc.Provide<router::TableDataProvider>(served);
  return {};
}

}  // namespace nb::internal::app::module
