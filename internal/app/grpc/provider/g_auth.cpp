/*
 * Answers the application service's unary calls. Each method builds a Call over the shared frame
 * and the response, chains the steps that must pass first, and ends in R, whose lambda does the
 * work through AuthBll or UserBll. Steps run in the order written, so the lambdas can rely on a
 * filled caller and a decoded query. GetToken identifies the application by the key and secret in
 * the request, while Query and Get also go through T and U and strip passwords from what they
 * return.
 */
#include "internal/app/grpc/provider/g_auth.h"

#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/grpc/server/server.h"

namespace nb::internal::app::provider {

errors::Result<std::shared_ptr<AppProvider>> AppProvider::New(Deps d) {
  NB_TRY(module::Check("provider::AppProvider", {module::Required("Frame", d.F), module::Required("AuthBll", d.AuthBll),
                                                 module::Required("UserBll", d.UserBll)}));
  // The constructor is private, so each AppProvider has passed the check above and the methods use
  // the pointers without null tests.
  return std::shared_ptr<AppProvider>(new AppProvider(std::move(d)));
}

namespace grpcserver = service::grpc::server;

namespace {

// "ipv4:1.2.3.4:5678" or "ipv6:[::1]:5678" to its address: a new
// connection of the same peer counts as the same client.
std::string PeerHost(std::string peer) {
  if (auto colon = peer.find(':'); colon != std::string::npos && peer.compare(0, 2, "ip") == 0)
    peer = peer.substr(colon + 1);
  if (!peer.empty() && peer.front() == '[') {
    auto close = peer.find(']');
    return close == std::string::npos ? peer : peer.substr(1, close - 1);
  }
  auto last = peer.rfind(':');
  if (last != std::string::npos && peer.find(':') == last) return peer.substr(0, last);
  return peer;
}

}  // namespace

::grpc::Status AppProvider::GetToken(::grpc::ServerContext* sc, const ::api::TokenRequest* req,
                                     ::api::Response* resp) {
  Call c(*d_.F, resp);
  return c.M().P().R([&]() -> errors::Result<json::Map> {
    bll::Caller caller = c.Caller();
    // Another platform service asks: no captcha, slot or deadline applies.
    caller.RequestType = "service";
    // Wrong secrets are counted per project, key and peer.
    bll::LoginClient client;
    client.Address = sc ? PeerHost(sc->peer()) : "";
    auto user = d_.AuthBll->VerifyAppThrottled(caller, client, req->ak(), req->sk());
    NB_TRY(user);
    return d_.AuthBll->LoginApp(caller, bll::LoginClient{}, *user);
  });
}

::grpc::Status AppProvider::Query(::grpc::ServerContext*, const ::api::QueryRequest* req, ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::reldb::QueryOption q;
  // The type filter is set inside the lambda, after Q has decoded the request into q, so it
  // replaces a type the client sent.
  return c.Q(req->query(), q).M().T().P().U().R([&]() -> errors::Result<json::Array> {
    // applications only, whatever type the caller asked for
    q.Filter["type"] = json::Value("app");
    auto r = d_.UserBll->QueryV2(c.Caller(), q);
    NB_TRY(r);
    json::Array out;
    out.reserve(r->second.size());
    // DropPasswords edits the row in place, so it has to run before the row is moved into the
    // answer.
    for (auto& u : r->second) {
      DropPasswords(u);
      out.push_back(json::Value::Object(std::move(u)));
    }
    return out;
  });
}

::grpc::Status AppProvider::Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req, ::api::Response* resp) {
  Call c(*d_.F, resp);
  return c.M().T().P().U().R([&]() -> errors::Result<json::Map> {
    auto r = d_.UserBll->GetV2(c.Caller(), req->id());
    NB_TRY(r);
    DropPasswords(*r);
    return std::move(*r);
  });
}

}  // namespace nb::internal::app::provider
