#pragma once
// The read of one dashboard the login logic needs (share logs, login
// pages): an interface, so that the dashboard domain can serve it with its
// related records, and its plain store form.

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/dashboard.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

class DashboardGet {
 public:
  virtual ~DashboardGet() = default;
  // The dashboard with the id; an id without one is ErrNotFound.
  virtual errors::Result<service::entitys::Dashboard> Get(const nb::logger::Context& ctx, std::string_view project,
                                                          const std::string& id) = 0;
};

// The dashboard store's read, with its related records.
errors::Result<std::shared_ptr<DashboardGet>> NewDashboardGet(std::shared_ptr<service::reldb::Store> store);

}  // namespace nb::internal::app::model
