/*
 * Declares an OAuth application twice: as a table row with optional texts and as a JSON twin with
 * plain ones. Data moves between them through the twin's ToEntity and FromEntity; the row knows
 * nothing of the twin.
 */
#pragma once
// OAuth client applications of the platform.

#include "service/entitys/general.h"

namespace nb::service::entitys {

struct OauthApp : RowBase<OauthApp> {
  std::string ID;
  std::string Name;
  OptStr Clientid;
  OptStr Clientsecret;
  OptStr Domain;
  OptStr RedirectUri;
  OptStr PlatformUri;
  static std::string TableName() { return "oauth_app"; }
  static const RecordDef<OauthApp>& Def();
};

struct OauthAppSchema : JsonBase<OauthAppSchema> {
  std::string ID;
  std::string Name;
  std::string Clientid;
  std::string Clientsecret;
  std::string Domain;
  std::string RedirectUri;
  std::string PlatformUri;
  static const RecordDef<OauthAppSchema>& Def();
  errors::Result<OauthApp> ToEntity() const;  // never fails
  errors::Result<OauthAppSchema*> FromEntity(const OauthApp* row);
};

}  // namespace nb::service::entitys
