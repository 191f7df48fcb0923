/*
 * Binds flow, event and alarm rule records to their table columns and JSON keys, and converts five
 * of them between row and schema form. ToEntity builds a new row from a schema, while FromEntity
 * overwrites the schema it is called on and returns a pointer to it. Both copy the plain fields
 * first and then run the conversions that can fail, stopping at the first failure with a message
 * that names the field. The remaining records have a definition only. Apart from the clock read in
 * FlowSchema::FromEntity, the results depend on the input alone.
 */
#include "service/entitys/flow.h"

#include <chrono>

namespace nb::service::entitys {

using T = SqlType;

// The flow graph is the member FlowConf but the column "flow", so the two names must not be mixed
// up when writing queries. Name is both required and unique, which means a copied flow needs a new
// name before it can be inserted. Graph, settings, extras and published versions are held as
// optional text and only become JSON values in FlowSchema.
NB_RECORD_DEF(Flow, .F(&S::ID, Col("id").Size(30).Primary().Comment("流程ID"))
                        .F(&S::Name, Col("name").Size(100).NotNull().Unique().Comment("流程名称"))
                        .F(&S::FlowConf, Col("flow").Comment("流程图配置"))
                        .F(&S::Settings, Col("settings").Comment("流程设置"))
                        .F(&S::Type, Col("type").Comment("流程类型"))
                        .F(&S::Disable, Col("disable", T::Boolean).Comment("禁用"))
                        .F(&S::IsDelete, Col("isDelete", T::Boolean).Comment("已删除"))
                        .F(&S::Invalid, Col("invalid", T::Boolean).Comment("已失效"))
                        .F(&S::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Comment("创建时间"))
                        .F(&S::ModifyTime, Col("modifyTime", T::Time).OnSave().Comment("修改时间"))
                        .F(&S::StartTime, Col("startTime", T::Time).Comment("生效开始"))
                        .F(&S::EndTime, Col("endTime", T::Time).Comment("生效结束"))
                        .F(&S::Extra, Col("extra").Comment("扩展属性"))
                        .F(&S::PublishFlow, Col("publishFlow").Comment("发布版本"))
                        .F(&S::Status, Col("status").Comment("发布状态")))

NB_RECORD_DEF(FlowSchema, .J(&S::ID, "id")
                              .J(&S::Name, "name")
                              .J(&S::FlowConf, "flow", false, Shape::Object)
                              .J(&S::Settings, "settings", false, Shape::Object)
                              .J(&S::Type, "type")
                              .J(&S::Disable, "disable")
                              .J(&S::IsDelete, "isDelete")
                              .J(&S::Invalid, "invalid")
                              .J(&S::CreateTime, "createTime")
                              .J(&S::ModifyTime, "modifyTime")
                              .J(&S::StartTime, "startTime")
                              .J(&S::EndTime, "endTime")
                              .J(&S::Extra, "extra", false, Shape::Object)
                              .J(&S::PublishFlow, "publishFlow", false, Shape::List)
                              .J(&S::Status, "status"))

NB_RECORD_DEF(GeneralIDName, .J(&S::ID, "id").J(&S::Name, "name"))
NB_RECORD_DEF(GeneralIDNameValue, .J(&S::ID, "id").J(&S::Name, "name").J(&S::Value, "value"))
NB_RECORD_DEF(ExtFlowSettings, .J(&S::Table, "table", true)
                                   .J(&S::Query, "query", true, Shape::Object)
                                   .J(&S::EventType, "eventType", true)
                                   .J(&S::SelectType, "selectType", true)
                                   .J(&S::SelectRecord, "selectRecord", true)
                                   .J(&S::RangeType, "rangeType", true)
                                   .J(&S::Field, "field", true)
                                   .J(&S::UpdateField, "updateField", true))
NB_RECORD_DEF(FlowSchemaStruct, .J(&S::ID, "id")
                                    .J(&S::Name, "name")
                                    .J(&S::FlowConf, "flow", false, Shape::Object)
                                    .J(&S::FlowXml, "flowXml")
                                    .J(&S::Settings, "settings", true)
                                    .J(&S::Type, "type")
                                    .J(&S::Disable, "disable")
                                    .J(&S::IsDelete, "isDelete")
                                    .J(&S::Invalid, "invalid")
                                    .J(&S::CreateTime, "createTime")
                                    .J(&S::ModifyTime, "modifyTime")
                                    .J(&S::StartTime, "startTime")
                                    .J(&S::EndTime, "endTime")
                                    .J(&S::Extra, "extra", false, Shape::Object)
                                    .J(&S::PublishFlow, "publishFlow", false, Shape::List)
                                    .J(&S::Status, "status"))

errors::Result<entitys::Flow> FlowSchema::ToEntity() const {
  // Nothing is written to the schema here, as the method is const. The row starts empty, so a
  // field that is not assigned below stays at its default in the result.
  entitys::Flow f;
  f.ID = ID;
  f.Name = Name;
  // The schema keeps plain strings where the row keeps optional ones, so Type and Status pass
  // through OptText here and through TextOf on the way back.
  f.Type = OptText(Type);
  f.Status = OptText(Status);
  // These flags are optional on both sides and are copied as they are, so unset, false and true
  // remain three distinct states.
  f.Disable = Disable;
  f.IsDelete = IsDelete;
  f.Invalid = Invalid;
  errors::Result<void> r;
  // The || chain stops at the first conversion that fails, and r then holds that error. If both
  // settings and startTime are bad, the caller is told about settings only and startTime is never
  // tried. Reordering the calls therefore changes which error is reported. The %s in each message
  // takes the text of the underlying error and must stay in place.
  if (!(r = PutPresent(f.FlowConf, FlowConf, "flowSchema field flow err, %s")) ||
      !(r = PutNonEmpty(f.Settings, Settings, "flowSchema field settings err, %s")) ||
      !(r = PutTime(f.CreateTime, CreateTime, "flowSchema field createTime err, %s")) ||
      !(r = PutTime(f.ModifyTime, ModifyTime, "flowSchema field modifyTime err, %s")) ||
      !(r = PutTime(f.StartTime, StartTime, "flowSchema field startTime err, %s")) ||
      !(r = PutTime(f.EndTime, EndTime, "flowSchema field endTime err, %s")) ||
      !(r = PutPresent(f.Extra, Extra, "flowSchema field extra err, %s")) ||
      !(r = PutPresent(f.PublishFlow, PublishFlow, "flowSchema field publishFlow err, %s")))
    return errors::Err(r.error());
  // The row is local until this point, so a failed conversion never hands the caller a half-filled
  // one.
  return f;
}

// A null row is refused before any member is written. A JSON error further down comes after the
// plain fields and times have been replaced, so after a failure the schema holds a mix of new and
// old values and should be discarded. The returned pointer is this object, and it is valid only as
// long as the schema itself lives.
errors::Result<FlowSchema*> FlowSchema::FromEntity(const entitys::Flow* f) {
  if (!f) return errors::Err(errors::New("flow is nil"));
  ID = f->ID;
  Name = f->Name;
  Type = TextOf(f->Type);
  Status = TextOf(f->Status);
  Disable = f->Disable;
  IsDelete = f->IsDelete;
  // The stored flag has to be copied before the expiry check, which would otherwise be
  // overwritten. The check can only raise the flag: a flow without an end time, or with one still
  // ahead, keeps its stored value. Whole seconds are compared with a strict less-than, so an
  // EndTime in second 1000 leaves the flag alone during second 1000 and forces it from 1001 on.
  // The raised flag lives in the schema, and passing that schema to ToEntity carries it into the
  // new row.
  Invalid = f->Invalid;
  // A flow whose validity ended before the current second is no longer valid.
  if (f->EndTime && f->EndTime->Unix() < json::Time::Now().Unix()) Invalid = true;
  // Turning a time into text gives no error result, so these four stay outside the chain below,
  // whereas parsing the same fields in ToEntity sits inside it.
  CreateTime = FormatRecordTime(f->CreateTime);
  ModifyTime = FormatRecordTime(f->ModifyTime);
  StartTime = FormatRecordTime(f->StartTime);
  EndTime = FormatRecordTime(f->EndTime);
  errors::Result<void> r;
  // The getter matches the shape given in the FlowSchema definition: PublishFlow is declared as a
  // list and read with GetList, the other three are declared as objects and read with GetObject. A
  // new JSON field needs the same shape in both places.
  if (!(r = GetObject(f->FlowConf, FlowConf, "flow field flow err, %s")) ||
      !(r = GetObject(f->Settings, Settings, "flow field settings err, %s")) ||
      !(r = GetObject(f->Extra, Extra, "flow field extra err, %s")) ||
      !(r = GetList(f->PublishFlow, PublishFlow, "flow field publishFlow err, %s")))
    return errors::Err(r.error());
  return this;
}

// Name is unique on its own, not together with Username, so two users cannot both hold a draft
// called "A". The draft has its own id of size 24, while Flow is sized 30 to match the id column
// of the flow table; if one of those two sizes changes, the other has to follow.
NB_RECORD_DEF(FlowDraft, .F(&S::ID, Col("id").Size(24).Primary().Comment("草稿ID"))
                             .F(&S::Name, Col("name").Size(100).NotNull().Unique().Comment("流程名称"))
                             .F(&S::Username, Col("username").Size(100).NotNull().Comment("草稿用户"))
                             .F(&S::FlowDraftConf, Col("flowDraft").Comment("草稿配置"))
                             .F(&S::Settings, Col("settings").Comment("流程设置"))
                             .F(&S::Flow, Col("flow").Size(30).Comment("流程ID"))
                             .F(&S::Canvas, Col("canvas").Comment("画布"))
                             .F(&S::Status, Col("status").Comment("状态"))
                             .F(&S::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Comment("创建时间"))
                             .F(&S::ModifyTime, Col("modifyTime", T::Time).OnSave().Comment("修改时间"))
                             .F(&S::StartTime, Col("startTime", T::Time).Comment("开始时间"))
                             .F(&S::EndTime, Col("endTime", T::Time).Comment("结束时间"))
                             .F(&S::Extra, Col("extra").Comment("扩展属性")))

NB_RECORD_DEF(FlowJob, .F(&S::ID, Col("id").Size(24).Primary().Comment("任务记录ID"))
                           .F(&S::ProjectId, Mem("projectId"))
                           .F(&S::Flow, Col("flow").Index("idx_flow_id").Comment("流程ID"))
                           .F(&S::Config, Col("config").Comment("配置"))
                           .F(&S::FlowJobID, Col("flowJob").Comment("流程任务ID"))
                           .F(&S::Job, Col("job").Comment("任务ID"))
                           .F(&S::Element, Col("element").Comment("节点配置"))
                           .F(&S::NextElementId, Col("nextElementId").Comment("下一节点"))
                           .F(&S::Variables, Col("variables").Comment("输出变量"))
                           .F(&S::Status, Col("status").Comment("状态"))
                           .F(&S::User, Col("user").Index("idx_userid").Comment("用户ID"))
                           .F(&S::Timestamp, Col("timestamp", T::Time).Comment("时间")))

NB_RECORD_DEF(FlowLog, .F(&S::ID, Col("id").Size(24).Primary().Comment("日志ID"))
                           .F(&S::FlowId, Col("flowId").Comment("流程ID"))
                           .F(&S::Job, Col("job").Comment("任务ID"))
                           .F(&S::Element, Col("element").Comment("节点配置"))
                           .F(&S::ErrorMessage, Col("errorMessage").Comment("错误信息"))
                           .F(&S::Variables, Col("variables").Comment("输出变量"))
                           .F(&S::Intent, Col("intent").Comment("状态"))
                           .F(&S::Timestamp, Col("timestamp").Comment("时间(纳秒)")))

NB_RECORD_DEF(FlowTask,
              .F(&S::ID, Col("id").Size(24).Primary().Comment("任务ID"))
                  .F(&S::JobKey, Col("jobKey").Comment("引擎任务键"))
                  .F(&S::Process, Col("process").Comment("任务状态"))
                  .F(&S::Value, Col("value").Comment("任务值"))
                  .F(&S::ElementId, Col("elementId").Comment("节点ID"))
                  .F(&S::ElementJob, Col("elementJob").Comment("节点实例ID"))
                  .F(&S::Type, Col("type").Comment("流程类型"))
                  .F(&S::Variables, Col("variables").Comment("传递变量"))
                  .F(&S::BpmnProcessId, Col("bpmnProcessId").NotNull().Comment("引擎流程定义ID"))
                  .F(&S::Data, Col("data").Comment("数据"))
                  .F(&S::CreateTime, Col("createTime", T::Time).NotNull().Comment("创建时间"))
                  .F(&S::ProcessTime, Col("processTime", T::Time).Comment("处理时间"))
                  .F(&S::Processinstancekey, Col("processinstancekey", T::Integer).Comment("引擎流程实例"))
                  .F(&S::OldFlow, Col("oldFlow").Comment("触发时的流程配置")))

NB_RECORD_DEF(FlowTaskSchema, .J(&S::ID, "id")
                                  .J(&S::JobKey, "jobKey")
                                  .J(&S::Process, "process")
                                  .J(&S::Value, "value", false, Shape::Object)
                                  .J(&S::ElementId, "elementId")
                                  .J(&S::ElementJob, "elementJob")
                                  .J(&S::Type, "type")
                                  .J(&S::Variables, "variables", false, Shape::Object)
                                  .J(&S::BpmnProcessId, "bpmnProcessId")
                                  .J(&S::Data, "data", false, Shape::Object)
                                  .J(&S::Processinstancekey, "processinstancekey")
                                  .J(&S::CreateTime, "createTime")
                                  .J(&S::ProcessTime, "processTime")
                                  .J(&S::OldFlow, "oldFlow", false, Shape::Object))

errors::Result<FlowTask> FlowTaskSchema::ToEntity() const {
  // Follows the same pattern as the flow conversion, with the linked flow as the one member that
  // changes its type on the way.
  FlowTask t;
  t.ID = ID;
  t.JobKey = OptText(JobKey);
  t.Process = OptText(Process);
  t.ElementId = OptText(ElementId);
  t.ElementJob = OptText(ElementJob);
  t.Type = OptText(Type);
  // The schema holds a whole FlowSchema behind this pointer, but the row has room for an id only.
  // Name, settings and everything else in the nested flow are dropped here, so changes made to
  // that object are not saved through the task.
  t.BpmnProcessId = IDOf(BpmnProcessId);
  // An optional integer on both sides, so an unset key stays unset and does not turn into 0.
  t.Processinstancekey = Processinstancekey;
  errors::Result<void> r;
  // The JSON fields come before the two times, so a task with bad data and a bad createTime
  // reports data. The createTime column is NotNull and, unlike the one in the flow table, carries
  // no OnCreate mark, so the definition itself does not ask for the value to be supplied on
  // insert.
  if (!(r = PutPresent(t.Value, Value, "flowTaskSchema field value err, %s")) ||
      !(r = PutNonEmpty(t.Variables, Variables, "flowTaskSchema field variables err, %s")) ||
      !(r = PutNonEmpty(t.OldFlow, OldFlow, "flowTaskSchema field OldFlow err, %s")) ||
      !(r = PutPresent(t.Data, Data, "flowTaskSchema field data err, %s")) ||
      !(r = PutTime(t.CreateTime, CreateTime, "flowTaskSchema field createTime err, %s")) ||
      !(r = PutTime(t.ProcessTime, ProcessTime, "flowTaskSchema field processTime err, %s")))
    return errors::Err(r.error());
  return t;
}

// Refuses a null row before touching any member. As with flows, an error from the JSON chain
// arrives when ids, texts and times are already replaced, so the content of the schema must not be
// used after a failure.
errors::Result<FlowTaskSchema*> FlowTaskSchema::FromEntity(const FlowTask* t) {
  if (!t) return errors::Err(errors::New("flowTask is nil"));
  ID = t->ID;
  JobKey = TextOf(t->JobKey);
  Process = TextOf(t->Process);
  ElementId = TextOf(t->ElementId);
  ElementJob = TextOf(t->ElementJob);
  Type = TextOf(t->Type);
  Processinstancekey = t->Processinstancekey;
  // Times leave the row as text, matching the string members that ToEntity parses back.
  CreateTime = FormatRecordTime(t->CreateTime);
  ProcessTime = FormatRecordTime(t->ProcessTime);
  errors::Result<void> r;
  // All four values are declared with the object shape, so each is read with GetObject. The chain
  // runs value, variables, OldFlow, data, and its messages start with flowTask where ToEntity uses
  // flowTaskSchema, which tells the direction of a failed conversion from the text alone.
  if (!(r = GetObject(t->Value, Value, "flowTask field value err, %s")) ||
      !(r = GetObject(t->Variables, Variables, "flowTask field variables err, %s")) ||
      !(r = GetObject(t->OldFlow, OldFlow, "flowTask field OldFlow err, %s")) ||
      !(r = GetObject(t->Data, Data, "flowTask field data err, %s")))
    return errors::Err(r.error());
  // Reached only when all four JSON fields were read without error.
  return this;
}

// The two parts of ix_flow_task_user make the pair of task and user unique. Task t1 can have rows
// for u1 and u2, and u1 can also appear under t2, but a second row for t1 and u1 is rejected by
// the database. Code that assigns users again has to update the existing row or remove it first.
// Status is an optional boolean, so a row can exist with neither true nor false recorded.
NB_RECORD_DEF(FlowTaskUser,
              .F(&S::ID, Col("id", T::AutoID).Key("ID").Primary().Always().Comment("自增ID"))
                  .F(&S::FlowTaskId, Col("flowTaskId").NotNull().UniqueIndex("ix_flow_task_user", 1).Comment("任务ID"))
                  .F(&S::UserId, Col("userId").NotNull().UniqueIndex("ix_flow_task_user", 2).Comment("用户ID"))
                  .F(&S::Status, Col("status", T::Boolean).Comment("审批状态"))
                  .F(&S::ReferralUserId, Col("referralUserId").Comment("转交用户"))
                  .F(&S::ProcessTime, Col("processTime", T::Time).Comment("处理时间"))
                  .F(&S::Message, Col("message").Comment("审批意见")))

NB_RECORD_DEF(FlowTriggerRecord,
              .F(&S::ID, Col("id").Size(24).Primary().Comment("记录ID"))
                  .F(&S::Flowid, Col("flowid").Size(30).Comment("流程ID"))
                  .F(&S::Type, Col("type").Comment("流程类型"))
                  .F(&S::Errormessage, Col("errormessage").Comment("错误信息"))
                  .F(&S::Variables, Col("variables").Comment("流程变量"))
                  .F(&S::Bpmnprocessid, Col("bpmnprocessid").Comment("引擎流程定义ID"))
                  .F(&S::Processdefinitionkey, Col("processdefinitionkey", T::Integer).Comment("引擎定义键"))
                  .F(&S::Processinstancekey, Col("processinstancekey").Comment("引擎实例键"))
                  .F(&S::Timestamp, Col("timestamp", T::Integer).Comment("创建时间"))
                  .F(&S::Status, Col("status").Comment("记录状态"))
                  .F(&S::Config, Col("config").Comment("配置"))
                  .F(&S::Setting, Col("setting").Comment("流程设置")))

// ---- events -------------------------------------------------------------------------

NB_RECORD_DEF(Event, .F(&S::ID, Col("id").Size(24).Primary().Comment("事件ID"))
                         .F(&S::Name, Col("name").Size(100).NotNull().Unique().Comment("事件名称"))
                         .F(&S::Settings, Col("settings").Comment("事件配置"))
                         .F(&S::Type, Col("type").Comment("事件类型"))
                         .F(&S::Handlers, Mem("handlers"))
                         .F(&S::HandlersIds, Mem("handlersIds")))
NB_RECORD_DEF(EventHandler,
              .F(&S::ID, Col("id").Size(24).Primary().Comment("处理器ID"))
                  .F(&S::Handlername, Col("handlername").Size(100).NotNull().Unique().Comment("处理器名称"))
                  .F(&S::Settings, Col("settings").Comment("处理器配置"))
                  .F(&S::Type, Col("type").Comment("处理器类型"))
                  .F(&S::EventID, Col("event").Key("eventID").Size(24).Index().Comment("所属事件"))
                  .F(&S::Event, Mem("event")))
NB_RECORD_DEF(EventSchema, .J(&S::ID, "id")
                               .J(&S::Name, "name")
                               .J(&S::Settings, "settings", false, Shape::Object)
                               .J(&S::Type, "type")
                               .J(&S::Handlers, "handlers")
                               .J(&S::HandlersIds, "handlersIds"))
NB_RECORD_DEF(EventHandlerSchema, .J(&S::ID, "id")
                                      .J(&S::Handlername, "handlername")
                                      .J(&S::Settings, "settings", false, Shape::Object)
                                      .J(&S::Type, "type")
                                      .J(&S::Event, "event"))

errors::Result<entitys::Event> EventSchema::ToEntity() const {
  // Handlers and HandlersIds do not reach the row. Both are declared with Mem and have no column
  // in the event table; the link is stored on the other side, in the event column of each handler.
  entitys::Event e;
  e.ID = ID;
  e.Name = Name;
  e.Type = OptText(Type);
  // Settings is the only conversion here that can fail, so a single NB_TRY does the work of the ||
  // chain used elsewhere and passes the error to the caller.
  NB_TRY(PutPresent(e.Settings, Settings, "eventSchema field settings err, %s"));
  return e;
}

// The handlers are taken from the row as it was loaded; nothing is fetched here. A null row is
// refused first, and a later error leaves the id, name and type already replaced.
errors::Result<EventSchema*> EventSchema::FromEntity(const entitys::Event* e) {
  if (!e) return errors::Err(errors::New("event is nil"));
  ID = e->ID;
  Name = e->Name;
  Type = TextOf(e->Type);
  errors::Result<void> r;
  // Handlers are converted only after settings succeeded. The message for them has two slots,
  // first the position of the failing handler and then its error, so a problem in the third
  // handler can be located by its index. The order of %d and %s must be kept.
  if (!(r = GetObject(e->Settings, Settings, "event field settings err, %s")) ||
      !(r = FromRows(Handlers, e->Handlers, "event field handlers index [%d] err, %s")))
    return errors::Err(r.error());
  // The ids are copied only together with loaded handler rows. A row with HandlersIds of ["h1"]
  // but no Handlers leaves the member untouched, which on a new schema means unset and not an
  // empty list.
  if (!e->Handlers.empty()) HandlersIds = e->HandlersIds;
  return this;
}

// Works like the event conversion, but reduces the parent event to its id instead of leaving the
// relation out.
errors::Result<EventHandler> EventHandlerSchema::ToEntity() const {
  EventHandler h;
  h.ID = ID;
  h.Handlername = Handlername;
  h.Type = OptText(Type);
  NB_TRY(PutNonEmpty(h.Settings, Settings, "eventHandlerSchema field Settings err, %s"));
  // Only the id of the nested event is kept. It goes into the column "event", while the Event
  // member of the row is declared with Mem and is not a column, so setting that member would not
  // store the link.
  h.EventID = IDOf(Event);
  return h;
}

// The inverse direction needs the parent event loaded into the row, since the schema holds an
// object and not an id.
errors::Result<EventHandlerSchema*> EventHandlerSchema::FromEntity(const EventHandler* h) {
  if (!h) return errors::Err(errors::New("eventHandler is nil"));
  ID = h->ID;
  Handlername = h->Handlername;
  Type = TextOf(h->Type);
  errors::Result<void> r;
  // The nested event is built from the relation h->Event; the stored EventID is not consulted
  // here. Its error is wrapped in the handler's own prefix, so a message can name both levels.
  if (!(r = GetObject(h->Settings, Settings, "eventHandler field settings err, %s")) ||
      !(r = FromRel(Event, h->Event, "eventHandler field event err, %s")))
    return errors::Err(r.error());
  return this;
}

// ---- alarm rules ----------------------------------------------------------------------

NB_RECORD_DEF(RuleTable, .F(&S::ID, Col("id").Primary().Comment("规则ID"))
                             .F(&S::Name, Col("name").NotNull().Unique().Comment("规则名称"))
                             .F(&S::Type, Col("type").Comment("规则类型"))
                             .F(&S::Description, Col("description").Comment("描述"))
                             .F(&S::Range, Col("range").Comment("适用范围"))
                             .F(&S::Settings, Col("settings").Comment("报警规则配置"))
                             .F(&S::WarnType, Col("warnType").Comment("报警类型"))
                             .F(&S::Level, Col("level").Comment("报警等级"))
                             .F(&S::WarnIntervalObj, Col("warnIntervalObj").Comment("重复报警间隔")))
NB_RECORD_DEF(RuleTableSchema, .J(&S::ID, "id")
                                   .J(&S::Name, "name")
                                   .J(&S::Description, "description")
                                   .J(&S::Type, "type")
                                   .J(&S::Range, "range", false, Shape::Object)
                                   .J(&S::Settings, "settings", false, Shape::Object)
                                   .J(&S::WarnType, "warnType")
                                   .J(&S::Level, "level")
                                   .J(&S::WarnIntervalObj, "warnIntervalObj", false, Shape::Object))

errors::Result<RuleTable> RuleTableSchema::ToEntity() const {
  // Range, settings and the repeat interval are free-form JSON values in the schema and text in
  // the row. Type, description and level are plain text on both sides and cannot fail.
  RuleTable t;
  t.ID = ID;
  t.Name = Name;
  t.Type = OptText(Type);
  t.Description = OptText(Description);
  t.Level = OptText(Level);
  errors::Result<void> r;
  // WarnType is a list of strings in the schema but a single text column in the table, so it is
  // converted together with the JSON values and its failure is reported like theirs.
  if (!(r = PutPresent(t.Range, Range, "ruleTableSchema field Range err, %s")) ||
      !(r = PutPresent(t.Settings, Settings, "ruleTableSchema field Settings err, %s")) ||
      !(r = PutPresent(t.WarnType, WarnType, "ruleTableSchema field WarnType err, %s")) ||
      !(r = PutPresent(t.WarnIntervalObj, WarnIntervalObj, "ruleTableSchema field WarnIntervalObj err, %s")))
    return errors::Err(r.error());
  return t;
}

// Null is refused before any write, and a failure in the chain leaves name, type, description and
// level already replaced.
errors::Result<RuleTableSchema*> RuleTableSchema::FromEntity(const RuleTable* t) {
  if (!t) return errors::Err(errors::New("ruleTable is nil"));
  ID = t->ID;
  Name = t->Name;
  Type = TextOf(t->Type);
  Description = TextOf(t->Description);
  Level = TextOf(t->Level);
  errors::Result<void> r;
  // WarnType is read with Get and not GetObject because its target is a typed list of strings. The
  // other three targets are values declared with the object shape.
  if (!(r = GetObject(t->Range, Range, "ruleTable field Range err, %s")) ||
      !(r = GetObject(t->Settings, Settings, "ruleTable field Settings err, %s")) ||
      !(r = Get(t->WarnType, WarnType, "ruleTable field WarnType err, %s")) ||
      !(r = GetObject(t->WarnIntervalObj, WarnIntervalObj, "ruleTable field WarnIntervalObj err, %s")))
    return errors::Err(r.error());
  return this;
}

// Output records for listing rules; none of them has a converter or a table. They nest from the
// inside out: RuleTag contains a GeneralDataOutput, ApplyRange contains RuleTags, and
// RuleDetailOutput contains an ApplyRange. Every key is registered with true, unlike those of the
// rule schema above, so a key added here should make that choice on purpose.
NB_RECORD_DEF(GeneralDataOutput, .J(&S::ID, "id", true).J(&S::Name, "name", true).J(&S::Table, "table", true))
NB_RECORD_DEF(RuleTag, .J(&S::Table, "table", true)
                           .J(&S::TableData, "tableData", true)
                           .J(&S::ID, "id", true)
                           .J(&S::Name, "name", true))
NB_RECORD_DEF(ApplyRange, .J(&S::Type, "type", true).J(&S::Tags, "tags", true))
NB_RECORD_DEF(RuleDetailOutput, .J(&S::ID, "id", true)
                                    .J(&S::Type, "type", true)
                                    .J(&S::Settings, "settings", true, Shape::Object)
                                    .J(&S::Name, "name", true)
                                    .J(&S::Table, "table", true)
                                    .J(&S::TableData, "tableData", true)
                                    .J(&S::Range, "range", true))

}  // namespace nb::service::entitys
