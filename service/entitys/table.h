/*
 * Declares the data shapes around a work table: rows that the store keeps, built on RowBase with a
 * TableName and a Def, and JSON documents, built on JsonBase with a Def alone. Table holds its
 * definition parts as JSON text while TableSchema holds the same parts parsed; ToEntity goes from
 * document to row and FromEntity goes back. The link rows tie tables, rows, dashboards and users
 * together by id. The templates give one layout in two forms, with the computed, device and
 * warning parts either as free JSON or as typed records.
 */
#pragma once
// Work-table definitions, their link tables, the asset records, and the
// value types that carry a row's system part and its data points.

#include "service/entitys/catalog.h"
#include "service/entitys/dashboard.h"

namespace nb::service::entitys {

// The data interfaces that serve a table's row operations instead of the
// row table (empty: the row table serves it). All ten keys always written.
struct DataServiceOp : JsonBase<DataServiceOp> {
  // Plain strings, so an operation left out of the input and one sent as an empty string end up
  // the same.
  std::string Create, CreateMany, Delete, DeleteMany, Update, UpdateMany, Replace, Get, GetMany, Count;
  static const RecordDef<DataServiceOp>& Def();
};

// The stored row. The catalog and creator are columns by id, and the loaded objects sit beside
// those ids as shared pointers that may be null.
struct Table : RowBase<Table> {
  std::string ID;
  std::string Title;
  OptStr Schema;
  OptStr Permission;
  // TableSchema::FromEntity takes these ids over only when the Dashboard list below is loaded; ids
  // on their own are dropped.
  Strings DashboardIds;
  // The type needs its namespace here because the member of the same name hides it inside the
  // struct. The same holds for the other members written with entitys::.
  std::vector<entitys::Dashboard> Dashboard;
  OptTime CreateTime;
  std::string CreatorID;
  std::shared_ptr<entitys::User> Creator;
  // JSON text of a list. An empty string reads back as no list at all, while an empty list is
  // stored as [].
  OptStr Function;
  std::string CatalogID;
  std::shared_ptr<entitys::Catalog> Catalog;
  OptStr DefaultProperties;
  OptNum Order;
  OptStr ShowField;
  OptStr Icon;
  OptStr Draft;
  OptStr DataSource;

  static std::string TableName() { return "table"; }
  static const RecordDef<Table>& Def();
};

struct TableSchema : JsonBase<TableSchema> {
  std::string ID;
  std::string Title;
  // An empty object here is stored as {}, whereas an empty DefaultProperties leaves its column
  // unset. Empty text in the schema column is an error when the row is read.
  json::Value Schema;
  json::Value Permission;
  OptStrings DashboardIds;
  // Absent when the document carries no "dashboard" key; an empty list is a
  // request to drop every dashboard link.
  std::optional<std::vector<DashboardSchema>> Dashboard;
  std::string CreateTime;
  // ToEntity reduces this to the row's CreatorID, and an object with an empty id gives an empty
  // CreatorID rather than an error.
  std::shared_ptr<UserSchema> Creator;
  OptStrings Function;
  std::shared_ptr<CatalogSchema> Catalog;
  json::Value DefaultProperties;
  OptNum Order;
  std::string ShowField;
  std::string Icon;
  json::Value Draft;
  // Stored with every operation key, so {"get":"g"} becomes a ten-key object. On reading, a key
  // that holds a number instead of text fails the conversion.
  std::shared_ptr<DataServiceOp> DataSource;

