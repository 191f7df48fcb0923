#pragma once
// The caller's permission context and what it decides about rows: who is
// narrowed at all, the context computed at login and kept in the login
// cache, its refresh after changes of roles, links and settings, the
// visible-row and warning scopes, the permission conditions of row reads and
// writes (view, edit, add) and the work tables a user may see. The row logic
// (bll::RowWrites) reads rows through it; callers that only need the
// context include this header, not the row logic's.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "json/value.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/reldb/query_option.h"

namespace nb::service::clock {
class Clock;
}
namespace nb::internal::app::model {
class Role;
class TableSchema;
class TableData;
class User;
class Setting;
class Dashboard;
class Dept;
class Keys;
}  // namespace nb::internal::app::model

namespace nb::internal::app::bll {

// A visible-row scope: entries in the order produced; a table without entry
// has no visible row, and readers of rows take a table's first entry.
using RowScope = std::vector<service::entitys::FilterTableAndData>;
// Department-type table id -> ids of department rows.
using DeptIDs = std::map<std::string, std::vector<std::string>>;

// Codes of the permission context and the scopes.
inline constexpr std::int64_t kCodeRolesOfContext = 120210017;
inline constexpr std::int64_t kCodeIDOfContext = 120210018;
inline constexpr std::int64_t kCodeLoginCache = 120210028;
inline constexpr std::int64_t kCodeContextUserRead = 120210030;
inline constexpr std::int64_t kCodeValidityRunOut = 120210029;
inline constexpr std::int64_t kCodeDeptWalk = 120210027;
inline constexpr std::int64_t kCodeDeptDataSetting = 120210025;
inline constexpr std::int64_t kCodeContextOfSchema = 120080001;
inline constexpr std::int64_t kCodeRuleIDs = 120210021;
inline constexpr std::int64_t kCodeDeptLinks = 120060004;
// The role that makes its holders administrators.
inline constexpr std::string_view kAdminRole = "超级管理员";

// The rows a "范围定义" data setting selects: its query read as the root
// user on a service call, through the full read road of the row logic. A
// root read never consults the permission context, so the reader may sit on
// a row logic over a context without one.
class RangeRows {
 public:
  virtual ~RangeRows() = default;
  // The rows of the work table tableId that the query document queryText
  // (decoded: query) selects.
  virtual errors::Result<std::vector<json::Map>> RootQuery(const Caller& root, const std::string& tableId,
                                                           const std::string& queryText,
                                                           service::reldb::QueryOption query) = 0;
};

class RowContext {
 public:
  struct Deps {
    std::shared_ptr<model::Role> RoleModel;
    std::shared_ptr<model::TableSchema> TableSchemaModel;
    // The rows the context reads as root (department rows, the sweep).
    std::shared_ptr<model::TableData> TableDataModel;
    // The time of the validity tests.
    std::shared_ptr<service::clock::Clock> Clock;
    std::string RootUserName;
    // Optional: the login cache ("<project>:loginInfo") and the drops of
    // the role and user read caches; absent or without Redis, nothing is
    // cached. The module gives Keys that keep the decoded contexts of this
    // process; without them every read decodes the cached context.
    std::shared_ptr<model::Keys> Keys;
    // Optional each (the module gives all four): the users' rows and links
    // (without it the user and his roles come from RoleModel and he has no
    // department links), the project setting (the warning groups), the
    // dashboards a user owns, and the departments: their rows and the walks
    // below them (without it a login computation that meets department
    // rows is refused, 120210027).
    std::shared_ptr<model::User> UserModel;
    std::shared_ptr<model::Setting> SettingModel;
    std::shared_ptr<model::Dashboard> DashboardModel;
    std::shared_ptr<model::Dept> DeptModel;
    // Optional: the reader of "范围定义" settings; without it such a setting
    // with a query is refused (kCodeDeptDataSetting).
    std::shared_ptr<RangeRows> Ranges;
  };
  // Refuses without RoleModel, TableSchemaModel, TableDataModel or Clock
  // (named in the error).
  static errors::Result<std::shared_ptr<RowContext>> New(Deps deps);

