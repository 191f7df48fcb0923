// Handlers of shares, the caller's own profile and the login pages under
// "/core/auth".

#include "internal/app/api/a_auth.h"
#include "internal/app/api/scope.h"
#include "json/json.h"
#include "service/util/formatx/formatx.h"
#include "service/web/reply/reply.h"

namespace nb::internal::app::api {

namespace reply = service::web::reply;
using service::web::Context;

namespace {

// The header is set in every case, and is empty when the result has no "token" or holds something
// other than text there. The whole result, token included, is also the body.
void AnswerShare(Context& c, const json::Map& result) {
  auto it = result.find("token");
  const std::string* token = it == result.end() ? nullptr : it->second.if_string();
  c.res.headers.Set("token", token ? *token : std::string());
  reply::ResJSON(c, 200, json::Value(result));
}

}  // namespace

// The body is read and reshaped before the scope is opened, so a malformed body is reported ahead
// of a token error.
void Auth::ShareDashboardByID(Context& c) {
  auto body = BodyObjectOf(c);
  if (!body) return reply::ResError(c, body.error());
  // Roles sent as ids become role objects.
  if (auto it = body->find("roles"); it != body->end() && it->second.if_list()) {
    auto ids = service::util::formatx::InterfaceListToStringList(*it->second.if_list());
    // A list such as ["r1","r2"] becomes [{"id":"r1"},{"id":"r2"}]. If the conversion yields no
    // ids, the list stays as it was sent.
    if (!ids.empty()) {
      json::Array roles;
      for (auto& id : ids) roles.push_back(json::Value(json::Map{{"id", json::Value(std::move(id))}}));
      it->second = json::Value(std::move(roles));
    }
  }
  auto s = Scope::Open(c, *d_.Token, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.AuthBll->ShareDashboardByID(s->Caller(), c.Param("id"), *body);
  if (!r) return reply::ResError(c, r.error());
  AnswerShare(c, *r);
}

void Auth::ShareByID(Context& c) {
  auto body = BodyObjectOf(c);
  if (!body) return reply::ResError(c, body.error());
  auto s = Scope::Open(c, *d_.Token, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.AuthBll->ShareByID(s->Caller(), *body);
  if (!r) return reply::ResError(c, r.error());
  AnswerShare(c, *r);
}

// Answers with what the business layer returns after the change, so the client need not fetch its
// profile again.
void Auth::ModifyCurrentUserInfo(Context& c) {
  auto body = BodyObjectOf(c);
  if (!body) return reply::ResError(c, body.error());
  auto s = Scope::Open(c, *d_.Token, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.AuthBll->ModifyCurrentUserInfo(s->Caller(), *body);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value(std::move(*r)));
}

// CallerOrNobody yields a caller even when the request has no token, which is why there is no
// scope error to answer here.
void Auth::LoginDashboard(Context& c) {
  auto caller = CallerOrNobody(c, *d_.Token, d_.Timeout);
  auto r = d_.AuthBll->LoginDashboard(caller);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value(std::move(*r)));
}

// Works without a token in the same way as LoginDashboard; the first error that can be answered
// comes from the business layer.
void Auth::GetModelNodeTagSum(Context& c) {
  auto caller = CallerOrNobody(c, *d_.Token, d_.Timeout);
  auto r = d_.AuthBll->GetModelNodeTagSum(caller);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value(std::move(*r)));
}

}  // namespace nb::internal::app::api
