/*
 * Declares the stored row of a language pack and its JSON twin, which converts both ways.
 */
#pragma once
// Language packs of the client.

#include "service/entitys/general.h"

namespace nb::service::entitys {

struct I18N : RowBase<I18N> {
  std::string ID;
  OptStr Basic;
  OptStr Advanced;
  static std::string TableName() { return "i18n"; }
  static const RecordDef<I18N>& Def();
};

struct I18NSchema : JsonBase<I18NSchema> {
  std::string ID;
  json::Value Basic;
  json::Value Advanced;
  static const RecordDef<I18NSchema>& Def();
  errors::Result<I18N> ToEntity() const;
  // Fills this object and returns a pointer to it, so the result lives only as long as the object.
  errors::Result<I18NSchema*> FromEntity(const I18N* row);
};

}  // namespace nb::service::entitys
