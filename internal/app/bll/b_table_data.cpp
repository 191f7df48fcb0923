#include "internal/app/bll/b_table_data.h"

#include <vector>

#include "internal/app/bll/b_role.h"
#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/entitys/user.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

namespace {

constexpr std::string_view kAdminRoleName = "超级管理员";

void EraseFirst(std::string& s, std::string_view what) {
  if (auto at = s.find(what); at != std::string::npos) s.erase(at, what.size());
}

json::Value Texts(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

errors::Result<json::Map> TableData::GetCurrentUserInfo(const nb::logger::Context& ctx, std::string_view project,
                                                        const std::string& userId) {
  // No login cache holds contexts yet, so every call computes the context
  // from the user's row and roles.
  auto sources = RoleModel->UserWithRoles(ctx, project, userId);
  if (!sources) return errors::Err(sources.error());
  const entitys::User& user = sources->user;
  const std::vector<entitys::UserRole>& userRoles = sources->links;
  const std::vector<entitys::Role>& roles = sources->roles;

  bool isSuper = !userId.empty() && userId == RootUserName;
  for (const auto& ro : roles)
    if (ro.Name == kAdminRoleName) isSuper = true;

  // The roles' permissions before the user's own, each once.
  std::vector<std::string> permissions;
  if (!isSuper) {
    entitys::User withRoles = user;
    withRoles.Roles = roles;
    auto list = GetPermissionList(withRoles);
    if (!list) return errors::Err(list.error());
    permissions = std::move(*list);
  }

  // A permission naming a work table is "ext_" and the table id, optionally
  // followed by "." and an action.
  std::vector<std::string> dataFilter, tableFilter, dashView, dashEdit, dashDelete;
  bool detailDashboard = false;
  for (const auto& key : permissions) {
    if (key == "model.view" || key == "table.view" || key == "event.view" || key == "dashboard.view")
      dataFilter.push_back(key);
    if (key.find("ext") != std::string::npos) {
      dataFilter.push_back(key);
      std::string t = key;
      EraseFirst(t, "ext_");
      tableFilter.push_back(std::move(t));
    }
    if (key.size() >= 10 && key.starts_with("dashboard_")) {
      auto strip = [&](std::string_view suffix) {
        std::string d = key;
        EraseFirst(d, "dashboard_");
        EraseFirst(d, suffix);
        return d;
      };
      if (key.ends_with(".view"))
        dashView.push_back(strip(".view"));
      else if (key.ends_with(".edit"))
        dashEdit.push_back(strip(".edit"));
      else if (key.ends_with(".delete"))
        dashDelete.push_back(strip(".delete"));
      else if (key == "dashboard_detailFilter")
        detailDashboard = true;
    }
  }

  std::vector<std::string> ownRoles;
  for (const auto& l : userRoles) ownRoles.push_back(l.RoleId);
  json::Map info;
  info["id"] = json::Value(user.ID);
  info["username"] = json::Value(user.Name);
  info["permissions"] = Texts(permissions);
  info["isSuper"] = json::Value(isSuper);
  info["roles"] = ownRoles.empty() ? json::Value(nullptr) : Texts(ownRoles);
  info["email"] = json::Value(user.Email.value_or(""));
  info["dataFilterPermission"] = Texts(dataFilter);
  info["tableFilterPermission"] = Texts(tableFilter);
  info["dashboardFilterViewPermission"] = Texts(dashView);
  info["dashboardFilterEditPermission"] = Texts(dashEdit);
  info["dashboardFilterDeletePermission"] = Texts(dashDelete);
  info["hasDetailDashboardVerify"] = json::Value(detailDashboard);
  // Only the application login's own result says true.
  info["isApp"] = json::Value(false);
  info["onlyNode"] = json::Value(user.OnlyNode.value_or(false));
  // The department tree, visible-row and warning scopes, owned dashboards
  // and the menu trimming join this context with the row-visibility work.
  info["isAdmin"] = json::Value(userId == RootUserName);
  return info;
}

errors::Result<std::shared_ptr<TableData>> TableData::New(TableData parts) {
  if (auto r = module::Check("bll::TableData", {module::Required("RoleModel", parts.RoleModel),
                                                module::Required("TableSchemaModel", parts.TableSchemaModel),
                                                module::Required("TableDataModel", parts.TableDataModel)});
      !r)
    return errors::Err(r.error());
  return std::make_shared<TableData>(std::move(parts));
}

}  // namespace nb::internal::app::bll
