/*
 * Builds a Dashboard over the store and returns it as its DashboardGet base, passing on the error
 * for a null store.
 */
#include "internal/app/model/model/m_dashboard_get.h"

#include "internal/app/model/model/m_dashboard.h"

namespace nb::internal::app::model {

errors::Result<std::shared_ptr<DashboardGet>> NewDashboardGet(std::shared_ptr<service::reldb::Store> store) {
  auto d = Dashboard::New(std::move(store));
  NB_TRY(d);
  return std::shared_ptr<DashboardGet>(*d);
}

}  // namespace nb::internal::app::model
