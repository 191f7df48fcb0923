// Project backups: the backup records under "/backup" and the inert
// database-configuration routes under "/configDb".

#include "apiclient/client/client.h"
#include "internal/app/api/a_backup.h"
#include "internal/app/bll/backup/b_backup.h"
#include "internal/app/bll/backup/b_backup_cycle.h"
#include "internal/app/bll/backup/b_backup_restore.h"
#include "internal/app/bll/b_catalog.h"
#include "internal/app/bll/dashboards/b_component.h"
#include "internal/app/bll/b_cycle.h"
#include "internal/app/bll/dashboards/b_dashboard.h"
#include "internal/app/bll/b_data_record.h"
#include "internal/app/bll/b_dept.h"
#include "internal/app/bll/b_message.h"
#include "internal/app/bll/b_oauth_app.h"
#include "internal/app/bll/b_role.h"
#include "internal/app/bll/dashboards/b_site.h"
#include "internal/app/bll/b_system_variable.h"
#include "internal/app/bll/records/b_table_record.h"
#include "internal/app/bll/users/b_user.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/bll/b_setting.h"
#include "internal/app/bll/rows/b_row_bulk.h"
#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/definitions/b_table_schema.h"
#include "internal/app/executor/executor.h"
#include "internal/app/model/model/backup/m_backup.h"
#include "internal/app/model/model/backup/m_backup_source.h"
#include "internal/app/module/packages.h"
#include "logger/logger.h"
#include "internal/app/module/module.h"
#include "internal/app/module/project_list.h"
#include "internal/app/router/router.h"
#include "internal/app/grpc/provider/g_backup.h"
#include "internal/app/router/grpc_router.h"
#include <algorithm>

