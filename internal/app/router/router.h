#pragma once
// The HTTP route table of the core: every route lies under "/core".

#include <memory>
#include <string>

#include "service/app/server.h"
#include "service/pkg/auth/auth.h"
#include "service/web/router.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::internal::app::api {
// One handler type per domain; each is defined with its domain.
class Setting;
class Dept;
class Auth;
class OauthApp;
class Role;
class User;
class App;
class Catalog;
class Site;
class Component;
class ConfigDb;
class Dashboard;
class DashboardDraft;
class DataRecord;
class Log;
class Cycle;
class Message;
class SVG;
class Theme;
class Time;
class Tsdb;
class Websocket;
class WeChat;
class Media;
class MediaLibrary;
class ResourceType;
class Style;
class TableData;
class TableSchema;
class TableRecord;
class Sms;
class TableDataArchive;
class TableDataClean;
class SystemVariable;
class ScriptSetting;
class Backup;
class BackupCycle;
class I18N;
class APIPermission;
}  // namespace nb::internal::app::api

namespace nb::internal::app::router {

inline constexpr std::string_view kPrefix = "/core";

struct Router : service::app::IRouter {
  std::shared_ptr<service::pkg::auth::Auther> Auth;
  std::shared_ptr<service::redisdb::Client> RedisDB;
  std::shared_ptr<api::Setting> SettingAPI;
  std::shared_ptr<api::Dept> DeptAPI;
  std::shared_ptr<api::Auth> AuthAPI;
  std::shared_ptr<api::OauthApp> OauthAppAPI;
  std::shared_ptr<api::Role> RoleAPI;
  std::shared_ptr<api::User> UserAPI;
  std::shared_ptr<api::App> AppAPI;
  std::shared_ptr<api::Catalog> CatalogAPI;
  std::shared_ptr<api::Site> SiteAPI;
  std::shared_ptr<api::Component> ComponentAPI;
  std::shared_ptr<api::ConfigDb> ConfigDbAPI;
  std::shared_ptr<api::Dashboard> DashboardAPI;
  std::shared_ptr<api::DashboardDraft> DashboardDraftAPI;
  std::shared_ptr<api::DataRecord> DataRecordAPI;
  std::shared_ptr<api::Log> LogAPI;
  std::shared_ptr<api::Cycle> CycleAPI;
  std::shared_ptr<api::Message> MessageAPI;
  std::shared_ptr<api::SVG> SVGAPI;
  std::shared_ptr<api::Theme> ThemeAPI;
  std::shared_ptr<api::Time> TimeAPI;
  std::shared_ptr<api::Tsdb> TsdbAPI;
  std::shared_ptr<api::Websocket> WebsocketAPI;
  std::shared_ptr<api::WeChat> WeChatAPI;
  std::shared_ptr<api::Media> MediaAPI;
  std::shared_ptr<api::MediaLibrary> MediaLibraryAPI;
  std::shared_ptr<api::ResourceType> ResourceTypeAPI;
  std::shared_ptr<api::Style> StyleAPI;
  std::shared_ptr<api::TableData> TableDataAPI;
  std::shared_ptr<api::TableSchema> TableSchemaAPI;
  std::shared_ptr<api::TableRecord> TableRecordAPI;
  std::shared_ptr<api::Sms> SmsAPI;
  std::shared_ptr<api::TableDataArchive> TableDataArchiveAPI;
  std::shared_ptr<api::TableDataClean> TableDataCleanAPI;
  std::shared_ptr<api::SystemVariable> SystemVariableAPI;
  std::shared_ptr<api::ScriptSetting> ScriptSettingAPI;
  std::shared_ptr<api::Backup> BackupAPI;
  std::shared_ptr<api::BackupCycle> BackupCycleAPI;
  std::shared_ptr<api::I18N> I18NAPI;
  std::shared_ptr<api::APIPermission> APIPermissionAPI;

  // The folder behind "/core/fileServer" (`FileServer` of the kit settings).
  std::string FileServerRoot;
  // Middleware of the "/core" group, run for every API route but not for the
  // static files (the concurrent-login check); empty when not installed.
  service::web::Handler LoginLimit;

  std::string Prefixes() const override { return std::string(kPrefix); }
  errors::Result<void> Register(service::web::Engine& engine) override;
};

// One function per domain adds that domain's groups below "/core"; the list
// of them is kRoutes in routes.cpp, the one place a new domain is added.
using RouteFunc = void (*)(const Router& r, const service::web::RouterGroup& core);

}  // namespace nb::internal::app::router
