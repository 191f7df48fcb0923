/*
 * Pairs row types with the JSON records that clients exchange. A row keeps a relation as an id
 * next to a shared pointer to the loaded record, and keeps JSON parts as text. The matching schema
 * has nested records and parsed JSON values instead, with no separate ids. ToEntity returns a new
 * row, and FromEntity fills the schema it is called on and returns a pointer to it, or an error.
 * The focus and permission link rows have no schema of their own.
 */
#pragma once
// Report definitions with their focus marks, warning (alarm) records, and
// saved data-analysis queries with the departments and users allowed to see
// them.

#include "service/entitys/table.h"

namespace nb::service::entitys {

struct Report : RowBase<Report> {
  std::string ID, Name;
  // An unset value means the column is null, which differs from an empty text.
  OptStr Interval;
  OptInt IntervalNum;
  OptStr Type, ReportType, CanEdit;
  std::string StartTime;  // plain text
  OptTime CreateTime;
  std::string CatalogID;
  // The type is written with its namespace because the member has the same name and would
  // otherwise hide it.
  std::shared_ptr<entitys::Catalog> Catalog;
  std::string TableInfoID;
  std::shared_ptr<entitys::Table> TableInfo;
  // Text even when the data row's own id is a number.
  std::string TableDataID;
  OptStr TableData;  // the row as JSON text, filled by the caller
  // A JSON object as text, not a relation. The related table is TableInfo.
  OptStr Table;
  std::string CreatorID;
  std::shared_ptr<entitys::User> Creator;
  std::string ModifyUserID;
  std::shared_ptr<entitys::User> ModifyUser;
  std::string ExportUserID;
  std::shared_ptr<entitys::User> ExportUser;
  std::string PrintUserID;
  std::shared_ptr<entitys::User> PrintUser;
  OptTime ModifyTime, PrintTime, ExportTime;
  // A JSON list as text.
  OptStr DataList;
  static std::string TableName() { return "report"; }
  static const RecordDef<Report>& Def();
};

struct ReportSchema : JsonBase<ReportSchema> {
  std::string ID;
  // Name is optional here but plain in the row, so ToEntity turns an absent name into an empty
  // one.
  OptStr Name, Type, ReportType;
  std::shared_ptr<CatalogSchema> Catalog;
  // The whole data row as an object. Only its id is kept when saving.
  json::Value TableData;
  std::shared_ptr<TableSchema> TableInfo;
  OptBool Focus;  // the mark lives in the link table
  OptStr Interval;
  OptInt IntervalNum;
  OptStr CanEdit, StartTime;
  // Times travel as text in the schema. ToEntity parses them and fails on text that is no time.
  std::string CreateTime;
  json::Value Table;
  std::shared_ptr<UserSchema> Creator, ModifyUser, ExportUser, PrintUser;
  std::string ModifyTime, PrintTime, ExportTime;
  json::Value DataList;
  static const RecordDef<ReportSchema>& Def();
  errors::Result<entitys::Report> ToEntity() const;
  errors::Result<ReportSchema*> FromEntity(const entitys::Report* row);
};

struct ReportStatusFocus : RowBase<ReportStatusFocus> {
  // Generated by the database, so 0 stands for a row not yet inserted.
  std::uint64_t ID = 0;
  std::string ReportId, UserId;
  static std::string TableName() { return "report_focus"; }
  static const RecordDef<ReportStatusFocus>& Def();
};

struct Warning : RowBase<Warning> {
  std::string ID;
  // Type holds either a bare text or a JSON list of texts. A leading [ marks the list.
  OptStr Level, Uid, Type, Status, Processed, Desc, Audio;
  OptInt Interval;
  OptStr Ruleid, Remark;
  std::string TableID;
  std::shared_ptr<entitys::Table> Table;
  std::string TableDataID;
  OptStr TableData;
  OptStr Fields;
  // Departments and their ids are not columns of this table, so they have to be filled in after
  // the row is read.
  Strings DepartmentIds;
  std::vector<Dept> Department;
  OptStr RecoveryFields;
  // Time is set by the store on insert. The other three stay unset until given.
  OptTime Time, RecoveryTime, ConfirmTime, HandleTime;
  OptStr Other, WarnTag, TimesOfPlay;
  OptBool Handle, Alert;
  std::string HandleUserID;
  std::shared_ptr<User> HandleUser;
  std::string ConfirmUserID;
  std::shared_ptr<User> ConfirmUser;
  static std::string TableName() { return "warning"; }
  static const RecordDef<Warning>& Def();
};

struct WarningSchema : JsonBase<WarningSchema> {
  std::string ID, Level, Uid;
  json::Value Type;  // a text or a list of texts
  std::string Status, Processed, Desc, Remark, Audio;
  OptInt Interval;
  std::string Ruleid;
  std::shared_ptr<TableSchema> Table;
  json::Value TableData;
  json::Value Fields;
  // Set only when departments were loaded with the row.
  OptStrings DepartmentIds;
  std::vector<DeptSchema> Department;
  json::Value RecoveryFields;
  // ToEntity ignores Time and parses the other three.
  std::string Time, RecoveryTime, ConfirmTime, HandleTime;
  json::Value Other, WarnTag, TimesOfPlay;
  OptBool Handle, Alert;
  std::shared_ptr<UserSchema> HandleUser, ConfirmUser;
  static const RecordDef<WarningSchema>& Def();
  errors::Result<entitys::Warning> ToEntity() const;
  errors::Result<WarningSchema*> FromEntity(const entitys::Warning* row);
};

struct DataRecord : RowBase<DataRecord> {
  std::string ID, Name;
  OptStr Params, Filter, Permission, PermissionType;
  std::string CreatorID;
  std::shared_ptr<User> Creator;
  OptTime CreateTime;
  OptStr Type, Settings;
  static std::string TableName() { return "data_record"; }
  static const RecordDef<DataRecord>& Def();
};

// Stored as one JSON text in the query's permission column, not in a table of its own.
struct DataRecordPermissionSchema : JsonBase<DataRecordPermissionSchema> {
  std::vector<DeptSchema> Department;
  std::vector<UserSchema> User;
  std::string PermissionType;
  static const RecordDef<DataRecordPermissionSchema>& Def();
};

struct DataRecordSchema : JsonBase<DataRecordSchema> {
  std::string ID, Name;
  json::Value Params, Filter;
  // May be null in a request. FromEntity sets it, even for a row without a permission.
  std::shared_ptr<DataRecordPermissionSchema> Permission;
  std::string PermissionType;
  std::shared_ptr<UserSchema> Creator;
  std::string CreateTime, Type;
  json::Value Settings;
  static const RecordDef<DataRecordSchema>& Def();
  errors::Result<DataRecord> ToEntity() const;
  errors::Result<DataRecordSchema*> FromEntity(const DataRecord* row);
};

// Links one query to one department. A pair can exist only once.
struct DataRecordDeptPermission : RowBase<DataRecordDeptPermission> {
  std::uint64_t ID = 0;
  std::string DataRecordId, DepartmentId;
  static std::string TableName() { return "data_record_dept"; }
  static const RecordDef<DataRecordDeptPermission>& Def();
};
// Links one query to one user, with the same rule.
struct DataRecordUserPermission : RowBase<DataRecordUserPermission> {
  std::uint64_t ID = 0;
  std::string DataRecordId, UserId;
  static std::string TableName() { return "data_record_user"; }
  static const RecordDef<DataRecordUserPermission>& Def();
};

}  // namespace nb::service::entitys
