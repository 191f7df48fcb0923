/*
 * Describes the component record and its JSON form, and converts between the two. The Def
 * functions build their field tables once, on first call, and hand out the same object afterwards.
 * ToEntity turns the JSON members into row text and FromEntity reads that text back, and both stop
 * at the first field that fails.
 */
#include "service/entitys/component.h"

namespace nb::service::entitys {

const RecordDef<Component>& Component::Def() {
  using C = Component;
  static const auto d = [] {
    RecordDef<C> d;
    // The column "user" holds the user's id and appears in JSON as "userID", because the key
    // "user" belongs to the User object, which has no column.
    d.F(&C::ID, Col("id").Primary().Comment("组件ID"))
        .F(&C::Name, Col("name").NotNull().Unique().Comment("名称"))
        .F(&C::Cells, Col("cells").Comment("组件配置"))
        .F(&C::UserID, Col("user").Key("userID").Size(24).Index().Comment("所属用户"))
        .F(&C::User, Mem("user"))
        .F(&C::CellKey, Col("cellKey").Comment("配置键"))
        .F(&C::InitLayout, Col("initLayout").Comment("初始布局"))
        .F(&C::Params, Col("params").Comment("参数"))
        .F(&C::ImgUrl, Col("imgUrl").Comment("图片地址"));
    return d;
  }();
  return d;
}

const RecordDef<ComponentSchema>& ComponentSchema::Def() {
  using S = ComponentSchema;
  static const auto d = [] {
    RecordDef<S> d;
    d.J(&S::ID, "id")
        .J(&S::Name, "name")
        .J(&S::Cells, "cells", false, Shape::Object)
        .J(&S::User, "user")
        .J(&S::CellKey, "cellKey")
        .J(&S::InitLayout, "initLayout", false, Shape::Object)
        .J(&S::Params, "params", false, Shape::Object)
        .J(&S::ImgUrl, "imgUrl");
    return d;
  }();
  return d;
}

errors::Result<Component> ComponentSchema::ToEntity() const {
  Component c;
  c.ID = ID;
  c.Name = Name;
  errors::Result<void> r;
  // The || chain leaves r holding the first error; later fields are then not tried, and the
  // half-filled c is not returned.
  if (!(r = PutPresent(c.Cells, Cells, "componentSchema field cells err, %s")) ||
      !(r = PutPresent(c.InitLayout, InitLayout, "componentSchema field initLayout err, %s")) ||
      !(r = PutNonEmpty(c.Params, Params, "componentSchema field params err, %s")))
    return errors::Err(r.error());
  c.CellKey = OptText(CellKey);
  c.ImgUrl = OptText(ImgUrl);
  // Only the id crosses over; without a User, UserID stays empty.
  if (User) c.UserID = User->ID;
  return c;
}

// Fills this object in place and returns it. A null row is an error, and a failure further down
// leaves the members set before it changed.
errors::Result<ComponentSchema*> ComponentSchema::FromEntity(const Component* c) {
  if (!c) return errors::Err(errors::New("component is nil"));
  ID = c->ID;
  Name = c->Name;
  CellKey = TextOf(c->CellKey);
  ImgUrl = TextOf(c->ImgUrl);
  errors::Result<void> r;
  if (!(r = GetObject(c->Cells, Cells, "component field cells err, %s")) ||
      !(r = FromRel(User, c->User, "component field user err, %s")) ||
      !(r = GetObject(c->InitLayout, InitLayout, "component field initLayout err, %s")) ||
      !(r = GetObject(c->Params, Params, "component field params err, %s")))
    return errors::Err(r.error());
  return this;
}

}  // namespace nb::service::entitys
