// The catalog tree: data access, logic and the routes under "/catalog".

#include "internal/app/api/a_catalog.h"
#include "internal/app/bll/b_catalog.h"
#include "internal/app/bll/definitions/b_table_schema.h"
#include "internal/app/model/model/m_catalog.h"
#include "internal/app/module/module.h"
#include "internal/app/router/router.h"
#include "internal/app/grpc/provider/g_services.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::module {

// Builds the catalog tree from its model up and offers it over HTTP and gRPC. Both ways in use the
// one logic object, which is also shared for other modules such as the restore of a backup. The
// table definitions must have been built first, because the catalog logic is given their logic.
errors::Result<void> BuildCatalog(Deps& d, Offer& o) {
  constexpr std::string_view kName = "catalog";
  // Need makes the build fail with this module's name when the table logic is not there, rather
  // than leave the catalog without it.
  auto tables = d.Need<bll::TableSchema>(kName, "bll::TableSchema");
  NB_TRY(tables);
  auto model = model::Catalog::New(d.DB);
  NB_TRY(model);
  auto logic = bll::Catalog::New({.CatalogModel = *model, .TableBll = *tables, .Clock = d.Clock});
  NB_TRY(logic);
  NB_ASSIGN_OR_RETURN(
      auto handler,
      api::Catalog::New(
          {.Auth = d.Auth, .CatalogBll = *logic, .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout)}));
  d.Share<bll::Catalog>(*logic);
  NB_ASSIGN_OR_RETURN(auto served, provider::CatalogProvider::New({.F = o.Grpc.Frame(), .CatalogBll = *logic}));
  o.Grpc.Provide<router::CatalogProvider>(served);
  // The routes keep the handler alive through the captured pointer. PATCH and PUT are separate
  // operations, Update and Replace.
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("catalog");
    g.GET("", router::Bind(handler, &api::Catalog::Query));
    g.GET(":id", router::Bind(handler, &api::Catalog::Get));
    g.POST("", router::Bind(handler, &api::Catalog::Create));
    g.PATCH(":id", router::Bind(handler, &api::Catalog::Update));
    g.PUT(":id", router::Bind(handler, &api::Catalog::Replace));
    g.DELETE(":id", router::Bind(handler, &api::Catalog::Delete));
  });
  return {};
}

}  // namespace nb::internal::app::module
