// Flow triggering: where table-event flows come from and how they start. The
// peer-service client supplies the hooks with its issue; until then they are
// empty and no flow starts.

#include "internal/app/module/module.h"
#include "service/flow/flow.h"

namespace nb::internal::app::module {

errors::Result<void> BuildFlow(Deps& d, Offer&) {
  d.Share(std::make_shared<service::flow::TableFlowHooks>());
  return {};
}

}  // namespace nb::internal::app::module
