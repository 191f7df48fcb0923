#pragma once
// Project accounts and their grouping: users, departments, roles, the link
// rows that make users members of roles and departments, and the value
// records their twins nest.

#include <memory>
#include <string>
#include <vector>

#include "service/entitys/general.h"

namespace nb::service::entitys {

struct Role;
struct Dept;
struct RoleSchema;
struct DeptSchema;

// Which rows of one work table a user or department may see.
struct DataSetting : JsonBase<DataSetting> {
  GeneralTable Table;
  std::string SelectType;
  std::optional<std::vector<GeneralIDNameInterface>> SelectRecord;
  json::Value Query;  // JSON object
  static const RecordDef<DataSetting>& Def();
};

// Password expiry of a user.
struct PwdExpireConfig : JsonBase<PwdExpireConfig> {
  bool HasPwdExpire = false;
  std::int64_t PwdExpire = 0;  // seconds
  static const RecordDef<PwdExpireConfig>& Def();
};

struct User : RowBase<User> {
  std::string ID;
  std::string Name;
  std::string Password;  // as the login logic stores it (a hash)
  OptBool IsSuper;
  OptBool IsShare;
  Strings RolesIds;
  std::vector<Role> Roles;
  Strings DepartmentIds;
  std::vector<Dept> Department;
  OptStr TableSetting;
  OptStr TableDataSetting;
  OptStr Email;
  OptStr Type;
  OptStr Openid;
  OptStr OpenName;
  OptStr NickName;
  OptStr Dduserid;
  OptStr Phone;
  OptStr Industry;
  OptStr Permission;
  OptTime CreateTime;
  OptStr Extra;
  OptStr Remark;
  OptBool OnlyNode;
  OptInt ExpireUse;
  OptInt Expires;
  OptStr Dashboard;
  OptStr StartTime;
  OptBool NoChildDept;
  OptBool Disabled;
  OptBool Binddingtalk;
  OptBool AdminAccess;
  OptStr PageSetting;
  OptStr Mainmenu;
  OptStr ShareUserType;
  OptTime TimeoutTimeUse;
  OptStr WarningFilter;
  OptTime NoOpTimeouttime;
  OptTime NoOpTimeouttimeAdmin;
  OptTime PwdTimeouttime;
  OptStr PwdExpireConfig;
  OptTime ErrorLoginTimeouttime;
  OptTime ErrorLoginTimeouttimeAdmin;
  OptStr Custom;
  OptStr Settings;
  OptBool Bindwechatee;
  OptStr Wechateeuserid;
  OptStr TableFieldsSetting;
  OptStr TableSizeSetting;
  OptStr Status;
  OptBool IsFirstLogin;
  // Who made the user an application (root or an administrator); only
  // such an application's token acts as a platform service. Set by the
  // user logic alone, never taken from a request.
  OptStr AppCreator;

  static std::string TableName() { return "user"; }
  static const RecordDef<User>& Def();
};

struct Dept : RowBase<Dept> {
  std::string ID;
  std::string Name;
  OptStr FullName;
  OptStr DataSetting;
  Strings UserIds;
  std::vector<User> Users;
  std::string Parent;    // plain: empty at the top of the tree
  json::Value ParentObj;  // the parent as the caller loaded it
  OptTime CreateTime;
  OptTime ModifyTime;

  static std::string TableName() { return "dept"; }
  static const RecordDef<Dept>& Def();
};

struct Role : RowBase<Role> {
  std::string ID;
  std::string Name;
  OptStr Description;
  Strings UserIds;
  std::vector<User> Users;
  OptStr Permission;
  OptTime CreateTime;
  OptStr Dashboard;
  OptBool Disabled;
  OptStr Mainmenu;

