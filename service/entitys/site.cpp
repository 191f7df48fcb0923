/*
 * Maps a site between its table row and its JSON twin. The two Def functions list the columns and
 * the JSON keys, and the converters move values between them, with JSON parts held as text in the
 * row and as parsed values in the twin. Dashboard and theme are asymmetric: ToEntity writes just
 * their IDs, while FromEntity reads the related rows the entity points to and ignores the ID
 * columns.
 */
#include "service/entitys/site.h"

namespace nb::service::entitys {

using T = SqlType;

const RecordDef<Site>& Site::Def() {
  using D = Site;
  // Built once, on the first call, and shared by later callers, so the returned reference stays
  // valid until the program ends.
  static const auto d = [] {
    RecordDef<D> d;
    // The ID columns "dashboard" and "theme" take the keys "dashboardId" and "themeID", which
    // leaves the plain names to the members holding the related rows.
    d.F(&D::ID, Col("id").Primary().Comment("站点ID"))
        .F(&D::Name, Col("name").NotNull().Unique().Comment("名称"))
        .F(&D::Terminal, Col("terminal").Comment("目标终端"))
        .F(&D::TerminalType, Col("terminalType").Comment("终端型号"))
        .F(&D::TerminalSize, Col("terminalSize").Comment("终端尺寸"))
        .F(&D::DashboardId, Col("dashboard").Key("dashboardId").Size(24).Index().Comment("首页大屏"))
        .F(&D::Dashboard, Mem("dashboard"))
        .F(&D::ThemeID, Col("theme").Key("themeID").Size(24).Index().Comment("主题"))
        .F(&D::Theme, Mem("theme"))
        .F(&D::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Comment("创建时间"))
        .F(&D::Routes, Col("routes").Comment("路由配置"))
        .F(&D::HomeRoute, Col("homeRoute").Comment("首页路由"))
        .F(&D::IsDefault, Col("isDefault", T::Boolean).Comment("默认站点"))
        .F(&D::Settings, Col("settings").Comment("参数"));
    return d;
  }();
  return d;
}

const RecordDef<SiteSchema>& SiteSchema::Def() {
  using S = SiteSchema;
  static const auto d = [] {
    RecordDef<S> d;
    // The shapes given here match the GetObject and GetList calls in FromEntity; change them
    // together.
    d.J(&S::ID, "id")
        .J(&S::Name, "name")
        .J(&S::Terminal, "terminal")
        .J(&S::TerminalType, "terminalType")
        .J(&S::TerminalSize, "terminalSize", false, Shape::Object)
        .J(&S::Dashboard, "dashboard")
        .J(&S::Theme, "theme")
        .J(&S::CreateTime, "createTime")
        .J(&S::Routes, "routes", false, Shape::List)
        .J(&S::HomeRoute, "homeRoute", false, Shape::Object)
        .J(&S::IsDefault, "isDefault")
        .J(&S::Settings, "settings", false, Shape::Object);
    return d;
  }();
  return d;
}

// CreateTime is not copied, so a time sent in the JSON never reaches the row.
errors::Result<entitys::Site> SiteSchema::ToEntity() const {
  entitys::Site s;
  s.ID = ID;
  s.Name = Name;
  s.Terminal = OptText(Terminal);
  s.TerminalType = OptText(TerminalType);
  s.DashboardId = IDOf(Dashboard);
  s.ThemeID = IDOf(Theme);
  errors::Result<void> r;
  // Each step assigns r and the chain stops at the first failure: if Routes fails, HomeRoute is
  // not tried and that error is returned.
  if (!(r = PutPresent(s.TerminalSize, TerminalSize, "site field TerminalSize err, %s")) ||
      !(r = PutPresent(s.Routes, Routes, "site field Routes err, %s")) ||
      !(r = PutPresent(s.HomeRoute, HomeRoute, "site field HomeRoute err, %s")))
    return errors::Err(r.error());
  // Null leaves the column unset, while an empty object is still written.
  if (!Settings.is_null()) {
    auto text = Encode(Settings);
    NB_TRY(text);
    s.Settings = *text;
  }
  s.IsDefault = IsDefault;
  return s;
}

// A null row is refused before any member changes. A later failure leaves this record partly
// overwritten, so drop it on error.
errors::Result<SiteSchema*> SiteSchema::FromEntity(const entitys::Site* s) {
  if (!s) return errors::Err(errors::New("site is nil"));
  ID = s->ID;
  Name = s->Name;
  Terminal = TextOf(s->Terminal);
  TerminalType = TextOf(s->TerminalType);
  IsDefault = s->IsDefault;
  CreateTime = FormatRecordTime(s->CreateTime);
  // Reset first, so that settings from an earlier use of this record cannot remain.
  Settings = json::Value::Object();
  errors::Result<void> r;
  if (!(r = FromRel(Dashboard, s->Dashboard, "site field dashboard err, %s")) ||
      !(r = FromRel(Theme, s->Theme, "site field Theme err, %s")) ||
      !(r = GetObject(s->TerminalSize, TerminalSize, "site field TerminalSize err, %s")) ||
      !(r = GetList(s->Routes, Routes, "site field Routes err, %s")) ||
      !(r = GetObject(s->HomeRoute, HomeRoute, "site field HomeRoute err, %s")) ||
      !(r = GetObject(s->Settings, Settings, "site field settings err, %s")))
    return errors::Err(r.error());
  if (Settings.is_null()) Settings = json::Value::Object();  // a stored "null" still reads as {}
  return this;
}

}  // namespace nb::service::entitys
