#include "internal/app/model/model/dashboards/m_dashboard_get.h"

#include "internal/app/model/model/dashboards/m_dashboard.h"

namespace nb::internal::app::model {

namespace {

// The dashboard store's read, where a dashboard that is not there (or a
// project that never stored one) is ErrNotFound.
class StoredDashboardGet final : public DashboardGet {
 public:
  explicit StoredDashboardGet(std::shared_ptr<Dashboard> d) : d_(std::move(d)) {}
  errors::Result<service::entitys::Dashboard> Get(const nb::logger::Context& ctx, std::string_view project,
                                                  const std::string& id) override {
    auto row = d_->Get(ctx, project, id);
    if (!row) {
      if (row.error().StatusCode == 404) return errors::Err(errors::ErrNotFound);
      return row;
    }
    if (row->ID.empty()) return errors::Err(errors::ErrNotFound);
    return row;
  }

 private:
  std::shared_ptr<Dashboard> d_;
};

}  // namespace

errors::Result<std::shared_ptr<DashboardGet>> NewDashboardGet(std::shared_ptr<service::reldb::Store> store) {
  auto d = Dashboard::New(std::move(store));
  NB_TRY(d);
  return std::shared_ptr<DashboardGet>(std::make_shared<StoredDashboardGet>(*d));
}

}  // namespace nb::internal::app::model
