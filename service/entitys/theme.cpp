/*
 * Maps display themes to their table columns and JSON keys, and converts between the row, which
 * keeps the configuration as text, and the document, which keeps it parsed.
 */
#include "service/entitys/theme.h"

namespace nb::service::entitys {

const RecordDef<Theme>& Theme::Def() {
  static const auto d = [] {
    RecordDef<Theme> d;
    d.F(&Theme::ID, Col("id").Primary().Comment("主题ID"))
        .F(&Theme::Name, Col("name").NotNull().Unique().Comment("名称"))
        .F(&Theme::Config, Col("config").Comment("主题配置"))
        .F(&Theme::ThemeType, Col("themeType").Comment("主题类型"));
    return d;
  }();
  return d;
}

const RecordDef<ThemeSchema>& ThemeSchema::Def() {
  using S = ThemeSchema;
  static const auto d = [] {
    RecordDef<S> d;
    d.J(&S::ID, "id").J(&S::Name, "name").J(&S::Config, "config", false, Shape::Object).J(&S::ThemeType, "themeType");
    return d;
  }();
  return d;
}

errors::Result<Theme> ThemeSchema::ToEntity() const {
  Theme t;
  t.ID = ID;
  t.Name = Name;
  // Null leaves the row's Config as an empty string; an empty object is not null and is encoded.
  if (!Config.is_null()) {
    auto s = Encode(Config);
    if (!s) return errors::Err(FieldErr("themeSchema field config err, %s", s.error()));
    t.Config = *s;
  }
  t.ThemeType = OptText(ThemeType);
  return t;
}

errors::Result<ThemeSchema*> ThemeSchema::FromEntity(const Theme* t) {
  if (!t) return errors::Err(errors::New("theme is nil"));
  ID = t->ID;
  Name = t->Name;
  ThemeType = TextOf(t->ThemeType);
  // Empty text stands for no configuration and is not JSON, so it must not reach Decode.
  if (!t->Config.empty())
    if (auto r = Decode(t->Config, Config, Shape::Object); !r)
      return errors::Err(FieldErr("theme field config err, %s", r.error()));
  return this;
}

}  // namespace nb::service::entitys
