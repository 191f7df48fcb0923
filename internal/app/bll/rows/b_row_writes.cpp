/*
 * Holds the construction of the row writes and their time source. New checks the six required
 * collaborators before it moves deps into the object; the optional ones may stay null.
 */
#include "internal/app/bll/rows/b_row_writes.h"

#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/entitys/user.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

errors::Result<std::shared_ptr<RowWrites>> RowWrites::New(Deps deps) {
  NB_TRY(module::Check(
      "bll::RowWrites",
      {module::Required("RoleModel", deps.RoleModel), module::Required("TableSchemaModel", deps.TableSchemaModel),
       module::Required("TableDataModel", deps.TableDataModel), module::Required("Reads", deps.Reads),
       module::Required("Context", deps.Context), module::Required("Clock", deps.Clock)}));
  return std::shared_ptr<RowWrites>(new RowWrites(std::move(deps)));
}

// Dereferences the clock without a test, relying on New having refused a null one.
json::Time RowWrites::Now() const { return service::util::timex::Now(*d_.Clock); }

}  // namespace nb::internal::app::bll
