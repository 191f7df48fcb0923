/*
 * Converts catalog entries between the database row and the JSON form, and defines the columns and
 * keys of both. Links to a user, a site and a parent are ids in the row but objects in the JSON,
 * so ToEntity reduces them to ids and FromEntity fills in whichever objects were loaded.
 */
#include "service/entitys/catalog.h"

#include "service/entitys/site.h"

namespace nb::service::entitys {

using T = SqlType;

const RecordDef<Catalog>& Catalog::Def() {
  static const auto d = [] {
    RecordDef<Catalog> d;
    // The id columns "user" and "site" have the keys "userID" and "siteID", which leaves the plain
    // names to the loaded objects registered through Mem.
    d.F(&Catalog::ID, Col("id").Primary().Comment("目录ID"))
        .F(&Catalog::Name, Col("name").NotNull().Comment("名称"))
        .F(&Catalog::Type, Col("type").Comment("目录类型"))
        .F(&Catalog::UserID, Col("user").Key("userID").Size(24).Index().Comment("所属用户"))
        .F(&Catalog::User, Mem("user"))
        .F(&Catalog::Parent, Col("parent").Comment("父目录ID"))
        .F(&Catalog::ParentObj, Mem("parentObj"))
        .F(&Catalog::Order, Col("order", T::Number).Comment("排序"))
        .F(&Catalog::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Comment("创建时间"))
        .F(&Catalog::SiteID, Col("site").Key("siteID").Size(24).Index().Comment("站点"))
        .F(&Catalog::Site, Mem("site"));
    return d;
  }();
  return d;
}

const RecordDef<CatalogSchema>& CatalogSchema::Def() {
  using S = CatalogSchema;
  static const auto d = [] {
    RecordDef<S> d;
    d.J(&S::ID, "id")
        .J(&S::Name, "name")
        .J(&S::Type, "type")
        .J(&S::User, "user")
        .J(&S::ParentId, "parentId")
        .J(&S::Parent, "parent")
        .J(&S::Order, "order")
        .J(&S::CreateTime, "createTime")
        .J(&S::Site, "site");
    return d;
  }();
  return d;
}

Catalog CatalogSchema::ToEntity() const {
  Catalog c;
  c.ID = ID;
  c.Name = Name;
  c.Type = OptText(Type);
  // The parent comes from the Parent object, not from ParentId: {"id":"p1"} stores "p1". If Parent
  // is no map, or its id is missing or not a string, the row's parent stays at its default.
  if (const json::Value* id = Parent.is_map_kind() ? Parent.find("id") : nullptr; id && id->is_string())
    c.Parent = *id->if_string();
  c.Order = Order;
  // A missing user or site leaves the id empty. No step here can fail, hence the plain return
  // type.
  if (User) c.UserID = User->ID;
  if (Site) c.SiteID = Site->ID;
  return c;
}

errors::Result<CatalogSchema*> CatalogSchema::FromEntity(const Catalog* c) {
  if (!c) return errors::Err(errors::New("catalog is nil"));
  ID = c->ID;
  Name = c->Name;
  Type = TextOf(c->Type);
  ParentId = c->Parent;
  // The id is copied above in any case; the object is replaced just when the row has one loaded.
  if (!c->ParentObj.is_null()) Parent = c->ParentObj;
  Order = c->Order;
  CreateTime = FormatRecordTime(c->CreateTime);
  errors::Result<void> r;
  if (!(r = FromRel(User, c->User, "catalog field user err, %s")) ||
      !(r = FromRel(Site, c->Site, "Catalog field Site err, %s")))
    return errors::Err(r.error());
  return this;
}

}  // namespace nb::service::entitys
