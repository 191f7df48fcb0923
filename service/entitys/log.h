/*
 * Declares the log row, its JSON schema and the row that ties an asset to a log. The row keeps
 * each relation as an id next to a pointer for the loaded object, and the schema keeps just the
 * nested object. LogSchema converts in both directions.
 */
#pragma once
// Operation-log entries and the link of an asset to a log entry.

#include "service/entitys/flow.h"
#include "service/entitys/report.h"
#include "service/entitys/system_variable.h"

namespace nb::service::entitys {

// ToEntity sets the ids and not the pointers; FromEntity mostly reads the pointers, so relations
// have to be loaded before it is called. Member types are written with entitys:: because many
// members share the name of their type.
struct Log : RowBase<Log> {
  std::string ID;
  std::string RemoteAddr;
  OptTime Time;
  OptStr Message;
  OptStr Data, OldData;
  std::string UserID;
  std::shared_ptr<entitys::User> User;
  std::string UseropsID;
  std::shared_ptr<entitys::User> Userops;
  std::string TableID;
  std::shared_ptr<entitys::Table> Table;
  std::string TableDataID;
  json::Value TableData;
  // JSON text of a list of ids, not of whole rows.
  OptStr TableDatas;
  OptStr DataSetting;  // in memory only
  std::string FlowID;
  std::shared_ptr<entitys::Flow> Flow;
  std::string RoleID;
  std::shared_ptr<entitys::Role> Role;
  std::string ConfirmUserID;
  std::shared_ptr<entitys::User> ConfirmUser;
  std::string WarningID;
  std::shared_ptr<entitys::Warning> Warning;
  std::string DashboardID;
  std::shared_ptr<entitys::Dashboard> Dashboard;
  std::string EventID;
  std::shared_ptr<entitys::Event> Event;
  std::string EventHandlerID;
  std::shared_ptr<entitys::EventHandler> EventHandler;
  std::string ReportID;
  std::shared_ptr<entitys::Report> Report;
  std::string SystemVariableID;
  std::shared_ptr<entitys::SystemVariable> SystemVariable;
  Strings DepartmentIds;
  std::vector<Dept> Department;
  OptStr Ext, ExtName, UserName;
  std::string Type;
  OptStr Diff, NeedPermission, Extra, Signatures, Authorizers, DataTmpName, ObjTmpName;
  static std::string TableName() { return "log"; }
  static const RecordDef<Log>& Def();
};

// A null pointer means the relation was absent or not loaded. A null JSON value is skipped by
// ToEntity and leaves its column NULL.
struct LogSchema : JsonBase<LogSchema> {
  std::string ID, RemoteAddr, Time, Message;
  json::Value Data, OldData;
  std::shared_ptr<TableSchema> Table;
  std::shared_ptr<UserSchema> User, Userops;
  json::Value TableData;
  json::Value TableDatas;  // list of row objects
  std::shared_ptr<entitys::DataSetting> DataSetting;
  std::shared_ptr<FlowSchema> Flow;
  std::shared_ptr<RoleSchema> Role;
  std::shared_ptr<UserSchema> ConfirmUser;
  std::shared_ptr<WarningSchema> Warning;
  std::shared_ptr<DashboardSchema> Dashboard;
  std::shared_ptr<EventSchema> Event;
  std::shared_ptr<EventHandlerSchema> EventHandler;
  std::shared_ptr<ReportSchema> Report;
  std::shared_ptr<SystemVariableSchema> SystemVariable;
  std::string Type, Diff, NeedPermission, ExtName, UserName;
  OptStrings DepartmentIds;
  std::vector<DeptSchema> Department;
  json::Value Ext, Extra;
  json::Value Signatures;  // any
  // Optional so that a missing list (NULL) and an empty one ("[]") stay distinct in the column.
  OptStrings Authorizers;
  std::string DataTmpName, ObjTmpName;
  static const RecordDef<LogSchema>& Def();
  errors::Result<Log> ToEntity() const;
  // ToEntity into a fresh row in place (a batch's rows are never moved for it).
  errors::Result<void> ToEntity(Log& l) const;
  // Returns this on success. NULL columns do not reset members, so use a new object for each row.
  errors::Result<LogSchema*> FromEntity(const Log* row);
};

// One link per asset and log, enforced by the unique index over both ids.
struct NodeLog : RowBase<NodeLog> {
  std::uint64_t ID = 0;
  std::string NodeId, LogId;
  static std::string TableName() { return "node_log"; }
  static const RecordDef<NodeLog>& Def();
};

}  // namespace nb::service::entitys
