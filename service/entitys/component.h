/*
 * Declares the stored form of a component and its JSON form. The row keeps cells, layout and
 * params as optional text, and the schema holds them as JSON values, so converting either way can
 * fail and returns a Result.
 */
#pragma once
// Saved display components.

#include "service/entitys/user.h"

namespace nb::service::entitys {

struct Component : RowBase<Component> {
  std::string ID;
  std::string Name;
  OptStr Cells;
  // Stored link; User beside it is the loaded object and is not a column.
  std::string UserID;
  std::shared_ptr<entitys::User> User;
  OptStr CellKey;
  OptStr InitLayout;
  OptStr Params;
  OptStr ImgUrl;
  static std::string TableName() { return "component"; }
  static const RecordDef<Component>& Def();
};

struct ComponentSchema : JsonBase<ComponentSchema> {
  std::string ID;
  std::string Name;
  json::Value Cells;
  std::shared_ptr<UserSchema> User;
  std::string CellKey;
  json::Value InitLayout;
  json::Value Params;
  std::string ImgUrl;
  static const RecordDef<ComponentSchema>& Def();
  errors::Result<Component> ToEntity() const;
  errors::Result<ComponentSchema*> FromEntity(const Component* row);
};

}  // namespace nb::service::entitys