  static std::string TableName() { return "role"; }
  static const RecordDef<Role>& Def();
};

struct UserRole : RowBase<UserRole> {
  std::uint64_t ID = 0;
  std::string UserId;
  std::string RoleId;
  static std::string TableName() { return "user_role"; }
  static const RecordDef<UserRole>& Def();
};

struct UserDept : RowBase<UserDept> {
  std::uint64_t ID = 0;
  std::string UserId;
  std::string DepartmentId;
  std::string TableId;
  static std::string TableName() { return "user_dept"; }
  static const RecordDef<UserDept>& Def();
};

// The user twin; TS is the element type of tableSetting and TDS that of
// tableDataSetting (typed records, or plain JSON objects in the untyped twin).
template <class TS, class TDS>
struct UserSchemaT : JsonBase<UserSchemaT<TS, TDS>> {
  std::string ID;
  std::string Name;
  std::string Password;     // read from requests, never written out
  std::string OldPassword;  // password-change requests only
  std::string NewPassword;
  std::string Password2;
  OptBool IsSuper;
  OptBool IsShare;
  OptStrings RolesIds;
  std::vector<RoleSchema> Roles;
  OptStrings DepartmentIds;
  std::vector<DeptSchema> Department;
  std::optional<std::vector<TS>> TableSetting;
  std::optional<std::vector<TDS>> TableDataSetting;
  std::string Email;
  std::string Type;
  std::string Openid;
  std::string OpenName;
  std::string NickName;
  std::string Dduserid;
  std::string Phone;
  OptStrings Permission;
  std::string TimeoutTimeUse;
  std::string CreateTime;
  OptBool AdminAccess;
  json::Value PageSetting;
  json::Value Extra;
  std::string Industry;
  std::string Remark;
  OptBool OnlyNode;
  OptInt ExpireUse;
  OptInt Expires;
  json::Value Dashboard;
  json::Value StartTime;
  OptBool NoChildDept;
  OptBool Disabled;
  OptBool Binddingtalk;
  json::Value Mainmenu;  // list of objects
  std::string ShareUserType;
  json::Value Warningfilter;  // list of objects
  std::string NoOpTimeouttime;
  std::string NoOpTimeouttimeAdmin;
  std::string PwdTimeouttime;
  std::shared_ptr<entitys::PwdExpireConfig> PwdExpireConfig;
  std::string ErrorLoginTimeouttime;
  std::string ErrorLoginTimeouttimeAdmin;
  json::Value Custom;
  json::Value Settings;
  OptBool Bindwechatee;
  std::string Wechateeuserid;
  json::Value TableFieldsSetting;
  json::Value TableSizeSetting;
  std::string Status;
  OptBool IsFirstLogin;

  static const RecordDef<UserSchemaT>& Def();
  errors::Result<User> ToEntity() const;
  errors::Result<UserSchemaT*> FromEntity(const User* row);
};

using UserSchema = UserSchemaT<GeneralTable, DataSetting>;
using UserSchemaNoStruct = UserSchemaT<json::Value, json::Value>;

template <class DS>
struct DeptSchemaT : JsonBase<DeptSchemaT<DS>> {
  std::string ID;
  std::string Name;
  std::string FullName;
  std::optional<std::vector<DS>> DataSetting;
  OptStrings UserIds;
  // absent: the member links stay as stored; present (also empty): they
  // are replaced
  std::optional<std::vector<UserSchema>> Users;
  std::string ParentId;
  // written whenever set: a read shows a top-level department's parent as {}
  std::optional<json::Value> Parent;
  std::string CreateTime;
  std::string ModifyTime;

  static const RecordDef<DeptSchemaT>& Def();
  errors::Result<Dept> ToEntity() const;
  errors::Result<DeptSchemaT*> FromEntity(const Dept* row);
};

struct DeptSchema : DeptSchemaT<entitys::DataSetting> {};
using DeptSchemaNoStruct = DeptSchemaT<json::Value>;

struct RoleSchema : JsonBase<RoleSchema> {
  std::string ID;
  std::string Name;
  std::string Description;
  OptStrings UserIds;
  // Absent: the stored member links stay; present (also empty): they are
  // replaced by these users.
  std::optional<std::vector<UserSchema>> Users;
  OptStrings Permission;
  std::string CreateTime;
  json::Value Dashboard;
  OptBool Disabled;
  json::Value Mainmenu;

  static const RecordDef<RoleSchema>& Def();
  errors::Result<Role> ToEntity() const;
  errors::Result<RoleSchema*> FromEntity(const Role* row);
};

}  // namespace nb::service::entitys
