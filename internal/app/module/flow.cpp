// Flow triggering: where table-event flows come from and how they start. The
// peer-service client supplies the hooks with its issue; until then they are
// empty and no flow starts. The script runtime of the flow templates is
// built here and shared: its libraries compile once, at start, and one that
// does not compile stops the start.

#include "internal/app/module/module.h"
#include "jsvm/jsvm.h"
#include "service/flow/flow.h"

namespace nb::internal::app::module {

errors::Result<void> BuildFlow(Deps& d, Offer&) {
  d.Share(std::make_shared<service::flow::TableFlowHooks>());
  auto scripts = jsvm::Runtime::New({.Script = d.Conf ? d.Conf->Script : jsvm::Options{},
                                     .Clock = d.Clock ? d.Clock : service::clock::System(),
                                     .Libraries = jsvm::BundledLibraries()});
  NB_TRY(scripts);
  d.Share(*scripts);
  return {};
}

}  // namespace nb::internal::app::module
