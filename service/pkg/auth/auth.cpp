/*
 * Decides whether a token's type and project fit a request, and carries the custom claim to and
 * from JSON. Both sides meet in TokenType: the JSON methods write and read it, and CheckTokenFor
 * judges it before it looks at the project.
 */
#include "service/pkg/auth/auth.h"

namespace nb::service::pkg::auth {

const errors::ResponseError ErrInvalidToken =
    errors::MakeOwn(401, "", errors::kCodeTokenInvalid, std::nullopt, "无效令牌或者签名方法");
const errors::ResponseError ErrUnknownTokenType =
    errors::MakeOwn(401, "", errors::kCodeTokenInvalid, std::nullopt, "未知token类型");
const errors::ResponseError ErrProjectMismatch =
    errors::MakeOwn(401, "", errors::kCodeTokenProject, std::nullopt, "元数据中项目id与认证中项目id不一致");

errors::Result<void> CheckTokenFor(const TokenUser& user, std::string_view project) {
  // A null Custom counts as an empty type, which ends in ErrUnknownTokenType.
  const std::string_view type = user.Custom ? std::string_view(user.Custom->TokenType) : std::string_view();
  if (type == kTokenTypeSpm) return {};
  if (type != kTokenTypeProject) return errors::Err(ErrUnknownTokenType);
  if (user.ProjectID != project) return errors::Err(ErrProjectMismatch);
  return {};
}

void Custom::MarshalJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("tokenType");
  w.String(TokenType);
  w.EndObject();
}

errors::Result<void> Custom::UnmarshalJSON(const json::Value& v) {
  if (v.is_null()) return {};
  if (!v.is_map_kind()) return errors::Err(errors::Plain("json: cannot unmarshal custom claim: not an object"));
  // Without the key, TokenType keeps its value and the read succeeds.
  if (const json::Value* t = v.find("tokenType")) return json::Read(*t, TokenType);
  return {};
}

}  // namespace nb::service::pkg::auth
