/*
 * Decides whether a realtime viewer is let in and fills in who it is. Admit reads the user from
 * the token, checks the token against the project, settles the admin flag and, for a non-admin
 * when a scope is asked for, loads the permitted ids. A Refusal ends it at the first failing step;
 * nullopt admits.
 */
#include "internal/app/bll/b_realtime_login.h"

#include "internal/app/bll/b_row_context.h"
#include "internal/app/model/model/m_role.h"
#include "logger/logger.h"
#include "service/pkg/auth/auth.h"

namespace nb::internal::app::bll::realtime {

std::optional<Refusal> Gate::Admit(const std::string& token, bool scope, Viewer& v) const {
  if (!Auth) return Refusal{"user", "获取当前用户ID失败:token service unavailable"};
  auto user = Auth->ParseUserID(v.Ctx, token);
  if (!user) return Refusal{"user", "获取当前用户ID失败:" + user.error().Error()};
  if (auto same = service::pkg::auth::CheckTokenFor(*user, v.Project); !same)
    return Refusal{"user", "获取当前用户ID失败:" + same.error().Error()};
  v.UserID = user->UserID;
  // An empty root name matches nobody; a match skips the role store, so it works without Roles.
  if (!RootUserName.empty() && v.UserID == RootUserName) {
    v.Admin = true;
  } else {
    if (!Roles) return Refusal{"user", "获取当前用户登录信息失败:role store unavailable"};
    auto admin = Roles->AdminRoleCheck(v.Ctx, v.Project, v.UserID);
    if (!admin) return Refusal{"user", "获取当前用户登录信息失败:" + admin.error().Error()};
    v.Admin = *admin;
  }
  if (!scope || v.Admin) return std::nullopt;
  const std::string msg = "用户权限信息中资产编号字段不存在或类型错误";
  if (!Rows) return Refusal{"id", msg};
  auto ids = Rows->GetFilterIDs(Caller{.Ctx = v.Ctx, .ProjectID = v.Project, .UserID = v.UserID});
  if (!ids) {
    logger::WithContext(v.Ctx).Warnf("%s", msg);
    return Refusal{"id", msg};
  }
  v.Scope = std::move(*ids);
  return std::nullopt;
}

}  // namespace nb::internal::app::bll::realtime
