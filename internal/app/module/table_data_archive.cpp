// Retention of work-table rows: the archive and clean settings, their
// instant runs, the restore and the daily jobs.

#include "internal/app/api/a_table_data_archive.h"
#include "internal/app/bll/rows/b_row_bulk.h"
#include "internal/app/bll/b_stats.h"
#include "internal/app/bll/rows/b_table_data_archive.h"
#include "internal/app/model/model/rows/m_table_data_archive.h"
#include "internal/app/model/model/rows/m_table_data_clean.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/m_runs.h"
#include "internal/app/module/module.h"
#include "internal/app/module/project_list.h"
#include "internal/app/router/router.h"

namespace nb::internal::app::module {

// Builds the two ways of retiring old rows, archiving and cleaning, and puts them behind HTTP
// routes and daily jobs. Both work through the row objects that BuildTableData has shared, so this
// module must come after it in the list. The routes and the jobs use the same two logic objects.
// Routes are added during the build, whereas the jobs are only queued in the Offer and registered
// later, where a failure still stops the start.
errors::Result<void> BuildTableDataArchive(Deps& d, Offer& o) {
  constexpr std::string_view kName = "tableDataArchive";
  auto roles = d.Need<model::Role>(kName, "model::Role");
  NB_TRY(roles);
  auto reads = d.Need<bll::RowReads>(kName, "bll::RowReads");
  NB_TRY(reads);
  auto rows = d.Need<bll::RowWrites>(kName, "bll::RowWrites");
  NB_TRY(rows);
  auto bulk = d.Need<bll::RowBulk>(kName, "bll::RowBulk");
  NB_TRY(bulk);
  auto context = d.Need<bll::RowContext>(kName, "bll::RowContext");
  NB_TRY(context);
  // The row model is the shared instance, while the definition and record models below are made
  // afresh, here without Redis.
  auto rowModel = d.Need<model::TableData>(kName, "model::TableData");
  NB_TRY(rowModel);
  auto defs = model::TableSchema::New(d.DB);
  NB_TRY(defs);
  auto records = model::TableRecord::New(*defs, d.DB);
  NB_TRY(records);
  auto archiveModel = model::TableDataArchive::New(d.DB);
  NB_TRY(archiveModel);
  auto cleanModel = model::TableDataClean::New(d.DB);
  NB_TRY(cleanModel);
  // Copied once and given to archive, clean and the daily jobs, so that they agree on the root
  // user.
  const std::string root = d.Conf->App.Root.UserName;
  // The Background field takes d.LongRuns, not the d.Background that BuildTableData passes under
  // the same field name; clean and the daily jobs do likewise. Keep the two apart when copying
  // such a block.
  auto archive = bll::TableDataArchive::New({.TableDataArchiveModel = *archiveModel,
                                             .TableSchemaModel = *defs,
                                             .TableRecordModel = *records,
                                             .Reads = *reads,
                                             .Writes = *rows,
                                             .Bulk = *bulk,
                                             .Context = *context,
                                             .TableDataModel = *rowModel,
                                             .RoleModel = *roles,
                                             .Background = d.LongRuns,
                                             .RootUserName = root});
  NB_TRY(archive);
  // Takes the same collaborators as the archive except the record model, with its own settings
  // model in place of the archive's.
  auto clean = bll::TableDataClean::New({.TableDataCleanModel = *cleanModel,
                                         .TableSchemaModel = *defs,
                                         .Reads = *reads,
                                             .Writes = *rows,
                                             .Bulk = *bulk,
                                         .Context = *context,
                                         .TableDataModel = *rowModel,
                                         .RoleModel = *roles,
                                         .Background = d.LongRuns,
                                         .RootUserName = root});
  NB_TRY(clean);
  d.Share<bll::TableDataArchive>(*archive);
  d.Share<bll::TableDataClean>(*clean);
  const auto timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout);
  // Both handlers are made before any route is added, so a failure of either leaves no half of the
  // routes behind.
  NB_ASSIGN_OR_RETURN(
      auto ah, api::TableDataArchive::New({.Auth = d.Auth, .TableDataArchiveBll = *archive, .Timeout = timeout}));
  NB_ASSIGN_OR_RETURN(auto ch,
                      api::TableDataClean::New({.Auth = d.Auth, .TableDataCleanBll = *clean, .Timeout = timeout}));

