/*
 * Turns a subscription's token into a filled Viewer, in steps that each end in a refusal when they
 * fail: parse the token, match it to the project, settle whether the user is an administrator,
 * load his row scope. The caller sets v.Ctx and v.Project beforehand. Fields are written as the
 * steps succeed, so a refused viewer may be partly filled.
 */
#include "internal/app/bll/realtime/b_realtime_login.h"

#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/module/require.h"
#include "logger/logger.h"
#include "service/pkg/auth/auth.h"

namespace nb::internal::app::bll::realtime {

errors::Result<std::shared_ptr<Gate>> Gate::New(Deps d) {
  NB_TRY(module::Check("bll::realtime::Gate", {module::Required("Auth", d.Auth), module::Required("Roles", d.Roles),
                                               module::Required("Rows", d.Rows)}));
  return std::shared_ptr<Gate>(new Gate(std::move(d)));
}

std::optional<Refusal> Gate::Admit(const std::string& token, bool scope, Viewer& v) const {
  auto user = d_.Auth->ParseUserID(v.Ctx, token);
  if (!user) return Refusal{"user", "获取当前用户ID失败:" + user.error().Error()};
  if (auto same = service::pkg::auth::CheckTokenFor(*user, v.Project); !same)
    return Refusal{"user", "获取当前用户ID失败:" + same.error().Error()};
  v.UserID = user->UserID;
  // An unset root name matches nobody; a match spares the role lookup.
  if (!d_.RootUserName.empty() && v.UserID == d_.RootUserName) {
    v.Admin = true;
  } else {
    auto admin = d_.Roles->AdminRoleCheck(v.Ctx, v.Project, v.UserID);
    if (!admin) return Refusal{"user", "获取当前用户登录信息失败:" + admin.error().Error()};
    v.Admin = *admin;
  }
  if (!scope || v.Admin) return std::nullopt;
  const std::string msg = "用户权限信息中资产编号字段不存在或类型错误";
  auto ids = d_.Rows->GetFilterIDs(Caller{.Ctx = v.Ctx, .ProjectID = v.Project, .UserID = v.UserID});
  if (!ids) {
    logger::WithContext(v.Ctx).Warnf("%s", msg);
    return Refusal{"id", msg};
  }
  v.Scope = std::move(*ids);
  return std::nullopt;
}

}  // namespace nb::internal::app::bll::realtime
