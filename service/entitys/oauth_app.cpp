/*
 * Defines the member tables of an OAuth application's row and its JSON twin, and copies one into
 * the other. The row keeps all but the id and name optional while the twin uses plain texts, so
 * ToEntity passes the other five through OptText and FromEntity through TextOf. A new column that
 * is to reach JSON needs a member in both structs, both tables and both copies.
 */
#include "service/entitys/oauth_app.h"

namespace nb::service::entitys {

NB_RECORD_DEF(OauthApp, .F(&S::ID, Col("id").Primary().Comment("应用ID"))
                            .F(&S::Name, Col("name").NotNull().Unique().Comment("应用名称"))
                            .F(&S::Clientid, Col("clientid").Comment("客户端ID"))
                            .F(&S::Clientsecret, Col("clientsecret").Comment("客户端密钥"))
                            .F(&S::Domain, Col("domain").Comment("回调接口地址前缀"))
                            .F(&S::RedirectUri, Col("redirect_uri").Comment("回调接口"))
                            .F(&S::PlatformUri, Col("platform_uri").Comment("平台地址")))

NB_RECORD_DEF(OauthAppSchema, .J(&S::ID, "id")
                                  .J(&S::Name, "name")
                                  .J(&S::Clientid, "clientid")
                                  .J(&S::Clientsecret, "clientsecret")
                                  .J(&S::Domain, "domain")
                                  .J(&S::RedirectUri, "redirect_uri")
                                  .J(&S::PlatformUri, "platform_uri"))

errors::Result<OauthApp> OauthAppSchema::ToEntity() const {
  OauthApp a;
  a.ID = ID;
  a.Name = Name;
  a.Clientid = OptText(Clientid);
  a.Clientsecret = OptText(Clientsecret);
  a.Domain = OptText(Domain);
  a.RedirectUri = OptText(RedirectUri);
  a.PlatformUri = OptText(PlatformUri);
  return a;
}

// Refuses a null row before any member is written. Otherwise it fills this object and returns its
// own address, so the result owns nothing.
errors::Result<OauthAppSchema*> OauthAppSchema::FromEntity(const OauthApp* a) {
  if (!a) return errors::Err(errors::New("oauthApp is nil"));
  ID = a->ID;
  Name = a->Name;
  Clientid = TextOf(a->Clientid);
  Clientsecret = TextOf(a->Clientsecret);
  Domain = TextOf(a->Domain);
  RedirectUri = TextOf(a->RedirectUri);
  PlatformUri = TextOf(a->PlatformUri);
  return this;
}

}  // namespace nb::service::entitys
