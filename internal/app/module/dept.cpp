// Departments: data access, logic and the routes of "/core/department".

#include "internal/app/api/a_dept.h"
#include "internal/app/bll/b_dept.h"
#include "internal/app/model/model/depts/m_dept.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/module/module.h"
#include "internal/app/router/router.h"
#include "internal/app/grpc/provider/g_services.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::module {

namespace {
// The departments held by work-table rows, read by the row data access.
bll::Dept::RowDepartments RowDepartments(std::shared_ptr<model::TableData> rows) {
  // The row access is captured as a shared pointer, because the returned function is kept by the
  // department logic and called long after this one has returned.
  return [rows](const nb::logger::Context& ctx, std::string_view project, const std::vector<std::string>& ids,
                const service::entitys::TableSchema& def) {
    // The query takes its ids as a JSON list, so the strings are copied into one; no ids give an
    // empty list, which is still passed on.
    json::Array list(ids.begin(), ids.end());
    return rows->QueryTableDataDept(ctx, project, list, def);
  };
}
}  // namespace

// Builds the department logic over its own model, the shared roles and the work-table rows, then
// shares both model and logic. BuildDataRecord asks for the model with Need, so this has to run
// before it.
errors::Result<void> BuildDept(Deps& d, Offer& o) {
  constexpr std::string_view kName = "dept";
  auto model = model::Dept::New(d.DB);
  NB_TRY(model);
  auto roles = d.Need<model::Role>(kName, "model::Role");
  NB_TRY(roles);
  auto rows = d.Need<model::TableData>(kName, "model::TableData");
  NB_TRY(rows);
  // RefreshUserInfo is handed over empty, so the logic gets no such callback from here. Rows are
  // reached only through the function made above, which keeps the row model's type out of the
  // logic.
  auto logic = bll::Dept::New({.DeptModel = *model,
                               .RoleModel = *roles,
                               .QueryTableDataDept = RowDepartments(*rows),
                               .Keys = std::make_shared<model::Keys>(d.RedisDB),
                               .RefreshUserInfo = {},
                               .RootUserName = d.Conf->App.Root.UserName});
  NB_TRY(logic);
  NB_ASSIGN_OR_RETURN(auto handler, api::Dept::New({.Auth = d.Auth,
                                                    .DeptBll = *logic,
                                                    .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout)}));
  // Two layers are shared: the model for modules that read departments directly, the logic for
  // those that go through its rules, such as a restore.
  d.Share<model::Dept>(*model);
  d.Share<bll::Dept>(*logic);
  NB_ASSIGN_OR_RETURN(auto served, provider::DeptProvider::New({.F = o.Grpc.Frame(), .DeptBll = *logic}));
  o.Grpc.Provide<router::DeptProvider>(served);

  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("department");
    g.GET("", router::Bind(handler, &api::Dept::Query));
    g.GET(":id", router::Bind(handler, &api::Dept::Get));
    g.POST("", router::Bind(handler, &api::Dept::Create));
    g.POST("recursion", router::Bind(handler, &api::Dept::RecursionFindDept));
    // Unlike ":id", the "*id" wildcard takes the whole rest of the path, so PATCH requests of more
    // than one shape arrive at GetHandler, which has to sort them out itself.
    g.PATCH("*id", router::Bind(handler, &api::Dept::GetHandler));
    g.PUT(":id", router::Bind(handler, &api::Dept::Replace));
    g.DELETE(":id", router::Bind(handler, &api::Dept::Delete));
  });
  return {};
}

}  // namespace nb::internal::app::module
