#pragma once
// Data access of work-table definitions: the rows of "table" and the side
// tables that hang on a definition ("table_dashboard", "table_relations",
// "table_record"), the transactional writes with one repair and one retry,
// the row-table migrations and the relation rows between work tables.
//
// Built by TableSchema::New(store); the store is required.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "logger/context.h"
#include "service/entitys/table.h"
#include "internal/app/model/model/m_store.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::internal::app::model {

using Ctx = nb::logger::Context;
using service::reldb::QueryOption;

// Codes of the definition store.
inline constexpr std::int64_t kCodeTableIDBlank = 120200027;
inline constexpr std::int64_t kCodeTableIDChars = 120200024;
inline constexpr std::int64_t kCodeTableIDTaken = 120200028;
inline constexpr std::int64_t kCodeTitleBlank = 120010002;
inline constexpr std::int64_t kCodeTitleTaken = 120010003;
inline constexpr std::int64_t kCodeReadCreators = 120050024;
inline constexpr std::int64_t kCodeReadCatalogs = 120050013;
inline constexpr std::int64_t kCodeReadDashboards = 120050016;
inline constexpr std::int64_t kCodeReadDashboardLinks = 120060005;
inline constexpr std::int64_t kCodeNoRowValue = 120050015;
inline constexpr std::int64_t kCodeTransaction = 120020016;
inline constexpr std::int64_t kCodeDashboardIDEmpty = 120190018;
inline constexpr std::int64_t kCodeSetColumns = 120040001;
inline constexpr std::int64_t kCodeReadParents = 120200025;
inline constexpr std::int64_t kCodeReadChildren = 120200026;

// A work-table id and its archive table "<id>_@archive" fit every dialect's
// identifier limit (PostgreSQL cuts names at 63 bytes).
inline constexpr std::size_t kTableIDMaxBytes = 54;

// The archive table of a row table is named by its id and this suffix.
inline constexpr const char* kArchiveSuffix = "_@archive";

// Ids that name the service's own Redis keys or an archive table.
bool ReservedTableID(std::string_view id);

// Decodes in place one definition row read with a run-time layout: the
// "function" text becomes its list, feature members their JSON object or
// list (text that is neither stays; empty text is an empty object), fixed
// members lose null and empty values, zero times and every other member are
// dropped. With a projection only its members stay; with fillFeatures every
// feature (of the projection) that held no text gets an empty object.
errors::Result<void> DecodeDefinitionRow(json::Map& row, const json::Map* projection, bool fillFeatures);

class TableSchema {
 public:
  // With Redis, RowView keeps the views it read (see there).
  static errors::Result<std::shared_ptr<TableSchema>> New(std::shared_ptr<service::reldb::Store> store,
                                                          std::shared_ptr<service::redisdb::Client> redis = nullptr);

  // Holds the definition ids and titles of project: checking that one is free and the
  // write that takes it run under one hold, so concurrent writes never both
  // take it.
  service::threads::KeyedMutex::Hold HoldNames(std::string_view project) {
    return store_->HoldNames(project, "table");
  }
  // ---- checks ----
  // The catalogs are not used (kept for the callers' symmetry).
  errors::Result<void> CheckID(const Ctx& ctx, std::string_view project, const std::string& id,
                               const std::string& oldId, const service::entitys::CatalogSchema* catalog,
                               const service::entitys::CatalogSchema* oldCatalog);
  // The stored ids other than `except` equal to id without regard to case.
  errors::Result<std::int64_t> CountIDFolded(const Ctx& ctx, std::string_view project, const std::string& id,
                                             const std::string& except);
  errors::Result<void> CheckTitle(const Ctx& ctx, std::string_view project, const std::string& id,
                                  const std::string& title, const service::entitys::CatalogSchema* catalog);
  // The definitions the user created, then the granted ids of the
  // permission context ("tableFilterPermission") that are stored.
  errors::Result<std::vector<std::string>> GetFilterIDs(const Ctx& ctx, std::string_view project,
                                                        const std::string& userId, const json::Map& permissions);

