#include "internal/app/bll/b_table_data.h"

#include <vector>

#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/entitys/user.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

errors::Result<std::shared_ptr<TableData>> TableData::New(TableData parts) {
  if (auto r = module::Check("bll::TableData", {module::Required("RoleModel", parts.RoleModel),
                                                module::Required("TableSchemaModel", parts.TableSchemaModel),
                                                module::Required("TableDataModel", parts.TableDataModel),
                                                module::Required("Context", parts.Context),
                                                module::Required("Clock", parts.Clock)});
      !r)
    return errors::Err(r.error());
  return std::make_shared<TableData>(std::move(parts));
}

json::Time TableData::Now() const { return service::util::timex::Now(*Clock); }

namespace {

// The range reader of the permission context: the full read road of a row
// logic, as the root user on a service call.
class RootRangeRows final : public RangeRows {
 public:
  explicit RootRangeRows(std::shared_ptr<TableData> rows) : rows_(std::move(rows)) {}
  errors::Result<std::vector<json::Map>> RootQuery(const Caller& root, const std::string& tableId,
                                                   const std::string& queryText,
                                                   service::reldb::QueryOption query) override {
    entity::InputParam in;
    in.ProjectID = root.ProjectID;
    in.UserID = root.UserID;
    in.RequestType = root.RequestType;
    in.TableId = tableId;
    in.QueryString = queryText;
    in.Query = std::move(query);
    auto rows = rows_->Query(root, std::move(in));
    NB_TRY(rows);
    return std::move(rows->second);
  }

 private:
  std::shared_ptr<TableData> rows_;
};

}  // namespace

errors::Result<RowsOverContext> NewRows(RowContext::Deps context, TableData parts) {
  RowContext::Deps first = context;
  first.Ranges = nullptr;
  auto plain = RowContext::New(std::move(first));
  NB_TRY(plain);
  TableData rootParts = parts;
  rootParts.Context = *plain;
  auto root = TableData::New(std::move(rootParts));
  NB_TRY(root);
  context.Ranges = std::make_shared<RootRangeRows>(*root);
  auto real = RowContext::New(std::move(context));
  NB_TRY(real);
  parts.Context = *real;
  auto rows = TableData::New(std::move(parts));
  NB_TRY(rows);
  return RowsOverContext{.Context = *real, .Rows = *rows};
}

std::function<void(const Caller&, const std::vector<std::string>&)> ContextRefresher(
    const std::shared_ptr<TableData>& logic) {
  return ContextRefresher(logic ? logic->Context : nullptr);
}

// ---- forwards to the permission context ----

