#pragma once
// Business logic of work-table definitions: the writes (create, replace,
// update, change of id) with their checks, migrations, transaction, cache
// invalidation, scheduler reload, role permission renames and operation log.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/b_global_rules.h"
#include "internal/app/bll/definitions/b_table_schema_rules.h"
#include "internal/app/bll/caller.h"
#include "json/value.h"
#include "service/clock/clock.h"
#include "logger/context.h"
#include "service/entitys/flow.h"
#include "service/entitys/table.h"
#include "service/flow/flow.h"
#include "service/reldb/query_option.h"
#include "service/web/schema/schema.h"

namespace nb::service::reldb {
class DynRow;
class Tx;
}  // namespace nb::service::reldb
namespace nb::service::mq {
class MQ;
}
namespace nb::apiclient {
class Client;
}
namespace nb::internal::app::executor {
class Executor;
}

namespace nb::internal::app::model {
class Keys;
class TableSchema;
class Log;
class Role;
}  // namespace nb::internal::app::model

namespace nb::internal::app::bll {

class LogWriter;

class Role;
class RowContext;

// What a definition write logs: the definition id, the new and the old data
// and the title passed to the flows.
struct TableLogRecord {
  std::string ID;
  json::Value NewData;
  json::Value OldData;
  std::string Title;
};

namespace testsupport {
struct TableSchemaWithoutRedis;
}

class TableSchema {
 public:
  using Ctx = nb::logger::Context;

  struct Deps {
    std::shared_ptr<model::TableSchema> TableModel;
    std::shared_ptr<model::Role> RoleModel;
    std::shared_ptr<model::Keys> Keys;  // the definition cache and the cached names
    std::shared_ptr<service::mq::MQ> MQ;
    std::shared_ptr<LogWriter> Logs;
    std::shared_ptr<bll::Role> RoleBll;
    std::shared_ptr<bll::RowContext> Context;  // the permission context
    // Runs the work a write's reply does not wait for (the flow start).
    std::shared_ptr<executor::Executor> Background;
    std::shared_ptr<service::clock::Clock> Clock;  // the time a table-change flow is told
    // Optional: without the flow source and start no flow starts.
    service::flow::TableFlowHooks FlowHooks;
    std::string RootUserName;
    // Optional: without it definitions are read without global settings.
    RuleQuery QueryRule;
    // Optional: the dashboard logic's delete of one dashboard, run on the
    // definition delete's transaction; without it the dashboard rows and
    // their links are deleted by the definition store.
    std::function<errors::Result<void>(service::reldb::Tx&, const Caller&, const std::string& dashboardId)>
        DeleteDashboard;
  };

  // The wiring's constructor: refuses without a required collaborator
  // (every pointer of Deps), naming the missing one.
  static errors::Result<std::shared_ptr<TableSchema>> New(Deps d);

  // Each write acts for the caller (project, user, request type, address).
  // `field` receives "id" or "title" beside a refusal of the id or title
  // check (empty otherwise); it is not part of the error, which callers pass
  // on as it is.
  errors::Result<service::web::schema::InsertedIDResult> Create(const Caller& in, json::Map& doc,
                                                                std::string* field = nullptr);
  errors::Result<void> Replace(const Caller& in, const std::string& id, json::Map& doc, std::string* field = nullptr);
  errors::Result<void> Update(const Caller& in, const std::string& id, json::Map& doc, std::string* field = nullptr);
  // Renames the definition id to doc["id"]; only the row of "table" changes.
  // The caller must be allowed to see the definition.
  errors::Result<void> Change(const Caller& in, const std::string& id, const json::Map& doc,
                              std::string* field = nullptr);

  // Deletes the definition with its dashboards, links, relations, asset
  // records, role grants and (device tables) system variable in one
  // transaction, then the department tables' references to it; the row
  // table stays. Needs the caller to see it; ErrNotFound for no definition.
  errors::Result<void> Delete(const Caller& in, const std::string& id);

  // ---- reads, narrowed to what the caller may see ----
  // True when the caller may see no table; otherwise the option's filter
  // is narrowed to the visible ids (administrators: unchanged).
  errors::Result<bool> filterPermission(const Caller& c,
                                        service::reldb::QueryOption& query);
  // The definitions of the option as maps (projection plus id and title),
  // with the count of all matching when asked for.
  errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> Query(const Caller& c,
                                                                        service::reldb::QueryOption query);
  // Root user, administrator, creator or a grant of a stored definition.
  errors::Result<bool> CanSee(const Caller& c, const std::string& id);
  // One definition as a map; empty when the caller may not see it.
  errors::Result<json::Map> Get(const Caller& c, const std::string& id);

