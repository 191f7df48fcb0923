#pragma once
// Data access of dashboards ("dashboard"): the reads other domains need of
// them (the permission context lists the dashboards a user owns; the data
// gateway reads one by id).
//
// Built by Dashboard::New(store); the store is required.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/model/m_dashboard_get.h"
#include "logger/context.h"
#include "service/entitys/dashboard.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

class Dashboard : public DashboardGet {
 public:
  static errors::Result<std::shared_ptr<Dashboard>> New(std::shared_ptr<service::reldb::Store> store);

  // One dashboard by id; an id without a row fails with ErrNotFound.
  errors::Result<service::entitys::Dashboard> Get(const nb::logger::Context& ctx, std::string_view project,
                                                  const std::string& id) override;
  // The dashboards of the option (its filter, projection, sort and page).
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::Dashboard>>> Query(
      const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query);

 private:
  explicit Dashboard(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