  // The user's permission context: "isAdmin" (true for the root user only;
  // "isSuper" also for holders of the administrator role), "isApp", and
  // "tableFilterPermission", the work-table ids that the user's roles grant.
  errors::Result<json::Map> GetCurrentUserInfo(const Caller& c);

  // ---- visibility ----
  // The visible-row scope of the user: "nodeInUser" of his context in the
  // login cache ("<project>:loginInfo"); none cached: the context is
  // computed as at login and stored first (an unknown user sees nothing).
  errors::Result<RowScope> GetFilterIDs(const Caller& c);
  // The query text as a query document whose "filter" must also meet one
  // of the permission conditions of the operation ("view" or "edit").
  errors::Result<json::Map> filterPermissionDataSQLV2(const Caller& c, const std::string& queryText,
                                                      const json::Map& userInfo, const json::Array& permissions,
                                                      const std::string& operation);
  // Whether the caller is narrowed at all (neither the root user nor an
  // administrator). row: set to his user row as the check read it (left
  // alone for the root user), for the validity test of the same request.
  errors::Result<bool> Narrowed(const Caller& c, service::entitys::User* row = nullptr);
  // Narrows the filter of a narrowed caller's read of the definition's rows
  // by the conditions of the operation ("view" or "edit") and the visible-row
  // scope. False: the caller sees nothing (answer empty). Every row read of
  // a narrowed caller goes through here. used: set to the context the
  // narrowing read, for the later steps of the same request. row: the user
  // row Narrowed read in this request, which the validity test then reads
  // instead of the store.
  errors::Result<bool> NarrowRowFilter(const Caller& c, const std::string& queryText,
                                       const service::entitys::TableSchema& def, json::Map& filter,
                                       const std::string& operation = "view",
                                       std::shared_ptr<const json::Map>* used = nullptr,
                                       const service::entitys::User* row = nullptr);
  // Only the permission conditions of the operation on the filter (rows
  // already inside the caller's visible rows, such as a listed page). A
  // context the request's narrowing read (its `used`) is taken as it is,
  // instead of being asked of the cache once more.
  errors::Result<void> PermissionConditions(const Caller& c, const std::string& queryText,
                                            const service::entitys::TableSchema& def, json::Map& filter,
                                            const std::string& operation, const json::Map* context = nullptr);

  // ---- permission context ----
  // Computes the user's context at login (user: the row with its roles),
  // stores it in "<project>:loginInfo" under his id and returns a fresh
  // copy the caller may extend. A run-out validity is 423/120210029.
  errors::Result<json::Map> GetUserInfoInit(const Caller& c, const service::entitys::User& user);
  // The cached context of the user (his validity tested on every read,
  // administrators aside); none cached: computed as at login and stored
  // (a user without stored row: GetUserInfoOld, not stored).
  errors::Result<json::Map> GetUserInfo(const Caller& c, const service::entitys::User& user);
  // The context computed from the built-in department tree; nothing stored.
  errors::Result<json::Map> GetUserInfoOld(const Caller& c, const service::entitys::User& user);
  // The user's cached context; none cached: computed as at login, stored
  // and returned ({} for an id without stored user). A cached context
  // computed before the last definition write (a table made, changed,
  // renamed or deleted since) is recomputed and stored first, here as on
  // every other read of the cache.
  errors::Result<json::Map> LoginContext(const Caller& c);
  // Takes out of a context the members the cache keeps for its own checks,
  // before it is answered to its user.
  static void StripCacheMembers(json::Map& context);
  // Recomputes the cached contexts of these users (users without one are
  // left alone, other keys of an entry are kept; the entry of a user who
  // no longer exists is dropped): call after a change of their roles,
  // permissions, department links or data settings, or their deletion.
  errors::Result<void> RefreshUserInfo(const Caller& c, const std::vector<std::string>& userIds);
  // The same for every member of these roles (a role's permissions changed).
  errors::Result<void> RefreshRoleUserInfo(const Caller& c, const std::vector<std::string>& roleIds);
  // After a definition delete took its grants from these roles and users
  // (every road that deletes a definition calls it): their cached role and
  // user records go and the cached contexts of the users and of the roles'
  // members are recomputed, so that the table is gone from them at once.
  // Failures are logged.
  void GrantsDropped(const Caller& c, const std::vector<std::string>& roleIds,
                     const std::vector<std::string>& userIds);
  // The same for the members of these rows of a department-type table
  // (their data settings or links changed, or the rows were deleted or
  // renamed): the users linked to them now and those whose context names
  // them; no row ids: every row of the table. Other tables are left
  // alone; failures are logged. Call after the write committed.
  void RefreshDepartmentUsers(const Caller& c, const std::string& tableId, const std::vector<std::string>& rowIds);

