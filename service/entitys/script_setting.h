/*
 * Declares a script's database row and its JSON record, with converters both ways.
 */
#pragma once
// Named scripts.

#include "service/entitys/general.h"

namespace nb::service::entitys {

struct ScriptSetting : RowBase<ScriptSetting> {
  std::string ID;
  std::string Name;
  // Nullable in the row, but a plain string in the schema, where unset reads as empty.
  OptStr Content;
  OptStr Description;
  static std::string TableName() { return "script_setting"; }
  static const RecordDef<ScriptSetting>& Def();
};

struct ScriptSettingSchema : JsonBase<ScriptSettingSchema> {
  std::string ID;
  std::string Name;
  std::string Content;
  std::string Description;
  static const RecordDef<ScriptSettingSchema>& Def();
  errors::Result<ScriptSetting> ToEntity() const;  // never fails
  // Fails only when row is null.
  errors::Result<ScriptSettingSchema*> FromEntity(const ScriptSetting* row);
};

}  // namespace nb::service::entitys
