/*
 * Maps a script between its stored row and its JSON record. The two definitions are built on first
 * use and then shared, and the converters differ from a plain copy only in the nullable content
 * and description.
 */
#include "service/entitys/script_setting.h"

namespace nb::service::entitys {

const RecordDef<ScriptSetting>& ScriptSetting::Def() {
  // A function-local static is built once, even when several threads call first.
  static const auto d = [] {
    RecordDef<ScriptSetting> d;
    d.F(&ScriptSetting::ID, Col("id").Primary().Comment("脚本ID"))
        .F(&ScriptSetting::Name, Col("name").NotNull().Unique().Comment("名称"))
        .F(&ScriptSetting::Content, Col("content").Comment("脚本内容"))
        .F(&ScriptSetting::Description, Col("description").Comment("描述"));
    return d;
  }();
  return d;
}

const RecordDef<ScriptSettingSchema>& ScriptSettingSchema::Def() {
  using S = ScriptSettingSchema;
  static const auto d = [] {
    RecordDef<S> d;
    d.J(&S::ID, "id").J(&S::Name, "name").J(&S::Content, "content").J(&S::Description, "description");
    return d;
  }();
  return d;
}

errors::Result<ScriptSetting> ScriptSettingSchema::ToEntity() const {
  ScriptSetting s;
  s.ID = ID;
  s.Name = Name;
  // Content and description are nullable columns, the name is not.
  s.Content = OptText(Content);
  s.Description = OptText(Description);
  return s;
}

errors::Result<ScriptSettingSchema*> ScriptSettingSchema::FromEntity(const ScriptSetting* s) {
  if (!s) return errors::Err(errors::New("scriptSetting is nil"));
  ID = s->ID;
  Name = s->Name;
  // An unset column becomes an empty text.
  Content = TextOf(s->Content);
  Description = TextOf(s->Description);
  return this;
}

}  // namespace nb::service::entitys