  // ---- work tables under table permission ----
  // Narrows a definition query to the tables the user created or is
  // granted; true: he may see no table at all (option unchanged).
  errors::Result<bool> filterPermission(const Caller& c, service::reldb::QueryOption& query);
  // The permitted definitions as maps with their feature settings decoded.
  errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> QueryTableSchema(const Caller& c,
                                                                                   service::reldb::QueryOption query);
  // One definition; {} when the user may not see it.
  errors::Result<json::Map> GetTableSchema(const Caller& c, const std::string& tableId);

  // ---- visible-row and warning scopes ----
  // Whole-table entries of tables, then one chosen-row entry per data
  // setting with selected records.
  static errors::Result<void> AnalyzeFilterDataSetting(const std::vector<service::entitys::GeneralTable>& tables,
                                                       const std::vector<service::entitys::DataSetting>& settings,
                                                       RowScope& out);
  // The same by selection type ("范围定义" reads the query's rows).
  errors::Result<void> AnalyzeFilterDataSettingOld(const Caller& c,
                                                   const std::vector<service::entitys::DataSetting>& settings,
                                                   RowScope& out);
  // The departments and scope of the user's context (computed and stored
  // as by GetFilterIDs when none is cached).
  errors::Result<std::pair<DeptIDs, RowScope>> GetFilterIDsWithDeptV2(const Caller& c);
  // The scope computed from the built-in department tree, for callers that
  // need its exact form; never a replacement for a missing context.
  errors::Result<RowScope> GetFilterIDsOld(const Caller& c);
  // The user's departments of the built-in tree (with those below) and the
  // fallback scope, each entry cut down to what his login scope
  // (GetFilterIDs) shows of its table; no department link: both empty.
  errors::Result<std::pair<std::vector<std::string>, RowScope>> GetFilterIDsWithDept(const Caller& c);
  // The scope the data settings of the given department rows give (empty
  // table id: departments of the built-in tree).
  errors::Result<RowScope> QueryTableDataDeptByDept(const Caller& c, const std::string& tableId,
                                                    const json::Array& deptIds);
  errors::Result<RowScope> QueryTableDataDeptByDeptOld(const Caller& c, const json::Array& deptIds);
  errors::Result<RowScope> QueryTableDataUserByUser(const Caller& c, const std::vector<std::string>& userIds);
  // The user's warning scope: "warnFilter" of his context (computed and
  // stored as by GetFilterIDs when none is cached).
  errors::Result<RowScope> GetWarningFilterIDs(const Caller& c);
  errors::Result<RowScope> GetWarningFilterIDsOld(const Caller& c);
  // The warning entries narrowed to the rows of the row scope.
  static RowScope mergeWarningAndTableDataFilter(const RowScope& rows, const RowScope& warnings);

  // ---- add conditions ----
  // The query text with a filter on users: those the "add" rules of the
  // permission list admit, judged against the reference user (the
  // definition's creator). The App form finds only applications.
  errors::Result<json::Map> filterPermissionDataSQLAddV2(const Caller& c, const std::string& queryText,
                                                         const service::entitys::UserSchema& reference,
                                                         const json::Array& permissions,
                                                         const std::string& operation);
  errors::Result<json::Map> filterPermissionDataSQLAddAppV2(const Caller& c, const std::string& queryText,
                                                            const service::entitys::UserSchema& reference,
                                                            const json::Array& permissions,
                                                            const std::string& operation);
  // Whether the add rules of the permission object admit the caller.
  errors::Result<bool> AddRulesAdmit(const Caller& c, const std::string& creatorId, const json::Value& permission);