  // ---- reads ----
  errors::Result<std::int64_t> Count(const Ctx& ctx, std::string_view project, QueryOption query);
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::Table>>> Query(const Ctx& ctx,
                                                                                     std::string_view project,
                                                                                     QueryOption query);
  errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> QueryDynamic(
      const Ctx& ctx, std::string_view project, QueryOption query, const service::entitys::TableSchema& def);
  using View = std::shared_ptr<const service::entitys::TableSchema>;
  // What the row reads and writes use of definition id (its schema,
  // permission, function, showField, dataSource and creator), null when
  // there is none. This
  // process keeps each view while the project's definition stamp in Redis
  // stands; every definition write puts a new one when it drops the cached
  // definition, so a change by any process is read by the next call of
  // every process. Without Redis the view is read each time.
  errors::Result<View> RowView(const Ctx& ctx, std::string_view project, const std::string& id);
  // No definition with the id gives an empty definition (empty ID).
  errors::Result<service::entitys::Table> Get(const Ctx& ctx, std::string_view project, const std::string& id);
  errors::Result<json::Map> GetDynamic(const Ctx& ctx, std::string_view project, const std::string& id,
                                       const service::entitys::TableSchema& def);
  errors::Result<std::vector<service::entitys::TableSchema>> GetDeptTypeTable(const Ctx& ctx,
                                                                               std::string_view project);

  // ---- transactional writes (one repair, one retry) ----
  // row: the definition row of FillDefinitionRow; null fails with 120050015.
  errors::Result<void> CreateWrap(const Ctx& ctx, std::string_view project, DynRow* row,
                                  const service::entitys::TableSchema& def,
                                  const std::vector<service::entitys::TableRelations>& relations);
  errors::Result<void> UpdateWrap(const Ctx& ctx, std::string_view project, const std::string& id,
                                  const DynRow* row, const service::entitys::TableSchema& def,
                                  const json::Map& setColumns,
                                  const std::vector<service::entitys::TableRelations>& relations);
  errors::Result<void> ReplaceWrap(const Ctx& ctx, std::string_view project, const std::string& id, DynRow* row,
                                   const service::entitys::TableSchema& def,
                                   const std::vector<service::entitys::TableRelations>& relations);
  // The steps of each wrap inside the transaction tx.
  errors::Result<void> CreateWrapTx(service::reldb::Tx& tx, const Ctx& ctx, std::string_view project, DynRow& row,
                                    const service::entitys::TableSchema& def,
                                    const std::vector<service::entitys::TableRelations>& relations);
  errors::Result<void> UpdateWrapTx(service::reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                    const std::string& id, const DynRow& row, const service::entitys::TableSchema& def,
                                    const json::Map& setColumns,
                                    const std::vector<service::entitys::TableRelations>& relations);
  errors::Result<void> ReplaceWrapTx(service::reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                     const std::string& id, DynRow& row, const service::entitys::TableSchema& def,
                                     const std::vector<service::entitys::TableRelations>& relations);

  // What a definition delete removes, in one transaction (400, 120020016 on
  // failure, nothing of it stored): the definition row, each linked
  // dashboard (through deleteDashboard, on this transaction), the
  // definition's "table_dashboard", "table_relations" and "table_record"
  // rows, the role grants (each role id to its new permission list) and,
  // for a device table, its "system_variable". The row table stays.
  struct DeleteParts {
    std::vector<std::string> dashboards;
    std::function<errors::Result<void>(service::reldb::Tx&, const std::string& dashboardId)> deleteDashboard;
    // Without deleteDashboard and with blankMembers, a dashboard's delete
    // also blanks the "dashboard" members that name it (matched as literal
    // text) in roles, users and the work table rowTables[dashboard] ("" or
    // absent: none).
    bool blankMembers = false;
    std::map<std::string, std::string> rowTables;
    // The permission list of a role or user without the grants that name
    // the table; nullopt: it names none. Every role and user is read and
    // rewritten inside the transaction.
    std::function<std::optional<std::vector<std::string>>(const std::vector<std::string>&)> withoutGrants;
    bool device = false;
  };
  // The roles and users whose permissions lost the table's grants.
  struct Regranted {
    std::vector<std::string> roles, users;
  };
  errors::Result<Regranted> DeleteWrap(const Ctx& ctx, std::string_view project, const std::string& id,
                                       const DeleteParts& parts);
  // The dashboard delete of a definition delete when no dashboard logic is
  // wired: the "dashboard" row and its "table_dashboard" and
  // "dashboard_focus" rows.
  static errors::Result<void> DeleteDashboardTx(service::reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                                const std::string& dashboardId);
  // That delete, and the "dashboard" members naming the dashboard blanked in
  // roles, users and the work table rowTable ("" none).
  static errors::Result<void> DeleteDashboardAndMembers(service::reldb::Access& store, const Ctx& ctx,
                                                        std::string_view project, const std::string& dashboardId,
                                                        const std::string& rowTable);
  // Drops the entries naming the deleted table from the "tableSetting" of
  // every row of the department table, in one transaction; rows that lose
  // nothing are not written.
  errors::Result<void> RemoveDeptTableSetting(const Ctx& ctx, std::string_view project, const std::string& deptTable,
                                              const std::string& deletedId);

