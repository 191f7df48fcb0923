#include "internal/app/bll/b_table_data.h"

#include <vector>

#include "internal/app/model/model/m_dashboard.h"
#include "internal/app/model/model/m_setting.h"
#include "internal/app/model/model/m_user.h"
#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/entitys/user.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

errors::Result<std::shared_ptr<TableData>> TableData::New(TableData parts) {
  if (auto r = module::Check("bll::TableData", {module::Required("RoleModel", parts.RoleModel),
                                                module::Required("TableSchemaModel", parts.TableSchemaModel),
                                                module::Required("TableDataModel", parts.TableDataModel),
                                                module::Required("Clock", parts.Clock)});
      !r)
    return errors::Err(r.error());
  // the data accesses of the permission context, from the store when the
  // wiring gives none
  if (parts.DB) {
    if (!parts.UserModel) {
      auto m = model::User::New(parts.DB);
      NB_TRY(m);
      parts.UserModel = *m;
    }
    if (!parts.SettingModel) {
      auto m = model::Setting::New(parts.DB);
      NB_TRY(m);
      parts.SettingModel = *m;
    }
    if (!parts.DashboardModel) {
      auto m = model::Dashboard::New(parts.DB);
      NB_TRY(m);
      parts.DashboardModel = *m;
    }
  }
  return std::make_shared<TableData>(std::move(parts));
}

json::Time TableData::Now() const { return service::util::timex::Now(*Clock); }

}  // namespace nb::internal::app::bll
