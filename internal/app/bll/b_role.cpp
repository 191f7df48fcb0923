#include "internal/app/bll/b_role.h"

#include <algorithm>
#include <string_view>

#include "internal/app/module/require.h"
#include "internal/app/model/model/m_role.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/relate_query.h"
#include "service/entitys/log.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

constexpr std::string_view kAdminRoleName = "超级管理员";
constexpr std::int64_t kCodeBlankName = 120010002;
constexpr std::int64_t kCodeNameTaken = 120010003;
constexpr std::int64_t kCodeEmptyUserID = 120060001;
constexpr std::int64_t kCodeRoleWrite = 120020016;
constexpr std::string_view kLogRoleEdit = "角色修改";

bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// The text of member key of a JSON object, "" when absent or not a text.
std::string TextMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v && v->is_string() ? *v->if_string() : std::string();
}

// A record as a JSON object (encoded, then decoded).
template <class T>
errors::Result<json::Value> AsObject(const T& t) {
  return json::ToValue(t);
}

}  // namespace

errors::Result<std::pair<std::int64_t, std::vector<entitys::RoleSchema>>> Role::Query(
    const nb::logger::Context& ctx, std::string_view project, const std::string& userId, reldb::QueryOption query) {
  // Roles written without a disabled flag read as enabled from now on.
  if (auto r = RoleModel->EnableUnflagged(ctx, project); !r) return errors::Err(r.error());

  if (userId != RootUserName) {
    auto admin = RoleModel->AdminRoleCheck(ctx, project, userId);
    if (!admin) return errors::Err(admin.error());
    if (!*admin) {
      auto ids = RoleModel->RoleIDsOfUser(ctx, project, userId);
      if (!ids) return errors::Err(ids.error());
      json::Value filter(std::move(query.Filter));
      if (auto r = pkg::utils::RelateFieldQueryToIDQuery(filter, "and", "$in", *ids); !r) return errors::Err(r.error());
      query.Filter = filter.is_map_kind() ? std::move(*filter.if_map()) : json::Map{};
    }
  }
  // Member projections ("users", "users.<field>") and the member and time
  // conditions of the filter ("usersId", "createTime") belong to the role
  // listing of the role routes; these callers read plain role columns.
  for (auto it = query.Project.begin(); it != query.Project.end();) {
    if (it->first == "users" || it->first.starts_with("users.") || it->first == "uid")
      it = query.Project.erase(it);
    else
      ++it;
  }
  query.Project["id"] = json::Value(std::int64_t{1});
  query.Project["name"] = json::Value(std::int64_t{1});
  logger::WithContext(ctx).Debugf("传入角色参数:%+v", json::Marshal(query).value_or(""));

  auto found = RoleModel->Query(ctx, project, std::move(query));
  if (!found) return errors::Err(found.error());
  auto& roles = found->second;
  logger::WithContext(ctx).Debugf("查询到的角色数量:%d,%s,%s", roles.size(), project, "role");
  std::vector<entitys::RoleSchema> out(roles.size());
  for (std::size_t i = 0; i < roles.size(); ++i)
    if (auto r = out[i].FromEntity(&roles[i]); !r) return errors::Err(r.error());
  return std::pair{found->first, std::move(out)};
}

errors::Result<void> Role::Update(const nb::logger::Context& ctx, std::string_view project,
                                  const std::string& remoteAddr, const std::string& requestType,
                                  const std::string& id, const std::string& userId,
                                  const entitys::RoleSchema& role, std::string* field) {
  auto stored = RoleModel->Get(ctx, project, id);
  if (!stored) return errors::Err(stored.error());
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  if (stored->Name == kAdminRoleName)
    return errors::Err(errors::New400Response(kCodeSuperRoleLocked, "不允许修改超级管理员角色"));

  entitys::RoleSchema body = role;
  body.ID = id;
  // The role read cache drops this role here once it exists.

  if (!body.Name.empty()) {
    auto refuse = [&](errors::ResponseError e) {
      if (field) *field = "name";
      return errors::Err(errors::WrapField(e, "name"));
    };
    if (Blank(body.Name)) return refuse(errors::New400Response(kCodeBlankName, ""));
    auto taken = RoleModel->NameTaken(ctx, project, body.Name, id);
    if (!taken) return errors::Err(taken.error());
    if (*taken) return refuse(errors::New400Response(kCodeNameTaken, "名称[%s]已被占用", body.Name));
  }

  body.CreateTime.clear();
  auto row = body.ToEntity();
  if (!row) return errors::Err(row.error());
  // Only a body with members replaces the role's links.
  std::vector<entitys::UserRole> links;
  bool replaceLinks = !body.Users.empty();
  for (const auto& u : body.Users) {
    entitys::UserRole l;
    l.UserId = u.ID;
    l.RoleId = id;
    links.push_back(std::move(l));
  }
  // refused as the failed write it would be, before anything is written
  for (const auto& l : links)
    if (l.UserId.empty())
      return errors::Err(errors::Wrap400Err(errors::New400Response(kCodeEmptyUserID, "用户id为空"), kCodeRoleWrite));
  if (auto r = RoleModel->Update(ctx, project, id, *row, replaceLinks ? &links : nullptr); !r) return r;

  if (requestType != "service") {
    auto after = RoleModel->Get(ctx, project, id);
    if (!after) return errors::Err(after.error());
    entitys::RoleSchema old;
    if (auto r = old.FromEntity(&*after); !r) return errors::Err(r.error());
    writeRoleLog(ctx, project, remoteAddr, userId, kLogRoleEdit, id, body, old);
  }
  // ... and drops it again here.
  return {};
}

void Role::writeRoleLog(const nb::logger::Context& ctx, std::string_view project, const std::string& remoteAddr,
                        const std::string& userId, std::string_view type, const std::string& roleId,
                        const entitys::RoleSchema& data, const entitys::RoleSchema& old) {
  if (!LogModel) return;
  auto dataObj = AsObject(data);
  auto oldObj = AsObject(old);
  if (!dataObj || !oldObj) return;
  std::string name = TextMember(*oldObj, "name");
  if (const json::Value* n = dataObj->find("name"); n && n->is_string()) name = *n->if_string();

  entitys::LogSchema log;
  log.ID = json::ObjectID::New().Hex();
  log.RemoteAddr = remoteAddr;
  log.Type = std::string(type);
  log.Message = std::string(type);
  log.Data = std::move(*dataObj);
  log.OldData = std::move(*oldObj);
  log.User = std::make_shared<entitys::UserSchema>();
  log.User->ID = userId;
  log.Role = std::make_shared<entitys::RoleSchema>();
  log.Role->ID = roleId;
  log.DataTmpName = name;
  log.ObjTmpName = name;
  auto row = log.ToEntity();
  if (!row) return;
  // A failing log never fails the role write.
  (void)LogModel->Create(ctx, project, &*row);
  // The entry is announced on "logHandle" once this object holds the broker client.
}

errors::Result<std::shared_ptr<Role>> Role::New(Role parts) {
  if (auto r = module::Check("bll::Role", {module::Required("RoleModel", parts.RoleModel), module::Required("LogModel", parts.LogModel)});
      !r)
    return errors::Err(r.error());
  return std::make_shared<Role>(std::move(parts));
}

}  // namespace nb::internal::app::bll
