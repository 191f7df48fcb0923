// Operation logs: so far the data access the other domains write their logs
// through; the log routes join here with their issue.

#include "internal/app/model/model/m_log.h"
#include "internal/app/module/module.h"

namespace nb::internal::app::module {

errors::Result<void> BuildLog(Deps& d, Offer&) {
  auto m = model::Log::New(d.DB);
  NB_TRY(m);
  d.Share(*m);
  return {};
}

}  // namespace nb::internal::app::module
