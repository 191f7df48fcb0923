/*
 * Serves the OAuth application registrations and decides where the client secret may appear.
 * Create and Replace answer the credentials found in the record after the logic has run, while Get
 * and Query mask the secret just before answering. Delete and Update go through the shared record
 * routes.
 */
#include "internal/app/api/a_oauth_app.h"

#include "internal/app/api/record_routes.h"
#include "internal/app/api/request.h"
#include "internal/app/api/scope.h"
#include "internal/app/bll/b_setting.h"  // kSecretMask
#include "internal/app/module/require.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

errors::Result<std::shared_ptr<OauthApp>> OauthApp::New(Deps d) {
  NB_TRY(module::Check("api::OauthApp",
                       {module::Required("Auth", d.Auth), module::Required("OauthAppBll", d.OauthAppBll)}));
  return std::shared_ptr<OauthApp>(new OauthApp(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
using Record = bll::OauthApp::Schema;
using service::web::Context;

namespace {
void Mask(Record& r) {
  // An empty secret stays empty, so a reader can tell a registration without a secret from one
  // whose secret is hidden.
  if (!r.Clientsecret.empty()) r.Clientsecret = std::string(bll::kSecretMask);
}
}  // namespace

void OauthApp::Create(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  Record rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  // The logic works on rec itself, and the answer is built from it afterwards. Passing a copy
  // would lose the id and any credentials set during the call.
  if (auto r = d_.OauthAppBll->Create(s->Caller(), rec); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200,
                 json::Value(json::Map{{"InsertedID", json::Value(rec.ID)},
                                       {"clientid", json::Value(rec.Clientid)},
                                       {"clientsecret", json::Value(rec.Clientsecret)}}));
}

void OauthApp::Delete(Context& c) { records::Delete(c, *d_.Auth, d_.Timeout, *d_.OauthAppBll); }

void OauthApp::Update(Context& c) { records::Update<Record>(c, *d_.Auth, d_.Timeout, *d_.OauthAppBll); }

void OauthApp::Replace(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  Record rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  if (auto r = d_.OauthAppBll->Replace(s->Caller(), c.Param("id"), rec); !r) return reply::ResError(c, r.error());
  // Here the secret goes out unmasked, as in Create, because the reads only ever show the mask.
  // Calling Mask on rec before this point would leave the client without a usable value.
  reply::ResJSON(c, 200,
                 json::Value(json::Map{{"status", json::Value(schema::kOKStatus.String())},
                                       {"clientid", json::Value(rec.Clientid)},
                                       {"clientsecret", json::Value(rec.Clientsecret)}}));
}

void OauthApp::Get(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.OauthAppBll->Get(s->Caller(), c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  // Masking changes only the result held by this handler and must come before ResJSON, which
  // writes the record out.
  Mask(*r);
  reply::ResJSON(c, 200, *r);
}

void OauthApp::Query(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto q = QueryParam(c);
  if (!q) return reply::ResError(c, q.error());
  auto r = d_.OauthAppBll->Query(s->Caller(), std::move(*q));
  if (!r) return reply::ResError(c, r.error());
  // The loop needs the reference: with a copy per record, the list answered below would still
  // carry the real secrets. The first half of the pair is the total and needs no masking.
  for (auto& rec : r->second) Mask(rec);
  reply::ResList(c, r->first, r->second);
}

}  // namespace nb::internal::app::api
