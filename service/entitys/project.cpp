/*
 * Defines the member tables of project and management account rows and of their JSON twins, and
 * converts between row and twin. ToEntity makes a new row from a decoded twin; FromEntity fills a
 * twin from a stored row, ready to be written as JSON. Most members are plain copies, but times
 * become text, a project's owner becomes a nested twin and an account's privilege list becomes
 * encoded text. Failures come back as 400 errors, and those of a single member carry its name.
 */
#include "service/entitys/project.h"

namespace nb::service::entitys {

using T = SqlType;

// The order of the chain is the order of the columns, and so of the cells in a batch insert.
NB_RECORD_DEF(Project, .F(&S::ID, Col("id").Size(24).Primary().Comment("项目ID"))
                           .F(&S::Name, Col("name").Size(100).NotNull().Unique().Comment("项目名称"))
                           .F(&S::User, Col("user").Size(24).NotNull().Comment("所属平台用户"))
                           .F(&S::Industry, Col("industry").Comment("行业"))
                           .F(&S::Remarks, Col("remarks").Comment("备注"))
                           .F(&S::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Comment("创建时间"))
                           .F(&S::Default, Col("default", T::Boolean).Comment("默认项目"))
                           .F(&S::Status, Col("status", T::Boolean).Comment("状态"))
                           .F(&S::BgColor, Col("bgColor").Comment("背景颜色"))
                           .F(&S::ProjectType, Col("projectType").Comment("项目类型"))
                           .F(&S::PlanId, Col("planId").Comment("方案ID")))

NB_RECORD_DEF(SpmUser, .F(&S::ID, Col("id").Size(24).Primary().Comment("账号ID"))
                           .F(&S::Name, Col("name").Size(100).NotNull().Unique().Comment("账号名称"))
                           .F(&S::Password, Col("password").Size(50).NotNull().Comment("密码"))
                           .F(&S::Ak, Col("ak").NotNull().Comment("访问密钥ID"))
                           .F(&S::Sk, Col("sk").NotNull().Comment("访问密钥"))
                           .F(&S::Type, Col("type", T::Integer).Comment("用户类型"))
                           .F(&S::Industry, Col("industry").Comment("行业"))
                           .F(&S::Telephone, Col("telephone").Comment("电话"))
                           .F(&S::Company, Col("company").Comment("公司"))
                           .F(&S::Remarks, Col("remarks").Comment("备注"))
                           .F(&S::Privileges, Col("privileges").Comment("权限"))
                           .F(&S::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Comment("创建时间"))
                           .F(&S::Status, Col("status", T::Boolean).Comment("状态")))

NB_RECORD_DEF(SpmUserSchema, .J(&S::ID, "id")
                                 .J(&S::Name, "name")
                                 .F(&S::Password, Mem("password").ReadOnly())
                                 .F(&S::Password1, Mem("password1").ReadOnly())
                                 .J(&S::Ak, "ak")
                                 .J(&S::Sk, "sk")
                                 .J(&S::Type, "type")
                                 .J(&S::Industry, "industry")
                                 .J(&S::Telephone, "telephone")
                                 .J(&S::Company, "company")
                                 .J(&S::Remarks, "remarks")
                                 .J(&S::CreateTime, "createTime")
                                 .J(&S::Status, "status")
                                 .J(&S::Privileges, "privileges")
                                 .J(&S::Projects, "projects"))

NB_RECORD_DEF(ProjectSchema, .J(&S::ID, "id")
                                 .J(&S::Name, "name")
                                 .J(&S::User, "user")
                                 .J(&S::Industry, "industry")
                                 .J(&S::Status, "status")
                                 .J(&S::Remarks, "remarks")
                                 .J(&S::BgColor, "bgColor")
                                 .J(&S::ProjectType, "projectType")
                                 .J(&S::PlanId, "planId")
                                 .J(&S::CreateTime, "createTime")
                                 .J(&S::Default, "default")
                                 .J(&S::Url, "url")
                                 .J(&S::Collections, "collections"))

errors::Result<Project> ProjectSchema::ToEntity() const {
  // Url and Collections have no column and are dropped here.
  Project p;
  p.ID = ID;
  p.Name = Name;
  p.Industry = Industry;
  p.Remarks = Remarks;
  p.Status = Status;
  p.Default = Default;
  p.BgColor = BgColor;
  p.ProjectType = ProjectType;
  p.PlanId = PlanId;
  // A time text that PutTime rejects ends the conversion, and the half-filled row is discarded
  // with it.
  if (auto r = PutTime(p.CreateTime, CreateTime, ""); !r)
    return errors::Err(errors::Wrap400ErrWithField(r.error(), "createTime", kCodeProjectField));
  // The row keeps only the owner's id. Without a nested user, or with one lacking an id, User
  // stays an empty text and the conversion still succeeds.
  if (User && !User->ID.empty()) p.User = User->ID;
  return p;
}

// Overwrites the members a row can supply and leaves Url and Collections as they were. A null row
// is refused before anything changes.
errors::Result<ProjectSchema*> ProjectSchema::FromEntity(const Project* p) {
  if (!p) return errors::Err(errors::New400Response(kCodeProjectNil, "项目对象为空"));
  ID = p->ID;
  Name = p->Name;
  Industry = p->Industry;
  Remarks = p->Remarks;
  Status = p->Status;
  Default = p->Default;
  BgColor = p->BgColor;
  ProjectType = p->ProjectType;
  PlanId = p->PlanId;
  CreateTime = FormatRecordTime(p->CreateTime);
  // A new user twin is made on each call, so one shared with another holder is not altered. It
  // carries just the id: owner u1 goes out as "user":{"id":"u1"}, since empty members are left
  // out.
  User = std::make_shared<SpmUserSchema>();
  User->ID = p->User;
  return this;
}

// Password1 and Projects have no place in the row and are not looked at here.
errors::Result<SpmUser> SpmUserSchema::ToEntity() const {
  SpmUser u;
  u.ID = ID;
  u.Name = Name;
  u.Password = Password;
  u.Ak = Ak;
  u.Sk = Sk;
  u.Type = Type;
  u.Industry = Industry;
  u.Telephone = Telephone;
  u.Company = Company;
  u.Remarks = Remarks;
  u.Status = Status;
  if (auto r = PutTime(u.CreateTime, CreateTime, ""); !r)
    return errors::Err(errors::Wrap400ErrWithField(r.error(), "createTime", kCodeSpmUserField));
  // An absent list leaves the column NULL, while a present but empty one is still encoded, so the
  // row tells the two apart.
  if (Privileges) {
    auto s = Encode(*Privileges);
    if (!s) return errors::Err(errors::Wrap400ErrWithField(s.error(), "privileges", kCodeSpmUserField));
    u.Privileges = *s;
  }
  return u;
}

// Because Password is not filled, a row that ToEntity makes from a fresh twin filled here has an
// empty one; an update built that way must leave the password column alone.
errors::Result<SpmUserSchema*> SpmUserSchema::FromEntity(const SpmUser* u) {
  if (!u) return errors::Err(errors::New400Response(kCodeSpmUserNil, "用户对象为空"));
  ID = u->ID;
  Name = u->Name;
  // The stored password stays in the row.
  Ak = u->Ak;
  Sk = u->Sk;
  Type = u->Type;
  Industry = u->Industry;
  Telephone = u->Telephone;
  Company = u->Company;
  Remarks = u->Remarks;
  Status = u->Status;
  CreateTime = FormatRecordTime(u->CreateTime);
  // Without stored privileges the member keeps its earlier value, so this counts on a fresh twin.
  if (u->Privileges) {
    // Decoding goes into a local first, so a text that fails leaves Privileges untouched, though
    // the members above are already filled by then.
    std::vector<std::int64_t> p;
    if (auto r = Decode(*u->Privileges, p); !r)
      return errors::Err(errors::Wrap400ErrWithField(r.error(), "privileges", kCodeSpmUserField));
    Privileges = std::move(p);
  }
  return this;
}

}  // namespace nb::service::entitys
