#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::router {

errors::Result<void> GrpcRouter::Register(service::grpc::server::Registrar& r) {
  {
    auto& svc = r.Service("core.AppService");
    auto p = Get<AppProvider>();
    svc.Unary("GetToken", p, &AppProvider::GetToken);
    svc.Unary("Query", p, &AppProvider::Query);
    svc.Unary("Get", p, &AppProvider::Get);
  }
  {
    auto& svc = r.Service("core.UserService");
    auto p = Get<UserProvider>();
    svc.Unary("Query", p, &UserProvider::Query);
    svc.Unary("Get", p, &UserProvider::Get);
    svc.Unary("Delete", p, &UserProvider::Delete);
    svc.Unary("Update", p, &UserProvider::Update);
    svc.Unary("Replace", p, &UserProvider::Replace);
    svc.Unary("Create", p, &UserProvider::Create);
    svc.Unary("GetCurrentUserInfo", p, &UserProvider::GetCurrentUserInfo);
  }
  {
    auto& svc = r.Service("core.LogService");
    auto p = Get<LogProvider>();
    svc.Unary("Create", p, &LogProvider::Create);
    svc.Unary("Get", p, &LogProvider::Get);
  }
  {
    auto& svc = r.Service("core.TableSchemaService");
    auto p = Get<TableSchemaProvider>();
    svc.Unary("Query", p, &TableSchemaProvider::Query);
    svc.Unary("QueryDeviceByDriverAndGroup", p, &TableSchemaProvider::QueryDeviceByDriverAndGroup);
    svc.Unary("QueryEmulator", p, &TableSchemaProvider::QueryEmulator);
    svc.Unary("Get", p, &TableSchemaProvider::Get);
    svc.Unary("Delete", p, &TableSchemaProvider::Delete);
    svc.Unary("Update", p, &TableSchemaProvider::Update);
    svc.Unary("Replace", p, &TableSchemaProvider::Replace);
    svc.Unary("Create", p, &TableSchemaProvider::Create);
    svc.Unary("StatsQuery", p, &TableSchemaProvider::StatsQuery);
  }
  {
    auto& svc = r.Service("core.TableRecordService");
    auto p = Get<TableRecordProvider>();
    svc.Unary("Query", p, &TableRecordProvider::Query);
    svc.Unary("Get", p, &TableRecordProvider::Get);
    svc.Unary("Delete", p, &TableRecordProvider::Delete);
    svc.Unary("Update", p, &TableRecordProvider::Update);
    svc.Unary("Replace", p, &TableRecordProvider::Replace);
    svc.Unary("Create", p, &TableRecordProvider::Create);
  }
  {
    auto& svc = r.Service("core.TableDataService");
    auto p = Get<TableDataProvider>();
    svc.Unary("Query", p, &TableDataProvider::Query);
    svc.Unary("QueryByTableId", p, &TableDataProvider::QueryByTableId);
    svc.Unary("Get", p, &TableDataProvider::Get);
    svc.Unary("Delete", p, &TableDataProvider::Delete);
    svc.Unary("DeleteMany", p, &TableDataProvider::DeleteMany);
    svc.Unary("Update", p, &TableDataProvider::Update);
    svc.Unary("Replace", p, &TableDataProvider::Replace);
    svc.Unary("Create", p, &TableDataProvider::Create);
    svc.Unary("CreateMany", p, &TableDataProvider::CreateMany);
    svc.Unary("FindTableDataDeptByDeptIDs", p, &TableDataProvider::FindTableDataDeptByDeptIDs);
    svc.Unary("UpdateMany", p, &TableDataProvider::UpdateMany);
    svc.Unary("GetWarningFilterIDs", p, &TableDataProvider::GetWarningFilterIDs);
  }
  {
    auto& svc = r.Service("core.CatalogService");
    auto p = Get<CatalogProvider>();
    svc.Unary("Query", p, &CatalogProvider::Query);
    svc.Unary("Get", p, &CatalogProvider::Get);
  }
  {
    auto& svc = r.Service("core.DeptService");
    auto p = Get<DeptProvider>();
    svc.Unary("Query", p, &DeptProvider::Query);
    svc.Unary("Get", p, &DeptProvider::Get);
  }
  {
    auto& svc = r.Service("core.DataQueryService");
    auto p = Get<DataProvider>();
    svc.Unary("PostLatest", p, &DataProvider::PostLatest);
    svc.Unary("GetQuery", p, &DataProvider::GetQuery);
    svc.Unary("PostQuery", p, &DataProvider::PostQuery);
  }
  {
    auto& svc = r.Service("core.MessageService");
    auto p = Get<MessageProvider>();
    svc.Unary("Create", p, &MessageProvider::Create);
  }
  {
    auto& svc = r.Service("core.RoleService");
    auto p = Get<RoleProvider>();
    svc.Unary("Query", p, &RoleProvider::Query);
    svc.Unary("Get", p, &RoleProvider::Get);
    svc.Unary("AdminRoleCheck", p, &RoleProvider::AdminRoleCheck);
  }
  {
    auto& svc = r.Service("core.SettingService");
    auto p = Get<SettingProvider>();
    svc.Unary("Query", p, &SettingProvider::Query);
  }
  {
    auto& svc = r.Service("core.SystemVariableService");
    auto p = Get<SystemVariableProvider>();
    svc.Unary("Query", p, &SystemVariableProvider::Query);
    svc.Unary("Get", p, &SystemVariableProvider::Get);
    svc.Unary("Delete", p, &SystemVariableProvider::Delete);
    svc.Unary("Update", p, &SystemVariableProvider::Update);
    svc.Unary("Replace", p, &SystemVariableProvider::Replace);
    svc.Unary("Create", p, &SystemVariableProvider::Create);
  }
  {
    auto& svc = r.Service("core.BackupService");
    auto p = Get<BackupProvider>();
    svc.Unary("Query", p, &BackupProvider::Query);
    svc.Unary("Get", p, &BackupProvider::Get);
    svc.Unary("Delete", p, &BackupProvider::Delete);
    svc.Unary("Update", p, &BackupProvider::Update);
    svc.Unary("Import", p, &BackupProvider::Import);
    svc.Unary("Export", p, &BackupProvider::Export);
    svc.ClientStream("Upload", p, &BackupProvider::Upload);
    svc.ServerStream("Download", p, &BackupProvider::Download);
  }
  return {};
}

}  // namespace nb::internal::app::router
