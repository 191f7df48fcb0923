#include "internal/app/model/model/m_dashboard_get.h"

#include "internal/app/model/model/m_wrap.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace {

class StoreDashboardGet : public DashboardGet {
 public:
  explicit StoreDashboardGet(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  errors::Result<service::entitys::Dashboard> Get(const nb::logger::Context& ctx, std::string_view project,
                                                  const std::string& id) override {
    service::entitys::Dashboard d;
    if (auto r = service::reldb::FindByIDAs(*store_, ctx, project, json::Value(id), d); !r) {
      // A project that never stored a dashboard has none of them.
      if (r.error().StatusCode == 404) return errors::Err(errors::ErrNotFound);
      return errors::Err(r.error());
    }
    if (d.ID.empty()) return errors::Err(errors::ErrNotFound);
    return d;
  }

 private:
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace

errors::Result<std::shared_ptr<DashboardGet>> NewDashboardGet(std::shared_ptr<service::reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::DashboardGet", "DB"));
  return std::shared_ptr<DashboardGet>(std::make_shared<StoreDashboardGet>(std::move(store)));
}

}  // namespace nb::internal::app::model
