#pragma once
// Project-wide named values of a declared type, stored as text.

#include "service/entitys/catalog.h"

namespace nb::service::entitys {

struct SystemVariable : RowBase<SystemVariable> {
  std::string ID;
  std::string Name;
  std::string Type;  // date, array, number, object, string or boolean
  std::string Uid;
  std::string Value;
  OptTime CreateTime;
  std::string CatalogID;
  std::shared_ptr<entitys::Catalog> Catalog;
  static std::string TableName() { return "system_variable"; }
  static const RecordDef<SystemVariable>& Def();
};

struct SystemVariableSchema : JsonBase<SystemVariableSchema> {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Uid;
  json::Value Value;  // a JSON value of the declared type
  std::string CreateTime;
  std::shared_ptr<CatalogSchema> Catalog;
  static const RecordDef<SystemVariableSchema>& Def();
  // An accepted integer 1 or 0 of a "boolean" variable also turns the twin's
  // own value into the boolean.
  errors::Result<SystemVariable> ToEntity();
  // Callers always pass a row.
  errors::Result<SystemVariableSchema*> FromEntity(const SystemVariable* row);
};

}  // namespace nb::service::entitys
