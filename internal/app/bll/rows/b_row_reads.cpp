/*
 * Builds the read road once its four required collaborators are present. The check runs before
 * deps is moved from, and the optional ones pass through unchecked, so their users must allow for
 * null.
 */
#include "internal/app/bll/rows/b_row_reads.h"

#include "internal/app/module/require.h"

namespace nb::internal::app::bll {

errors::Result<std::shared_ptr<RowReads>> RowReads::New(Deps deps) {
  NB_TRY(module::Check("bll::RowReads", {module::Required("TableSchemaModel", deps.TableSchemaModel),
                                         module::Required("TableDataModel", deps.TableDataModel),
                                         module::Required("Context", deps.Context),
                                         module::Required("Clock", deps.Clock)}));
  return std::shared_ptr<RowReads>(new RowReads(std::move(deps)));
}

}  // namespace nb::internal::app::bll
