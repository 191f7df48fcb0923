// System variables: data access, logic and the routes under
// "/systemVariable". Shared for the data gateway's reads.

#include "internal/app/api/a_system_variable.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/bll/b_system_variable.h"
#include "internal/app/model/model/records/m_record_reads.h"
#include "internal/app/module/module.h"
#include "internal/app/module/require.h"
#include "internal/app/router/router.h"
#include "internal/app/grpc/provider/g_services.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::module {

// Builds the system variables from storage to HTTP and gRPC, both over one logic object. The log
// writer and the message queue are checked first, so a missing one ends the build before any data
// access is made. Model and logic are then shared for later modules, and the routes are added
// last.
errors::Result<void> BuildSystemVariable(Deps& d, Offer& o) {
  constexpr std::string_view kName = "systemVariable";
  auto logs = d.Need<bll::LogWriter>(kName, "bll::LogWriter");
  NB_TRY(logs);
  // The queue is a plain member of Deps, not an object fetched through Need, so a null one has to
  // be tested by hand. Check turns it into an error that names bll::SystemVariable and MQ.
  if (auto r = Check("bll::SystemVariable", {Required("MQ", d.Mq)}); !r) return r;
  auto model = model::SystemVariable::New(d.DB);
  NB_TRY(model);
  auto logic = bll::SystemVariable::New({.SystemVariableModel = *model,
                                         .Keys = std::make_shared<model::Keys>(d.RedisDB),
                                         .Logs = *logs,
                                         .MQ = d.Mq});
  NB_TRY(logic);
  NB_ASSIGN_OR_RETURN(auto handler,
                      api::SystemVariable::New({.Auth = d.Auth,
                                                .SystemVariableBll = *logic,
                                                .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout)}));
  // Shared once the handler exists, so a failure up to that point leaves neither object in Deps.
  d.Share<model::SystemVariable>(*model);
  d.Share<bll::SystemVariable>(*logic);
  NB_ASSIGN_OR_RETURN(auto served,
                      provider::SystemVariableProvider::New({.F = o.Grpc.Frame(), .SystemVariableBll = *logic}));
  o.Grpc.Provide<router::SystemVariableProvider>(served);
  // The handler is captured by value, so the routes do not depend on a local of this function.
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("systemVariable");
    g.GET("", router::Bind(handler, &api::SystemVariable::Query));
    g.POST("", router::Bind(handler, &api::SystemVariable::Create));
    // The fixed segments ahead of ":id".
    g.GET("import/excel/template", router::Bind(handler, &api::SystemVariable::ImportTemplate));
    g.GET("update/excel/template", router::Bind(handler, &api::SystemVariable::UpdateTemplate));
    g.GET(":id", router::Bind(handler, &api::SystemVariable::Get));
    g.PATCH(":id", router::Bind(handler, &api::SystemVariable::Update));
    g.PUT(":id", router::Bind(handler, &api::SystemVariable::Replace));
    g.DELETE(":id", router::Bind(handler, &api::SystemVariable::Delete));
    // The notSkip choice travels in the path, so an import call must carry that last segment; the
    // update below takes no such parameter.
    g.POST("import/excel/:notSkip", router::Bind(handler, &api::SystemVariable::ImportExcel));
    g.POST("update/excel", router::Bind(handler, &api::SystemVariable::UpdateExcel));
  });
  return {};
}

}  // namespace nb::internal::app::module
