#pragma once
// Row logic of work tables: the caller's permission context, the narrowing
// of row filters to what the caller may see, the column map, and the read
// road (list query with its decorations, grouped reads with realtime
// aggregates, single-row read).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/entity/input_param.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/m_table_data.h"
#include "internal/app/model/model/m_table_record.h"
#include "internal/app/model/model/m_table_schema.h"
#include "json/value.h"
#include "logger/context.h"
#include "service/entitys/table.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::internal::app::bll {

// Codes of the row logic.
inline constexpr std::int64_t kCodeColumnMap = 123456789;
inline constexpr std::int64_t kCodeTimeCondition = 120050006;
inline constexpr std::int64_t kCodeFocusRows = 120220009;
inline constexpr std::int64_t kCodeRolesOfContext = 120210017;
inline constexpr std::int64_t kCodeIDOfContext = 120210018;
inline constexpr std::int64_t kCodeLoginCache = 120210028;
inline constexpr std::int64_t kCodeSourceCount = 120210035;
inline constexpr std::int64_t kCodeSourceNoCount = 120210037;
inline constexpr std::int64_t kCodeSourceCountText = 120210038;

// The data service's proxy of a work table bound to a data interface: the
// reply body of the interface named by key, called with body as JSON.
class DataInterface {
 public:
  virtual ~DataInterface() = default;
  virtual errors::Result<std::string> DataInterfaceProxy(const nb::logger::Context& ctx, std::string_view project,
                                                         const std::string& key, const json::Value& body) = 0;
};

using Rows = std::vector<json::Map>;
using CountRows = std::pair<std::int64_t, Rows>;

class TableData {
 public:
  std::shared_ptr<model::Role> RoleModel;
  std::shared_ptr<model::TableSchema> TableSchemaModel;
  std::shared_ptr<model::TableData> TableDataModel;
  std::shared_ptr<model::TableRecord> TableRecordModel;  // optional: without it rows get no `_settings`
  std::shared_ptr<service::redisdb::Client> RedisDB;     // optional: login cache and realtime values
  std::shared_ptr<DataInterface> Peer;                   // optional: without it data-interface tables read empty
  std::string RootUserName;

  // The wiring's constructor: refuses without RoleModel, TableSchemaModel or
  // TableDataModel (named in the error).
  static errors::Result<std::shared_ptr<TableData>> New(TableData parts);

  // The user's permission context: "isAdmin" (true for the root user only;
  // "isSuper" also for holders of the administrator role), "isApp", and
  // "tableFilterPermission", the work-table ids that the user's roles grant.
  errors::Result<json::Map> GetCurrentUserInfo(const nb::logger::Context& ctx, std::string_view project,
                                               const std::string& userId);

  // ---- visibility ----
  // The visible-row scope of the user: "nodeInUser" of his context in the
  // login cache ("<project>:loginInfo"); none cached: computed afresh.
  errors::Result<std::vector<service::entitys::FilterTableAndData>> GetFilterIDs(const nb::logger::Context& ctx,
                                                                                 std::string_view project,
                                                                                 const std::string& userId);
  // The query text as a query document whose "filter" must also meet one
  // of the permission conditions of the operation ("view" or "edit").
  errors::Result<json::Map> filterPermissionDataSQLV2(const nb::logger::Context& ctx, std::string_view project,
                                                      const std::string& queryText, const json::Map& userInfo,
                                                      const json::Array& permissions, const std::string& operation);
  // Whether the caller is narrowed at all (neither the root user nor an
  // administrator).
  errors::Result<bool> Narrowed(const nb::logger::Context& ctx, std::string_view project, const std::string& userId);
  // Narrows the filter of a narrowed caller's read of the definition's rows
  // by the conditions of the operation ("view" or "edit") and the visible-row
  // scope. False: the caller sees nothing (answer empty). Every row read of
  // a narrowed caller goes through here.
  errors::Result<bool> NarrowRowFilter(const nb::logger::Context& ctx, std::string_view project,
                                       const std::string& userId, const std::string& queryText,
                                       const service::entitys::TableSchema& def, json::Map& filter,
                                       const std::string& operation = "view");

  // ---- column map ----
  // Column key (the property's "key", else its property key) to its
  // description (ExcelColNameTypeExt as JSON); no definition gives {}.
  errors::Result<json::Map> getTableSchemaColsNameMap(const nb::logger::Context& ctx, std::string_view project,
                                                      const std::string& tableId);
  // The same from a definition in hand.
  static errors::Result<json::Map> ColumnMapOf(const service::entitys::TableSchema& def);

  // ---- reads ----
  errors::Result<CountRows> Query(const Caller& c, entity::InputParam in);
  // Query after reading the definition; an empty table id is 120010006.
  errors::Result<CountRows> QueryByTableId(const Caller& c, entity::InputParam in);
  // One row as the caller may see it; {} when there is nothing to see.
  errors::Result<json::Map> Get(const Caller& c, std::string_view project, std::string_view archive,
                                const json::Value& id, const std::string& userId, const std::string& tableId);

 private:
  struct ReadPlan;
  errors::Result<CountRows> QueryPlain(const Caller& c, const entity::InputParam& in, ReadPlan& plan);
  errors::Result<CountRows> QueryGrouped(const Caller& c, const entity::InputParam& in, ReadPlan& plan);
  errors::Result<CountRows> QuerySource(const Caller& c, const entity::InputParam& in, const std::string& key,
                                        const std::string& countKey, const std::string& body);
  // Whether the visible-row scope of the user holds the row.
  errors::Result<bool> ScopeHolds(const nb::logger::Context& ctx, std::string_view project, const std::string& userId,
                                  const std::string& tableId, const json::Value& id);
  errors::Result<json::Map> ContextOf(const nb::logger::Context& ctx, std::string_view project,
                                      const std::string& userId);
};

}  // namespace nb::internal::app::bll
