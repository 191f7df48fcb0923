/*
 * Describes the style and resource type tables and converts styles between row and JSON twin. The
 * four JSON parts are text columns in the row and parsed objects in the twin; name, ID and the
 * dark flag are copied as they are.
 */
#include "service/entitys/style.h"

namespace nb::service::entitys {

using T = SqlType;

const RecordDef<Style>& Style::Def() {
  using S = Style;
  static const auto d = [] {
    RecordDef<S> d;
    // Primary() marks the key column; the member S::Primary further down is an ordinary JSON
    // column.
    d.F(&S::ID, Col("id").Primary().Comment("唯一标识"))
        .F(&S::Name, Col("name").NotNull().Unique().Comment("名称"))
        .F(&S::Code, Col("code", T::Jsonb).Comment("代码"))
        .F(&S::Config, Col("config", T::Jsonb).Comment("配置"))
        .F(&S::IsDark, Col("isDark", T::Boolean).Comment("是否深色"))
        .F(&S::Primary, Col("primary", T::Jsonb))
        .F(&S::Chart, Col("chart", T::Jsonb));
    return d;
  }();
  return d;
}

const RecordDef<StyleSchema>& StyleSchema::Def() {
  using S = StyleSchema;
  static const auto d = [] {
    RecordDef<S> d;
    d.J(&S::ID, "id")
        .J(&S::Name, "name")
        .J(&S::Code, "code", false, Shape::Object)
        .J(&S::Config, "config", false, Shape::Object)
        .J(&S::IsDark, "isDark")
        .J(&S::Primary, "primary", false, Shape::Object)
        .J(&S::Chart, "chart", false, Shape::Object);
    return d;
  }();
  return d;
}

errors::Result<Style> StyleSchema::ToEntity() const {
  Style s;
  s.ID = ID;
  s.Name = Name;
  s.IsDark = IsDark;
  // Pairs each source with its column so one rule serves all four. A value that is not an object,
  // such as [1], is skipped without an error and its column stays unset.
  for (auto [from, to] : {std::pair{&Code, &s.Code}, std::pair{&Config, &s.Config}, std::pair{&Primary, &s.Primary},
                          std::pair{&Chart, &s.Chart}})
    if (from->is_map_kind() && !from->empty()) NB_TRY(Put(*to, *from, "style field err, %s"));
  return s;
}

errors::Result<StyleSchema*> StyleSchema::FromEntity(const Style* row) {
  if (!row) return this;
  ID = row->ID;
  Name = row->Name;
  IsDark = row->IsDark;
  // The first part that fails ends the call, with the members set before it already overwritten.
  NB_TRY(GetObject(row->Code, Code, "style field code err, %s"));
  NB_TRY(GetObject(row->Config, Config, "style field config err, %s"));
  NB_TRY(GetObject(row->Primary, Primary, "style field primary err, %s"));
  NB_TRY(GetObject(row->Chart, Chart, "style field chart err, %s"));
  return this;
}

const RecordDef<ResourceType>& ResourceType::Def() {
  using S = ResourceType;
  static const auto d = [] {
    RecordDef<S> d;
    d.F(&S::ID, Col("id").Primary().Comment("唯一标识")).F(&S::Name, Col("name").NotNull().Unique().Comment("名称"));
    return d;
  }();
  return d;
}

}  // namespace nb::service::entitys
