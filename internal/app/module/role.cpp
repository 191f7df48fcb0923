// Roles: so far the role logic other domains use (listing, update); the role
// routes and gRPC service join here with their issue.

#include "internal/app/bll/b_role.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/module/module.h"

namespace nb::internal::app::module {

errors::Result<void> BuildRole(Deps& d, Offer&) {
  auto log = d.Need<model::Log>("role", "model::Log");
  if (!log) return errors::Err(log.error());
  auto store = model::Role::New(d.DB);
  if (!store) return errors::Err(store.error());
  d.Share(*store);
  auto role = bll::Role::New(
      {.RoleModel = *store, .RedisDB = d.RedisDB, .LogModel = *log, .RootUserName = d.Conf->App.Root.UserName});
  if (!role) return errors::Err(role.error());
  d.Share(*role);
  return {};
}

}  // namespace nb::internal::app::module