  // The device tables of a driver whose device.groupId is the group, each
  // with its assets as "devices".
  errors::Result<json::Array> QueryDeviceByDriverAndGroupId(const Caller& c, const std::string& driverId,
                                                            const std::string& groupId);
  // Every device table with its simulated assets as "devices".
  errors::Result<json::Array> QueryEmulator(const Caller& c);

  // ---- relations ----
  // The child (parent) definitions with id and title, each once.
  errors::Result<std::vector<service::entitys::TableSchema>> GetChildTable(const Caller& c,
                                                                            const std::string& id);
  errors::Result<std::vector<service::entitys::TableSchema>> GetParentTable(const Caller& c,
                                                                             const std::string& id);
  errors::Result<json::Map> GetTableRelations(const Caller& c, const std::string& id,
                                              const std::string& mode);

  // ---- data points, commands, statistics ----
  // {"tags", "types"}: the device data points with their effective timeout,
  // the computed ones, the metric fields; with computed.auto also those of
  // the child device tables.
  errors::Result<json::Map> FindTagByID(const Caller& c, const std::string& id);
  errors::Result<json::Array> FindCommandsByID(const Caller& c, const std::string& id);
  errors::Result<json::Map> FindCommandsByIDs(const Caller& c,
                                              const std::vector<std::string>& ids);
  // The caller's device tables with their number of rows.
  errors::Result<std::pair<std::int64_t, json::Array>> StatsNodeUnderModel(const Caller& c);
  // Online, off and offline counts of the tables in query["tableIds"].
  errors::Result<json::Array> StatsQuery(const Caller& c,
                                         const json::Map& query);

  // Migrates "table" to the definition-row layout of the definition.
  errors::Result<void> ChangeTableStructStruct(const Caller& c, const service::entitys::TableSchema& def);
  // The definition row filled from the document (changed in place).
  errors::Result<service::reldb::DynRow> GetTableStruct(json::Map& doc, const service::entitys::TableSchema& def);
  // {"parent", "child"} of the related tables with their data points.
  errors::Result<std::map<std::string, std::vector<service::entitys::TableDeviceComputedStruct>>>
  GetTableRelationsTag(const Caller& c, const std::string& id);

  // Logs the change through the log writer (stored, announced)
  // and starts the flows of table events in the background. Failures end it
  // silently. Nothing at all for request type "service".
  void writeTableLog(const Caller& in, const std::string& message, const std::string& logType,
                     const TableLogRecord& record);
  // "creator" and "catalog" reduced to their ids.
  static errors::Result<void> addFormatedList(json::Map& doc);

 private:
  errors::Result<void> write(bool replace, const Caller& in, const std::string& id, json::Map& doc,
                             std::string* field);
  // Root user, administrator, creator or a grant; otherwise ErrNoPerm.
  errors::Result<void> checkVisible(const Caller& c,
                                    const std::string& id, const std::string& creatorId);
  // Every relateTo besides the platform kinds names a work table.
  errors::Result<void> checkRelateTo(const Caller& c, const std::string& ownId,
                                     const json::Value& layout);
  // Every check of a write that needs no store, then the definition row.
  errors::Result<service::reldb::DynRow> prepareWrite(json::Map& doc, const service::entitys::TableSchema& def,
                                                      bool record);
  Caller asRoot(const Caller& c) const;
  static service::reldb::QueryOption allRoleColumns();
  // Root user or administrator (a project without users has neither).
  errors::Result<bool> seesAll(const Caller& c, bool rootCounts);
  // The caller's permission context; empty for a project without users.
  errors::Result<json::Map> permissionContext(const Caller& c);
  // The warning service's rules; a failure is logged and reads go on without.
  std::vector<service::entitys::RuleDetailOutput> globalRules(const Caller& c);
  // The data points of one definition map into byId (first wins); returns
  // the auto flag of its computed settings.
  static bool collectTags(const json::Map& def, std::vector<json::Value>& order, std::set<std::string>& seen);
  errors::Result<json::Array> commands(const Caller& c, json::Map& def);
  // The display name the title cache keeps for an id ("" when none).
  std::string cachedTitle(const Ctx& ctx, const std::string& id);
  errors::Result<std::vector<service::entitys::TableSchema>> definitionsOf(const Caller& c,
                                                                           const std::vector<std::string>& ids);
  // The listed device tables, each checked for a text id and a device object.
  errors::Result<std::vector<json::Map>> deviceTables(const Caller& c);
  void invalidate(const Caller& c, const std::string& id);
  void publish(const Ctx& ctx, const std::vector<std::string>& topic, const std::string& payload);
  errors::Result<void> renameRolePermissions(const Caller& c, const std::string& oldId,
                                             const std::string& newId);
  // New's checks, Redis among them when redis is set.
  static errors::Result<std::shared_ptr<TableSchema>> build(Deps d, bool redis);
  // The logic tests build over this process's caches alone (no Redis).
  friend struct testsupport::TableSchemaWithoutRedis;
  explicit TableSchema(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::bll