namespace nb::internal::app::module {

// Wires project backups from the database up to the routes. The record and source models, the
// restore logic and a single-thread runner go into the backup logic, which the cycle plans then
// use for their own runs. The backup logic is offered over gRPC and HTTP, the plans over HTTP and
// as a start-up job. The order follows these needs: a step whose input could not be built returns
// its error before anything that depends on it is made. Stop hooks are added only where the offer
// carries a list for them.
errors::Result<void> BuildBackup(Deps& d, Offer& o) {
  constexpr std::string_view kName = "backup";
  // Roles and the log writer are asked for with Need, so a start without either ends here with an
  // error naming this module, before any backup object exists.
  auto roles = d.Need<model::Role>(kName, "model::Role");
  NB_TRY(roles);
  auto logs = d.Need<bll::LogWriter>(kName, "bll::LogWriter");
  NB_TRY(logs);
  auto model = model::Backup::New(d.DB);
  NB_TRY(model);
  // The check takes the backup folder setting together with the file server setting, and its error
  // ends the build before the runner and the logic are made, so a refused configuration never gets
  // as far as offering routes.
  if (auto r = bll::CheckBackupFolder(d.Conf->Backup, d.Conf->FileServer); !r) return r;
  auto source = model::BackupSource::New(d.DB);
  NB_TRY(source);
  // One copy of the root user's name is handed to the backup logic, the configuration-database
  // logic and the plans, so all three compare against the same value.
  const std::string root = d.Conf->App.Root.UserName;
  // One export at a time: its own single thread, so that an hour's run
  // never holds a pool the requests share.
  auto runner = std::make_shared<executor::BoundedExecutor>(executor::Options{.Threads = 1, .Queue = 1});
  // Every module a restore writes back, through its own logic.
  auto restore = bll::RestoreLogic::New({
      .CatalogBll = d.Optional<bll::Catalog>(kName, "bll::Catalog"),
      .DashboardBll = d.Optional<bll::Dashboard>(kName, "bll::Dashboard"),
      .ComponentBll = d.Optional<bll::Component>(kName, "bll::Component"),
      .SiteBll = d.Optional<bll::Site>(kName, "bll::Site"),
      .CycleBll = d.Optional<bll::Cycle>(kName, "bll::Cycle"),
      .DataRecordBll = d.Optional<bll::DataRecord>(kName, "bll::DataRecord"),
      .DeptBll = d.Optional<bll::Dept>(kName, "bll::Dept"),
      .MessageBll = d.Optional<bll::Message>(kName, "bll::Message"),
      .OauthAppBll = d.Optional<bll::OauthApp>(kName, "bll::OauthApp"),
      .ResourceTypeBll = d.Optional<bll::ResourceType>(kName, "bll::ResourceType"),
      .UserBll = d.Optional<bll::User>(kName, "bll::User"),
      .RoleBll = d.Optional<bll::Role>(kName, "bll::Role"),
      .ScriptSettingBll = d.Optional<bll::ScriptSetting>(kName, "bll::ScriptSetting"),
      .SettingBll = d.Optional<bll::Setting>(kName, "bll::Setting"),
      .StyleBll = d.Optional<bll::Style>(kName, "bll::Style"),
      .SystemVariableBll = d.Optional<bll::SystemVariable>(kName, "bll::SystemVariable"),
      .ThemeBll = d.Optional<bll::Theme>(kName, "bll::Theme"),
      .TableSchemaBll = d.Optional<bll::TableSchema>(kName, "bll::TableSchema"),
      .Writes = d.Optional<bll::RowWrites>(kName, "bll::RowWrites"),
      .RowBulkBll = d.Optional<bll::RowBulk>(kName, "bll::RowBulk"),
      .TableRecordBll = d.Optional<bll::TableRecord>(kName, "bll::TableRecord"),
  });
  // The parts above are looked up with Optional, so a module that is not there does not end the
  // build by itself. Whether the set is enough is for RestoreLogic::New to say, and its error
  // stops the start here.
  NB_TRY(restore);
  // The runner goes in as a shared pointer that the stop hook below also holds, so the thread the
  // logic hands its work to is the very one that is stopped at the end. The archive limits come
  // from the same helper that components and dashboards use.
  auto logic = bll::Backup::New({.BackupModel = *model,
                                 .RoleModel = *roles,
                                 .Logs = *logs,
                                 .BackupDir = d.Conf->Backup,
                                 .RootUserName = root,
                                 .Source = *source,
                                 .Runner = runner,
                                 .SettingBll = d.Optional<bll::Setting>(kName, "bll::Setting"),
                                 .FileServer = d.Conf->FileServer,
                                 .MediaLibraryPath = d.Conf->MediaLibraryPath,
                                 .Html = d.Conf->Html,
                                 .Restore = *restore,
                                 .Peers = d.Optional<apiclient::Client>(kName, "apiclient::Client"),
                                 .Limits = ArchiveLimitsOf(*d.Conf)});
  NB_TRY(logic);
  // The hook holds its own pointers to the logic and the runner, so both stay alive until the hook
  // has run, whoever else has let go of them by then.
  if (o.Stops)
    o.Stops->push_back([logic = *logic, runner] {
      // The logic is stopped before the runner it was given, so that the source of new work ends
      // ahead of the thread doing it.
      logic->Stop();
      // A stop hook has no result to return, so the outcome of stopping the runner is handed to
      // the logger instead.
      logger::Dropped({}, runner->Stop(), "备份任务的结束");
    });
  // One instance serves two handlers: the backup handler uses it for the "configDb" routes, the
  // plan handler as its gate.
  auto configDb = std::make_shared<bll::ConfigDb>(*roles, root);
  d.Share<bll::Backup>(*logic);
  {
    // a download message stays below the server's message limit
    const std::int64_t mb = d.Conf->App.Server.GRPC.Limit == 0 ? 16 : d.Conf->App.Server.GRPC.Limit;
    provider::BackupProvider::Limits limits;
    // The setting counts megabytes and the shift by 20 turns it into bytes: 200 becomes 209715200.
    // The cast to 64 bits comes before the shift, so a value of 4096 or more does not overflow 32
    // bits.
    limits.UploadBytes = static_cast<std::uint64_t>(d.Conf->BackupLimits.UploadMB) << 20;
    // A message is at most 1 MiB and also 4096 bytes below the server's limit. A limit of 0 counts
    // as 16, where 16773120 is left and the 1 MiB cap decides; with a limit of 1 the result is
    // 1048576 - 4096 = 1044480.
    limits.MessageBytes = static_cast<std::size_t>(std::min<std::int64_t>(1 << 20, (mb << 20) - 4096));
    NB_ASSIGN_OR_RETURN(auto served,
                        provider::BackupProvider::New({.F = o.Grpc.Frame(), .BackupBll = *logic, .L = limits}));
    o.Grpc.Provide<router::BackupProvider>(served);
  }
  // The upload limit is derived from the same setting as the gRPC one above, so an archive is held
  // to one size whichever way it arrives. Change both together.
  NB_ASSIGN_OR_RETURN(
      auto h, api::Backup::New({.Auth = d.Auth,
                                .BackupBll = *logic,
                                .ConfigDbBll = configDb,
                                .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout),
                                .UploadLimit = static_cast<std::uint64_t>(d.Conf->BackupLimits.UploadMB) << 20}));
  // The plans cannot be scheduled without a cron, so its absence is reported here under the name
  // of the logic that needs it.
  if (auto r = Check("bll::BackupCycle", {Required("Cron", d.Cron)}); !r) return r;
  auto projects = ProjectListOf(d, kName);
  NB_TRY(projects);
  auto runs = model::Runs::New(d.DB);
  NB_TRY(runs);
  // The plans get the same backup logic as the handlers, and with it the same runner, so a planned
  // export and a requested one share the single thread instead of each having their own.
  auto plans = bll::BackupCycle::New({.Model = *model::BackupCycle::New(d.DB),
                                      .Runs = *runs,
                                      .RoleModel = *roles,
                                      .Cron = d.Cron,
                                      .BackupBll = *logic,
                                      .RootUserName = root,
                                      .Projects = *projects,
                                      .Background = d.Background,
                                      .Clock = d.Clock});
  NB_TRY(plans);
  // The plans of every project are scheduled in the background: start-up
  // does not wait for them, nor do they for the other jobs.
  o.Jobs.push_back([plans = *plans]() -> errors::Result<void> { return plans->InitBackupCycleJob(); });
  // Registered apart from the backup's own hook and after it, since the plans exist only from this
  // point on.
  if (o.Stops) o.Stops->push_back([plans = *plans] { plans->Stop(); });
  d.Share<bll::BackupCycle>(*plans);
  NB_ASSIGN_OR_RETURN(auto ph,
                      api::BackupCycle::New({.Auth = d.Auth,
                                             .BackupCycleBll = *plans,
                                             .Gate = configDb,
                                             .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout)}));
  // The handlers are captured by value as shared pointers, because the routes outlive this
  // function and nothing else here keeps the handlers.
  o.Http.Add([h, ph](const service::web::RouterGroup& core) {
    auto p = core.Group("backupCycle");
    p.POST("", router::Bind(ph, &api::BackupCycle::Create));
    p.GET("", router::Bind(ph, &api::BackupCycle::Query));
    p.GET(":id", router::Bind(ph, &api::BackupCycle::Get));
    p.PATCH(":id", router::Bind(ph, &api::BackupCycle::Update));
    p.DELETE(":id", router::Bind(ph, &api::BackupCycle::Delete));
    auto g = core.Group("backup");
    g.GET("", router::Bind(h, &api::Backup::Query));
    // The fixed names "export" and "import" stand at the same level as ":id" further down, so
    // neither word can serve as a backup id on these routes.
    g.GET("export", router::Bind(h, &api::Backup::Export));
    g.GET("download/:id", router::Bind(h, &api::Backup::Download));
    g.GET("import", router::Bind(h, &api::Backup::Import));
    // The archive's body goes to a file as it arrives, after the caller passed.
    auto upload = g.Group("upload", {router::Bind(h, &api::Backup::UploadSpool)});
    // The full path is "backup/upload". The nested group exists only to put the spooling handler
    // ahead of this one, which therefore finds the body already received.
    upload.POST("", router::Bind(h, &api::Backup::Upload));
    g.GET(":id", router::Bind(h, &api::Backup::Get));
    g.PATCH(":id", router::Bind(h, &api::Backup::Update));
    g.DELETE(":id", router::Bind(h, &api::Backup::Delete));
    // These routes are methods of the backup handler, which was given the configuration-database
    // logic for them; there is no handler of their own.
    auto cdb = core.Group("configDb");
    cdb.GET("download", router::Bind(h, &api::Backup::ConfigDbDownload));
    cdb.GET("collectionNames", router::Bind(h, &api::Backup::ConfigDbCollectionNames));
    cdb.POST("upload", router::Bind(h, &api::Backup::ConfigDbUpload));
  });
  return {};
}

}  // namespace nb::internal::app::module
