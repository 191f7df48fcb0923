/*
 * Describes dashboards, their drafts and focus marks as stored records, and converts the first two
 * to and from their JSON forms. A stored row links to other records by id, while the JSON form
 * nests the related objects. ToEntity therefore reduces each nested object to its id, and
 * FromEntity builds the nested objects from those loaded on the row, not from the ids. Each Def
 * builds its table once, on first call, and returns the same one from then on.
 */
#include "service/entitys/dashboard.h"

#include "service/entitys/site.h"
#include "service/entitys/table.h"

namespace nb::service::entitys {

using T = SqlType;

// Pairs each link column with a memory-only member. Column "site", for example, holds SiteID under
// the JSON key "siteID", which leaves the key "site" to the Site object. A new link needs both
// entries, and giving them the same key would make them collide in the row's JSON.
const RecordDef<Dashboard>& Dashboard::Def() {
  using D = Dashboard;
  static const auto d = [] {
    RecordDef<D> d;
    // The table link takes kWorkTableIDSize, 54 characters, where the site, user and catalog links
    // take 24, because work-table ids may be longer.
    d.F(&D::ID, Col("id").Primary().Comment("大屏ID"))
        .F(&D::Name, Col("name").NotNull().Comment("名称"))
        .F(&D::Cover, Col("cover").Comment("封面"))
        .F(&D::NeedPermission, Col("needPermission").Comment("所需权限"))
        .F(&D::Remark, Col("remark").Comment("备注"))
        .F(&D::DraftStatus, Col("draftStatus").Comment("草稿状态"))
        .F(&D::Draft, Col("draft").Comment("草稿内容"))
        .F(&D::Data, Col("data").Comment("发布内容"))
        .F(&D::DashboardModel, Col("dashboardModel").Comment("大屏模型"))
        .F(&D::Focus, Col("focus", T::Boolean).Comment("关注"))
        .F(&D::IsDelete, Col("isDelete", T::Boolean).Comment("是否在回收站"))
        .F(&D::NotShowCode, Col("notShowCode", T::Boolean).Comment("不显示验证码"))
        .F(&D::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Comment("创建时间"))
        .F(&D::ModifyTime, Col("modifyTime", T::Time).OnSave().Comment("修改时间"))
        .F(&D::SiteID, Col("site").Key("siteID").Size(24).Index().Comment("站点"))
        .F(&D::Site, Mem("site"))
        .F(&D::UserID, Col("user").Key("userID").Size(24).Index().Comment("所属用户"))
        .F(&D::User, Mem("user"))
        .F(&D::TableID, Col("table").Key("tableID").Size(kWorkTableIDSize).Index().Comment("所属工作表"))
        .F(&D::Table, Mem("table"))
        .F(&D::TableDataID, Col("tableData").Key("tableDataID").Index().Comment("所属数据"))
        .F(&D::TableData, Mem("tableData"), Shape::Object)
        .F(&D::CatalogID, Col("catalog").Key("catalogID").Size(24).Index().Comment("目录"))
        .F(&D::Catalog, Mem("catalog"))
        .F(&D::Settings, Col("settings").Comment("自定义内容"))
        .F(&D::Autosave, Col("autosave", T::Boolean).Comment("自动保存"))
        .F(&D::ApplyStyle, Col("applyStyle").Comment("应用样式"))
        .F(&D::Resource, Col("resource").Comment("资源"));
    return d;
  }();
  return d;
}

// Lists no id keys for the links: a client names a site, user, table or catalog through the nested
// object. TableData and Settings are raw JSON and are declared with an object shape.
const RecordDef<DashboardSchema>& DashboardSchema::Def() {
  using S = DashboardSchema;
  static const auto d = [] {
    RecordDef<S> d;
    d.J(&S::ID, "id")
        .J(&S::Name, "name")
        .J(&S::Cover, "cover")
        .J(&S::NeedPermission, "needPermission")
        .J(&S::Remark, "remark")
        .J(&S::DraftStatus, "draftStatus")
        .J(&S::Draft, "draft")
        .J(&S::Data, "data")
        .J(&S::DashboardModel, "dashboardModel")
        .J(&S::Focus, "focus")
        .J(&S::IsDelete, "isDelete")
        .J(&S::NotShowCode, "notShowCode")
        .J(&S::CreateTime, "createTime")
        .J(&S::ModifyTime, "modifyTime")
        .J(&S::Site, "site")
        .J(&S::User, "user")
        .J(&S::TableData, "tableData", false, Shape::Object)
        .J(&S::Table, "table")
        .J(&S::Catalog, "catalog")
        .J(&S::Settings, "settings", false, Shape::Object)
        .J(&S::Autosave, "autosave")
        .J(&S::ApplyStyle, "applyStyle")
        .J(&S::Resource, "resource");
    return d;
  }();
  return d;
}

// Cannot fail, so it returns a plain record. CreateTime and ModifyTime are not copied, as the
// store writes them, and the related objects stay unset because only their ids are stored.
entitys::Dashboard DashboardSchema::ToEntity() const {
  entitys::Dashboard d;
  d.ID = ID;
  d.Name = Name;
  d.Cover = OptText(Cover);
  d.NeedPermission = OptText(NeedPermission);
  d.Remark = OptText(Remark);
  d.DraftStatus = OptText(DraftStatus);
  d.Draft = OptText(Draft);
  d.DashboardModel = OptText(DashboardModel);
  d.Resource = OptText(Resource);
  // Only a non-empty string is taken over. With Data "abc" the row gets abc; with an object, a
  // number or "" the row's Data stays unset.
  if (Data.is_string() && !Data.if_string()->empty()) d.Data = *Data.if_string();
  // The flags are optional on both sides and copied as they are, so unset remains distinct from
  // false.
  d.Focus = Focus;
  d.IsDelete = IsDelete;
  d.NotShowCode = NotShowCode;
  d.Autosave = Autosave;
  d.ApplyStyle = ApplyStyle;
  d.SiteID = IDOf(Site);
  d.UserID = IDOf(User);
  d.TableID = IDOf(Table);
  d.CatalogID = IDOf(Catalog);
  // The row of a work table has no schema type here, so its id is read out of the JSON value.
  d.TableDataID = RowIDOf(TableData);
  // Settings that cannot be encoded are stored as an empty text.
  if (!Settings.is_null()) d.Settings = Encode(Settings).value_or(std::string());
  return d;
}

// Fills this object in place and returns it. The plain fields are copied first and the steps that
// can fail come last, so after an error the plain fields already hold the new row's values.
errors::Result<DashboardSchema*> DashboardSchema::FromEntity(const entitys::Dashboard* d) {
  if (!d) return errors::Err(errors::New("dashboard is nil"));
  ID = d->ID;
  Name = d->Name;
  Cover = TextOf(d->Cover);
  NeedPermission = TextOf(d->NeedPermission);
  Remark = TextOf(d->Remark);
  DraftStatus = TextOf(d->DraftStatus);
  Draft = TextOf(d->Draft);
  DashboardModel = TextOf(d->DashboardModel);
  Resource = TextOf(d->Resource);
  // The text is wrapped as a JSON string, not parsed: a stored {"a":1} comes out as a string of
  // seven characters. Settings, in contrast, goes through GetObject below.
  if (d->Data) Data = json::Value(*d->Data);
  Focus = d->Focus;
  IsDelete = d->IsDelete;
  NotShowCode = d->NotShowCode;
  Autosave = d->Autosave;
  ApplyStyle = d->ApplyStyle;
  CreateTime = FormatRecordTime(d->CreateTime);
  ModifyTime = FormatRecordTime(d->ModifyTime);
  // Copied from the object the caller put on the row; TableDataID alone does not fill it.
  TableData = d->TableData;
  errors::Result<void> r;
  // Stops at the first failure, and r then carries that field's error out.
  if (!(r = FromRel(Site, d->Site, "dashboard field Site err, %s")) ||
      !(r = FromRel(User, d->User, "dashboard field user err, %s")) ||
      !(r = FromRel(Table, d->Table, "dashboard field table err, %s")) ||
      !(r = FromRel(Catalog, d->Catalog, "dashboard field catalog err, %s")) ||
      !(r = GetObject(d->Settings, Settings, "dashboard field Settings err, %s")))
    return errors::Err(r.error());
  return this;
}

// The dashboard link follows the same pairing as above, with the key "dashboardId" for the stored
// id and "dashboard" for the loaded object.
const RecordDef<DashboardDraft>& DashboardDraft::Def() {
  using D = DashboardDraft;
  static const auto d = [] {
    RecordDef<D> d;
    d.F(&D::ID, Col("id").Primary().Comment("草稿ID"))
        .F(&D::VersionName, Col("versionName").Comment("版本名称"))
        .F(&D::Remark, Col("remark").Comment("备注"))
        .F(&D::Draft, Col("draft").Comment("草稿内容"))
        .F(&D::UserID, Col("user").Key("userID").Size(24).Index().Comment("作者"))
        .F(&D::User, Mem("user"))
        .F(&D::DashboardId, Col("dashboard").Key("dashboardId").Size(24).Index().Comment("大屏"))
        .F(&D::Dashboard, Mem("dashboard"))
        .F(&D::Canvas, Col("canvas").Comment("画布"))
        .F(&D::Username, Col("username").Comment("作者名称"))
        .F(&D::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Comment("创建时间"));
    return d;
  }();
  return d;
}

const RecordDef<DashboardDraftSchema>& DashboardDraftSchema::Def() {
  using S = DashboardDraftSchema;
  static const auto d = [] {
    RecordDef<S> d;
    d.J(&S::ID, "id")
        .J(&S::VersionName, "versionName")
        .J(&S::Remark, "remark")
        .J(&S::Draft, "draft")
        .J(&S::User, "user")
        .J(&S::Dashboard, "dashboard")
        .J(&S::Canvas, "canvas")
        .J(&S::Username, "username")
        .J(&S::CreateTime, "createTime");
    return d;
  }();
  return d;
}

// CreateTime is left out: its column is marked OnCreate, so the store sets it. The author and the
// dashboard are reduced to their ids.
DashboardDraft DashboardDraftSchema::ToEntity() const {
  DashboardDraft d;
  d.ID = ID;
  d.VersionName = OptText(VersionName);
  d.Remark = OptText(Remark);
  d.Canvas = OptText(Canvas);
  d.Username = OptText(Username);
  d.Draft = OptText(Draft);
  d.UserID = IDOf(User);
  d.DashboardId = IDOf(Dashboard);
  return d;
}

// A null row is an error. User and Dashboard are converted last, and the first that fails ends the
// call.
errors::Result<DashboardDraftSchema*> DashboardDraftSchema::FromEntity(const DashboardDraft* d) {
  if (!d) return errors::Err(errors::New("dashboardDraft is nil"));
  ID = d->ID;
  VersionName = TextOf(d->VersionName);
  Remark = TextOf(d->Remark);
  Draft = TextOf(d->Draft);
  Canvas = TextOf(d->Canvas);
  Username = TextOf(d->Username);
  CreateTime = FormatRecordTime(d->CreateTime);
  errors::Result<void> r;
  if (!(r = FromRel(User, d->User, "dashboardDraft field user err, %s")) ||
      !(r = FromRel(Dashboard, d->Dashboard, "dashboardDraft field dashboard err, %s")))
    return errors::Err(r.error());
  return this;
}

// Both link columns name the same unique index, so they form one key, with dashboardId first and
// userId second. User u1 can have one row for dashboard d1, and u2 another for d1, but a second
// row for d1 and u1 is refused. Marking again must therefore update the existing row.
const RecordDef<DashboardStatusFocus>& DashboardStatusFocus::Def() {
  using D = DashboardStatusFocus;
  static const auto d = [] {
    RecordDef<D> d;
    // The JSON key is "ID" in capitals, unlike the "id" of the other records here, and it is
    // written even when empty.
    d.F(&D::ID, Col("id", T::AutoID).Key("ID").Primary().Always().Comment("自增ID"))
        .F(&D::DashboardId,
           Col("dashboardId", T::Varchar).NotNull().UniqueIndex("ix_dashboard_user_focus", 1).Comment("大屏ID"))
        .F(&D::UserId, Col("userId", T::Varchar).NotNull().UniqueIndex("ix_dashboard_user_focus", 2).Comment("用户ID"))
        .F(&D::Focus, Col("focus", T::Boolean).Comment("关注"));
    return d;
  }();
  return d;
}

}  // namespace nb::service::entitys
