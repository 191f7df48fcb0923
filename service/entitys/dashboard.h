/*
 * Declares dashboards and drafts in two forms each, a stored row and a JSON schema, plus a focus
 * mark that exists only as a row. The rows keep ids next to optional loaded objects; the schemas
 * keep only the objects. ToEntity leads from schema to row, and FromEntity fills a schema from a
 * row.
 */
#pragma once
// Dashboards (screens), their saved drafts and the per-user focus marks.

#include "service/entitys/catalog.h"

namespace nb::service::entitys {

// Forward declarations are enough for the shared pointers below; code that converts or reads these
// objects must include their own headers.
struct Site;
struct SiteSchema;
struct Table;
struct TableSchema;

struct Dashboard : RowBase<Dashboard> {
  std::string ID;
  std::string Name;
  OptStr Cover;
  OptStr NeedPermission;
  OptStr Remark;
  OptStr DraftStatus;
  OptStr Draft;
  OptStr Data;
  OptStr DashboardModel;
  OptBool Focus;
  OptBool IsDelete;
  OptBool NotShowCode;
  OptTime CreateTime;
  OptTime ModifyTime;
  std::string SiteID;
  // The member has the name of its type, so the type is written with entitys:: to keep the two
  // apart; the other links do the same.
  std::shared_ptr<entitys::Site> Site;
  std::string UserID;
  std::shared_ptr<entitys::User> User;
  std::string TableID;
  std::shared_ptr<entitys::Table> Table;
  std::string TableDataID;
  json::Value TableData;  // the row object, filled by the caller
  std::string CatalogID;
  std::shared_ptr<entitys::Catalog> Catalog;
  OptStr Settings;
  OptBool Autosave;
  OptStr ApplyStyle;
  OptStr Resource;

  static std::string TableName() { return "dashboard"; }
  static const RecordDef<Dashboard>& Def();
};

struct DashboardSchema : JsonBase<DashboardSchema> {
  std::string ID;
  std::string Name;
  std::string Cover;
  std::string NeedPermission;
  std::string Remark;
  std::string DraftStatus;
  std::string Draft;
  // The row holds this as text, and ToEntity carries it over only when it is a non-empty string.
  json::Value Data;  // any
  std::string DashboardModel;
  OptBool Focus;
  OptBool IsDelete;
  OptBool NotShowCode;
  // Times are formatted text here and optional time values in the row; ToEntity does not read them
  // back.
  std::string CreateTime;
  std::string ModifyTime;
  std::shared_ptr<SiteSchema> Site;
  std::shared_ptr<UserSchema> User;
  json::Value TableData;
  std::shared_ptr<TableSchema> Table;
  std::shared_ptr<CatalogSchema> Catalog;
  json::Value Settings;
  OptBool Autosave;
  OptStr ApplyStyle;
  std::string Resource;

  static const RecordDef<DashboardSchema>& Def();
  entitys::Dashboard ToEntity() const;
  errors::Result<DashboardSchema*> FromEntity(const entitys::Dashboard* row);
};

struct DashboardDraft : RowBase<DashboardDraft> {
  std::string ID;
  OptStr VersionName;
  OptStr Remark;
  OptStr Draft;
  std::string UserID;
  std::shared_ptr<entitys::User> User;
  std::string DashboardId;
  // Loaded object for DashboardId, not a column; it may be null while the id is set.
  std::shared_ptr<entitys::Dashboard> Dashboard;
  OptStr Canvas;
  OptStr Username;
  OptTime CreateTime;

  static std::string TableName() { return "dashboard_draft"; }
  static const RecordDef<DashboardDraft>& Def();
};

struct DashboardDraftSchema : JsonBase<DashboardDraftSchema> {
  std::string ID;
  std::string VersionName;
  std::string Remark;
  std::string Draft;
  std::shared_ptr<UserSchema> User;
  std::shared_ptr<DashboardSchema> Dashboard;
  std::string Canvas;
  std::string Username;
  std::string CreateTime;

  static const RecordDef<DashboardDraftSchema>& Def();
  DashboardDraft ToEntity() const;
  errors::Result<DashboardDraftSchema*> FromEntity(const DashboardDraft* row);
};

struct DashboardStatusFocus : RowBase<DashboardStatusFocus> {
  // Starts at zero; the store assigns the number.
  std::uint64_t ID = 0;
  std::string DashboardId;
  std::string UserId;
  OptBool Focus;
  static std::string TableName() { return "dashboard_focus"; }
  static const RecordDef<DashboardStatusFocus>& Def();
};

}  // namespace nb::service::entitys