  // The fixed segments are registered before ":id".
  o.Http.Add([ah, ch](const service::web::RouterGroup& core) {
    auto a = core.Group("tabledataarchive");
    a.GET("", router::Bind(ah, &api::TableDataArchive::QueryArchiveTableDataSetting));
    a.GET("instantArchive", router::Bind(ah, &api::TableDataArchive::InstantTableDataArchive));
    a.GET(":id", router::Bind(ah, &api::TableDataArchive::GetArchiveTableDataSetting));
    a.POST("", router::Bind(ah, &api::TableDataArchive::CreateArchiveTableDataSetting));
    // No POST route of this group takes an id, so "restore" needs no place ahead of one.
    a.POST("restore", router::Bind(ah, &api::TableDataArchive::ArchiveWarningRestore));
    a.PATCH(":id", router::Bind(ah, &api::TableDataArchive::UpdateArchiveTableDataSetting));
    a.PUT(":id", router::Bind(ah, &api::TableDataArchive::ReplaceArchiveTableDataSetting));
    a.DELETE(":id", router::Bind(ah, &api::TableDataArchive::DeleteArchiveTableDataSetting));
    // The clean routes mirror the archive routes, but there is no restore.
    auto c = core.Group("tabledataclean");
    c.GET("", router::Bind(ch, &api::TableDataClean::QueryDeleteTableDataSetting));
    c.GET("instantDelete", router::Bind(ch, &api::TableDataClean::InstantTableDataClean));
    c.GET(":id", router::Bind(ch, &api::TableDataClean::GetDeleteTableDataSetting));
    c.POST("", router::Bind(ch, &api::TableDataClean::CreateDeleteTableDataSetting));
    c.PATCH(":id", router::Bind(ch, &api::TableDataClean::UpdateDeleteTableDataSetting));
    c.PUT(":id", router::Bind(ch, &api::TableDataClean::ReplaceDeleteTableDataSetting));
    c.DELETE(":id", router::Bind(ch, &api::TableDataClean::DeleteDeleteTableDataSetting));
  });

  // The daily jobs: registered once the servers serve, not waiting on the
  // other jobs of the start.
  auto projects = ProjectListOf(d, "tableDataArchive");
  // The list is the one an earlier module has shared, or else it was built and shared by this
  // call, so this step does not depend on the place of other users of the list.
  NB_TRY(projects);
  auto runs = model::Runs::New(d.DB);
  NB_TRY(runs);
  // Stats joins the schedule with the two logic objects made above, so a daily run and an instant
  // run go through the same code and settings.
  auto stats = bll::Stats::New({.Cron = d.Cron,
                                .Runs = *runs,
                                .TableDataArchiveBll = *archive,
                                .TableDataCleanBll = *clean,
                                .Projects = *projects,
                                .Background = d.LongRuns,
                                .RootUserName = root,
                                .Clock = d.Clock});
  NB_TRY(stats);
  d.Share<bll::Stats>(*stats);
  // A daily job that cannot be registered stops start-up.
  o.Jobs.push_back([stats = *stats]() -> errors::Result<void> {
    // Both jobs use the same schedule. The archive is registered first, and if that fails its
    // error is returned and the clean job is not registered. The closure holds its own copy of the
    // pointer in stats, since it runs after this function has returned.
    if (auto r = stats->ArchiveTableData(bll::kRetentionSchedule); !r) return r;
    return stats->DeleteTableDataTask(bll::kRetentionSchedule);
  });
  return {};
}

}  // namespace nb::internal::app::module
