#pragma once
// The local data gateway: answers the data gateway's operations in process
// by routing each call, by table name, to the logic, data access or peer
// client that owns the data. Operations it has no road for do nothing and
// succeed. It acts for no user: reads see every record (the configured root
// user is the caller), writes check no permission, log nothing and publish
// nothing.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "apiclient/client/client.h"
#include "errors/errors.h"
#include "internal/app/bll/b_dept.h"
#include "internal/app/bll/b_role.h"
#include "internal/app/bll/b_setting.h"
#include "internal/app/bll/b_system_variable.h"
#include "internal/app/model/model/dashboards/m_dashboard.h"
#include "internal/app/model/model/m_keys.h"
#include "internal/app/model/model/records/m_record_reads.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/users/m_user.h"
#include "service/cache/gateway.h"

namespace nb::internal::app::bll {

class RowContext;

// Codes of the gateway.
inline constexpr std::int64_t kCodeGateway = 120180001;
inline constexpr std::int64_t kCodeMemberLookup = 120060004;
inline constexpr std::int64_t kCodeDashboardEntry = 120190010;
inline constexpr std::int64_t kCodeRowLayout = 120200012;
inline constexpr std::int64_t kCodeRecordLayout = 120200013;
inline constexpr std::int64_t kCodeDefinitionLayout = 120200014;
inline constexpr std::int64_t kCodeDefinitionRow = 120200015;
inline constexpr std::int64_t kCodeGatewayTransaction = 120020016;

// One column of a work table as its definition describes it.
struct ExcelColNameTypeExt {
  std::string Name, DataType, FieldType;
  bool Required = false;
  std::string RelateTo, DbType, Format, Layout, RelateName, SpecialObj;
  bool Unique = false, IsForeign = false;
  std::string RelateField;
  std::vector<std::string> Enum1, Enum_title1;
};

class DataLocalAcquire : public service::cache::NoopDataAquisitionClient {
 public:
  // The collaborators of the local gateway.
  struct Deps {
    std::shared_ptr<Dept> DeptBll;
    std::shared_ptr<model::TableSchema> TableModel;
    std::shared_ptr<model::TableData> TableDataModel;
    std::shared_ptr<model::TableRecord> TableRecordModel;
    std::shared_ptr<Setting> SettingBll;
    std::shared_ptr<SystemVariable> SystemVariableBll;
    std::shared_ptr<model::User> UserModel;
    std::shared_ptr<model::Dashboard> DashboardModel;
    std::shared_ptr<apiclient::Client> APIClient;
    std::shared_ptr<Role> RoleBll;
    std::shared_ptr<model::Catalog> CatalogModel;
    // The permission contexts a definition delete refreshes.
    std::shared_ptr<RowContext> Context;  // the permission context
    // The read caches the definition delete drops (optional: without Redis
    // only this process's), and the configured root user name.
    std::shared_ptr<model::Keys> Keys = std::make_shared<model::Keys>(nullptr);
    std::string RootUserName;
  };
  // Refuses without any collaborator, naming it.
  static errors::Result<std::shared_ptr<DataLocalAcquire>> New(Deps d);

  using Target = service::cache::Target;
  errors::Result<std::string> Get(const Ctx& ctx, std::string_view tableName, std::string_view project,
                                  std::string_view id, Target result) override;
  errors::Result<std::int64_t> Query(const Ctx& ctx, std::string_view tableName, std::string_view project,
                                     const json::Value& query, Target result) override;
  errors::Result<std::int64_t> QueryWarn(const Ctx& ctx, std::string_view project, std::string_view token,
                                         std::string_view archive, const json::Value& query,
                                         Target result) override;
  errors::Result<std::string> GetData(const Ctx& ctx, std::string_view project, std::string_view tableID,
                                      std::string_view id, Target result) override;
  errors::Result<void> QueryData(const Ctx& ctx, std::string_view project, std::string_view tableID,
                                 const json::Value& query, Target result) override;
  errors::Result<void> Post(const Ctx& ctx, std::string_view tableName, std::string_view project,
                            const json::Value& data, Target result) override;
  errors::Result<void> Update(const Ctx& ctx, std::string_view tableName, std::string_view project,
                              std::string_view id, const json::Value& data, Target result) override;
  errors::Result<void> Delete(const Ctx& ctx, std::string_view tableName, std::string_view project,
                              std::string_view id, Target result) override;

  // Run-time layouts and their migrations (on a context of their own).
  errors::Result<void> ChangeTableStruct(std::string_view project, std::string_view tableName,
                                         const service::entitys::TableSchema& def);
  // The table-record layout with the writer and time columns.
  errors::Result<void> ChangeTableRecordStruct(std::string_view project, std::string_view tableName,
                                               const service::entitys::TableSchema& def);
  errors::Result<void> ChangeTableStructStruct(std::string_view project, const service::entitys::TableSchema& def);
  errors::Result<service::reldb::DynRow> GetTableStruct(json::Map& doc, const service::entitys::TableSchema& def);
  // "creator" and "catalog" of the document reduced to ids.
  static errors::Result<void> addFormatedList(json::Map& doc);

  // The column descriptions of a work table by field key.
  errors::Result<std::map<std::string, ExcelColNameTypeExt>> getTableSchemaColsNameMap(const Ctx& ctx,
                                                                                       std::string_view project,
                                                                                       std::string_view tableID);

 private:
  explicit DataLocalAcquire(Deps d) : d_(std::move(d)) {}
  Deps d_;
  errors::Result<std::int64_t> queryUsers(const Ctx& ctx, std::string_view project,
                                          service::reldb::QueryOption query, const Target& result);
  errors::Result<std::int64_t> queryTables(const Ctx& ctx, std::string_view project,
                                           service::reldb::QueryOption query, const Target& result);
  errors::Result<void> postTable(const Ctx& ctx, std::string_view project, const json::Value& data);
  errors::Result<void> deleteTable(const Ctx& ctx, std::string_view project, const std::string& id);
  Caller root(const Ctx& ctx, std::string_view project) const;
  // A peer reply's result decoded into the target.
  static errors::Result<void> decodeReply(const apiclient::Reply& reply, const Target& result);
};

}  // namespace nb::internal::app::bll