errors::Result<json::Map> TableData::GetCurrentUserInfo(const Caller& c) { return Context->GetCurrentUserInfo(c); }
errors::Result<RowScope> TableData::GetFilterIDs(const Caller& c) { return Context->GetFilterIDs(c); }
errors::Result<json::Map> TableData::filterPermissionDataSQLV2(const Caller& c, const std::string& queryText,
                                                               const json::Map& userInfo,
                                                               const json::Array& permissions,
                                                               const std::string& operation) {
  return Context->filterPermissionDataSQLV2(c, queryText, userInfo, permissions, operation);
}
errors::Result<bool> TableData::Narrowed(const Caller& c) { return Context->Narrowed(c); }
errors::Result<bool> TableData::NarrowRowFilter(const Caller& c, const std::string& queryText,
                                                const entitys::TableSchema& def, json::Map& filter,
                                                const std::string& operation) {
  return Context->NarrowRowFilter(c, queryText, def, filter, operation);
}
errors::Result<bool> TableData::NarrowRowFilter(const Caller& c, const entitys::TableSchema& def,
                                                const std::string& operation, service::reldb::QueryOption& option) {
  return Context->NarrowRowFilter(c, def, operation, option);
}
errors::Result<json::Map> TableData::GetUserInfoInit(const Caller& c, const entitys::User& user) {
  return Context->GetUserInfoInit(c, user);
}
errors::Result<json::Map> TableData::GetUserInfo(const Caller& c, const entitys::User& user) {
  return Context->GetUserInfo(c, user);
}
errors::Result<json::Map> TableData::GetUserInfoOld(const Caller& c, const entitys::User& user) {
  return Context->GetUserInfoOld(c, user);
}
errors::Result<json::Map> TableData::LoginContext(const Caller& c) { return Context->LoginContext(c); }
errors::Result<void> TableData::RefreshUserInfo(const Caller& c, const std::vector<std::string>& userIds) {
  return Context->RefreshUserInfo(c, userIds);
}
errors::Result<void> TableData::RefreshRoleUserInfo(const Caller& c, const std::vector<std::string>& roleIds) {
  return Context->RefreshRoleUserInfo(c, roleIds);
}
void TableData::GrantsDropped(const Caller& c, const std::vector<std::string>& roleIds,
                              const std::vector<std::string>& userIds) {
  Context->GrantsDropped(c, roleIds, userIds);
}
void TableData::RefreshDepartmentUsers(const Caller& c, const std::string& tableId,
                                       const std::vector<std::string>& rowIds) {
  Context->RefreshDepartmentUsers(c, tableId, rowIds);
}
errors::Result<bool> TableData::filterPermission(const Caller& c, service::reldb::QueryOption& query) {
  return Context->filterPermission(c, query);
}
errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> TableData::QueryTableSchema(
    const Caller& c, service::reldb::QueryOption query) {
  return Context->QueryTableSchema(c, std::move(query));
}
errors::Result<json::Map> TableData::GetTableSchema(const Caller& c, const std::string& tableId) {
  return Context->GetTableSchema(c, tableId);
}
errors::Result<void> TableData::AnalyzeFilterDataSettingOld(const Caller& c,
                                                            const std::vector<entitys::DataSetting>& settings,
                                                            RowScope& out) {
  return Context->AnalyzeFilterDataSettingOld(c, settings, out);
}
errors::Result<std::pair<DeptIDs, RowScope>> TableData::GetFilterIDsWithDeptV2(const Caller& c) {
  return Context->GetFilterIDsWithDeptV2(c);
}
errors::Result<RowScope> TableData::GetFilterIDsOld(const Caller& c) { return Context->GetFilterIDsOld(c); }
errors::Result<std::pair<std::vector<std::string>, RowScope>> TableData::GetFilterIDsWithDept(const Caller& c) {
  return Context->GetFilterIDsWithDept(c);
}
errors::Result<RowScope> TableData::QueryTableDataDeptByDept(const Caller& c, const std::string& tableId,
                                                             const json::Array& deptIds) {
  return Context->QueryTableDataDeptByDept(c, tableId, deptIds);
}
errors::Result<RowScope> TableData::QueryTableDataDeptByDeptOld(const Caller& c, const json::Array& deptIds) {
  return Context->QueryTableDataDeptByDeptOld(c, deptIds);
}
errors::Result<RowScope> TableData::QueryTableDataUserByUser(const Caller& c,
                                                             const std::vector<std::string>& userIds) {
  return Context->QueryTableDataUserByUser(c, userIds);
}
errors::Result<RowScope> TableData::GetWarningFilterIDs(const Caller& c) { return Context->GetWarningFilterIDs(c); }
errors::Result<RowScope> TableData::GetWarningFilterIDsOld(const Caller& c) {
  return Context->GetWarningFilterIDsOld(c);
}
errors::Result<json::Map> TableData::filterPermissionDataSQLAddV2(const Caller& c, const std::string& queryText,
                                                                  const entitys::UserSchema& reference,
                                                                  const json::Array& permissions,
                                                                  const std::string& operation) {
  return Context->filterPermissionDataSQLAddV2(c, queryText, reference, permissions, operation);
}
errors::Result<json::Map> TableData::filterPermissionDataSQLAddAppV2(const Caller& c, const std::string& queryText,
                                                                     const entitys::UserSchema& reference,
                                                                     const json::Array& permissions,
                                                                     const std::string& operation) {
  return Context->filterPermissionDataSQLAddAppV2(c, queryText, reference, permissions, operation);
}

}  // namespace nb::internal::app::bll
