#include "internal/app/api/a_oauth_app.h"

#include "internal/app/api/record_routes.h"
#include "internal/app/api/request.h"
#include "internal/app/api/scope.h"
#include "internal/app/bll/b_setting.h"  // kSecretMask
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

namespace reply = service::web::reply;
namespace schema = service::web::schema;
using Record = bll::OauthApp::Schema;
using service::web::Context;

namespace {
void Mask(Record& r) {
  if (!r.Clientsecret.empty()) r.Clientsecret = std::string(bll::kSecretMask);
}
}  // namespace

void OauthApp::Create(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  Record rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  if (auto r = OauthAppBll->Create(s->Caller(), rec); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200,
                 json::Value(json::Map{{"InsertedID", json::Value(rec.ID)},
                                       {"clientid", json::Value(rec.Clientid)},
                                       {"clientsecret", json::Value(rec.Clientsecret)}}));
}

void OauthApp::Delete(Context& c) { records::Delete(c, *Auth, Timeout, *OauthAppBll); }

void OauthApp::Update(Context& c) { records::Update<Record>(c, *Auth, Timeout, *OauthAppBll); }

void OauthApp::Replace(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  Record rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  if (auto r = OauthAppBll->Replace(s->Caller(), c.Param("id"), rec); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200,
                 json::Value(json::Map{{"status", json::Value(schema::kOKStatus.String())},
                                       {"clientid", json::Value(rec.Clientid)},
                                       {"clientsecret", json::Value(rec.Clientsecret)}}));
}

void OauthApp::Get(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = OauthAppBll->Get(s->Caller(), c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  Mask(*r);
  reply::ResJSON(c, 200, *r);
}

void OauthApp::Query(Context& c) {
  auto s = Scope::Open(c, *Auth, Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto q = QueryParam(c);
  if (!q) return reply::ResError(c, q.error());
  auto r = OauthAppBll->Query(s->Caller(), std::move(*q));
  if (!r) return reply::ResError(c, r.error());
  for (auto& rec : r->second) Mask(rec);
  reply::ResList(c, r->first, r->second);
}

}  // namespace nb::internal::app::api
