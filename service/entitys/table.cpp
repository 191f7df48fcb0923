/*
 * Registers the column and JSON mappings of work tables, their link rows, change records and the
 * settings nested in them, and converts a table between row and JSON twin. Configuration such as
 * schema and permission goes through JSON helpers in both directions, and the first failing field
 * ends the conversion with an error naming it. In rows, a relation is an id column with a key such
 * as "catalogID" beside a Mem entry for the loaded object. Templated records build their
 * definitions by hand, once per instantiation, and are instantiated here for a raw JSON form and a
 * typed form.
 */
#include "service/entitys/table.h"

namespace nb::service::entitys {

using T = SqlType;

// Each entry pairs a member with its JSON key as a literal. Renaming a member therefore leaves the
// JSON format alone, while changing a literal changes what clients send and receive.
NB_RECORD_DEF(DataServiceOp, .J(&S::Create, "create", true)
                          .J(&S::CreateMany, "createMany", true)
                          .J(&S::Delete, "delete", true)
                          .J(&S::DeleteMany, "deleteMany", true)
                          .J(&S::Update, "update", true)
                          .J(&S::UpdateMany, "updateMany", true)
                          .J(&S::Replace, "replace", true)
                          .J(&S::Get, "get", true)
                          .J(&S::GetMany, "getMany", true)
                          .J(&S::Count, "count", true))

NB_RECORD_DEF(Table, .F(&S::ID, Col("id").Primary().Folded().Comment("工作表ID"))
                  .F(&S::Title, Col("title").NotNull().LookupIndex().Comment("标题"))
                  .F(&S::Schema, Col("schema").Comment("字段配置"))
                  .F(&S::Permission, Col("permission").Comment("权限配置"))
                  .F(&S::DashboardIds, Mem("dashboardIds"))
                  .F(&S::Dashboard, Mem("dashboard"))
                  .F(&S::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Comment("创建时间"))
                  .F(&S::CreatorID, Col("creator").Key("creatorID").Size(24).Index().Comment("创建人"))
                  .F(&S::Creator, Mem("creator"))
                  .F(&S::Function, Col("function").Comment("启用的功能"))
                  .F(&S::CatalogID, Col("catalog").Key("catalogID").Size(24).Index().Comment("目录"))
                  .F(&S::Catalog, Mem("catalog"))
                  .F(&S::DefaultProperties, Col("defaultProperties").Comment("内置字段配置"))
                  .F(&S::Order, Col("order", T::Number).Index().Comment("排序"))
                  .F(&S::ShowField, Col("showField").Comment("显示字段"))
                  .F(&S::Icon, Col("icon").Comment("图标"))
                  .F(&S::Draft, Col("draft").Comment("草稿"))
                  .F(&S::DataSource, Col("dataSource").Comment("数据接口配置")))

NB_RECORD_DEF(TableSchema, .J(&S::ID, "id")
                        .J(&S::Title, "title")
                        .J(&S::Schema, "schema", false, Shape::Object)
                        .J(&S::Permission, "permission", false, Shape::Object)
                        .J(&S::DashboardIds, "dashboardIds")
                        .J(&S::Dashboard, "dashboard")
                        .J(&S::CreateTime, "createTime")
                        .J(&S::Creator, "creator")
                        .J(&S::Function, "function")
                        .J(&S::Catalog, "catalog")
                        .J(&S::DefaultProperties, "defaultProperties", false, Shape::Object)
                        .J(&S::Order, "order")
                        .J(&S::ShowField, "showField")
                        .J(&S::Icon, "icon")
                        .J(&S::Draft, "draft", false, Shape::Object)
                        .J(&S::DataSource, "dataSource"))

errors::Result<entitys::Table> TableSchema::ToEntity() const {
  // Builds the row from the twin without changing the twin. CreateTime, DashboardIds and Dashboard
  // are not carried over: the creation time column is marked OnCreate, and the dashboards are Mem
  // entries with no column in this table.
  entitys::Table t;
  t.ID = ID;
  t.Title = Title;
  // ShowField and Icon go through OptText here and through TextOf in FromEntity. Change such a
  // pair together, or a value won't survive the round trip.
  t.ShowField = OptText(ShowField);
  t.Icon = OptText(Icon);
  // Only the id is taken from a sent creator or catalog; any other fields inside it are ignored.
  // Without the object the row's id keeps its default, and nothing here checks that the id exists.
  if (Creator) t.CreatorID = Creator->ID;
  if (Catalog) t.CatalogID = Catalog->ID;
  t.Order = Order;
  errors::Result<void> r;
  // The chain stops at the first failure and r then holds that error. If Permission fails, for
  // example, DataSource, Function, DefaultProperties and Draft are not tried and the message names
  // permission. DefaultProperties goes through PutNonEmpty where the others use PutPresent, so
  // keep that difference when reordering. A new JSON column needs its own link here and a matching
  // read in FromEntity.
  if (!(r = PutPresent(t.Schema, Schema, "tableSchema field schema err, %s")) ||
      !(r = PutPresent(t.Permission, Permission, "tableSchema field permission err, %s")) ||
      !(r = PutPresent(t.DataSource, DataSource, "tableSchema field dataSource err, %s")) ||
      !(r = PutPresent(t.Function, Function, "tableSchema field function err, %s")) ||
      !(r = PutNonEmpty(t.DefaultProperties, DefaultProperties, "tableSchema field DefaultProperties err, %s")) ||
      !(r = PutPresent(t.Draft, Draft, "tableSchema field Draft err, %s")))
    return errors::Err(r.error());
  // Reached only when every link of the chain succeeded, so a caller doesn't get a half-filled
  // row.
  return t;
}

// Fills this twin from a row and returns a pointer to the twin itself, so the result must not
// outlive the object it was called on. Fields are written as they are converted: after an error
// the earlier ones already hold the new row's data, and the twin should be dropped.
errors::Result<TableSchema*> TableSchema::FromEntity(const entitys::Table* t) {
  if (!t) return errors::Err(errors::New("table is nil"));
  ID = t->ID;
  Title = t->Title;
  ShowField = TextOf(t->ShowField);
  Icon = TextOf(t->Icon);
  errors::Result<void> r;
  // Works from the loaded Creator object and not from CreatorID, so whoever loads the row must
  // load the relation for the creator to appear in full.
  if (!(r = FromRel(Creator, t->Creator, "table field creator err, %s"))) return errors::Err(r.error());
  Order = t->Order;
  // As in ToEntity, the first failure ends the chain. Schema and Permission are read with
  // GetObject, matching the Shape::Object they are registered with in the twin; DataSource has no
  // such shape and uses GetPtr.
  if (!(r = GetObject(t->Schema, Schema, "table field schema err, %s")) ||
      !(r = GetObject(t->Permission, Permission, "table field permission err, %s")) ||
      !(r = GetPtr(t->DataSource, DataSource, "table field dataSource err, %s")))
    return errors::Err(r.error());
  // Clears dashboards left by an earlier call, so a reused twin doesn't show another table's list.
  Dashboard.reset();
  // Without loaded dashboards the field stays unset instead of becoming an empty list, and
  // DashboardIds isn't touched either.
  if (!t->Dashboard.empty()) {
    // Converted into a local list first, so that a failure partway leaves Dashboard unset instead
    // of partly filled.
    std::vector<DashboardSchema> dashboards;
    // The message has two placeholders, the position of the failing dashboard and the inner error,
    // so a bad entry can be found in a long list.
    if (!(r = FromRows(dashboards, t->Dashboard, "table field dashboard index [%d] err, %s")))
      return errors::Err(r.error());
    Dashboard = std::move(dashboards);
    // The ids are copied together with the loaded dashboards, so ids in a row without loaded
    // dashboards don't reach the twin.
    DashboardIds = t->DashboardIds;
  }
  // The twin holds the time as text. ToEntity doesn't read it back, so editing it in the twin has
  // no effect on a row.
  CreateTime = FormatRecordTime(t->CreateTime);
  // Both an unset and an empty text are skipped before decoding, since an empty string is not
  // valid JSON. Function then keeps the value it had.
  if (t->Function && !t->Function->empty())
    if (!(r = Get(t->Function, Function, "table field function err, %s"))) return errors::Err(r.error());
  // Catalog comes from the loaded relation, like Creator. These run last, so a broken draft is
  // reported only when all the fields above were readable.
  if (!(r = FromRel(Catalog, t->Catalog, "table field catalog err, %s")) ||
      !(r = GetObject(t->DefaultProperties, DefaultProperties, "table field DefaultProperties err, %s")) ||
      !(r = GetObject(t->Draft, Draft, "table field Draft err, %s")))
    return errors::Err(r.error());
  return this;
}

// The id entry shared by the four link records below. It starts with a dot because it is pasted
// into the call chain inside NB_RECORD_DEF, and S is the record being defined there, so it can't
// be used where no S exists. The column is named "id" but its key is "ID".
#define NB_LINK_ID .F(&S::ID, Col("id", T::AutoID).Key("ID").Primary().Always().Comment("自增ID"))

// Columns naming the same unique index form one combined key, and the number is the column's place
// in it. Here (T1, D1) and (T1, D2) can both exist, but a second (T1, D1) is refused. The
// relation, parent and focus links below follow the same pattern with three, four and three
// columns. In the focus link the flag itself is outside the key, so one user has at most one row
// per table and data id, whichever way the flag is set.
NB_RECORD_DEF(TableDashboard,
       NB_LINK_ID.F(&S::TableId, Col("tableId").NotNull().UniqueIndex("ix_table_dashboard", 1).Comment("工作表ID"))
           .F(&S::DashboardId, Col("dashboardId").NotNull().UniqueIndex("ix_table_dashboard", 2).Comment("大屏ID")))
// Declared with their lengths: MySQL takes no "varchar" without one.
NB_RECORD_DEF(TableRelations,
       NB_LINK_ID
           .F(&S::TableId, Col("tableId").Size(kWorkTableIDSize).NotNull().UniqueIndex("ix_table_relations", 1).Comment("工作表ID"))
           .F(&S::RelateKey, Col("relateKey").NotNull().UniqueIndex("ix_table_relations", 2).Comment("关系字段"))
           .F(&S::ParentTableId,
              Col("parentTableId").Size(kWorkTableIDSize).NotNull().UniqueIndex("ix_table_relations", 3).Comment("关联的父工作表ID")))
NB_RECORD_DEF(TableDataParent,
       NB_LINK_ID.F(&S::TableId, Col("tableId").NotNull().UniqueIndex("ix_table_data", 1).Comment("工作表ID"))
           .F(&S::TableDataId, Col("tableDataId").NotNull().UniqueIndex("ix_table_data", 2).Comment("数据ID"))
           .F(&S::TableParentId, Col("tableParentId").NotNull().UniqueIndex("ix_table_data", 3).Comment("父工作表ID"))
           .F(&S::TableDataParentId,
              Col("tableDataParentId").NotNull().UniqueIndex("ix_table_data", 4).Comment("父数据ID")))
NB_RECORD_DEF(TableDataStatusFocus,
       NB_LINK_ID
           .F(&S::TableId, Col("tableId").NotNull().UniqueIndex("ix_table_data_user_focus", 1).Comment("工作表ID"))
           .F(&S::TableDataId,
              Col("tableDataId").NotNull().UniqueIndex("ix_table_data_user_focus", 2).Comment("数据ID"))
           .F(&S::UserId, Col("userId").NotNull().UniqueIndex("ix_table_data_user_focus", 3).Comment("用户ID"))
           .F(&S::Focus, Col("focus", T::Boolean).Comment("关注")))

NB_RECORD_DEF(TableRecord, .F(&S::ID, Col("id").Primary().Comment("资产记录ID"))
                        .F(&S::TableInfoID, Col("tableInfo").Key("tableInfoID").Index().Comment("工作表ID"))
                        .F(&S::TableInfo, Mem("tableInfo"))
                        .F(&S::TableDataID, Col("tableData").Key("tableDataID").Index().Comment("数据ID"))
                        .F(&S::TableData, Mem("tableData")))

NB_RECORD_DEF(Record, .F(&S::ID, Col("id").Primary().Comment("记录ID"))
                   .F(&S::DepartmentIds, Mem("departmentIds"))
                   .F(&S::Department, Mem("department"))
                   .F(&S::Time, Col("time", T::Time).NotNull().OnCreate().Comment("创建时间"))
                   .F(&S::Data, Col("data").Comment("操作内容"))
                   .F(&S::Type, Col("type").Comment("记录类型"))
                   .F(&S::TableID, Col("table").Key("tableID").Size(kWorkTableIDSize).Index().Comment("工作表ID"))
                   .F(&S::Table, Mem("table"))
                   .F(&S::TableDataID, Col("tableData").Key("tableDataID").Index().Comment("数据ID"))
                   .F(&S::TableData, Mem("tableData"), Shape::Object)
                   .F(&S::UserID, Col("user").Key("userID").Size(24).Index().Comment("操作用户"))
                   .F(&S::User, Mem("user")))

// ---- value types ----------------------------------------------------------------------

NB_RECORD_DEF(Rules, .J(&S::Llow, "llow", true)
                  .J(&S::Low, "low", true)
                  .J(&S::Hhigh, "hhigh", true)
                  .J(&S::High, "high", true)
                  .J(&S::LlowSetting, "llowSetting", true, Shape::Object)
                  .J(&S::LowSetting, "lowSetting", true, Shape::Object)
                  .J(&S::HhighSetting, "hhighSetting", true, Shape::Object)
                  .J(&S::HighSetting, "highSetting", true, Shape::Object)
                  .J(&S::GlobalSetting, "globalSetting", true, Shape::Object))
NB_RECORD_DEF(GeneralTagTimeoutWarn, .J(&S::Ruleid, "ruleid", true)
                                  .J(&S::Level, "level", true)
                                  .J(&S::WarnType, "warnType", true)
                                  .J(&S::Description, "description", true)
                                  .J(&S::WarnInterval, "warnInterval", true)
                                  .J(&S::IsGlobal, "isGlobal", true))
NB_RECORD_DEF(ShowSetting, .J(&S::Unit, "unit", true).J(&S::Fixed, "fixed", true).J(&S::Policy, "policy", true))
NB_RECORD_DEF(ShowInTableSetting, .J(&S::ShowInTable, "showInTable", true).J(&S::FreshInterval, "freshInterval", true))
NB_RECORD_DEF(Tag, .J(&S::ID, "id")
                .J(&S::DataType, "dataType")
                .J(&S::Type, "type")
                .J(&S::Value, "value")
                .J(&S::Name, "name")
                .J(&S::Policy, "policy")
                .J(&S::Groupname, "groupname")
                .J(&S::Unit, "unit")
                .J(&S::Logic, "logic", false, Shape::Object)
                .J(&S::FormulaLogic, "formulaLogic")
                .J(&S::StatsMethod, "statsMethod")
                .J(&S::StatsTag, "statsTag")
                .J(&S::StatsInterval, "statsInterval")
                .J(&S::Mapping, "mapping", false, Shape::Object)
                .J(&S::Rules, "rules")
                .J(&S::IntervalType, "intervalType")
                .J(&S::Interval, "interval")
                .J(&S::StartTime, "startTime", false, Shape::Object)
                .J(&S::StatsVal, "statsVal")
                .J(&S::EndTime, "endTime", false, Shape::Object)
                .J(&S::NotExtend, "notExtend")
                .J(&S::Filterfl, "filterfl")
                .J(&S::Total, "total")
                .J(&S::TimeBase, "timeBase")
                .J(&S::Filter, "filter")
                .J(&S::Fixed, "fixed")
                .J(&S::TimeoutWarn, "timeoutWarn", true)
                .J(&S::SameValueWarn, "sameValueWarn", true)
                .J(&S::ShowSetting, "showSetting", true)
                .J(&S::Timeout, "Timeout", true)
                .J(&S::Time, "time", true)
                .J(&S::JsLogic, "jsLogic", true)
                .J(&S::Remark, "remark", true)
                .J(&S::Itemid, "itemid", true)
                .J(&S::ShowInTableSetting, "showInTableSetting", true)
                .J(&S::ValFormat, "valFormat", true))
NB_RECORD_DEF(TagIdName, .J(&S::ID, "id").J(&S::Name, "name"))
NB_RECORD_DEF(Network, .J(&S::Timeout, "timeout").J(&S::Interval, "interval"))
NB_RECORD_DEF(OnlineSetting, .J(&S::OnlineType, "onlineType").J(&S::Settings, "settings", false, Shape::Object))
NB_RECORD_DEF(Settings, .J(&S::Interval, "interval").J(&S::Network, "network").J(&S::OnlineSetting, "onlineSetting"))
NB_RECORD_DEF(Device, .J(&S::Driver, "driver").J(&S::Tags, "tags").J(&S::Commands, "commands").J(&S::Settings, "settings"))
NB_RECORD_DEF(ExtraTag, .J(&S::Key, "key").J(&S::Value, "value"))
NB_RECORD_DEF(Computed, .J(&S::Auto, "auto")
                     .J(&S::Tags, "tags")
                     .J(&S::ExtraTags, "extraTags")
                     .J(&S::NotExtend, "notExtend")
                     .J(&S::NotOnlineCheck, "notOnlineCheck"))
NB_RECORD_DEF(ExtraTagForRule, .J(&S::ID, "id").J(&S::Name, "name").J(&S::Table, "table"))
NB_RECORD_DEF(BlockSetting, .J(&S::Disable, "disable", true).J(&S::Type, "type", true).J(&S::BlockList, "blockList", true))
NB_RECORD_DEF(ExecutionSetting, .J(&S::CronExpression, "cronExpression", true).J(&S::Disable, "disable", true))
NB_RECORD_DEF(Rule, .J(&S::ID, "id")
                 .J(&S::Level, "level")
                 .J(&S::Type, "type")
                 .J(&S::Description, "description")
                 .J(&S::Logic, "logic", false, Shape::Object)
                 .J(&S::FormulaLogic, "formulaLogic")
                 .J(&S::Interval, "interval")
                 .J(&S::Disable, "disable")
                 .J(&S::Handle, "handle")
                 .J(&S::Alert, "alert")
                 .J(&S::ExtraTags, "extraTags")
                 .J(&S::Delay, "delay")
                 .J(&S::DelayFull, "delayFull")
                 .J(&S::DeadZone, "deadZone")
                 .J(&S::Once, "once")
                 .J(&S::OnceBeforeRecover, "onceBeforeRecover")
                 .J(&S::ListType, "listType")
                 .J(&S::BlackList, "blackList")
                 .J(&S::WhiteList, "whiteList")
                 .J(&S::Audio, "audio")
                 .J(&S::TimesOfPlay, "timesOfPlay")
                 .J(&S::FieldName, "fieldName")
                 .J(&S::TimeoutSetting, "timeoutSetting", true, Shape::Object)
                 .J(&S::BlockSetting, "blockSetting", true)
                 .J(&S::ExecutionSetting, "executionSetting", true)
                 .J(&S::TriggerLimit, "triggerLimit", true))
NB_RECORD_DEF(WarningRule, .J(&S::RestrainWarning, "restrainWarning").J(&S::Rules, "rules"))

template <class C, class D, class W>
const RecordDef<TableDataSettingsT<C, D, W>>& TableDataSettingsT<C, D, W>::Def() {
  using S = TableDataSettingsT<C, D, W>;
  // A raw json::Value could hold any kind of JSON, so it is limited to an object; a typed member
  // brings its own structure and takes Shape::Any. The test looks at C alone, yet kC is applied to
  // computed, device and warning. It therefore relies on C, D and W being all raw or all typed, as
  // in both instantiations below.
  constexpr Shape kC = std::is_same_v<C, json::Value> ? Shape::Object : Shape::Any;
  // Built on the first call and then shared: a function-local static is initialised once, even
  // with several threads calling, and each instantiation has its own copy.
  static const auto d = [] {
    // This inner d is the one being filled; it hides the static of the same name, which isn't
    // initialised until the lambda returns.
    RecordDef<S> d;
    d.J(&S::Computed, "computed", false, kC)
        .J(&S::Custom, "custom", false, Shape::Object)
        .J(&S::DepartmentIds, "departmentIds")
        .J(&S::Department, "department")
        .J(&S::UserIds, "userIds")
        .J(&S::Users, "users")
        .J(&S::Device, "device", false, kC)
        .J(&S::Focus, "focus")
        .J(&S::Online, "online")
        .J(&S::Disable, "disable")
        .J(&S::Hkvideo, "hkvideo", false, Shape::Object)
        .J(&S::Offlined, "offlined")
        .J(&S::Warning, "warning", false, kC)
        .J(&S::Dashboard, "dashboard", false, Shape::Object)
        .J(&S::Gis, "gis", false, Shape::Object)
        .J(&S::TimeoutTime, "timeoutTime")
        .J(&S::ConnectTime, "connectTime")
        .J(&S::ModifyTime, "modifyTime")
        .J(&S::Status, "status")
        .J(&S::Type, "type")
        .J(&S::Extra, "extra", false, Shape::Object)
        .J(&S::Tags, "tags")
        .J(&S::HasChild, "hasChild")
        .J(&S::Remark, "remark")
        .J(&S::Network, "network", false, Shape::Object)
        .J(&S::Off, "off");
    return d;
  }();
  // The reference stays valid until the program's statics are destroyed, so callers can keep it.
  return d;
}
// Def is defined in this source file, so other files can link only against the argument lists
// instantiated here. A new combination needs its own line, or its Def ends up as an undefined
// symbol.
template struct TableDataSettingsT<json::Value, json::Value, json::Value>;
// The typed form, with the order computed, device, warning. TableFunctionSchemaT takes the warning
// type first, so the lists can't be copied from one to the other.
template struct TableDataSettingsT<std::optional<entitys::Computed>, std::optional<entitys::Device>,
                                   std::optional<entitys::WarningRule>>;

template <class W, class C, class D, bool kInstanceDevice>
const RecordDef<TableFunctionSchemaT<W, C, D, kInstanceDevice>>& TableFunctionSchemaT<W, C, D, kInstanceDevice>::Def() {
  using S = TableFunctionSchemaT<W, C, D, kInstanceDevice>;
  // The same rule as in the settings record: C alone decides the shape for warning, computed and
  // device, so the three types must be raw or typed together.
  constexpr Shape kC = std::is_same_v<C, json::Value> ? Shape::Object : Shape::Any;
  // Also built once per instantiation, so the raw and typed forms each keep a definition of their
  // own.
  static const auto d = [] {
    RecordDef<S> d;
    // Repeats the keys of TableSchema and adds those used for table functions. The two lists are
    // separate, so a key added to a table has to be entered here as well if this form should carry
    // it.
    d.J(&S::ID, "id")
        .J(&S::Title, "title")
        .J(&S::SyncSettings, "syncSettings", false, Shape::Object)
        .J(&S::Schema, "schema", false, Shape::Object)
        .J(&S::Permission, "permission", false, Shape::Object)
        .J(&S::DashboardIds, "dashboardIds")
        .J(&S::Dashboard, "dashboard")
        .J(&S::ErrorNotice, "errorNotice", false, Shape::List)
        .J(&S::MutualRules, "mutualRules", false, Shape::List)
        .J(&S::CreateTime, "createTime")
        .J(&S::Creator, "creator")
        .J(&S::Function, "function")
        .J(&S::Catalog, "catalog")
        .J(&S::DefaultProperties, "defaultProperties", false, Shape::Object)
        .J(&S::Order, "order")
        .J(&S::ShowField, "showField")
        .J(&S::Icon, "icon")
        .J(&S::Draft, "draft", false, Shape::Object)
        .J(&S::SchemaKey, "schemaKey")
        .J(&S::Type, "type")
        .J(&S::Tag, "tag")
        .J(&S::Warning, "warning", false, kC)
        .J(&S::Table, "table", false, Shape::Object)
        .J(&S::Gis, "gis", false, Shape::Object)
        .J(&S::Custom, "custom", false, Shape::Object)
        .J(&S::Kind, "kind")
        .J(&S::Data, "data", false, Shape::Object)
        .J(&S::Style, "style", false, Shape::Object)
        .J(&S::Computed, "computed", false, kC)
        .J(&S::Device, "device", false, kC);
    // With kInstanceDevice false this statement is discarded at compile time, so that form has no
    // "instanceDevice" entry and S needs no such member. It must stay "if constexpr": a plain if
    // would still compile the member access.
    if constexpr (kInstanceDevice) d.J(&S::InstanceDevice, "instanceDevice", false, Shape::Object);
    // The chain is split around the conditional entry, which keeps "instanceDevice" registered
    // between "device" and "baseModel".
    d.J(&S::BaseModel, "baseModel", false, Shape::Object)
        .J(&S::Extra, "extra", false, Shape::Object)
        .J(&S::Devices, "devices", false, Shape::List);
    return d;
  }();
  return d;
}
// The raw form, and the one that registers "instanceDevice".
template struct TableFunctionSchemaT<json::Value, json::Value, json::Value, true>;
// The typed form, without "instanceDevice". The arguments run warning, computed, device.
template struct TableFunctionSchemaT<std::optional<WarningRule>, std::optional<entitys::Computed>,
                                     std::optional<entitys::Device>, false>;

// Four of the keys of the table function record above. Its computed and device entries give no
// shape, unlike the raw form's, which insist on an object.
NB_RECORD_DEF(TableDeviceComputedStruct,
       .J(&S::ID, "id").J(&S::Title, "title").J(&S::Computed, "computed").J(&S::Device, "device"))

template <class ST>
const RecordDef<TableFunctionDataSchemaT<ST>>& TableFunctionDataSchemaT<ST>::Def() {
  using S = TableFunctionDataSchemaT<ST>;
  // No shape is computed from ST here: "_settings" is registered the same way for both settings
  // types, and the nested type's own definition describes its content.
  static const auto d = [] {
    RecordDef<S> d;
    // The leading underscore belongs to the key itself: "_settings", "_parent" or "_table" must be
    // spelled that way in the JSON, while id, name, createTime, creator and function have none.
    d.J(&S::ID, "id")
        .J(&S::Name, "name")
        .J(&S::CreateTime, "createTime")
        .J(&S::Creator, "creator")
        .J(&S::Function, "function")
        .J(&S::Settings, "_settings")
        .J(&S::Parent, "_parent", false, Shape::List)
        .J(&S::Child, "_child", false, Shape::List)
        .J(&S::HasChild, "_hasChild")
        .J(&S::Table, "_table")
        .J(&S::Department, "_department", false, Shape::Object)
        .J(&S::DeptTableAndField, "_deptTableAndField");
    return d;
  }();
  return d;
}
// One instantiation per settings type; a further settings type needs another line here to link.
template struct TableFunctionDataSchemaT<TableDataSettings>;
template struct TableFunctionDataSchemaT<TableDataSettingsStruct>;

// Shares its first ten keys, "id" to "_table", with TableFunctionDataSchemaT, so a change to one
// of those usually belongs in both. In place of "_department" and "_deptTableAndField" it has
// "tableSetting", "tableDataSetting" and "users", which carry no underscore.
NB_RECORD_DEF(TableFunctionDataSchemaStructDept, .J(&S::ID, "id")
                                              .J(&S::Name, "name")
                                              .J(&S::CreateTime, "createTime")
                                              .J(&S::Creator, "creator")
                                              .J(&S::Function, "function")
                                              .J(&S::Settings, "_settings")
                                              .J(&S::Parent, "_parent", false, Shape::List)
                                              .J(&S::Child, "_child", false, Shape::List)
                                              .J(&S::HasChild, "_hasChild")
                                              .J(&S::Table, "_table")
                                              .J(&S::TableSetting, "tableSetting")
                                              .J(&S::TableDataSetting, "tableDataSetting")
                                              .J(&S::Users, "users"))
NB_RECORD_DEF(TableRecordDeviceComputedStruct, .J(&S::Computed, "computed").J(&S::Device, "device"))

NB_RECORD_DEF(OnlineStatus, .J(&S::ID, "id", true)
                         .J(&S::TableId, "tableId", true)
                         .J(&S::ConnectTime, "connectTime", true)
                         .J(&S::TimeoutTime, "timeoutTime", true))
NB_RECORD_DEF(DataIDTableName, .J(&S::ID, "id", true).J(&S::TableId, "tableId", true))
NB_RECORD_DEF(MappingSetting,
       .J(&S::TableId, "tableId", true).J(&S::TableDataId, "tableDataId", true).J(&S::TagID, "tagID", true))
NB_RECORD_DEF(DataMessage, .J(&S::TableId, "tableId", true)
                        .J(&S::TableDataId, "tableDataId", true)
                        .J(&S::Fields, "fields", true, Shape::Object)
                        .J(&S::Time, "time", true)
                        .J(&S::InputMap, "inputMap", true, Shape::Object)
                        .J(&S::Custom, "custom", true, Shape::Object)
                        .J(&S::Mapping, "mapping", true)
                        .J(&S::Source, "source", true)
                        .J(&S::OnlineType, "onlineType", true)
                        .J(&S::FieldTypes, "fieldTypes", true))
NB_RECORD_DEF(FilterTableAndData,
       .J(&S::TableId, "tableId").J(&S::Data, "data", false, Shape::List).J(&S::All, "all"))
NB_RECORD_DEF(ExcelColNameTypeExt, .J(&S::Name, "name", true)
                                .J(&S::Type, "type", true)
                                .J(&S::FieldType, "fieldType", true)
                                .J(&S::Required, "required", true)
                                .J(&S::RelateTo, "relateTo", true)
                                .J(&S::DbType, "dbType", true)
                                .J(&S::Format, "format", true)
                                .J(&S::Layout, "layout", true)
                                .J(&S::RelateName, "relateName", true)
                                .J(&S::SpecialObj, "specialObj", true)
                                .J(&S::Unique, "unique", true)
                                .J(&S::IsForeign, "isForeign", true)
                                .J(&S::RelateField, "relateField", true)
                                .J(&S::Enum1, "enum1", true)
                                .J(&S::EnumTitle1, "enum_title1", true))

}  // namespace nb::service::entitys
