/*
 * Builds the bulk writer only after its required dependencies pass the check, and reads the time
 * through the injected clock.
 */
#include "internal/app/bll/rows/b_row_bulk.h"

#include "internal/app/module/require.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

errors::Result<std::shared_ptr<RowBulk>> RowBulk::New(Deps deps) {
  NB_TRY(module::Check("bll::RowBulk", {module::Required("Writes", deps.Writes),
                                        module::Required("TableSchemaModel", deps.TableSchemaModel),
                                        module::Required("TableDataModel", deps.TableDataModel),
                                        module::Required("Reads", deps.Reads),
                                        module::Required("Context", deps.Context),
                                        module::Required("Clock", deps.Clock)}));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<RowBulk>(new RowBulk(std::move(deps)));
}

// Dereferences the clock without a null test, relying on the check in New.
json::Time RowBulk::Now() const { return service::util::timex::Now(*d_.Clock); }

}  // namespace nb::internal::app::bll
