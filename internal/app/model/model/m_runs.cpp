/*
 * Gives out the store's hold for one job of one project, or nothing while another run has it. New
 * refuses a null store, so Take uses it unchecked.
 */
#include "internal/app/model/model/m_runs.h"

#include "internal/app/model/model/m_wrap.h"

namespace nb::internal::app::model {

errors::Result<std::shared_ptr<Runs>> Runs::New(std::shared_ptr<service::reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::Runs", "DB"));
  return std::shared_ptr<Runs>(new Runs(std::move(store)));
}

std::optional<Runs::Hold> Runs::Take(std::string_view project, std::string_view job) const {
  return store_->TryHoldRun(project, job);
}

}  // namespace nb::internal::app::model
