/*
 * Gets service tokens with the configured keys and hands them to outgoing calls as a per-call
 * credential. CustomCredential asks Client::Token, which returns the cached token or runs getToken
 * under lock_; getToken picks a peer by cfg_.Type, calls its GetToken method and decodes the JSON
 * result. SetClient must run before the first fetch, because until then both peers are null and
 * the fetch fails.
 */
#include "apiclient/auth/auth.h"

#include "api/api.pb.h"
#include "apiclient/errors/errors.h"
#include "apiclient/peer/peer.h"
#include "json/json.h"

namespace nb::apiclient::auth {

namespace {

nb::errors::ResponseError Fail(std::string msg) { return apiclient::errors::ResponseError{std::move(msg), nullptr}.ToError(); }

// The token reply's result as a Token; other keys are ignored.
nb::errors::Result<auth::Token> DecodeToken(const std::string& bytes) {
  // A missing or null key keeps its default, so a reply without expiresAt gets 0, an end long
  // past, and the next Token call fetches again.
  auto v = json::Parse(bytes);
  if (!v) return nb::errors::Err(v.error());
  if (!v->if_map()) return nb::errors::Err(nb::errors::Plain("json: cannot unmarshal into Go value of type auth.Token"));
  auth::Token t;
  if (const json::Value* f = v->find("tokenType"); f && !f->is_null()) {
    if (!f->if_string()) return nb::errors::Err(nb::errors::Plain("json: tokenType is not a string"));
    t.TokenType = *f->if_string();
  }
  if (const json::Value* f = v->find("accessToken"); f && !f->is_null()) {
    if (!f->if_string()) return nb::errors::Err(nb::errors::Plain("json: accessToken is not a string"));
    t.AccessToken = *f->if_string();
  }
  if (const json::Value* f = v->find("expiresAt"); f && !f->is_null()) {
    auto n = f->get_int();
    if (!f->is_number() || !n) return nb::errors::Err(nb::errors::Plain("json: expiresAt is not an integer"));
    t.ExpiresAt = *n;
  }
  return t;
}

}  // namespace

Client::Client(config::Config cfg, std::shared_ptr<service::clock::Clock> clock)
    : cfg_(std::move(cfg)), clock_(clock ? std::move(clock) : service::clock::System()) {}

void Client::SetClient(std::shared_ptr<peer::ServiceClient> spm, std::shared_ptr<peer::ServiceClient> core) {
  std::lock_guard l(lock_);
  spmClient_ = std::move(spm);
  coreClient_ = std::move(core);
}

// Reads the peers and writes the cache without locking, so the caller must hold lock_, as Token
// does.
nb::errors::Result<auth::Token> Client::getToken() {
  std::shared_ptr<peer::ServiceClient> peerClient;
  std::string service, method;
  conn::MD md;
  if (cfg_.Type == config::kTenant) {
    peerClient = spmClient_;
    service = "spm.UserService";
  } else if (cfg_.Type == config::kProject) {
    peerClient = coreClient_;
    service = "core.AppService";
    md["x-request-project"] = cfg_.ProjectId;  // sent even when empty
  } else {
    return nb::errors::Err(Fail("未知ak、sk类型"));
  }
  if (!peerClient) return nb::errors::Err(Fail(nb::errors::Sprintf("获取客户端错误,%s", "客户端是空")));
  auto stub = peerClient->Get(service);
  if (!stub) return nb::errors::Err(Fail(nb::errors::Sprintf("获取客户端错误,%s", stub.error().Error())));
  ::api::TokenRequest req;
  req.set_ak(cfg_.AK);
  req.set_sk(cfg_.SK);
  ::api::Response res;
  auto st = stub->Call("GetToken", md, req, &res);
  if (!st.ok()) return nb::errors::Err(Fail(nb::errors::Sprintf("请求错误, %s", st.error_message())));
  if (!res.status()) return nb::errors::Err(Fail(nb::errors::Sprintf("响应不成功, %s %s", res.info(), res.detail())));
  auto t = DecodeToken(res.result());
  if (!t) return nb::errors::Err(Fail(nb::errors::Sprintf("解析 token 请求结果错误, %s", t.error().Error())));
  // Reached only after a full decode, so a failed fetch leaves the previous token and its end
  // untouched.
  authToken_ = *t;
  hasToken_ = true;
  return *t;
}

nb::errors::Result<std::string> Client::Token() {
  std::lock_guard l(lock_);
  // Whole seconds, with the fraction cut: for an end of 1800000002, a clock at 1800000001.9 gives
  // 1800000001 and still uses the cache, while 1800000002 fetches.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  if (hasToken_ && now < authToken_.ExpiresAt) return authToken_.AccessToken;
  auto t = getToken();
  NB_TRY(t);
  return t->AccessToken;
}

conn::Credential CustomCredential(GetAuthClient f) {
  return [f = std::move(f)](const std::string& method, const conn::MD& md) -> nb::errors::Result<conn::MD> {
    if (method.empty()) return nb::errors::Err(Fail("客户端上下文错误"));
    // The token fetch itself passes through this credential when its peer was built with it.
    // Calling Token here would wait on lock_, which the fetch already holds, and never return.
    if (method == kSpmGetToken || method == kCoreGetToken) return conn::MD{};
    if (auto it = md.find("authorization"); it != md.end() && !it->second.empty()) return conn::MD{};
    // The shared pointer keeps the client alive until Token returns.
    std::shared_ptr<Client> c = f ? f() : nullptr;
    if (!c) return nb::errors::Err(Fail("客户端上下文错误"));
    auto token = c->Token();
    NB_TRY(token);
    return conn::MD{{"Authorization", *token}};
  };
}

}  // namespace nb::apiclient::auth
