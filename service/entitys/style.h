#pragma once
// Named style sets of the front end, and the plain list of resource types.

#include "service/entitys/general.h"

namespace nb::service::entitys {

// The tables' names, which the project set-up uses too.
inline constexpr const char* kStyleTable = "style";
inline constexpr const char* kResourceTypeTable = "resource_type";

struct Style : RowBase<Style> {
  std::string ID;
  std::string Name;
  OptStr Code;     // JSON object
  OptStr Config;   // JSON object
  OptBool IsDark;
  OptStr Primary;  // JSON object
  OptStr Chart;    // JSON object
  static std::string TableName() { return "style"; }
  static const RecordDef<Style>& Def();
};

struct StyleSchema : JsonBase<StyleSchema> {
  std::string ID;
  std::string Name;
  json::Value Code;
  json::Value Config;
  OptBool IsDark;
  json::Value Primary;
  json::Value Chart;
  static const RecordDef<StyleSchema>& Def();
  // An object without members is stored as NULL.
  errors::Result<Style> ToEntity() const;
  // No row leaves the record as it is.
  errors::Result<StyleSchema*> FromEntity(const Style* row);
};

struct ResourceType : RowBase<ResourceType> {
  std::string ID;
  std::string Name;
  static std::string TableName() { return "resource_type"; }
  static const RecordDef<ResourceType>& Def();
};

}  // namespace nb::service::entitys
