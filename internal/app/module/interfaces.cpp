// The local data gateway and the read seams it needs (catalogs, dashboards,
// system variables, the peer-client facade). Shared as the gateway
// interface for the logic that reads by table name.

#include "apiclient/client/client.h"
#include "apiclient/warning/rule_client.h"
#include "internal/app/bll/b_interfaces.h"
#include "internal/app/bll/b_table_data.h"
#include "internal/app/model/model/m_dashboard.h"
#include "internal/app/model/model/m_record_reads.h"
#include "internal/app/module/module.h"

namespace nb::internal::app::module {

errors::Result<void> BuildInterfaces(Deps& d, Offer&) {
  constexpr std::string_view kName = "interfaces";
  auto dept = d.Need<bll::Dept>(kName, "bll::Dept");
  if (!dept) return errors::Err(dept.error());
  auto tables = d.Need<model::TableSchema>(kName, "model::TableSchema");
  if (!tables) return errors::Err(tables.error());
  auto rows = d.Need<model::TableData>(kName, "model::TableData");
  if (!rows) return errors::Err(rows.error());
  auto rowLogic = d.Need<bll::TableData>(kName, "bll::TableData");
  if (!rowLogic) return errors::Err(rowLogic.error());
  auto setting = d.Need<bll::Setting>(kName, "bll::Setting");
  if (!setting) return errors::Err(setting.error());
  auto users = d.Need<model::User>(kName, "model::User");
  if (!users) return errors::Err(users.error());
  auto role = d.Need<bll::Role>(kName, "bll::Role");
  if (!role) return errors::Err(role.error());

  auto variables = model::SystemVariable::New(d.DB);
  if (!variables) return errors::Err(variables.error());
  auto variableLogic = bll::SystemVariable::New({.SystemVariableModel = *variables, .RedisDB = d.RedisDB});
  if (!variableLogic) return errors::Err(variableLogic.error());
  auto catalogs = model::Catalog::New(d.DB);
  if (!catalogs) return errors::Err(catalogs.error());
  auto dashboards = model::Dashboard::New(d.DB);
  if (!dashboards) return errors::Err(dashboards.error());
  // Optional peers: without a built facade the calls fail as "获取客户端错误,%s".
  auto peers = d.Optional<apiclient::Client>("interfaces", "apiclient::Client");
  if (!peers) peers = std::make_shared<apiclient::PendingClient>(d.Optional<apiclient::warning::RuleClient>("interfaces", "apiclient::warning::RuleClient"));

  auto gateway = bll::DataLocalAcquire::New({.DeptBll = *dept,
                                             .TableModel = *tables,
                                             .TableDataModel = *rows,
                                             .TableRecordModel = (*rowLogic)->TableRecordModel,
                                             .SettingBll = *setting,
                                             .SystemVariableBll = *variableLogic,
                                             .UserModel = *users,
                                             .DashboardModel = *dashboards,
                                             .APIClient = peers,
                                             .RoleBll = *role,
                                             .CatalogModel = *catalogs,
                                             .TableDataBll = *rowLogic,
                                             .DB = d.DB,
                                             .RedisDB = d.RedisDB,
                                             .RootUserName = d.Conf->App.Root.UserName});
  if (!gateway) return errors::Err(gateway.error());
  d.Share(*variables);
  d.Share(*variableLogic);
  d.Share(*gateway);
  d.Share(std::static_pointer_cast<service::cache::DataAquisitionClient>(*gateway));
  return {};
}

}  // namespace nb::internal::app::module
