// In-app messages: data access, logic and the routes under "/message".

#include "internal/app/api/a_message.h"
#include "internal/app/bll/b_message.h"
#include "internal/app/model/model/m_message.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/module/module.h"
#include "internal/app/router/router.h"
#include "internal/app/grpc/provider/g_services.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::module {

// Builds the message store, then the logic over it and the shared role store, and puts that logic
// behind an HTTP handler and a gRPC provider. model::Role has to be shared by an earlier module,
// or the build ends with an error naming it. The routes are added after the last step that can
// fail, so an error leaves none registered.
errors::Result<void> BuildMessage(Deps& d, Offer& o) {
  constexpr std::string_view kName = "message";
  auto roles = d.Need<model::Role>(kName, "model::Role");
  NB_TRY(roles);
  auto model = model::Message::New(d.DB);
  NB_TRY(model);
  auto logic = bll::Message::New(
      {.MessageModel = *model, .RoleModel = *roles, .RootUserName = d.Conf->App.Root.UserName});
  NB_TRY(logic);
  NB_ASSIGN_OR_RETURN(
      auto handler,
      api::Message::New(
          {.Auth = d.Auth, .MessageBll = *logic, .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout)}));
  // The store is shared beside the logic, so a later module can ask for either one by its type.
  d.Share<model::Message>(*model);
  d.Share<bll::Message>(*logic);
  // The provider holds the same logic object as the HTTP handler, so a change to that logic shows
  // on both sides.
  NB_ASSIGN_OR_RETURN(auto served, provider::MessageProvider::New({.F = o.Grpc.Frame(), .MessageBll = *logic}));
  o.Grpc.Provide<router::MessageProvider>(served);

  // The fixed segments "read", "read/batch" and "restore" win over ":id".
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("message");
    g.POST("", router::Bind(handler, &api::Message::Create));
    g.GET("", router::Bind(handler, &api::Message::Query));
    g.GET("read", router::Bind(handler, &api::Message::ReadQuery));
    g.PATCH("read/batch", router::Bind(handler, &api::Message::ReadBatch));
    g.PATCH("read/:id", router::Bind(handler, &api::Message::Read));
    g.PATCH("restore/:id", router::Bind(handler, &api::Message::Restore));
    g.GET(":id", router::Bind(handler, &api::Message::Get));
    g.DELETE(":id", router::Bind(handler, &api::Message::Delete));
    g.PATCH(":id", router::Bind(handler, &api::Message::Update));
    g.PUT(":id", router::Bind(handler, &api::Message::Replace));
  });
  return {};
}

}  // namespace nb::internal::app::module
