#include "internal/app/grpc/provider/g_auth.h"

#include "json/json.h"
#include "service/grpc/server/server.h"

namespace nb::internal::app::provider {

namespace grpcserver = service::grpc::server;

::grpc::Status AppProvider::GetToken(::grpc::ServerContext*, const ::api::TokenRequest* req, ::api::Response* resp) {
  const auto* call = grpcserver::CurrentCall();
  if (!call) return grpcserver::ProviderError(errors::New("无项目信息"));
  auto md = apiclient::metadata::GetMetaData(*call);
  if (!md || md->ProjectId.empty()) return grpcserver::ProviderError(errors::New("无项目信息"));
  bll::Caller caller;
  caller.Ctx = call->log;
  caller.ProjectID = md->ProjectId;
  // Another platform service asks: no captcha, slot or deadline applies.
  caller.RequestType = "service";
  auto user = AuthBll->VerifyApp(caller, req->ak(), req->sk());
  if (!user) return grpcserver::ProviderError(user.error());
  auto answer = AuthBll->LoginApp(caller, bll::LoginClient{}, *user);
  if (!answer) return grpcserver::ProviderError(answer.error());
  auto text = json::MarshalValue(json::Value(std::move(*answer)));
  if (!text) return grpcserver::ProviderError(text.error());
  resp->set_status(true);
  resp->set_code(200);
  resp->set_info("ok");
  resp->set_result(*text);
  return ::grpc::Status::OK;
}

}  // namespace nb::internal::app::provider