  // Renames the definition id; its row table and archive table follow it.
  errors::Result<void> ChangeID(const Ctx& ctx, std::string_view project, const std::string& id,
                                const std::string& newId);

  // ---- migrations (with a fresh context: they outlive the request) ----
  // "table" to the definition-row layout of the definition.
  errors::Result<void> ChangeDefinitionStruct(std::string_view project, const service::entitys::TableSchema& def);
  errors::Result<void> ChangeTableStruct(std::string_view project, std::string_view table,
                                         const service::entitys::TableSchema& def);
  errors::Result<void> ChangeTableRecordStruct(std::string_view project, std::string_view table,
                                               const service::entitys::TableSchema& def);
  // The record layout with the writer and time columns before the links
  // (the records the data gateway writes).
  errors::Result<void> ChangeWrittenRecordStruct(std::string_view project, std::string_view table,
                                                 const service::entitys::TableSchema& def);
  // The feature entries of the definitions, each once, in order of first
  // appearance (a definition that does not convert fails).
  static errors::Result<std::vector<std::string>> FeatureUnion(const std::vector<service::entitys::Table>& tables);
  // The union of the features of the definitions on the page query names:
  // the page read for them alone, without a count.
  errors::Result<std::vector<std::string>> PageFeatures(const Ctx& ctx, std::string_view project, QueryOption query);
  // Empty rows of the definition-row read types (single / list).
  static DynRow GetTableEmptyStruct(const service::entitys::TableSchema& def);
  static DynRows GetTableEmptyStructList(const service::entitys::TableSchema& def);

  // ---- relations between work tables ----
  // One row per "object"/"array" property whose relate.id is text.
  static std::vector<service::entitys::TableRelations> GetTableRelations(const service::entitys::TableSchema& def);
  // The ids of the tables relating to this one (children) and of those it
  // relates to (parents), one per relation row, in store order.
  errors::Result<std::vector<std::string>> GetChildTable(const Ctx& ctx, std::string_view project,
                                                         const std::string& id);
  errors::Result<std::vector<std::string>> GetParentTable(const Ctx& ctx, std::string_view project,
                                                          const std::string& id);
  // {"parent", "child", "relateKeys"} of the directly related tables; mode
  // "treeMark" keeps parents with a property marked treeMark true, "noDept"
  // leaves out department tables, any other mode keeps all.
  errors::Result<json::Map> GetTableRelationsByDB(const Ctx& ctx, std::string_view project, const std::string& id,
                                                  const std::string& mode);
  // The device tables (other than this one) that relate to it, with their
  // schema, device and computed settings.
  errors::Result<std::vector<json::Map>> GetChildDataTable(const Ctx& ctx, std::string_view project,
                                                           const std::string& id);
  // One asset of a work table as {"id", "_settings": {"device": ...}} (its
  // asset record's device settings); ErrNotFound when the row is missing.
  errors::Result<json::Map> AssetSettings(const Ctx& ctx, std::string_view project, const std::string& table,
                                          const std::string& assetId);
  // The rows of a device table as {"id", the named columns, "_settings":
  // {"device": ...}} with the device settings of their asset records.
  errors::Result<std::vector<json::Map>> DeviceAssets(const Ctx& ctx, std::string_view project, const std::string& table,
                                                      const std::vector<std::string>& columns);
  // Rows of a work table matching the filter (no visibility applied).
  errors::Result<std::int64_t> CountRows(const Ctx& ctx, std::string_view project, const std::string& table,
                                         json::Map filter);

  // {"parent": [...], "child": [...]} of the directly related tables with
  // their device and computed settings.
  errors::Result<std::map<std::string, std::vector<service::entitys::TableDeviceComputedStruct>>>
  GetTableRelationsByDBTag(const Ctx& ctx, std::string_view project, const std::string& id);

 private:
  struct KeptViews;
  TableSchema(std::shared_ptr<service::reldb::Store> store, std::shared_ptr<service::redisdb::Client> redis);
  errors::Result<void> MigrateTo(std::string_view project, std::string_view table, const RowTypePtr& type);
  std::shared_ptr<service::reldb::Store> store_;
  std::shared_ptr<service::redisdb::Client> redis_;
  std::shared_ptr<KeptViews> kept_;
};

}  // namespace nb::internal::app::model
