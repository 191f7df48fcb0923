/*
 * Declares table rows on RowBase and JSON forms on JsonBase, each type naming itself as the
 * template argument and supplying its fields through a static Def. Rows keep nullable columns as
 * optionals and JSON as text; schemas hold JSON as json::Value and times as strings. Where a
 * schema has ToEntity and FromEntity, these are the way between the two forms, and both return a
 * Result that must be checked before use. Adding a stored field means changing the row, its
 * schema, both definitions and both converters.
 */
#pragma once
// Flows (definitions, drafts, jobs, logs, user tasks and their assignees,
// trigger records), events with their handlers, and alarm rules.

#include "service/entitys/table.h"

namespace nb::service::entitys {

// The plain strings are the required columns; members that may be null in the table are optionals.
struct Flow : RowBase<Flow> {
  std::string ID, Name;
  OptStr FlowConf, Settings, Type;
  OptBool Disable, IsDelete, Invalid;
  OptTime CreateTime, ModifyTime, StartTime, EndTime;
  OptStr Extra, PublishFlow, Status;
  static std::string TableName() { return "flow"; }
  static const RecordDef<Flow>& Def();
};

// The JSON form of Flow with the same member names, so the converters can pair them one to one.
struct FlowSchema : JsonBase<FlowSchema> {
  std::string ID, Name;
  json::Value FlowConf, Settings;
  std::string Type;
  OptBool Disable, IsDelete, Invalid;
  std::string CreateTime, ModifyTime, StartTime, EndTime;
  json::Value Extra, PublishFlow;
  std::string Status;
  static const RecordDef<FlowSchema>& Def();
  errors::Result<entitys::Flow> ToEntity() const;
  // Fills this object in place and returns it. Pass a row that may have expired: Invalid is then
  // raised in the schema and the row stays unchanged.
  errors::Result<FlowSchema*> FromEntity(const entitys::Flow* row);
};

struct GeneralIDName : JsonBase<GeneralIDName> {
  std::string ID, Name;
  static const RecordDef<GeneralIDName>& Def();
};
struct GeneralIDNameValue : JsonBase<GeneralIDNameValue> {
  std::string ID, Name;
  json::Value Value;
  static const RecordDef<GeneralIDNameValue>& Def();
};
// Trigger settings of a flow as the flow triggers read them.
struct ExtFlowSettings : JsonBase<ExtFlowSettings> {
  // Table and the entries of SelectRecord and UpdateField are typed records, while Query stays a
  // free-form value because its content is not fixed by this type.
  GeneralTable Table;
  json::Value Query;
  std::string EventType, SelectType;
  std::vector<GeneralIDName> SelectRecord;
  std::string RangeType;
  Strings Field;
  std::vector<GeneralIDNameValue> UpdateField;
  static const RecordDef<ExtFlowSettings>& Def();
};
// Differs from FlowSchema in two members: Settings is the typed ExtFlowSettings instead of a free
// value, and FlowXml is added. It has no converters, so it is not a route to or from a Flow row.
struct FlowSchemaStruct : JsonBase<FlowSchemaStruct> {
  std::string ID, Name;
  json::Value FlowConf;
  std::string FlowXml;
  ExtFlowSettings Settings;
  std::string Type;
  OptBool Disable, IsDelete, Invalid;
  std::string CreateTime, ModifyTime, StartTime, EndTime;
  json::Value Extra, PublishFlow;
  std::string Status;
  static const RecordDef<FlowSchemaStruct>& Def();
};

// A draft is a row of its own with its own id; Flow is a nullable text reference to the flow, so a
// draft can exist without one.
struct FlowDraft : RowBase<FlowDraft> {
  std::string ID, Name, Username;
  OptStr FlowDraftConf, Settings, Flow, Canvas, Status;
  OptTime CreateTime, ModifyTime, StartTime, EndTime;
  OptStr Extra;
  static std::string TableName() { return "flow_draft"; }
  static const RecordDef<FlowDraft>& Def();
};

struct FlowJob : RowBase<FlowJob> {
  std::string ID;
  OptStr ProjectId;  // not stored
  // Flow and User are indexed columns, which suits lookups by flow or by user; the other members
  // here are not.
  OptStr Flow, Config, FlowJobID, Job, Element, NextElementId, Variables, Status, User;
  OptTime Timestamp;
  static std::string TableName() { return "flow_job"; }
  static const RecordDef<FlowJob>& Def();
};

struct FlowLog : RowBase<FlowLog> {
  std::string ID;
  // Timestamp is text here, a time in FlowJob and an integer in FlowTriggerRecord, so the values
  // cannot be compared without conversion.
  OptStr FlowId, Job, Element, ErrorMessage, Variables, Intent, Timestamp;
  static std::string TableName() { return "flow_log"; }
  static const RecordDef<FlowLog>& Def();
};

struct FlowTask : RowBase<FlowTask> {
  std::string ID;
  OptStr JobKey, Process, Value, ElementId, ElementJob, Type, Variables;
  std::string BpmnProcessId;
  OptStr Data;
  OptTime CreateTime, ProcessTime;
  // An integer here, whereas FlowTriggerRecord keeps the member of the same name as text; convert
  // one of them before matching tasks with trigger records.
  OptInt Processinstancekey;
  OptStr OldFlow;
  static std::string TableName() { return "flow_task"; }
  static const RecordDef<FlowTask>& Def();
};

struct FlowTaskSchema : JsonBase<FlowTaskSchema> {
  std::string ID, JobKey, Process;
  json::Value Value;
  std::string ElementId, ElementJob, Type;
  json::Value Variables;
  // Shared pointer to the whole flow, where the row has a plain id string.
  std::shared_ptr<FlowSchema> BpmnProcessId;
  json::Value Data;
  OptInt Processinstancekey;
  std::string CreateTime, ProcessTime;
  json::Value OldFlow;
  static const RecordDef<FlowTaskSchema>& Def();
  errors::Result<FlowTask> ToEntity() const;
  errors::Result<FlowTaskSchema*> FromEntity(const FlowTask* row);
};

struct FlowTaskUser : RowBase<FlowTaskUser> {
  // The column is an AutoID, so 0 is the value of a row that has not been given an id yet.
  std::uint64_t ID = 0;
  std::string FlowTaskId, UserId;
  OptBool Status;
  OptStr ReferralUserId;
  OptTime ProcessTime;
  OptStr Message;
  static std::string TableName() { return "flow_task_user"; }
  static const RecordDef<FlowTaskUser>& Def();
};

struct FlowTriggerRecord : RowBase<FlowTriggerRecord> {
  std::string ID;
  OptStr Flowid, Type, Errormessage, Variables, Bpmnprocessid;
  OptInt Processdefinitionkey;
  OptStr Processinstancekey;
  OptInt Timestamp;
  OptStr Status, Config, Setting;
  static std::string TableName() { return "flow_trigger_record"; }
  static const RecordDef<FlowTriggerRecord>& Def();
};

// Events and handlers refer to each other, so one of each pair has to be declared ahead. A vector
// may name an incomplete element type, as long as the type is complete before the vector is used.
struct EventHandler;
struct EventHandlerSchema;

struct Event : RowBase<Event> {
  std::string ID, Name;
  OptStr Settings, Type;
  // Held by value, so copying an event copies its handlers too. This list and the ids are not
  // stored.
  std::vector<EventHandler> Handlers;
  Strings HandlersIds;
  static std::string TableName() { return "event"; }
  static const RecordDef<Event>& Def();
};
struct EventHandler : RowBase<EventHandler> {
  std::string ID, Handlername;
  OptStr Settings, Type;
  std::string EventID;
  // The type is written entitys::Event because the member of the same name hides it inside this
  // struct. EventID is the stored link; this pointer carries the loaded event.
  std::shared_ptr<entitys::Event> Event;
  static std::string TableName() { return "event_handler"; }
  static const RecordDef<EventHandler>& Def();
};
struct EventSchema : JsonBase<EventSchema> {
  std::string ID, Name;
  json::Value Settings;
  std::string Type;
  std::vector<EventHandlerSchema> Handlers;
  // Optional, so that ids which were not loaded can be told apart from an empty list.
  OptStrings HandlersIds;
  static const RecordDef<EventSchema>& Def();
  errors::Result<entitys::Event> ToEntity() const;
  errors::Result<EventSchema*> FromEntity(const entitys::Event* row);
};
struct EventHandlerSchema : JsonBase<EventHandlerSchema> {
  std::string ID, Handlername;
  json::Value Settings;
  std::string Type;
  std::shared_ptr<EventSchema> Event;
  static const RecordDef<EventHandlerSchema>& Def();
  errors::Result<EventHandler> ToEntity() const;
  errors::Result<EventHandlerSchema*> FromEntity(const EventHandler* row);
};

struct RuleTable : RowBase<RuleTable> {
  std::string ID, Name;
  OptStr Type, Description, Range, Settings, WarnType, Level, WarnIntervalObj;
  static std::string TableName() { return "rule"; }
  static const RecordDef<RuleTable>& Def();
};
struct RuleTableSchema : JsonBase<RuleTableSchema> {
  std::string ID, Name, Description, Type;
  json::Value Range, Settings;
  // A typed list, kept in the row as one text column.
  OptStrings WarnType;
  std::string Level;
  json::Value WarnIntervalObj;
  static const RecordDef<RuleTableSchema>& Def();
  errors::Result<RuleTable> ToEntity() const;
  errors::Result<RuleTableSchema*> FromEntity(const RuleTable* row);
};

// The rule listing of the warning service.
struct GeneralDataOutput : JsonBase<GeneralDataOutput> {
  std::string ID, Name;
  GeneralTable Table;
  static const RecordDef<GeneralDataOutput>& Def();
};
struct RuleTag : JsonBase<RuleTag> {
  GeneralTable Table;
  // The tagged data record repeats its own table, next to the Table of the tag itself.
  GeneralDataOutput TableData;
  std::string ID, Name;
  static const RecordDef<RuleTag>& Def();
};
struct ApplyRange : JsonBase<ApplyRange> {
  std::string Type;
  std::vector<RuleTag> Tags;
  static const RecordDef<ApplyRange>& Def();
};
struct RuleDetailOutput : JsonBase<RuleDetailOutput> {
  std::string ID, Type;
  json::Value Settings;
  std::string Name;
  // Table and TableData are lists, so one rule can name several tables and several records, while
  // it has exactly one Range.
  std::vector<GeneralTable> Table;
  std::vector<GeneralDataOutput> TableData;
  ApplyRange Range;
  static const RecordDef<RuleDetailOutput>& Def();
};

}  // namespace nb::service::entitys
