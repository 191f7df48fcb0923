#pragma once
// Data access of users ("user") with their role links ("user_role") and
// department links ("user_dept": plain departments, and rows of
// department-type work tables under the table's id), the custom user
// properties of the project setting, the department rows' "users" lists and
// the platform tables a project is set up with.
//
// Built by User::New(store); the store is required.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "logger/context.h"
#include "service/entitys/setting.h"
#include "service/entitys/site.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

// Codes of the user store.
inline constexpr std::int64_t kCodeNameBlank = 120010002;
inline constexpr std::int64_t kCodeNameTaken = 120010003;
inline constexpr std::int64_t kCodeUniqueTaken = 120010008;
inline constexpr std::int64_t kCodeNoUser = 120020001;
inline constexpr std::int64_t kCodeReadUserDept = 120060006;
inline constexpr std::int64_t kCodeReadUserRole = 120050021;
inline constexpr std::int64_t kCodeRoleIDEmpty = 120190009;
inline constexpr std::int64_t kCodeInitTable = 100030001;
inline constexpr std::int64_t kCodeTimeParse = 120050006;
inline constexpr std::int64_t kCodeCustomFloat = 120210012;
inline constexpr std::int64_t kCodeCustomInt = 120210013;
inline constexpr std::int64_t kCodeCustomRelate = 120210014;

inline constexpr const char* kMsgNameTaken = "名称[%s]已被占用";
inline constexpr const char* kMsgNoUser = "无用户数据";
inline constexpr const char* kMsgRoleIDEmpty = "角色id为空";
inline constexpr const char* kMsgUniqueTaken = "[%+v]的值[%+v]已被占用";

// One custom user property as the user logic reads it (the column
// description of imports and exports, with the members used here).
struct CustomProp {
  std::string Name, Type, FieldType, RelateTo, RelateName, RelateField, DbType, Format, Layout, SpecialObj;
  bool Required = false, Unique = false;
  std::vector<std::string> Enum1, EnumTitle1;
};

class User {
 public:
  static errors::Result<std::shared_ptr<User>> New(std::shared_ptr<service::reldb::Store> store);

