// Project backups: the backup records under "/backup" and the inert
// database-configuration routes under "/configDb".

#include "internal/app/api/a_backup.h"
#include "internal/app/bll/b_backup.h"
#include "internal/app/bll/b_log_writer.h"
#include "internal/app/model/model/m_backup.h"
#include "internal/app/module/module.h"
#include "internal/app/router/router.h"

namespace nb::internal::app::module {

errors::Result<void> BuildBackup(Deps& d, Offer& o) {
  constexpr std::string_view kName = "backup";
  auto roles = d.Need<model::Role>(kName, "model::Role");
  NB_TRY(roles);
  auto logs = d.Need<bll::LogWriter>(kName, "bll::LogWriter");
  NB_TRY(logs);
  auto model = model::Backup::New(d.DB);
  NB_TRY(model);
  const std::string root = d.Conf->App.Root.UserName;
  auto logic = bll::Backup::New(
      {.BackupModel = *model, .RoleModel = *roles, .Logs = *logs, .BackupDir = d.Conf->Backup, .RootUserName = root});
  NB_TRY(logic);
  auto configDb = std::make_shared<bll::ConfigDb>(*roles, root);
  d.Share(*logic);
  if (auto r = Check("api::Backup", {Required("Auth", d.Auth)}); !r) return r;
  auto h = std::make_shared<api::Backup>(d.Auth, *logic, configDb, std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout));
  o.Http.Add([h](const service::web::RouterGroup& core) {
    auto g = core.Group("backup");
    g.GET("", router::Bind(h, &api::Backup::Query));
    g.GET(":id", router::Bind(h, &api::Backup::Get));
    g.PATCH(":id", router::Bind(h, &api::Backup::Update));
    g.DELETE(":id", router::Bind(h, &api::Backup::Delete));
    auto cdb = core.Group("configDb");
    cdb.GET("download", router::Bind(h, &api::Backup::ConfigDbDownload));
    cdb.GET("collectionNames", router::Bind(h, &api::Backup::ConfigDbCollectionNames));
    cdb.POST("upload", router::Bind(h, &api::Backup::ConfigDbUpload));
  });
  return {};
}

}  // namespace nb::internal::app::module