  static const RecordDef<TableSchema>& Def();
  // Dashboard ids sent in the document do not reach the row: with "dashboardIds":["d"] the row's
  // DashboardIds stays empty. Links have to be written separately.
  errors::Result<entitys::Table> ToEntity() const;
  // Fills this object from the row. A null row gives the error "table is nil", and a part that
  // does not parse gives an error that names its field.
  errors::Result<TableSchema*> FromEntity(const entitys::Table* row);
};

// ---- link rows ------------------------------------------------------------------

struct TableDashboard : RowBase<TableDashboard> {
  std::uint64_t ID = 0;
  std::string TableId, DashboardId;
  static std::string TableName() { return "table_dashboard"; }
  static const RecordDef<TableDashboard>& Def();
};
// RelateKey is part of the unique index, so the same two tables may be linked several times under
// different keys.
struct TableRelations : RowBase<TableRelations> {
  std::uint64_t ID = 0;
  std::string TableId, RelateKey, ParentTableId;
  static std::string TableName() { return "table_relations"; }
  static const RecordDef<TableRelations>& Def();
};
// The stored name table_record_schema does not follow from the struct name, so search for both
// when changing it. All four ids together must be unique.
struct TableDataParent : RowBase<TableDataParent> {
  std::uint64_t ID = 0;
  std::string TableId, TableDataId, TableParentId, TableDataParentId;
  static std::string TableName() { return "table_record_schema"; }
  static const RecordDef<TableDataParent>& Def();
};
// One row for each table, data row and user. Focus is optional, so a value that was not set stays
// distinct from false.
struct TableDataStatusFocus : RowBase<TableDataStatusFocus> {
  std::uint64_t ID = 0;
  std::string TableId, TableDataId, UserId;
  OptBool Focus;
  static std::string TableName() { return "table_data_focus"; }
  static const RecordDef<TableDataStatusFocus>& Def();
};

// Fixed part of the asset record of one row; the definition logic widens
// the table with one column per feature at run time.
struct TableRecord : RowBase<TableRecord> {
  std::string ID;
  std::string TableInfoID;
  std::shared_ptr<entitys::Table> TableInfo;
  std::string TableDataID;
  // Text here, whereas Record::TableData is a parsed JSON value.
  OptStr TableData;
  static std::string TableName() { return "table_record"; }
  static const RecordDef<TableRecord>& Def();
};

// An entry about an asset: what was done to it, by whom and when.
struct Record : RowBase<Record> {
  std::string ID;
  Strings DepartmentIds;
  std::vector<Dept> Department;
  OptTime Time;
  OptStr Data;
  OptStr Type;
  std::string TableID;
  std::shared_ptr<entitys::Table> Table;
  std::string TableDataID;
  json::Value TableData;
  std::string UserID;
  std::shared_ptr<entitys::User> User;
  static std::string TableName() { return "record"; }
  static const RecordDef<Record>& Def();
};

// ---- data points, devices, computed values, warning rules --------------------------

struct Rules : JsonBase<Rules> {
  // Free JSON values, so a limit that was not set is null and cannot be mistaken for a limit of
  // zero. The nulls are written out too.
  json::Value Llow, Low, Hhigh, High;
  json::Value LlowSetting, LowSetting, HhighSetting, HighSetting, GlobalSetting;
  static const RecordDef<Rules>& Def();
};
// Tag holds this twice by value, so both objects appear with all their keys even in a tag that was
// never filled.
struct GeneralTagTimeoutWarn : JsonBase<GeneralTagTimeoutWarn> {
  std::string Ruleid, Level;
  json::Value WarnType;
  std::string Description;
  json::Value WarnInterval, IsGlobal;
  static const RecordDef<GeneralTagTimeoutWarn>& Def();
};
struct ShowSetting : JsonBase<ShowSetting> {
  std::string Unit;
  double Fixed = 0;
  std::string Policy;
  static const RecordDef<ShowSetting>& Def();
};
struct ShowInTableSetting : JsonBase<ShowInTableSetting> {
  bool ShowInTable = false;
  json::Value FreshInterval;
  static const RecordDef<ShowInTableSetting>& Def();
};

// Empty text, null and false members are mostly left out of the document, but the groups held by
// value and a few keys after them are written even when empty. Readers may rely on those keys
// being there.
struct Tag : JsonBase<Tag> {
  std::string ID, DataType, Type;
  json::Value Value;
  std::string Name, Policy, Groupname, Unit;
  json::Value Logic;
  std::string FormulaLogic, StatsMethod, StatsTag, StatsInterval;
  json::Value Mapping;
  entitys::Rules Rules;
  std::string IntervalType;
  json::Value Interval, StartTime, StatsVal, EndTime;
  bool NotExtend = false, Filterfl = false;
  json::Value Total, TimeBase, Filter, Fixed;
  GeneralTagTimeoutWarn TimeoutWarn, SameValueWarn;
  entitys::ShowSetting ShowSetting;
  // Both are written at zero. The key of the first is spelled "Timeout" with a capital, that of
  // the second "time" in lower case.
  std::int64_t Timeout = 0, Time = 0;
  std::string JsLogic, Remark;
  json::Value Itemid;
  entitys::ShowInTableSetting ShowInTableSetting;
  std::string ValFormat;
  static const RecordDef<Tag>& Def();
};

struct TagIdName : JsonBase<TagIdName> {
  std::string ID, Name;
  static const RecordDef<TagIdName>& Def();
};
// Zero is left out on writing, so an untouched value becomes {} and not a pair of zeros.
struct Network : JsonBase<Network> {
  double Timeout = 0, Interval = 0;
  static const RecordDef<Network>& Def();
};
struct OnlineSetting : JsonBase<OnlineSetting> {
  std::string OnlineType;
  json::Value Settings;
  static const RecordDef<OnlineSetting>& Def();
};
struct Settings : JsonBase<Settings> {
  double Interval = 0;
  entitys::Network Network;
  entitys::OnlineSetting OnlineSetting;
  static const RecordDef<Settings>& Def();
};
// Settings is held by value, so a default device still writes
// {"settings":{"network":{},"onlineSetting":{}}}, while an empty driver and empty lists are left
// out.
struct Device : JsonBase<Device> {
  std::string Driver;
  std::vector<Tag> Tags;
  std::vector<TagIdName> Commands;
  entitys::Settings Settings;
  static const RecordDef<Device>& Def();
};
struct ExtraTag : JsonBase<ExtraTag> {
  std::string Key, Value;
  static const RecordDef<ExtraTag>& Def();
};
struct Computed : JsonBase<Computed> {
  bool Auto = false;
  std::vector<Tag> Tags;
  std::vector<ExtraTag> ExtraTags;
  bool NotExtend = false, NotOnlineCheck = false;
  static const RecordDef<Computed>& Def();
};

// Refers to a point by id and name together with its table, unlike ExtraTag, which is a bare key
// and value.
struct ExtraTagForRule : JsonBase<ExtraTagForRule> {
  std::string ID, Name;
  GeneralTable Table;
  static const RecordDef<ExtraTagForRule>& Def();
};
struct BlockSetting : JsonBase<BlockSetting> {
  bool Disable = false;
  std::string Type;
  std::vector<ExtraTagForRule> BlockList;
  static const RecordDef<BlockSetting>& Def();
};
struct ExecutionSetting : JsonBase<ExecutionSetting> {
  std::string CronExpression;
  bool Disable = false;
  static const RecordDef<ExecutionSetting>& Def();
};
struct Rule : JsonBase<Rule> {
  std::string ID, Level;
  json::Value Type;
  std::string Description;
  json::Value Logic;
  std::string FormulaLogic;
  double Interval = 0;
  bool Disable = false, Handle = false, Alert = false;
  std::vector<ExtraTagForRule> ExtraTags;
  json::Value Delay, DelayFull;
  double DeadZone = 0;
  bool Once = false, OnceBeforeRecover = false;
  // Both lists below are kept side by side; nothing in the type ties this text to one of them or
  // empties the other.
  std::string ListType;
  std::vector<ExtraTagForRule> BlackList, WhiteList;
  std::string Audio;
  json::Value TimesOfPlay;
  Strings FieldName;
  json::Value TimeoutSetting;
  entitys::BlockSetting BlockSetting;
  entitys::ExecutionSetting ExecutionSetting;
  json::Value TriggerLimit;
  static const RecordDef<Rule>& Def();
};
struct WarningRule : JsonBase<WarningRule> {
  bool RestrainWarning = false;
  std::vector<Rule> Rules;
  static const RecordDef<WarningRule>& Def();
};

// The `_settings` object of a row; C, D and W are the forms of its computed,
// device and warning parts (plain objects, or the typed records).
template <class C, class D, class W>
struct TableDataSettingsT : JsonBase<TableDataSettingsT<C, D, W>> {
  // Value-initialised, which gives null in the plain form and an empty optional in the typed form.
  // A typed object with nothing set therefore writes {}.
  C Computed{};
  json::Value Custom;
  Strings DepartmentIds;
  std::vector<DeptSchema> Department;
  Strings UserIds;
  std::vector<UserSchema> Users;
  D Device{};
  bool Focus = false, Online = false, Disable = false;
  json::Value Hkvideo;
  bool Offlined = false;
  W Warning{};
  json::Value Dashboard, Gis;
  // The times are text here, while OnlineStatus carries connect and timeout times as 64-bit
  // integers.
  std::string TimeoutTime, ConnectTime, ModifyTime, Status, Type;
  json::Value Extra, Tags;
  bool HasChild = false;
  std::string Remark;
  json::Value Network;
  bool Off = false;
  static const RecordDef<TableDataSettingsT>& Def();
};
using TableDataSettings = TableDataSettingsT<json::Value, json::Value, json::Value>;
using TableDataSettingsStruct = TableDataSettingsT<std::optional<entitys::Computed>, std::optional<entitys::Device>,
                                                   std::optional<entitys::WarningRule>>;

// A definition in feature form (as the definition logic decodes it).
template <class W, class C, class D, bool kInstanceDevice>
struct TableFunctionSchemaT : JsonBase<TableFunctionSchemaT<W, C, D, kInstanceDevice>> {
  std::string ID, Title;
  json::Value SyncSettings, Schema, Permission;
  Strings DashboardIds;
  // A plain list, so an absent key and an empty list look alike. Use TableSchema where that
  // difference decides whether links are dropped.
  std::vector<DashboardSchema> Dashboard;
  json::Value ErrorNotice, MutualRules;  // lists of objects
  std::string CreateTime;
  std::shared_ptr<UserSchema> Creator;
  Strings Function;
  std::shared_ptr<CatalogSchema> Catalog;
  json::Value DefaultProperties;
  OptNum Order;
  std::string ShowField, Icon;
  json::Value Draft;
  std::string SchemaKey;
  Strings Type, Tag;
  // This template takes its parameters as W, C, D but TableDataSettingsT takes C, D, W. In the
  // plain form all three are json::Value, so a mix-up there would compile unnoticed.
  W Warning{};
  json::Value Table, Gis, Custom;
  std::string Kind;
  json::Value Data, Style;
  C Computed{};
  D Device{};
  // InstanceDevice is a member in both forms; the kInstanceDevice argument does not change the
  // layout.
  json::Value InstanceDevice, BaseModel, Extra, Devices;
  static const RecordDef<TableFunctionSchemaT>& Def();
};
using TableFunctionSchema = TableFunctionSchemaT<json::Value, json::Value, json::Value, true>;
using TableFunctionSchemaStruct = TableFunctionSchemaT<std::optional<WarningRule>, std::optional<entitys::Computed>,
                                                       std::optional<entitys::Device>, false>;

// A narrow typed reading of a definition. An empty optional says that the part was not given,
// which differs from a part with no tags.
struct TableDeviceComputedStruct : JsonBase<TableDeviceComputedStruct> {
  std::string ID, Title;
  std::optional<entitys::Computed> Computed;
  std::optional<entitys::Device> Device;
  static const RecordDef<TableDeviceComputedStruct>& Def();
};

// One row of a work table with its system part.
template <class S>
struct TableFunctionDataSchemaT : JsonBase<TableFunctionDataSchemaT<S>> {
  // Free JSON because a row id may be a number as well as text, for instance {"id":7}.
  json::Value ID;
  std::string Name, CreateTime;
  std::shared_ptr<UserSchema> Creator;
  Strings Function;
  // Read from the "_settings" key. In the typed form a part of the wrong type, such as text in
  // place of the tags list, fails the decoding of the whole row.
  std::optional<S> Settings;
  json::Value Parent, Child;  // lists
  bool HasChild = false;
  std::string Table;
  json::Value Department;
  std::map<std::string, std::string> DeptTableAndField;
  static const RecordDef<TableFunctionDataSchemaT>& Def();
};
using TableFunctionDataSchema = TableFunctionDataSchemaT<TableDataSettings>;
using TableFunctionDataSchemaStruct = TableFunctionDataSchemaT<TableDataSettingsStruct>;

// Not an instance of the template above: the settings are fixed to the typed form, and the
// department member gives way to table settings, data settings and users.
struct TableFunctionDataSchemaStructDept : JsonBase<TableFunctionDataSchemaStructDept> {
  json::Value ID;
  std::string Name, CreateTime;
  std::shared_ptr<UserSchema> Creator;
  Strings Function;
  std::optional<TableDataSettingsStruct> Settings;
  json::Value Parent, Child;
  bool HasChild = false;
  std::string Table;
  std::vector<GeneralTable> TableSetting;
  std::vector<DataSetting> TableDataSetting;
  std::vector<UserSchema> Users;
  static const RecordDef<TableFunctionDataSchemaStructDept>& Def();
};

struct TableRecordDeviceComputedStruct : JsonBase<TableRecordDeviceComputedStruct> {
  std::optional<entitys::Computed> Computed;
  std::optional<entitys::Device> Device;
  static const RecordDef<TableRecordDeviceComputedStruct>& Def();
};

// ---- small row references -----------------------------------------------------------

struct OnlineStatus : JsonBase<OnlineStatus> {
  std::string ID, TableId;
  std::int64_t ConnectTime = 0, TimeoutTime = 0;
  static const RecordDef<OnlineStatus>& Def();
};
struct DataIDTableName : JsonBase<DataIDTableName> {
  json::Value ID;
  std::string TableId;
  static const RecordDef<DataIDTableName>& Def();
};
// Points at one data point by table, row and tag id; DataMessage keeps these in a map under text
// keys.
struct MappingSetting : JsonBase<MappingSetting> {
  std::string TableId;
  json::Value TableDataId;
  std::string TagID;
  static const RecordDef<MappingSetting>& Def();
};
struct DataMessage : JsonBase<DataMessage> {
  std::string TableId;
  json::Value TableDataId, Fields;
  std::int64_t Time = 0;  // milliseconds
  json::Value InputMap, Custom;
  std::map<std::string, MappingSetting> Mapping;
  std::string Source, OnlineType;
  std::map<std::string, std::string> FieldTypes;
  static const RecordDef<DataMessage>& Def();
};
struct FilterTableAndData : JsonBase<FilterTableAndData> {
  std::string TableId;
  json::Value Data;  // list
  bool All = false;
  static const RecordDef<FilterTableAndData>& Def();
};

// One column of a work table as the workbook import and the relative-time
// filters read it.
struct ExcelColNameTypeExt : JsonBase<ExcelColNameTypeExt> {
  std::string Name, Type, FieldType;
  bool Required = false;
  std::string RelateTo, DbType, Format, Layout, RelateName, SpecialObj;
  bool Unique = false, IsForeign = false;
  std::string RelateField;
  Strings Enum1, EnumTitle1;
  static const RecordDef<ExcelColNameTypeExt>& Def();
};

}  // namespace nb::service::entitys
