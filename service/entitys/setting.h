#pragma once
// The project's system settings: one row of the table "setting", its typed
// and untyped twins and the value records they nest.

#include <type_traits>

#include "service/entitys/user.h"

namespace nb::service::entitys {

struct Email : JsonBase<Email> {
  std::string Host;
  std::int64_t Port = 0;
  std::string From;
  OptStrings To;
  std::string Password;  // the mail account's password
  static const RecordDef<Email>& Def();
};
struct Wechat : JsonBase<Wechat> {
  std::string Appid, Secret;
  static const RecordDef<Wechat>& Def();
};
struct WechatEE : JsonBase<WechatEE> {
  std::string Corpid, Secret;
  double Agentid = 0;
  static const RecordDef<WechatEE>& Def();
};
struct Dingtalk : JsonBase<Dingtalk> {
  std::string Agentid, AppKey, AppSecret;
  static const RecordDef<Dingtalk>& Def();
};
struct Sms : JsonBase<Sms> {
  std::string AppKey, AppSecret, SignName;
  static const RecordDef<Sms>& Def();
};
struct RectptionLoginPage : JsonBase<RectptionLoginPage> {
  std::string ID;
  bool ShowCode = false;
  std::string Name;
  static const RecordDef<RectptionLoginPage>& Def();
};
struct LoginDuration : JsonBase<LoginDuration> {
  std::int64_t Time = 0;  // token lifetime in seconds
  json::Value Count, Unit;
  static const RecordDef<LoginDuration>& Def();
};
struct LoginLimit : JsonBase<LoginLimit> {
  std::int64_t Count = 0;
  std::string Type;
  static const RecordDef<LoginLimit>& Def();
};
struct ErrorLogin : JsonBase<ErrorLogin> {
  std::int64_t Count = 0;
  LoginDuration Duration;
  static const RecordDef<ErrorLogin>& Def();
};
struct PasswordLength : JsonBase<PasswordLength> {
  std::int64_t Max = 0, Min = 0;
  static const RecordDef<PasswordLength>& Def();
};
struct WarningKind : JsonBase<WarningKind> {
  std::string ID, Name;
  bool Alert = false, Handle = false;
  static const RecordDef<WarningKind>& Def();
};
struct WarningFilter : JsonBase<WarningFilter> {
  std::string ID, Name;
  std::optional<std::vector<GeneralTable>> TableSetting;
  std::optional<std::vector<DataSetting>> TableDataSetting;
  static const RecordDef<WarningFilter>& Def();
};
struct WarningSetting : JsonBase<WarningSetting> {
  bool WarnTag = false;
  std::string Audio;
  std::optional<std::vector<WarningKind>> Warningkind;
  bool ShowRecovery = false, ShowAll = false, AlarmSound = false, AlarmCard = false;
  std::optional<std::vector<WarningFilter>> Warningfilter;
  static const RecordDef<WarningSetting>& Def();
};

struct Setting : RowBase<Setting> {
  std::string ID, Name;
  OptStr Warning, Email, Wechat, PropTag;
  OptBool OnlineCheck;
  OptStr Dingtalk, Sms, RectptionLoginPage;
  OptBool NotShowCode, NotShowCodeAdmin;
  OptStr LoginDuration, LoginLimit, LoginLimitAdmin, Logo, ReceptionLogo, ReceptionName, Dashboardconfig,
      Nodeconfig, Mainmenu, Layout, Theme, CustomPage, RectptionLogoutPage, LayoutMode, HikSettings, Copyright,
      MobilePage, RectptionLoginNextPage;
  OptInt RectptionLoginNextPageHangtime;
  OptStr BackgroundImage, BrayeDb, YsySettings;
  OptInt NoOpExpire, NoOpExpireAdmin;
  OptStr Routers, FtpSettings, PressMoney, ErrorLogin, ErrorLoginAdmin, PasswordLength, NoOpExpireSetting,
      NoOpExpireAdminSetting, Language, UserExpand, WechatEE;
  static std::string TableName() { return "setting"; }
  static const RecordDef<Setting>& Def();
};

// The settings twin; kTyped chooses value records (SettingSchema) or plain
// JSON objects (SettingSchemaNoStruct) for the typed parts.
template <bool kTyped>
struct SettingSchemaT : JsonBase<SettingSchemaT<kTyped>> {
  template <class X>
  using Part = std::conditional_t<kTyped, std::shared_ptr<X>, json::Value>;
  std::string ID, Name;
  json::Value Warning;
  Part<entitys::Email> Email;
  Part<entitys::Wechat> Wechat;
  std::string PropTag;
  bool OnlineCheck = false;
  Part<entitys::Dingtalk> Dingtalk;
  Part<entitys::Sms> Sms;
  Part<entitys::RectptionLoginPage> RectptionLoginPage;
  bool NotShowCode = false, NotShowCodeAdmin = false;
  Part<entitys::LoginDuration> LoginDuration;
  Part<entitys::LoginLimit> LoginLimit, LoginLimitAdmin;
  OptStr Logo;
  std::string ReceptionLogo, ReceptionName;
  json::Value Dashboardconfig, Nodeconfig, Mainmenu;
  std::string Layout;
  json::Value Theme, CustomPage, RectptionLogoutPage;
  std::string LayoutMode;
  json::Value HikSettings;
  std::string Copyright;
  json::Value MobilePage, RectptionLoginNextPage;
  OptInt RectptionLoginNextPageHangtime;
  OptStr BackgroundImage;
  json::Value BrayeDb, YsySettings;
  OptInt NoOpExpire, NoOpExpireAdmin;
  json::Value Routes, FtpSettings, PressMoney;
  Part<entitys::ErrorLogin> ErrorLogin, ErrorLoginAdmin;
  Part<entitys::PasswordLength> PasswordLength;
  json::Value NoOpExpireSetting, NoOpExpireAdminSetting, UserExpand;
  std::string Language;
  Part<entitys::WechatEE> WechatEE;

  static const RecordDef<SettingSchemaT>& Def();
  errors::Result<Setting> ToEntity() const;
  // Callers always pass a row.
  errors::Result<SettingSchemaT*> FromEntity(const Setting* row);
};
using SettingSchema = SettingSchemaT<true>;
using SettingSchemaNoStruct = SettingSchemaT<false>;

// The typed view of the settings that the permission context at login reads.
// No JSON form. Its members are those of SettingSchema, except that Warning
// is a WarningSetting and Logo and BackgroundImage are plain texts.
struct SettingSchemaStruct : SettingSchema {
  WarningSetting Warning;
  std::string Logo;
  std::string BackgroundImage;
  // Fills this view from twin (which callers always pass); a warning object
  // that does not fit WarningSetting returns the copy's error unchanged.
  errors::Result<SettingSchemaStruct*> ToStruct(const SettingSchema* twin);
};

}  // namespace nb::service::entitys
