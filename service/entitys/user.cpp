/*
 * Describes users, departments, roles and their link rows to the store and to JSON, and converts
 * rows to documents and back. Each Def builds its description once, on first use, and hands out a
 * reference to it. ToEntity turns a document into a new row, encoding structured parts as text,
 * and FromEntity fills a document from a row, decoding that text and converting loaded related
 * rows. Both stop at the first part that fails and return its error. The templates at the end are
 * instantiated in a typed and a plain JSON form.
 */
#include "service/entitys/user.h"

namespace nb::service::entitys {

using T = SqlType;

const RecordDef<DataSetting>& DataSetting::Def() {
  static const auto d = [] {
    RecordDef<DataSetting> d;
    // The argument true keeps a key in the document even when its value is empty.
    d.J(&DataSetting::Table, "table", true)
        .J(&DataSetting::SelectType, "selectType", true)
        .J(&DataSetting::SelectRecord, "selectRecord", true)
        .J(&DataSetting::Query, "query", true, Shape::Object);
    return d;
  }();
  return d;
}

const RecordDef<PwdExpireConfig>& PwdExpireConfig::Def() {
  static const auto d = [] {
    RecordDef<PwdExpireConfig> d;
    // Both keys are kept at their defaults, so an untouched configuration writes
    // {"hasPwdExpire":false,"pwdExpire":0}.
    d.J(&PwdExpireConfig::HasPwdExpire, "hasPwdExpire", true).J(&PwdExpireConfig::PwdExpire, "pwdExpire", true);
    return d;
  }();
  return d;
}

// Members given through Col are columns, those through Mem are not. Roles and departments use Mem
// because they are lists, which have no column form; the UserRole and UserDept rows hold those
// links.
const RecordDef<User>& User::Def() {
  static const auto d = [] {
    RecordDef<User> d;
    // The order of the calls is the order of the columns. The name is unique across all users, so
    // saving a second user with the same name fails in the store.
    d.F(&User::ID, Col("id").Primary().Comment("用户ID"))
        .F(&User::Name, Col("name").NotNull().Unique().Comment("用户名"))
        .F(&User::Password, Col("password").NotNull().Comment("密码"))
        .F(&User::IsSuper, Col("isSuper", T::Boolean).Comment("是否超级管理员"))
        .F(&User::IsShare, Col("isShare", T::Boolean).Comment("是否分享用户"))
        .F(&User::RolesIds, Mem("rolesIds"))
        .F(&User::Roles, Mem("roles"))
        .F(&User::DepartmentIds, Mem("departmentIds"))
        .F(&User::Department, Mem("department"))
        .F(&User::TableSetting, Col("tableSetting").Comment("管理的工作表"))
        .F(&User::TableDataSetting, Col("tableDataSetting").Comment("管理的数据"))
        .F(&User::Email, Col("email").Comment("邮箱"))
        .F(&User::Type, Col("type").Comment("用户类型"))
        .F(&User::Openid, Col("openid").Comment("微信openid"))
        .F(&User::OpenName, Col("openName").Comment("微信名称"))
        .F(&User::NickName, Col("nickName").Comment("微信昵称"))
        .F(&User::Dduserid, Col("dduserid").Comment("钉钉用户ID"))
        .F(&User::Phone, Col("phone").Comment("电话"))
        .F(&User::Industry, Col("industry").Comment("行业"))
        .F(&User::Permission, Col("permission").Comment("权限"))
        .F(&User::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Comment("创建时间"))
        .F(&User::Extra, Col("extra").Comment("扩展属性"))
        .F(&User::Remark, Col("remark").Comment("备注"))
        .F(&User::OnlyNode, Col("onlyNode", T::Boolean).Comment("只管理自己的资产"))
        .F(&User::ExpireUse, Col("expireUse", T::Integer).Comment("有效时长(秒)"))
        .F(&User::Expires, Col("expires", T::Integer).Comment("原有效时长(秒)"))
        .F(&User::Dashboard, Col("dashboard").Comment("用户大屏"))
        .F(&User::StartTime, Col("startTime").Comment("有效期开始"))
        .F(&User::NoChildDept, Col("noChildDept", T::Boolean).Comment("不看子部门报警"))
        .F(&User::Disabled, Col("disabled", T::Boolean).Comment("是否禁用"))
        .F(&User::Binddingtalk, Col("binddingtalk", T::Boolean).Comment("是否绑定钉钉"))
        .F(&User::AdminAccess, Col("adminAccess", T::Boolean).Comment("可用管理后台"))
        .F(&User::PageSetting, Col("pageSetting").Comment("页面配置"))
        .F(&User::Mainmenu, Col("mainmenu").Comment("首页菜单"))
        .F(&User::ShareUserType, Col("shareUserType").Comment("分享类型"))
        .F(&User::TimeoutTimeUse, Col("timeoutTimeUse", T::Time).Comment("分享过期时间"))
        .F(&User::WarningFilter, Col("warningFilter").Comment("报警分组"))
        .F(&User::NoOpTimeouttime, Col("noOpTimeouttime", T::Time).Comment("无操作超时时间"))
        .F(&User::NoOpTimeouttimeAdmin, Col("noOpTimeouttimeAdmin", T::Time).Comment("后台无操作超时时间"))
        .F(&User::PwdTimeouttime, Col("pwdTimeouttime", T::Time).Comment("密码过期时间"))
        .F(&User::PwdExpireConfig, Col("pwdExpireConfig").Comment("密码过期配置"))
        .F(&User::ErrorLoginTimeouttime, Col("errorLoginTimeouttime", T::Time).Comment("登录锁定结束时间"))
        .F(&User::ErrorLoginTimeouttimeAdmin,
           Col("errorLoginTimeouttimeAdmin", T::Time).Comment("后台登录锁定结束时间"))
        .F(&User::Custom, Col("custom", T::Jsonb).Comment("自定义属性"))
        .F(&User::Settings, Col("settings").Comment("个人设置"))
        .F(&User::Bindwechatee, Col("bindwechatee", T::Boolean).Comment("是否绑定企业微信"))
        .F(&User::Wechateeuserid, Col("wechateeuserid").Comment("企业微信用户ID"))
        .F(&User::TableFieldsSetting, Col("tableFieldsSetting").Comment("表格列显示设置"))
        .F(&User::TableSizeSetting, Col("tableSizeSetting").Comment("表格尺寸设置"))
        .F(&User::Status, Col("status").Comment("账号状态"))
        .F(&User::IsFirstLogin, Col("isFirstLogin", T::Boolean).Comment("是否首次登录"))
        .F(&User::AppCreator, Col("appCreator").Comment("创建应用用户的管理员"));
    return d;
  }();
  return d;
}

// The parent is stored by id alone, while ParentObj carries the loaded parent and has no column.
// The two times are marked for filling on create and on save, which is why DeptSchemaT::ToEntity
// sets neither.
const RecordDef<Dept>& Dept::Def() {
  static const auto d = [] {
    RecordDef<Dept> d;
    d.F(&Dept::ID, Col("id").Primary().Comment("部门唯一标识"))
        .F(&Dept::Name, Col("name").NotNull().Unique().Comment("部门名称"))
        .F(&Dept::FullName, Col("fullName").Comment("部门全名"))
        .F(&Dept::DataSetting, Col("dataSetting").Comment("工作表记录配置"))
        .F(&Dept::UserIds, Mem("userIds"))
        .F(&Dept::Users, Mem("users"))
        .F(&Dept::Parent, Col("parent").Comment("父级部门"))
        .F(&Dept::ParentObj, Mem("parentObj"))
        .F(&Dept::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Comment("创建时间"))
        .F(&Dept::ModifyTime, Col("modifyTime", T::Time).OnSave().Comment("修改时间"));
    return d;
  }();
  return d;
}

// Users and their ids are members without columns, since the link between a role and a user is a
// UserRole row. Role names must be unique.
const RecordDef<Role>& Role::Def() {
  static const auto d = [] {
    RecordDef<Role> d;
    d.F(&Role::ID, Col("id").Primary().Comment("角色唯一标识"))
        .F(&Role::Name, Col("name").NotNull().Unique().Comment("角色名称"))
        .F(&Role::Description, Col("description").Comment("角色描述"))
        .F(&Role::UserIds, Mem("userIds"))
        .F(&Role::Users, Mem("users"))
        .F(&Role::Permission, Col("permission").Comment("角色管理的权限"))
        .F(&Role::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Comment("创建时间"))
        .F(&Role::Dashboard, Col("dashboard").Comment("画面id"))
        .F(&Role::Disabled, Col("disabled", T::Boolean).Comment("是否禁用"))
        .F(&Role::Mainmenu, Col("mainmenu").Comment("主页菜单配置"));
    return d;
  }();
  return d;
}

// Both ids carry the same index name and so form one unique index: a user may have many roles and
// a role many users, but each pair can be stored once.
const RecordDef<UserRole>& UserRole::Def() {
  static const auto d = [] {
    RecordDef<UserRole> d;
    d.F(&UserRole::ID, Col("id", T::AutoID).Key("ID").Primary().Always().Comment("自增ID"))
        .F(&UserRole::UserId, Col("userId").NotNull().UniqueIndex("ix_user_role", 1).Comment("用户唯一标识"))
        .F(&UserRole::RoleId, Col("roleId").NotNull().UniqueIndex("ix_user_role", 2).Comment("角色唯一标识"));
    return d;
  }();
  return d;
}

// The table id is part of the unique index as well, so one user may be linked to the same
// department id again under a different department table.
const RecordDef<UserDept>& UserDept::Def() {
  static const auto d = [] {
    RecordDef<UserDept> d;
    d.F(&UserDept::ID, Col("id", T::AutoID).Key("ID").Primary().Always())
        .F(&UserDept::UserId, Col("userId").NotNull().UniqueIndex("ix_user_dept", 1).Comment("用户唯一标识"))
        .F(&UserDept::DepartmentId,
           Col("departmentId").NotNull().UniqueIndex("ix_user_dept", 2).Comment("部门唯一标识"))
        .F(&UserDept::TableId, Col("tableId").NotNull().UniqueIndex("ix_user_dept", 3).Comment("部门工作表唯一标识"));
    return d;
  }();
  return d;
}

// ---- user twins ---------------------------------------------------------------

template <class TS, class TDS>
const RecordDef<UserSchemaT<TS, TDS>>& UserSchemaT<TS, TDS>::Def() {
  using S = UserSchemaT<TS, TDS>;
  // Each instantiation of the template has its own static description, since the member pointers
  // belong to different types. It lives until the program ends, so the returned reference stays
  // valid.
  static const auto d = [] {
    RecordDef<S> d;
    // A key here need not match the column: the document says "warningfilter" where the column is
    // "warningFilter". The Shape argument states whether a free JSON value has to be an object or
    // a list, and FromEntity reads the column with the matching helper.
    d.J(&S::ID, "id")
        .J(&S::Name, "name")
        .F(&S::Password, Mem("password").ReadOnly())
        .F(&S::OldPassword, Mem("old_password").ReadOnly())
        .F(&S::NewPassword, Mem("new_password").ReadOnly())
        .F(&S::Password2, Mem("password2").ReadOnly())
        .J(&S::IsSuper, "isSuper")
        .J(&S::IsShare, "isShare")
        .J(&S::RolesIds, "rolesIds")
        .J(&S::Roles, "roles")
        .J(&S::DepartmentIds, "departmentIds")
        .J(&S::Department, "department")
        .J(&S::TableSetting, "tableSetting")
        .J(&S::TableDataSetting, "tableDataSetting")
        .J(&S::Email, "email")
        .J(&S::Type, "type")
        .J(&S::Openid, "openid")
        .J(&S::OpenName, "openName")
        .J(&S::NickName, "nickName")
        .J(&S::Dduserid, "dduserid")
        .J(&S::Phone, "phone")
        .J(&S::Permission, "permission")
        .J(&S::TimeoutTimeUse, "timeoutTimeUse")
        .J(&S::CreateTime, "createTime")
        .J(&S::AdminAccess, "adminAccess")
        .J(&S::PageSetting, "pageSetting", false, Shape::Object)
        .J(&S::Extra, "extra", false, Shape::Object)
        .J(&S::Industry, "industry")
        .J(&S::Remark, "remark")
        .J(&S::OnlyNode, "onlyNode")
        .J(&S::ExpireUse, "expireUse")
        .J(&S::Expires, "expires")
        .J(&S::Dashboard, "dashboard", false, Shape::Object)
        .J(&S::StartTime, "startTime", false, Shape::Object)
        .J(&S::NoChildDept, "noChildDept")
        .J(&S::Disabled, "disabled")
        .J(&S::Binddingtalk, "binddingtalk")
        .J(&S::Mainmenu, "mainmenu", false, Shape::List)
        .J(&S::ShareUserType, "shareUserType")
        .J(&S::Warningfilter, "warningfilter", false, Shape::List)
        .J(&S::NoOpTimeouttime, "noOpTimeouttime")
        .J(&S::NoOpTimeouttimeAdmin, "noOpTimeouttimeAdmin")
        .J(&S::PwdTimeouttime, "pwdTimeouttime")
        .J(&S::PwdExpireConfig, "pwdExpireConfig")
        .J(&S::ErrorLoginTimeouttime, "errorLoginTimeouttime")
        .J(&S::ErrorLoginTimeouttimeAdmin, "errorLoginTimeouttimeAdmin")
        .J(&S::Custom, "custom", false, Shape::Object)
        .J(&S::Settings, "settings", false, Shape::Object)
        .J(&S::Bindwechatee, "bindwechatee")
        .J(&S::Wechateeuserid, "wechateeuserid")
        .J(&S::TableFieldsSetting, "tableFieldsSetting", false, Shape::Object)
        .J(&S::TableSizeSetting, "tableSizeSetting", false, Shape::Object)
        .J(&S::Status, "status")
        .J(&S::IsFirstLogin, "isFirstLogin");
    return d;
  }();
  return d;
}

namespace {
// The codec's error itself, without a field text.
template <class V>
errors::Result<void> put_raw(OptStr& col, const V& v) {
  // Null means not given and leaves the column as it was. An empty object is not null, so it is
  // encoded and stored.
  if (v.is_null()) return {};
  auto s = Encode(v);
  // Has to come before the dereference below, as a failed encoding holds no text.
  NB_TRY(s);
  col = std::move(*s);
  return {};
}
}  // namespace

// Builds a new row and leaves the document untouched. The creation time, the roles and the
// departments are not carried over: the time is marked to be filled on create, and the others are
// link rows to be saved separately. An error discards the whole row, so a caller does not get a
// half-filled one.
template <class TS, class TDS>
errors::Result<User> UserSchemaT<TS, TDS>::ToEntity() const {
  User u;
  u.ID = ID;
  u.Name = Name;
  // Copied as it stands, with no hashing in this call, so the caller decides what text reaches the
  // row. The old, new and repeated passwords of the document are not carried over.
  u.Password = Password;
  u.Email = OptText(Email);
  u.Openid = OptText(Openid);
  u.OpenName = OptText(OpenName);
  u.NickName = OptText(NickName);
  u.Dduserid = OptText(Dduserid);
  u.Wechateeuserid = OptText(Wechateeuserid);
  u.Phone = OptText(Phone);
  u.Type = OptText(Type);
  u.Remark = OptText(Remark);
  u.Industry = OptText(Industry);
  u.ShareUserType = OptText(ShareUserType);
  u.Status = OptText(Status);
  // Holds the outcome of the latest step, so that after a failure the error can be read from it.
  errors::Result<void> r;
  // The chain stops at the first call that fails, and r then holds that call's error. If
  // noOpTimeouttime is malformed, for example, none of the later parts is tried and the message
  // names that field. Add a new part as one more link with its own field text.
  if (!(r = PutTime(u.TimeoutTimeUse, TimeoutTimeUse, "userSchema field timeoutTimeUse err, %s")) ||
      !(r = PutTime(u.NoOpTimeouttime, NoOpTimeouttime, "userSchema field noOpTimeouttime err, %s")) ||
      !(r = PutTime(u.NoOpTimeouttimeAdmin, NoOpTimeouttimeAdmin, "userSchema field noOpTimeouttimeAdmin err, %s")) ||
      !(r = PutTime(u.PwdTimeouttime, PwdTimeouttime, "userSchema field pwdTimeouttime err, %s")) ||
      !(r = PutTime(u.ErrorLoginTimeouttime, ErrorLoginTimeouttime,
                    "userSchema field ErrorLoginTimeouttime err, %s")) ||
      !(r = PutTime(u.ErrorLoginTimeouttimeAdmin, ErrorLoginTimeouttimeAdmin,
                    "userSchema field ErrorLoginTimeouttimeAdmin err, %s")) ||
      !(r = PutPresent(u.PageSetting, PageSetting, "userSchema field pageSetting err, %s")) ||
      !(r = PutPresent(u.Extra, Extra, "userSchema field extra err, %s")) ||
      !(r = PutPresent(u.Dashboard, Dashboard, "userSchema field dashboard err, %s")) ||
      !(r = PutPresent(u.StartTime, StartTime, "userSchema field startTime err, %s")) ||
      !(r = PutPresent(u.Mainmenu, Mainmenu, "userSchema field mainmenu err, %s")) ||
      !(r = PutPresent(u.WarningFilter, Warningfilter, "userSchema field warningFilter err, %s")) ||
      !(r = PutPresent(u.PwdExpireConfig, PwdExpireConfig, "userSchema field pwdExpireConfig err, %s")) ||
      !(r = PutPresent(u.TableSetting, TableSetting, "userSchema field TableSetting err, %s")) ||
      !(r = PutPresent(u.TableDataSetting, TableDataSetting, "userSchema field TableDataSetting err, %s")) ||
      !(r = PutPresent(u.Custom, Custom, "userSchema field Custom err, %s")))
    return errors::Err(r.error());
  // An absent list and an empty one both leave the column unset, so an empty permission list
  // cannot be told from none after saving. The first test also guards the dereference.
  if (Permission && !Permission->empty())
    if (!(r = Put(u.Permission, *Permission, "userSchema field permission err, %s"))) return errors::Err(r.error());
  // These three display settings report the codec's error without naming the field, unlike the
  // parts above.
  if (!(r = put_raw(u.Settings, Settings)) || !(r = put_raw(u.TableFieldsSetting, TableFieldsSetting)) ||
      !(r = put_raw(u.TableSizeSetting, TableSizeSetting)))
    return errors::Err(r.error());
  // The flags and the two durations need no conversion and are copied as they are, in both
  // directions.
  u.IsFirstLogin = IsFirstLogin;
  u.IsSuper = IsSuper;
  u.IsShare = IsShare;
  u.OnlyNode = OnlyNode;
  u.NoChildDept = NoChildDept;
  u.Disabled = Disabled;
  u.Binddingtalk = Binddingtalk;
  u.Bindwechatee = Bindwechatee;
  u.AdminAccess = AdminAccess;
  u.Expires = Expires;
  u.ExpireUse = ExpireUse;
  return u;
}

// Fills this object and returns a pointer to it, so the pointer is valid only as long as the
// object lives. Members are assigned as the work goes on: after an error the object is partly
// filled and should be discarded.
template <class TS, class TDS>
errors::Result<UserSchemaT<TS, TDS>*> UserSchemaT<TS, TDS>::FromEntity(const User* u) {
  // Checked before anything is assigned, so a null user leaves the object unchanged.
  if (!u) return errors::Err(errors::New("user is nil"));
  ID = u->ID;
  Name = u->Name;
  // The stored password (a hash) never leaves the row.
  PwdExpireConfig = std::make_shared<entitys::PwdExpireConfig>();
  errors::Result<void> r;
  // The configuration object is created beforehand, so a user whose column is unset still gets one
  // with the defaults false and 0, and readers of a converted user find the pointer set.
  if (!(r = Get(u->PwdExpireConfig, *PwdExpireConfig, "user field pwdExpireConfig err, %s")))
    return errors::Err(r.error());
  Email = TextOf(u->Email);
  Type = TextOf(u->Type);
  Openid = TextOf(u->Openid);
  OpenName = TextOf(u->OpenName);
  NickName = TextOf(u->NickName);
  Dduserid = TextOf(u->Dduserid);
  Phone = TextOf(u->Phone);
  Industry = TextOf(u->Industry);
  Remark = TextOf(u->Remark);
  ShareUserType = TextOf(u->ShareUserType);
  Wechateeuserid = TextOf(u->Wechateeuserid);
  Status = TextOf(u->Status);
  IsSuper = u->IsSuper;
  IsShare = u->IsShare;
  OnlyNode = u->OnlyNode;
  NoChildDept = u->NoChildDept;
  Disabled = u->Disabled;
  Binddingtalk = u->Binddingtalk;
  AdminAccess = u->AdminAccess;
  Bindwechatee = u->Bindwechatee;
  IsFirstLogin = u->IsFirstLogin;
  ExpireUse = u->ExpireUse;
  Expires = u->Expires;
  // The row's times become text. CreateTime goes in this direction only; ToEntity does not read it
  // back.
  TimeoutTimeUse = FormatRecordTime(u->TimeoutTimeUse);
  CreateTime = FormatRecordTime(u->CreateTime);
  NoOpTimeouttime = FormatRecordTime(u->NoOpTimeouttime);
  NoOpTimeouttimeAdmin = FormatRecordTime(u->NoOpTimeouttimeAdmin);
  PwdTimeouttime = FormatRecordTime(u->PwdTimeouttime);
  ErrorLoginTimeouttime = FormatRecordTime(u->ErrorLoginTimeouttime);
  ErrorLoginTimeouttimeAdmin = FormatRecordTime(u->ErrorLoginTimeouttimeAdmin);
  // GetObject or GetList has to agree with the Shape given for the same key in Def: the main menu
  // and the warning filter are lists, the page settings, extra, dashboard, start time and custom
  // parts are objects. Changing one side means changing the other.
  if (!(r = GetObject(u->PageSetting, PageSetting, "user field pageSetting err, %s")) ||
      !(r = GetObject(u->Extra, Extra, "user field extra err, %s")) ||
      !(r = GetObject(u->Dashboard, Dashboard, "user field dashboard err, %s")) ||
      !(r = GetObject(u->StartTime, StartTime, "user field startTime err, %s")) ||
      !(r = GetList(u->Mainmenu, Mainmenu, "user field mainmenu err, %s")) ||
      !(r = Get(u->Permission, Permission, "user field permission err, %s")) ||
      !(r = GetList(u->WarningFilter, Warningfilter, "user field warningFilter err, %s")) ||
      !(r = GetObject(u->Custom, Custom, "user field Custom err, %s")))
    return errors::Err(r.error());
  // An unset column and one with empty text are both passed over, because empty text is not JSON.
  // The first test must stay in front, as it guards the access to the text.
  if (u->TableSetting && !u->TableSetting->empty())
    if (!(r = Get(u->TableSetting, TableSetting, "user field TableSetting err, %s"))) return errors::Err(r.error());
  if (u->TableDataSetting && !u->TableDataSetting->empty())
    if (!(r = Get(u->TableDataSetting, TableDataSetting, "user field TableDataSetting err, %s")))
      return errors::Err(r.error());
  // Start the three display settings as empty objects, so that code using them finds an object and
  // not null. This has to happen before the columns are read, or it would wipe what was loaded.
  Settings = json::Value::Object();
  TableSizeSetting = json::Value::Object();
  TableFieldsSetting = json::Value::Object();
  // Unlike in ToEntity, the errors of these three parts do name their field.
  if (!(r = GetObject(u->Settings, Settings, "user field settings err, %s")) ||
      !(r = GetObject(u->TableSizeSetting, TableSizeSetting, "user field TableSizeSetting err, %s")) ||
      !(r = GetObject(u->TableFieldsSetting, TableFieldsSetting, "user field TableFieldsSetting err, %s")))
    return errors::Err(r.error());
  // Converts the loaded department rows; the message takes both the position of the row that
  // failed and the cause.
  if (!(r = FromRows(Department, u->Department, "user field department index [%d] err, %s")))
    return errors::Err(r.error());
  // Ids are handed over only together with loaded rows. A user with DepartmentIds {"d1"} but no
  // loaded department gets no ids from here, so missing ids do not prove that the user has no
  // department.
  if (!u->Department.empty()) DepartmentIds = u->DepartmentIds;
  if (!(r = FromRows(Roles, u->Roles, "user field roles index [%d] err, %s"))) return errors::Err(r.error());
  // The same rule as for departments: role ids come only with loaded roles.
  if (!u->Roles.empty()) RolesIds = u->RolesIds;
  return this;
}

// ---- department twins ------------------------------------------------------------

template <class DS>
const RecordDef<DeptSchemaT<DS>>& DeptSchemaT<DS>::Def() {
  using S = DeptSchemaT<DS>;
  static const auto d = [] {
    RecordDef<S> d;
    // The document has both "parentId" and "parent". FromEntity fills the two together, but
    // ToEntity takes the parent from the object alone.
    d.J(&S::ID, "id")
        .J(&S::Name, "name")
        .J(&S::FullName, "fullName")
        .J(&S::DataSetting, "dataSetting")
        .J(&S::UserIds, "userIds")
        .J(&S::Users, "users")
        .J(&S::ParentId, "parentId")
        .J(&S::Parent, "parent")
        .J(&S::CreateTime, "createTime")
        .J(&S::ModifyTime, "modifyTime");
    return d;
  }();
  return d;
}

// Users, their ids and both times stay out of the row. The parent id is taken from the parent
// object, so a document that sets just ParentId yields a row without a parent.
template <class DS>
errors::Result<Dept> DeptSchemaT<DS>::ToEntity() const {
  Dept d;
  d.ID = ID;
  d.Name = Name;
  d.FullName = OptText(FullName);
  // Accepts a parent only when it is an object with a text id. With {"id":"p1","name":"A"} the row
  // gets Parent "p1" and the whole object as ParentObj; with {"id":5} or no id both stay unset,
  // and no error is returned.
  if (Parent && Parent->is_map_kind()) {
    const json::Value* id = Parent->find("id");
    // The pointer is null when the key is missing, so it is tested first. The type test then makes
    // the dereference of if_string valid.
    if (id && id->is_string()) {
      d.Parent = *id->if_string();
      d.ParentObj = *Parent;
    }
  }
  // Returns early with the field's error if the list cannot be encoded; otherwise the row goes on
  // to the caller.
  NB_TRY(PutPresent(d.DataSetting, DataSetting, "deptSchema field dataSetting err, %s"));
  return d;
}

template <class DS>
errors::Result<DeptSchemaT<DS>*> DeptSchemaT<DS>::FromEntity(const Dept* d) {
  // Checked first, so that a null row yields an error before any member changes.
  if (!d) return errors::Err(errors::New("dept is nil"));
  ID = d->ID;
  Name = d->Name;
  FullName = TextOf(d->FullName);
  // Cleared first so that an object used for several rows does not keep the parent of an earlier
  // one.
  Parent.reset();
  // The parent id is passed on only with a loaded parent: a row that has Parent "p1" but a null
  // ParentObj gives neither.
  if (!d->ParentObj.is_null()) {
    Parent = d->ParentObj;
    ParentId = d->Parent;
  }
  errors::Result<void> r;
  if (!(r = Get(d->DataSetting, DataSetting, "dept field dataSetting err, %s"))) return errors::Err(r.error());
  // Reset so that the list stays absent when no users were loaded, which is distinct from an empty
  // list.
  Users.reset();
  if (!d->Users.empty()) {
    // The list has to be created before FromRows can fill it. If a user fails to convert, the
    // message carries that user's index.
    if (!(r = FromRows(Users.emplace(), d->Users, "dept field user index [%d] err, %s"))) return errors::Err(r.error());
    UserIds = d->UserIds;
  }
  CreateTime = FormatRecordTime(d->CreateTime);
  ModifyTime = FormatRecordTime(d->ModifyTime);
  return this;
}

// ---- role twin --------------------------------------------------------------------

const RecordDef<RoleSchema>& RoleSchema::Def() {
  using S = RoleSchema;
  static const auto d = [] {
    RecordDef<S> d;
    // The dashboard must be an object and the main menu a list, matching GetObject and GetList in
    // FromEntity.
    d.J(&S::ID, "id")
        .J(&S::Name, "name")
        .J(&S::Description, "description")
        .J(&S::UserIds, "userIds")
        .J(&S::Users, "users")
        .J(&S::Permission, "permission")
        .J(&S::CreateTime, "createTime")
        .J(&S::Dashboard, "dashboard", false, Shape::Object)
        .J(&S::Disabled, "disabled")
        .J(&S::Mainmenu, "mainmenu", false, Shape::List);
    return d;
  }();
  return d;
}

// Carries over the role's own data. Users and their ids are left to the UserRole rows, and the
// creation time is marked to be filled when the row is created.
errors::Result<Role> RoleSchema::ToEntity() const {
  Role ro;
  ro.ID = ID;
  ro.Name = Name;
  ro.Description = OptText(Description);
  errors::Result<void> r;
  // Evaluated from left to right up to the first failure, whose error is then the one returned.
  if (!(r = PutPresent(ro.Permission, Permission, "roleSchema field permission err, %s")) ||
      !(r = PutPresent(ro.Dashboard, Dashboard, "roleSchema field dashboard err, %s")) ||
      !(r = PutPresent(ro.Mainmenu, Mainmenu, "roleSchema field mainmenu err, %s")))
    return errors::Err(r.error());
  ro.Disabled = Disabled;
  return ro;
}

// Fills this object and returns its own address. An error in one of the structured parts comes
// after the id and name were set, so do not use the object after a failure.
errors::Result<RoleSchema*> RoleSchema::FromEntity(const Role* ro) {
  if (!ro) return errors::Err(errors::New("role is nil"));
  ID = ro->ID;
  Name = ro->Name;
  errors::Result<void> r;
  if (!(r = Get(ro->Permission, Permission, "role field permission err, %s")) ||
      !(r = GetObject(ro->Dashboard, Dashboard, "role field dashboard err, %s")) ||
      !(r = GetList(ro->Mainmenu, Mainmenu, "role field mainmenu err, %s")))
    return errors::Err(r.error());
  Description = TextOf(ro->Description);
  Disabled = ro->Disabled;
  CreateTime = FormatRecordTime(ro->CreateTime);
  // Without loaded users both the list and the ids are left alone, so ids held by the row without
  // its users are not shown.
  if (!ro->Users.empty()) {
    Users.emplace();
    if (!(r = FromRows(*Users, ro->Users, "role field user index [%d] err, %s"))) return errors::Err(r.error());
    UserIds = ro->UserIds;
  }
  return this;
}

// The template bodies are in this source file, so other files can link only against the forms
// instantiated here; a new combination of arguments needs its own line. These lines must stay
// below the definitions, because an explicit instantiation covers only members already defined at
// that point. This is the typed user form.
template struct UserSchemaT<GeneralTable, DataSetting>;
// The plain form, which keeps table and data settings as free JSON.
template struct UserSchemaT<json::Value, json::Value>;
// Departments follow the same pattern, typed first and then plain.
template struct DeptSchemaT<DataSetting>;
template struct DeptSchemaT<json::Value>;

}  // namespace nb::service::entitys
