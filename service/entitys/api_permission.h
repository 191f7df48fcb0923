#pragma once
// Records of API calls refused for lack of permission.

#include "service/entitys/user.h"

namespace nb::service::entitys {

struct APIPermission : RowBase<APIPermission> {
  std::string ID;
  OptStr RemoteAddr;
  OptStr Url;
  OptStr Method;
  OptStr Content;
  std::string UserID;
  std::shared_ptr<entitys::User> User;
  OptTime Time;
  static std::string TableName() { return "api_permission"; }
  static const RecordDef<APIPermission>& Def();
};

// Also the payload of the broker message that reports a refused call.
struct APIPermissionSchema : JsonBase<APIPermissionSchema> {
  std::string ID;
  std::string Url;
  std::string Method;
  std::string Content;
  std::shared_ptr<UserSchema> User;
  std::string Time;  // read in UTC
  std::string RemoteAddr;
  static const RecordDef<APIPermissionSchema>& Def();
  errors::Result<APIPermission> ToEntity() const;
  errors::Result<APIPermissionSchema*> FromEntity(const APIPermission* row);
};

}  // namespace nb::service::entitys
