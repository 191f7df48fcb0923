/*
 * Describes the system settings row and its JSON record, and converts between them. The record is
 * a template with two forms: in the typed form, parts such as email or login limits are records of
 * their own, in the other they are free JSON objects. Both forms share one ToEntity and one
 * FromEntity, with overloads and a generic lambda hiding the difference. ToStruct then turns a
 * filled record into a third form whose warning settings are typed too. On an error the target may
 * be only partly filled.
 */
#include "service/entitys/setting.h"

namespace nb::service::entitys {

using T = SqlType;

// The JSON names of these parts are also their storage format: a part is encoded into its settings
// column and decoded from it through the same table. Renaming a key therefore makes values already
// saved under the old key unreachable, besides changing what clients see. The names mix styles,
// for example warnTag beside show_recovery, so copy them exactly.
NB_RECORD_DEF(Email, .J(&S::Host, "host", true)
                         .J(&S::Port, "port", true)
                         .J(&S::From, "from", true)
                         .J(&S::To, "to", true)
                         .J(&S::Password, "password", true))
NB_RECORD_DEF(Wechat, .J(&S::Appid, "appid", true).J(&S::Secret, "secret", true))
NB_RECORD_DEF(WechatEE, .J(&S::Corpid, "corpid", true).J(&S::Secret, "secret", true).J(&S::Agentid, "agentid", true))
NB_RECORD_DEF(Dingtalk,
              .J(&S::Agentid, "agentid", true).J(&S::AppKey, "appKey", true).J(&S::AppSecret, "appSecret", true))
NB_RECORD_DEF(Sms, .J(&S::AppKey, "appKey", true).J(&S::AppSecret, "appSecret", true).J(&S::SignName, "signName", true))
NB_RECORD_DEF(RectptionLoginPage, .J(&S::ID, "id", true).J(&S::ShowCode, "showCode", true).J(&S::Name, "name", true))
NB_RECORD_DEF(LoginDuration, .J(&S::Time, "time", true).J(&S::Count, "count", true).J(&S::Unit, "unit", true))
NB_RECORD_DEF(LoginLimit, .J(&S::Count, "count", true).J(&S::Type, "type", true))
NB_RECORD_DEF(ErrorLogin, .J(&S::Count, "count", true).J(&S::Duration, "duration", true))
NB_RECORD_DEF(PasswordLength, .J(&S::Max, "max", true).J(&S::Min, "min", true))
NB_RECORD_DEF(WarningKind, .J(&S::ID, "id", true)
                               .J(&S::Name, "name", true)
                               .J(&S::Alert, "alert", true)
                               .J(&S::Handle, "handle", true))
NB_RECORD_DEF(WarningFilter, .J(&S::ID, "id", true)
                                 .J(&S::Name, "name", true)
                                 .J(&S::TableSetting, "tableSetting", true)
                                 .J(&S::TableDataSetting, "tableDataSetting", true))
NB_RECORD_DEF(WarningSetting, .J(&S::WarnTag, "warnTag", true)
                                  .J(&S::Audio, "audio", true)
                                  .J(&S::Warningkind, "warningkind", true)
                                  .J(&S::ShowRecovery, "show_recovery", true)
                                  .J(&S::ShowAll, "show_all", true)
                                  .J(&S::AlarmSound, "alarm_sound", true)
                                  .J(&S::AlarmCard, "alarm_card", true)
                                  .J(&S::Warningfilter, "warningfilter", true))

NB_RECORD_DEF(Setting,
              .F(&S::ID, Col("id").Primary().Comment("设置ID"))
                  .F(&S::Name, Col("name").NotNull().Unique().Comment("设置名称"))
                  .F(&S::Warning, Col("warning").Comment("报警显示设置"))
                  .F(&S::Email, Col("email").Comment("邮件服务"))
                  .F(&S::Wechat, Col("wechat").Comment("微信公众号"))
                  .F(&S::PropTag, Col("propTag").Comment("数据点设置"))
                  .F(&S::OnlineCheck, Col("onlineCheck", T::Boolean).Comment("在线检查"))
                  .F(&S::Dingtalk, Col("dingtalk").Comment("钉钉应用"))
                  .F(&S::Sms, Col("sms").Comment("短信服务"))
                  .F(&S::RectptionLoginPage, Col("rectption_login_page").Comment("登录页"))
                  .F(&S::NotShowCode, Col("notShowCode", T::Boolean).Comment("前台登录不显示验证码"))
                  .F(&S::NotShowCodeAdmin, Col("notShowCodeAdmin", T::Boolean).Comment("后台登录不显示验证码"))
                  .F(&S::LoginDuration, Col("loginDuration").Comment("登录有效期"))
                  .F(&S::LoginLimit, Col("loginLimit").Comment("前台同时登录数"))
                  .F(&S::LoginLimitAdmin, Col("loginLimitAdmin").Comment("后台同时登录数"))
                  .F(&S::Logo, Col("logo").Comment("图标"))
                  .F(&S::ReceptionLogo, Col("reception_logo").Comment("登录图标"))
                  .F(&S::ReceptionName, Col("reception_name").Comment("登录标题"))
                  .F(&S::Dashboardconfig, Col("dashboardconfig").Comment("大屏配置"))
                  .F(&S::Nodeconfig, Col("nodeconfig").Comment("资产配置"))
                  .F(&S::Mainmenu, Col("mainmenu").Comment("主菜单"))
                  .F(&S::Layout, Col("layout").Comment("布局"))
                  .F(&S::Theme, Col("theme").Comment("主题配置"))
                  .F(&S::CustomPage, Col("customPage").Comment("自定义页面"))
                  .F(&S::RectptionLogoutPage, Col("rectption_logout_page").Comment("退出页"))
                  .F(&S::LayoutMode, Col("layout_mode").Comment("布局模式"))
                  .F(&S::HikSettings, Col("hikSettings").Comment("海康视频设置"))
                  .F(&S::Copyright, Col("copyright").Comment("版权信息"))
                  .F(&S::MobilePage, Col("mobilePage").Comment("移动端首页"))
                  .F(&S::RectptionLoginNextPage, Col("rectption_login_next_page").Comment("登录后页面"))
                  .F(&S::RectptionLoginNextPageHangtime,
                     Col("rectption_login_next_page_hangtime", T::Integer).Comment("登录后页面停留时长"))
                  .F(&S::BackgroundImage, Col("backgroundImage").Comment("背景图"))
                  .F(&S::BrayeDb, Col("brayeDb").Comment("brayeDb设置"))
                  .F(&S::YsySettings, Col("ysySettings").Comment("萤石视频设置"))
                  .F(&S::NoOpExpire, Col("noOpExpire", T::Integer).Comment("前台无操作超时(秒)"))
                  .F(&S::NoOpExpireAdmin, Col("noOpExpireAdmin", T::Integer).Comment("后台无操作超时(秒)"))
                  .F(&S::Routers, Col("routers").Comment("路由"))
                  .F(&S::FtpSettings, Col("ftpSettings").Comment("FTP设置"))
                  .F(&S::PressMoney, Col("pressMoney").Comment("pressMoney设置"))
                  .F(&S::ErrorLogin, Col("errorLogin").Comment("前台登录失败锁定"))
                  .F(&S::ErrorLoginAdmin, Col("errorLoginAdmin").Comment("后台登录失败锁定"))
                  .F(&S::PasswordLength, Col("passwordLength").Comment("密码长度"))
                  .F(&S::NoOpExpireSetting, Col("noOpExpireSetting").Comment("前台无操作超时输入"))
                  .F(&S::NoOpExpireAdminSetting, Col("noOpExpireAdminSetting").Comment("后台无操作超时输入"))
                  .F(&S::Language, Col("language").Comment("语言"))
                  .F(&S::UserExpand, Col("userExpand").Comment("用户自定义属性定义"))
                  .F(&S::WechatEE, Col("wechatEE").Comment("企业微信应用")))

template <bool kTyped>
const RecordDef<SettingSchemaT<kTyped>>& SettingSchemaT<kTyped>::Def() {
  using S = SettingSchemaT<kTyped>;
  // A free JSON part must be an object, so its shape is checked here. A typed part brings its own
  // field table, so no shape is asked for. Being constexpr, kP can be used in the lambda below
  // without a capture.
  constexpr Shape kP = kTyped ? Shape::Any : Shape::Object;
  // Each form of the template has its own static table, built once on the first call and shared by
  // later ones.
  static const auto d = [] {
    RecordDef<S> d;
    // The fields from id to loginLimitAdmin pass true as the third argument, those from logo on do
    // not, so the place of a new field in this list matters less than its flag. Warning asks for
    // an object in both forms, since it stays free JSON even in the typed one. The member Routes
    // goes by the key routers, which is also its column name.
    d.J(&S::ID, "id", true)
        .J(&S::Name, "name", true)
        .J(&S::Warning, "warning", true, Shape::Object)
        .J(&S::Email, "email", true, kP)
        .J(&S::Wechat, "wechat", true, kP)
        .J(&S::PropTag, "propTag", true)
        .J(&S::OnlineCheck, "onlineCheck", true)
        .J(&S::Dingtalk, "dingtalk", true, kP)
        .J(&S::Sms, "sms", true, kP)
        .J(&S::RectptionLoginPage, "rectption_login_page", true, kP)
        .J(&S::NotShowCode, "notShowCode", true)
        .J(&S::NotShowCodeAdmin, "notShowCodeAdmin", true)
        .J(&S::LoginDuration, "loginDuration", true, kP)
        .J(&S::LoginLimit, "loginLimit", true, kP)
        .J(&S::LoginLimitAdmin, "loginLimitAdmin", true, kP)
        .J(&S::Logo, "logo")
        .J(&S::ReceptionLogo, "reception_logo")
        .J(&S::ReceptionName, "reception_name")
        .J(&S::Dashboardconfig, "dashboardconfig", false, Shape::Object)
        .J(&S::Nodeconfig, "nodeconfig", false, Shape::Object)
        .J(&S::Mainmenu, "mainmenu", false, Shape::List)
        .J(&S::Layout, "layout")
        .J(&S::Theme, "theme", false, Shape::Object)
        .J(&S::CustomPage, "customPage", false, Shape::Object)
        .J(&S::RectptionLogoutPage, "rectption_logout_page", false, Shape::Object)
        .J(&S::LayoutMode, "layout_mode")
        .J(&S::HikSettings, "hikSettings", false, Shape::Object)
        .J(&S::Copyright, "copyright")
        .J(&S::MobilePage, "mobilePage", false, Shape::Object)
        .J(&S::RectptionLoginNextPage, "rectption_login_next_page", false, Shape::Object)
        .J(&S::RectptionLoginNextPageHangtime, "rectption_login_next_page_hangtime")
        .J(&S::BackgroundImage, "backgroundImage")
        .J(&S::BrayeDb, "brayeDb", false, Shape::Object)
        .J(&S::YsySettings, "ysySettings", false, Shape::Object)
        .J(&S::NoOpExpire, "noOpExpire")
        .J(&S::NoOpExpireAdmin, "noOpExpireAdmin")
        .J(&S::Routes, "routers", false, Shape::List)
        .J(&S::FtpSettings, "ftpSettings", false, Shape::Object)
        .J(&S::PressMoney, "pressMoney", false, Shape::Object)
        .J(&S::ErrorLogin, "errorLogin", false, kP)
        .J(&S::ErrorLoginAdmin, "errorLoginAdmin", false, kP)
        .J(&S::PasswordLength, "passwordLength", false, kP)
        .J(&S::NoOpExpireSetting, "noOpExpireSetting", false, Shape::Object)
        .J(&S::NoOpExpireAdminSetting, "noOpExpireAdminSetting", false, Shape::Object)
        .J(&S::UserExpand, "userExpand", false, Shape::Object)
        .J(&S::Language, "language")
        .J(&S::WechatEE, "wechatEE", false, kP);
    return d;
  }();
  // The reference stays valid for the rest of the program, so callers may keep it.
  return d;
}

namespace {
// A typed part is always present after reading: an empty record, filled
// from the column when it holds one.
template <class X>
errors::Result<void> get_part(const OptStr& col, std::shared_ptr<X>& out, std::string_view fmt) {
  // A new record is made on each read instead of clearing the old one, so others who share the
  // earlier pointer keep their values. It also means the pointer is set even if decoding fails.
  out = std::make_shared<X>();
  // An unset column leaves the new record at its defaults, so callers can follow the pointer
  // without a null check.
  return Get(col, *out, fmt);
}
// The same step for the free JSON form, chosen by overload so that FromEntity is written once for
// both forms. No empty object is put in first, unlike the typed overload with its empty record.
errors::Result<void> get_part(const OptStr& col, json::Value& out, std::string_view fmt) {
  return GetObject(col, out, fmt);
}
}  // namespace

template <bool kTyped>
errors::Result<Setting> SettingSchemaT<kTyped>::ToEntity() const {
  // Starts from an empty row. The plain fields come first because they cannot fail, then the parts
  // that have to be encoded.
  Setting s;
  s.ID = ID;
  s.Name = Name;
  // Plain texts in the record that go to nullable columns, hence OptText.
  s.PropTag = OptText(PropTag);
  s.ReceptionLogo = OptText(ReceptionLogo);
  s.ReceptionName = OptText(ReceptionName);
  s.Layout = OptText(Layout);
  s.LayoutMode = OptText(LayoutMode);
  s.Copyright = OptText(Copyright);
  s.Language = OptText(Language);
  // Logo and BackgroundImage are optional in the record already, so they are copied as they are
  // and an absent logo stays absent.
  s.Logo = Logo;
  s.BackgroundImage = BackgroundImage;
  s.OnlineCheck = OnlineCheck;
  s.NotShowCode = NotShowCode;
  s.NotShowCodeAdmin = NotShowCodeAdmin;
  // The hang time and the two timeouts are copied directly too, with no default put in for a
  // missing value.
  s.RectptionLoginNextPageHangtime = RectptionLoginNextPageHangtime;
  s.NoOpExpire = NoOpExpire;
  s.NoOpExpireAdmin = NoOpExpireAdmin;
  // Formatted in two rounds. The first puts in the field's word and hands "%s" to the second
  // placeholder, so "email" gives "settingSchema field email err, %s". The %s that survives is for
  // the encoder's error.
  const char* w = "settingSchema field %s err, %s";
  // Taking v as auto lets one lambda accept both a typed part and a JSON value. The word serves
  // the error message only and has no effect on what is stored.
  auto put = [&](OptStr& col, const auto& v, const char* word) -> errors::Result<void> {
    // The last argument puts a literal %s back into the text. Without it PutPresent would get a
    // format with no place for the error.
    return PutPresent(col, v, errors::Sprintf(w, word, "%s"));
  };
  errors::Result<void> r;
  // Stops at the first part that fails, with r holding its error for the return below. A part
  // added to the record needs a line here and one in FromEntity, or it is silently lost in one
  // direction. Some words differ from the JSON key, such as "Routes" for routers or "FtpSettings"
  // for ftpSettings. FromEntity uses the same words, so a search for one finds both directions.
  if (!(r = put(s.Warning, Warning, "warning")) || !(r = put(s.Dashboardconfig, Dashboardconfig, "dashboardconfig")) ||
      !(r = put(s.Nodeconfig, Nodeconfig, "nodeconfig")) || !(r = put(s.Theme, Theme, "theme")) ||
      !(r = put(s.CustomPage, CustomPage, "customPage")) ||
      !(r = put(s.RectptionLogoutPage, RectptionLogoutPage, "rectption_logout_page")) ||
      !(r = put(s.HikSettings, HikSettings, "hikSettings")) || !(r = put(s.MobilePage, MobilePage, "mobilePage")) ||
      !(r = put(s.BrayeDb, BrayeDb, "brayeDb")) || !(r = put(s.YsySettings, YsySettings, "ysySettings")) ||
      !(r = put(s.Mainmenu, Mainmenu, "mainmenu")) || !(r = put(s.Email, Email, "email")) ||
      !(r = put(s.Wechat, Wechat, "wechat")) || !(r = put(s.Dingtalk, Dingtalk, "dingtalk")) ||
      !(r = put(s.Sms, Sms, "sms")) || !(r = put(s.RectptionLoginPage, RectptionLoginPage, "rectption_login_page")) ||
      !(r = put(s.LoginLimit, LoginLimit, "loginLimit")) ||
      !(r = put(s.LoginLimitAdmin, LoginLimitAdmin, "loginLimitAdmin")) ||
      !(r = put(s.LoginDuration, LoginDuration, "loginDuration")) ||
      !(r = put(s.FtpSettings, FtpSettings, "FtpSettings")) || !(r = put(s.PressMoney, PressMoney, "PressMoney")) ||
      !(r = put(s.Routers, Routes, "Routes")) ||
      !(r = put(s.RectptionLoginNextPage, RectptionLoginNextPage, "Rectption_login_next_page")) ||
      !(r = put(s.WechatEE, WechatEE, "WechatEE")) || !(r = put(s.ErrorLogin, ErrorLogin, "ErrorLogin")) ||
      !(r = put(s.ErrorLoginAdmin, ErrorLoginAdmin, "ErrorLoginAdmin")) ||
      !(r = put(s.PasswordLength, PasswordLength, "PasswordLength")) ||
      !(r = put(s.NoOpExpireSetting, NoOpExpireSetting, "NoOpExpireSetting")) ||
      !(r = put(s.NoOpExpireAdminSetting, NoOpExpireAdminSetting, "NoOpExpireAdminSetting")) ||
      !(r = put(s.UserExpand, UserExpand, "UserExpand")))
    return errors::Err(r.error());
  // Reached only when each part was encoded, so a caller never gets a half-built row.
  return s;
}

// Fills this record from a row in the order plain fields, parts, JSON columns. Existing values are
// overwritten as it goes, so after an error the record holds a mix of old and new and should be
// dropped.
template <bool kTyped>
errors::Result<SettingSchemaT<kTyped>*> SettingSchemaT<kTyped>::FromEntity(const Setting* s) {
  if (!s) return errors::Err(errors::New("setting is nil"));  // broken caller contract, not a crash
  ID = s->ID;
  Name = s->Name;
  // TextOf bridges the nullable columns to the record's texts, the reverse of OptText in ToEntity.
  PropTag = TextOf(s->PropTag);
  ReceptionLogo = TextOf(s->ReceptionLogo);
  ReceptionName = TextOf(s->ReceptionName);
  Layout = TextOf(s->Layout);
  LayoutMode = TextOf(s->LayoutMode);
  Copyright = TextOf(s->Copyright);
  Language = TextOf(s->Language);
  // Copied without a default, so an unset logo can still be told from an empty one. ToStruct is
  // where that difference is given up.
  Logo = s->Logo;
  BackgroundImage = s->BackgroundImage;
  // The three switches get a definite value: an unset column reads as false, which means no online
  // check and the code still shown at login.
  OnlineCheck = s->OnlineCheck.value_or(false);
  NotShowCode = s->NotShowCode.value_or(false);
  NotShowCodeAdmin = s->NotShowCodeAdmin.value_or(false);
  // Numbers get no default here, since 0 would look like a value someone had chosen.
  RectptionLoginNextPageHangtime = s->RectptionLoginNextPageHangtime;
  NoOpExpire = s->NoOpExpire;
  NoOpExpireAdmin = s->NoOpExpireAdmin;
  // Same two rounds as in ToEntity: f("email") gives "setting field email err, %s", and the reader
  // fills in the rest. The missing "Schema" in the text tells a read error from a write error. The
  // result is a temporary that lives until the call it is passed to has returned, which is long
  // enough for get_part to take it as a view.
  auto f = [](const char* word) { return errors::Sprintf("setting field %s err, %s", word, "%s"); };
  errors::Result<void> r;
  // Parts that exist in a typed and a free form go through get_part, which picks the overload by
  // the member's type. The remaining columns are free JSON in both forms: Mainmenu and Routers
  // hold lists and use GetList, the others hold objects. The column Routers fills the member
  // Routes. The first failure ends the chain, so later parts keep what they held before.
  if (!(r = get_part(s->Email, Email, f("email"))) || !(r = get_part(s->Wechat, Wechat, f("wechat"))) ||
      !(r = get_part(s->WechatEE, WechatEE, f("WechatEE"))) ||
      !(r = get_part(s->Dingtalk, Dingtalk, f("dingtalk"))) || !(r = get_part(s->Sms, Sms, f("sms"))) ||
      !(r = get_part(s->RectptionLoginPage, RectptionLoginPage, f("rectption_login_page"))) ||
      !(r = get_part(s->LoginDuration, LoginDuration, f("loginDuration"))) ||
      !(r = get_part(s->LoginLimit, LoginLimit, f("loginLimit"))) ||
      !(r = get_part(s->LoginLimitAdmin, LoginLimitAdmin, f("loginLimitAdmin"))) ||
      !(r = get_part(s->ErrorLogin, ErrorLogin, f("ErrorLogin"))) ||
      !(r = get_part(s->ErrorLoginAdmin, ErrorLoginAdmin, f("ErrorLoginAdmin"))) ||
      !(r = get_part(s->PasswordLength, PasswordLength, f("PasswordLength"))) ||
      !(r = GetObject(s->Warning, Warning, f("warning"))) ||
      !(r = GetObject(s->Dashboardconfig, Dashboardconfig, f("dashboardconfig"))) ||
      !(r = GetObject(s->Nodeconfig, Nodeconfig, f("nodeconfig"))) ||
      !(r = GetList(s->Mainmenu, Mainmenu, f("mainmenu"))) || !(r = GetObject(s->Theme, Theme, f("theme"))) ||
      !(r = GetObject(s->CustomPage, CustomPage, f("customPage"))) ||
      !(r = GetObject(s->RectptionLogoutPage, RectptionLogoutPage, f("rectption_logout_page"))) ||
      !(r = GetObject(s->HikSettings, HikSettings, f("hikSettings"))) ||
      !(r = GetObject(s->MobilePage, MobilePage, f("mobilePage"))) ||
      !(r = GetObject(s->RectptionLoginNextPage, RectptionLoginNextPage, f("Rectption_login_next_page"))) ||
      !(r = GetObject(s->BrayeDb, BrayeDb, f("brayeDb"))) ||
      !(r = GetObject(s->YsySettings, YsySettings, f("ysySettings"))) ||
      !(r = GetList(s->Routers, Routes, f("Routes"))) ||
      !(r = GetObject(s->FtpSettings, FtpSettings, f("FtpSettings"))) ||
      !(r = GetObject(s->PressMoney, PressMoney, f("PressMoney"))) ||
      !(r = GetObject(s->NoOpExpireSetting, NoOpExpireSetting, f("NoOpExpireSetting"))) ||
      !(r = GetObject(s->NoOpExpireAdminSetting, NoOpExpireAdminSetting, f("NoOpExpireAdminSetting"))) ||
      !(r = GetObject(s->UserExpand, UserExpand, f("UserExpand"))))
    return errors::Err(r.error());
  return this;
}

// Copies a filled record into this struct, where logo and background image always have a value and
// the warning settings are a typed record. Only the warning step can fail after the null check.
errors::Result<SettingSchemaStruct*> SettingSchemaStruct::ToStruct(const SettingSchema* twin) {
  if (!twin) return errors::Err(errors::New("setting is nil"));  // broken caller contract, not a crash
  // Assigns through the base reference, so just the inherited part is copied. The typed Warning is
  // this struct's own member beside the inherited JSON one and is filled separately below.
  static_cast<SettingSchema&>(*this) = *twin;
  // An absent logo or background image becomes an empty text here, so the two cases look the same
  // to users of this struct.
  Logo = twin->Logo.value_or(std::string());
  BackgroundImage = twin->BackgroundImage.value_or(std::string());
  // Reset first, so that a struct used for a second call does not keep the old warning settings
  // when the new record has none.
  Warning = WarningSetting{};
  // A null warning is skipped and leaves the defaults just set. Otherwise the values pass through
  // JSON, so they are matched by the keys in the WarningSetting table, such as show_recovery, and
  // a value that does not fit ends the call with an error.
  if (!twin->SettingSchema::Warning.is_null())
    NB_TRY(json::CopyByJson(&Warning, &twin->SettingSchema::Warning));
  // Points at this struct itself, so nothing new is allocated and the caller remains the owner.
  return this;
}

// The template's member functions are defined in this source file, so both forms have to be
// instantiated here. Without these lines other files that use them would compile but fail to link.
template struct SettingSchemaT<true>;
template struct SettingSchemaT<false>;

}  // namespace nb::service::entitys