  // Holds the user names of project: checking that one is free and the
  // write that takes it run under one hold, so concurrent writes never both
  // take it.
  service::threads::KeyedMutex::Hold HoldNames(std::string_view project) {
    return store_->HoldNames(project, "user");
  }
  // ---- reads ----
  // The name must be non-blank and held by no other user.
  errors::Result<void> CheckName(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                 const std::string& name);
  errors::Result<std::int64_t> Count(const nb::logger::Context& ctx, std::string_view project);
  // The user with its department and role ids and records; an id without a
  // row gives an empty record (the links of the id are still read).
  errors::Result<service::entitys::User> Get(const nb::logger::Context& ctx, std::string_view project,
                                             const std::string& id);
  // The user row alone, no links (an id without a row: an empty record).
  errors::Result<service::entitys::User> Row(const nb::logger::Context& ctx, std::string_view project,
                                             const std::string& id);
  // The rows of these users alone, no links, in store order.
  errors::Result<std::vector<service::entitys::User>> Rows(const nb::logger::Context& ctx, std::string_view project,
                                                           const std::vector<std::string>& ids);
  errors::Result<service::entitys::User> GetByName(const nb::logger::Context& ctx, std::string_view project,
                                                   const std::string& name);
  // What a call made with the user's token may act as: his type ("app" for
  // applications) and who made him an application.
  struct Kind {
    std::string Type;
    std::string AppCreator;
    bool operator==(const Kind&) const = default;
  };
  // Only the user's kind, read by id: what a call acts as is decided per
  // call, so no links are read. An id without a row (or a project without
  // users) has none.
  errors::Result<std::optional<Kind>> KindOf(const nb::logger::Context& ctx, std::string_view project,
                                             const std::string& id);
  // The users of the option with "id" and "name" always read; projected
  // "roles"/"roles.x" and "department"/"department.x" join the linked
  // records (one role and one department read for the whole page). The
  // caller's projection is rewritten in place.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::User>>> Query(
      const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption& query);
  // The user as a map with its JSON-text columns decoded, "rolesIds",
  // "roles" and, under each department-type table's id, the linked rows of
  // that table. The password column is never part of it.
  errors::Result<json::Map> GetV2(const nb::logger::Context& ctx, std::string_view project, const std::string& id);
  // The users of the option as such maps; projected "roles"/"roles.x" and
  // "<table id>"/"<table id>.x" of department-type tables join.
  errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> QueryV2(const nb::logger::Context& ctx,
                                                                         std::string_view project,
                                                                         service::reldb::QueryOption& query);
  errors::Result<std::vector<service::entitys::UserDept>> QueryUserDept(const nb::logger::Context& ctx,
                                                                        std::string_view project,
                                                                        const std::vector<std::string>& userIds);
  errors::Result<std::vector<service::entitys::UserRole>> QueryUserRole(const nb::logger::Context& ctx,
                                                                        std::string_view project,
                                                                        const std::vector<std::string>& userIds);
  errors::Result<std::vector<service::entitys::UserRole>> QueryRoleUser(const nb::logger::Context& ctx,
                                                                        std::string_view project,
                                                                        const std::vector<std::string>& roleIds);
  // With an empty table id: the links of every table (QueryDeptUserOld).
  errors::Result<std::vector<service::entitys::UserDept>> QueryDeptUser(const nb::logger::Context& ctx,
                                                                        std::string_view project,
                                                                        const std::string& tableId,
                                                                        const std::vector<std::string>& deptIds);
  errors::Result<std::vector<service::entitys::UserDept>> QueryDeptUserOld(const nb::logger::Context& ctx,
                                                                           std::string_view project,
                                                                           const std::vector<std::string>& deptIds);

  // ---- writes ----
  // Users whose "disabled" is null get false, so no user is left without it.
  errors::Result<void> RepairDisabled(const nb::logger::Context& ctx, std::string_view project);
  // The user row and its links in one transaction (one insert per link
  // table); a missing database, table or column is repaired and the whole
  // write runs once more. A null row is 120050015, a failed write 120020016.
  errors::Result<void> CreateWrap(const nb::logger::Context& ctx, std::string_view project,
                                  const service::entitys::User* row,
                                  const std::vector<service::entitys::UserRole>& roles,
                                  const std::vector<service::entitys::UserDept>& depts);
  static errors::Result<void> CreateWrapTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                           std::string_view project, const service::entitys::User& row,
                                           const std::vector<service::entitys::UserRole>& roles,
                                           const std::vector<service::entitys::UserDept>& depts);
  // What an update changes beside the row's set columns: the role list
  // when the document has one (empty: drop every role link; each role needs
  // an id, 120190009), the department links when deptChanged, and the
  // columns to set to null (only those that are columns of "user").
  struct UpdateLinks {
    const std::vector<service::entitys::RoleSchema>* Roles = nullptr;  // null: the document has none
    std::vector<service::entitys::UserDept> Depts;
    bool DeptChanged = false;
    json::Map Clear;
    // Columns written whatever their value (a sent false or ""), beside the
    // row's non-empty ones.
    std::vector<std::string> Set;
  };
  // Writes the row's set columns into user id and the changes of links, all
  // in one repairing transaction.
  errors::Result<void> UpdateWrap(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                  const service::entitys::User* row, const UpdateLinks& links);
  static errors::Result<void> UpdateWrapTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                           std::string_view project, const std::string& id,
                                           const service::entitys::User& row, const UpdateLinks& links);
  // Exactly the named columns of row into user id.
  errors::Result<void> UpdateColumns(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                     const service::entitys::User& row, std::vector<std::string> columns);
  // The whole row of user id (inserted when it is not there); the role
  // links replaced when roles is given (each role needs an id, 120190009),
  // the department links when depts is. No repair, no retry.
  static errors::Result<void> ReplaceWrapTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                            std::string_view project, const std::string& id,
                                            const service::entitys::User& row,
                                            const std::vector<service::entitys::RoleSchema>* roles,
                                            const std::vector<service::entitys::UserDept>* depts);
  // ReplaceWrapTx in a transaction of its own.
  errors::Result<void> ReplaceWrap(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                   const service::entitys::User& row,
                                   const std::vector<service::entitys::RoleSchema>* roles,
                                   const std::vector<service::entitys::UserDept>* depts);
  // DeleteWrapTx in a transaction of its own.
  errors::Result<void> DeleteWrap(const nb::logger::Context& ctx, std::string_view project, const std::string& id);
  // The first records of a project, in one transaction: its administrator,
  // its settings, the super role, its sites and (project "default") the
  // default application.
  struct ProjectStart {
    service::entitys::User Admin;
    service::entitys::Setting Setting;
    service::entitys::Role Role;
    std::vector<service::entitys::Site> Sites;
    std::optional<service::entitys::User> App;
  };
  errors::Result<void> CreateProject(const nb::logger::Context& ctx, std::string_view project, ProjectStart& start);
  // Removes user id and its role and department links, and empties the
  // row reference ("tableData") of the logs it wrote.
  static errors::Result<void> DeleteWrapTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                           std::string_view project, const std::string& id);
  // The user row alone (a new object id when it has none), in its own
  // transaction or in the caller's.
  errors::Result<void> Create(const nb::logger::Context& ctx, std::string_view project, service::entitys::User* row);
  static errors::Result<void> CreateByTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                         std::string_view project, service::entitys::User* row);
  // Rewrites the value under each department-type table's id into row ids.
  static errors::Result<void> AddFormatedList(json::Value& doc,
                                              const std::vector<service::entitys::TableSchema>& deptTables);

  // Adds userId to the "users" list (JSON text) of the listed rows of work
  // table tableId in one transaction; rows that list it already are not
  // written. A failure is 120020016 with its cause.
  errors::Result<void> AddUserToDeptRows(const nb::logger::Context& ctx, std::string_view project,
                                         const std::string& tableId, const std::vector<std::string>& rowIds,
                                         const std::string& userId);

  // Removes userId from the "users" lists of the listed rows in one
  // transaction; rows without a list, or not listing it, are not written.
  errors::Result<void> RemoveUserFromDeptRows(const nb::logger::Context& ctx, std::string_view project,
                                              const std::string& tableId, const std::vector<std::string>& rowIds,
                                              const std::string& userId);

  // ---- custom properties ----
  // The property descriptions of the setting's "userExpand", by value key.
  static std::map<std::string, CustomProp> GetCustomUserProp(const json::Value& userExpand);
  // Checks and normalises the custom values (in place) and enforces unique
  // properties among the project's other users.
  errors::Result<void> CheckUserCustomProperty(const nb::logger::Context& ctx, std::string_view project,
                                               const json::Value& userExpand, json::Value& custom,
                                               const std::string& userId);
  errors::Result<void> checkUniqueField(const nb::logger::Context& ctx, std::string_view project,
                                        const std::string& userId, const std::string& key, const json::Value& value,
                                        const json::Value& title);

  // ---- row layout with department-type columns ----
  // Adds to the project's "user" table the columns of the layout: one text
  // column per department-type table, then the fixed user columns.
  errors::Result<void> ChangeUserStruct(const nb::logger::Context& ctx, std::string_view project);
  // The document as a row of that layout (only the department-type tables
  // the document names get a column); a time text that does not parse is
  // 120050006, a value that does not fit its column the decoder's error.
  errors::Result<service::reldb::DynRow> GetUserStructData(const nb::logger::Context& ctx, std::string_view project,
                                                           const json::Map& doc);

  // ---- project set-up ----
  // Creates the project's database and its platform tables (missing ones
  // only); a failure is 100030001 with its cause.
  errors::Result<void> InitTable(const nb::logger::Context& ctx, std::string_view project);
  // Runs fc in one store transaction (no repair); fc's error comes back
  // unchanged after the rollback.
  errors::Result<void> Transaction(std::string_view project, const service::reldb::TxFunc& fc);
  // The platform tables of a new project, in creation order.
  static const std::vector<service::reldb::TableLayout>& PlatformTables();

 private:
  explicit User(std::shared_ptr<service::reldb::Store> store)
      : store_(store), tables_(*TableSchema::New(std::move(store))) {}
  errors::Result<void> complete(const nb::logger::Context& ctx, std::string_view project,
                                service::entitys::User& u, const std::string& id);
  // The "users" lists of the listed rows changed by edit (false: left as it
  // is), the changed ones written in one transaction.
  errors::Result<void> editDeptRowUsers(const nb::logger::Context& ctx, std::string_view project,
                                        const std::string& tableId, const std::vector<std::string>& rowIds,
                                        const std::function<bool(json::Array&)>& edit);
  std::shared_ptr<service::reldb::Store> store_;
  std::shared_ptr<TableSchema> tables_;  // the department-type tables
};

}  // namespace nb::internal::app::model
