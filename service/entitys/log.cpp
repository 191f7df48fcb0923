/*
 * Maps operation logs between the stored row and the JSON schema, and defines the columns of both
 * log tables. On the way in, related objects shrink to their ids and nested values become JSON
 * text. On the way out, related objects are built from the rows the caller has loaded, since the
 * converters load nothing themselves. Both directions stop at the first error and prefix it with
 * the field's name, except for a bad time text.
 */
#include "service/entitys/log.h"

#include "service/entitys/utc_time.h"

namespace nb::service::entitys {

using T = SqlType;

// A related object that only some kinds of log name (a row's log names
// none of them): its index holds the logs that do.
#define NB_REL(Member, col, key, comment) \
  .F(&S::Member##ID, Col(col).Key(key).Size(24).FilledIndex().Comment(comment)).F(&S::Member, Mem(col))

// A relation takes two entries: an id column and an in-memory member for the loaded object. The
// time and type columns share the index idx_type_time, with time descending and placed first by
// its lower priority number. DataSetting, DepartmentIds and Department are in-memory members with
// no column, so a row read from the table does not bring them back.
NB_RECORD_DEF(Log, .F(&S::ID, Col("id").Primary().Comment("日志ID"))
                       .F(&S::RemoteAddr, Col("remoteAddr").NotNull().Comment("客户端地址"))
                       .F(&S::Time, Col("time", T::Time).NotNull().OnCreate().Index("idx_type_time", true, 1).Comment("时间"))
                       .F(&S::Message, Col("message").Comment("操作信息"))
                       .F(&S::Data, Col("data", T::Jsonb).Comment("操作数据"))
                       .F(&S::OldData, Col("oldData", T::Jsonb).Comment("操作前数据"))
                       .F(&S::UserID, Col("user").Key("userID").Size(24).Index("idx_user_time").Comment("操作用户"))
                       .F(&S::User, Mem("user"))
                   NB_REL(Userops, "userops", "useropsID", "被操作用户")
                       .F(&S::TableID, Col("table").Key("tableID").Size(kWorkTableIDSize).Index().Comment("工作表"))
                       .F(&S::Table, Mem("table"))
                       .F(&S::TableDataID, Col("tableData").Key("tableDataID").Index().Comment("数据"))
                       .F(&S::TableData, Mem("tableData"), Shape::Object)
                       .F(&S::TableDatas, Col("tableDatas").Comment("批量操作的数据"))
                       .F(&S::DataSetting, Mem("dataSetting"))
                   NB_REL(Flow, "flow", "flowID", "流程")
                   NB_REL(Role, "role", "roleID", "角色")
                   NB_REL(ConfirmUser, "confirmUser", "confirmUserID", "确认用户")
                   NB_REL(Warning, "warning", "warningID", "报警")
                   NB_REL(Dashboard, "dashboard", "dashboardID", "大屏")
                   NB_REL(Event, "event", "eventID", "事件")
                   NB_REL(EventHandler, "eventHandler", "eventHandlerID", "事件处理器")
                   NB_REL(Report, "report", "reportID", "报表")
                   NB_REL(SystemVariable, "systemVariable", "systemVariableID", "系统变量")
                       .F(&S::DepartmentIds, Mem("departmentIds"))
                       .F(&S::Department, Mem("department"))
                       .F(&S::Ext, Col("ext").Comment("工作表数据"))
                       .F(&S::ExtName, Col("extName").Comment("工作表名称"))
                       .F(&S::UserName, Col("userName").Comment("操作用户名称"))
                       .F(&S::Type, Col("type").NotNull().Index("idx_type_time", false, 2).Comment("日志类型"))
                       .F(&S::Diff, Col("diff").Comment("变更描述"))
                       .F(&S::NeedPermission, Col("needPermission").Comment("查看所需权限"))
                       .F(&S::Extra, Col("extra").Comment("扩展属性"))
                       .F(&S::Signatures, Col("signatures").Comment("电子签名配置"))
                       .F(&S::Authorizers, Col("authorizers").Comment("授权"))
                       .F(&S::DataTmpName, Col("dataTmpName").Comment("变更内容名称"))
                       .F(&S::ObjTmpName, Col("objTmpName").Comment("变更对象名称")))

NB_RECORD_DEF(LogSchema, .J(&S::ID, "id")
                             .J(&S::RemoteAddr, "remoteAddr")
                             .J(&S::Time, "time")
                             .J(&S::Message, "message")
                             .J(&S::Data, "data", false, Shape::Object)
                             .J(&S::OldData, "oldData", false, Shape::Object)
                             .J(&S::Table, "table")
                             .J(&S::User, "user")
                             .J(&S::Userops, "userops")
                             .J(&S::TableData, "tableData", false, Shape::Object)
                             .J(&S::TableDatas, "tableDatas", false, Shape::List)
                             .J(&S::DataSetting, "dataSetting")
                             .J(&S::Flow, "flow")
                             .J(&S::Role, "role")
                             .J(&S::ConfirmUser, "confirmUser")
                             .J(&S::Warning, "warning")
                             .J(&S::Dashboard, "dashboard")
                             .J(&S::Event, "event")
                             .J(&S::EventHandler, "eventHandler")
                             .J(&S::Report, "report")
                             .J(&S::SystemVariable, "systemVariable")
                             .J(&S::Type, "type")
                             .J(&S::Diff, "diff")
                             .J(&S::NeedPermission, "needPermission")
                             .J(&S::ExtName, "extName")
                             .J(&S::UserName, "userName")
                             .J(&S::DepartmentIds, "departmentIds")
                             .J(&S::Department, "department")
                             .J(&S::Ext, "ext", false, Shape::Object)
                             .J(&S::Extra, "extra", false, Shape::Object)
                             .J(&S::Signatures, "signatures")
                             .J(&S::Authorizers, "authorizers")
                             .J(&S::DataTmpName, "dataTmpName")
                             .J(&S::ObjTmpName, "objTmpName"))

errors::Result<Log> LogSchema::ToEntity() const {
  Log l;
  // On failure only the error leaves this method; the half-filled row is dropped.
  NB_TRY(ToEntity(l));
  return l;
}

// Expects a fresh row. Members that are absent here are skipped, not cleared, and departments are
// appended, so a used row would mix old and new content. After an error the row is partly filled
// and should not be stored.
errors::Result<void> LogSchema::ToEntity(Log& l) const {
  l.ID = ID;
  l.RemoteAddr = RemoteAddr;
  // Log times are taken in UTC; a bad text gives the reader's error itself.
  NB_TRY(PutTime(l.Time, Time, "", true));
  // Empty texts become NULL in the optional columns, whereas Type and RemoteAddr are plain strings
  // and are copied even when empty.
  l.Message = OptText(Message);
  l.Type = Type;
  l.Diff = OptText(Diff);
  l.NeedPermission = OptText(NeedPermission);
  l.ExtName = OptText(ExtName);
  l.DataTmpName = OptText(DataTmpName);
  l.ObjTmpName = OptText(ObjTmpName);
  l.UserName = OptText(UserName);
  errors::Result<void> r;
  // Extra follows a different rule from its neighbours: an empty object leaves it NULL, while an
  // empty Data, OldData or Ext is stored as "{}".
  if (!(r = PutPresent(l.Data, Data, "logSchema field data err, %s")) ||
      !(r = PutPresent(l.OldData, OldData, "logSchema field oldData err, %s")) ||
      !(r = PutNonEmpty(l.Extra, Extra, "logSchema field extra err, %s")) ||
      !(r = PutPresent(l.Signatures, Signatures, "logSchema field signature err, %s")) ||
      !(r = PutPresent(l.Ext, Ext, "logSchema field ext err, %s")))
    return errors::Err(r.error());
  // Only the ids are taken over; the row's object pointers stay unset. An absent relation gives an
  // empty id.
  l.UserID = IDOf(User);
  l.UseropsID = IDOf(Userops);
  l.FlowID = IDOf(Flow);
  l.RoleID = IDOf(Role);
  l.ConfirmUserID = IDOf(ConfirmUser);
  l.WarningID = IDOf(Warning);
  l.DashboardID = IDOf(Dashboard);
  l.TableID = IDOf(Table);
  l.EventID = IDOf(Event);
  l.EventHandlerID = IDOf(EventHandler);
  l.ReportID = IDOf(Report);
  l.SystemVariableID = IDOf(SystemVariable);
  // The error names the zero-based position of the department that failed; those before it have
  // already been appended.
  for (std::size_t i = 0; i < Department.size(); ++i) {
    auto d = Department[i].ToEntity();
    if (!d) return errors::Err(errors::Errorf("logSchema field department index [%d] err, %s", static_cast<int>(i),
                                              d.error().Error()));
    l.Department.push_back(std::move(*d));
  }
  // The row has a plain list, so a missing list and an empty one look the same from here on.
  if (DepartmentIds) l.DepartmentIds = *DepartmentIds;
  // A row object such as {"id":3} is reduced to the text "3"; its other members are not kept.
  l.TableDataID = RowIDOf(TableData);
  // A batch is stored as a JSON list of id texts. For [{"id":7},{"name":"x"},{"id":"a"}] the row
  // without an id is skipped and ["7","a"] is stored. A non-empty list with no ids at all stores
  // "[]", while an empty or missing list leaves the column NULL.
  if (TableDatas.is_list_kind() && !TableDatas.empty()) {
    Strings ids;
    for (const auto& row : *TableDatas.if_list())
      if (const json::Value* id = row.is_map_kind() ? row.find("id") : nullptr; id && !id->is_null())
        ids.push_back(toString(*id));
    if (!(r = Put(l.TableDatas, ids, "logSchema field TableDatas err, %s"))) return errors::Err(r.error());
  }
  // An empty list of authorizers is still present, so it is stored as "[]" and not as NULL.
  if (!(r = PutPresent(l.DataSetting, DataSetting, "logSchema field dataSetting err, %s")) ||
      !(r = PutPresent(l.Authorizers, Authorizers, "logSchema field Authorizers err, %s")))
    return errors::Err(r.error());
  return {};
}

namespace {
// A loaded user, or a twin holding only the id.
errors::Result<void> user_or_stub(std::shared_ptr<UserSchema>& out, const std::shared_ptr<User>& row,
                                  const std::string& id, std::string_view fmt) {
  // The loaded row wins over the id, and its conversion error is returned with fmt in front.
  if (row) return FromRel(out, row, fmt);
  // With neither a row nor an id, out keeps what it held.
  if (!id.empty()) {
    out = std::make_shared<UserSchema>();
    out->ID = id;
  }
  return {};
}
}  // namespace

// Fills this object and returns a pointer to it. Call it on a fresh schema: a NULL column or an
// unloaded relation leaves its member as it was, and an error leaves the object partly filled.
errors::Result<LogSchema*> LogSchema::FromEntity(const Log* l) {
  if (!l) return errors::Err(errors::New("log is nil"));
  ID = l->ID;
  RemoteAddr = l->RemoteAddr;
  Type = l->Type;
  // Undoes OptText: NULL comes back as the empty text.
  Message = TextOf(l->Message);
  Diff = TextOf(l->Diff);
  NeedPermission = TextOf(l->NeedPermission);
  ExtName = TextOf(l->ExtName);
  UserName = TextOf(l->UserName);
  DataTmpName = TextOf(l->DataTmpName);
  ObjTmpName = TextOf(l->ObjTmpName);
  errors::Result<void> r;
  // The order of the chain decides which error is reported when several columns are bad. Only User
  // and Userops fall back to a twin made from the id; for the other relations an id without a
  // loaded row leaves the member null. Signatures are read without a shape check, since they may
  // be JSON of any kind.
  if (!(r = GetObject(l->Data, Data, "log field data err, %s")) ||
      !(r = GetObject(l->OldData, OldData, "log field oldData err, %s")) ||
      !(r = GetObject(l->Extra, Extra, "log field extra err, %s")) ||
      !(r = Get(l->Signatures, Signatures, "log field signature err, %s")) ||
      !(r = user_or_stub(User, l->User, l->UserID, "log field user err, %s")) ||
      !(r = user_or_stub(Userops, l->Userops, l->UseropsID, "log field UserOps err, %s")) ||
      !(r = FromRel(Flow, l->Flow, "log field flow err, %s")) ||
      !(r = FromRel(Role, l->Role, "log field Role err, %s")) ||
      !(r = GetObject(l->Ext, Ext, "log field ext err, %s")) ||
      !(r = FromRel(ConfirmUser, l->ConfirmUser, "log field confirmUser err, %s")) ||
      !(r = FromRel(Warning, l->Warning, "log field warning err, %s")) ||
      !(r = FromRel(Dashboard, l->Dashboard, "log field dashboard err, %s")) ||
      !(r = FromRel(Table, l->Table, "log field table err, %s")) ||
      !(r = FromRel(Event, l->Event, "log field event err, %s")) ||
      !(r = FromRel(EventHandler, l->EventHandler, "log field eventHandler err, %s")) ||
      !(r = FromRel(Report, l->Report, "log field report err, %s")) ||
      !(r = FromRel(SystemVariable, l->SystemVariable, "log field SystemVariable err, %s")))
    return errors::Err(r.error());
  // Uses the UTC formatter to match ToEntity, which reads the text with utc set; a local format
  // here would shift the time on a round trip.
  Time = FormatUTCRecordTime(l->Time);
  // An empty list leaves the optional unset instead of present and empty.
  if (!l->DepartmentIds.empty()) DepartmentIds = l->DepartmentIds;
  // Department is cleared first, so unlike the members above it never keeps old entries.
  if (!(r = FromRows(Department, l->Department, "log field department index [%d] err, %s")))
    return errors::Err(r.error());
  // Comes from the in-memory member alone; a row with only TableDataID set gets no object made
  // from that id.
  TableData = l->TableData;
  // Turns the stored ids back into row objects: ["7","a"] becomes [{"id":"7"},{"id":"a"}]. An id
  // that was a number returns as text, and the other members of the rows are gone.
  if (l->TableDatas) {
    Strings ids;
    if (auto d = Decode(*l->TableDatas, ids); !d)
      return errors::Err(FieldErr("log field TableDatas err, %s", d.error()));
    json::Array rows;
    // Each id is moved out, which is fine because ids is not read again.
    for (auto& id : ids) rows.push_back(json::Value::Object({{"id", json::Value(std::move(id))}}));
    TableDatas = json::Value::List(std::move(rows));
  }
  // Created even when the column is NULL, so the JSON has a dataSetting with default members. The
  // entitys:: prefix is needed because the member of the same name hides the type.
  DataSetting = std::make_shared<entitys::DataSetting>();
  if (!(r = Get(l->DataSetting, *DataSetting, "log field dataSetting err, %s")) ||
      !(r = Get(l->Authorizers, Authorizers, "log field Authorizers err, %s")))
    return errors::Err(r.error());
  return this;
}

// NodeId and LogId share one unique index, so a pair can be stored once while either id may recur
// in other pairs.
NB_RECORD_DEF(NodeLog, .F(&S::ID, Col("id", T::AutoID).Key("ID").Primary().Always().Comment("自增ID"))
                           .F(&S::NodeId, Col("nodeId").NotNull().UniqueIndex("ix_node_log", 1).Comment("资产数据ID"))
                           .F(&S::LogId, Col("logId").NotNull().UniqueIndex("ix_node_log", 2).Comment("日志ID")))

}  // namespace nb::service::entitys
