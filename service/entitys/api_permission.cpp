/*
 * Carries a refused API call between its database row and its JSON form. The field tables tie
 * members to columns or keys, and two converters move the values. ToEntity keeps just the id of
 * the user object and turns the time text into a record time; FromEntity formats the time and
 * brings the user object back. Both return a Result, since the time or the user may fail to
 * convert.
 */
#include "service/entitys/api_permission.h"

#include "service/entitys/utc_time.h"

namespace nb::service::entitys {

using T = SqlType;

// The column "user" holds the user's id and has the key "userID"; the loaded user object is a
// separate member registered through Mem, so it is no column.
NB_RECORD_DEF(APIPermission,
              .F(&S::ID, Col("id").Primary().Comment("接口越权调用唯一标识"))
                  .F(&S::RemoteAddr, Col("remoteAddr").Comment("ip"))
                  .F(&S::Url, Col("url").Comment("接口路径"))
                  .F(&S::Method, Col("method").Comment("请求方法"))
                  .F(&S::Content, Col("content").Comment("操作内容"))
                  .F(&S::UserID, Col("user").Key("userID").Size(24).Index("idx_user").Comment("用户ID"))
                  .F(&S::User, Mem("user"))
                  .F(&S::Time, Col("time", T::Time).NotNull().OnCreate().Index("idx_time", true).Comment("创建时间")))

NB_RECORD_DEF(APIPermissionSchema, .J(&S::ID, "id")
                                       .J(&S::Url, "url")
                                       .J(&S::Method, "method")
                                       .J(&S::Content, "content")
                                       .J(&S::User, "user")
                                       .J(&S::Time, "time")
                                       .J(&S::RemoteAddr, "remoteAddr"))

errors::Result<APIPermission> APIPermissionSchema::ToEntity() const {
  APIPermission p;
  p.ID = ID;
  p.RemoteAddr = OptText(RemoteAddr);
  p.Url = OptText(Url);
  p.Method = OptText(Method);
  p.Content = OptText(Content);
  NB_TRY(PutTime(p.Time, Time, "", true));
  p.UserID = IDOf(User);
  return p;
}

errors::Result<APIPermissionSchema*> APIPermissionSchema::FromEntity(const APIPermission* p) {
  if (!p) return errors::Err(errors::New("apimermission is nil"));
  ID = p->ID;
  Url = TextOf(p->Url);
  Method = TextOf(p->Method);
  Content = TextOf(p->Content);
  RemoteAddr = TextOf(p->RemoteAddr);
  Time = FormatUTCRecordTime(p->Time);
  NB_TRY(FromRel(User, p->User, "apimermission field user err, %s"));
  // Without a loaded user the id would be lost to the reader, so a stub with nothing but the id
  // stands in: UserID "u1" and no User give a user whose ID is "u1".
  if (!User && !p->UserID.empty()) {
    User = std::make_shared<UserSchema>();
    User->ID = p->UserID;
  }
  return this;
}

}  // namespace nb::service::entitys
