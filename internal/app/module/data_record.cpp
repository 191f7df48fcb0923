// Saved data-analysis queries: data access, logic and the routes under
// "/dataRecord".

#include "internal/app/api/a_data_record.h"
#include "internal/app/bll/b_data_record.h"
#include "internal/app/model/model/m_data_record.h"
#include "internal/app/model/model/depts/m_dept.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/module/module.h"
#include "internal/app/router/router.h"

namespace nb::internal::app::module {

// Builds the saved data queries from the model up, shares the logic and offers its routes. It must
// run after the departments, since BuildDept is where the department model is shared.
errors::Result<void> BuildDataRecord(Deps& d, Offer& o) {
  constexpr std::string_view kName = "dataRecord";
  auto roles = d.Need<model::Role>(kName, "model::Role");
  NB_TRY(roles);
  // The shared model is taken rather than a new one built from the database, so this module works
  // on the same object as the department logic.
  auto depts = d.Need<model::Dept>(kName, "model::Dept");
  NB_TRY(depts);
  auto model = model::DataRecord::New(d.DB);
  NB_TRY(model);
  // Roles, departments and the root user's name are handed over together, so the logic has what it
  // needs to tell callers apart.
  auto logic = bll::DataRecord::New(
      {.DataRecordModel = *model, .RoleModel = *roles, .DeptModel = *depts, .RootUserName = d.Conf->App.Root.UserName});
  NB_TRY(logic);
  NB_ASSIGN_OR_RETURN(
      auto handler,
      api::DataRecord::New(
          {.Auth = d.Auth, .DataRecordBll = *logic, .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout)}));
  d.Share<bll::DataRecord>(*logic);
  // The closure holds the handler, which would otherwise end with this function.
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("dataRecord");
    g.GET("", router::Bind(handler, &api::DataRecord::Query));
    g.POST("", router::Bind(handler, &api::DataRecord::Create));
    g.GET(":id", router::Bind(handler, &api::DataRecord::Get));
    g.PATCH(":id", router::Bind(handler, &api::DataRecord::Update));
    g.PUT(":id", router::Bind(handler, &api::DataRecord::Replace));
    g.DELETE(":id", router::Bind(handler, &api::DataRecord::Delete));
  });
  return {};
}

}  // namespace nb::internal::app::module