  // ---- the one narrowing of row reads and writes ----
  // The root user and administrators: option untouched, true. Anybody else:
  // the option's filter narrowed by the definition's conditions of the
  // operation ("view", "edit") and by his visible rows; false: nothing of
  // the table is visible to him (option then unspecified).
  errors::Result<bool> NarrowRowFilter(const Caller& c, const service::entitys::TableSchema& def,
                                       const std::string& operation, service::reldb::QueryOption& option);

 private:
  explicit RowContext(Deps d) : d_(std::move(d)) {}

  // The user row with its roles (an id without row: an empty user).
  errors::Result<service::entitys::User> LoadUser(const Caller& c);
  // The users whose cached context holds one of these rows of the
  // department-type table (no row ids: any of its rows).
  errors::Result<std::vector<std::string>> DepartmentContextHolders(const Caller& c, const std::string& tableId,
                                                                    const std::vector<std::string>& rowIds);
  // The login cache, when there is one (Keys given, with Redis).
  model::Keys* LoginCache() const;
  // The cached context as stored ({} when none); a read failure is
  // 120210028.
  errors::Result<json::Map> CachedContext(const Caller& c);
  // The cached context shared with the other readers of this process,
  // recomputed first when it is stale (as LoginContext).
  errors::Result<std::shared_ptr<const json::Map>> SharedContext(const Caller& c);
  // The definition stamp a context computed now is stored with (read
  // before the computation); a read failure is 120210028.
  errors::Result<std::string> DefinitionStamp(const Caller& c);
  // The cached context of the caller's user computed afresh over the
  // definitions of stamp, its other members kept, and stored ({} and the
  // entry dropped when the user is gone).
  errors::Result<json::Map> Recomputed(const Caller& c, json::Map cached, const std::string& stamp);
  // The validity test of a narrowed user's account (one row read, unless
  // the request read his row already: row).
  errors::Result<void> CheckValidity(const Caller& c, const service::entitys::User* row = nullptr);
  // The login computation of the context, not stored.
  errors::Result<json::Map> ComputeUserInfo(const Caller& c, const service::entitys::User& user);
  // Rows of a work table as the root user sees them (no narrowing).
  errors::Result<std::vector<json::Map>> RootRows(const Caller& c, const service::entitys::TableSchema& def,
                                                  service::reldb::QueryOption query);
  // Completes a scope over every work table (login: all department fields
  // and rows missing them; else the fallback's one field).
  errors::Result<void> SweepScope(const Caller& c, RowScope& scope, bool login,
                                  const std::map<std::string, bool>& deptTables);
  // The fallback scope: department entries of the built-in tree (their
  // ids in depts), own entries, and the scope itself.
  struct OldScope {
    std::vector<std::string> depts;
    RowScope deptEntries, own, scope;
    bool linked = false;
  };
  errors::Result<OldScope> ComputeOldScope(const Caller& c, const service::entitys::User& user, bool sweep);
  // The warning entries of the groups the user follows; followed tells
  // whether any defined group is followed.
  errors::Result<RowScope> WarningEntries(const Caller& c, const service::entitys::User& user, bool& followed);
  // The view/edit rules over a context (shared by the narrowing).
  errors::Result<json::Map> filterPermissionAdd(const Caller& c, const std::string& queryText,
                                                const service::entitys::UserSchema& reference,
                                                const json::Array& permissions, const std::string& operation,
                                                bool apps);
  // A narrowed filter in the form the row store reads (creator and
  // relation conditions on their columns, time texts as times).
  static errors::Result<void> NarrowedForStore(const service::entitys::TableSchema& def, json::Map& filter);
  // The narrowing with the caller's context in hand.
  errors::Result<bool> NarrowWith(const Caller& c, const json::Map& info, const std::string& queryText,
                                  const service::entitys::TableSchema& def, json::Map& filter,
                                  const std::string& operation);

  Deps d_;
};

// The refresh of cached permission contexts for writers built before the
// row logic: holds the context weakly, logs its failures.
std::function<void(const Caller&, const std::vector<std::string>& userIds)> ContextRefresher(
    const std::shared_ptr<RowContext>& context);

}  // namespace nb::internal::app::bll
