/*
 * Pairs database rows with their JSON counterparts. Types based on RowBase name a table and its
 * columns; those based on JsonBase name keys and, where a row counterpart exists, convert through
 * ToEntity and FromEntity. Structured values are objects or lists in the JSON types and optional
 * text in the rows. FromEntity fills the object it is called on and returns a pointer to it, while
 * ToEntity returns a new row by value.
 */
#pragma once
// Project backups and their plans, retention plans of warnings and rows,
// and in-app messages with their per-user read state.

#include "service/entitys/user.h"

namespace nb::service::entitys {

// Says which parts a backup covers. All flags start as false, so a part that is not named is not
// selected.
struct Item : JsonBase<Item> {
  bool FileServer = false, Html = false, Mongodb = false, Influxdb = false;
  static const RecordDef<Item>& Def();
};
// A backup plan's row stores this as JSON text in its own Cycle column.
struct Cycle : JsonBase<Cycle> {
  std::int64_t Count = 0;
  std::string Unit;
  static const RecordDef<Cycle>& Def();
};
struct ExportPara : JsonBase<ExportPara> {
  std::string Name;
  // May be null, unlike the item in ImportPara, which is held by value and so exists with all
  // flags false. The entitys:: prefix is needed because the member has the same name as its type.
  std::shared_ptr<entitys::Item> Item;
  static const RecordDef<ExportPara>& Def();
};
// The base names of a backup's module files (each "<name>.json" under
// "mongo"): a work table's row file is named by its id, so no work table
// may take one of them.
inline const std::vector<std::string>& BackupModuleFiles() {
  // A static local in an inline function is one object for the whole program, so the list is built
  // once, on first use.
  static const std::vector<std::string> kNames{
      "dashboard", "catalog", "component", "cron",  "data_record",     "dept",  "message",      "oauth_app",
      "resource_type", "role", "script_setting", "setting", "site", "style", "system_variable", "table", "theme",
      "table_record", "user", "data_group", "data_interface", "rule", "report", "flow", "flow_task"};
  return kNames;
}

// Rules of a restore per module.
inline constexpr std::int64_t CoverThenAdd = 0;
inline constexpr std::int64_t DoNotCoverButAdd = 1;
inline constexpr std::int64_t ClearThenAdd = 2;
struct ImportPara : JsonBase<ImportPara> {
  std::string ID, Name;
  // Holds one of the constants above per module. Reading a missing module with operator[] would
  // insert 0, which equals CoverThenAdd; use find to tell the two apart.
  std::map<std::string, std::int64_t> ModuleRules;
  entitys::Item Item;
  static const RecordDef<ImportPara>& Def();
};

struct Backup : RowBase<Backup> {
  std::string ID, Name, Status, Type, Log, Path;
  // JSON text of the schema's lists, such as "[]"; no value means the list was absent, which
  // differs from an empty list.
  OptStr TableIds, TableTitles;
  std::string ProjectId;
  OptStr Item;
  OptTime CreateTime, UpdateTime;  // absent: the zero time until stored
  static std::string TableName() { return "backup"; }
  static const RecordDef<Backup>& Def();
};
// Has no ProjectId, so converting a row to this type and back loses the project.
struct BackupSchema : JsonBase<BackupSchema> {
  std::string ID, Name, Status, Type, Log;
  std::string Path;
  OptStrings TableIds, TableTitles;
  std::string CreateTime, UpdateTime;
  std::shared_ptr<entitys::Item> Item;
  static const RecordDef<BackupSchema>& Def();
  errors::Result<Backup> ToEntity() const;
  errors::Result<BackupSchema*> FromEntity(const Backup* row);
};

struct BackupCycle : RowBase<BackupCycle> {
  std::string ID, Name, FileName;
  OptStr Item, Cycle;
  OptBool Disable;
  static std::string TableName() { return "backup_cycle"; }
  static const RecordDef<BackupCycle>& Def();
};
struct BackupCycleSchema : JsonBase<BackupCycleSchema> {
  std::string ID, Name, FileName;
  // A plain bool cannot tell "not given" from false; the row's OptBool can.
  bool Disable = false;
  std::shared_ptr<entitys::Item> Item;
  std::shared_ptr<entitys::Cycle> Cycle;
  static const RecordDef<BackupCycleSchema>& Def();
  errors::Result<BackupCycle> ToEntity() const;
  // Callers always pass a row.
  errors::Result<BackupCycleSchema*> FromEntity(const BackupCycle* row);
};

struct ArchiveSetting : RowBase<ArchiveSetting> {
  std::string ID, Name;
  OptStr Range, Type;
  OptInt Interval;
  OptBool Disabled;
  OptStr Status, Processed, Department, Table;
  static std::string TableName() { return "archive_setting"; }
  static const RecordDef<ArchiveSetting>& Def();
};
struct DeleteSetting : RowBase<DeleteSetting> {
  std::string ID, Name;
  OptStr Range, Type;
  OptInt Interval;
  OptBool Disable, HasArchive;
  OptStr Status, Processed, Department, Table;
  static std::string TableName() { return "delete_setting"; }
  static const RecordDef<DeleteSetting>& Def();
};

// Archive (kDelete false) and delete (kDelete true) plans of work-table rows.
template <bool kDelete>
struct TableDataSettingT : RowBase<TableDataSettingT<kDelete>> {
  std::string ID, Name;
  OptInt Interval;
  // HasArchive is declared for both kinds, but archive plans neither store nor convert it.
  OptBool Disable, HasArchive;
  OptStr Query, Table, Settings;
  static std::string TableName() { return kDelete ? "delete_table_data_setting" : "archive_table_data_setting"; }
  static const RecordDef<TableDataSettingT>& Def();
};
using ArchiveTableDataSetting = TableDataSettingT<false>;
using DeleteTableDataSetting = TableDataSettingT<true>;

// The converters accept and return just the row type with the same kDelete, so mixing an archive
// schema with a delete row fails to compile.
template <bool kDelete>
struct TableDataSettingSchemaT : JsonBase<TableDataSettingSchemaT<kDelete>> {
  std::string ID, Name;
  OptInt Interval;
  std::string Table;
  OptBool Disable;
  // Parsed JSON here, text in the row; ToEntity and FromEntity translate.
  json::Value Query;
  OptBool HasArchive;
  json::Value Settings;
  static const RecordDef<TableDataSettingSchemaT>& Def();
  errors::Result<TableDataSettingT<kDelete>> ToEntity() const;
  errors::Result<TableDataSettingSchemaT*> FromEntity(const TableDataSettingT<kDelete>* row);
};
using ArchiveTableDataSettingSchema = TableDataSettingSchemaT<false>;
using DeleteTableDataSettingSchema = TableDataSettingSchemaT<true>;

struct Message : RowBase<Message> {
  std::string ID;
  OptStr MessageType, OptType, Data;
  OptTime CreateTime;
  OptStr Record;
  // Not columns of this table; the stored flags are in MessageStatus.
  OptBool IsRead, IsDelete;
  Strings UserIds;
  std::vector<entitys::User> User;
  static std::string TableName() { return "message"; }
  static const RecordDef<Message>& Def();
};
struct MessageSchema : JsonBase<MessageSchema> {
  std::string ID, MessageType, OptType;
  json::Value Data;
  std::string CreateTime;
  json::Value Record;
  OptBool IsRead, IsDelete;
  // Optional, so an absent list of ids can be told from an empty one; the row type uses a plain
  // list.
  OptStrings UserIds;
  std::vector<UserSchema> User;
  static const RecordDef<MessageSchema>& Def();
  errors::Result<Message> ToEntity() const;
  errors::Result<MessageSchema*> FromEntity(const Message* row);
};

// Read and delete state of one message for one user. The table is called "message_user", not after
// the type.
struct MessageStatus : RowBase<MessageStatus> {
  std::uint64_t ID = 0;
  std::string MessageId, UserId;
  OptBool IsRead, IsDelete;
  static std::string TableName() { return "message_user"; }
  static const RecordDef<MessageStatus>& Def();
};

}  // namespace nb::service::entitys
