#pragma once
// Folders of the catalog tree that files dashboards, tables and variables.

#include "service/entitys/user.h"

namespace nb::service::entitys {

struct Site;
struct SiteSchema;

struct Catalog : RowBase<Catalog> {
  std::string ID;
  std::string Name;
  OptStr Type;
  std::string UserID;
  std::shared_ptr<entitys::User> User;
  std::string Parent;  // plain: empty for a top folder
  json::Value ParentObj;
  OptNum Order;
  OptTime CreateTime;
  std::string SiteID;
  std::shared_ptr<entitys::Site> Site;

  static std::string TableName() { return "catalog"; }
  static const RecordDef<Catalog>& Def();
};

struct CatalogSchema : JsonBase<CatalogSchema> {
  std::string ID;
  std::string Name;
  std::string Type;
  std::shared_ptr<UserSchema> User;
  std::string ParentId;
  json::Value Parent;
  OptNum Order;
  std::string CreateTime;
  std::shared_ptr<SiteSchema> Site;

  static const RecordDef<CatalogSchema>& Def();
  Catalog ToEntity() const;
  errors::Result<CatalogSchema*> FromEntity(const Catalog* row);
};

}  // namespace nb::service::entitys
