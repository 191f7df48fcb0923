// The local data gateway and the read seams it needs (catalogs, dashboards,
// system variables, the peer-client facade). Shared as the gateway
// interface for the logic that reads by table name.

#include "apiclient/client/client.h"
#include "internal/app/bll/b_interfaces.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "internal/app/model/model/dashboards/m_dashboard.h"
#include "internal/app/model/model/records/m_record_reads.h"
#include "internal/app/module/module.h"
#include "service/flow/flow.h"

namespace nb::internal::app::module {

// Gathers collaborators that earlier modules shared, adds a catalog store and a dashboard store of
// its own, and builds one gateway object over them. Each Need returns an error naming the missing
// piece, so this must be built after the modules that share those types. The finished gateway is
// first bound to the late gateway, if one was shared, and then offered under two types.
errors::Result<void> BuildInterfaces(Deps& d, Offer&) {
  constexpr std::string_view kName = "interfaces";
  auto dept = d.Need<bll::Dept>(kName, "bll::Dept");
  NB_TRY(dept);
  auto tables = d.Need<model::TableSchema>(kName, "model::TableSchema");
  NB_TRY(tables);
  auto rows = d.Need<model::TableData>(kName, "model::TableData");
  NB_TRY(rows);
  auto records = d.Need<model::TableRecord>(kName, "model::TableRecord");
  NB_TRY(records);
  auto context = d.Need<bll::RowContext>(kName, "bll::RowContext");
  NB_TRY(context);
  auto setting = d.Need<bll::Setting>(kName, "bll::Setting");
  NB_TRY(setting);
  auto users = d.Need<model::User>(kName, "model::User");
  NB_TRY(users);
  auto role = d.Need<bll::Role>(kName, "bll::Role");
  NB_TRY(role);

  auto variableLogic = d.Need<bll::SystemVariable>(kName, "bll::SystemVariable");
  NB_TRY(variableLogic);
  // Catalogs and dashboards are built here from the database and handed to the gateway alone; they
  // are not shared, so a later module cannot get these two objects through Need.
  auto catalogs = model::Catalog::New(d.DB);
  NB_TRY(catalogs);
  auto dashboards = model::Dashboard::New(d.DB);
  NB_TRY(dashboards);
  auto peers = d.Need<apiclient::Client>(kName, "apiclient::Client");
  NB_TRY(peers);

  auto gateway = bll::DataLocalAcquire::New({.DeptBll = *dept,
                                             .TableModel = *tables,
                                             .TableDataModel = *rows,
                                             .TableRecordModel = *records,
                                             .SettingBll = *setting,
                                             .SystemVariableBll = *variableLogic,
                                             .UserModel = *users,
                                             .DashboardModel = *dashboards,
                                             .APIClient = *peers,
                                             .RoleBll = *role,
                                             .CatalogModel = *catalogs,
                                             .Context = *context,
                                             .Keys = std::make_shared<model::Keys>(d.RedisDB),
                                             .RootUserName = d.Conf->App.Root.UserName});
  // This is the last step that can fail. An error up to here leaves nothing bound and nothing
  // shared, so later modules never see a half-built gateway.
  NB_TRY(gateway);
  // The flow triggers were handed out before the gateway existed.
  if (auto late = d.Optional<service::flow::LateGateway>(kName, "service::flow::LateGateway")) late->Bind(*gateway);
  d.Share<bll::DataLocalAcquire>(*gateway);
  // Deps looks objects up by the exact type named at Share, so an entry for the concrete class is
  // not found by a module asking for the interface. The cast comes before storing because Deps
  // keeps a shared_ptr<void> and casts it straight back to the requested type. Both entries own
  // the same object.
  d.Share<service::cache::DataAquisitionClient>(
      std::static_pointer_cast<service::cache::DataAquisitionClient>(*gateway));
  return {};
}

}  // namespace nb::internal::app::module
