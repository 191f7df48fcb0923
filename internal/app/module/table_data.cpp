// Work-table rows: so far the caller's permission context; the row routes
// and gRPC service join here with their issue.

#include "internal/app/bll/b_table_data.h"
#include "internal/app/module/module.h"

namespace nb::internal::app::module {

errors::Result<void> BuildTableData(Deps& d, Offer&) {
  auto roles = d.Need<model::Role>("tableData", "model::Role");
  if (!roles) return errors::Err(roles.error());
  auto td = bll::TableData::New({.RoleModel = *roles, .RedisDB = d.RedisDB, .RootUserName = d.Conf->App.Root.UserName});
  if (!td) return errors::Err(td.error());
  d.Share(*td);
  return {};
}

}  // namespace nb::internal::app::module
