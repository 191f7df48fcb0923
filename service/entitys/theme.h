#pragma once
// Display themes.

#include "service/entitys/general.h"

namespace nb::service::entitys {

struct Theme : RowBase<Theme> {
  std::string ID;
  std::string Name;
  std::string Config;  // plain: empty when there is no configuration
  OptStr ThemeType;
  static std::string TableName() { return "theme"; }
  static const RecordDef<Theme>& Def();
};

struct ThemeSchema : JsonBase<ThemeSchema> {
  std::string ID;
  std::string Name;
  json::Value Config;  // JSON object
  std::string ThemeType;
  static const RecordDef<ThemeSchema>& Def();
  errors::Result<Theme> ToEntity() const;
  errors::Result<ThemeSchema*> FromEntity(const Theme* row);
};

}  // namespace nb::service::entitys
