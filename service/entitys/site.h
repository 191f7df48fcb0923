/*
 * Declares the site row and its JSON twin, which convert into each other through ToEntity and
 * FromEntity.
 */
#pragma once
// Sites: a terminal's set of routes and pages.

#include "service/entitys/dashboard.h"
#include "service/entitys/theme.h"

namespace nb::service::entitys {

struct Site : RowBase<Site> {
  std::string ID;
  std::string Name;
  OptStr Terminal;
  OptStr TerminalType;
  OptStr TerminalSize;
  // Holds the related row's ID; the pointer below holds the row itself and is what FromEntity
  // reads.
  std::string DashboardId;
  std::shared_ptr<entitys::Dashboard> Dashboard;
  std::string ThemeID;
  std::shared_ptr<entitys::Theme> Theme;
  OptTime CreateTime;
  OptStr Routes;
  OptStr HomeRoute;
  OptBool IsDefault;
  OptStr Settings;

  static std::string TableName() { return "site"; }
  static const RecordDef<Site>& Def();
};

struct SiteSchema : JsonBase<SiteSchema> {
  std::string ID;
  std::string Name;
  std::string Terminal;
  std::string TerminalType;
  json::Value TerminalSize;
  std::shared_ptr<DashboardSchema> Dashboard;
  std::shared_ptr<ThemeSchema> Theme;
  std::string CreateTime;
  json::Value Routes;  // list of objects
  json::Value HomeRoute;
  // Optional, so a flag that was not given stays apart from false.
  OptBool IsDefault;
  json::Value Settings;

  static const RecordDef<SiteSchema>& Def();
  errors::Result<entitys::Site> ToEntity() const;
  // On success the result points to this record, so it must not outlive it.
  errors::Result<SiteSchema*> FromEntity(const entitys::Site* row);
};

}  // namespace nb::service::entitys
