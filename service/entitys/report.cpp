/*
 * Describes how reports, warnings and saved queries map to database columns and to JSON fields,
 * and converts between the two forms. ToEntity builds a new row from a JSON record: nested records
 * shrink to their ids and JSON parts become text. FromEntity goes the other way, filling the
 * record it is called on from a row whose related records have already been loaded. Both stop at
 * the first part that fails and return its error, so a record whose FromEntity failed may be half
 * filled.
 */
#include "service/entitys/report.h"

namespace nb::service::entitys {

using T = SqlType;

namespace {
// The row id of a row object that has an "id" key (a null id gives "").
std::string row_id_if_keyed(const json::Value& row) {
  // find is only called on a map, so a null, a list or a plain text row gives no id instead of
  // being searched.
  const json::Value* id = row.is_map_kind() ? row.find("id") : nullptr;
  // The id becomes text whatever its JSON type: {"id":3} gives "3", while a row without the key
  // gives "".
  return id ? toString(*id) : std::string();
}
// Encodes a present part, returning the encoder's error itself.
errors::Result<void> put_raw(OptStr& col, const json::Value& v) {
  // A null part counts as success and leaves the column untouched, which on a fresh row means
  // unset rather than the text null.
  if (v.is_null()) return {};
  auto s = Encode(v);
  // Leaves with the encoder's error before the column is written.
  NB_TRY(s);
  col = std::move(*s);
  return {};
}
}  // namespace

// Each relation takes two entries: the id owns a column such as catalog under the key catalogID,
// and the loaded record sits beside it as a Mem entry named catalog. Change the two together.
// Report names are unique, so saving a second report under a used name is refused by the database.
NB_RECORD_DEF(Report,
              .F(&S::ID, Col("id").Primary().Comment("报表ID"))
                  .F(&S::Name, Col("name").NotNull().Unique().Comment("报表名称"))
                  .F(&S::Interval, Col("interval").Size(100).Comment("报表周期"))
                  .F(&S::IntervalNum, Col("interval_num", T::Integer).Comment("周期数"))
                  .F(&S::Type, Col("type").Size(100).Comment("统计类型"))
                  .F(&S::ReportType, Col("reportType").Size(100).Comment("报表类型"))
                  .F(&S::CanEdit, Col("canEdit").Size(100).Comment("是否可编辑"))
                  .F(&S::StartTime, Col("startTime").Size(100).Comment("开始时间"))
                  .F(&S::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Comment("创建时间"))
                  .F(&S::CatalogID, Col("catalog").Key("catalogID").Size(24).Index().Comment("目录"))
                  .F(&S::Catalog, Mem("catalog"))
                  .F(&S::TableInfoID, Col("tableInfo").Key("tableInfoID").Size(kWorkTableIDSize).Index().Comment("工作表"))
                  .F(&S::TableInfo, Mem("tableInfo"))
                  .F(&S::TableDataID, Col("tableData").Key("tableDataID").Index().Comment("数据"))
                  .F(&S::TableData, Mem("tableData"))
                  .F(&S::Table, Col("table").Comment("自定义属性"))
                  .F(&S::CreatorID, Col("creator").Key("creatorID").Size(24).Index().Comment("创建人"))
                  .F(&S::Creator, Mem("creator"))
                  .F(&S::ModifyUserID, Col("modifyUser").Key("modifyUserID").Size(24).Index().Comment("修改人"))
                  .F(&S::ModifyUser, Mem("modifyUser"))
                  .F(&S::ExportUserID, Col("exportUser").Key("exportUserID").Size(24).Index().Comment("导出人"))
                  .F(&S::ExportUser, Mem("exportUser"))
                  .F(&S::PrintUserID, Col("printUser").Key("printUserID").Size(24).Index().Comment("打印人"))
                  .F(&S::PrintUser, Mem("printUser"))
                  .F(&S::ModifyTime, Col("modifyTime", T::Time).Comment("修改时间"))
                  .F(&S::PrintTime, Col("printTime", T::Time).Comment("打印时间"))
                  .F(&S::ExportTime, Col("exportTime", T::Time).Comment("导出时间"))
                  .F(&S::DataList, Col("dataList").Comment("数据列表")))

NB_RECORD_DEF(ReportSchema, .J(&S::ID, "id")
                                .J(&S::Name, "name")
                                .J(&S::Type, "type")
                                .J(&S::ReportType, "reportType")
                                .J(&S::Catalog, "catalog")
                                .J(&S::TableData, "tableData", false, Shape::Object)
                                .J(&S::TableInfo, "tableInfo")
                                .J(&S::Focus, "focus")
                                .J(&S::Interval, "interval")
                                .J(&S::IntervalNum, "interval_num")
                                .J(&S::CanEdit, "canEdit")
                                .J(&S::StartTime, "startTime")
                                .J(&S::CreateTime, "createTime")
                                .J(&S::Table, "table", false, Shape::Object)
                                .J(&S::Creator, "creator")
                                .J(&S::ModifyUser, "modifyUser")
                                .J(&S::ExportUser, "exportUser")
                                .J(&S::PrintUser, "printUser")
                                .J(&S::ModifyTime, "modifyTime")
                                .J(&S::PrintTime, "printTime")
                                .J(&S::ExportTime, "exportTime")
                                .J(&S::DataList, "dataList", false, Shape::List))

errors::Result<entitys::Report> ReportSchema::ToEntity() const {
  // Focus is not carried over: a focus mark is a row of its own in report_focus, not a column of
  // the report.
  entitys::Report r;
  r.ID = ID;
  // The column is not nullable, so an absent name and an empty one both end as "" in the row.
  if (Name) r.Name = *Name;
  r.Type = Type;
  r.ReportType = ReportType;
  r.Interval = Interval;
  r.IntervalNum = IntervalNum;
  r.CanEdit = CanEdit;
  if (StartTime) r.StartTime = *StartTime;
  // Of a nested record only its id reaches the row. Changes a client makes to other fields of the
  // creator or catalog are dropped here.
  r.CreatorID = IDOf(Creator);
  r.ModifyUserID = IDOf(ModifyUser);
  r.ExportUserID = IDOf(ExportUser);
  r.PrintUserID = IDOf(PrintUser);
  r.CatalogID = IDOf(Catalog);
  r.TableInfoID = IDOf(TableInfo);
  // The data row arrives as free JSON rather than a typed record, so its id is looked up by key.
  // {"id":null} and a missing row both give "".
  r.TableDataID = row_id_if_keyed(TableData);
  errors::Result<void> e;
  // Each step assigns e and tests it, so the chain ends at the first failure and e still holds
  // that error below. The %s in each format takes the underlying error, so a printTime of "x" is
  // reported as "reportSchema field printTime err, " and the parser's text. Time fields left out
  // of the request are no error.
  if (!(e = PutTime(r.ModifyTime, ModifyTime, "reportSchema field modifyTime err, %s")) ||
      !(e = PutTime(r.ExportTime, ExportTime, "reportSchema field exportTime err, %s")) ||
      !(e = PutTime(r.PrintTime, PrintTime, "reportSchema field printTime err, %s")) ||
      !(e = PutPresent(r.Table, Table, "reportSchema field table err, %s")) ||
      !(e = PutTime(r.CreateTime, CreateTime, "reportSchema field createTime err, %s")) ||
      !(e = PutPresent(r.DataList, DataList, "reportSchema field DataList err, %s")))
    return errors::Err(e.error());
  return r;
}

// Fills this record from a row. Relations come from the loaded records, not from the ids beside
// them: the row's CreatorID or CatalogID is not read here, so load the relations first if they
// should show up in the JSON.
errors::Result<ReportSchema*> ReportSchema::FromEntity(const entitys::Report* r) {
  // Checked before anything is assigned, so a null row leaves the record as it was.
  if (!r) return errors::Err(errors::New("report is nil"));
  ID = r->ID;
  // Name and StartTime are optional in the record but always set here, so both show up in the JSON
  // even when empty.
  Name = r->Name;
  StartTime = r->StartTime;
  Type = r->Type;
  ReportType = r->ReportType;
  Interval = r->Interval;
  IntervalNum = r->IntervalNum;
  CanEdit = r->CanEdit;
  // The formatter returns plain text and has no error to check. An unset time then drops out of
  // the JSON, as a row holding only an id shows: it prints no time fields.
  CreateTime = FormatRecordTime(r->CreateTime);
  ModifyTime = FormatRecordTime(r->ModifyTime);
  PrintTime = FormatRecordTime(r->PrintTime);
  ExportTime = FormatRecordTime(r->ExportTime);
  // From here on steps can fail, because related records are converted in turn and text columns
  // are parsed as JSON. The members above are already overwritten by then.
  errors::Result<void> e;
  // The order decides which error is reported when several parts are bad: users first, then
  // catalog and table, then the JSON columns. TableData and Table must hold an object and DataList
  // a list.
  if (!(e = FromRel(Creator, r->Creator, "report field creator err, %s")) ||
      !(e = FromRel(ModifyUser, r->ModifyUser, "report field modifyUser err, %s")) ||
      !(e = FromRel(ExportUser, r->ExportUser, "report field exportUser err, %s")) ||
      !(e = FromRel(PrintUser, r->PrintUser, "report field printUser err, %s")) ||
      !(e = FromRel(Catalog, r->Catalog, "report field catalog err, %s")) ||
      !(e = FromRel(TableInfo, r->TableInfo, "report field tableInfo err, %s")) ||
      !(e = GetObject(r->TableData, TableData, "report field tableData err, %s")) ||
      !(e = GetObject(r->Table, Table, "report field table err, %s")) ||
      !(e = GetList(r->DataList, DataList, "report field DataList err, %s")))
    return errors::Err(e.error());
  // Points at the record itself, so the caller keeps ownership and the pointer is good only as
  // long as that record lives.
  return this;
}

// The two columns share one unique index, so a user can mark a given report once. A second insert
// of the same pair fails in the database rather than adding a duplicate. The numbers 1 and 2 give
// the column order inside the index, report first.
NB_RECORD_DEF(ReportStatusFocus,
              .F(&S::ID, Col("id", T::AutoID).Key("ID").Primary().Always().Comment("自增ID"))
                  .F(&S::ReportId, Col("reportId").NotNull().UniqueIndex("ix_report_user_focus", 1).Comment("报表ID"))
                  .F(&S::UserId, Col("userId").NotNull().UniqueIndex("ix_report_user_focus", 2).Comment("用户ID")))

NB_RECORD_DEF(Warning,
              .F(&S::ID, Col("id").Primary().Comment("报警ID"))
                  .F(&S::Level, Col("level").Size(10).Comment("报警等级"))
                  .F(&S::Uid, Col("uid").Size(100).Comment("资产编号"))
                  .F(&S::Type, Col("type").Size(100).Comment("报警类型"))
                  .F(&S::Status, Col("status").Size(10).Index("idx_status_processed_time", false, 1).Comment("确认状态"))
                  .F(&S::Processed,
                     Col("processed").Size(10).Index("idx_status_processed_time", false, 2).Comment("处理状态"))
                  .F(&S::Desc, Col("desc").Size(100).Comment("描述"))
                  .F(&S::Audio, Col("audio").Size(100).Comment("声音"))
                  .F(&S::Interval, Col("interval", T::Integer).Comment("重复间隔"))
                  .F(&S::Ruleid, Col("ruleid").Size(100).Comment("规则ID"))
                  .F(&S::Remark, Col("remark").Size(100).Comment("备注"))
                  .F(&S::TableID, Col("table").Key("tableID").Size(kWorkTableIDSize).NotNull().Index().Comment("工作表"))
                  .F(&S::Table, Mem("table"))
                  .F(&S::TableDataID, Col("tableData").Key("tableDataID").Index().Comment("资产"))
                  .F(&S::TableData, Mem("tableData"))
                  .F(&S::Fields, Col("fields").Comment("报警时数据"))
                  .F(&S::DepartmentIds, Mem("departmentIds"))
                  .F(&S::Department, Mem("department"))
                  .F(&S::RecoveryFields, Col("recoveryFields").Comment("恢复时数据"))
                  .F(&S::Time, Col("time", T::Time)
                                   .NotNull()
                                   .OnCreate()
                                   .Index("idx_status_processed_time", true, 3)
                                   .Comment("报警时间"))
                  .F(&S::RecoveryTime, Col("recoveryTime", T::Time).Comment("恢复时间"))
                  .F(&S::ConfirmTime, Col("confirmTime", T::Time).Comment("确认时间"))
                  .F(&S::HandleTime, Col("handleTime", T::Time).Comment("处理时间"))
                  .F(&S::Other, Col("other").Comment("其他数据"))
                  .F(&S::WarnTag, Col("warnTag").Comment("相关数据点"))
                  .F(&S::TimesOfPlay, Col("timesOfPlay").Comment("播放次数"))
                  .F(&S::Handle, Col("handle", T::Boolean).Comment("需要处理"))
                  .F(&S::Alert, Col("alert", T::Boolean).Comment("需要提醒"))
                  .F(&S::HandleUserID, Col("handleUser").Key("handleUserID").Size(24).Index().Comment("处理人"))
                  .F(&S::HandleUser, Mem("handleUser"))
                  .F(&S::ConfirmUserID, Col("confirmUser").Key("confirmUserID").Size(24).Index().Comment("确认人"))
                  .F(&S::ConfirmUser, Mem("confirmUser")))

NB_RECORD_DEF(WarningSchema, .J(&S::ID, "id")
                                 .J(&S::Level, "level")
                                 .J(&S::Uid, "uid")
                                 .J(&S::Type, "type")
                                 .J(&S::Status, "status")
                                 .J(&S::Processed, "processed")
                                 .J(&S::Desc, "desc")
                                 .J(&S::Remark, "remark")
                                 .J(&S::Audio, "audio")
                                 .J(&S::Interval, "interval")
                                 .J(&S::Ruleid, "ruleid")
                                 .J(&S::Table, "table")
                                 .J(&S::TableData, "tableData", false, Shape::Object)
                                 .J(&S::Fields, "fields", false, Shape::List)
                                 .J(&S::DepartmentIds, "departmentIds")
                                 .J(&S::Department, "department")
                                 .J(&S::RecoveryFields, "recoveryFields", false, Shape::List)
                                 .J(&S::Time, "time")
                                 .J(&S::RecoveryTime, "recoveryTime")
                                 .J(&S::ConfirmTime, "confirmTime")
                                 .J(&S::HandleTime, "handleTime")
                                 .J(&S::Other, "other", false, Shape::Object)
                                 .J(&S::WarnTag, "warnTag", false, Shape::Object)
                                 .J(&S::TimesOfPlay, "timesOfPlay", false, Shape::Object)
                                 .J(&S::Handle, "handle")
                                 .J(&S::Alert, "alert")
                                 .J(&S::HandleUser, "handleUser")
                                 .J(&S::ConfirmUser, "confirmUser"))

errors::Result<entitys::Warning> WarningSchema::ToEntity() const {
  // The time sent by the client is left out on purpose of the row: Time stays unset and the store
  // fills it on insert. Department and DepartmentIds are not copied either, since they are members
  // without a column.
  entitys::Warning w;
  w.ID = ID;
  // These texts are plain strings in the record but nullable columns in the row, so they pass
  // through OptText. Type is handled apart because it may also be a list.
  w.Level = OptText(Level);
  w.Uid = OptText(Uid);
  w.Status = OptText(Status);
  w.Processed = OptText(Processed);
  w.Desc = OptText(Desc);
  w.Remark = OptText(Remark);
  w.Audio = OptText(Audio);
  w.Ruleid = OptText(Ruleid);
  // A text is stored bare, without JSON quotes: "over" is saved as over, and "" is saved as an
  // empty text, not as unset.
  if (Type.is_string()) {
    w.Type = *Type.if_string();
  } else if (!Type.is_null()) {
    // Anything else that is not null is stored as JSON, so ["a","b"] is saved with its brackets
    // and quotes. FromEntity relies on that leading bracket to know a list again. A null type
    // leaves the column unset.
    auto s = Encode(Type);
    // The encoder's error is wrapped so that the message names the alarm type, as the read
    // direction does.
    if (!s) return errors::Err(errors::Errorf("序列化报警类型失败:%s", s.error().Error()));
    w.Type = *s;
  }
  errors::Result<void> e;
  // Same pattern as for reports: the first failing step ends the chain and its error is returned.
  // The three times are parsed first, so a bad recoveryTime is reported before any bad JSON part.
  if (!(e = PutTime(w.RecoveryTime, RecoveryTime, "warningSchema field recoveryTime err, %s")) ||
      !(e = PutTime(w.ConfirmTime, ConfirmTime, "warningSchema field confirmTime err, %s")) ||
      !(e = PutTime(w.HandleTime, HandleTime, "warningSchema field handleTime err, %s")) ||
      !(e = PutPresent(w.Other, Other, "warningSchema field other err, %s")) ||
      !(e = PutPresent(w.WarnTag, WarnTag, "warningSchema field warnTag err, %s")) ||
      !(e = PutPresent(w.TimesOfPlay, TimesOfPlay, "warningSchema field timesOfPlay err, %s")) ||
      !(e = PutPresent(w.Fields, Fields, "warningSchema field fields err, %s")) ||
      !(e = PutPresent(w.RecoveryFields, RecoveryFields, "warningSchema field recoveryFields err, %s")))
    return errors::Err(e.error());
  // Both sides are optional here, so an absent value stays absent instead of turning into 0 or
  // false.
  w.Interval = Interval;
  w.Handle = Handle;
  w.Alert = Alert;
  // Table is a typed record and gives its id through IDOf, while TableData is free JSON and needs
  // the key lookup below. {"table":{"id":"t"},"tableData":{"id":3}} gives "t" and "3".
  w.TableID = IDOf(Table);
  w.ConfirmUserID = IDOf(ConfirmUser);
  w.HandleUserID = IDOf(HandleUser);
  w.TableDataID = row_id_if_keyed(TableData);
  return w;
}

// Fills this record from a row with its relations loaded. Use the result only on success: the text
// fields are set before the steps that can fail, and the times after them, so a failed call leaves
// the times as they were.
errors::Result<WarningSchema*> WarningSchema::FromEntity(const entitys::Warning* w) {
  if (!w) return errors::Err(errors::New("warning is nil"));
  ID = w->ID;
  // The record holds plain strings, so an unset column and an empty one can no longer be told
  // apart after this.
  Level = TextOf(w->Level);
  Uid = TextOf(w->Uid);
  Status = TextOf(w->Status);
  Processed = TextOf(w->Processed);
  Desc = TextOf(w->Desc);
  Remark = TextOf(w->Remark);
  Audio = TextOf(w->Audio);
  Ruleid = TextOf(w->Ruleid);
  Interval = w->Interval;
  Handle = w->Handle;
  Alert = w->Alert;
  // An unset column leaves Type as it was, which is null on a new record.
  if (w->Type) {
    // Only the first character decides: [ means a stored list, anything else is a bare text. The
    // empty check must come first because an empty text has no character to look at.
    if (!w->Type->empty() && (*w->Type)[0] == '[') {
      // The list is decoded into texts only, so a stored [1,2] fails here instead of passing
      // numbers on to the client.
      Strings kinds;
      if (auto r = Decode(*w->Type, kinds); !r)
        return errors::Err(errors::Errorf("解序列化报警类型失败:%s", r.error().Error()));
      // kinds is a local list, rebuilt as a JSON list so that ["a","b"] reads back exactly as it
      // was sent.
      Type = json::Value::StringList(kinds);
    } else {
      // Wrapped as a JSON string without parsing, since the stored text has no quotes: over
      // becomes "over".
      Type = json::Value(*w->Type);
    }
  }
  errors::Result<void> e;
  // Departments are converted one by one, and the format takes the index of the failing one as
  // well as its error.
  if (!(e = FromRows(Department, w->Department, "warning field department index [%d] err, %s")))
    return errors::Err(e.error());
  // The ids are passed on only together with loaded departments. Otherwise the optional stays as
  // it was, so a new record has no departmentIds rather than an empty list.
  if (!w->Department.empty()) DepartmentIds = w->DepartmentIds;
  // Fields and RecoveryFields hold lists and are read with GetList, the other JSON columns hold
  // objects. Keep this in step with the shapes given in the WarningSchema table.
  if (!(e = GetObject(w->Other, Other, "warning field other err, %s")) ||
      !(e = GetObject(w->WarnTag, WarnTag, "warning field warnTag err, %s")) ||
      !(e = GetObject(w->TimesOfPlay, TimesOfPlay, "warning field timesOfPlay err, %s")) ||
      !(e = GetList(w->Fields, Fields, "warning field fields err, %s")) ||
      !(e = GetList(w->RecoveryFields, RecoveryFields, "warning field recoveryFields err, %s")) ||
      !(e = FromRel(Table, w->Table, "warning field table err, %s")) ||
      !(e = GetObject(w->TableData, TableData, "warning field tableData err, %s")) ||
      !(e = FromRel(ConfirmUser, w->ConfirmUser, "warning field confirmUser err, %s")) ||
      !(e = FromRel(HandleUser, w->HandleUser, "warning field handleUser err, %s")))
    return errors::Err(e.error());
  // Formatting cannot report an error, so the times need no check and can follow the chain.
  Time = FormatRecordTime(w->Time);
  RecoveryTime = FormatRecordTime(w->RecoveryTime);
  ConfirmTime = FormatRecordTime(w->ConfirmTime);
  HandleTime = FormatRecordTime(w->HandleTime);
  return this;
}

// Params, Filter, Permission and Settings are text columns that hold encoded JSON, so the database
// sees no structure in them. The name must be present but, unlike a report's, it need not be
// unique.
NB_RECORD_DEF(DataRecord, .F(&S::ID, Col("id").Primary().Comment("查询ID"))
                              .F(&S::Name, Col("name").NotNull().Comment("名称"))
                              .F(&S::Params, Col("params").Comment("请求参数"))
                              .F(&S::Filter, Col("filter").Comment("过滤配置"))
                              .F(&S::Permission, Col("permission").Comment("可见范围"))
                              .F(&S::PermissionType, Col("permissionType").Comment("权限类型"))
                              .F(&S::CreatorID, Col("creator").Key("creatorID").Size(24).Index().Comment("创建人"))
                              .F(&S::Creator, Mem("creator"))
                              .F(&S::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Comment("创建时间"))
                              .F(&S::Type, Col("type").Comment("查询类型"))
                              .F(&S::Settings, Col("settings").Comment("查询设置")))

NB_RECORD_DEF(DataRecordPermissionSchema,
              .J(&S::Department, "department").J(&S::User, "user").J(&S::PermissionType, "permissionType"))

NB_RECORD_DEF(DataRecordSchema, .J(&S::ID, "id")
                                    .J(&S::Name, "name")
                                    .J(&S::Params, "params", false, Shape::Object)
                                    .J(&S::Filter, "filter", false, Shape::Object)
                                    .J(&S::Permission, "permission")
                                    .J(&S::PermissionType, "permissionType")
                                    .J(&S::Creator, "creator")
                                    .J(&S::CreateTime, "createTime")
                                    .J(&S::Type, "type")
                                    .J(&S::Settings, "settings", false, Shape::Object))

errors::Result<DataRecord> DataRecordSchema::ToEntity() const {
  // Errors from this conversion go back as they come, without a field name in front. Whoever reads
  // the message cannot tell from it which part failed.
  DataRecord d;
  d.ID = ID;
  d.Name = Name;
  errors::Result<void> e;
  // put_raw skips a null part, so a query sent without a filter leaves that column unset.
  if (!(e = put_raw(d.Params, Params)) || !(e = put_raw(d.Filter, Filter)) || !(e = put_raw(d.Settings, Settings)))
    return errors::Err(e.error());
  // A missing permission leaves the column unset. One that is present but empty is still encoded
  // and stored.
  if (Permission) {
    auto s = Encode(*Permission);
    NB_TRY(s);
    d.Permission = *s;
  }
  // The empty format asks for the time parser's own message: a createTime of "when" gives an error
  // that starts with "parsing time". Reports and warnings put the field name first instead.
  if (!(e = PutTime(d.CreateTime, CreateTime, ""))) return errors::Err(e.error());
  d.Type = OptText(Type);
  d.PermissionType = OptText(PermissionType);
  // Only the creator's id is stored. The user record itself belongs to its own table.
  d.CreatorID = IDOf(Creator);
  return d;
}

// Fills this record so that the permission and the three JSON parts are present even if the row
// has none of them. Callers can then read them after success without a null check.
errors::Result<DataRecordSchema*> DataRecordSchema::FromEntity(const DataRecord* d) {
  if (!d) return errors::Err(errors::New("dataRecord is nil"));
  ID = d->ID;
  Name = d->Name;
  PermissionType = TextOf(d->PermissionType);
  Type = TextOf(d->Type);
  CreateTime = FormatRecordTime(d->CreateTime);
  // A new record replaces the old pointer, so anyone still sharing the earlier permission does not
  // see it change.
  Permission = std::make_shared<DataRecordPermissionSchema>();
  // Set to empty maps before the columns are read, so an unset column leaves a map and not a null.
  // Empty maps are still left out when the record is written as JSON.
  Params = json::Value::Object();
  Filter = json::Value::Object();
  Settings = json::Value::Object();
  errors::Result<void> e;
  // Permission is dereferenced here, which is why it has to be allocated first. An unset column
  // leaves it empty, and broken text such as { is reported with the field name.
  if (!(e = Get(d->Permission, *Permission, "dataRecord field Permission err, %s")) ||
      !(e = GetObject(d->Params, Params, "dataRecord field params err, %s")) ||
      !(e = GetObject(d->Filter, Filter, "dataRecord field filter err, %s")) ||
      !(e = GetObject(d->Settings, Settings, "dataRecord field settings err, %s")) ||
      !(e = FromRel(Creator, d->Creator, "dataRecord field creator err, %s")))
    return errors::Err(e.error());
  return this;
}

// Two link tables with the same layout, one for departments and one for users. The unique index
// over query id and department or user id lets each pair be stored once. The query id comes first
// in the index, which suits finding everyone who may see one query.
NB_RECORD_DEF(DataRecordDeptPermission,
              .F(&S::ID, Col("id", T::AutoID).Key("ID").Primary().Always().Comment("自增ID"))
                  .F(&S::DataRecordId,
                     Col("dataRecordId", T::Varchar).NotNull().UniqueIndex("ix_data_record_dept", 1).Comment("查询ID"))
                  .F(&S::DepartmentId,
                     Col("departmentId", T::Varchar).NotNull().UniqueIndex("ix_data_record_dept", 2).Comment("部门ID")))
NB_RECORD_DEF(DataRecordUserPermission,
              .F(&S::ID, Col("id", T::AutoID).Key("ID").Primary().Always().Comment("自增ID"))
                  .F(&S::DataRecordId,
                     Col("dataRecordId", T::Varchar).NotNull().UniqueIndex("ix_data_record_user", 1).Comment("查询ID"))
                  .F(&S::UserId, Col("userId", T::Varchar).NotNull().UniqueIndex("ix_data_record_user", 2).Comment("用户ID")))

}  // namespace nb::service::entitys
