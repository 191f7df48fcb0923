/*
 * Describes how backups, backup plans, retention plans and in-app messages are stored and sent,
 * and converts between the two forms. The record definitions bind members to columns (F) or JSON
 * keys (J). ToEntity writes structured parts such as an item or a query into the row as JSON text,
 * and FromEntity parses that text back. Converters copy the plain fields first, then run the steps
 * that can fail and stop at the first error. The plans for work-table rows share one template,
 * whose flag picks archive or delete.
 */
#include "service/entitys/backup.h"

namespace nb::service::entitys {

using T = SqlType;

namespace {
// Stands for a time the row does not have, so a reader of the JSON finds a well-formed timestamp
// instead of an empty string.
const char* const kZeroTime = "0001-01-01T00:00:00Z";
}  // namespace

// The third argument, true, keeps a key in the output even when its value is empty or false. An
// item with just Html set is thus written with all four flags, three of them false.
NB_RECORD_DEF(Item, .J(&S::FileServer, "fileServer", true)
                        .J(&S::Html, "html", true)
                        .J(&S::Mongodb, "mongodb", true)
                        .J(&S::Influxdb, "influxdb", true))
NB_RECORD_DEF(Cycle, .J(&S::Count, "count", true).J(&S::Unit, "unit", true))
NB_RECORD_DEF(ExportPara, .J(&S::Name, "name", true).J(&S::Item, "item", true))
NB_RECORD_DEF(ImportPara, .J(&S::ID, "id", true)
                              .J(&S::Name, "name", true)
                              .J(&S::ModuleRules, "moduleRules", true)
                              .J(&S::Item, "item", true))

const RecordDef<Backup>& Backup::Def() {
  using S = Backup;
  // Built on the first call and kept for the life of the process. C++ makes this initialization
  // thread-safe, and later calls return a reference to the same object.
  static const auto d = [] {
    RecordDef<S> d;
    d.F(&S::ID, Col("id").Primary().Comment("备份ID"))
        .F(&S::Name, Col("name").NotNull().Comment("名称"))
        .F(&S::Status, Col("status").Comment("状态"))
        .F(&S::Type, Col("type").Comment("类型"))
        .F(&S::Log, Col("log").Comment("日志"))
        .F(&S::Path, Col("path").Comment("备份文件路径"))
        .F(&S::TableIds, Col("tableIds").Comment("工作表ID"))
        .F(&S::TableTitles, Col("tableTitles").Comment("工作表标题"))
        .F(&S::ProjectId, Col("projectId").Comment("项目"))
        .F(&S::Item, Col("item").Comment("备份内容"))
        .F(&S::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Always().Comment("创建时间"))
        .F(&S::UpdateTime, Col("updateTime", T::Time).OnSave().Always().Comment("更新时间"));
    return d;
  }();
  return d;
}

// Path, tableIds and tableTitles are written even when empty, so a blank schema gives "path":""
// and null for both lists, while its other keys are left out. ProjectId has no key here, so it
// does not reach the JSON.
NB_RECORD_DEF(BackupSchema, .J(&S::ID, "id")
                                .J(&S::Name, "name")
                                .J(&S::Status, "status")
                                .J(&S::Type, "type")
                                .J(&S::Log, "log")
                                .J(&S::Path, "path", true)
                                .J(&S::TableIds, "tableIds", true)
                                .J(&S::TableTitles, "tableTitles", true)
                                .J(&S::CreateTime, "createTime")
                                .J(&S::UpdateTime, "updateTime")
                                .J(&S::Item, "item"))

errors::Result<Backup> BackupSchema::ToEntity() const {
  // CreateTime, UpdateTime and ProjectId are not taken from the schema. The new row leaves them at
  // their defaults, and a caller that needs a project must set it afterwards.
  Backup b;
  b.ID = ID;
  b.Name = Name;
  b.Status = Status;
  b.Type = Type;
  b.Log = Log;
  b.Path = Path;
  errors::Result<void> r;
  // The || chain runs the steps in order and stops at the first failure, with r holding that
  // step's error. A list that is present but empty is stored as "[]", while an absent list leaves
  // the column without a value.
  if (!(r = PutPresent(b.TableIds, TableIds, "tableIds field marshal err, %s")) ||
      !(r = PutPresent(b.TableTitles, TableTitles, "tableTitles field marshal err, %s")) ||
      !(r = PutPresent(b.Item, Item, "item field marshal err, %s")))
    return errors::Err(r.error());
  return b;
}

errors::Result<BackupSchema*> BackupSchema::FromEntity(const Backup* b) {
  // The null test must come before the first field is read. On success the result points at this
  // object, so it stays valid just as long as the schema does.
  if (!b) return errors::Err(errors::New("backup is nil"));
  ID = b->ID;
  Name = b->Name;
  Status = b->Status;
  Type = b->Type;
  Log = b->Log;
  Path = b->Path;
  errors::Result<void> r;
  // Fields copied above stay set when one of these steps fails, so after an error the object is
  // partly filled and should not be used.
  if (!(r = Get(b->TableIds, TableIds, "backup field tableIds unmarshal err, %s")) ||
      !(r = Get(b->TableTitles, TableTitles, "backup field tableTitles unmarshal err, %s")) ||
      !(r = GetPtr(b->Item, Item, "backup field item unmarshal err, %s")))
    return errors::Err(r.error());
  // An absent time does not go through FormatRecordTime; the fixed zero text is used in its place.
  // A row that has an id and no times yields 0001-01-01T00:00:00Z for both.
  CreateTime = b->CreateTime ? FormatRecordTime(b->CreateTime) : kZeroTime;
  UpdateTime = b->UpdateTime ? FormatRecordTime(b->UpdateTime) : kZeroTime;
  return this;
}

// The plan name is unique in this table, unlike the name of a backup, which is just NOT NULL. Item
// and Cycle are columns of JSON text that the converters below write and parse.
NB_RECORD_DEF(BackupCycle, .F(&S::ID, Col("id").Primary().Comment("计划ID"))
                               .F(&S::Name, Col("name").NotNull().Unique().Comment("名称"))
                               .F(&S::FileName, Col("fileName").Comment("备份文件名"))
                               .F(&S::Item, Col("item").Comment("备份内容"))
                               .F(&S::Cycle, Col("cycle").Comment("周期"))
                               .F(&S::Disable, Col("disable", T::Boolean).Comment("禁用")))
NB_RECORD_DEF(BackupCycleSchema, .J(&S::ID, "id")
                                     .J(&S::Name, "name")
                                     .J(&S::FileName, "fileName")
                                     .J(&S::Disable, "disable")
                                     .J(&S::Item, "item")
                                     .J(&S::Cycle, "cycle"))

errors::Result<BackupCycle> BackupCycleSchema::ToEntity() const {
  BackupCycle c;
  c.ID = ID;
  c.Name = Name;
  c.FileName = FileName;
  // The schema's flag is a plain bool, so the row's optional receives a value in either case: a
  // request without "disable" stores false, not NULL.
  c.Disable = Disable;
  errors::Result<void> r;
  if (!(r = PutPresent(c.Item, Item, "item field marshal err, %s")) ||
      !(r = PutPresent(c.Cycle, Cycle, "cycle field marshal err, %s")))
    return errors::Err(r.error());
  return c;
}

errors::Result<BackupCycleSchema*> BackupCycleSchema::FromEntity(const BackupCycle* c) {
  if (!c) return errors::Err(errors::New("backupCycle is nil"));  // broken caller contract, not a crash
  ID = c->ID;
  Name = c->Name;
  FileName = c->FileName;
  // A row without a value counts as enabled. Converting it to the schema and back therefore turns
  // the missing value into a stored false.
  Disable = c->Disable.value_or(false);
  errors::Result<void> r;
  if (!(r = GetPtr(c->Item, Item, "backupCycle field item unmarshal err, %s")) ||
      !(r = GetPtr(c->Cycle, Cycle, "backupCycle field cycle unmarshal err, %s")))
    return errors::Err(r.error());
  return this;
}

// The switch column is "disabled" here but "disable" in DeleteSetting and in the table-data plans,
// so code that names columns cannot treat these tables alike. DeleteSetting also has hasArchive.
NB_RECORD_DEF(ArchiveSetting, .F(&S::ID, Col("id").Primary().Comment("归档计划ID"))
                                  .F(&S::Name, Col("name").NotNull().Unique().Comment("名称"))
                                  .F(&S::Range, Col("range").Comment("范围类型"))
                                  .F(&S::Type, Col("type").Comment("报警类型"))
                                  .F(&S::Interval, Col("interval", T::Integer).Comment("归档周期"))
                                  .F(&S::Disabled, Col("disabled", T::Boolean).Comment("禁用"))
                                  .F(&S::Status, Col("status").Comment("确认状态"))
                                  .F(&S::Processed, Col("processed").Comment("处理状态"))
                                  .F(&S::Department, Col("department").Comment("部门"))
                                  .F(&S::Table, Col("table").Comment("工作表")))
NB_RECORD_DEF(DeleteSetting, .F(&S::ID, Col("id").Primary().Comment("删除计划ID"))
                                 .F(&S::Name, Col("name").NotNull().Unique().Comment("名称"))
                                 .F(&S::Range, Col("range").Comment("范围类型"))
                                 .F(&S::Type, Col("type").Comment("报警类型"))
                                 .F(&S::Interval, Col("interval", T::Integer).Comment("删除周期"))
                                 .F(&S::Disable, Col("disable", T::Boolean).Comment("禁用"))
                                 .F(&S::HasArchive, Col("hasArchive", T::Boolean).Comment("同时删除已归档"))
                                 .F(&S::Status, Col("status").Comment("确认状态"))
                                 .F(&S::Processed, Col("processed").Comment("处理状态"))
                                 .F(&S::Department, Col("department").Comment("部门"))
                                 .F(&S::Table, Col("table").Comment("工作表")))

template <bool kDelete>
const RecordDef<TableDataSettingT<kDelete>>& TableDataSettingT<kDelete>::Def() {
  using S = TableDataSettingT<kDelete>;
  static const auto d = [] {
    RecordDef<S> d;
    d.F(&S::ID, Col("id").Primary().Comment("计划ID"))
        .F(&S::Name, Col("name").NotNull().Unique().Comment("名称"))
        .F(&S::Interval, Col("interval", T::Integer).Comment("周期"))
        .F(&S::Disable, Col("disable", T::Boolean).Comment("禁用"));
    // Registration order is column order. For delete plans hasArchive comes fifth, after disable,
    // and makes eight columns; archive plans skip it and have seven, although the C++ member
    // exists in both.
    if constexpr (kDelete) d.F(&S::HasArchive, Col("hasArchive", T::Boolean).Comment("同时删除已归档"));
    d.F(&S::Query, Col("query").Comment("数据条件"))
        .F(&S::Table, Col("table").Comment("工作表"))
        .F(&S::Settings, Col("settings").Comment("前端设置"));
    return d;
  }();
  return d;
}

template <bool kDelete>
const RecordDef<TableDataSettingSchemaT<kDelete>>& TableDataSettingSchemaT<kDelete>::Def() {
  using S = TableDataSettingSchemaT<kDelete>;
  static const auto d = [] {
    RecordDef<S> d;
    d.J(&S::ID, "id")
        .J(&S::Name, "name")
        .J(&S::Interval, "interval")
        .J(&S::Table, "table")
        .J(&S::Disable, "disable")
        .J(&S::Query, "query", false, Shape::Object);
    // Archive plans have no "hasArchive" key. This condition must agree with those in the row
    // definition and in both converters, or the flag would be dropped on one side.
    if constexpr (kDelete) d.J(&S::HasArchive, "hasArchive");
    d.J(&S::Settings, "settings", false, Shape::Object);
    return d;
  }();
  return d;
}

namespace {
// Gives the prefix for error texts, so that a message from the shared converter code tells which
// kind of plan failed. Both converters append the field name to it.
template <bool kDelete>
std::string plan_word() {
  return kDelete ? "deleteTableDataSettingSchema" : "archiveTableDataSettingSchema";
}
}  // namespace

template <bool kDelete>
errors::Result<TableDataSettingT<kDelete>> TableDataSettingSchemaT<kDelete>::ToEntity() const {
  TableDataSettingT<kDelete> p;
  p.ID = ID;
  p.Name = Name;
  p.Interval = Interval;
  p.Disable = Disable;
  if constexpr (kDelete) p.HasArchive = HasArchive;
  p.Table = OptText(Table);
  const std::string w = plan_word<kDelete>();
  errors::Result<void> r;
  // Empty objects are treated differently on purpose of the two helpers: a query of {} is stored
  // as the text "{}", whereas settings of {} leave the column without a value.
  if (!(r = PutPresent(p.Query, Query, w + " field Query err, %s")) ||
      !(r = PutNonEmpty(p.Settings, Settings, w + " field settings err, %s")))
    return errors::Err(r.error());
  return p;
}

template <bool kDelete>
errors::Result<TableDataSettingSchemaT<kDelete>*> TableDataSettingSchemaT<kDelete>::FromEntity(
    const TableDataSettingT<kDelete>* p) {
  // Built ahead of the null test because the nil message needs it too, for example
  // "archiveTableDataSettingSchema is nil".
  const std::string w = plan_word<kDelete>();
  if (!p) return errors::Err(errors::New(w + " is nil"));
  ID = p->ID;
  Name = p->Name;
  Interval = p->Interval;
  Disable = p->Disable;
  if constexpr (kDelete) HasArchive = p->HasArchive;
  Table = TextOf(p->Table);
  errors::Result<void> r;
  if (!(r = GetObject(p->Query, Query, w + " field Query err, %s")) ||
      !(r = GetObject(p->Settings, Settings, w + " field settings err, %s")))
    return errors::Err(r.error());
  return this;
}

// The template members are defined in this source file, so other translation units can link to
// them just through these instantiations. They must stay below the definitions, since an explicit
// instantiation covers the members defined up to that point.
template struct TableDataSettingT<false>;
template struct TableDataSettingT<true>;
template struct TableDataSettingSchemaT<false>;
template struct TableDataSettingSchemaT<true>;

// Members registered through Mem are not columns: the read and delete flags, the recipients' ids
// and the user objects travel with a message in memory but are not written to its row. The flags
// have columns in MessageStatus, one row per message and user.
NB_RECORD_DEF(Message, .F(&S::ID, Col("id").Primary().Comment("站内信标识"))
                           .F(&S::MessageType, Col("messageType").Comment("站内信类型"))
                           .F(&S::OptType, Col("optType").Comment("操作类型"))
                           .F(&S::Data, Col("data").Comment("站内信内容"))
                           .F(&S::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Comment("资产创建时间"))
                           .F(&S::Record, Col("record").Comment("流程内容"))
                           .F(&S::IsRead, Mem("isRead"))
                           .F(&S::IsDelete, Mem("isDelete"))
                           .F(&S::UserIds, Mem("userIds"))
                           .F(&S::User, Mem("user")))
NB_RECORD_DEF(MessageSchema, .J(&S::ID, "id")
                                 .J(&S::MessageType, "messageType")
                                 .J(&S::OptType, "optType")
                                 .J(&S::Data, "data", false, Shape::Object)
                                 .J(&S::CreateTime, "createTime")
                                 .J(&S::Record, "record", false, Shape::Object)
                                 .J(&S::IsRead, "isRead")
                                 .J(&S::IsDelete, "isDelete")
                                 .J(&S::UserIds, "userIds")
                                 .J(&S::User, "user"))

errors::Result<Message> MessageSchema::ToEntity() const {
  // CreateTime, UserIds and User are not copied, so recipients sent in the JSON must be handled by
  // the caller.
  Message m;
  m.ID = ID;
  m.MessageType = OptText(MessageType);
  m.OptType = OptText(OptType);
  errors::Result<void> r;
  if (!(r = PutPresent(m.Data, Data, "messageSchema field data err, %s")) ||
      !(r = PutPresent(m.Record, Record, "messageSchema field record err, %s")))
    return errors::Err(r.error());
  // Kept on the object for callers, though the row written to the database omits both flags.
  m.IsRead = IsRead;
  m.IsDelete = IsDelete;
  return m;
}

errors::Result<MessageSchema*> MessageSchema::FromEntity(const Message* m) {
  if (!m) return errors::Err(errors::New("message is nil"));
  ID = m->ID;
  MessageType = TextOf(m->MessageType);
  OptType = TextOf(m->OptType);
  CreateTime = FormatRecordTime(m->CreateTime);
  IsRead = m->IsRead;
  IsDelete = m->IsDelete;
  errors::Result<void> r;
  // User rows are converted one by one, and a failure reports the index of the row, as in "message
  // field user index [0] err", followed by the cause.
  if (!(r = GetObject(m->Data, Data, "message field data err, %s")) ||
      !(r = GetObject(m->Record, Record, "message field record err, %s")) ||
      !(r = FromRows(User, m->User, "message field user index [%d] err, %s")))
    return errors::Err(r.error());
  // The ids are copied just when user rows came along. With an empty User list, UserIds keeps its
  // earlier value, which for a new schema is absent.
  if (!m->User.empty()) UserIds = m->UserIds;
  return this;
}

// Both id columns belong to the index ix_message_user, at places 1 and 2, so the pair is unique
// and a user has at most one state row per message. The key column is called "id" but has the key
// "PID".
NB_RECORD_DEF(MessageStatus,
              .F(&S::ID, Col("id", T::AutoID).Key("PID").Primary().Always())
                  .F(&S::MessageId, Col("messageId").NotNull().UniqueIndex("ix_message_user", 1).Comment("站内信唯一标识"))
                  .F(&S::UserId, Col("userId").NotNull().UniqueIndex("ix_message_user", 2).Comment("用户唯一标识"))
                  .F(&S::IsRead, Col("isRead", T::Boolean).Comment("已读状态"))
                  .F(&S::IsDelete, Col("isDelete", T::Boolean).Comment("删除状态")))

}  // namespace nb::service::entitys
